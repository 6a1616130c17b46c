#include "app/settings/records/client_status.h"

namespace tolm::client {

const char* client_status_state_text(const ClientStatus& status) {
    if (status.connected) return "Client connected";
    if (status.connecting) return "Client connecting";
    return "Client disconnected";
}

bool client_status_matches_host(const ClientStatus& status, const RemoteHost& host) {
    if (!status.host_id.empty()) return status.host_id == host.id;
    return status.host_name == computer_display_name(host);
}

}  // namespace tolm::client
