#include "integration/backend_http/backend_http_pool.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace tolm::integration {
namespace {

TEST(BackendHttpPoolTest, OriginKeys) {
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"HTTPS://Api.Example.COM/v1/x", "https://api.example.com:443"},
        {"https://api.example.com:443/other?q=1", "https://api.example.com:443"},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
        {"http://example.com", "http://example.com:80"},
        {"https://user:pw@example.com/", ""},
        {"https://user@example.com/", ""},
        {"ftp://example.com/file", ""},
        {"example.com/no-scheme", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(BackendHttpPool::origin_key(c.url), c.key) << c.url;
    EXPECT_EQ(BackendHttpPool::origin_key("https://e.com/" + std::string(8192, 'a')), "");
}

TEST(BackendHttpPoolTest, AtMostTwoIdlePerOriginAndEightInAll) {
    BackendHttpPool pool;
    ASSERT_TRUE(pool.ready());
    const std::string key = "https://a.example:443";
    CURL* a = pool.acquire(key);
    CURL* b = pool.acquire(key);
    CURL* c = pool.acquire(key);
    pool.release(a, key, true);
    pool.release(b, key, true);
    pool.release(c, key, true);
    EXPECT_EQ(pool.idle_count(key), 2u);
    EXPECT_FALSE(pool.holds(c));
    // The newest idle handle of the origin is reused first.
    EXPECT_EQ(pool.acquire(key), b);
    pool.release(b, key, true);

    BackendHttpPool full;
    std::vector<CURL*> handles;
    for (int i = 0; i < 8; ++i) {
        handles.push_back(full.acquire("k" + std::to_string(i)));
    }
    for (int i = 0; i < 8; ++i) full.release(handles[i], "k" + std::to_string(i), true);
    CURL* ninth = full.acquire("k8");
    full.release(ninth, "k8", true);
    EXPECT_EQ(full.idle_count(), 8u);
    EXPECT_FALSE(full.holds(handles[0]));
    EXPECT_TRUE(full.holds(ninth));
}

TEST(BackendHttpPoolTest, UnreusableOrKeylessHandlesAreNeverPooled) {
    BackendHttpPool pool;
    CURL* timed_out = pool.acquire("https://a:443");
    pool.release(timed_out, "https://a:443", false);
    CURL* keyless = pool.acquire("");
    pool.release(keyless, "", true);
    EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(BackendHttpPoolTest, HandlesIdleNinetySecondsAreDroppedOnNextAcquire) {
    BackendHttpPool pool;
    const auto t0 = BackendHttpPool::Clock::now();
    CURL* old = pool.acquire("https://a:443", t0);
    pool.release(old, "https://a:443", true, t0);
    CURL* other = pool.acquire("https://b:443", t0 + std::chrono::seconds(90));
    EXPECT_EQ(pool.idle_count(), 0u);
    pool.release(other, "https://b:443", false);
}

}  // namespace
}  // namespace tolm::integration
