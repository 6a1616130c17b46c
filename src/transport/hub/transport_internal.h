#pragma once

// The transport and client hub records shared by the hub's source files.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "transport/hub/bud_transport.h"
#include "transport/security/bud_crypto.h"
#include "transport/session/bud_session.h"

namespace tolm::transport::hub {

constexpr uint64_t kMaxDatagram = 1229;
constexpr int kLiveRoutes = 16;
constexpr int kRetiredRoutes = 64;
constexpr uint64_t kRouteQuarantineUs = 30000000;
constexpr uint64_t kIdleNotReadyUs = 30000000;
constexpr uint64_t kIdleReadyUs = 60000000;
constexpr uint64_t kKeepaliveUs = 2000000;
constexpr int kStunQueue = 16;
constexpr uint64_t kStunEntryMax = 256;
constexpr uint32_t kNoHubSlot = 32;

inline bool is_wake_packet(const uint8_t* data, uint64_t length) {
    return length == 4 && data[0] == 'T' && data[1] == 'P' && data[2] == 'W' && data[3] == 'K';
}

uint64_t now_us();

struct StunEntry {
    TolmBudEndpoint source;
    uint64_t length;
    uint8_t bytes[kStunEntryMax];
    int32_t status;  // 0 response; request: 1 answered, -1 not answered
};

struct HubSlot {
    TolmBudTransport* member = nullptr;
    TolmBudSession* session = nullptr;
    StunEntry queue[kStunQueue];
    int head = 0;
    int count = 0;
    uint8_t spray_token[12] = {};
    bool has_spray_token = false;
};

struct ClientHub {
    std::atomic<uint32_t> refs{1};
    std::atomic<uint32_t> stop{0};
    TolmBudSocket* socket = nullptr;
    std::thread reader;
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 0;
    std::atomic<bool> timestamps{false};
    HubSlot slots[TOLM_BUD_HUB_MAX_MEMBERS];
};

ClientHub* hub_create();
ClientHub* hub_retain(ClientHub* hub);
void hub_release(ClientHub* hub);
int hub_open(ClientHub* hub, TolmBudSocket* socket, const char* bind_address, uint16_t port);
// Publishes (or with null clears) a member's session; hub mutex taken here.
void hub_set_session(ClientHub* hub, uint32_t slot, TolmBudSession* session);
void hub_wake(ClientHub* hub);

struct PeerLockStats {
    std::atomic<uint64_t> longest{0}, total{0}, count{0}, slow{0};
    std::atomic<uint64_t> buckets[9] = {};
};

struct Peer {
    uint64_t incarnation = 0;
    TolmBudSession* session = nullptr;
    uint32_t connection_index = 0;
    uint64_t routing_id = 0;
    std::atomic<uint32_t> announced{0};
    PeerLockStats lock_stats;
    uint64_t send_window_start = 0, send_window_bytes = 0, send_rate = 0;
    uint64_t recv_window_start = 0, recv_window_bytes = 0, recv_rate = 0;
    uint64_t last_activity = 0;
    uint64_t last_received = 0;
    uint64_t last_keepalive_sent = 0;
    uint64_t keepalives_sent = 0;
    uint64_t idle_timeouts = 0;
    uint64_t last_keepalives_received = 0;
    std::atomic<uint32_t> bulk_paused{0};
    std::mutex mu;
    bool in_use = false;
};

struct Route {
    uint64_t id = 0;
    uint64_t expiry = 0;
    int32_t slot = -1;
    uint8_t state = 0;  // 0 free, 1 live, 2 retired
};

struct Binding {
    TolmBudSessionBinding value{};
    bool in_use = false;
};

struct Counters {
    std::atomic<uint64_t> sends_without_index{0}, rebinds_accepted{0}, rebind_attempts{0},
        rebinds_refused{0}, routing_hits{0}, routing_unknown{0}, routing_quarantined{0},
        routing_rotations{0}, routing_sync_failures{0}, listener_allocation_failures{0},
        poll_rounds{0}, lane_limit_hits{0}, budget_exhausted_rounds{0}, datagrams_received{0},
        datagrams_dropped{0}, stun_requests_answered{0}, stun_stray_responses{0}, open_attempts{0},
        peers_opened{0}, opens_rejected{0}, datagrams_ingested{0}, ingest_errors{0},
        bulk_skipped_paused{0}, idle_timeouts{0};
    std::atomic<uint32_t> last_packet_type{0}, last_reject_code{0}, last_reject_type{0};
};

// A STUN probe, punch preflight or port spray run by the poll thread on the
// transport's socket.
struct SocketJob {
    uint32_t kind = 0;  // 1 STUN IPv4, 2 STUN IPv6, 3 punch, 4 spray
    uint32_t active = 0;
    int32_t result = -6;
    uint64_t start = 0, deadline = 0, next_send = 0;
    TolmBudEndpoint target{};
    uint8_t transaction_id[12] = {};
    uint8_t request[64] = {};
    uint64_t request_length = 0;
    // STUN probe
    TolmStunProbeResult probe{};
    TolmBudEndpoint mapped_ipv6{};
    // punch preflight
    uint16_t schedule[8] = {};
    uint8_t schedule_count = 0;
    uint8_t schedule_index = 0;
    uint32_t low_ttl = 0, listen = 0, stop_when_connected = 0;
    TolmUdpPunchResult punch{};
    // port spray
    uint32_t seed = 0, probes_sent = 0, probes_to_send = 0, probes_ok = 0, interval_us = 0;
    uint16_t centre = 0, radius = 0, burst = 0;
    uint32_t near_count = 0;  // probes of the near phase
};

}  // namespace tolm::transport::hub

