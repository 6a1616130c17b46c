#include "host/session/host_client_dispatch.h"

#include <utility>

namespace tolm::host {

void HostClientDispatch::set_observer(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void HostClientDispatch::datagram(std::uint32_t id, std::span<const std::uint8_t> bytes,
                                  std::uint64_t generation, std::uint64_t ticket) {
    HostClientDispatchedPayload payload;
    payload.kind = HostClientDispatchedPayload::Kind::datagram;
    payload.connection_id = id;
    payload.generation = generation;
    payload.ticket = ticket;
    payload.bytes = bytes;
    deliver(payload);
}

void HostClientDispatch::stream(std::uint32_t id, std::uint32_t lane,
                                std::span<const std::uint8_t> bytes, bool flag,
                                std::uint64_t generation, std::uint64_t ticket) {
    HostClientDispatchedPayload payload;
    payload.kind = HostClientDispatchedPayload::Kind::stream;
    payload.connection_id = id;
    payload.stream_lane = lane;
    payload.stream_flag = flag;
    payload.generation = generation;
    payload.ticket = ticket;
    payload.bytes = bytes;
    deliver(payload);
}

void HostClientDispatch::deliver(const HostClientDispatchedPayload& payload) {
    // The observer runs under the lock so a replaced observer never sees a
    // payload after set_observer returned.
    std::lock_guard lock(mutex_);
    if (observer_) observer_(payload);
}

}  // namespace tolm::host
