#include "transport/stun/reachability.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "transport/codec/bytes.h"

namespace stun = tolm::transport::stun;

namespace {

constexpr uint16_t kDefaultStunPort = 3478;
constexpr uint32_t kDefaultProbeTimeoutMs = 3000;
constexpr uint32_t kProbeRoundMs = 250;
constexpr uint16_t kDefaultSchedule[4] = {0, 20, 60, 120};
constexpr uint8_t kMaxScheduledSends = 8;
constexpr uint8_t kMaxDefaultSends = 4;
constexpr uint16_t kDefaultListenMs = 250;
constexpr uint32_t kOpeningTtl = 4;
constexpr int kLanMaxCandidates = 16;
// Fixed starting state of the punch-token hash (FNV-1a's offset basis).
constexpr uint64_t kTokenHashStart = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime64 = 1099511628211ull;

std::atomic<bool (*)(uint32_t)> g_public_test{nullptr};

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleep_ms(uint64_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

uint16_t clamp16(uint64_t v) {
    return static_cast<uint16_t>(std::min<uint64_t>(v, 65535));
}

void bump(uint8_t& counter) {
    if (counter < 255) ++counter;
}

bool looks_like_stun(const uint8_t* d, uint64_t n) {
    return n >= 20 && tolm::codec::get_u32be(d + 4) == TOLM_STUN_MAGIC_COOKIE;
}

uint64_t fnv1a(uint64_t hash, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * kFnvPrime64;
    return hash;
}

uint64_t derive_token(const TolmUdpPunchRequest& r) {
    uint64_t h = kTokenHashStart;
    const uint8_t zero = 0;
    if (r.session_text != nullptr) h = fnv1a(h, r.session_text, std::strlen(r.session_text));
    h = fnv1a(h, &zero, 1);
    if (r.peer_host != nullptr) h = fnv1a(h, r.peer_host, std::strlen(r.peer_host));
    h = fnv1a(h, &zero, 1);
    uint8_t tail[9];
    tolm::codec::put_u32le(tail, r.punch_id);
    tolm::codec::put_u16le(tail + 4, r.local_port);
    tolm::codec::put_u16le(tail + 6, r.peer_port);
    tail[8] = r.kind;
    return fnv1a(h, tail, sizeof(tail));
}

uint8_t send_count(const TolmUdpPunchRequest& r) {
    const uint8_t wanted = r.sends == 0 ? 4 : r.sends;
    return std::min(wanted, r.schedule_ms ? kMaxScheduledSends : kMaxDefaultSends);
}

uint16_t send_offset(const TolmUdpPunchRequest& r, uint8_t i) {
    return r.schedule_ms ? r.schedule_ms[i] : kDefaultSchedule[i];
}

// Resolves an IPv4 host to every address it has (port in network order).
int resolve_ipv4_all(const char* host, uint16_t port, std::vector<sockaddr_in>* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    char service[8];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo* list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr)
        return TOLM_BUD_ERR_SYSTEM;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET)
            out->push_back(*reinterpret_cast<const sockaddr_in*>(ai->ai_addr));
    }
    freeaddrinfo(list);
    return out->empty() ? TOLM_BUD_ERR_SYSTEM : TOLM_BUD_OK;
}

// Waits until the schedule's offset for this send has been reached.
void wait_for_offset(uint64_t start, uint16_t offset) {
    const uint64_t due = start + offset;
    const uint64_t now = now_ms();
    if (due > now) sleep_ms(due - now);
}

int plain_udp_socket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

bool is_public_for_opening(uint32_t address) {
    bool (*test)(uint32_t) = g_public_test.load();
    return test ? test(address) : tolm_udp_ipv4_is_public(address);
}

// Answers a peer's binding request with a response reflecting its sender.
bool answer_request(TolmBudSocket* socket, const TolmBudEndpoint& from,
                    const TolmStunBindingRequestInfo& info) {
    uint8_t reply[TOLM_STUN_RESPONSE_IPV6_SIZE];
    uint64_t n = 0;
    return tolm_stun_encode_binding_success_for_bud_endpoint(&info, &from, reply, &n) ==
               TOLM_BUD_OK &&
           tolm_bud_socket_send(socket, &from, reply, n) == TOLM_BUD_OK;
}

}  // namespace

