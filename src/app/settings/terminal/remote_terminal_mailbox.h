#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolm::client {

struct RemoteTerminalEvent {
    std::uint64_t sequence = 0;
    std::uint32_t session_id = 0;
    std::uint32_t request_id = 0;
    std::uint8_t action = 0;
    std::uint8_t status = 0;
    std::string payload;
    std::uint32_t total_length = 0;
    std::uint32_t offset = 0;
    bool header_flag = false;
};

struct RemoteTerminalEventRead {
    std::vector<RemoteTerminalEvent> events;
    std::uint64_t latest_sequence = 0;
    bool dropped = false;
};

// A bounded, sequence-numbered queue of remote-terminal replies that several
// readers poll at their own pace, learning when events they wanted were lost.
class RemoteTerminalEventMailbox {
  public:
    static constexpr std::size_t kMaxSessions = 32;
    static constexpr std::size_t kMaxEvents = 2048;
    static constexpr std::size_t kMaxClosedSessions = 128;

    struct SessionBudget {
        std::uint64_t bytes = 0;
        std::uint64_t count = 0;
        std::uint64_t discarded_through = 0;
    };

    RemoteTerminalEventMailbox(std::uint64_t session_byte_budget, std::uint64_t total_byte_budget)
        : session_byte_budget(session_byte_budget), total_byte_budget(total_byte_budget) {}

    // session 0 reads every session; `after` is the last sequence the reader saw.
    RemoteTerminalEventRead read(std::uint32_t session, std::uint64_t after) const;
    void push(std::uint32_t session_id, std::uint32_t request_id, std::uint8_t action,
              std::uint8_t status, const void* data, std::size_t length, std::uint32_t total_length,
              std::uint32_t offset, bool header_flag);
    void clear();

    const std::uint64_t session_byte_budget;
    const std::uint64_t total_byte_budget;

  private:
    // Both expect the mutex held.
    void record_discard(std::uint32_t session_id, std::uint64_t sequence);
    void drop_front_event();

    mutable std::mutex mutex_;
    std::deque<RemoteTerminalEvent> events_;
    std::unordered_map<std::uint32_t, SessionBudget> sessions_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t last_sequence_ = 0;
    std::uint64_t cleared_through_ = 0;
    std::uint64_t forgotten_discard_floor_ = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> closed_sessions_;
    std::uint64_t discarded_through_ = 0;
};

}  // namespace tolm::client
