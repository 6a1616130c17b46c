#include "host/backend/backend_client.h"

namespace tolm::host {

bool BackendClient::decide_session_approval(const std::string& request_id, bool allow,
                                            std::string& error) {
    if (request_id.empty() || host_id.empty()) {
        error = "connection approval request is unavailable";
        return false;
    }
    if (!ws_heartbeat_ready() || !signaling || !signaling->broker_alive()) {
        error = "MQTT signaling is not connected";
        return false;
    }
    const nlohmann::json payload = {{"requestId", request_id}, {"allow", allow}};
    std::string reply;
    return mqtt_command(*signaling, "session:approval:decision", payload.dump(), reply, error,
                        [this] { return !heartbeat_stop_requested.load(); });
}

}  // namespace tolm::host
