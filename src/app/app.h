#pragma once

#include <string>

namespace tolm {

// The application facade the interface and the start-up session work through.
class App {
  public:
    // `system_host_from_caller` off: the system-host mode comes from the Windows
    // service. `host_selection` goes to the host list refresh when the saved
    // login is restored. `stream_session` on: a stream-session child's facade.
    App(bool system_host_from_caller, std::string host_selection, bool stream_session);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

  private:
    std::string host_selection_;
    bool system_host_from_caller_;
    bool stream_session_;
};

}  // namespace tolm
