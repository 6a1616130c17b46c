#include "integration/relay/enterprise_relay_backend.h"

#include <arpa/inet.h>

#include <chrono>

#include "integration/backend_http/backend_http.h"
#include "integration/signaling/mqtt_enrollment.h"

namespace tolm::integration {
namespace {

constexpr char kUnavailable[] = "Enterprise relay request is unavailable or cancelled.";
constexpr char kRequestFailed[] = "Enterprise relay signaling request failed.";
constexpr char kInvalidReply[] = "Enterprise relay signaling response is invalid.";
constexpr char kUnverified[] = "Enterprise relay credentials could not be verified.";
constexpr char kExpired[] = "Enterprise relay authorization expired.";
constexpr char kBadEndpoint[] = "Enterprise relay endpoint is invalid.";
constexpr char kRejected[] = "Enterprise relay endpoint was rejected.";
constexpr char kPeerUnverified[] = "Enterprise relay peer response could not be verified.";
constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool printable_token(const std::string& text, std::size_t max) {
    if (text.empty() || text.size() > max) return false;
    for (const char c : text) {
        if (c < 33 || c > 126) return false;
    }
    return true;
}

bool request_valid(const EnterpriseRelayRequest& request) {
    const std::string& url = request.backend_base;
    return url.rfind("https://", 0) == 0 && url.size() <= 2048 &&
           url.find_first_of("\r\n#?") == std::string::npos &&
           printable_token(request.access_token, 8192) &&
           printable_token(request.computer_id, 256) &&
           printable_token(request.session_token, 512) &&
           (request.role == "host" || request.role == "client") &&
           (!request.keep_going || request.keep_going());
}

bool non_negative_integer(const nlohmann::json& doc, const char* name, std::int64_t& out) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    } else if (it->get<std::int64_t>() < 0) {
        return false;
    }
    out = it->get<std::int64_t>();
    return true;
}

bool is_true(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

bool text_equals(const nlohmann::json& doc, const char* name, const std::string& expected) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool accepted_turn_url(const std::string& url, const std::string& host) {
    const std::string forms[] = {
        "turn:" + host + ":3478?transport=udp", "turn:" + host + ":3478?transport=tcp",
        "turn:" + host + ":80?transport=tcp",   "turn:" + host + ":443?transport=udp",
        "turns:" + host + ":443?transport=tcp", "turns:" + host + ":5349?transport=tcp",
    };
    for (const auto& form : forms) {
        if (url == form) return true;
    }
    return false;
}

nlohmann::json identity(const EnterpriseRelayRequest& request, const EnterpriseRelayGrant& grant) {
    return {{"protocolVersion", 1},
            {"relayGeneration", static_cast<std::uint64_t>(grant.relay_generation)},
            {"role", request.role},
            {"sessionToken", request.session_token}};
}

bool post(const EnterpriseRelayRequest& request, const std::string& suffix,
          const nlohmann::json& body, nlohmann::json& reply, std::string& error) {
    reply = nullptr;
    if (!request_valid(request)) {
        error = kUnavailable;
        return false;
    }
    std::string text;
    std::string transfer_error;
    const host::KeepGoing keep_going =
        request.keep_going ? request.keep_going : host::KeepGoing([] { return true; });
    if (!host::http_post_bounded(
            enterprise_relay_url(request.backend_base, request.computer_id, suffix), body.dump(),
            request.access_token, text, transfer_error, keep_going, 5000)) {
        error = kRequestFailed;
        return false;
    }
    if (!text.empty() && text.size() <= 32768) {
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            reply = std::move(parsed);
            return true;
        }
    }
    error = kInvalidReply;
    return false;
}

}  // namespace

std::string enterprise_relay_url(const std::string& backend_url, const std::string& computer_id,
                                 const std::string& suffix) {
    return host::trim_trailing_slash(backend_url) + "/computer/" +
           host::url_query_component(computer_id) + "/session/relay" + suffix;
}

std::int64_t enterprise_relay_expiration(const nlohmann::json& value, std::int64_t now) {
    if (!value.is_string()) return -1;
    const auto& text = value.get_ref<const std::string&>();
    // At most two fraction digits here.
    if (text.size() != 20 && text.size() != 22 && text.size() != 23) return -1;
    const std::int64_t at = parse_utc_time_ms(text);
    if (at < 0 || at <= now || at - now > 7260000) return -1;
    return at;
}