namespace tolm::transport::stun {

void set_public_address_test(bool (*is_public)(uint32_t)) {
    g_public_test.store(is_public);
}

int encode_punch_binding_request(const TolmUdpPunchRequest& r, const uint8_t transaction_id[12],
                                 uint8_t* buffer, uint64_t* length, uint8_t* attribute_used) {
    const bool with_attribute = r.punch_id != 0 || r.punch_token != 0 || r.kind != 0 ||
                                (r.flag_a & 1) || (r.flag_b & 1) ||
                                (r.session_text != nullptr && r.session_text[0] != '\0');
    if (attribute_used != nullptr) *attribute_used = with_attribute ? 1 : 0;
    if (!with_attribute)
        return tolm_stun_encode_binding_request(transaction_id, buffer, 64, length);
    TolmPunchAttribute punch{};
    punch.punch_id = r.punch_id;
    punch.punch_token = r.punch_token != 0 ? r.punch_token : derive_token(r);
    punch.kind = r.kind;
    punch.flag_a = r.flag_a & 1;
    punch.flag_b = r.flag_b & 1;
    return tolm_stun_encode_binding_request_ex(transaction_id, &punch, buffer, 64, length);
}

int bind_local_endpoint(int handle, const char* address, uint16_t port) {
    const bool has_text = address != nullptr && address[0] != '\0';
    if (!has_text && port == 0) return TOLM_BUD_OK;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (has_text && inet_pton(AF_INET, address, &sin.sin_addr) != 1) return TOLM_BUD_ERR_INVALID;
    return ::bind(handle, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0
               ? TOLM_BUD_OK
               : TOLM_BUD_ERR_SYSTEM;
}

}  // namespace tolm::transport::stun

extern "C" {

bool tolm_udp_ipv4_is_public(uint32_t address) {
    const uint32_t a = ntohl(address);
    const uint8_t first = static_cast<uint8_t>(a >> 24);
    if (first == 0 || first == 10 || first == 127 || first >= 224) return false;
    if ((a & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254/16
    if ((a & 0xFFF00000u) == 0xAC100000u) return false;  // 172.16/12
    if ((a & 0xFFFF0000u) == 0xC0A80000u) return false;  // 192.168/16
    if ((a & 0xFFC00000u) == 0x64400000u) return false;  // 100.64/10
    return true;
}

int tolm_platform_stun_query_ipv4_probe(const TolmStunProbeRequest* request,
                                        TolmStunProbeResult* result) {
    if (result == nullptr) return TOLM_BUD_ERR_INVALID;
    std::memset(result, 0, sizeof(*result));
    if (request == nullptr || request->server_host == nullptr || request->server_host[0] == '\0') {
        return TOLM_BUD_ERR_INVALID;
    }
    in_addr check{};
    if (request->local_bind_address != nullptr && request->local_bind_address[0] != '\0' &&
        inet_pton(AF_INET, request->local_bind_address, &check) != 1) {
        return TOLM_BUD_ERR_INVALID;
    }
    std::vector<sockaddr_in> servers;
    const uint16_t port = request->server_port ? request->server_port : kDefaultStunPort;
    if (resolve_ipv4_all(request->server_host, port, &servers) != TOLM_BUD_OK) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    const int fd = plain_udp_socket();
    if (fd < 0) return TOLM_BUD_ERR_SYSTEM;
    if (stun::bind_local_endpoint(fd, request->local_bind_address, request->local_port) !=
        TOLM_BUD_OK) {
        ::close(fd);
        return TOLM_BUD_ERR_SYSTEM;
    }
    uint8_t id[12], message[20];
    uint64_t message_len = 0;
    if (!stun::make_transaction_id(id) ||
        tolm_stun_encode_binding_request(id, message, sizeof(message), &message_len) != 0) {
        ::close(fd);
        return TOLM_BUD_ERR_SYSTEM;
    }
    const uint32_t timeout = request->timeout_ms ? request->timeout_ms : kDefaultProbeTimeoutMs;
    const uint64_t start = now_ms();
    int last = TOLM_BUD_ERR_NOT_NOW;
    while (now_ms() - start < timeout) {
        for (const auto& server : servers) {
            (void)::sendto(fd, message, message_len, MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&server), sizeof(server));
        }
        const uint64_t round_end = std::min<uint64_t>(now_ms() + kProbeRoundMs, start + timeout);
        for (uint64_t now = now_ms(); now < round_end; now = now_ms()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(round_end - now)) <= 0) continue;
            uint8_t buf[1024];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {  // an empty datagram is nothing received
                last = TOLM_BUD_ERR_SYSTEM;
                continue;
            }
            const int rc = tolm_stun_decode_binding_response(id, buf, static_cast<uint64_t>(n),
                                                             &result->mapped);
            if (rc == TOLM_BUD_OK) {
                result->answered = 1;
                result->elapsed_ms = clamp16(now_ms() - start);
                ::close(fd);
                return TOLM_BUD_OK;
            }
            last = rc;
        }
    }
    std::memset(result, 0, sizeof(*result));
    ::close(fd);
    return last;
}

int tolm_platform_stun_query_ipv4(const TolmStunProbeRequest* request, TolmStunMappedAddress* out) {
    if (out == nullptr) return TOLM_BUD_ERR_INVALID;
    TolmStunProbeResult result{};
    const int rc = tolm_platform_stun_query_ipv4_probe(request, &result);
    if (rc == TOLM_BUD_OK) *out = result.mapped;
    return rc;
}

}  // extern "C"

