#include <gtest/gtest.h>

#include <thread>

#include "platform/thread/thread_name.h"

namespace tolm::platform {
namespace {

TEST(ThreadName, FitsNamesToTheLinuxLimit) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"capture", "capture"},
        {"video_send_client", "video_send_clie"},
        {"123456789012345", "123456789012345"},
        // "é" is two bytes at offsets 14 and 15: it must not be split.
        {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_thread_name(c.in), c.out) << c.in;
}

TEST(ThreadName, LongNameIsAppliedCutInsteadOfRefused) {
    std::string seen;
    bool ok = false;
    std::thread worker([&] {
        ok = set_current_thread_name("video_send_client");
        seen = current_thread_name();
    });
    worker.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(seen, "video_send_clie");
}

}  // namespace
}  // namespace tolm::platform
