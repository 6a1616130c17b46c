#include "integration/transport_runtime/bud_runtime_adapter.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "transport/codec/wire.h"
#include "transport/video/video_header.h"

namespace tolm::integration {
namespace {

constexpr std::uint64_t kPollSpacingNs = 200'000;
constexpr int kMediaRetries = 512;
constexpr int kReliableAttempts = 256;
constexpr std::size_t kVideoDatagramBytes = 1194;

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool owner_switch_from_environment() {
    const char* value = std::getenv("TOLM_BUD_USE_SEND_OWNER");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

void BudRuntimeAdapter::MediaOwnerLane::rebuild() {
    items.assign(kMediaSlots, TolmBudLaneSchedulerItem{});
    store.assign(kMediaSlots * kMediaSlotBytes, 0);
    sequences.assign(kMediaSlots, 0);
    ring = TolmBudMpscPayloadRing{};
    tolm_bud_mpsc_payload_ring_init(&ring, items.data(), store.data(), sequences.data(),
                                    kMediaSlots, kMediaSlotBytes);
}

BudRuntimeAdapter::BudRuntimeAdapter(BudRuntimeOpener opener)
    : opener_(std::move(opener)),
      control_ring_(std::make_unique<ReliableRing>()),
      bulk_ring_(std::make_unique<ReliableRing>()) {
    owner_switch_.store(owner_switch_from_environment());
}

BudRuntimeAdapter::~BudRuntimeAdapter() {
    close();
    // The rings and lane stores free what they still hold with the object.
}

void BudRuntimeAdapter::set_role(Role role) {
    std::lock_guard lock(mutex_);
    role_ = role;
}

void BudRuntimeAdapter::set_identity(const TolmBudIdentity& identity) {
    std::lock_guard lock(mutex_);
    identity_ = identity;
    has_identity_ = true;
}

void BudRuntimeAdapter::set_peer_public_key(const std::uint8_t key[32]) {
    std::lock_guard lock(mutex_);
    std::memcpy(peer_key_.data(), key, 32);
    has_peer_ = tolm_bud_identity_fingerprint(key, peer_fingerprint_.data()) == 0;
}

void BudRuntimeAdapter::bump(std::atomic<std::uint32_t>& counter, bool all) {
    counter.fetch_add(1);
    if (all) {
        counter.notify_all();
    } else {
        counter.notify_one();
    }
}

void BudRuntimeAdapter::replace_session_locked(std::shared_ptr<BudRuntimeSession> session) {
    // Anything queued for the old session is now of an older generation.
    generation_.fetch_add(1);
    session_ = std::move(session);
}

void BudRuntimeAdapter::close() {
    stop_send_owner();
    std::lock_guard lock(mutex_);
    replace_session_locked(nullptr);
    port_ = 0;
    remote_configured_ = false;
}

bool BudRuntimeAdapter::finish_open_locked(std::string& error) {
    std::uint16_t port = 0;
    if (session_->local_port(&port) != 0) {
        error = "BudRuntimeAdapter: local-port query failed";
        replace_session_locked(nullptr);
        port_ = 0;
        remote_configured_ = false;
        return false;
    }
    port_ = port;
    start_send_owner_locked();
    return true;
}

bool BudRuntimeAdapter::open_udp_ipv4(const std::string& bind_address, std::uint16_t port,
                                      bool flag, std::string& error) {
    std::lock_guard lock(mutex_);
    flag_ = flag;
    replace_session_locked(nullptr);
    port_ = 0;
    remote_configured_ = false;
    error.clear();
    if (role_ == Role::kResponder && !has_identity_) {
        error = "BudRuntimeAdapter: responder requires identity before open";
        return false;
    }
    if (role_ == Role::kInitiator && !has_peer_) {
        error = "BudRuntimeAdapter: initiator requires peer fingerprint before open";
        return false;
    }
    if (role_ == Role::kInitiator) {
        // The session opens once the peer's address is known.
        port_ = port;
        return true;
    }
    BudRuntimeOpen options;
    options.responder = true;
    options.identity = has_identity_ ? &identity_ : nullptr;
    options.peer_public_key = has_peer_ ? peer_key_.data() : nullptr;
    options.bind_address = bind_address.empty() ? nullptr : bind_address.c_str();
    options.port = port;
    std::shared_ptr<BudRuntimeSession> session;
    if (opener_(options, session) != 0 || !session) {
        error = "BudRuntimeAdapter: session open failed";
        return false;
    }
    replace_session_locked(std::move(session));
    return finish_open_locked(error);
}

bool BudRuntimeAdapter::set_remote_ipv4(const std::string& address, std::uint16_t port,
                                        std::string& error) {
    std::lock_guard lock(mutex_);
    TolmBudEndpoint endpoint{};
    if (tolm_bud_endpoint_from_ipv4(address.c_str(), port, &endpoint) != 0) {
        error = "BudRuntimeAdapter: endpoint resolve failed";
        return false;
    }
    if (role_ == Role::kInitiator) {
        replace_session_locked(nullptr);
        BudRuntimeOpen options;
        options.identity = has_identity_ ? &identity_ : nullptr;
        options.peer_public_key = has_peer_ ? peer_key_.data() : nullptr;
        options.port = port_;
        options.remote = &endpoint;
        std::shared_ptr<BudRuntimeSession> session;
        if (opener_(options, session) != 0 || !session) {
            error = "BudRuntimeAdapter: initiator session open failed";
            return false;
        }
        replace_session_locked(std::move(session));
        if (!finish_open_locked(error)) return false;
    } else if (session_) {
        start_send_owner_locked();
    }
    remote_configured_ = true;
    error.clear();
    return true;
}

bool BudRuntimeAdapter::remote_configured() const {
    std::lock_guard lock(mutex_);
    return remote_configured_;
}

std::uint16_t BudRuntimeAdapter::local_port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

void BudRuntimeAdapter::start_send_owner_locked() {
    if (!owner_switch_.load() || owner_running_.load() || owner_thread_.joinable()) return;
    video_lane_.rebuild();
    audio_lane_.rebuild();
    control_ring_->reset();
    bulk_ring_->reset();
    owner_running_.store(true);
    try {
        owner_thread_ = std::thread([this] { send_owner_loop(); });
    } catch (...) {
        owner_running_.store(false);
        throw;
    }
}

void BudRuntimeAdapter::stop_send_owner() {
    owner_running_.store(false);
    if (!owner_thread_.joinable()) return;
    bump(wake_, true);
    bump(reliable_space_, true);
    bump(media_space_, true);
    owner_thread_.join();
}

bool BudRuntimeAdapter::owner_queues_empty() {
    return tolm_bud_mpsc_payload_ring_empty(&audio_lane_.ring) &&
           tolm_bud_mpsc_payload_ring_empty(&video_lane_.ring) && control_ring_->empty() &&
           bulk_ring_->empty();
}

bool BudRuntimeAdapter::drain_media(MediaOwnerLane& lane, BudRuntimeSession& session,
                                    std::uint64_t generation) {
    const BudRuntimeChannel channel =
        &lane == &audio_lane_ ? BudRuntimeChannel::kAudio : BudRuntimeChannel::kVideo;
    bool popped = false;
    TolmBudReadyView view{};
    while (tolm_bud_mpsc_payload_ring_peek_ready(&lane.ring, 0, 0, nullptr, nullptr, &view) == 0) {
        if (view.item.user_tag == generation && view.payload_len > 0) {
            session.send(channel, view.payload, view.payload_len);
        }
        tolm_bud_mpsc_payload_ring_commit_pop(&lane.ring);
        popped = true;
    }
    return popped;
}

bool BudRuntimeAdapter::drop_ready_media(MediaOwnerLane& lane) {
    bool popped = false;
    TolmBudReadyView view{};
    while (tolm_bud_mpsc_payload_ring_peek_ready(&lane.ring, 0, 0, nullptr, nullptr, &view) == 0) {
        tolm_bud_mpsc_payload_ring_commit_pop(&lane.ring);
        popped = true;
    }
    return popped;
}

bool BudRuntimeAdapter::drain_reliable(ReliableRing& ring, BudRuntimeSession& session,
                                       std::uint64_t generation) {
    bool blocked = false;
    while (ReliableOwnerItem* item = ring.head()) {
        if (item->generation == generation && !item->bytes.empty()) {
            const BudRuntimeChannel channel = item->lane == TOLM_BUD_LANE_BULK
                                                  ? BudRuntimeChannel::kBulk
                                                  : BudRuntimeChannel::kControl;
            // A full reliable window: keep the item at the head and try later.
            if (session.send(channel, item->bytes.data(), item->bytes.size()) != 0) {
                blocked = true;
                break;
            }
        }
        ring.pop();
    }
    bump(reliable_space_, true);
    return blocked;
}

void BudRuntimeAdapter::send_owner_loop() {
    while (owner_running_.load()) {
        const std::uint32_t woken = wake_.load();
        if (owner_queues_empty() && owner_queues_empty() && owner_running_.load()) {
            wake_.wait(woken);
            continue;
        }
        std::shared_ptr<BudRuntimeSession> session;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            generation = generation_.load();
            session = session_;
        }
        if (session && session->is_ready()) {
            if (drain_media(audio_lane_, *session, generation)) bump(media_space_, true);
            bool blocked = drain_reliable(*control_ring_, *session, generation);
            if (drain_media(video_lane_, *session, generation)) bump(media_space_, true);
            blocked = drain_reliable(*bulk_ring_, *session, generation) || blocked;
            session.reset();
            if (blocked && owner_running_.load() &&
                tolm_bud_mpsc_payload_ring_empty(&audio_lane_.ring) &&
                tolm_bud_mpsc_payload_ring_empty(&video_lane_.ring)) {
                wake_.wait(woken);
            }
        } else {
            session.reset();
            const bool dropped_audio = drop_ready_media(audio_lane_);
            const bool dropped_video = drop_ready_media(video_lane_);
            if (dropped_audio || dropped_video) bump(media_space_, true);
            if (owner_running_.load()) wake_.wait(woken);
        }
    }
}

bool BudRuntimeAdapter::send_media_via_owner(std::uint32_t lane, const std::uint8_t* data,
                                             std::uint64_t size) {
    if (!owner_running_.load() || data == nullptr || size < 1 || size > kMediaSlotBytes) {
        return false;
    }
    TolmBudLaneSchedulerItem item{};
    item.lane = lane;
    item.user_tag = generation_.load();
    TolmBudMpscPayloadRing* ring =
        lane == TOLM_BUD_LANE_AUDIO ? &audio_lane_.ring : &video_lane_.ring;
    int pushed = tolm_bud_mpsc_payload_ring_push(ring, &item, data, size);
    for (int retry = 0; pushed == -4 && retry < kMediaRetries; ++retry) {
        const std::uint32_t space = media_space_.load();
        bump(wake_, false);
        pushed = tolm_bud_mpsc_payload_ring_push(ring, &item, data, size);
        if (pushed != -4 || !owner_running_.load()) break;
        media_space_.wait(space);
    }
    if (pushed != 0) return false;
    bump(wake_, false);
    return true;
}

int BudRuntimeAdapter::send_reliable_via_owner(std::uint32_t lane, const std::uint8_t* data,
                                               std::uint64_t size) {
    if (!owner_running_.load()) return -6;
    if (data == nullptr || size == 0) return -1;
    ReliableOwnerItem item;
    item.generation = generation_.load();
    item.lane = lane;
    item.bytes.assign(data, data + size);
    ReliableRing& ring = lane == TOLM_BUD_LANE_BULK ? *bulk_ring_ : *control_ring_;
    for (int attempt = 0; attempt < kReliableAttempts; ++attempt) {
        const std::uint32_t space = reliable_space_.load();
        if (ring.try_push(item)) {
            bump(wake_, false);
            return 0;
        }
        bump(wake_, false);
        if (!owner_running_.load()) break;
        reliable_space_.wait(space);
    }
    return -4;
}

int BudRuntimeAdapter::send_direct(std::uint32_t lane, const std::uint8_t* data,
                                   std::uint64_t size) {
    std::shared_ptr<BudRuntimeSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (!session) return -1;
    if (!session->is_ready()) return -6;
    if (data == nullptr || size == 0) return -1;
    switch (lane) {
        case TOLM_BUD_LANE_INPUT:
            return session->send(tolm_classify_datagram(data, size) == TOLM_PACKET_CLASS_INPUT
                                     ? BudRuntimeChannel::kInputRealtime
                                     : BudRuntimeChannel::kInputReliable,
                                 data, size);
        case TOLM_BUD_LANE_CONTROL:
            return session->send(BudRuntimeChannel::kControl, data, size);
        case TOLM_BUD_LANE_AUDIO:
            return session->send(BudRuntimeChannel::kAudio, data, size);
        case TOLM_BUD_LANE_VIDEO:
            return session->send(BudRuntimeChannel::kVideo, data, size);
        case TOLM_BUD_LANE_BULK:
            return session->send(BudRuntimeChannel::kBulk, data, size);
        default:
            return -1;
    }
}

int BudRuntimeAdapter::send(std::uint32_t lane, const std::uint8_t* data, std::uint64_t size) {
    if (owner_switch_.load()) {
        if (lane == TOLM_BUD_LANE_CONTROL || lane == TOLM_BUD_LANE_BULK) {
            return send_reliable_via_owner(lane, data, size);
        }
        if (lane == TOLM_BUD_LANE_AUDIO || lane == TOLM_BUD_LANE_VIDEO) {
            return send_media_via_owner(lane, data, size) ? 0 : -4;
        }
    }
    return send_direct(lane, data, size);
}

int BudRuntimeAdapter::send_video_datagram_parts_batch(const TolmQuicVideoDatagramPart* parts,
                                                       std::uint32_t count) {
    if (parts == nullptr || count < 1 || count > kMaxVideoParts) return -1;
    const std::uint64_t started = tolm_bud_socket_now_us();
    std::uint64_t earliest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t deadline = parts[i].delivery_budget_us;
        if (deadline != 0 && (earliest == 0 || deadline < earliest)) earliest = deadline;
    }

