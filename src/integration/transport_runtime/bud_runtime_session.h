#pragma once

// What the runtime adapter needs of one transport session, kept narrow so the
// adapter does not depend on how sessions are built: the real sessions come from
// bud_session_runtime_opener(), tests hand in their own.

#include <cstdint>
#include <functional>
#include <memory>

#include "transport/net/bud_socket.h"
#include "transport/security/bud_identity.h"
#include "transport/session/bud_session.h"

namespace tolm::integration {

enum class BudRuntimeChannel : std::uint8_t {
    kInputRealtime,
    kInputReliable,
    kControl,
    kAudio,
    kVideo,
    kBulk,
};
inline constexpr std::size_t kBudRuntimeChannels = 6;

// The session's own counters as the adapter reports them.
struct BudRuntimeSessionStats {
    std::uint64_t packets_sent[kBudRuntimeChannels] = {};
    std::uint64_t packets_received[kBudRuntimeChannels] = {};
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t packet_type_bytes[7] = {};  // by packet type 0 to 6
};

// The bulk lane's reliability window and whether video is flowing.
struct BudBulkFeedback {
    std::uint32_t in_flight = 0;
    std::uint32_t window = 0;
    std::uint8_t video_active = 0;
};

class BudRuntimeSession {
  public:
    virtual ~BudRuntimeSession() = default;
    virtual int local_port(std::uint16_t* port) = 0;
    virtual int poll() = 0;
    virtual bool is_ready() = 0;
    virtual int send(BudRuntimeChannel channel, const std::uint8_t* data, std::uint64_t size) = 0;
    // 0 when a payload of that channel was taken, non-zero when none waits.
    virtual int receive(BudRuntimeChannel channel, std::uint8_t* buffer, std::uint64_t capacity,
                        std::uint64_t* size) = 0;
    virtual int send_video_parts(const TolmQuicVideoDatagramPart* parts, std::uint32_t count) = 0;
    // Waits for input for at most what the session's timers allow of timeout_ms;
    // -6 when the session has no socket.
    virtual int wait_readable(std::uint32_t timeout_ms) = 0;
    virtual void interrupt_wait() = 0;
    virtual int stats(BudRuntimeSessionStats* out) = 0;
    virtual int bulk_feedback(BudBulkFeedback* out) = 0;
};

struct BudRuntimeOpen {
    bool responder = false;
    const TolmBudIdentity* identity = nullptr;
    // The peer's public key; the session pins it and checks its fingerprint.
    const std::uint8_t* peer_public_key = nullptr;
    const char* bind_address = nullptr;  // null: any address
    std::uint16_t port = 0;
    const TolmBudEndpoint* remote = nullptr;  // null for a responder
};

// Opens one session; 0 and the session, or a negative status. A session handed
// back with a failure is discarded by the caller.
using BudRuntimeOpener =
    std::function<int(const BudRuntimeOpen& options, std::shared_ptr<BudRuntimeSession>& out)>;

BudRuntimeOpener bud_session_runtime_opener();

}  // namespace tolm::integration
