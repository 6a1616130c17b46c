// Retirement holders release every object exactly once, on a thread of its
// own or, when none could start, on the draining thread.
#include "host/service/host_owned_retirement.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tolm::host::testing {
namespace {

struct Retired {
    std::atomic<int>* releases;
};

void release(Retired& retired) {
    ++*retired.releases;
}

std::thread failing_starter(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(HostOwnedRetirement, HoldsAtMostItsCapacityAndRefusesEmptyOwners) {
    std::atomic<int> releases{0};
    HostOwnedRetirement<Retired> holder(16, &release);
    for (int i = 0; i < 16; ++i) {
        auto object = std::make_unique<Retired>(Retired{&releases});
        ASSERT_TRUE(holder.retire(object, 1)) << "entry " << i;
        EXPECT_EQ(object, nullptr);
    }
    auto extra = std::make_unique<Retired>(Retired{&releases});
    EXPECT_FALSE(holder.retire(extra, 2));
    EXPECT_NE(extra, nullptr);  // stays with the caller
    std::unique_ptr<Retired> empty;
    EXPECT_FALSE(holder.retire(empty, 3));
    holder.drain();
    EXPECT_EQ(releases.load(), 16);
    EXPECT_TRUE(holder.entries().empty());
}

TEST(HostOwnedRetirement, WithoutThreadsTheDrainReleasesOnItsOwnThread) {
    std::atomic<int> releases{0};
    {
        HostOwnedRetirement<Retired> holder(16, &release, failing_starter);
        auto object = std::make_unique<Retired>(Retired{&releases});
        EXPECT_TRUE(holder.retire(object, 7));  // no thread, still accepted
        ASSERT_EQ(holder.entries().size(), 1u);
        EXPECT_FALSE(holder.entries()[0]->released.load());
        EXPECT_FALSE(holder.entries()[0]->worker.joinable());
        EXPECT_EQ(holder.entries()[0]->retired_at, 7u);
        holder.drain();
        EXPECT_EQ(releases.load(), 1);
        EXPECT_TRUE(holder.entries().empty());
        auto again = std::make_unique<Retired>(Retired{&releases});
        EXPECT_TRUE(holder.retire(again, 8));
    }  // the destructor drains the second one
    EXPECT_EQ(releases.load(), 2);
}

TEST(HostOwnedStop, OneTaskAtATimeAndNoThreadOutlivesIt) {
    std::atomic<bool> release_work{false};
    std::atomic<int> completions{0};
    {
        HostOwnedStop stop;
        ASSERT_TRUE(stop.start(
            [&] {
                while (!release_work.load()) std::this_thread::yield();
            },
            [&] { ++completions; }));
        EXPECT_FALSE(stop.start([] {}, [] {}));  // refused while the first runs
        release_work = true;
    }
    EXPECT_EQ(completions.load(), 1);

    HostOwnedStop failing(failing_starter);
    EXPECT_FALSE(failing.start([] {}, [] {}));
    EXPECT_FALSE(failing.started());
}

}  // namespace
}  // namespace tolm::host::testing
