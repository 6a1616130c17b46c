#include "integration/transport_runtime/bud_runtime_session.h"

namespace tolm::integration {
namespace {

// One transport session behind the adapter's interface; the last reference
// closes it.
class BudSessionRuntime final : public BudRuntimeSession {
  public:
    explicit BudSessionRuntime(TolmBudSession* session) : session_(session) {}
    ~BudSessionRuntime() override { tolm_bud_session_close(session_); }

    int local_port(std::uint16_t* port) override {
        return tolm_bud_session_local_port(session_, port);
    }
    int poll() override { return tolm_bud_session_poll(session_); }
    bool is_ready() override { return tolm_bud_session_is_ready(session_) != 0; }

    int send(BudRuntimeChannel channel, const std::uint8_t* data, std::uint64_t size) override {
        switch (channel) {
            case BudRuntimeChannel::kInputRealtime:
                return tolm_bud_session_send_input_realtime(session_, data, size);
            case BudRuntimeChannel::kInputReliable:
                return tolm_bud_session_send_input_reliable(session_, data, size);
            case BudRuntimeChannel::kControl:
                return tolm_bud_session_send_control(session_, data, size);
            case BudRuntimeChannel::kAudio:
                return tolm_bud_session_send_audio(session_, data, size);
            case BudRuntimeChannel::kVideo:
                return tolm_bud_session_send_video(session_, data, size);
            case BudRuntimeChannel::kBulk:
                return tolm_bud_session_send_bulk(session_, data, size);
        }
        return -1;
    }

    int receive(BudRuntimeChannel channel, std::uint8_t* buffer, std::uint64_t capacity,
                std::uint64_t* size) override {
        switch (channel) {
            case BudRuntimeChannel::kInputRealtime:
                return tolm_bud_session_recv_input_realtime(session_, buffer, capacity, size);
            case BudRuntimeChannel::kInputReliable:
                return tolm_bud_session_recv_input_reliable(session_, buffer, capacity, size);
            case BudRuntimeChannel::kControl:
                return tolm_bud_session_recv_control(session_, buffer, capacity, size);
            case BudRuntimeChannel::kAudio:
                return tolm_bud_session_recv_audio(session_, buffer, capacity, size);
            case BudRuntimeChannel::kVideo:
                return tolm_bud_session_recv_video(session_, buffer, capacity, size);
            case BudRuntimeChannel::kBulk:
                return tolm_bud_session_recv_bulk(session_, buffer, capacity, size);
        }
        return -1;
    }

    int send_video_parts(const TolmQuicVideoDatagramPart* parts, std::uint32_t count) override {
        return tolm_bud_session_send_video_datagram_parts_batch(session_, parts, count);
    }

    int wait_readable(std::uint32_t timeout_ms) override {
        TolmBudSocket* socket = tolm_bud_session_socket(session_);
        if (socket == nullptr) return -6;
        return tolm_bud_socket_wait_readable(
            socket, tolm_bud_session_wait_timeout_ms(session_, timeout_ms));
    }

    void interrupt_wait() override {
        if (TolmBudSocket* socket = tolm_bud_session_socket(session_)) {
            tolm_bud_socket_interrupt_wait(socket);
        }
    }

    int stats(BudRuntimeSessionStats* out) override {
        TolmBudSessionCounters c{};
        if (out == nullptr || tolm_bud_session_counters(session_, &c) != 0) return -1;
        *out = BudRuntimeSessionStats{};
        // The session keeps per-lane send counts and the reliable lanes' receive
        // counts; what it does not count stays zero.
        out->packets_sent[0] = c.input_realtime_sent;
        out->packets_sent[1] = c.input_reliable_sent;
        out->packets_sent[2] = c.control_sent;
        out->packets_sent[3] = c.audio_sent;
        out->packets_sent[4] = c.video_packets_sent;
        out->packets_sent[5] = c.bulk_sent;
        out->packets_received[0] = c.input_received;
        out->packets_received[1] = c.input_reliable_received;
        out->packets_received[2] = c.control_received;
        out->packets_received[5] = c.bulk_received;
        out->bytes_sent = c.bytes_sent;
        out->bytes_received = c.bytes_received;
        return 0;
    }

    // The session does not report its bulk window yet.
    int bulk_feedback(BudBulkFeedback*) override { return -6; }

  private:
    TolmBudSession* session_;
};

}  // namespace

BudRuntimeOpener bud_session_runtime_opener() {
    return [](const BudRuntimeOpen& options, std::shared_ptr<BudRuntimeSession>& out) {
        out.reset();
        TolmBudSessionOptions o{};
        o.role = options.responder ? TOLM_BUD_ROLE_RESPONDER : TOLM_BUD_ROLE_INITIATOR;
        o.identity = options.identity;
        o.pinned_peer_key = options.peer_public_key;
        o.bind_host = options.bind_address;
        o.bind_port = options.port;
        if (options.remote != nullptr) o.remote = *options.remote;
        TolmBudSession* session = nullptr;
        const int status = tolm_bud_session_open(&o, &session);
        if (session != nullptr) out = std::make_shared<BudSessionRuntime>(session);
        return status;
    };
}

}  // namespace tolm::integration
