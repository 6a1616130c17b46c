// The host child's loop against a scripted host: the wait follows the
// connected clients, and the loop stops the host on request or when the
// parent is gone.
#include "app/roles/host_child_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm::app {
namespace {

struct ScriptedHost {
    int ticks = 0;
    int stops = 0;
    std::vector<std::uint32_t> waits;
    std::vector<std::string> order;
    // Per tick: is a client connected after it.
    std::vector<bool> connected_after_tick;
    int end_after_ticks = 0;
    bool parent_dies = false;

    HostChildLoop loop() {
        HostChildLoop loop;
        loop.tick = [this] {
            ++ticks;
            order.push_back("tick");
            return true;
        };
        loop.wait_for_control_work = [this](std::uint32_t ms) {
            waits.push_back(ms);
            order.push_back("wait");
        };
        loop.client_connected = [this] {
            return ticks <= static_cast<int>(connected_after_tick.size()) &&
                   connected_after_tick[ticks - 1];
        };
        loop.stop = [this] {
            ++stops;
            order.push_back("stop");
        };
        loop.stop_requested = [this] { return !parent_dies && ticks >= end_after_ticks; };
        loop.parent_alive = [this] { return !parent_dies || ticks < end_after_ticks; };
        return loop;
    }
};

TEST(HostChildLoop, WaitsShortWithAClientAndLongWithout) {
    ScriptedHost host;
    host.connected_after_tick = {false, true, true, false};
    host.end_after_ticks = 4;
    EXPECT_EQ(run_host_child_loop(host.loop()), HostChildEnd::stop_requested);
    EXPECT_EQ(host.waits, (std::vector<std::uint32_t>{250, 16, 16, 250}));
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(host.order.back(), "stop");
    EXPECT_EQ(host.order.front(), "tick");
}

TEST(HostChildLoop, AParentThatIsGoneStopsTheHost) {
    ScriptedHost host;
    host.parent_dies = true;
    host.end_after_ticks = 2;
    EXPECT_EQ(run_host_child_loop(host.loop()), HostChildEnd::parent_gone);
    EXPECT_EQ(host.ticks, 2);
    EXPECT_EQ(host.stops, 1);
}

TEST(HostChildLoop, AStopRequestedBeforeTheFirstTickOnlyStops) {
    ScriptedHost host;
    host.end_after_ticks = 0;
    EXPECT_EQ(run_host_child_loop(host.loop()), HostChildEnd::stop_requested);
    EXPECT_EQ(host.order, (std::vector<std::string>{"stop"}));
    EXPECT_TRUE(parent_process_watch()());
}

}  // namespace
}  // namespace tolm::app
