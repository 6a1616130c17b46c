#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolm::host {

class SignalingChannel;

// What a session binding lets the controller do.
struct SessionPermissions {
    bool valid = false;
    bool input = false;
    bool audio = false;
    bool clipboard = false;
    bool file_transfer = false;
    bool remote_terminal = false;
    bool has_remote_terminal = false;
    bool ai_mcp = false;
    bool has_ai_mcp = false;
};

// Who controls the session. Empty when the backend sent no usable identity.
struct SessionControllerIdentity {
    std::string user_id;
    std::string client_computer_id;
    std::string client_computer_name;
    std::string user_email;
    std::string approval_request_id;
    bool mcp_session = false;
    std::string team_id;
};

// One element of an authoritative binding list.
struct AuthorizedBudBinding {
    std::string binding_id;
    std::string secret;
    SessionPermissions permissions;
    SessionControllerIdentity identity;
    std::string session_token;
    std::chrono::steady_clock::time_point deadline{};
    bool disconnect_on_mqtt_loss = true;
};

// The text with blanks trimmed from both ends; empty when it is longer than
// `limit`, holds a control byte or DEL, or is blank.
std::string session_controller_label(std::string_view text, std::size_t limit);

// The binding's authorization deadline on the local steady clock, mapped
// through the signalling client's backend clock; zero when there is none.
std::chrono::steady_clock::time_point binding_expiry(const nlohmann::json& binding,
                                                     const SignalingChannel* signaling);

// Checks version, kdf and expiry and reads the id and secret texts.
bool extract_bud_session_binding_values(const nlohmann::json& binding,
                                        const SignalingChannel* signaling, std::string& binding_id,
                                        std::string& secret);

SessionPermissions extract_session_permissions(const nlohmann::json& binding);
SessionControllerIdentity extract_controller_identity(const nlohmann::json& binding);

}  // namespace tolm::host
