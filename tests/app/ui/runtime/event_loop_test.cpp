// Posting, timers and the loop over a backend that records what it is asked.
#include <gtest/gtest.h>

#include <map>

#include "app/ui/runtime/runtime.h"

namespace tolm::ui {
namespace {

struct FakeBackend : EventLoopBackend {
    std::vector<std::function<void()>> posted;
    std::map<std::uint64_t, std::pair<bool, std::function<void()>>> timers;
    std::uint64_t next = 0;
    int runs = 0, quits = 0;
    std::shared_ptr<ComponentInstance> create_component(std::string_view,
                                                        std::string_view) override {
        return nullptr;
    }
    bool post(std::function<void()> f) override {
        posted.push_back(std::move(f));
        return true;
    }
    void run() override { ++runs; }
    void quit() override { ++quits; }
    std::uint64_t start_timer(std::chrono::milliseconds, bool repeated,
                              std::function<void()> cb) override {
        timers[++next] = {repeated, std::move(cb)};
        return next;
    }
    void stop_timer(std::uint64_t id) override { timers.erase(id); }
    void fire(std::uint64_t id) {
        auto [repeated, cb] = timers.at(id);
        if (!repeated) timers.erase(id);
        cb();
    }
};

struct EventLoop : ::testing::Test {
    FakeBackend backend;
    void SetUp() override { set_event_loop_backend(&backend); }
    void TearDown() override { set_event_loop_backend(nullptr); }
};

TEST(EventLoopWithoutBackend, PostingDropsTheClosure) {
    EXPECT_FALSE(invoke_from_event_loop([] {}));
    EXPECT_THROW(create_component_instance("x.slint", "X"), std::runtime_error);
    Timer t;
    t.start(TimerMode::Repeated, std::chrono::milliseconds(5), [] {});
    EXPECT_FALSE(t.running());
}

TEST_F(EventLoop, PostsRunsAndQuitsThroughTheBackend) {
    int ran = 0;
    EXPECT_TRUE(invoke_from_event_loop([&] { ++ran; }));
    ASSERT_EQ(backend.posted.size(), 1u);
    backend.posted[0]();
    EXPECT_EQ(ran, 1);
    run_event_loop();
    quit_event_loop();
    EXPECT_EQ(backend.runs, 1);
    EXPECT_EQ(backend.quits, 1);
    EXPECT_THROW(create_component_instance("x.slint", "X"), std::runtime_error);
}

TEST_F(EventLoop, TimersStopWhenDestroyedAndSingleShotsEnd) {
    int ticks = 0;
    {
        Timer repeated(std::chrono::milliseconds(10), [&] { ++ticks; });
        EXPECT_TRUE(repeated.running());
        backend.fire(1);
        backend.fire(1);
    }
    EXPECT_EQ(ticks, 2);
    EXPECT_TRUE(backend.timers.empty());

    Timer once;
    once.start(TimerMode::SingleShot, std::chrono::milliseconds(1), [&] { ++ticks; });
    EXPECT_TRUE(once.running());
    backend.fire(2);
    EXPECT_FALSE(once.running());
    EXPECT_EQ(ticks, 3);

    // Restarting replaces the old timer.
    once.start(TimerMode::Repeated, std::chrono::milliseconds(1), [] {});
    once.start(TimerMode::Repeated, std::chrono::milliseconds(1), [] {});
    EXPECT_EQ(backend.timers.size(), 1u);
}

}  // namespace
}  // namespace tolm::ui