bool enterprise_relay_public_endpoint(const std::string& address, std::uint16_t port,
                                      TolmBudEndpoint* out) {
    if (port == 0) return false;
    int parts[4];
    char tail = 0;
    if (std::sscanf(address.c_str(), "%3d.%3d.%3d.%3d%c", &parts[0], &parts[1], &parts[2],
                    &parts[3], &tail) != 4) {
        return false;
    }
    for (const char c : address) {
        if (c != '.' && (c < '0' || c > '9')) return false;
    }
    TolmBudEndpoint endpoint{};
    if (tolm_bud_endpoint_from_ipv4(address.c_str(), port, &endpoint) != 0) return false;
    const int a = parts[0], b = parts[1], c = parts[2];
    const bool first_ok = (a >= 1 && a <= 9) || (a >= 11 && a <= 126) || (a >= 128 && a <= 223);
    const bool reserved = (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
                          (a == 192 && b == 168) || (a == 192 && b == 0 && c == 0) ||
                          (a == 100 && b >= 64 && b <= 127) || (a == 198 && (b == 18 || b == 19));
    if (!first_ok || reserved) return false;
    if (out != nullptr) *out = endpoint;
    return true;
}

bool enterprise_relay_grant_current(const EnterpriseRelayRequest& request,
                                    const EnterpriseRelayGrant& grant, std::int64_t now) {
    return grant.enabled && grant.provider == kEnterpriseRelayProvider &&
           grant.session_token == request.session_token && grant.role == request.role &&
           grant.relay_generation >= 1 && grant.relay_generation <= kMaxSafeInteger &&
           now < grant.expires_at_ms;
}

bool verify_enterprise_relay_grant(const nlohmann::json& reply,
                                   const EnterpriseRelayRequest& request, std::int64_t now,
                                   const std::string& turn_host, EnterpriseRelayGrant& grant) {
    grant = EnterpriseRelayGrant{};
    if (!reply.is_object() || !is_true(reply, "enabled") ||
        !text_equals(reply, "provider", kEnterpriseRelayProvider) ||
        !text_equals(reply, "role", request.role) ||
        !text_equals(reply, "sessionToken", request.session_token)) {
        return false;
    }
    std::int64_t generation = 0, ttl = 0;
    if (!non_negative_integer(reply, "relayGeneration", generation) ||
        !non_negative_integer(reply, "credentialTtlSeconds", ttl) || ttl < 1 || ttl > 7200) {
        return false;
    }
    auto expires = reply.find("expiresAt");
    const std::int64_t expires_at =
        expires == reply.end() ? -1 : enterprise_relay_expiration(*expires, now);
    if (expires_at < 0) return false;
    auto servers = reply.find("iceServers");
    if (servers == reply.end() || !servers->is_array() || servers->empty() || servers->size() > 8) {
        return false;
    }
    EnterpriseRelayGrant filled;
    for (const auto& entry : *servers) {
        if (!entry.is_object()) return false;
        auto urls = entry.find("urls");
        if (urls == entry.end() || !urls->is_array() || urls->empty() || urls->size() > 8) {
            return false;
        }
        EnterpriseRelayIceServer server;
        for (const auto& url : *urls) {
            if (!url.is_string()) return false;
            const auto& text = url.get_ref<const std::string&>();
            if (text.rfind("stun:", 0) == 0) continue;
            if (!accepted_turn_url(text, turn_host)) return false;
            server.urls.push_back(text);
        }
        if (server.urls.empty()) continue;
        auto user = entry.find("username");
        auto secret = entry.find("credential");
        if (user == entry.end() || !user->is_string() || secret == entry.end() ||
            !secret->is_string() || !printable_token(user->get<std::string>(), 1024) ||
            !printable_token(secret->get<std::string>(), 1024)) {
            return false;
        }
        server.user_name = user->get<std::string>();
        server.credential = secret->get<std::string>();
        filled.ice_servers.push_back(std::move(server));
    }
    if (filled.ice_servers.empty()) return false;
    filled.enabled = true;
    filled.provider = kEnterpriseRelayProvider;
    filled.session_token = request.session_token;
    filled.role = request.role;
    filled.expires_at_ms = expires_at;
    filled.relay_generation = generation;
    if (!enterprise_relay_grant_current(request, filled, now)) return false;
    grant = std::move(filled);
    return true;
}

bool verify_enterprise_relay_peer(const nlohmann::json& reply, std::int64_t now,
                                  TolmBudEndpoint& peer, bool& ready) {
    ready = false;
    peer = TolmBudEndpoint{};
    if (!reply.is_object() || !is_true(reply, "enabled")) return false;
    auto ready_member = reply.find("ready");
    if (ready_member == reply.end() || !ready_member->is_boolean()) return false;
    if (!ready_member->get<bool>()) return true;
    std::int64_t generation = 0;
    if (!non_negative_integer(reply, "peerGeneration", generation) || generation == 0 ||
        generation > kMaxSafeInteger) {
        return false;
    }
    auto endpoint = reply.find("peerEndpoint");
    if (endpoint == reply.end() || !endpoint->is_object()) return false;
    auto port = endpoint->find("port");
    auto address = endpoint->find("address");
    if (port == endpoint->end() || !port->is_number_integer() || address == endpoint->end() ||
        !address->is_string()) {
        return false;
    }
    const std::int64_t port_value = port->get<std::int64_t>();
    TolmBudEndpoint found{};
    if (port_value < 1 || port_value > 65535 ||
        !enterprise_relay_public_endpoint(address->get<std::string>(),
                                          static_cast<std::uint16_t>(port_value), &found)) {
        return false;
    }
    auto expires = reply.find("expiresAt");
    if (expires == reply.end() || enterprise_relay_expiration(*expires, now) < 0) return false;
    peer = found;
    ready = true;
    return true;
}

bool request_enterprise_relay(const EnterpriseRelayRequest& request, EnterpriseRelayGrant& grant,
                              std::string& error) {
    grant = EnterpriseRelayGrant{};
    const nlohmann::json body = {{"protocolVersion", 1},
                                 {"reason", "direct_udp_failed"},
                                 {"role", request.role},
                                 {"sessionToken", request.session_token}};
    nlohmann::json reply;
    if (!post(request, "", body, reply, error)) return false;
    if (!verify_enterprise_relay_grant(reply, request, now_ms(), kEnterpriseRelayTurnHost, grant)) {
        error = kUnverified;
        return false;
    }
    error.clear();
    return true;
}

bool publish_enterprise_relay_endpoint(const EnterpriseRelayRequest& request,
                                       const EnterpriseRelayGrant& grant,
                                       const TolmBudEndpoint& endpoint, std::string& error) {
    if (!enterprise_relay_grant_current(request, grant, now_ms())) {
        error = kExpired;
        return false;
    }
    const std::string address = enterprise_relay_endpoint_host(endpoint);
    const std::uint16_t port = enterprise_relay_endpoint_port(endpoint);
    if (!enterprise_relay_public_endpoint(address, port, nullptr)) {
        error = kBadEndpoint;
        return false;
    }
    nlohmann::json body = identity(request, grant);
    body["address"] = address;
    body["port"] = port;
    nlohmann::json reply;
    if (!post(request, "/endpoint", body, reply, error)) return false;
    if (!is_true(reply, "enabled")) {
        error = kRejected;
        return false;
    }
    error.clear();
    return true;
}

bool poll_enterprise_relay_peer(const EnterpriseRelayRequest& request,
                                const EnterpriseRelayGrant& grant, TolmBudEndpoint& peer,
                                bool& ready, std::string& error) {
    ready = false;
    peer = TolmBudEndpoint{};
    if (!enterprise_relay_grant_current(request, grant, now_ms())) {
        error = kExpired;
        return false;
    }
    nlohmann::json reply;
    if (!post(request, "/peer", identity(request, grant), reply, error)) return false;
    if (!verify_enterprise_relay_peer(reply, now_ms(), peer, ready)) {
        error = kPeerUnverified;
        return false;
    }
    error.clear();
    return true;
}

void install_enterprise_relay_exchanges() {
    EnterpriseRelayExchanges exchanges;
    exchanges.request = request_enterprise_relay;
    exchanges.publish = publish_enterprise_relay_endpoint;
    exchanges.poll_peer = poll_enterprise_relay_peer;
    set_enterprise_relay_exchanges(std::move(exchanges));
}

}  // namespace tolm::integration
