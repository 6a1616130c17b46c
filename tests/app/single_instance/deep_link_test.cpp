#include "app/single_instance/deep_link.h"

#include <gtest/gtest.h>

namespace tolm::app {
namespace {

struct ParseCase {
    std::string url;
    bool ok;
    std::string code;
    std::string state;
};

TEST(DeepLink, OAuthCallbackParsing) {
    const ParseCase cases[] = {
        {"pellaro://oauth/callback?code=a%2Bb+c&state=xyz", true, "a+b c", "xyz"},
        {"pellaro://oauth/callback?code=%zz", false, "", ""},
        {"pellaro://oauth/callback?code=%2", false, "", ""},
        {"pellaro://oauth/callback?code=1#state=2", true, "1", ""},
        {"PELLARO://OAuth/Callback//?code=x", true, "x", ""},
        {"pellaro://oauth/callbacks?code=x", false, "", ""},
        {"pellaro:/oauth/callback?code=x", false, "", ""},
        {"https://oauth/callback?code=x", false, "", ""},
        {"pellaro://oauth/callback", true, "", ""},
        {"pellaro://oauth/callback?=x&&code", true, "", ""},
        {"pellaro://oauth/callback?code=1&code=2&other=3", true, "2", ""},
        {"pellaro://oauth/callback?code=a b", false, "", ""},
        {"pellaro://oauth/callback?code=a\tb", false, "", ""},
        {"pellaro://oauth/callback?code=\x7f", false, "", ""},
        {"pellaro://oauth/callback?code=caf\xc3\xa9", true, "caf\xc3\xa9", ""},
        {"pellaro://oauth/callback?code=" + std::string(2048, 'a'), true, std::string(2048, 'a'),
         ""},
        {"pellaro://oauth/callback?code=" + std::string(2049, 'a'), false, "", ""},
        {"", false, "", ""},
    };
    for (const ParseCase& c : cases) {
        const auto parsed = parse_oauth_callback_url(c.url);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.url.substr(0, 80);
        if (!c.ok) continue;
        EXPECT_EQ(parsed->code, c.code) << c.url.substr(0, 80);
        EXPECT_EQ(parsed->state, c.state) << c.url.substr(0, 80);
    }
    // 4097 bytes is one too many even though the code alone would decode.
    std::string long_url = "pellaro://oauth/callback?x=";
    long_url += std::string(4097 - long_url.size(), 'a');
    EXPECT_FALSE(parse_oauth_callback_url(long_url));
    const auto errors = parse_oauth_callback_url(
        "pellaro://oauth/callback?error=access_denied&error_description=No+thanks");
    ASSERT_TRUE(errors);
    EXPECT_EQ(errors->error, "access_denied");
    EXPECT_EQ(errors->error_description, "No thanks");
}

TEST(DeepLink, SchemeAndMcpLinkTests) {
    EXPECT_TRUE(is_oauth_callback_argument("PeLLaRo://anything"));
    EXPECT_FALSE(is_oauth_callback_argument("pellaro:/x"));
    EXPECT_FALSE(is_oauth_callback_argument("--version"));
    EXPECT_TRUE(is_mcp_connect_url("pellaro://mcp/connect"));
    EXPECT_TRUE(is_mcp_connect_url("Pellaro://MCP/Connect/"));
    EXPECT_FALSE(is_mcp_connect_url("pellaro://mcp/connect?x=1"));
    EXPECT_FALSE(is_mcp_connect_url("pellaro://mcp/connect" + std::string(44, '/')));
    EXPECT_FALSE(is_mcp_connect_url("pellaro://mcp/connected"));

    note_mcp_connect_request();
    note_mcp_connect_request();
    EXPECT_TRUE(take_mcp_connect_request());
    EXPECT_FALSE(take_mcp_connect_request());
}

TEST(DeepLink, PendingCallbackWaitsForAHandler) {
    set_oauth_callback_handler({});
    clear_pending_oauth_callback();
    EXPECT_TRUE(deliver_oauth_callback_url("pellaro://oauth/callback?code=first"));
    EXPECT_TRUE(deliver_oauth_callback_url("pellaro://oauth/callback?code=second"));
    EXPECT_FALSE(deliver_oauth_callback_url("pellaro://mcp/connect"));
    std::vector<std::string> seen;
    set_oauth_callback_handler([&](const OAuthCallback& c) {
        seen.push_back(c.code);
        // A handler may change the channel itself.
        clear_pending_oauth_callback();
    });
    EXPECT_EQ(seen, std::vector<std::string>{"second"});
    EXPECT_TRUE(deliver_oauth_callback_url("pellaro://oauth/callback?code=third"));
    EXPECT_EQ(seen, (std::vector<std::string>{"second", "third"}));
    set_oauth_callback_handler({});
    set_oauth_callback_handler([&](const OAuthCallback& c) { seen.push_back(c.code); });
    EXPECT_EQ(seen.size(), 2u);  // nothing was pending
    set_oauth_callback_handler({});
}

}  // namespace
}  // namespace tolm::app
