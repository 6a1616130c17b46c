#include "host/backend/session_binding_payload.h"

#include "host/backend/signaling_channel.h"
#include "integration/backend_http/backend_http.h"
#include "integration/signaling/mqtt_enrollment.h"

namespace tolm::host {
namespace {

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Decimal digits without a leading zero, 1 to `max_digits` of them.
bool plain_decimal_id(std::string_view text, std::size_t max_digits) {
    return !text.empty() && text.size() <= max_digits && text[0] != '0' && all_digits(text);
}

bool is_integer_one(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_number_integer() && it->get<std::int64_t>() == 1;
}

}  // namespace

std::string session_controller_label(std::string_view text, std::size_t limit) {
    if (text.size() > limit) return {};
    for (unsigned char c : text) {
        if (c < 32 || c == 127) return {};
    }
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::chrono::steady_clock::time_point binding_expiry(const nlohmann::json& binding,
                                                     const SignalingChannel* signaling) {
    if (signaling == nullptr || !binding.is_object()) return {};
    const auto it = binding.find("expiresAt");
    if (it == binding.end() || !it->is_string()) return {};
    const std::int64_t unix_ms = integration::parse_utc_time_ms(it->get_ref<const std::string&>());
    if (unix_ms < 0) return {};
    const auto flag = binding.find("disconnectOnMqttLoss");
    const bool broker_independent =
        flag != binding.end() && flag->is_boolean() && !flag->get<bool>();
    const std::int64_t ns = signaling->authorization_deadline(unix_ms, broker_independent);
    if (ns <= 0) return {};
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

bool extract_bud_session_binding_values(const nlohmann::json& binding,
                                        const SignalingChannel* signaling, std::string& binding_id,
                                        std::string& secret) {
    binding_id.clear();
    secret.clear();
    if (!binding.is_object() || !is_integer_one(binding, "version")) return false;
    const auto kdf = binding.find("kdf");
    if (kdf == binding.end() || !kdf->is_string() ||
        kdf->get_ref<const std::string&>() != "HKDF-SHA256") {
        return false;
    }
    if (binding_expiry(binding, signaling) == std::chrono::steady_clock::time_point{}) return false;
    binding_id = json_string_value(binding, "bindingId", "");
    secret = json_string_value(binding, "secret", "");
    if (binding_id.empty() || secret.empty()) {
        binding_id.clear();
        secret.clear();
        return false;
    }
    return true;
}

SessionPermissions extract_session_permissions(const nlohmann::json& binding) {
    SessionPermissions out;
    if (!binding.is_object() || !is_integer_one(binding, "permissionsVersion")) return out;
    const auto it = binding.find("permissions");
    if (it == binding.end() || !it->is_object()) return out;
    const nlohmann::json& p = *it;
    auto required = [&p](const char* name, bool& field) {
        const auto m = p.find(name);
        if (m == p.end() || !m->is_boolean()) return false;
        field = m->get<bool>();
        return true;
    };
    auto optional = [&p](const char* name, bool& field, bool& present) {
        const auto m = p.find(name);
        if (m == p.end()) return true;
        if (!m->is_boolean()) return false;
        field = m->get<bool>();
        present = true;
        return true;
    };
    const bool ok = required("input", out.input) && required("audio", out.audio) &&
                    required("clipboard", out.clipboard) &&
                    required("fileTransfer", out.file_transfer) &&
                    optional("remoteTerminal", out.remote_terminal, out.has_remote_terminal) &&
                    optional("aiMcp", out.ai_mcp, out.has_ai_mcp);
    if (!ok) return SessionPermissions{};
    out.valid = true;
    return out;
}

SessionControllerIdentity extract_controller_identity(const nlohmann::json& binding) {
    SessionControllerIdentity out;
    if (!binding.is_object()) return out;
    const auto it = binding.find("controllerIdentity");
    if (it == binding.end() || !it->is_object() || !is_integer_one(*it, "version")) return out;
    const nlohmann::json& c = *it;
    std::string user_id = json_string_value(c, "userId", "");
    std::string computer_id = json_string_value(c, "clientComputerId", "");
    if (!plain_decimal_id(user_id, 20) || computer_id.size() > 256) return out;
    out.user_id = std::move(user_id);
    out.client_computer_id = std::move(computer_id);
    out.client_computer_name =
        session_controller_label(json_string_value(c, "clientComputerName", ""), 256);
    out.user_email = session_controller_label(json_string_value(c, "userEmail", ""), 320);
    out.approval_request_id =
        session_controller_label(json_string_value(binding, "approvalRequestId", ""), 128);
    const auto mcp = c.find("mcpSession");
    out.mcp_session = mcp != c.end() && mcp->is_boolean() && mcp->get<bool>();
    std::string team = json_string_value(binding, "teamId", "");
    if (plain_decimal_id(team, 16)) out.team_id = std::move(team);
    return out;
}

}  // namespace tolm::host
