// Reachability through a transport: STUN probes, punch preflights and port sprays
// built here and run as socket jobs by the poll thread.

#include <arpa/inet.h>

#include <cstring>

#include "transport/hub/transport_internal.h"

namespace tolm::transport::hub {

// Transaction ids only need to differ between jobs; they are not secret.
void make_stun_transaction_id(uint8_t out[12]) {
    uint64_t state = reinterpret_cast<uintptr_t>(out) ^ now_us();
    if (state == 0) state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 12; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out[i] = static_cast<uint8_t>(state >> 24);
    }
}

bool is_sole_hub_member(Transport* t) {
    if (t->hub == nullptr) return false;
    std::lock_guard<std::mutex> lock(t->hub->mu);
    int members = 0;
    for (auto& slot : t->hub->slots) members += slot.member != nullptr ? 1 : 0;
    return members == 1;
}

namespace {

int stun_probe(Transport* t, const TolmStunProbeRequest* request, bool ipv6, SocketJob* job) {
    const uint16_t port = request->server_port != 0 ? request->server_port : 3478;
    const int rc = ipv6 ? tolm_bud_endpoint_from_ipv6(request->server_host, port, &job->target)
                        : tolm_bud_endpoint_from_ipv4(request->server_host, port, &job->target);
    if (rc != 0) return -5;
    make_stun_transaction_id(job->transaction_id);
    if (tolm_stun_encode_binding_request(job->transaction_id, job->request, sizeof(job->request),
                                         &job->request_length) != 0) {
        return -5;
    }
    job->kind = ipv6 ? 2 : 1;
    job->start = now_us();
    job->deadline =
        job->start + uint64_t{request->timeout_ms != 0 ? request->timeout_ms : 3000} * 1000;
    return submit_socket_job(t, job);
}

}  // namespace

}  // namespace tolm::transport::hub

using namespace tolm::transport::hub;

extern "C" {

int tolm_bud_transport_stun_probe(TolmBudTransport* t, const TolmStunProbeRequest* request,
                                  TolmStunProbeResult* result) {
    if (result != nullptr) *result = TolmStunProbeResult{};
    if (t == nullptr || request == nullptr || result == nullptr ||
        request->server_host == nullptr || request->server_host[0] == 0) {
        return -1;
    }
    SocketJob job;
    const int rc = stun_probe(t, request, false, &job);
    if (job.probe.answered != 0) *result = job.probe;
    return rc;
}

int tolm_bud_transport_stun_probe_ipv6(TolmBudTransport* t, const TolmStunProbeRequest* request,
                                       TolmBudEndpoint* out) {
    if (out != nullptr) *out = TolmBudEndpoint{};
    if (t == nullptr || request == nullptr || out == nullptr || request->server_host == nullptr ||
        request->server_host[0] == 0) {
        return -1;
    }
    if (!tolm_bud_transport_supports_ipv6(t)) return -6;
    SocketJob job;
    const int rc = stun_probe(t, request, true, &job);
    if (rc == 0) *out = job.mapped_ipv6;
    return rc;
}

int tolm_bud_transport_udp_punch_preflight(TolmBudTransport* t, const TolmUdpPunchRequest* request,
                                           TolmUdpPunchResult* result) {
    if (result != nullptr) *result = TolmUdpPunchResult{};
    if (t == nullptr || request == nullptr || request->peer_host == nullptr ||
        request->peer_host[0] == 0 || request->peer_port == 0) {
        return -1;
    }
    SocketJob job;
    if (tolm_bud_endpoint_from_host(request->peer_host, request->peer_port, &job.target) != 0 ||
        !tolm_bud_endpoint_is_valid(&job.target)) {
        return -5;
    }
    make_stun_transaction_id(job.transaction_id);
    uint8_t attribute = 0;
    if (tolm::transport::stun::encode_punch_binding_request(
            *request, job.transaction_id, job.request, &job.request_length, &attribute) != 0) {
        return -5;
    }
    job.punch.attribute_used = attribute;
    job.punch.flag_b = request->flag_b;
    static constexpr uint16_t kDefault[4] = {0, 20, 60, 120};
    const bool own = request->schedule_ms != nullptr;
    uint32_t count = request->sends != 0 ? request->sends : 4;
    if (count > (own ? 8u : 4u)) count = own ? 8 : 4;
    uint16_t highest = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t offset = own ? request->schedule_ms[i] : kDefault[i];
        highest = offset > highest ? offset : highest;
        job.schedule[i] = highest;  // the schedule never goes back
    }
    job.schedule_count = static_cast<uint8_t>(count);
    {
        std::lock_guard<std::mutex> lock(t->mu);
        const bool no_own_socket = t->own_socket == nullptr;
        job.low_ttl = no_own_socket && job.target.family == TOLM_BUD_FAMILY_IPV4 &&
                      tolm_udp_ipv4_is_public(job.target.ipv4);
    }
    if (job.low_ttl != 0 && !is_sole_hub_member(t)) job.low_ttl = 0;
    job.listen = request->listen;
    job.stop_when_connected = request->stop_when_connected;
    job.kind = 3;
    job.start = now_us();
    const uint64_t window =
        request->listen != 0 && request->listen_window_ms != 0 ? request->listen_window_ms : 250;
    job.deadline = job.start + (window + highest) * 1000;
    const int rc = submit_socket_job(t, &job);
    if (result != nullptr) *result = job.punch;
    return rc;
}

