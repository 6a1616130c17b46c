#include "host/service/display_presence.h"

#include <gtest/gtest.h>

#include "host/service/status_figures.h"

namespace tolm::host::testing {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

class DisplayPresenceTest : public ::testing::Test {
  protected:
    DisplayPresence::Hooks hooks() {
        return {[this] {
                    ++presence_asks;
                    return vdd;
                },
                [this] { return monitor; },
                [this](std::uint32_t& monitors) {
                    ++driver_queries;
                    monitors = driver_monitors;
                    return driver_answers;
                }};
    }

    bool vdd = false;
    int monitor = 2;
    bool driver_answers = true;
    std::uint32_t driver_monitors = 0;
    int presence_asks = 0;
    int driver_queries = 0;
    HostStatus status;
    DisplayPresence presence{hooks()};
};

TEST_F(DisplayPresenceTest, VirtualDisplayCount) {
    presence.note_virtual_display_removed(status);
    EXPECT_EQ(presence.virtual_display_active_count(), 0u);
    EXPECT_FALSE(status_flag(status, "vdisp", 0));
    presence.note_virtual_display_added(status);
    presence.note_virtual_display_added(status);
    presence.note_virtual_display_removed(status);
    EXPECT_EQ(presence.virtual_display_active_count(), 1u);
    EXPECT_TRUE(status_flag(status, "vdisp", 0));
    presence.note_virtual_display_removed(status);
    EXPECT_FALSE(status_flag(status, "vdisp", 0));

    presence.restore_virtual_display_active_state(true, status);
    EXPECT_EQ(presence.virtual_display_active_count(), 1u);
    for (int i = 0; i < 2; ++i) presence.note_virtual_display_added(status);
    presence.restore_virtual_display_active_state(true, status);
    EXPECT_EQ(presence.virtual_display_active_count(), 3u);
    presence.restore_virtual_display_active_state(false, status);
    EXPECT_EQ(presence.virtual_display_active_count(), 0u);
    EXPECT_FALSE(status_flag(status, "vdisp", 0));
    presence.note_virtual_display_added(status);
    presence.reset_virtual_display_active_count(status);
    EXPECT_EQ(presence.virtual_display_active_count(), 0u);
    EXPECT_FALSE(status_flag(status, "vdisp", 0));
}

TEST_F(DisplayPresenceTest, ChecksAtMostEveryTwoSecondsUnlessForced) {
    presence.refresh_windows_display_presence_if_due(10 * kSecond, false);
    EXPECT_EQ(presence_asks, 1);
    EXPECT_TRUE(presence.physical_known());
    EXPECT_TRUE(presence.physical_present());
    vdd = true;
    presence.refresh_windows_display_presence_if_due(10 * kSecond + 19 * kSecond / 10, false);
    EXPECT_EQ(presence_asks, 1);
    EXPECT_FALSE(presence.vdd());
    presence.refresh_windows_display_presence_if_due(10 * kSecond + 19 * kSecond / 10, true);
    EXPECT_EQ(presence_asks, 2);
    EXPECT_TRUE(presence.vdd());
    presence.refresh_windows_display_presence_if_due(14 * kSecond, false);
    EXPECT_EQ(presence_asks, 3);
}

TEST_F(DisplayPresenceTest, AbsentMonitorAsksTheDriverOnFirstAndForcedChecks) {
    struct Step {
        const char* why;
        int monitor;
        bool force;
        bool driver_answers;
        std::uint32_t driver_monitors;
        int queries_after;
        bool absent_after;
        bool known, present;
    };
    const Step steps[] = {
        {"first check, no monitor, driver has none", 1, false, true, 0, 1, true, true, false},
        {"repeated check keeps the driver's answer", 1, false, true, 0, 1, true, true, false},
        {"forced check asks again; driver has one", 1, true, true, 1, 2, false, true, false},
        {"forced check, driver fails", 1, true, false, 0, 3, false, true, false},
        {"monitor back: cleared", 2, false, true, 0, 3, false, true, true},
        {"unknown presence", 0, false, true, 0, 3, false, false, true},
    };
    std::int64_t now = kSecond;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.why);
        monitor = step.monitor;
        driver_answers = step.driver_answers;
        driver_monitors = step.driver_monitors;
        now += 3 * kSecond;
        presence.refresh_windows_display_presence_if_due(now, step.force);
        EXPECT_EQ(driver_queries, step.queries_after);
        EXPECT_EQ(presence.vdd_monitors_absent(), step.absent_after);
        EXPECT_EQ(presence.physical_known(), step.known);
        EXPECT_EQ(presence.physical_present(), step.present);
    }
}

}  // namespace
}  // namespace tolm::host::testing
