#include "app/settings/login/saved_login.h"

#include <gtest/gtest.h>

#include "app/settings/login/protected_data.h"
#include "app/settings/login/saved_login_access.h"
#include "app/settings/temp_state_dir.h"

namespace tolm {
namespace {

std::string protected_token(const std::string& token) {
    auto stored = stored_auth_token_value(token);
    EXPECT_TRUE(stored.has_value());
    return stored.value_or("");
}

TEST(ProtectedToken, RoundTripPlainAndTampered) {
    test::TempStateDir state;
    const auto sealed = platform::protect_user_value("secret-token");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find("secret-token"), std::string::npos);
    EXPECT_EQ(sealed->find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(sealed->rfind(platform::kProtectedPrefix, 0), 0u);

    auto opened = platform::unprotect_user_value(*sealed);
    EXPECT_EQ(opened.status, platform::UnprotectStatus::opened);
    EXPECT_EQ(opened.value, "secret-token");

    opened = platform::unprotect_user_value("legacy-plain");
    EXPECT_EQ(opened.status, platform::UnprotectStatus::plain);
    EXPECT_EQ(opened.value, "legacy-plain");

    std::string tampered = *sealed;
    tampered[tampered.size() - 6] = tampered[tampered.size() - 6] == 'A' ? 'B' : 'A';
    for (const std::string& bad : {tampered, std::string(platform::kProtectedPrefix) + "!!!",
                                   std::string(platform::kProtectedPrefix)}) {
        opened = platform::unprotect_user_value(bad);
        EXPECT_EQ(opened.status, platform::UnprotectStatus::unreadable) << bad;
        EXPECT_TRUE(opened.value.empty());
    }
    EXPECT_EQ(std::filesystem::status(state.path() / "user-data.key").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SavedLogin, NoFile) {
    test::TempStateDir state;
    EXPECT_FALSE(saved_login_expired());
    std::string token = "x";
    EXPECT_TRUE(read_saved_auth_token(token));
    EXPECT_TRUE(token.empty());
    EXPECT_EQ(replace_saved_auth_token("a", "b"), SavedAuthTokenReplaceResult::token_changed);
    EXPECT_TRUE(expire_saved_login("anything"));
    EXPECT_EQ(state.read("settings.conf"), "auth.token=\nauth.expired=1\n");
    EXPECT_TRUE(saved_login_expired());
}

TEST(SavedLogin, ReplaceIsCompareAndSwap) {
    test::TempStateDir state;
    state.write("settings.conf", "auth.email=a@b.c\r\nhost.fps=30\r\nauth.token=old\r\n");
    std::string token;
    ASSERT_TRUE(read_saved_auth_token(token));
    EXPECT_EQ(token, "old") << "a legacy plain token reads as itself";

    EXPECT_EQ(replace_saved_auth_token("other", "new"), SavedAuthTokenReplaceResult::token_changed);
    EXPECT_EQ(replace_saved_auth_token("old", "new"), SavedAuthTokenReplaceResult::replaced);
    const auto text = state.read("settings.conf");
    EXPECT_EQ(text.rfind("auth.email=a@b.c\r\nhost.fps=30\r\nauth.token=dpapi:v1:", 0), 0u) << text;
    EXPECT_EQ(text.find("new"), std::string::npos) << "stored protected";
    EXPECT_TRUE(text.ends_with("\nauth.expired=0\n"));
    ASSERT_TRUE(read_saved_auth_token(token));
    EXPECT_EQ(token, "new");

    for (const std::string& bad : {std::string(), std::string("a\nb"), std::string("a\rb"),
                                   std::string("a\0b", 3), std::string(16385, 't')})
        EXPECT_EQ(replace_saved_auth_token("new", bad), SavedAuthTokenReplaceResult::failed);
    EXPECT_EQ(replace_saved_auth_token("new", std::string(16384, 't')),
              SavedAuthTokenReplaceResult::replaced);
}

TEST(SavedLogin, ExpiryOnlyForTheFailedToken) {
    test::TempStateDir state;
    state.write("settings.conf", "auth.email=a@b.c\nauth.token=" + protected_token("t1") +
                                     "\nauth.expired=0\nui.themeMode=dark\n");
    EXPECT_FALSE(expire_saved_login("t0"));
    EXPECT_FALSE(saved_login_expired());
    EXPECT_TRUE(expire_saved_login("t1"));
    EXPECT_EQ(state.read("settings.conf"),
              "auth.email=a@b.c\nui.themeMode=dark\nauth.token=\nauth.expired=1\n");
    EXPECT_TRUE(saved_login_expired());
    EXPECT_EQ(replace_saved_auth_token("t1", "t2"), SavedAuthTokenReplaceResult::token_changed)
        << "an expired login never comes back";
}

TEST(SavedLogin, TokenReadingRules) {
    test::TempStateDir state;
    struct Case {
        std::string text;
        bool ok;
        std::string token;
        bool expired;
    } cases[] = {
        {"auth.expired=1\nauth.token=tok\n", true, "", false},
        {"auth.expired=1\nauth.expired=0\nauth.token=\n", true, "", false},
        {"auth.token=a\nauth.token=a\n", true, "a", false},
        {"auth.token=a\nauth.token=b\n", false, "", false},
        {"auth.token=" + std::string(platform::kProtectedPrefix) + "AAAA\n", true, "", false},
        {"auth.token=x\n" + std::string(65537, 'y') + "\n", false, "", false},
    };
    for (const auto& c : cases) {
        state.write("settings.conf", c.text);
        std::string token = "stale";
        EXPECT_EQ(read_saved_auth_token(token), c.ok) << c.text.substr(0, 60);
        EXPECT_EQ(token, c.token) << c.text.substr(0, 60);
    }
    state.write("settings.conf", "auth.expired=1\nauth.expired=0\nauth.token=\n");
    EXPECT_FALSE(saved_login_expired()) << "the last expired line counts here";
}

// Drives the identity rows that Linux has no real counterpart for.
class FakeIdentity : public platform::IdentityProvider {
  public:
    std::optional<platform::WindowsExecutionIdentity> process;
    platform::ThreadTokenState thread;
    std::uint32_t console = 1, session = 1;
    std::optional<std::string> owner;
    std::optional<platform::WindowsExecutionIdentity> process_identity() override {
        return process;
    }
    platform::ThreadTokenState thread_token() override { return thread; }
    std::uint32_t active_console_session() override { return console; }
    std::uint32_t process_session() override { return session; }
    std::optional<std::filesystem::path> user_state_dir() override { return std::nullopt; }
    std::optional<std::string> owner_sid(const std::filesystem::path&) override { return owner; }
};

TEST(SavedLoginAccess, IdentityRows) {
    test::TempStateDir state;
    using Kind = platform::WindowsExecutionKind;
    const platform::WindowsExecutionIdentity user{Kind::standard_user, "uid:1000"};
    const platform::WindowsExecutionIdentity system{Kind::local_system, "S-1-5-18"};
    auto fake = std::make_shared<FakeIdentity>();
    platform::set_identity_provider(fake);

    fake->process = user;
    EXPECT_TRUE(platform::windows_saved_login_access_allowed()) << "no thread token";

    fake->thread = {false, true,
                    platform::WindowsExecutionIdentity{Kind::elevated_user, "uid:1000"}, true, 1};
    EXPECT_FALSE(platform::windows_saved_login_access_allowed()) << "kind differs";
    fake->thread.identity = user;
    EXPECT_TRUE(platform::windows_saved_login_access_allowed());
    fake->thread.impersonation_level_ok = false;
    EXPECT_FALSE(platform::windows_saved_login_access_allowed()) << "identification level";

    platform::set_identity_provider(fake);
    fake->process = system;
    fake->thread = {};
    EXPECT_FALSE(platform::windows_saved_login_access_allowed()) << "system without a user";
    ::unsetenv("TOLM_HOST_USER_SID");
    fake->thread = {false, true, user, true, 1};
    EXPECT_FALSE(platform::windows_saved_login_access_allowed()) << "no TOLM_HOST_USER_SID";
    ::setenv("TOLM_HOST_USER_SID", "uid:1000", 1);
    fake->owner = "uid:1000";
    EXPECT_TRUE(platform::windows_saved_login_access_allowed());
    fake->owner = "uid:1001";
    EXPECT_FALSE(platform::windows_saved_login_access_allowed()) << "state folder of another user";
    fake->owner = "uid:1000";
    fake->console = 2;
    EXPECT_FALSE(platform::windows_saved_login_access_allowed()) << "not the console session";
    fake->console = 1;
    fake->thread.session_id = 0;
    EXPECT_FALSE(platform::windows_saved_login_access_allowed()) << "session 0";

    std::string token;
    EXPECT_FALSE(read_saved_auth_token(token));
    EXPECT_FALSE(expire_saved_login(""));
    EXPECT_FALSE(std::filesystem::exists(state.path() / "settings.conf"));
    ::unsetenv("TOLM_HOST_USER_SID");
    platform::set_identity_provider(nullptr);
    EXPECT_TRUE(platform::windows_saved_login_access_allowed());
}

}  // namespace
}  // namespace tolm
