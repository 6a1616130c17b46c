#include "integration/backend_http/backend_auth_tokens.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "integration/support/http_test_server.h"

namespace tolm::integration {
namespace {

using testing::HttpTestRequest;
using testing::HttpTestResponse;
using testing::HttpTestServer;
using Clock = BackendAccessTokens::Clock;
using namespace std::chrono_literals;

// Every test uses its own refresh credential, so the process-wide cache never
// mixes their entries.
std::string fresh_credential() {
    static std::atomic<int> counter{0};
    return std::string(kRefreshCredentialMarker) + "test" + std::to_string(++counter) + "-" +
           std::to_string(::getpid());
}

TEST(BackendAuthTokensTest, OriginsAndPlainTokens) {
    EXPECT_EQ(backend_origin("wss://b.example:8883/mqtt"), "https://b.example:8883");
    EXPECT_EQ(backend_origin("ws://b.example"), "http://b.example");
    EXPECT_EQ(backend_origin("no-scheme/x"), "");
    std::string token, error;
    EXPECT_TRUE(backend_access_token("", "plain", token, error));
    EXPECT_EQ(token, "plain");
    EXPECT_TRUE(backend_access_token("", "", token, error));
    EXPECT_EQ(token, "");
    EXPECT_FALSE(backend_access_token("nowhere", fresh_credential(), token, error));
    EXPECT_EQ(error, "Invalid authentication endpoint");
    EXPECT_FALSE(
        backend_access_token_bounded("https://a", "plain", token, error, [] { return false; }));
    EXPECT_EQ(error, "Authentication request canceled");
}

TEST(BackendAuthTokensTest, SignInReplyBecomesTheCredential) {
    std::string error;
    EXPECT_EQ(backend_login_credential("https://a", R"({"token":"t1"})", error), "t1");
    const std::string refresh = fresh_credential();
    struct Case {
        int lifetime;
        bool ok;
    } cases[] = {{60, false}, {61, true}, {259200, true}, {259201, false}};
    for (const auto& c : cases) {
        error.clear();
        const std::string body = R"({"access_token":"a","refresh_token":")" + refresh +
                                 R"(","expires_in":)" + std::to_string(c.lifetime) + "}";
        EXPECT_EQ(backend_login_credential("https://a", body, error), c.ok ? refresh : "")
            << c.lifetime;
        EXPECT_EQ(error, c.ok ? "" : "Invalid login token response");
    }
    EXPECT_EQ(backend_login_credential(
                  "https://a",
                  R"({"refresh_token":"nomarker","access_token":"a","expires_in":100})", error),
              "");
    EXPECT_EQ(backend_login_credential("https://a", "{bad", error), "");
    // The seeded token is served without a request.
    std::string token;
    EXPECT_TRUE(backend_access_token("https://a/x", refresh, token, error));
    EXPECT_EQ(token, "a");
}

TEST(BackendAuthTokensTest, ConcurrentResolvesShareOneRefresh) {
    std::atomic<int> refreshes{0};
    HttpTestServer server([&](const HttpTestRequest& r) {
        if (r.path != "/auth/refresh") return HttpTestResponse{404};
        ++refreshes;
        HttpTestResponse response{200, R"({"access_token":"new","expires_in":3600})"};
        response.delay_ms = 100;
        return response;
    });
    const std::string credential = fresh_credential();
    std::string tokens[2], errors[2];
    bool ok[2] = {};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            ok[i] = backend_access_token(server.url("/any"), credential, tokens[i], errors[i]);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refreshes.load(), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(ok[i]) << errors[i];
        EXPECT_EQ(tokens[i], "new");
    }
    EXPECT_NE(server.requests().at(0).body.find(credential), std::string::npos);
    EXPECT_EQ(server.requests().at(0).headers.count("authorization"), 0u);
}

