#include <gtest/gtest.h>

#include <thread>

#include "base/debug_mode/debug_mode.h"
#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_platform.h"
#include "base/runtime_timer/runtime_timer_resolution.h"
#include "base/runtime_timer/runtime_ui_apartment.h"
#include "platform/fs/test_env.h"

namespace tolm::app {
namespace {

using tolm::testing::ScopedEnv;
using tolm::testing::TempDir;

// Records every call and answers as told.
struct FakePlatform : RuntimePlatform {
    bool native_available = true;
    bool native_release_ok = true;
    bool period_granted = true;
    bool period_end_ok = true;
    std::optional<std::int32_t> mmcss = std::nullopt;
    std::int32_t apartment_result = 0;

    int native_requests = 0, native_releases = 0, apartment_inits = 0, apartment_uninits = 0;
    std::vector<std::uint32_t> begun, ended;

    bool set_native_timer_resolution(bool on) override {
        if (on) {
            ++native_requests;
            return native_available;
        }
        ++native_releases;
        return native_release_ok;
    }
    bool begin_timer_period(std::uint32_t period) override {
        begun.push_back(period);
        return period_granted;
    }
    bool end_timer_period(std::uint32_t period) override {
        ended.push_back(period);
        return period_end_ok;
    }
    std::optional<std::int32_t> enable_multimedia_scheduling() override { return mmcss; }
    std::int32_t initialize_ui_apartment() override {
        ++apartment_inits;
        return apartment_result;
    }
    void uninitialize_ui_apartment() override { ++apartment_uninits; }
};

std::vector<std::string> ring_since(std::size_t start) {
    std::lock_guard lock(debug_log_mutex());
    const auto& lines = debug_log_lines();
    std::vector<std::string> texts;
    for (std::size_t i = start; i < lines.size(); ++i) {
        texts.push_back(lines[i].substr(lines[i].find(' ') + 1));
    }
    return texts;
}

std::size_t ring_size() {
    std::lock_guard lock(debug_log_mutex());
    return debug_log_lines().size();
}

class RuntimeTimerTest : public ::testing::Test {
  protected:
    RuntimeTimerTest()
        : state_env_("TOLM_STATE_DIR", dir_.path().string()),
          runtime_env_("XDG_RUNTIME_DIR", std::nullopt),
          tmpdir_env_("TMPDIR", dir_.path().string()),
          previous_(set_runtime_platform(&fake_)),
          saved_state_(debug_trace_logging_state.load()) {
        set_debug_trace(false);
    }
    ~RuntimeTimerTest() override {
        set_runtime_platform(previous_);
        debug_trace_logging_state.store(saved_state_);
    }

    static void set_debug_trace(bool on) { debug_trace_logging_state.store(on ? 1u : 0u); }

