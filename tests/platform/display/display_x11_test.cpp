// The X display family: without a display it refuses with a reason; under
// Xvfb (ctest runs these cases as "platform_display_x11" through xvfb-run)
// RandR changes reach the watcher and a wake turns the monitor on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/display/display_event_watcher.h"
#include "platform/display/display_wake.h"
#include "platform/fs/test_env.h"

// Xlib's macros (None, Bool, ...) after everything that could clash with them.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>

namespace tolm::platform {
namespace {

using tolm::testing::ScopedEnv;

// Bounded so a fault fails the case instead of hanging it.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 6000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

bool have_x_display() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && *name != '\0';
}

TEST(DisplayWithoutX, WatcherAndWakeRefuseWithAReason) {
    ScopedEnv display("DISPLAY", std::string(":65000"));
    auto watcher = make_system_display_event_watcher();
    std::string error;
    EXPECT_FALSE(watcher->start([](const std::string&) {}, error));
    EXPECT_NE(error.find("display event watcher: cannot open the X display \":65000\""),
              std::string::npos)
        << error;
    watcher->stop();  // harmless when it never ran
    error.clear();
    EXPECT_FALSE(wake_display(error));
    EXPECT_NE(error.find(":65000"), std::string::npos) << error;
}

TEST(DisplayX11, RandrScreenChangeReachesTheWatcher) {
    if (!have_x_display()) GTEST_SKIP() << "no X display (ctest runs this under xvfb-run)";
    std::atomic<int> changes{0};
    std::string reason;
    std::mutex mutex;
    auto watcher = make_system_display_event_watcher();
    std::string error;
    ASSERT_TRUE(watcher->start(
        [&](const std::string& r) {
            std::lock_guard lock(mutex);
            reason = r;
            ++changes;
        },
        error))
        << error;

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    // A new physical size is a RandR screen change without touching the mode.
    XRRSetScreenSize(display, root, DisplayWidth(display, screen), DisplayHeight(display, screen),
                     DisplayWidthMM(display, screen) + 10, DisplayHeightMM(display, screen) + 10);
    XSync(display, False);
    XCloseDisplay(display);
    EXPECT_TRUE(eventually([&] { return changes.load() > 0; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reason, "display-change");
    }
    watcher->stop();
    watcher->stop();
}

TEST(DisplayX11, WakeTurnsTheMonitorOn) {
    if (!have_x_display()) GTEST_SKIP() << "no X display (ctest runs this under xvfb-run)";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    int event_base = 0, error_base = 0;
    const bool dpms = DPMSQueryExtension(display, &event_base, &error_base) && DPMSCapable(display);
    if (dpms) {
        DPMSEnable(display);
        DPMSForceLevel(display, DPMSModeOff);
        XSync(display, False);
    }
    std::string error;
    EXPECT_TRUE(wake_display(error)) << error;
    if (dpms) {
        CARD16 level = 0;
        BOOL enabled = False;
        ASSERT_TRUE(DPMSInfo(display, &level, &enabled));
        EXPECT_EQ(level, DPMSModeOn);
    }
    XCloseDisplay(display);
}

}  // namespace
}  // namespace tolm::platform
