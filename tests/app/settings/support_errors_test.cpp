#include "app/settings/support_errors/support_errors.h"

#include <gtest/gtest.h>

#include "app/settings/support_errors/auth_failure_feedback.h"

namespace tolm {
namespace {

using E = SupportError;

TEST(SupportErrors, TableAndIdentifiers) {
    EXPECT_EQ(kSupportErrors.front().code, E::unclassified);
    for (const auto& info : kSupportErrors) {
        const std::string id = info.id;
        ASSERT_EQ(id.size(), 8u) << id;
        EXPECT_EQ(id.substr(0, 4), "ERR-");
        EXPECT_EQ(std::stoul(id.substr(4)), static_cast<unsigned>(info.code)) << id;
        EXPECT_EQ(&support_error_info(info.code), &info);
    }
    EXPECT_STREQ(support_error_info(E::none).id, "ERR-0001");
    EXPECT_STREQ(support_error_info(static_cast<E>(7777)).id, "ERR-0001");

    struct Case {
        const char* text;
        E code;
    } parses[] = {{"ERR-1011", E::saved_sign_in_expired}, {"TOLM-1011", E::saved_sign_in_expired},
                  {"err-1011", E::unclassified},          {"ERR-1011 ", E::unclassified},
                  {"ERR-0001", E::unclassified},          {"ERR-9999", E::unclassified},
                  {"ERR-3008", E::decode_stalled},        {"ERR", E::unclassified}};
    for (const auto& c : parses) EXPECT_EQ(parse_support_error(c.text), c.code) << c.text;

    EXPECT_EQ(bracketed_support_error_id("[TOLM-2004] more"), "TOLM-2004");
    EXPECT_EQ(bracketed_support_error_id("[ERR-20x4]"), "");
    EXPECT_EQ(bracketed_support_error_id("ERR-2004"), "");

    EXPECT_EQ(canonical_support_error_prefix("TOLM-1004"), "ERR-1004");
    EXPECT_EQ(canonical_support_error_prefix("TOLM-1004 rest"), "ERR-1004 rest");
    EXPECT_EQ(canonical_support_error_prefix("[TOLM-1004]x"), "[ERR-1004]x");
    EXPECT_EQ(canonical_support_error_prefix("TOLM-1004:x"), "TOLM-1004:x");
    EXPECT_EQ(canonical_support_error_prefix("TOLM-1004\tx"), "TOLM-1004\tx");
    EXPECT_EQ(canonical_support_error_prefix("see TOLM-1004"), "see TOLM-1004");
}

TEST(SupportErrors, Redaction) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"url?refresh_token=abc&x=1", "url?refresh_token=[redacted]&x=1"},
        {R"({"password":"a\"b","u":1})", R"({"password":"[redacted]","u":1})"},
        {"Authorization: Bearer xyz", "Authorization: [redacted] [redacted]"},
        {"token value", "token value"},
        {"callback?code=4/0AbCd&state=s", "callback?code=[redacted]&state=s"},
        {"errorcode=12", "errorcode=12"},
        {"api_key: 'k-1'", "api_key: '[redacted]'"},
        {"client_secret=s3", "client_secret=[redacted]"},
        {"line\nbreak\x01", "line break "},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_diagnostic_detail(c.in), c.out) << c.in;

    const auto cut = connection_diagnostic_detail(std::string(5000, 'a'));
    EXPECT_EQ(cut, std::string(2048, 'a') + "...");
    std::string multi = std::string(2047, 'a') + "\xC3\xA9" + std::string(10, 'b');
    EXPECT_EQ(connection_diagnostic_detail(multi), std::string(2047, 'a') + "...");
}