namespace {

// Resolves the peer and encodes the one punch request that every send repeats.
int prepare_punch(const TolmUdpPunchRequest& punch, int family, TolmBudEndpoint* peer,
                  uint8_t id[12], uint8_t message[64], uint64_t* length, uint8_t* attribute_used) {
    const int resolved = tolm_bud_endpoint_resolve(punch.peer_host, punch.peer_port, peer, family);
    if (resolved != TOLM_BUD_OK) return resolved;
    if (!stun::make_transaction_id(id) ||
        stun::encode_punch_binding_request(punch, id, message, length, attribute_used) != 0) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    return TOLM_BUD_OK;
}

// The shared loop of the two probe forms; accept returns true for the answer.
template <typename Accept>
int probe_rounds(TolmBudSocket* socket, const TolmStunProbeRequest& request, int family,
                 Accept accept) {
    TolmBudEndpoint server{};
    const uint16_t port = request.server_port ? request.server_port : kDefaultStunPort;
    if (tolm_bud_endpoint_resolve(request.server_host, port, &server, family) != TOLM_BUD_OK) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    uint8_t id[12], message[20];
    uint64_t message_len = 0;
    if (!stun::make_transaction_id(id) ||
        tolm_stun_encode_binding_request(id, message, sizeof(message), &message_len) != 0) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    const uint32_t timeout = request.timeout_ms ? request.timeout_ms : kDefaultProbeTimeoutMs;
    const uint64_t start = now_ms();
    while (now_ms() - start < timeout) {
        (void)tolm_bud_socket_send(socket, &server, message, message_len);
        const uint64_t round_end = std::min<uint64_t>(now_ms() + kProbeRoundMs, start + timeout);
        while (now_ms() < round_end) {
            uint8_t buf[1024];
            uint64_t n = 0;
            TolmBudEndpoint from{};
            if (tolm_bud_socket_recv(socket, &from, buf, sizeof(buf), &n) != TOLM_BUD_OK) {
                sleep_ms(5);
                continue;
            }
            if (looks_like_stun(buf, n) && accept(id, server, from, buf, n, start)) {
                return TOLM_BUD_OK;
            }
        }
    }
    return TOLM_BUD_ERR_NOT_NOW;
}

}  // namespace