TEST(BackendAuthTokensTest, FailuresBackOffAndKeepTheOldToken) {
    BackendAccessTokens cache;
    const std::string key = "k";
    const auto t0 = Clock::now();
    cache.seed(key, "old", 90, t0);
    auto network_failure = [] {
        BackendAccessTokens::Reply reply;
        reply.error = "curl: Couldn't connect to server";
        return reply;
    };
    std::string token, error;
    const auto later = t0 + 60s;  // 30 s left, refresh due
    EXPECT_TRUE(cache.resolve(key, network_failure, token, error, later, {}));
    EXPECT_EQ(token, "old");
    const auto retry = cache.retry_at(key);
    EXPECT_GE(retry, later + 5s);
    EXPECT_LT(retry, later + 6s);
    // Once expired, callers get the safe error text.
    EXPECT_FALSE(cache.resolve(key, network_failure, token, error, t0 + 100s, {}));
    EXPECT_EQ(error, "Authentication refresh temporarily unavailable (network)");
}

TEST(BackendAuthTokensTest, RetryAfterHoldsBackRefreshes) {
    BackendAccessTokens cache;
    int calls = 0;
    auto throttled = [&] {
        ++calls;
        BackendAccessTokens::Reply reply;
        reply.error = "HTTP 429";
        reply.retry_after_seconds = 120;
        return reply;
    };
    std::string token, error;
    const auto t0 = Clock::now();
    EXPECT_FALSE(cache.resolve("k", throttled, token, error, t0, {}));
    EXPECT_EQ(error, "Authentication refresh temporarily unavailable (HTTP 429)");
    EXPECT_FALSE(cache.resolve("k", throttled, token, error, t0 + 30s, {}));
    EXPECT_EQ(calls, 1);
    EXPECT_GE(cache.retry_at("k"), t0 + 120s);
    EXPECT_FALSE(cache.resolve("k", throttled, token, error, t0 + 121s, {}));
    EXPECT_EQ(calls, 2);
}

TEST(BackendAuthTokensTest, RejectedLoginIsTerminal) {
    BackendAccessTokens cache;
    int calls = 0;
    auto rejected = [&] {
        ++calls;
        BackendAccessTokens::Reply reply;
        reply.error = "HTTP 401";
        return reply;
    };
    std::string token, error;
    EXPECT_FALSE(cache.resolve("k", rejected, token, error, Clock::now(), {}));
    EXPECT_EQ(error, "HTTP 401: Login required");
    EXPECT_FALSE(cache.resolve("k", rejected, token, error, Clock::now() + 1h, {}));
    EXPECT_EQ(calls, 1);
}

TEST(BackendAuthTokensTest, SafeRefreshErrors) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Invalid authentication refresh response", "Invalid authentication refresh response"},
        {"curl: Timeout", "Authentication refresh temporarily unavailable (network)"},
        {"HTTP 500", "Authentication refresh temporarily unavailable (HTTP 500)"},
        {"HTTP 503: server says secret",
         "Authentication refresh temporarily unavailable (HTTP 503)"},
        {"HTTP 302", "Authentication refresh temporarily unavailable"},
        {"HTTP 5000", "Authentication refresh temporarily unavailable"},
        {"Authentication refresh temporarily unavailable (HTTP 502)",
         "Authentication refresh temporarily unavailable (HTTP 502)"},
        {"whatever the server said", "Authentication refresh temporarily unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(BackendAccessTokens::safe_refresh_error(c.in), c.out);
}

TEST(BackendAuthTokensTest, RejectOnlyTheCachedTokenAndCancelWhileWaiting) {
    BackendAccessTokens cache;
    const auto t0 = Clock::now();
    cache.seed("k", "current", 3600, t0);
    cache.reject_access_token("k", "stale");
    std::string token, error;
    auto fresh = [] {
        BackendAccessTokens::Reply reply;
        reply.access_token = "fresh";
        reply.expires_in = 3600;
        return reply;
    };
    EXPECT_TRUE(cache.resolve("k", fresh, token, error, t0, {}));
    EXPECT_EQ(token, "current");
    cache.reject_access_token("k", "current");
    EXPECT_TRUE(cache.resolve("k", fresh, token, error, t0, {}));
    EXPECT_EQ(token, "fresh");

    auto entry = cache.get("k");
    std::lock_guard busy(entry->mutex);
    std::atomic<int> asked{0};
    EXPECT_FALSE(cache.resolve("k", fresh, token, error, t0, [&] { return ++asked < 3; }));
    EXPECT_EQ(error, "Authentication request canceled");
}

}  // namespace
}  // namespace tolm::integration
