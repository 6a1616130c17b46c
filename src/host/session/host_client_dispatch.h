#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace tolm::host {

// One client payload handed to the session layer for handling; the bytes are
// valid for the call only.
struct HostClientDispatchedPayload {
    enum class Kind : std::uint8_t { datagram, stream };
    Kind kind = Kind::datagram;
    std::uint32_t connection_id = 0;
    std::uint32_t stream_lane = 0;  // 0 for datagrams
    bool stream_flag = false;
    std::uint64_t generation = 0;
    std::uint64_t ticket = 0;  // the attach being completed, else 0
    std::span<const std::uint8_t> bytes;
};

// Where the payloads of attached clients are handled. The control-message
// handlers plug in behind the observer; until then (and in tests) the observer
// sees every payload in dispatch order. Thread-safe.
class HostClientDispatch {
  public:
    using Observer = std::function<void(const HostClientDispatchedPayload&)>;

    void set_observer(Observer observer);

    void datagram(std::uint32_t id, std::span<const std::uint8_t> bytes, std::uint64_t generation,
                  std::uint64_t ticket);
    void stream(std::uint32_t id, std::uint32_t lane, std::span<const std::uint8_t> bytes,
                bool flag, std::uint64_t generation, std::uint64_t ticket);

  private:
    void deliver(const HostClientDispatchedPayload& payload);

    std::mutex mutex_;
    Observer observer_;
};

}  // namespace tolm::host
