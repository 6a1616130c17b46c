// The backend's REST endpoints. Every reply is JSON; failures carry a status
// and a short "message" (and a "code" where clients act on it). Nothing that
// is a secret (tokens, credentials, signatures) is written to the log.
#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "backend_impl.h"
#include "crypto_util.h"
#include "routes.h"

namespace tolm::devbackend {

namespace {

constexpr std::int64_t kRelayGrantSeconds = 3600;

bool printable_token(const std::string& text, std::size_t max) {
    return !text.empty() && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 33 && c <= 126; });
}

}  // namespace

bool valid_host_id(const std::string& id) {
    return id.size() >= 8 && id.size() <= 96 && std::all_of(id.begin(), id.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
           });
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message,
                const std::string& code) {
    nlohmann::json body = {{"message", message}};
    if (!code.empty()) body["code"] = code;
    send_json(res, status, body);
}

std::string bearer_of(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (header.size() <= kBearer.size() || header.compare(0, kBearer.size(), kBearer) != 0) {
        return {};
    }
    return header.substr(kBearer.size());
}

bool json_body(const httplib::Request& req, httplib::Response& res, nlohmann::json& out) {
    out = nlohmann::json::parse(req.body, nullptr, false);
    if (!out.is_object()) {
        send_error(res, 400, "The request body must be a JSON object", "INVALID_REQUEST");
        return false;
    }
    return true;
}