    if (owner_switch_.load()) {
        // Queued parts cannot keep a deadline; callers with one use the direct path.
        if (earliest != 0) return -6;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t datagram[kVideoDatagramBytes] = {};
            std::uint64_t size = 0;
            int status = tolm_video_encode_datagram(parts[i].header, parts[i].payload,
                                                    parts[i].payload_length, datagram,
                                                    sizeof(datagram), &size);
            if (status == 0) status = send(TOLM_BUD_LANE_VIDEO, datagram, size);
            if (status != 0) return status;
        }
        return 0;
    }

    std::unique_lock lock(mutex_, std::defer_lock);
    if (earliest == 0) {
        lock.lock();
    } else {
        while (!lock.try_lock()) {
            if (tolm_bud_socket_now_us() - started >= earliest) return -4;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    if (!session_) return -1;
    std::shared_ptr<BudRuntimeSession> session = session_;
    lock.unlock();
    if (earliest == 0 && !session->is_ready()) return -6;

    TolmQuicVideoDatagramPart local[kMaxVideoParts];
    const std::uint64_t elapsed = tolm_bud_socket_now_us() - started;
    for (std::uint32_t i = 0; i < count; ++i) {
        local[i] = parts[i];
        const std::uint64_t deadline = parts[i].delivery_budget_us;
        if (deadline == 0) continue;
        if (elapsed >= deadline) return -4;
        local[i].delivery_budget_us = static_cast<std::uint32_t>(deadline - elapsed);
    }
    return session->send_video_parts(local, count);
}

int BudRuntimeAdapter::receive(std::uint8_t* buffer, std::uint64_t capacity,
                               std::uint64_t* out_size, std::uint32_t* out_lane) {
    if (out_size != nullptr) *out_size = 0;
    if (out_lane != nullptr) *out_lane = 0;
    std::lock_guard lock(mutex_);
    if (!session_) return -1;
    const std::uint64_t now = steady_ns();
    if (now - last_poll_ns_ >= kPollSpacingNs) {
        session_->poll();
        last_poll_ns_ = now;
        if (owner_running_.load()) bump(wake_, false);
    }
    if (!session_->is_ready()) return -6;
    static constexpr struct {
        BudRuntimeChannel channel;
        std::uint32_t lane;
    } kOrder[] = {
        {BudRuntimeChannel::kInputRealtime, TOLM_BUD_LANE_INPUT},
        {BudRuntimeChannel::kInputReliable, TOLM_BUD_LANE_INPUT},
        {BudRuntimeChannel::kControl, TOLM_BUD_LANE_CONTROL},
        {BudRuntimeChannel::kAudio, TOLM_BUD_LANE_AUDIO},
        {BudRuntimeChannel::kVideo, TOLM_BUD_LANE_VIDEO},
        {BudRuntimeChannel::kBulk, TOLM_BUD_LANE_BULK},
    };
    for (const auto& source : kOrder) {
        std::uint64_t size = 0;
        if (session_->receive(source.channel, buffer, capacity, &size) == 0) {
            if (out_size != nullptr) *out_size = size;
            if (out_lane != nullptr) *out_lane = source.lane;
            return 0;
        }
    }
    return -6;
}

int BudRuntimeAdapter::wait_for_recv(std::uint32_t timeout_ms) {
    std::shared_ptr<BudRuntimeSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (!session) return -6;
    return session->wait_readable(timeout_ms);
}

void BudRuntimeAdapter::interrupt_recv_wait() {
    std::lock_guard lock(mutex_);
    if (session_) session_->interrupt_wait();
}

bool BudRuntimeAdapter::stats(TolmBudPacketEngineStats* out) {
    if (out == nullptr) return false;
    *out = TolmBudPacketEngineStats{};
    std::lock_guard lock(mutex_);
    BudRuntimeSessionStats s;
    if (!session_ || session_->stats(&s) != 0) return false;
    // Lanes: input (both kinds), control, audio, video, bulk.
    const std::uint64_t sent[5] = {s.packets_sent[0] + s.packets_sent[1], s.packets_sent[2],
                                   s.packets_sent[3], s.packets_sent[4], s.packets_sent[5]};
    const std::uint64_t received[5] = {s.packets_received[0] + s.packets_received[1],
                                       s.packets_received[2], s.packets_received[3],
                                       s.packets_received[4], s.packets_received[5]};
    for (int lane = 0; lane < 5; ++lane) {
        out->lane_packets_sent[lane] = sent[lane];
        out->lane_packets_received[lane] = received[lane];
        out->packets_sent += sent[lane];
        out->packets_received += received[lane];
    }
    out->bytes_sent = s.bytes_sent;
    out->bytes_received = s.bytes_received;
    // Bytes by packet type: 0, 1, 2 and 3 together, 4, 5.
    out->lane_bytes_sent[0] = s.packet_type_bytes[0];
    out->lane_bytes_sent[1] = s.packet_type_bytes[1];
    out->lane_bytes_sent[2] = s.packet_type_bytes[2] + s.packet_type_bytes[3];
    out->lane_bytes_sent[3] = s.packet_type_bytes[4];
    out->lane_bytes_sent[4] = s.packet_type_bytes[5];
    return true;
}

bool BudRuntimeAdapter::ack_metadata(TolmBudAckMetadata* out) {
    if (out != nullptr) *out = TolmBudAckMetadata{};
    return false;
}

bool BudRuntimeAdapter::bulk_feedback(BudBulkFeedback* out) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !session_ || out == nullptr) return false;
    return session_->bulk_feedback(out) == 0;
}

}  // namespace tolm::integration
