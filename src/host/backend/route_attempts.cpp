#include "host/backend/route_attempts.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "host/backend/route_candidates.h"
#include "integration/backend_http/backend_http.h"

namespace tolm::host {
namespace {

using nlohmann::json;

constexpr std::uint8_t kServerReflexive = TOLM_ROUTE_CANDIDATE_SRFLX;
constexpr std::uint8_t kCandidateQuality = 90;
constexpr std::uint8_t kHostRole = 2;
constexpr int kNoTransport = -6;
constexpr std::uint16_t kSprayRadius = 64;
constexpr std::uint16_t kSprayPorts = 1024;
constexpr std::uint32_t kGoldenRatio = 0x9E3779B1u;
constexpr std::uint16_t kIpv6Offsets[] = {0, 30};

// Readable text: a JSON string, or an integer written in decimal.
std::optional<std::string> text_of(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) {
        return it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>())
                                        : std::to_string(it->get<std::int64_t>());
    }
    return std::nullopt;
}

// Readable integer: a JSON integer, or a string that begins with a decimal number.
std::optional<std::int64_t> integer_of(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                             : static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (!it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

bool flag_of(const json& object, const char* name) {
    return json_bool_value(object, name, false);
}

template <std::size_t N>
std::optional<std::string> first_text(const json& object, const char* const (&names)[N]) {
    for (const char* name : names)
        if (auto value = text_of(object, name)) return value;
    return std::nullopt;
}

template <std::size_t N>
std::optional<std::int64_t> first_integer(const json& object, const char* const (&names)[N]) {
    for (const char* name : names)
        if (auto value = integer_of(object, name)) return value;
    return std::nullopt;
}

std::uint16_t port_or_zero(std::optional<std::int64_t> value) {
    return value && *value >= 0 && *value <= 65535 ? static_cast<std::uint16_t>(*value) : 0;
}

const json* first_object(const json& document, std::initializer_list<const char*> names,
                         const char** found) {
    for (const char* name : names) {
        const auto it = document.find(name);
        if (it != document.end() && it->is_object()) {
            if (found != nullptr) *found = name;
            return &*it;
        }
    }
    return nullptr;
}

struct PeerEndpoint {
    const json& object;
    const char* source;
};

struct PeerValues {
    std::string token;
    std::string address;
    std::uint16_t port = 0;
    std::uint16_t local_port = 0;
    std::string nat_type;
    std::uint16_t rtt_ms = 0;
    std::int64_t stun_probes = 0;
};

std::string token_of(const json& endpoint, const json& document) {
    if (auto token = text_of(endpoint, "sessionToken")) return *token;
    return text_of(document, "sessionToken").value_or("");
}

std::string raw_members(const json& object, std::initializer_list<const char*> names) {
    std::string out;
    for (const char* name : names) {
        const char* label = std::string_view(name) == "port"              ? "rawPort"
                            : std::string_view(name) == "publicPort"      ? "rawPublicPort"
                            : std::string_view(name) == "udpPort"         ? "rawUdpPort"
                            : std::string_view(name) == "selectedUdpPort" ? "rawSelectedUdpPort"
                                                                          : "rawLocalPort";
        out +=
            std::string(" ") + label + "=" + std::to_string(integer_of(object, name).value_or(0));
    }
    return out;
}

void trace(const std::string& line) {
    event_log(line);
}

void run_ipv6_round(const json& endpoint, const std::string& token, const std::string& host_id,
                    std::uint16_t local_port, const std::string& bind_address,
                    RouteProbeTransport* transport, HostBackendStatus& status) {
    if (token.empty() || transport == nullptr || !transport->supports_ipv6()) return;
    const auto candidates = integration::ipv6_candidates_from_json(endpoint);
    if (candidates.empty()) return;
    std::string signature = token;
    for (const auto& c : candidates) signature += "|" + c.address + "/" + std::to_string(c.port);
    if (signature == status.ipv6_preflight_signature) return;
    status.ipv6_preflight_signature = signature;
    for (const auto& c : candidates) {
        TolmUdpPunchRequest request{};
        request.peer_host = c.address.c_str();
        request.local_bind_address = bind_address.empty() ? nullptr : bind_address.c_str();
        request.session_text = token.c_str();
        request.schedule_ms = kIpv6Offsets;
        request.punch_id = route_attempt_id(host_id, c.address, c.port, token);
        request.peer_port = c.port;
        request.local_port = local_port;
        request.sends = 2;
        request.kind = kHostRole;
        request.flag_b = 1;  // mark
        TolmUdpPunchResult result{};
        transport->udp_punch_preflight(request, result);  // one round, results not used
    }
}

void consume_ipv4_peer_endpoint(const json& document, const PeerEndpoint& endpoint,
                                const std::string& host_id, std::uint16_t local_port,
                                const std::string& bind_address, RouteProbeTransport* transport,
                                HostBackendStatus& status) {
    const json& o = endpoint.object;
    PeerValues peer;
    peer.token = token_of(o, document);
    peer.address =
        first_text(o, {"publicAddress", "address", "publicIP", "public_ip"}).value_or("");
    peer.port = port_or_zero(first_integer(o, {"publicPort", "port"}));
    peer.local_port = port_or_zero(integer_of(o, "localPort"));
    peer.nat_type = text_of(o, "natType").value_or("unknown");
    peer.rtt_ms = port_or_zero(first_integer(o, {"p2pRttMs", "rttMs"}));
    peer.stun_probes = integer_of(o, "stunSuccessfulProbes").value_or(0);
    if (peer.port == 0 || peer.address.empty()) return;

    const bool endpoint_changed =
        peer.address != status.peer_address || peer.port != status.peer_port ||
        peer.local_port != status.peer_local_port || peer.nat_type != status.peer_nat_type;
    const bool session_changed = !peer.token.empty() && peer.token != status.attempt_session_token;
    const bool attempt_changed = peer.address != status.attempt_peer_address ||
                                 peer.port != status.attempt_peer_port || session_changed;
    status.peer_address = peer.address;
    status.peer_port = peer.port;
    status.peer_local_port = peer.local_port;
    status.peer_nat_type = peer.nat_type;
    if (endpoint_changed) ++status.route_change_count;
    if (attempt_changed) {
        status.attempt_peer_address = peer.address;
        status.attempt_peer_port = peer.port;
        status.attempt_session_token = peer.token;
        status.route_preflight_attempts = 0;
    }
    const bool tracing = app::debug_trace_enabled();
    const std::string peer_text = peer.address + ":" + std::to_string(peer.port);
    if (tracing && (endpoint_changed || attempt_changed)) {
        trace(std::string("HostService::route peer endpoint source=") + endpoint.source +
              " peer=" + peer_text +
              raw_members(o, {"port", "publicPort", "udpPort", "selectedUdpPort", "localPort"}) +
              " natType=" + peer.nat_type + " stunProbes=" + std::to_string(peer.stun_probes) +
              " stable=" + (flag_of(o, "mappedAddressStable") ? "1" : "0") + "/" +
              (flag_of(o, "mappedPortStable") ? "1" : "0") + " rttMs=" +
              std::to_string(peer.rtt_ms) + " sessionChanged=" + (session_changed ? "1" : "0") +
              " sessionToken=" + (peer.token.empty() ? "0" : "1"));
    }

    std::vector<TolmRouteCandidateView> locals, remotes;
    add_route_candidate(locals, status.public_address, status.public_port, local_port,
                        kServerReflexive, kCandidateQuality, status.stun_rtt_ms);
    add_route_candidate(remotes, peer.address, peer.port, peer.local_port, kServerReflexive,
                        kCandidateQuality, peer.rtt_ms);

    TolmPunchAttempt attempt{};
    tolm_punch_attempt_init(&attempt,
                            route_attempt_id(host_id, peer.address, peer.port, peer.token));
    TolmRouteCandidatePair pair{};
    const bool selected =
        tolm_route_select_pair(locals.data(), static_cast<std::uint8_t>(locals.size()),
                               remotes.data(), static_cast<std::uint8_t>(remotes.size()),
                               &pair) == 0 &&
        tolm_punch_attempt_start(&attempt, &pair) == 0;
    status.punch_attempt_id = attempt.id;
    status.relay_required = false;
    if (!selected) {
        tolm_punch_attempt_fail(&attempt, TOLM_PUNCH_FAILURE_NO_CANDIDATE);
        status.punch_state = tolm_punch_attempt_state_name(attempt.state);
        status.punch_failure_reason = tolm_punch_failure_reason_name(attempt.reason);
        status.route_kind = tolm_route_pair_type_name(TOLM_ROUTE_PAIR_NONE);
        return;
    }
    TolmPunchSchedule schedule{};
    const bool scheduled =
        tolm_punch_schedule_for_pair(&pair, nat_type_from_name(status.nat_type),
                                     nat_type_from_name(peer.nat_type), &schedule) == 0;
    status.route_kind = tolm_route_pair_type_name(pair.type);
    status.punch_state = tolm_punch_attempt_state_name(attempt.state);
    status.punch_failure_reason = tolm_punch_failure_reason_name(attempt.reason);
    status.route_rtt_ms = pair.latency_ms;
    status.punch_retry_count = attempt.retries;
    if (!scheduled) return;
    status.punch_max_retries = schedule.kind;
    status.punch_simultaneous = schedule.punch != 0;
    status.punch_timeout_ms = schedule.timeout_ms;
    status.punch_retry_delay_ms = schedule.listen_ms;
    status.punch_probe_count = schedule.sends;

    if (status.route_preflight_attempts > status.punch_max_retries && !endpoint_changed) return;
    ++status.route_preflight_attempts;

    TolmUdpPunchRequest request{};
    request.peer_host = peer.address.c_str();
    request.local_bind_address = bind_address.empty() ? nullptr : bind_address.c_str();
    request.session_text = peer.token.empty() ? nullptr : peer.token.c_str();
    request.schedule_ms = schedule.offsets_ms;
    request.punch_id = status.punch_attempt_id;
    request.peer_port = peer.port;
    request.local_port = local_port;
    request.sends = schedule.sends;
    request.kind = kHostRole;
    request.flag_b = 1;  // mark
    TolmUdpPunchResult result{};
    const int code =
        transport != nullptr ? transport->udp_punch_preflight(request, result) : kNoTransport;
    const std::string attempt_text = " attempt=" + std::to_string(status.route_preflight_attempts) +
                                     "/" + std::to_string(status.punch_max_retries + 1);
    const std::string members = " source=" + std::string(endpoint.source) +
                                raw_members(o, {"port", "publicPort", "localPort"}) +
                                " localPort=" + std::to_string(local_port) + attempt_text;
    if (code != 0) {
        ++status.preflight_failure_count;
        if (tracing) {
            trace("HostService::route host UDP preflight failed peer=" + peer_text + members +
                  (transport != nullptr ? " via BUD poll socket" : " without BUD transport") +
                  " result=" + std::to_string(code));
        }
        return;
    }
    ++status.preflight_count;
    status.check_request_sent_count += result.successful_sends;
    if (tracing) {
        trace("HostService::route host UDP preflight peer=" + peer_text + members + " probes=" +
              std::to_string(result.successful_sends) + " marked=" + (result.flag_b ? "1" : "0") +
              " nominated=" + (request.flag_a ? "1" : "0") + " via BUD poll socket");
    }

    const auto reason =
        integration::birthday_punch_peer_symmetric_reason(peer.nat_type, peer.stun_probes);
    const bool spray = integration::host_should_spray_birthday_ports(
        peer.address, peer.nat_type, peer.stun_probes, status.nat_type);
    const std::string spray_members = " center=" + std::to_string(peer.port) +
                                      " natType=" + peer.nat_type +
                                      " stunProbes=" + std::to_string(peer.stun_probes);
    if (!reason && !spray && integration::birthday_punch_public_ipv4(peer.address) && tracing) {
        trace("HostService::route birthday spray skipped peer=" + peer.address + spray_members +
              " sprayReason=none");
    }
    if (!spray) return;
    PortSprayRequest spray_request;
    spray_request.peer_host = peer.address.c_str();
    spray_request.session_text = peer.token.empty() ? nullptr : peer.token.c_str();
    spray_request.punch_id = status.punch_attempt_id;
    spray_request.seed =
        status.punch_attempt_id ^
        (static_cast<std::uint32_t>(status.route_preflight_attempts) * kGoldenRatio);
    spray_request.center_port = peer.port;
    spray_request.radius = kSprayRadius;
    spray_request.port_count = kSprayPorts;
    spray_request.role = kHostRole;
    std::uint32_t sent = 0;
    const int spray_code = transport->udp_port_spray(spray_request, sent);
    status.birthday_spray_sent_count += sent;
    if (tracing) {
        trace("HostService::route birthday spray peer=" + peer.address + spray_members +
              " sprayReason=" + std::string(reason.value_or("none")) +
              " sent=" + std::to_string(sent) + " result=" + std::to_string(spray_code));
    }
}

}  // namespace

int BudSocketRouteTransport::udp_punch_preflight(const TolmUdpPunchRequest& request,
                                                 TolmUdpPunchResult& result) {
    return tolm_platform_udp_punch_preflight_with_bud_socket(socket_, &request, &result);
}

int BudSocketRouteTransport::udp_port_spray(const PortSprayRequest&, std::uint32_t& sent) {
    sent = 0;
    return kNoTransport;
}

bool BudSocketRouteTransport::supports_ipv6() const {
    return socket_ != nullptr && tolm_bud_socket_supports_ipv6(socket_);
}

std::uint32_t nat_type_from_name(std::string_view name) {
    if (name == "blocked") return 1;
    if (name == "open_internet") return 2;
    if (name == "port_preserving") return 3;
    if (name == "stable_mapped") return 4;
    if (name == "symmetric") return 5;
    return 0;
}

std::uint32_t route_attempt_id(std::string_view host_id, std::string_view peer_address,
                               std::uint16_t port, std::string_view session_token) {
    std::uint32_t hash = 2166136261u;
    const auto mix = [&](std::string_view text) {
        for (const char ch : text) {
            hash ^= static_cast<unsigned char>(ch);
            hash *= 16777619u;
        }
    };
    mix(host_id);
    mix("|");
    mix(peer_address);
    mix("|");
    mix(std::to_string(port));
    mix("|");
    mix(session_token);
    return hash == 0 ? 1 : hash;
}

void add_route_candidate(std::vector<TolmRouteCandidateView>& list, std::string_view address,
                         std::uint16_t port, std::uint16_t base_port, std::uint8_t kind,
                         std::uint8_t quality, std::uint16_t rtt_ms) {
    std::uint32_t host_order = 0;
    if (port == 0 || !integration::parse_dotted_ipv4(address, host_order)) return;
    TolmRouteCandidateView view{};
    view.address = htonl(host_order);
    view.port = port;
    view.second_port = base_port;
    view.latency_ms = rtt_ms;
    view.kind = kind;
    view.usable = 1;
    view.priority = quality;
    view.flags = TOLM_ROUTE_CANDIDATE_NO_PENALTY;  // validated
    list.push_back(view);
}

void consume_peer_route_quality(const json& document, HostBackendStatus& status) {
    if (!document.is_object()) return;
    const json* quality = first_object(
        document, {"peerRouteQuality", "routeQualityPeer", "route:quality:peer"}, nullptr);
    if (quality == nullptr) return;
    status.peer_route_kind = text_of(*quality, "pairType").value_or(status.peer_route_kind);
    status.peer_punch_state = text_of(*quality, "state").value_or(status.peer_punch_state);
    status.peer_punch_failure_reason =
        text_of(*quality, "failureReason").value_or(status.peer_punch_failure_reason);
    if (const auto rtt = integer_of(*quality, "estimatedRttMs"); rtt && *rtt >= 0 && *rtt <= 65535)
        status.peer_estimated_rtt_ms = static_cast<std::uint16_t>(*rtt);
}

void consume_peer_endpoint(const json& document, const std::string& host_id,
                           std::uint16_t local_port, const std::string& bind_address,
                           RouteProbeTransport* transport, HostBackendStatus& status) {
    if (!document.is_object()) return;
    const char* source = nullptr;
    const json* endpoint =
        first_object(document, {"peerEndpoint", "clientEndpoint", "peerClientEndpoint"}, &source);
    if (endpoint == nullptr) return;
    consume_ipv4_peer_endpoint(document, PeerEndpoint{*endpoint, source}, host_id, local_port,
                               bind_address, transport, status);
    run_ipv6_round(*endpoint, token_of(*endpoint, document), host_id, local_port, bind_address,
                   transport, status);
}

}  // namespace tolm::host
