// Socket jobs: STUN probes, punch preflights and port sprays that run on the poll
// thread over the transport's own socket, so the NAT mappings they open are the ones
// the session uses. The caller blocks until its job ends.

#include <arpa/inet.h>

#include <cstring>

#include "transport/hub/transport_internal.h"

namespace tolm::transport::hub {

namespace {

// Port of probe k: first the near ports around the centre, then a walk that visits
// every port from 1024 to 65535 once per 64,512 probes.
uint16_t spray_port(SocketJob& job, uint32_t k) {
    if (k < job.near_count) {
        const int32_t offset =
            (k % 2 == 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
        const int32_t port = static_cast<int32_t>(job.centre) + offset;
        if (port >= 1024 && port <= 65535) return static_cast<uint16_t>(port);
        job.near_count = k;  // off the usable range: the near phase ends here
    }
    const uint64_t m = k - job.near_count;
    return static_cast<uint16_t>(1024 + (job.seed + m * 40507u) % 64512u);
}

}  // namespace

void end_job_locked(Transport* t, int result) {
    if (t->job.active == 0) return;
    t->job.result = result;
    t->job.active = 0;
    t->cv.notify_all();
}

void step_job_locked(Transport* t) {
    SocketJob& job = t->job;
    TolmBudSocket* socket = receive_socket_locked(t);
    const uint64_t now = now_us();
    if (job.stop_when_connected != 0 && t->server_mode == 0 && t->primary != nullptr &&
        tolm_bud_session_is_ready(t->primary)) {
        end_job_locked(t, 0);
        return;
    }
    if (now >= job.deadline) {
        if (job.kind == 4) {
            end_job_locked(t, job.probes_ok != 0 ? 0 : -6);
        } else if (job.kind == 3) {
            end_job_locked(t, job.punch.successful_sends != 0 ? 0 : -6);
        } else {
            end_job_locked(t, -6);
        }
        return;
    }
    switch (job.kind) {
        case 1:
        case 2:
            if (now >= job.next_send) {
                tolm_bud_socket_send(socket, &job.target, job.request, job.request_length);
                job.next_send = now + 250000;
            }
            return;
        case 3: {
            if (job.low_ttl != 0 && job.schedule_index == 0) {
                tolm_bud_socket_send_with_ttl(socket, &job.target, job.request, job.request_length,
                                              4);
                job.low_ttl = 0;
            }
            while (job.schedule_index < job.schedule_count &&
                   now >= job.start + uint64_t{job.schedule[job.schedule_index]} * 1000) {
                if (tolm_bud_socket_send(socket, &job.target, job.request, job.request_length) ==
                    0) {
                    job.punch.sent = 1;
                    if (job.punch.successful_sends < 255) ++job.punch.successful_sends;
                    if (job.punch.attribute_used != 0 &&
                        job.punch.successful_attribute_sends < 255) {
                        ++job.punch.successful_attribute_sends;
                    }
                }
                ++job.schedule_index;
            }
            if (job.schedule_index >= job.schedule_count && job.listen == 0) {
                end_job_locked(t, job.punch.successful_sends != 0 ? 0 : -5);
            }
            return;
        }
        case 4: {
            if (now < job.next_send) return;
            for (uint32_t i = 0; i < job.burst && job.probes_sent < job.probes_to_send; ++i) {
                TolmBudEndpoint to = job.target;
                const uint16_t port = spray_port(job, job.probes_sent);
                to.port = htons(port);
                if (tolm_bud_socket_send(socket, &to, job.request, job.request_length) == 0) {
                    ++job.probes_ok;
                }
                ++job.probes_sent;
            }
            job.next_send = now + job.interval_us;
            if (job.probes_sent >= job.probes_to_send)
                end_job_locked(t, job.probes_ok != 0 ? 0 : -5);
            return;
        }
        default:
            end_job_locked(t, -6);
            return;
    }
}

bool handle_job_packet_locked(Transport* t, TolmBudSocket* socket, const TolmBudEndpoint& from,
                              const uint8_t* data, uint64_t length) {
    SocketJob& job = t->job;
    if (job.active == 0) return false;
    const uint64_t now = now_us();
    if (job.kind == 1) {
        TolmStunMappedAddress mapped{};
        if (tolm_stun_decode_binding_response(job.transaction_id, data, length, &mapped) != 0) {
            return false;
        }
        job.probe.mapped = mapped;
        job.probe.answered = 1;
        const uint64_t elapsed = now >= job.start ? now - job.start : 0;
        job.probe.elapsed_ms = elapsed >= 65536000 ? 65535 : static_cast<uint16_t>(elapsed / 1000);
        end_job_locked(t, 0);
        return true;
    }
    if (job.kind == 2) {
        if (!tolm_bud_endpoint_equal(&from, &job.target)) return false;
        TolmBudEndpoint mapped{};
        if (tolm_stun_decode_binding_response_for_bud_endpoint(job.transaction_id, data, length,
                                                               &mapped) != 0 ||
            mapped.family != TOLM_BUD_FAMILY_IPV6 || !tolm_bud_endpoint_is_valid(&mapped)) {
            return false;
        }
        job.mapped_ipv6 = mapped;
        end_job_locked(t, 0);
        return true;
    }
    if (job.kind == 3) {
        TolmBudEndpoint mapped{};
        if (tolm_stun_decode_binding_response_for_bud_endpoint(job.transaction_id, data, length,
                                                               &mapped) == 0) {
            if (job.punch.responses_received < 255) ++job.punch.responses_received;
            if (job.punch.first_response_ms == 0) {
                const uint64_t elapsed = now >= job.start ? (now - job.start) / 1000 : 0;
                job.punch.first_response_ms =
                    static_cast<uint16_t>(elapsed > 65535 ? 65535 : (elapsed == 0 ? 1 : elapsed));
            }
            return true;
        }
        TolmStunBindingRequestInfo request{};
        if (tolm_stun_decode_binding_request(data, length, &request) == 0) {
            if (job.punch.peer_requests_received < 255) ++job.punch.peer_requests_received;
            uint8_t reply[44];
            uint64_t n = 0;
            if (tolm_stun_encode_binding_success_for_bud_endpoint(&request, &from, reply, &n) ==
                    0 &&
                tolm_bud_socket_send(socket, &from, reply, n) == 0 &&
                job.punch.peer_requests_answered < 255) {
                ++job.punch.peer_requests_answered;
            }
            return true;
        }
    }
    return false;
}

int submit_socket_job(Transport* t, SocketJob* job) {
    std::unique_lock<std::mutex> lock(t->mu);
    const auto queue_limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (t->job_owned && t->stop.load() == 0) {
        if (t->cv.wait_until(lock, queue_limit) == std::cv_status::timeout) break;
    }
    if (t->job_owned || t->stop.load() != 0) return -6;
    TolmBudSocket* socket = receive_socket_locked(t);
    if (socket == nullptr || tolm_bud_socket_is_carrier(socket)) return -6;
    t->job = *job;
    t->job_owned = true;
    const uint64_t now = now_us();
    t->job.deadline = job->deadline - job->start + now;
    t->job.start = t->job.next_send = now;
    t->job.active = 1;
    t->job.result = -6;
    wake_poll_thread_locked(t);
    const uint64_t give_up = t->job.deadline + 600000;
    while (t->job.active != 0 && now_us() < give_up) {
        t->cv.wait_for(lock, std::chrono::microseconds(give_up - now_us()));
    }
    if (t->job.active != 0) end_job_locked(t, -5);
    *job = t->job;
    t->job = SocketJob{};
    t->job_owned = false;
    t->cv.notify_all();
    return job->result;
}

}  // namespace tolm::transport::hub
