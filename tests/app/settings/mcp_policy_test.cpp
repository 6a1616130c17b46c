#include <gtest/gtest.h>

#include <sstream>

#include "app/settings/language/language_override.h"
#include "app/settings/mcp_policy/server_policy.h"
#include "app/settings/temp_state_dir.h"

namespace tolm {
namespace {

const std::string kConsent =
    "auth.email= User@Example.com \n"
    "host.aiRemoteAccessTermsVersion=2026-11-17\n"
    "host.aiRemoteAccessTermsAcceptedAt=1794841200\n"
    "host.aiRemoteAccessTermsAccount=user@example.com\n";

TEST(AiTermsConsent, Validity) {
    constexpr std::uint64_t kNow = 1800000000;
    struct Case {
        const char* version;
        const char* at;
        const char* account;
        const char* signed_in;
        bool valid;
    } cases[] = {
        {"2026-11-17", "1794841199", "a@b.c", "a@b.c", false},
        {"2026-11-17", "1794841200", "a@b.c", "a@b.c", true},
        {"2026-10-28", "1793145600", "a@b.c", "a@b.c", true},
        {" 2026-11-17", "1794841200", "a@b.c", "a@b.c", false},
        {"2026-11-18", "1794841200", "a@b.c", "a@b.c", false},
        {"2026-11-17", "+1794841200", "a@b.c", "a@b.c", false},
        {"2026-11-17", "1794841200.5", "a@b.c", "a@b.c", false},
        {"2026-11-17", "0001794841200", "a@b.c", "a@b.c", true},
        {"2026-11-17", "1800000300", "a@b.c", "a@b.c", true},
        {"2026-11-17", "1800000301", "a@b.c", "a@b.c", false},
        {"2026-11-17", "1794841200", "A@B.C", " a@b.c\t", true},
        {"2026-11-17", "1794841200", "a@b.c", "x@b.c", false},
        {"2026-11-17", "1794841200", "ab.c", "ab.c", false},
        {"2026-11-17", "1794841200", "a @b.c", "a @b.c", false},
    };
    for (const auto& c : cases) {
        app::AiRemoteAccessTermsConsent consent{c.version, c.at, c.account};
        EXPECT_EQ(consent.valid_for(c.signed_in, kNow), c.valid)
            << c.version << " " << c.at << " " << c.account;
    }
    EXPECT_TRUE(app::ai_terms_account(std::string(321, 'a')).empty());
    EXPECT_EQ(app::ai_terms_account("A\xC3\xA9@x"), "a\xC3\xA9@x");
}

TEST(ServerPolicy, ReadingRules) {
    using mcp::read_server_policy_text;
    std::istringstream broken;
    broken.setstate(std::ios::failbit);
    EXPECT_FALSE(mcp::read_server_policy(broken).loaded);

    auto empty = read_server_policy_text("");
    EXPECT_TRUE(empty.loaded);
    EXPECT_FALSE(empty.mcp_server_enabled || empty.remote_terminal_enabled);
    EXPECT_EQ(empty.online_denied_tools, std::vector<std::string>{"remote_desktop_launch"});
    EXPECT_TRUE(empty.ai_mcp_launch_lists_valid);

    auto on = read_server_policy_text(kConsent + "host.enableMcpServer=Yes\n");
    EXPECT_TRUE(on.mcp_server_enabled && on.mcp_server_configured && on.ai_terms_accepted);
    EXPECT_EQ(on.signed_in_account, "user@example.com");

    auto no_consent = read_server_policy_text("host.enableMcpServer=1\n");
    EXPECT_TRUE(no_consent.loaded && no_consent.mcp_server_configured);
    EXPECT_FALSE(no_consent.mcp_server_enabled);

    auto maybe = read_server_policy_text(kConsent + "host.enableMcpServer=maybe\n");
    EXPECT_FALSE(maybe.loaded || maybe.mcp_server_enabled);
    auto terminal = read_server_policy_text(
        kConsent + "host.enableMcpServer=1\nhost.enableRemoteTerminal=maybe\n");
    EXPECT_TRUE(terminal.mcp_server_enabled);
    EXPECT_FALSE(terminal.remote_terminal_enabled);

    EXPECT_FALSE(read_server_policy_text("host.mcpStopEpoch=e\n").loaded);
    EXPECT_FALSE(read_server_policy_text("host.enableMcpServer=1").loaded) << "no final LF";
    EXPECT_FALSE(
        read_server_policy_text("host.enableMcpServer=1\nhost.enableMcpServer=1\n").loaded);
    EXPECT_FALSE(read_server_policy_text("auth.email=a@b\nauth.email=a@b\n").loaded);

    auto disabled = read_server_policy_text(kConsent +
                                            "host.enableMcpServer=1\nhost.enableRemoteTerminal=1\n"
                                            "host.mcpExplicitlyDisabled=1\nhost.mcpStopEpoch=e1\n");
    EXPECT_TRUE(disabled.mcp_server_configured && disabled.mcp_lifecycle_present);
    EXPECT_FALSE(disabled.mcp_server_enabled);
    EXPECT_TRUE(disabled.remote_terminal_enabled);
}

TEST(ServerPolicy, OnlineAccessAndDeniedTools) {
    auto policy = mcp::read_server_policy_text(kConsent +
                                               "host.enableMcpServer=1\nhost.enableOnlineMcp=1\n"
                                               "host.onlineMcpAccount=USER@example.com\n");
    EXPECT_TRUE(policy.online_enabled_for_signed_in_account());
    policy = mcp::read_server_policy_text(kConsent +
                                          "host.enableMcpServer=1\nhost.enableOnlineMcp=1\n"
                                          "host.enableOnlineMcp=1\n"
                                          "host.onlineMcpAccount=user@example.com\n");
    EXPECT_FALSE(policy.online_enabled_for_signed_in_account()) << "repeated switch";

    policy = mcp::read_server_policy_text("host.onlineMcpDeniedTools=\n");
    EXPECT_TRUE(policy.online_denied_tools.empty() && policy.online_denied_tools_configured);
    for (const char* bad : {"Remote_Desktop", "a,,b"}) {
        policy =
            mcp::read_server_policy_text(std::string("host.onlineMcpDeniedTools=") + bad + "\n");
        EXPECT_EQ(policy.online_denied_tools, mcp::default_online_denied_tools()) << bad;
        EXPECT_TRUE(policy.online_denied_tools_present);
        EXPECT_FALSE(policy.online_denied_tools_configured);
    }
    EXPECT_EQ(mcp::format_online_denied_tools({"a", "b_2"}), "a,b_2");
    EXPECT_FALSE(mcp::parse_online_denied_tools("a,a"));
}

TEST(ServerPolicy, LaunchLists) {
    auto names = mcp::parse_ai_mcp_launch_process_list(" Notepad.EXE ; notepad,calc.exe");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"notepad", "calc"}));
    EXPECT_FALSE(mcp::parse_ai_mcp_launch_process_list("C:\\Windows\\notepad.exe"));
    EXPECT_FALSE(mcp::parse_ai_mcp_launch_process_list("a*"));
    EXPECT_FALSE(mcp::parse_ai_mcp_launch_process_list(".exe"));
    EXPECT_FALSE(mcp::parse_ai_mcp_launch_process_list(std::string(8193, 'a')));
    EXPECT_TRUE(mcp::parse_ai_mcp_launch_process_list(" ;, ")->empty());

    auto policy =
        mcp::read_server_policy_text("host.aiMcpLaunchAllowlist=a\nhost.aiMcpLaunchAllowlist=b\n");
    EXPECT_FALSE(policy.ai_mcp_launch_lists_valid);
    EXPECT_EQ(policy.ai_mcp_launch_allowlist, "b");
}

TEST(LanguageOverride, ReadAndStore) {
    test::TempStateDir state;
    EXPECT_EQ(load_local_ui_language_override(), "");
    EXPECT_EQ(read_local_ui_language_override_text("ui.languageOverride=EN\n"), "");
    EXPECT_EQ(read_local_ui_language_override_text("ui.languageOverride=ja\r\n"), "ja");

    state.write("settings.conf", "ui.languageOverride=ja\nhost.fps=30\r\nui.languageOverride=ko\n");
    EXPECT_EQ(load_local_ui_language_override(), "ko");
    EXPECT_FALSE(set_local_ui_language_override("de"));
    EXPECT_FALSE(set_local_ui_language_override("EN"));
    ASSERT_TRUE(set_local_ui_language_override("en"));
    EXPECT_EQ(state.read("settings.conf"), "host.fps=30\r\nui.languageOverride=en\n");
    ASSERT_TRUE(set_local_ui_language_override(""));
    EXPECT_EQ(state.read("settings.conf"), "host.fps=30\r\nui.languageOverride=\n");
    EXPECT_EQ(load_local_ui_language_override(), "");
}

}  // namespace
}  // namespace tolm
