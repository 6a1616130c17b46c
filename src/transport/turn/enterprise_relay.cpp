#include "transport/turn/enterprise_relay.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "transport/turn/turn_client.h"

namespace tolm::integration {

namespace {

constexpr auto kCarrierBudget = std::chrono::seconds(45);
constexpr uint32_t kTurnTimeoutMs = 2500;
constexpr int kFirstPollPauseMs = 150;
constexpr int kMaxPollPauseMs = 1000;

constexpr const char* kCancelled = "Relay connection cancelled";
constexpr const char* kNotAuthorized = "Server did not authorize Enterprise relay for this session";
constexpr const char* kAllocationFailed = "Cloudflare relay allocation failed";
constexpr const char* kPeerTimedOut = "Enterprise relay peer negotiation timed out";
constexpr const char* kPermissionFailed = "Enterprise relay peer permission failed";
constexpr const char* kCarrierFailed = "Could not create relay datagram carrier";
constexpr const char* kUnavailable = "Enterprise relay request is unavailable or cancelled.";

struct TurnTarget {
    std::string host;
    uint16_t port;
    uint32_t transport;
    const EnterpriseRelayIceServer* server;
    uint32_t rank;
};

struct Row {
    const char* scheme;
    const char* query;
    uint16_t port;
    uint32_t transport;
    uint32_t rank;
};

constexpr Row kRows[] = {
    {"turn:", "transport=udp", 3478, TOLM_BUD_TURN_UDP, 0},
    {"turn:", "transport=udp", 443, TOLM_BUD_TURN_UDP, 1},
    {"turns:", "transport=tcp", 443, TOLM_BUD_TURN_TLS, 2},
    {"turns:", "transport=tcp", 5349, TOLM_BUD_TURN_TLS, 3},
    {"turn:", "transport=tcp", 3478, TOLM_BUD_TURN_TCP, 4},
    {"turn:", "transport=tcp", 80, TOLM_BUD_TURN_TCP, 5},
};

std::mutex g_mutex;
EnterpriseRelayExchanges g_exchanges;
std::string g_turn_host = kEnterpriseRelayTurnHost;
std::function<void(std::string&, uint16_t&)> g_rewrite;

struct TurnDeleter {
    void operator()(TolmBudTurn* t) const { tolm_bud_turn_close(t); }
};

// Wipes the grant's relay credentials however the call ends.
struct CredentialsCleaner {
    EnterpriseRelayGrant& grant;
    ~CredentialsCleaner() {
        for (auto& server : grant.ice_servers) {
            OPENSSL_cleanse(server.credential.data(), server.credential.size());
            OPENSSL_cleanse(server.user_name.data(), server.user_name.size());
        }
    }
};

int carrier_send(void* c, const TolmBudEndpoint* to, const void* data, uint64_t length) {
    return tolm_bud_turn_send(static_cast<TolmBudTurn*>(c), to, data, length);
}
int carrier_recv(void* c, TolmBudEndpoint* from, void* buffer, uint64_t capacity, uint64_t* n) {
    return tolm_bud_turn_recv(static_cast<TolmBudTurn*>(c), from, buffer, capacity, n);
}
int carrier_wait(void* c, uint32_t ms) {
    return tolm_bud_turn_wait_readable(static_cast<TolmBudTurn*>(c), ms);
}
void carrier_interrupt(void* c) {
    tolm_bud_turn_interrupt_wait(static_cast<TolmBudTurn*>(c));
}
void carrier_close(void* c) {
    tolm_bud_turn_close(static_cast<TolmBudTurn*>(c));
}

const TolmBudSocketAdapter kCarrierAdapter = {carrier_send, carrier_recv, carrier_wait,
                                              carrier_interrupt, carrier_close};

bool parse_port(const std::string& text, uint16_t* port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

std::vector<TurnTarget> build_targets(const EnterpriseRelayGrant& grant, const std::string& host) {
    std::vector<TurnTarget> targets;
    for (const auto& server : grant.ice_servers) {
        for (const std::string& url : server.urls) {
            const char* scheme = url.rfind("turns:", 0) == 0  ? "turns:"
                                 : url.rfind("turn:", 0) == 0 ? "turn:"
                                                              : nullptr;
            if (scheme == nullptr) continue;
            const size_t start = std::char_traits<char>::length(scheme);
            const size_t question = url.find('?', start);
            const std::string authority = url.substr(
                start, question == std::string::npos ? std::string::npos : question - start);
            const size_t colon = authority.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == authority.size()) continue;
            const std::string url_host = authority.substr(0, colon);
            uint16_t port = 0;
            if (url_host != host || !parse_port(authority.substr(colon + 1), &port)) continue;
            const std::string query = question == std::string::npos ? "" : url.substr(question + 1);
            for (const Row& row : kRows) {
                if (row.scheme == std::string(scheme) && query == row.query && port == row.port) {
                    targets.push_back({url_host, port, row.transport, &server, row.rank});
                    break;
                }
            }
        }
    }
    std::stable_sort(targets.begin(), targets.end(),
                     [](const TurnTarget& a, const TurnTarget& b) { return a.rank < b.rank; });
    return targets;
}

bool fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

}  // namespace

void set_enterprise_relay_exchanges(EnterpriseRelayExchanges exchanges) {
    std::lock_guard lock(g_mutex);
    g_exchanges = std::move(exchanges);
}

void set_enterprise_relay_turn_host_for_test(const std::string& host) {
    std::lock_guard lock(g_mutex);
    g_turn_host = host.empty() ? kEnterpriseRelayTurnHost : host;
}

void set_enterprise_relay_target_rewrite_for_test(
    std::function<void(std::string& host, uint16_t& port)> rewrite) {
    std::lock_guard lock(g_mutex);
    g_rewrite = std::move(rewrite);
}

std::string enterprise_relay_endpoint_host(const TolmBudEndpoint& endpoint) {
    const auto* b = reinterpret_cast<const uint8_t*>(&endpoint.ipv4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

uint16_t enterprise_relay_endpoint_port(const TolmBudEndpoint& endpoint) {
    return ntohs(endpoint.port);
}

bool open_enterprise_relay_carrier(const EnterpriseRelayRequest& request, uint16_t local_port,
                                   const std::function<bool()>& keep_going, TolmBudSocket** out,
                                   TolmBudEndpoint* peer, std::string* error) {
    if (out == nullptr) return false;
    *out = nullptr;
    if (peer != nullptr) *peer = TolmBudEndpoint{};
    EnterpriseRelayExchanges exchanges;
    std::string turn_host;
    std::function<void(std::string&, uint16_t&)> rewrite;
    {
        std::lock_guard lock(g_mutex);
        exchanges = g_exchanges;
        turn_host = g_turn_host;
        rewrite = g_rewrite;
    }
    const auto deadline = std::chrono::steady_clock::now() + kCarrierBudget;
    EnterpriseRelayRequest copy = request;
    const std::function<bool()> own = request.keep_going;
    copy.keep_going = [deadline, own, keep_going] {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (own && !own()) return false;
        return keep_going ? keep_going() : true;
    };
    const auto& go = copy.keep_going;
    if (!go()) return fail(error, kCancelled);

    EnterpriseRelayGrant grant;
    CredentialsCleaner cleaner{grant};
    std::string exchange_error;
    if (!exchanges.request) return fail(error, kUnavailable);
    if (!exchanges.request(copy, grant, exchange_error)) return fail(error, exchange_error);
    if (!grant.enabled || grant.provider != kEnterpriseRelayProvider ||
        grant.session_token != request.session_token || grant.role != request.role) {
        return fail(error, kNotAuthorized);
    }
    for (const TurnTarget& target : build_targets(grant, turn_host)) {
        if (!go()) return fail(error, kCancelled);
        TolmBudTurnConfig config{};
        std::string host = target.host;
        uint16_t port = target.port;
        if (rewrite) rewrite(host, port);
        config.server_host = host.c_str();
        config.server_port = port;
        config.transport = target.transport;
        config.user_name = target.server->user_name.c_str();
        config.password = target.server->credential.c_str();
        config.credential_expiry =
            static_cast<uint64_t>(std::max<int64_t>(grant.expires_at_ms, 0)) / 1000;
        config.timeout_ms = kTurnTimeoutMs;
        TolmBudTurn* raw = nullptr;
        TolmBudEndpoint relayed{};
        const int opened = tolm_bud_turn_open(&config, &raw, &relayed);
        std::unique_ptr<TolmBudTurn, TurnDeleter> turn(raw);
        if (opened != TOLM_BUD_OK) continue;

        // From here on this target decides the outcome.
        if (!exchanges.publish || !exchanges.publish(copy, grant, relayed, exchange_error)) {
            return fail(error, exchanges.publish ? exchange_error : kUnavailable);
        }
        TolmBudEndpoint found{};
        bool ready = false;
        for (int pause = kFirstPollPauseMs;;) {
            if (!go()) break;
            if (!exchanges.poll_peer ||
                !exchanges.poll_peer(copy, grant, found, ready, exchange_error)) {
                return fail(error, exchanges.poll_peer ? exchange_error : kUnavailable);
            }
            if (ready) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            pause = std::min(pause * 2, kMaxPollPauseMs);
        }
        if (!ready || !go()) return fail(error, kPeerTimedOut);
        if (tolm_bud_turn_set_peer(turn.get(), &found) != TOLM_BUD_OK) {
            return fail(error, kPermissionFailed);
        }
        if (!go()) return fail(error, kCancelled);
        const uint16_t reported = local_port != 0 ? local_port : ntohs(relayed.port);
        if (tolm_bud_socket_open_adapter(&kCarrierAdapter, turn.get(), reported, out) !=
            TOLM_BUD_OK) {
            *out = nullptr;
            return fail(error, kCarrierFailed);
        }
        turn.release();  // the adapter socket owns it now
        if (peer != nullptr) *peer = found;
        if (error != nullptr) error->clear();
        return true;
    }
    return fail(error, go() ? kAllocationFailed : kCancelled);
}

}  // namespace tolm::integration
