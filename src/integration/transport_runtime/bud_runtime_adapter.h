#pragma once

// One transport session to one peer behind a small thread-safe object: bind, open
// as initiator or responder, send on the five lanes, receive in a fixed lane
// order. With "TOLM_BUD_USE_SEND_OWNER=1" audio, video, control and bulk sends are
// queued for one send-owner thread, the only thread that then touches the
// session's send side (input always goes out directly).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/transport_runtime/bud_runtime_session.h"
#include "integration/transport_runtime/bud_send_object_ring.h"
#include "transport/codec/lanes/lane_policy.h"
#include "transport/packet/packet_engine.h"
#include "transport/packet/packet_feedback.h"
#include "transport/sched/payload_rings.h"

namespace tolm::integration {

class BudRuntimeAdapter {
  public:
    enum class Role : std::uint8_t { kInitiator = 0, kResponder = 1 };

    static constexpr std::size_t kMediaSlots = 512;
    static constexpr std::size_t kMediaSlotBytes = 1229;
    static constexpr std::uint32_t kMaxVideoParts = 64;

    explicit BudRuntimeAdapter(BudRuntimeOpener opener = bud_session_runtime_opener());
    ~BudRuntimeAdapter();
    BudRuntimeAdapter(const BudRuntimeAdapter&) = delete;
    BudRuntimeAdapter& operator=(const BudRuntimeAdapter&) = delete;

    // What a session needs before open: the role, this side's identity (a
    // responder's) and the peer's public key (an initiator's; its fingerprint is
    // what the handshake checks).
    void set_role(Role role);
    void set_identity(const TolmBudIdentity& identity);
    void set_peer_public_key(const std::uint8_t key[32]);

    void close();
    bool open_udp_ipv4(const std::string& bind_address, std::uint16_t port, bool flag,
                       std::string& error);
    bool set_remote_ipv4(const std::string& address, std::uint16_t port, std::string& error);

    int send(std::uint32_t lane, const std::uint8_t* data, std::uint64_t size);
    int send_video_datagram_parts_batch(const TolmQuicVideoDatagramPart* parts,
                                        std::uint32_t count);
    int receive(std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* out_size,
                std::uint32_t* out_lane);
    int receive_ordered(std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* out_size,
                        std::uint32_t* out_lane) {
        return receive(buffer, capacity, out_size, out_lane);
    }
    int wait_for_recv(std::uint32_t timeout_ms);
    void interrupt_recv_wait();
    bool stats(TolmBudPacketEngineStats* out);
    // This path has no acknowledgement metadata: always false with a zeroed record.
    bool ack_metadata(TolmBudAckMetadata* out);
    bool bulk_feedback(BudBulkFeedback* out);
    bool remote_configured() const;
    std::uint16_t local_port() const;
    bool send_owner_running() const { return owner_running_.load(); }

  private:
    struct MediaOwnerLane {
        std::vector<TolmBudLaneSchedulerItem> items;
        std::vector<std::uint8_t> store;
        std::vector<std::uint64_t> sequences;
        TolmBudMpscPayloadRing ring{};
        void rebuild();
    };
    struct ReliableOwnerItem {
        std::uint64_t generation = 0;
        std::uint32_t lane = 0;
        std::vector<std::uint8_t> bytes;
    };
    using ReliableRing = bud::BudSendObjectRing<ReliableOwnerItem, 256>;

    void replace_session_locked(std::shared_ptr<BudRuntimeSession> session);
    bool finish_open_locked(std::string& error);
    void start_send_owner_locked();
    void stop_send_owner();
    void send_owner_loop();
    bool drain_media(MediaOwnerLane& lane, BudRuntimeSession& session, std::uint64_t generation);
    bool drop_ready_media(MediaOwnerLane& lane);
    bool drain_reliable(ReliableRing& ring, BudRuntimeSession& session, std::uint64_t generation);
    int send_direct(std::uint32_t lane, const std::uint8_t* data, std::uint64_t size);
    bool send_media_via_owner(std::uint32_t lane, const std::uint8_t* data, std::uint64_t size);
    int send_reliable_via_owner(std::uint32_t lane, const std::uint8_t* data, std::uint64_t size);
    bool owner_queues_empty();
    static void bump(std::atomic<std::uint32_t>& counter, bool all);

    mutable std::mutex mutex_;
    BudRuntimeOpener opener_;
    TolmBudIdentity identity_{};
    bool has_identity_ = false;
    std::array<std::uint8_t, 32> peer_key_{};
    std::array<std::uint8_t, 32> peer_fingerprint_{};
    bool has_peer_ = false;
    Role role_ = Role::kInitiator;
    std::shared_ptr<BudRuntimeSession> session_;
    std::uint64_t last_poll_ns_ = 0;
    MediaOwnerLane video_lane_;
    MediaOwnerLane audio_lane_;
    std::unique_ptr<ReliableRing> control_ring_;
    std::unique_ptr<ReliableRing> bulk_ring_;
    std::atomic<bool> owner_switch_{false};
    std::thread owner_thread_;
    std::atomic<bool> owner_running_{false};
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<std::uint32_t> reliable_space_{0};
    std::atomic<std::uint32_t> media_space_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::uint16_t port_ = 0;
    bool remote_configured_ = false;
    bool flag_ = false;
};

}  // namespace tolm::integration
