#include "integration/backend_http/backend_http.h"

#include <gtest/gtest.h>

#include <atomic>

#include "integration/support/http_test_server.h"

namespace tolm::host {
namespace {

using integration::testing::HttpTestRequest;
using integration::testing::HttpTestResponse;
using integration::testing::HttpTestServer;

TEST(BackendHttpTest, PostSendsJsonAndBearerOnlyWhenGiven) {
    HttpTestServer server([](const HttpTestRequest&) { return HttpTestResponse{200, ""}; });
    std::string reply = "stale", error = "kept";
    ASSERT_TRUE(http_post(server.url("/x"), R"({"a":1})", "", reply, error));
    EXPECT_EQ(reply, "");
    EXPECT_EQ(error, "kept");
    ASSERT_TRUE(http_post(server.url("/x"), "{}", "plain-token", reply, error));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
    EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer plain-token");
}

TEST(BackendHttpTest, StatusRepliesMapToErrorTextsAndOutcomes) {
    struct Case {
        int status;
        std::string body;
        std::string error;
        HttpPostOutcome outcome;
    } cases[] = {
        {503, "busy", "HTTP 503: busy", Retryable},
        {404, "", "HTTP 404", Failed},
        {501, "", "HTTP 501", Failed},
        {429, "", "HTTP 429", Retryable},
        {401, R"({"code":"LOGIN_SESSION_REVOKED"})", "AUTH_SESSION_EXPIRED", Failed},
        {403, R"({"code":"CLIENT_LOGIN_REQUIRED"})", "HTTP 403: CLIENT_LOGIN_REQUIRED", Failed},
        {403, R"({"code":"OTHER","message":"Login session was revoked"})",
         R"(HTTP 403: {"code":"OTHER","message":"Login session was revoked"})", Failed},
        {403, R"({"message":"Login proof was revoked."})", "AUTH_SESSION_EXPIRED", Failed},
        {500, std::string(400, 'x'), "HTTP 500: " + std::string(300, 'x'), Retryable},
    };
    for (const auto& c : cases) {
        HttpTestServer server([&](const HttpTestRequest&) {
            return HttpTestResponse{c.status, c.body};
        });
        std::string reply, error;
        EXPECT_EQ(http_post_cancellable(server.url("/"), "{}", "", reply, error, {}, 0), c.outcome)
            << c.status;
        EXPECT_EQ(error, c.error) << c.status;
    }
}

TEST(BackendHttpTest, MetadataCarriesStatusAndRetryAfter) {
    HttpTestServer server([](const HttpTestRequest&) {
        return HttpTestResponse{429, "", {{"Retry-After", "120"}}};
    });
    std::string reply, error;
    HttpResponseMetadata metadata{7, 7};
    EXPECT_FALSE(http_post_with_metadata(server.url("/"), "{}", "", reply, error, metadata, {}));
    EXPECT_EQ(metadata.status, 429);
    EXPECT_EQ(metadata.retry_after_seconds, 120);
}

TEST(BackendHttpTest, ReplyLimitIsInclusive) {
    HttpTestServer server([](const HttpTestRequest& r) {
        return HttpTestResponse{200, std::string(r.path == "/over" ? 11 : 10, 'r')};
    });
    std::string reply, error;
    EXPECT_EQ(http_post_cancellable(server.url("/exact"), "{}", "", reply, error, {}, 10), Ok);
    EXPECT_EQ(reply.size(), 10u);
    EXPECT_EQ(http_post_cancellable(server.url("/over"), "{}", "", reply, error, {}, 10), Failed);
    EXPECT_EQ(error, "Backend response exceeds size limit");
    EXPECT_EQ(reply, "");
    // A max-bytes of 0 on a GET allows one byte.
    EXPECT_FALSE(http_get_bounded(server.url("/exact"), "", reply, error, {}, 1000, 0));
    EXPECT_EQ(error, "Backend response exceeds size limit");
}

TEST(BackendHttpTest, PredicateAbortsTransferAndRefusedConnectionIsRetryable) {
    HttpTestServer server([](const HttpTestRequest&) {
        HttpTestResponse response{200, "late"};
        response.delay_ms = 2000;
        return response;
    });
    std::atomic<int> calls{0};
    std::string reply, error;
    const auto outcome = http_post_cancellable(
        server.url("/slow"), "{}", "", reply, error, [&] { return ++calls < 5; }, 0);
    EXPECT_EQ(outcome, Failed);
    EXPECT_EQ(error.rfind("curl: ", 0), 0u) << error;

    // A port that was just free refuses the connection.
    std::string closed_url;
    {
        HttpTestServer gone([](const HttpTestRequest&) { return HttpTestResponse{}; });
        closed_url = gone.url("/");
    }
    EXPECT_EQ(http_post_cancellable(closed_url, "{}", "", reply, error, {}, 0), Retryable);
    EXPECT_EQ(error.rfind("curl: ", 0), 0u) << error;
}

TEST(BackendHttpTest, GetBoundedGivesUpAtItsDeadline) {
    HttpTestServer server([](const HttpTestRequest&) {
        HttpTestResponse response{200, "late"};
        response.delay_ms = 3000;
        return response;
    });
    std::string reply, error;
    EXPECT_FALSE(http_get_bounded(server.url("/"), "", reply, error, {}, 50, 100));
    EXPECT_EQ(error.rfind("curl: ", 0), 0u) << error;
    EXPECT_EQ(server.requests().at(0).method, "GET");
}

TEST(BackendHttpTest, BearerNeverTravelsOverPlainHttpToAnotherHost) {
    std::string reply, error;
    // Nothing listens there; the refusal happens before any connection.
    EXPECT_EQ(http_post_cancellable("http://192.0.2.1:9/x", "{}", "token", reply, error, {}, 0),
              Failed);
    EXPECT_EQ(error, integration::kInsecureBackendError);
    EXPECT_TRUE(integration::backend_url_is_insecure("ws://example.com/mqtt"));
    EXPECT_FALSE(integration::backend_url_is_insecure("http://127.0.0.5:80/"));
    EXPECT_FALSE(integration::backend_url_is_insecure("http://[::1]:80/"));
    EXPECT_FALSE(integration::backend_url_is_insecure("http://LOCALHOST/"));
    EXPECT_TRUE(integration::backend_url_is_insecure("http://127.0.0.1.evil.example/"));
    EXPECT_FALSE(integration::backend_url_is_insecure("https://example.com/"));
}

TEST(BackendHttpTest, PooledHandleReusesItsConnection) {
    HttpTestServer server([](const HttpTestRequest&) { return HttpTestResponse{200, "{}"}; });
    std::string reply, error;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(http_post(server.url("/"), "{}", "", reply, error));
    EXPECT_EQ(server.connections(), 1u);
}

TEST(BackendReplyHelpersTest, JsonMemberReaders) {
    const auto doc = nlohmann::json::parse(
        R"({"s":"text","i":42,"n":"  17abc","bad":"x","f":1.5,"b":true,"bs":"TRUE","by":"yes",
          "bi":2,"o":{"k":1},"big":"99999999999999999999"})");
    EXPECT_EQ(json_string_value(doc, "s", "d"), "text");
    EXPECT_EQ(json_string_value(doc, "i", "d"), "42");
    EXPECT_EQ(json_string_value(doc, "f", "d"), "d");
    EXPECT_EQ(json_int_value(doc, "n", -1), 17);
    EXPECT_EQ(json_int_value(doc, "bad", -1), -1);
    EXPECT_EQ(json_int_value(doc, "f", -1), -1);
    EXPECT_EQ(json_int_value(doc, "big", -1), -1);
    EXPECT_FALSE(json_bool_value(doc, "bs", true));
    EXPECT_TRUE(json_bool_value(doc, "by", false));
    EXPECT_TRUE(json_bool_value(doc, "bi", false));
    EXPECT_TRUE(json_bool_value(doc, "f", true));
    EXPECT_NE(nested_object_value(doc, "o"), nullptr);
    EXPECT_EQ(nested_object_value(doc, "s"), nullptr);
    EXPECT_EQ(clamp_u16(65535, 1), 65535);
    EXPECT_EQ(clamp_u16(-1, 7), 7);
    EXPECT_EQ(clamp_u16(65536, 7), 7);

