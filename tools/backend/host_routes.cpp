// Host endpoints: registration, device identity challenge, remote ID.
#include <httplib.h>

#include "backend_impl.h"
#include "crypto_util.h"
#include "routes.h"

namespace tolm::devbackend {

void DevBackend::Impl::install_host_routes() {}

}  // namespace tolm::devbackend