int tolm_bud_transport_udp_port_spray(TolmBudTransport* t, const TolmUdpPortSprayRequest* request,
                                      uint32_t* sent) {
    if (sent != nullptr) *sent = 0;
    if (t == nullptr || request == nullptr || request->peer_host == nullptr ||
        request->peer_host[0] == 0 || request->probes == 0) {
        return -1;
    }
    SocketJob job;
    if (tolm_bud_endpoint_from_ipv4(request->peer_host, 1, &job.target) != 0) return -5;
    make_stun_transaction_id(job.transaction_id);
    TolmUdpPunchRequest punch{};
    punch.peer_host = request->peer_host;
    punch.session_text = request->session;
    punch.punch_token = request->punch_token;
    punch.punch_id = request->punch_id;
    punch.kind = request->kind;
    uint8_t attribute = 0;
    if (tolm::transport::stun::encode_punch_binding_request(punch, job.transaction_id, job.request,
                                                            &job.request_length, &attribute) != 0) {
        return -5;
    }
    if (request->kind == 1) {
        std::lock_guard<std::mutex> lock(t->mu);
        if (t->server_mode == 0) {
            std::memcpy(t->spray_token, job.transaction_id, 12);
            t->has_spray_token = true;
            if (t->hub != nullptr && t->hub_slot < kNoHubSlot) {
                std::lock_guard<std::mutex> hub_lock(t->hub->mu);
                std::memcpy(t->hub->slots[t->hub_slot].spray_token, job.transaction_id, 12);
                t->hub->slots[t->hub_slot].has_spray_token = true;
            }
        }
    }
    job.kind = 4;
    job.seed = request->spray_seed;
    job.probes_to_send = request->probes;
    job.burst = request->burst_size != 0 ? request->burst_size : 64;
    job.interval_us =
        uint32_t{request->burst_interval_ms != 0 ? request->burst_interval_ms : 4u} * 1000;
    job.centre = request->centre_port;
    job.radius = request->near_radius;
    job.near_count = job.centre != 0 ? 2u * job.radius + 1u : 0u;
    job.start = now_us();
    const uint64_t bursts = (uint64_t{job.probes_to_send} + job.burst - 1) / job.burst;
    job.deadline = job.start + bursts * job.interval_us + 500000;
    const int rc = submit_socket_job(t, &job);
    if (sent != nullptr) *sent = job.probes_ok;
    return rc;
}

}  // extern "C"
