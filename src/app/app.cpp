#include "app/app.h"

#include <utility>

namespace tolm {

App::App(bool system_host_from_caller, std::string host_selection, bool stream_session)
    : host_selection_(std::move(host_selection)),
      system_host_from_caller_(system_host_from_caller),
      stream_session_(stream_session) {}

App::~App() = default;

}  // namespace tolm