    std::string error;
    EXPECT_TRUE(parse_json_response("", error).is_null());
    EXPECT_EQ(error, "");
    parse_json_response("{oops", error);
    EXPECT_EQ(error.rfind("failed to parse JSON response: ", 0), 0u);
}

TEST(BackendReplyHelpersTest, UrlAndEncodingHelpers) {
    EXPECT_EQ(trim_trailing_slash("https://a//"), "https://a");
    EXPECT_EQ(trim_trailing_slash("/"), "/");
    EXPECT_EQ(url_query_component("a b/c~"), "a%20b%2Fc~");
    EXPECT_EQ(url_query_component("\xff"), "%FF");

    std::array<std::uint8_t, 32> out{};
    const std::string zeros(43, 'A');
    EXPECT_TRUE(decode_bud_session_binding_base64url(zeros, &out));
    const std::string ones = std::string(42, '_') + "8";  // last six bits 111100
    EXPECT_TRUE(decode_bud_session_binding_base64url(ones, &out));
    EXPECT_EQ(out[31], 0xff);
    EXPECT_FALSE(decode_bud_session_binding_base64url(std::string(42, 'A') + "B", &out));
    EXPECT_FALSE(decode_bud_session_binding_base64url(std::string(44, 'A'), &out));
    EXPECT_FALSE(decode_bud_session_binding_base64url(std::string(42, 'A') + "=", &out));
    EXPECT_FALSE(decode_bud_session_binding_base64url(zeros, nullptr));
}

}  // namespace
}  // namespace tolm::host