    TempDir dir_;
    ScopedEnv state_env_, runtime_env_, tmpdir_env_;
    FakePlatform fake_;
    RuntimePlatform* previous_;
    std::uint64_t saved_state_;
};

TEST_F(RuntimeTimerTest, HoldersOfOnePeriodShareOneRequest) {
    {
        RuntimeTimerResolution first(1);
        {
            RuntimeTimerResolution second(1);
            EXPECT_TRUE(first.registered());
            EXPECT_TRUE(second.registered());
        }
        EXPECT_TRUE(fake_.ended.empty());
    }
    EXPECT_EQ(fake_.begun, std::vector<std::uint32_t>{1});
    EXPECT_EQ(fake_.ended, std::vector<std::uint32_t>{1});
    EXPECT_EQ(fake_.native_requests, 1);
    EXPECT_EQ(fake_.native_releases, 1);
}

TEST_F(RuntimeTimerTest, NativeResolutionIsReleasedWithTheLastPeriodInEitherOrder) {
    for (bool release_one_ms_first : {true, false}) {
        FakePlatform fake;
        set_runtime_platform(&fake);
        auto one = std::make_unique<RuntimeTimerResolution>(1);
        auto two = std::make_unique<RuntimeTimerResolution>(2);
        EXPECT_EQ(fake.native_requests, 1);
        (release_one_ms_first ? one : two).reset();
        EXPECT_EQ(fake.native_releases, 0);
        (release_one_ms_first ? two : one).reset();
        EXPECT_EQ(fake.native_releases, 1);
        EXPECT_EQ(fake.ended.size(), 2u);
        set_runtime_platform(&fake_);
    }
}

TEST_F(RuntimeTimerTest, RequestsAsTheSystemAnswersThem) {
    struct Case {
        const char* name;
        bool native, granted, registered;
        std::vector<std::uint32_t> ended;  // after the holder is gone
        int native_releases;
    } cases[] = {
        {"both", true, true, true, {5}, 1},
        {"native only", true, false, true, {}, 1},
        {"period only", false, true, true, {5}, 0},
        {"refused", false, false, false, {}, 0},
    };
    for (const auto& c : cases) {
        FakePlatform fake;
        fake.native_available = c.native;
        fake.period_granted = c.granted;
        set_runtime_platform(&fake);
        {
            RuntimeTimerResolution holder(5);
            EXPECT_EQ(holder.registered(), c.registered) << c.name;
            EXPECT_EQ(holder.period_ms(), 5u);
        }
        EXPECT_EQ(fake.ended, c.ended) << c.name;
        EXPECT_EQ(fake.native_releases, c.native_releases) << c.name;
        // A refused request is not remembered: the next one asks again.
        if (!c.registered) {
            RuntimeTimerResolution again(5);
            EXPECT_EQ(fake.begun.size(), 2u) << c.name;
        }
        set_runtime_platform(&fake_);
    }
}

TEST_F(RuntimeTimerTest, LogsWhatWasSetOnlyInDebugMode) {
    struct Case {
        bool native, granted;
        std::optional<std::int32_t> mmcss;
        std::vector<std::string> lines;
    } cases[] = {
        {true,
         true,
         -2147024891,
         {"Windows timer resolution set to 0.5ms (NtSetTimerResolution) + 1ms (timeBeginPeriod)",
          "Windows DwmEnableMMCSS=1 hr=-2147024891"}},
        {true,
         false,
         std::nullopt,
         {"Windows timer resolution set to 0.5ms (NtSetTimerResolution)"}},
        {false, true, 0, {"Windows timer resolution set to 1ms", "Windows DwmEnableMMCSS=1 hr=0"}},
        {false, false, std::nullopt, {"Windows timer resolution request failed"}},
    };
    for (bool debug : {false, true}) {
        for (const auto& c : cases) {
            FakePlatform fake;
            fake.native_available = c.native;
            fake.period_granted = c.granted;
            fake.mmcss = c.mmcss;
            set_runtime_platform(&fake);
            set_debug_trace(debug);
            const std::size_t start = ring_size();
            { RuntimeTimerResolution holder(1); }
            EXPECT_EQ(ring_since(start), debug ? c.lines : std::vector<std::string>{})
                << c.lines.front();
            set_runtime_platform(&fake_);
        }
    }
}

TEST_F(RuntimeTimerTest, FailedReleasesAreLogged) {
    fake_.native_release_ok = false;
    fake_.period_end_ok = false;
    const std::size_t start = ring_size();
    { RuntimeTimerResolution holder(3); }
    EXPECT_EQ(ring_since(start),
              (std::vector<std::string>{"Windows NtSetTimerResolution release failed",
                                        "Windows timeEndPeriod failed for 3ms"}));
    // The native resolution counts as released anyway: the next holder asks again.
    { RuntimeTimerResolution holder(3); }
    EXPECT_EQ(fake_.native_requests, 2);
}

TEST_F(RuntimeTimerTest, BuiltInPlatformHoldsPeriodsWithoutSystemCalls) {
    set_runtime_platform(nullptr);
    RuntimeTimerResolution first(1);
    RuntimeTimerResolution second(1);
    RuntimeTimerResolution other(2);
    EXPECT_TRUE(first.registered());
    EXPECT_TRUE(second.registered());
    EXPECT_TRUE(other.registered());
}

TEST_F(RuntimeTimerTest, ApartmentReportsSuccessOrTheFailureCode) {
    struct Case {
        std::int32_t result;
        bool initialized;
        std::string error;
        int uninits;
    } cases[] = {
        {0, true, "", 1},
        {1, true, "", 1},  // already initialised on this thread
        {static_cast<std::int32_t>(0x80004005u), false, "OleInitialize failed result=2147500037",
         0},
    };
    for (const auto& c : cases) {
        FakePlatform fake;
        fake.apartment_result = c.result;
        set_runtime_platform(&fake);
        const std::size_t start = ring_size();
        {
            RuntimeUiApartment apartment;
            EXPECT_EQ(apartment.initialized(), c.initialized) << c.result;
            EXPECT_EQ(apartment.error(), c.error) << c.result;
        }
        EXPECT_EQ(fake.apartment_uninits, c.uninits) << c.result;
        const auto lines = ring_since(start);
        if (c.initialized) {
            EXPECT_TRUE(lines.empty()) << c.result;  // debug mode is off
        } else {
            EXPECT_EQ(lines,
                      std::vector<std::string>{
                          "Windows UI thread OLE/STA initialization failed result=2147500037"});
        }
        set_runtime_platform(&fake_);
    }
    set_debug_trace(true);
    const std::size_t start = ring_size();
    { RuntimeUiApartment apartment; }
    EXPECT_EQ(ring_since(start),
              std::vector<std::string>{"Windows UI thread initialized as OLE/STA"});
}

TEST_F(RuntimeTimerTest, BuiltInApartmentNestsPerThread) {
    set_runtime_platform(nullptr);
    RuntimeUiApartment outer;
    {
        RuntimeUiApartment inner;
        EXPECT_TRUE(inner.initialized());
    }
    EXPECT_TRUE(outer.initialized());
    EXPECT_EQ(outer.error(), "");
    std::thread([] {
        RuntimeUiApartment own;
        EXPECT_TRUE(own.initialized());
    }).join();
}

}  // namespace
}  // namespace tolm::app
