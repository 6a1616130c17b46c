// A diagnostic look inside a transport; nothing in the product depends on it.

#include "transport/hub/transport_figures.h"
#include "transport/hub/transport_internal.h"

using namespace tolm::transport::hub;

extern "C" {

int tolm_bud_transport_debug_snapshot(TolmBudTransport* t, TolmBudTransportDebugSnapshot* out) {
    if (t == nullptr || out == nullptr) return -1;
    *out = TolmBudTransportDebugSnapshot{};
    TolmBudSession* first = nullptr;
    {
        std::lock_guard<std::mutex> lock(t->mu);
        out->valid = 1;
        out->own_socket = t->own_socket != nullptr ? 1 : 0;
        out->socket = receive_socket_locked(t) != nullptr ? 1 : 0;
        out->local_port = t->local_port;
        for (auto& p : t->peers) {
            if (!p.in_use) continue;
            ++out->peers_in_use;
            if (p.announced.load() != 0) ++out->peers_announced;
            if (p.session == nullptr) continue;
            peer_lock(p);
            TolmBudSession* s = tolm_bud_session_retain(p.session);
            p.mu.unlock();
            if (tolm_bud_session_is_ready(s)) ++out->peers_ready;
            if (first == nullptr) {
                first = s;
                out->first_connection_index = p.connection_index;
            } else {
                tolm_bud_session_release(s);
            }
        }
        out->poll_rounds = t->counters.poll_rounds.load();
        transport_figures_locked(t, &out->transport);
        out->transport.capability = 1;
    }
    if (first != nullptr) {
        out->session_present = tolm_bud_session_stats(first, &out->session) == 0 ? 1 : 0;
        out->has_selected_path =
            tolm_bud_session_selected_endpoint(first, &out->selected_path) == 0 ? 1 : 0;
        tolm_bud_session_release(first);
    }
    return 0;
}

}  // extern "C"
