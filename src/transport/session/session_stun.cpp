// STUN binding requests that reach a session's socket are answered in-band, so a peer
// can learn its mapped address through the very path the session uses, handshake or not.

#include "transport/session/session_dispatch.h"
#include "transport/stun/stun.h"

namespace tolm::bud {
namespace {

// Statistics readers do not all take the receive mutex.
void count(uint64_t& counter) {
    __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
}

}  // namespace

bool handle_stun(TolmBudSession* s, const TolmBudEndpoint* from, const uint8_t* data,
                 uint64_t len) {
    TolmBudEndpoint primary{};
    const bool from_primary =
        current_endpoint(s, &primary) && tolm_bud_endpoint_equal(&primary, from);
    TolmStunBindingRequestInfo request{};
    if (tolm_stun_decode_binding_request(data, len, &request) == 0) {
        auto& c = s->counters;
        count(c.stun_requests);
        if (request.attribute_present) count(c.stun_requests_with_attribute);
        if (from_primary) count(c.stun_requests_from_primary);
        if (request.attribute_present && request.flag_a) count(c.stun_requests_flagged);
        if (!tolm_bud_endpoint_is_valid(from)) return true;
        uint8_t reply[TOLM_STUN_RESPONSE_IPV6_SIZE];
        uint64_t n = 0;
        if (tolm_stun_encode_binding_success_for_bud_endpoint(&request, from, reply, &n) == 0 &&
            tolm_bud_socket_send(s->socket, from, reply, n) == 0) {
            count(c.stun_answers);
            charge_wire(s, n);
        }
        return true;
    }
    if (tolm_stun_is_binding_success_response(data, len)) {
        count(s->counters.stun_responses);
        if (from_primary) count(s->counters.stun_responses_from_primary);
        return true;
    }
    return false;
}

}  // namespace tolm::bud
