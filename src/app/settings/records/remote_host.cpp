#include "app/settings/records/remote_host.h"

namespace tolm::client {

std::string computer_display_name(const RemoteHost& host) {
    if (!host.personal_alias.empty()) return host.personal_alias;
    if (!host.name.empty()) return host.name;
    return host.id;
}

}  // namespace tolm::client