struct TolmBudTransport {
    using Peer = tolm::transport::hub::Peer;
    TolmBudSession* primary = nullptr;
    Peer peers[TOLM_BUD_TRANSPORT_MAX_PEERS];
    uint32_t next_index = 1;
    uint64_t incarnations = 0;
    uint32_t fixed_index = 0;
    TolmBudIdentity identity{};
    bool has_identity = false;
    uint8_t pinned[32] = {};
    bool has_pinned = false;
    TolmBudPskCache* psk_cache = nullptr;
    uint8_t ticket_key[32] = {};
    bool has_ticket_key = false;
    TolmBudSessionBinding initiator_binding{};
    bool has_initiator_binding = false;
    TolmBudEndpoint first_alternate{};
    bool has_first_alternate = false;
    uint32_t first_alternate_delay = 0;
    TolmBudEndpoint alternates[TOLM_BUD_MAX_ALTERNATES] = {};
    uint32_t alternate_delays[TOLM_BUD_MAX_ALTERNATES] = {};
    uint64_t alternate_count = 0;
    uint8_t spray_token[12] = {};
    bool has_spray_token = false;
    std::atomic<uint32_t> learned_endpoints{0};
    tolm::transport::hub::Binding bindings[TOLM_BUD_MAX_SESSION_BINDINGS];
    bool require_binding = false;
    uint32_t server_mode = 0;
    tolm::transport::hub::ClientHub* hub = nullptr;
    uint32_t hub_slot = tolm::transport::hub::kNoHubSlot;
    TolmBudSocket* listen_socket = nullptr;
    TolmBudSocket* own_socket = nullptr;
    uint16_t local_port = 0;
    std::thread poll_thread;
    std::atomic<uint32_t> stop{0};
    void* context = nullptr;
    TolmBudTransportPeerCallbacks peer_callbacks{};
    TolmBudTransportConfig callbacks{};  // only the callback fields are used
    tolm::transport::hub::Counters counters;
    uint32_t slot_limit = TOLM_BUD_TRANSPORT_MAX_PEERS;
    tolm::transport::hub::Route live[tolm::transport::hub::kLiveRoutes];
    tolm::transport::hub::Route retired[tolm::transport::hub::kRetiredRoutes];
    uint32_t retired_counter = 0;
    char bind_address[64] = {};
    bool has_bind_address = false;
    tolm::transport::hub::SocketJob job;
    bool job_owned = false;
    uint32_t rotation = 0;
    std::condition_variable cv;
    std::mutex mu;
};

namespace tolm::transport::hub {

using Transport = TolmBudTransport;

// Locks a peer's mutex and records how long the lock took.
void peer_lock(Peer& peer);
// Under the transport mutex: the peer with that index (0 = peer 0 of a client
// transport), locked; null when none or (with require_ready) not ready.
Peer* lock_peer_locked(Transport* t, uint32_t index, bool require_ready);
Peer* lock_peer(Transport* t, uint32_t index, bool require_ready);
// A referenced session of that peer life; the caller releases it. -6/-1 as status.
int retain_peer_session(Transport* t, uint32_t index, bool require_ready, uint64_t incarnation,
                        TolmBudSession** out);
// The same with try-locks only (-4 when busy), for media threads.
int try_retain(Transport* t, uint32_t index, uint64_t incarnation, TolmBudSession** out);
// Holds the session found by try_retain for one call.
struct TrySession {
    TolmBudSession* session = nullptr;
    int status;
    TrySession(Transport* t, uint32_t index, uint64_t incarnation = 0)
        : status(t != nullptr ? try_retain(t, index, incarnation, &session) : -1) {}
    ~TrySession() { tolm_bud_session_release(session); }
    TrySession(const TrySession&) = delete;
    TrySession& operator=(const TrySession&) = delete;
};

void clear_peer_locked(Transport* t, int slot);
// Clears the slot and closes the session it held.
void close_peer_locked(Transport* t, int slot);
void close_all_peers_locked(Transport* t);
bool sync_routing_id_locked(Transport* t, int slot);
Route* find_route_locked(Transport* t, uint64_t id, bool include_retired);
int allocate_listener_peer_locked(Transport* t, const TolmBudSessionBinding* binding);
bool assign_peer_locked(Transport* t, int slot, TolmBudSession* session, bool listener);
// Finds the authorised binding an opening handshake presents, or null.
const Binding* binding_for_opening_locked(Transport* t, const uint8_t* data, uint64_t length);
TolmBudSocket* receive_socket_locked(Transport* t);

// Closed callbacks of one peer, in order of preference; no lock may be held.
void fire_closed(Transport* t, uint32_t index, uint64_t incarnation, uint32_t reason);
void fire_connected(Transport* t, uint32_t index, uint64_t incarnation);

void poll_thread(Transport* t);
void wake_poll_thread_locked(Transport* t);
// Ends a running socket job with the given result; transport mutex held.
void end_job_locked(Transport* t, int result);
int submit_socket_job(Transport* t, SocketJob* job);
void step_job_locked(Transport* t);
// Offers a datagram to the running job; true when the job consumed it.
bool handle_job_packet_locked(Transport* t, TolmBudSocket* socket, const TolmBudEndpoint& from,
                              const uint8_t* data, uint64_t length);

}  // namespace tolm::transport::hub
