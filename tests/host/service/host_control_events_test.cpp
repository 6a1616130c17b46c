// The control event word and the control loop's wait.
#include "host/service/host_control_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/service/host_service.h"

namespace tolm::host::testing {
namespace {

using namespace control_event;

TEST(HostControlEvents, RaiseSetsBitsAndTogglesTheToggleBit) {
    struct Row {
        const char* name;
        std::uint32_t before, raised, after;
    };
    const Row rows[] = {
        {"zero changes nothing", 0x5, 0, 0x5},
        {"bits are OR-ed in", 0x1, 0x300, 0x301},
        {"a set bit stays set", 0x100, 0x100, 0x100},
        {"toggle sets the bit", 0x0, kToggleRemoteInput, kToggleRemoteInput},
        {"toggle twice cancels out", kToggleRemoteInput, kToggleRemoteInput, 0x0},
        {"toggle with other bits", kToggleRemoteInput | 0x2, kToggleRemoteInput | 0x40, 0x42},
    };
    for (const auto& row : rows) {
        std::atomic<std::uint32_t> word{row.before};
        control_event::raise(word, row.raised);
        EXPECT_EQ(word.load(), row.after) << row.name;
    }
}

TEST(HostControlEvents, TheRetirementDeferralKeepsOnlyDisplayAndMediaWork) {
    const std::uint32_t done_at_once[] = {
        kClientDisconnects,   kTransportClosed,   kTransportOpens,  kTransportPayloads,
        kEmergencyDisconnect, kClientAccess,      kMediaWorkerStop, kRetirementFinished,
        kToggleRemoteInput,   kHotkeyInputAllowed};
    for (const auto bit : done_at_once) EXPECT_EQ(bit & kRetirementDeferralMask, 0u) << bit;
    const std::uint32_t deferred[] = {
        kDisplayRestore,     kTopologyRefresh,       kVirtualDisplayRequest,
        kMediaSettings,      kReconcileProducers,    kDisplaySwitch,
        kVideoRouteRecovery, kSelectedDisplayStatus, kAudioActivity};
    for (const auto bit : deferred) EXPECT_EQ(bit & kRetirementDeferralMask, bit) << bit;
}

TEST(HostControlEvents, ConcurrentRaisersLoseNoBit) {
    std::atomic<std::uint32_t> word{0};
    std::vector<std::thread> raisers;
    for (std::uint32_t i = 0; i < 16; ++i) {
        raisers.emplace_back([&, i] {
            for (int n = 0; n < 1000; ++n) control_event::raise(word, 1u << i);
        });
    }
    for (auto& raiser : raisers) raiser.join();
    EXPECT_EQ(word.load(), 0xffffu);
}

TEST(HostControlEvents, TheWaitEndsOnAPendingBitOrStopButNotOnAPipelineChange) {
    HostService service{HostConfig{}};
    service.request_host_control_event(0);
    EXPECT_EQ(service.take_host_control_events(), 0u);

    service.request_host_control_event(kTransportPayloads);
    service.wait_for_control_work(3'600'000);  // returns at once: a bit is pending
    EXPECT_EQ(service.take_host_control_events(), kTransportPayloads);
    EXPECT_EQ(service.take_host_control_events(), 0u);

    // A raise from another thread ends a long wait.
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        service.notify_pipeline_state_changed();  // only makes the waiter look again
        service.request_host_control_event(kClientAccess);
    });
    service.wait_for_control_work(3'600'000);
    raiser.join();
    EXPECT_EQ(service.take_host_control_events(), kClientAccess);

    // A pipeline change alone ends the wait only at its timeout.
    std::thread notifier([&] { service.notify_pipeline_state_changed(); });
    service.wait_for_control_work(30);
    notifier.join();

    service.stop();
    service.wait_for_control_work(3'600'000);  // stopping: returns at once
}

}  // namespace
}  // namespace tolm::host::testing