TEST(SupportErrors, Classification) {
    struct Case {
        std::string detail;
        E fallback, expected;
    } cases[] = {
        {"HTTP 404 Not Found", E::none, E::backend_request},
        {"got http 401", E::none, E::sign_in},
        {"HTTP 4010", E::none, E::none},
        {"HTTP 200 then quic handshake timed out", E::none, E::handshake_timeout},
        {"[ERR-1011] whatever", E::none, E::saved_sign_in_expired},
        {"[ERR-2004] host is offline", E::none, E::host_unavailable},
        {" AUTH_SESSION_EXPIRED", E::none, E::none},
        {"IP_VERIFICATION_REQUIRED", E::none, E::login_network_verification},
        {"HTTP 403: CLIENT_LOGIN_REQUIRED", E::none, E::host_only_sign_in},
        {"vigembusy failed", E::none, E::none},
        {"vigem plug failed", E::none, E::gamepad},
        {"Host service waiting for screen Permission", E::none, E::os_permission},
        {"something else", E::audio, E::audio},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_support_error(c.detail, c.fallback), c.expected) << c.detail;

    EXPECT_EQ(support_failure_detail("[ERR-7777] x", E::none), "[ERR-7777] x");
    EXPECT_EQ(support_failure_detail("quic handshake timed out", E::none),
              "[ERR-2004] quic handshake timed out");
    EXPECT_EQ(support_failure_detail("", E::none), "[ERR-0001] ");
    EXPECT_EQ(support_failure_detail("odd", E::capture), "[ERR-3003] odd");

    SupportErrorRecord record;
    EXPECT_EQ(record.for_detail(""), E::none);
    record.record(E::encode, "boom");
    EXPECT_EQ(record.for_detail("boom"), E::encode);
    EXPECT_EQ(record.for_detail("boom!"), E::none);

    EXPECT_TRUE(integration::backend_rate_limited("HTTP 429"));
    EXPECT_TRUE(integration::backend_rate_limited("x Too Many Requests"));
    EXPECT_FALSE(integration::backend_rate_limited("http 429"));
    EXPECT_TRUE(
        app::host_start_requires_user_action("Host registration failed: DEVICE_CLOCK_OUT_OF_SYNC"));
    EXPECT_FALSE(app::host_start_requires_user_action("HTTP 500"));
    EXPECT_TRUE(app::host_start_requires_user_action("HOST_ALREADY_RUNNING"));
}

TEST(AuthFailureFeedback, Messages) {
    struct Case {
        std::string text;
        bool two_factor;
        std::string expected;
    } cases[] = {
        {"HTTP 401: Invalid email or password", false,
         "ERR-1001\nThe email or password is incorrect."},
        {"HTTP 401: Invalid email or password", true, "ERR-1001"},
        {"cloudflare_block", false, "ERR-1001"},
        {"CLOUDFLARE_BLOCK", true,
         "ERR-1001\nCheck the browser for Cloudflare security status, then try again. If still "
         "blocked, contact support."},
        {"Login expired. Please sign in with your password again.", false, "ERR-1001"},
        {"Login expired. Please sign in with your password again.", true,
         "ERR-1001\nAuthentication expired. Please sign in again."},
        {"Email and password are required", false, "ERR-1001\nEnter your email and password."},
        {"HTTP 429", true, "ERR-1003\nToo many sign-in attempts. Please try again later."},
        {"http 4010", false, "ERR-1001"},
        {"HTTP 400: email must be an email", false, "ERR-1003\nEnter a valid email address."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::authentication_failure_feedback(c.text, c.two_factor), c.expected) << c.text;
}

TEST(AuthFailureFeedback, SessionEnded) {
    struct Case {
        const char* text;
        bool ended;
    } cases[] = {
        {"HTTP 401", true},
        {"HTTP 403: Login session was revoked.", true},
        {"HTTP 403: CLIENT_LOGIN_REQUIRED", false},
        {"[ERR-1011] anything", true},
        {"[ERR-1010] invalid access token", false},
        {"[ERR-2004] invalid access token", true},
        {"[ERR-2004]   ", false},
        {"AUTH_SESSION_EXPIRED", true},
        {"HTTP 500: invalid access token", false},
        {"TOLM-1011", true},
        {"HTTP 401x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(auth_session_expired_error(c.text), c.ended) << c.text;
}

}  // namespace
}  // namespace tolm
