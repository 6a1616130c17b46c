#include <gtest/gtest.h>

#include "app/settings/login/saved_login.h"
#include "app/settings/mcp_policy/mcp_settings_writers.h"
#include "app/settings/mcp_policy/server_policy.h"
#include "app/settings/temp_state_dir.h"

namespace tolm {
namespace {

std::string signed_in(const std::string& email = "me@example.com") {
    return "auth.email=" + email + "\nauth.token=" + *stored_auth_token_value("tok") +
           "\nauth.expired=0\n";
}

mcp::ServerPolicy policy_of(const test::TempStateDir& state) {
    return mcp::read_server_policy_text(state.read("settings.conf"));
}

TEST(AiTermsAcceptance, RecordsConsentWithoutSwitchingFeaturesOn) {
    test::TempStateDir state;
    state.write("settings.conf", signed_in() + "host.enableMcpServer=1\n");
    EXPECT_FALSE(accept_ai_remote_access_terms_setting("other@example.com"));
    ASSERT_TRUE(accept_ai_remote_access_terms_setting(" ME@example.com "));
    auto policy = policy_of(state);
    EXPECT_TRUE(policy.ai_terms_accepted);
    EXPECT_FALSE(policy.mcp_server_enabled) << "off before the acceptance, off after it";
    EXPECT_EQ(policy.ai_terms.account, "me@example.com");

    ASSERT_TRUE(set_mcp_server_setting(true));
    EXPECT_TRUE(policy_of(state).mcp_server_enabled);

    state.write("settings.conf", "auth.email=me@example.com\nauth.token=\nauth.expired=1\n");
    EXPECT_FALSE(accept_ai_remote_access_terms_setting("me@example.com")) << "expired login";
}

TEST(McpServerSwitch, StopEpochsAndSetup) {
    test::TempStateDir state;
    state.write("settings.conf", signed_in());
    EXPECT_FALSE(set_mcp_server_setting(true)) << "no consent yet";
    EXPECT_FALSE(enable_mcp_server_for_setup()) << "no lifetime file";
    ASSERT_TRUE(accept_ai_remote_access_terms_setting("me@example.com"));
    state.write("mcp-gui-lifetime.json", "{}");
    ASSERT_TRUE(set_mcp_server_setting(false));
    const auto first = policy_of(state).mcp_stop_epoch;
    ASSERT_TRUE(set_mcp_server_setting(false));
    const auto second = policy_of(state);
    EXPECT_TRUE(second.mcp_explicitly_disabled);
    EXPECT_NE(second.mcp_stop_epoch, first);
    EXPECT_FALSE(enable_mcp_server_for_setup()) << "explicitly disabled";
    ASSERT_TRUE(set_mcp_server_setting(true));
    const auto enabled = policy_of(state);
    EXPECT_TRUE(enabled.mcp_server_enabled);
    EXPECT_FALSE(enabled.mcp_explicitly_disabled);
    EXPECT_EQ(enabled.mcp_stop_epoch, second.mcp_stop_epoch);
}

TEST(OnlineMcpSettings, SwitchDeniedToolsAndLaunchLists) {
    test::TempStateDir state;
    EXPECT_FALSE(set_online_mcp_setting(false)) << "no settings file yet";
    state.write("settings.conf", "host.fps=30\n");
    const auto before = state.read("settings.conf");
    EXPECT_FALSE(set_online_mcp_setting(true)) << "no signed-in account";
    EXPECT_EQ(state.read("settings.conf"), before);

    state.write("settings.conf", signed_in());
    ASSERT_TRUE(accept_ai_remote_access_terms_setting("me@example.com"));
    ASSERT_TRUE(set_mcp_server_setting(true));
    ASSERT_TRUE(set_online_mcp_setting(true));
    EXPECT_TRUE(policy_of(state).online_enabled_for_signed_in_account());

    EXPECT_FALSE(set_online_denied_tools_setting({"Bad Name"}));
    ASSERT_TRUE(set_online_denied_tools_setting({"a_tool", "b"}));
    EXPECT_EQ(policy_of(state).online_denied_tools, (std::vector<std::string>{"a_tool", "b"}));

    EXPECT_FALSE(set_ai_mcp_launch_lists_setting("C:\\x.exe", ""));
    ASSERT_TRUE(set_ai_mcp_launch_lists_setting("Notepad.exe; calc", "cmd"));
    EXPECT_EQ(load_ai_mcp_launch_lists_setting(),
              (std::pair<std::string, std::string>{"Notepad.exe; calc", "cmd"}));
}

}  // namespace
}  // namespace tolm