bool is_attended_credential(const DevBackendOptions& options, const std::string& token) {
    const std::string& prefix = options.attended_prefix;
    if (token.size() != prefix.size() + 64 || token.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    return std::all_of(token.begin() + static_cast<std::ptrdiff_t>(prefix.size()), token.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string attended_host_id(const std::string& credential) {
    return "attended-" + sha256_hex(credential);
}

std::string DevBackend::Impl::user_for_token_locked(const std::string& token) const {
    const auto found = tokens.find(token);
    if (found == tokens.end() || found->second.revoked ||
        found->second.expires_at_ms <= unix_ms()) {
        return {};
    }
    return found->second.user;
}

Caller DevBackend::Impl::caller_of(const httplib::Request& req) const {
    Caller caller;
    const std::string token = bearer_of(req);
    if (token.empty()) return caller;
    if (is_attended_credential(options, token)) {
        caller.attended = true;
        caller.host_id = attended_host_id(token);
        caller.token = token;
        return caller;
    }
    std::lock_guard lock(mutex);
    caller.user = user_for_token_locked(token);
    if (!caller.user.empty()) caller.token = token;
    return caller;
}

void DevBackend::Impl::route_auth_refresh(const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body;
    if (!json_body(req, res, body)) return;
    const auto credential = body.find("refreshToken");
    if (credential == body.end() || !credential->is_string()) {
        send_error(res, 400, "refreshToken is required", "INVALID_REQUEST");
        return;
    }
    std::lock_guard lock(mutex);
    const auto login = logins.find(credential->get<std::string>());
    if (login == logins.end() || login->second.revoked) {
        send_error(res, 401, "Login session expired", "AUTH_SESSION_EXPIRED");
        return;
    }
    const std::string token = "pat_" + random_hex(24);
    tokens[token] = {login->second.user,
                     unix_ms() + static_cast<std::int64_t>(options.access_token_seconds) * 1000};
    send_json(res, 200,
              {{"access_token", token},
               {"expires_in", options.access_token_seconds},
               {"token_type", "Bearer"}});
}

void DevBackend::Impl::route_enrollment(const httplib::Request& req, httplib::Response& res,
                                        bool attended) {
    const Caller caller = caller_of(req);
    if (caller.token.empty() || caller.attended != attended) {
        send_error(res, 401, "Login required");
        return;
    }
    nlohmann::json body;
    if (!json_body(req, res, body)) return;
    std::string role = "host", host_id = caller.host_id;
    if (!attended) {
        role = body.value("role", std::string());
        if (role == "host") {
            const auto id = body.find("hostId");
            host_id = id != body.end() && id->is_string() ? id->get<std::string>() : "";
            if (!valid_host_id(host_id)) {
                send_error(res, 400, "hostId is not a valid host ID", "INVALID_REQUEST");
                return;
            }
        } else if (role != "controller") {
            send_error(res, 400, "role must be controller or host", "INVALID_REQUEST");
            return;
        }
    }
    MqttClient client;
    client.role = role;
    client.host_id = host_id;
    client.user = caller.user;
    client.generation = random_hex(16);
    client.username = "?x-amz-customauthorizer-name=" + options.authorizer;
    client.password_digest = sha256_hex(caller.token);
    const std::int64_t now = unix_ms();
    const std::int64_t expires_s = now / 1000 + options.mqtt_credential_seconds;
    client.expires_at_ms = expires_s * 1000;
    const std::string client_id =
        std::string("pellaro-") + (role == "host" ? "h-" : "c-") + random_hex(12);
    client.publish_topic = "pellaro/v1/up/" + client_id;
    client.receive_topic = "pellaro/v1/down/" + client_id;
    {
        std::lock_guard lock(mutex);
        if (role == "host") {
            // A host may enrol for its own computer only.
            const auto computer = computers.find(host_id);
            if (computer != computers.end() && computer->second.owner != caller.user) {
                send_error(res, 403, "This computer belongs to another account");
                return;
            }
            host_clients[host_id] = client_id;
        }
        clients[client_id] = client;
        write_credentials_locked();
    }
    changed.notify_all();
    log("enrolled " + role + (host_id.empty() ? "" : " " + host_id) + " as " + client_id);
    const std::string endpoint =
        options.broker_label + ".iot." + options.region + "." + options.broker_domain;
    send_json(res, 200,
              {{"clientId", client_id},
               {"generation", client.generation},
               {"endpoint", endpoint},
               {"region", options.region},
               {"url", "wss://" + endpoint + "/mqtt"},
               {"username", client.username},
               {"authorizer", options.authorizer},
               {"topics", {{"publish", client.publish_topic}, {"receive", client.receive_topic}}},
               {"protocolVersion", 1},
               {"transport", "mqtt-wss"},
               {"keepaliveSeconds", 30},
               {"watchdogSeconds", 90},
               {"role", role},
               {"credentialSource", attended ? "attended-credential-as-mqtt-password"
                                             : "access-token-as-mqtt-password"},
               {"expiresAt", iso_utc(expires_s)},
               {"serverTimeMs", now}});
}

// Whether the caller may act as the host side of a computer.
bool DevBackend::Impl::owns_computer_locked(const Caller& caller,
                                            const std::string& computer_id) const {
    if (caller.attended) return caller.host_id == computer_id;
    const auto computer = computers.find(computer_id);
    return computer != computers.end() && !caller.user.empty() &&
           computer->second.owner == caller.user;
}

void DevBackend::Impl::route_relay(const httplib::Request& req, httplib::Response& res,
                                   const std::string& operation) {
    const std::string computer_id = req.matches[1];
    const Caller caller = caller_of(req);
    if (caller.token.empty()) {
        send_error(res, 401, "Login required");
        return;
    }
    nlohmann::json body;
    if (!json_body(req, res, body)) return;
    const auto token = body.find("sessionToken");
    const auto role_member = body.find("role");
    if (token == body.end() || !token->is_string() || role_member == body.end() ||
        !role_member->is_string() || body.value("protocolVersion", 0) != 1) {
        send_error(res, 400, "sessionToken, role and protocolVersion 1 are required",
                   "INVALID_REQUEST");
        return;
    }
    const std::string session_token = token->get<std::string>();
    const std::string role = role_member->get<std::string>();
    if (!printable_token(session_token, 512) || (role != "host" && role != "client")) {
        send_error(res, 400, "Invalid relay request", "INVALID_REQUEST");
        return;
    }
    std::unique_lock lock(mutex);
    const auto session = relay_sessions.find(session_token);
    if (session == relay_sessions.end() || session->second.computer_id != computer_id ||
        session->second.expires_at_ms <= unix_ms()) {
        send_json(res, 404, {{"enabled", false}, {"message", "Unknown relay session"}});
        return;
    }
    if (role == "host" && !owns_computer_locked(caller, computer_id)) {
        send_json(res, 403, {{"enabled", false}, {"message", "Not this computer's host"}});
        return;
    }
    RelaySession& relay = session->second;
    const std::int64_t now = unix_ms();
    if (operation.empty()) {
        const std::uint64_t generation = ++relay.generation[role];
        relay.endpoint.erase(role);
        const std::int64_t expires_s = now / 1000 + kRelayGrantSeconds;
        const std::string username = std::to_string(expires_s) + ":" + computer_id;
        const std::string credential = base64(hmac_sha1(relay_secret, username));
        const std::string& host = options.relay_host;
        log("relay grant for " + computer_id + " (" + role + ")");
        // The client asking for a relay is what makes the host open its side.
        std::string host_client;
        nlohmann::json relay_request;
        if (role == "client" && !relay.binding_id.empty()) {
            const auto found = host_clients.find(computer_id);
            if (found != host_clients.end()) host_client = found->second;
            relay_request = {{"protocolVersion", 1},
                             {"sessionBindingId", relay.binding_id},
                             {"sessionToken", session_token},
                             {"connectionIndex", std::min<std::uint64_t>(generation, 32)}};
        }
        send_json(
            res, 200,
            {{"enabled", true},
             {"provider", "cloudflare-turn"},
             {"role", role},
             {"sessionToken", session_token},
             {"relayGeneration", generation},
             {"credentialTtlSeconds", kRelayGrantSeconds},
             {"expiresAt", iso_utc(expires_s)},
             {"iceServers",
              {{{"urls",
                 {"stun:" + host + ":3478", "turn:" + host + ":3478?transport=udp",
                  "turn:" + host + ":3478?transport=tcp", "turns:" + host + ":5349?transport=tcp"}},
                {"username", username},
                {"credential", credential}}}}});
        lock.unlock();
        std::string error;
        if (!host_client.empty() &&
            !publish_envelope(host_client, "relay:requested", relay_request, "", error)) {
            log("relay:requested not sent: " + error);
        }
        return;
    }
    const auto granted = relay.generation.find(role);
    if (granted == relay.generation.end() ||
        body.value("relayGeneration", std::uint64_t{0}) != granted->second) {
        send_json(res, 409, {{"enabled", false}, {"message", "Relay generation is not current"}});
        return;
    }
    if (operation == "endpoint") {
        const auto address = body.find("address");
        const auto port = body.find("port");
        if (address == body.end() || !address->is_string() || port == body.end() ||
            !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
            port->get<std::uint64_t>() > 65535) {
            send_json(res, 400, {{"enabled", false}, {"message", "address and port are required"}});
            return;
        }
        relay.endpoint[role] = {address->get<std::string>(),
                                static_cast<std::uint16_t>(port->get<std::uint64_t>()),
                                granted->second};
        send_json(res, 200, {{"enabled", true}});
        return;
    }
    const auto peer = relay.endpoint.find(role == "host" ? "client" : "host");
    if (peer == relay.endpoint.end()) {
        send_json(res, 200, {{"enabled", true}, {"ready", false}});
        return;
    }
    send_json(res, 200,
              {{"enabled", true},
               {"ready", true},
               {"peerGeneration", peer->second.generation},
               {"peerEndpoint", {{"address", peer->second.address}, {"port", peer->second.port}}},
               {"expiresAt", iso_utc(now / 1000 + kRelayGrantSeconds)}});
}

void DevBackend::Impl::install_routes() {
    server->set_payload_max_length(1 << 20);
    server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        log(req.method + " " + req.path + " -> " + std::to_string(res.status));
    });
    server->Post("/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
        route_auth_refresh(req, res);
    });
    server->Post("/mqtt/enrollments", [this](const httplib::Request& req, httplib::Response& res) {
        route_enrollment(req, res, false);
    });
    server->Post("/mqtt/attended/enrollments",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     route_enrollment(req, res, true);
                 });
    server->Post(
        R"(/computer/([^/]+)/session/relay)",
        [this](const httplib::Request& req, httplib::Response& res) { route_relay(req, res, ""); });
    server->Post(R"(/computer/([^/]+)/session/relay/(endpoint|peer))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     route_relay(req, res, req.matches[2]);
                 });
    install_host_routes();
}

}  // namespace tolm::devbackend
