#include "app/settings/terminal/remote_terminal_mailbox.h"

#include <algorithm>

namespace tolm::client {

RemoteTerminalEventRead RemoteTerminalEventMailbox::read(std::uint32_t session,
                                                         std::uint64_t after) const {
    std::lock_guard guard(mutex_);
    RemoteTerminalEventRead result;
    result.latest_sequence = last_sequence_;
    const bool out_of_range = after < cleared_through_ || after > last_sequence_;
    if (session == 0) {
        result.dropped = out_of_range || after < discarded_through_;
    } else if (const auto it = sessions_.find(session); it != sessions_.end()) {
        result.dropped = out_of_range || after < it->second.discarded_through;
    } else if (const auto closed = closed_sessions_.find(session);
               closed != closed_sessions_.end()) {
        result.dropped = out_of_range || after < closed->second;
    } else {
        result.dropped = after < forgotten_discard_floor_ || out_of_range;
    }
    for (const auto& event : events_) {
        if (event.sequence > after && (session == 0 || event.session_id == session))
            result.events.push_back(event);
    }
    return result;
}

void RemoteTerminalEventMailbox::record_discard(std::uint32_t session_id, std::uint64_t sequence) {
    discarded_through_ = std::max(discarded_through_, sequence);
    auto& mark = closed_sessions_[session_id];
    mark = std::max(mark, sequence);
    if (closed_sessions_.size() <= kMaxClosedSessions) return;
    auto smallest = closed_sessions_.begin();
    for (auto it = closed_sessions_.begin(); it != closed_sessions_.end(); ++it)
        if (it->second < smallest->second) smallest = it;
    forgotten_discard_floor_ = std::max(forgotten_discard_floor_, smallest->second);
    closed_sessions_.erase(smallest);
}

// Removes the oldest kept event; a session left without events keeps its
// loss as a closed-session mark.
void RemoteTerminalEventMailbox::drop_front_event() {
    const auto event = std::move(events_.front());
    events_.pop_front();
    total_bytes_ -= event.payload.size();
    auto it = sessions_.find(event.session_id);
    if (it == sessions_.end()) return;
    auto& budget = it->second;
    budget.bytes -= event.payload.size();
    budget.count -= 1;
    budget.discarded_through = std::max(budget.discarded_through, event.sequence);
    discarded_through_ = std::max(discarded_through_, event.sequence);
    if (budget.count == 0) {
        record_discard(event.session_id, budget.discarded_through);
        sessions_.erase(it);
    }
}

void RemoteTerminalEventMailbox::push(std::uint32_t session_id, std::uint32_t request_id,
                                      std::uint8_t action, std::uint8_t status, const void* data,
                                      std::size_t length, std::uint32_t total_length,
                                      std::uint32_t offset, bool header_flag) {
    std::lock_guard guard(mutex_);
    if (!sessions_.contains(session_id) && sessions_.size() >= kMaxSessions && !events_.empty()) {
        const auto victim = events_.front().session_id;
        std::erase_if(events_, [&](const RemoteTerminalEvent& e) {
            if (e.session_id != victim) return false;
            record_discard(victim, e.sequence);
            total_bytes_ -= e.payload.size();
            return true;
        });
        sessions_.erase(victim);
    }
    RemoteTerminalEvent event;
    event.sequence = ++last_sequence_;
    event.session_id = session_id;
    event.request_id = request_id;
    event.action = action;
    event.status = status;
    event.total_length = total_length;
    event.offset = offset;
    event.header_flag = header_flag;

    auto& budget = sessions_[session_id];
    if (const auto closed = closed_sessions_.find(session_id); closed != closed_sessions_.end()) {
        budget.discarded_through = std::max(budget.discarded_through, closed->second);
        closed_sessions_.erase(closed);
    }
    const auto* bytes = static_cast<const char*>(data);
    if (length > session_byte_budget) {
        // Keep the newest bytes: a terminal shows the end of its output.
        bytes += length - session_byte_budget;
        length = static_cast<std::size_t>(session_byte_budget);
        budget.discarded_through = event.sequence;
        discarded_through_ = std::max(discarded_through_, event.sequence);
    }
    if (length > 0) event.payload.assign(bytes, length);
    total_bytes_ += length;
    budget.bytes += length;
    budget.count += 1;
    events_.push_back(std::move(event));

    while (budget.bytes > session_byte_budget) {
        const auto it = std::find_if(events_.begin(), events_.end(),
                                     [&](auto& e) { return e.session_id == session_id; });
        budget.bytes -= it->payload.size();
        budget.count -= 1;
        total_bytes_ -= it->payload.size();
        budget.discarded_through = std::max(budget.discarded_through, it->sequence);
        discarded_through_ = std::max(discarded_through_, it->sequence);
        events_.erase(it);
    }
    while (!events_.empty() && (total_bytes_ > total_byte_budget || events_.size() > kMaxEvents))
        drop_front_event();
}

void RemoteTerminalEventMailbox::clear() {
    std::lock_guard guard(mutex_);
    cleared_through_ = last_sequence_;
    discarded_through_ = last_sequence_;
    closed_sessions_.clear();
    events_.clear();
    sessions_.clear();
    forgotten_discard_floor_ = 0;
    total_bytes_ = 0;
}

}  // namespace tolm::client
