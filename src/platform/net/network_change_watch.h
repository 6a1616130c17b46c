#pragma once

// Notice of changes to the computer's network: an interface going up or down,
// or an address being added or removed. On Linux this is a netlink route
// socket subscribed to the link and address groups; a system that cannot
// open one gives no watch, and the caller polls instead.

#include <functional>
#include <memory>

namespace tolm::platform {

class NetworkChangeWatch {
  public:
    virtual ~NetworkChangeWatch() = default;
};

// Called on the watch's own thread, once for each batch of change messages
// read together; it must not destroy the watch.
using NetworkChangeCallback = std::function<void()>;

// Starts watching until the returned object is destroyed (its destructor
// stops and joins the watch thread, so no call runs afterwards). Null when
// the socket or the thread cannot be created.
std::unique_ptr<NetworkChangeWatch> make_system_network_change_watch(
    NetworkChangeCallback callback);

}  // namespace tolm::platform
