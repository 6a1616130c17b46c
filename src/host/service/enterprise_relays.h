#pragma once

// Enterprise relay sessions of the host: relay requests from the backend are
// queued (at most 32, one per binding) and served one at a time on the relay
// worker thread, which opens a relay carrier, builds a host transport and
// session of their own on it, authorises the session's one binding there and
// hands the result to the host-owned client transports under the session's
// connection id. Every worker cycle (at most 250 ms apart) also retires
// relays whose binding may no longer carry a relay: their peer is closed with
// close reason 3.
//
// Wiring (HostService):
//   construction: EnterpriseRelays(hooks) with the host-owned transport list,
//     the binding cache, the stopping flag, the slot session port, the
//     registry's "direct session active" answer and the relay context maker
//     (below).
//   start: the backend client's relay callback
//     (set_enterprise_relay_request_callback) calls
//     enqueue_enterprise_relay_request(request).
//   stop: stop_enterprise_relay_worker() at the relay stage, before the
//     host-owned transports are torn down.
//
// Locks: relay_mutex is never held together with host_owned_transport_mutex
// or session_binding_mutex; carrier negotiation runs with no host lock held.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "host/service/host_owned_transport_list.h"
#include "host/service/session_binding_cache.h"
#include "transport/turn/enterprise_relay.h"

namespace tolm::host {

inline constexpr std::size_t kMaxQueuedRelayRequests = 32;

// What the service gives a relay transport: its callback context and the
// transport configuration around it. `config` carries the context pointer,
// the per-connection callbacks, the 64-byte identity key and, when the host
// holds one, the ticket key; the relay sets the rest (server mode, the
// carrier socket, one peer slot with the fixed connection id, required
// session binding). `record` stores the transport and session in the
// context once they exist.
struct RelayTransportContext {
    RelayContextOwner owner{nullptr, nullptr};
    TolmBudTransportConfig config{};
    TolmBudTransportPeerCallbacks peer_callbacks{};
    std::function<void(TolmBudTransport*, TolmQuicSession*)> record;
};

struct EnterpriseRelayHooks {
    HostOwnedTransportList* owned = nullptr;
    SessionBindingCache* bindings = nullptr;
    // The service's `stopping` flag.
    std::function<bool()> stopping;
    // The slot's session port (configured port + index - 1; 0 when none).
    std::function<std::uint16_t(std::uint32_t connection_index)> session_port;
    // Whether the session registry holds an active session on the slot;
    // called with host_owned_transport_mutex held.
    std::function<bool(std::uint32_t connection_index)> direct_session_active;
    // Builds the relay's callback context (parent: the primary context).
    std::function<RelayTransportContext(std::uint32_t connection_index, std::uint16_t port)>
        make_context;
    // Seams with the system's behaviour when empty: installing the backend
    // exchanges of the relay carrier before the first request, opening the
    // carrier, and starting the worker thread (a starter that throws
    // std::system_error is a thread creation failure).
    std::function<void()> install_exchanges;
    std::function<bool(const integration::EnterpriseRelayRequest&, std::uint16_t port,
                       const std::function<bool()>& still_wanted, TolmBudSocket** carrier,
                       std::string& error)>
        open_carrier;
    std::function<std::thread(std::function<void()>)> start_thread;
};

class EnterpriseRelays {
  public:
    explicit EnterpriseRelays(EnterpriseRelayHooks hooks);
    ~EnterpriseRelays();  // stops and joins the worker
    EnterpriseRelays(const EnterpriseRelays&) = delete;
    EnterpriseRelays& operator=(const EnterpriseRelays&) = delete;

    // On the backend client's thread. Ignored while stopping, for a role
    // other than "host", a connection index outside 1..8, an empty binding
    // id or session token, a full queue, or a binding already queued or
    // being worked on. Starts the worker on the first request; when it
    // cannot, every queued request is dropped.
    void enqueue_enterprise_relay_request(const integration::EnterpriseRelayRequest& request);
    // One attempt; true when a relay for the binding is in place.
    bool start_enterprise_relay_for_session(const integration::EnterpriseRelayRequest& request,
                                            std::uint64_t generation);
    void retire_expired_enterprise_relays();
    // Drops the queue, wakes and joins the worker (an attempt in progress
    // finishes first), then accepts requests again.
    void stop_enterprise_relay_worker();

    std::size_t queued();
    bool worker_running();

  private:
    void enterprise_relay_worker_loop();
    bool wanted(const std::string& binding_id, std::uint64_t generation);
    bool stopping() const;

    EnterpriseRelayHooks hooks_;
    std::once_flag exchanges_installed_;

    std::mutex relay_mutex;
    std::condition_variable relay_cv;
    std::deque<std::pair<integration::EnterpriseRelayRequest, std::uint64_t>> relay_requests;
    std::thread relay_thread;
    bool relay_stopping = false;
    bool relay_thread_done = false;
    std::string relay_active_session;
};

}  // namespace tolm::host