extern "C" {

int tolm_platform_stun_probe_with_bud_socket(TolmBudSocket* socket,
                                             const TolmStunProbeRequest* request,
                                             TolmStunProbeResult* result) {
    if (result != nullptr) std::memset(result, 0, sizeof(*result));
    if (socket == nullptr || request == nullptr || result == nullptr ||
        request->server_host == nullptr || request->server_host[0] == '\0') {
        return TOLM_BUD_ERR_INVALID;
    }
    return probe_rounds(socket, *request, AF_INET,
                        [result](const uint8_t* id, const TolmBudEndpoint&, const TolmBudEndpoint&,
                                 const uint8_t* d, uint64_t n, uint64_t start) {
                            TolmStunMappedAddress mapped{};
                            if (tolm_stun_decode_binding_response(id, d, n, &mapped) != 0) {
                                return false;
                            }
                            result->answered = 1;
                            result->mapped = mapped;
                            result->elapsed_ms = clamp16(now_ms() - start);
                            return true;
                        });
}

int tolm_platform_stun_probe_ipv6_with_bud_socket(TolmBudSocket* socket,
                                                  const TolmStunProbeRequest* request,
                                                  TolmBudEndpoint* out) {
    if (out != nullptr) std::memset(out, 0, sizeof(*out));
    if (socket == nullptr || request == nullptr || out == nullptr ||
        request->server_host == nullptr || request->server_host[0] == '\0') {
        return TOLM_BUD_ERR_INVALID;
    }
    if (!tolm_bud_socket_supports_ipv6(socket)) return TOLM_BUD_ERR_NOT_NOW;
    return probe_rounds(
        socket, *request, AF_INET6,
        [out](const uint8_t* id, const TolmBudEndpoint& server, const TolmBudEndpoint& from,
              const uint8_t* d, uint64_t n, uint64_t) {
            TolmBudEndpoint mapped{};
            if (!tolm_bud_endpoint_equal(&server, &from) ||
                tolm_stun_decode_binding_response_for_bud_endpoint(id, d, n, &mapped) != 0 ||
                mapped.family != TOLM_BUD_FAMILY_IPV6 || !tolm_bud_endpoint_is_valid(&mapped)) {
                return false;
            }
            *out = mapped;
            return true;
        });
}

int tolm_platform_udp_punch_preflight_ipv4(const TolmUdpPunchRequest* request) {
    if (request == nullptr || request->peer_host == nullptr || request->peer_host[0] == '\0' ||
        request->peer_port == 0 || request->local_port == 0) {
        return TOLM_BUD_ERR_INVALID;
    }
    std::vector<sockaddr_in> peers;
    if (resolve_ipv4_all(request->peer_host, request->peer_port, &peers) != TOLM_BUD_OK) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    const int fd = plain_udp_socket();
    if (fd < 0) return TOLM_BUD_ERR_SYSTEM;
    const int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const int bound =
        stun::bind_local_endpoint(fd, request->local_bind_address, request->local_port);
    if (bound != TOLM_BUD_OK) {
        ::close(fd);
        return bound;
    }
    uint8_t id[12], message[64];
    uint64_t length = 0;
    if (!stun::make_transaction_id(id) ||
        stun::encode_punch_binding_request(*request, id, message, &length, nullptr) != 0) {
        ::close(fd);
        return TOLM_BUD_ERR_SYSTEM;
    }
    bool any = false;
    const uint64_t start = now_ms();
    for (uint8_t i = 0; i < send_count(*request); ++i) {
        wait_for_offset(start, send_offset(*request, i));
        for (const auto& peer : peers) {
            const ssize_t n = ::sendto(fd, message, length, MSG_NOSIGNAL,
                                       reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
            if (n == static_cast<ssize_t>(length)) any = true;
        }
    }
    ::close(fd);
    return any ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
}

int tolm_platform_udp_punch_preflight_with_bud_socket(TolmBudSocket* socket,
                                                      const TolmUdpPunchRequest* request,
                                                      TolmUdpPunchResult* result) {
    TolmUdpPunchResult local{};
    TolmUdpPunchResult& r = result ? *result : local;
    std::memset(&r, 0, sizeof(r));
    if (socket == nullptr || request == nullptr || request->peer_host == nullptr ||
        request->peer_host[0] == '\0' || request->peer_port == 0) {
        return TOLM_BUD_ERR_INVALID;
    }
    TolmBudEndpoint peer{};
    uint8_t id[12], message[64];
    uint64_t length = 0;
    const int prepared =
        prepare_punch(*request, AF_UNSPEC, &peer, id, message, &length, &r.attribute_used);
    if (prepared != TOLM_BUD_OK) return prepared;
    r.flag_b = request->flag_b & 1;
    if (peer.family == TOLM_BUD_FAMILY_IPV4 && is_public_for_opening(peer.ipv4) &&
        !tolm_bud_socket_is_carrier(socket)) {
        (void)tolm_bud_socket_send_with_ttl(socket, &peer, message, length, kOpeningTtl);
    }
    const uint64_t start = now_ms();
    for (uint8_t i = 0; i < send_count(*request); ++i) {
        wait_for_offset(start, send_offset(*request, i));
        if (tolm_bud_socket_send(socket, &peer, message, length) == TOLM_BUD_OK) {
            bump(r.successful_sends);
        }
    }
    r.sent = r.successful_sends > 0 ? 1 : 0;
    r.successful_attribute_sends = r.attribute_used ? r.successful_sends : 0;
    if (r.sent && request->listen == 1) {
        const uint16_t window =
            request->listen_window_ms ? request->listen_window_ms : kDefaultListenMs;
        const uint64_t listen_start = now_ms();
        while (now_ms() - listen_start < window) {
            uint8_t buf[1024];
            uint64_t n = 0;
            TolmBudEndpoint from{};
            if (tolm_bud_socket_recv(socket, &from, buf, sizeof(buf), &n) != TOLM_BUD_OK) {
                sleep_ms(5);
                continue;
            }
            TolmBudEndpoint mapped{};
            TolmStunBindingRequestInfo info{};
            if (tolm_stun_decode_binding_response_for_bud_endpoint(id, buf, n, &mapped) == 0) {
                bump(r.responses_received);
                if (r.first_response_ms == 0) {
                    r.first_response_ms = clamp16(std::max<uint64_t>(now_ms() - listen_start, 1));
                }
            } else if (tolm_stun_decode_binding_request(buf, n, &info) == 0) {
                bump(r.peer_requests_received);
                if (answer_request(socket, from, info)) bump(r.peer_requests_answered);
            }
        }
    }
    return r.sent ? TOLM_BUD_OK : TOLM_BUD_ERR_SYSTEM;
}

int tolm_platform_udp_lan_race_with_bud_socket(TolmBudSocket* socket,
                                               const TolmLanRaceRequest* request,
                                               TolmLanRaceResult* result) {
    TolmLanRaceResult local{};
    TolmLanRaceResult& r = result ? *result : local;
    std::memset(&r, 0, sizeof(r));
    r.winner_index = 255;
    if (socket == nullptr || request == nullptr || request->hosts == nullptr ||
        request->count == 0 || request->port == 0) {
        return TOLM_BUD_ERR_INVALID;
    }
    if (tolm_bud_socket_is_carrier(socket)) return TOLM_BUD_ERR_NOT_NOW;
    const int count = std::min<int>(request->count, kLanMaxCandidates);
    TolmBudEndpoint candidates[kLanMaxCandidates]{};
    bool resolved[kLanMaxCandidates]{};
    bool answered[kLanMaxCandidates]{};
    int resolved_count = 0;
    for (int i = 0; i < count; ++i) {
        resolved[i] = request->hosts[i] != nullptr &&
                      tolm_bud_endpoint_resolve(request->hosts[i], request->port, &candidates[i],
                                                AF_UNSPEC) == TOLM_BUD_OK;
        resolved_count += resolved[i] ? 1 : 0;
    }
    if (resolved_count == 0) return TOLM_BUD_ERR_INVALID;
    uint8_t id[12], message[20];
    uint64_t message_len = 0;
    if (!stun::make_transaction_id(id) ||
        tolm_stun_encode_binding_request(id, message, sizeof(message), &message_len) != 0) {
        return TOLM_BUD_ERR_SYSTEM;
    }
    const uint64_t timeout = request->timeout_ms ? request->timeout_ms : 300;
    const uint64_t grace = request->grace_ms ? request->grace_ms : 40;
    const uint64_t resend = request->resend_ms ? request->resend_ms : 60;
    const int preferred = request->preferred_index < count && resolved[request->preferred_index]
                              ? request->preferred_index
                              : -1;
    const uint64_t start = now_ms();
    uint64_t next_send = start;
    uint64_t winner_at = 0;
    int winner = -1;
    while (now_ms() - start < timeout) {
        const uint64_t now = now_ms();
        if (winner < 0) {
            if (now >= next_send) {
                for (int i = 0; i < count; ++i) {
                    if (resolved[i] &&
                        tolm_bud_socket_send(socket, &candidates[i], message, message_len) == 0) {
                        bump(r.requests_sent);
                    }
                }
                next_send = now + resend;
            }
        } else if (preferred < 0 || now - winner_at >= grace) {
            break;
        }
        uint8_t buf[1024];
        uint64_t n = 0;
        TolmBudEndpoint from{}, mapped{};
        if (tolm_bud_socket_recv(socket, &from, buf, sizeof(buf), &n) != TOLM_BUD_OK) {
            sleep_ms(2);
            continue;
        }
        if (tolm_stun_decode_binding_response_for_bud_endpoint(id, buf, n, &mapped) != 0) continue;
        for (int i = 0; i < count; ++i) {
            if (!resolved[i] || answered[i] || !tolm_bud_endpoint_equal(&candidates[i], &from)) {
                continue;
            }
            answered[i] = true;
            bump(r.answered);
            if (winner < 0) {
                winner = i;
                winner_at = now_ms();
                r.first_answer_ms = clamp16(winner_at - start);
            } else if (i == preferred) {
                winner = i;
            }
        }
        if (preferred >= 0 && winner == preferred) break;
    }
    if (winner < 0) return TOLM_BUD_ERR_NOT_NOW;
    r.winner_index = static_cast<uint8_t>(winner);
    return TOLM_BUD_OK;
}

int tolm_platform_udp_birthday_punch(const TolmBirthdayPunchRequest* request, TolmBudSocket** out,
                                     TolmBirthdayPunchResult* result) {
    if (out != nullptr) *out = nullptr;
    TolmBirthdayPunchResult local{};
    TolmBirthdayPunchResult& r = result ? *result : local;
    std::memset(&r, 0, sizeof(r));
    if (request == nullptr || out == nullptr || request->peer_host == nullptr ||
        request->peer_host[0] == '\0' || request->peer_port == 0) {
        return TOLM_BUD_ERR_INVALID;
    }
    TolmUdpPunchRequest punch{};
    punch.peer_host = request->peer_host;
    punch.peer_port = request->peer_port;
    punch.session_text = request->session_text;
    punch.punch_id = request->punch_id;
    punch.punch_token = request->punch_token;
    punch.kind = 1;
    punch.flag_a = 1;
    TolmBudEndpoint peer{};
    uint8_t id[12], message[64];
    uint64_t length = 0;
    const int prepared = prepare_punch(punch, AF_INET, &peer, id, message, &length, nullptr);
    if (prepared != TOLM_BUD_OK) return prepared;
    const uint16_t wanted = request->socket_count ? request->socket_count : 256;
    const uint16_t count = std::min<uint16_t>(wanted, 512);
    std::vector<TolmBudSocket*> sockets;
    try {
        sockets.reserve(count);
    } catch (const std::bad_alloc&) {
        return TOLM_BUD_ERR_NO_MEMORY;
    }
    const uint64_t start = now_ms();
    const char* bind = request->local_bind_address && request->local_bind_address[0]
                           ? request->local_bind_address
                           : "0.0.0.0";
    for (uint16_t i = 0; i < count; ++i) {
        TolmBudSocket* s = nullptr;
        if (tolm_bud_socket_open_udp_ipv4(bind, 0, &s) != TOLM_BUD_OK) break;
        sockets.push_back(s);
        if (tolm_bud_socket_send(s, &peer, message, length) == TOLM_BUD_OK) ++r.successful_sends;
    }
    r.sockets_opened = static_cast<uint16_t>(sockets.size());
    const uint64_t timeout = request->timeout_ms ? request->timeout_ms : 8000;
    const uint64_t resend = request->resend_ms ? request->resend_ms : 300;
    uint64_t last_resend = now_ms();
    int winner = -1;
    while (!sockets.empty() && winner < 0) {
        if (request->cancel != nullptr && *request->cancel != 0) {
            r.cancelled = 1;
            break;
        }
        if (now_ms() - start >= timeout) break;
        for (size_t i = 0; i < sockets.size() && winner < 0; ++i) {
            uint8_t buf[1024];
            uint64_t n = 0;
            TolmBudEndpoint from{};
            while (tolm_bud_socket_recv(sockets[i], &from, buf, sizeof(buf), &n) == TOLM_BUD_OK) {
                // The peer's NAT may answer from another port than the one announced.
                if (tolm_bud_endpoint_same_address(&from, &peer)) {
                    winner = static_cast<int>(i);
                    r.peer_source_port = ntohs(from.port);
                    break;
                }
            }
        }
        if (winner >= 0) break;
        if (now_ms() - last_resend >= resend) {
            for (TolmBudSocket* s : sockets) {
                if (tolm_bud_socket_send(s, &peer, message, length) == TOLM_BUD_OK) {
                    ++r.successful_sends;
                }
            }
            last_resend = now_ms();
        }
        sleep_ms(2);
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (static_cast<int>(i) != winner) tolm_bud_socket_close(sockets[i]);
    }
    r.elapsed_ms = static_cast<uint32_t>(now_ms() - start);
    if (winner < 0) return sockets.empty() ? TOLM_BUD_ERR_SYSTEM : TOLM_BUD_ERR_NOT_NOW;
    r.found = 1;
    (void)tolm_bud_socket_local_port(sockets[winner], &r.winner_local_port);
    *out = sockets[winner];
    return TOLM_BUD_OK;
}

}  // extern "C"
