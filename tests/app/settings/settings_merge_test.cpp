#include "app/settings/app_settings/settings_merge.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "app/settings/login/saved_login.h"
#include "app/settings/temp_state_dir.h"

namespace tolm {
namespace {

AppSettingsSnapshot saved_start(const test::TempStateDir& state) {
    AppSettingsSnapshot s;
    EXPECT_TRUE(save_app_settings(s, ""));
    AppSettingsSnapshot loaded;
    load_app_settings(loaded);
    (void)state;
    return loaded;
}

// Runs `work` in a child process and returns its exit status.
pid_t spawn(const std::function<bool()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work() ? 0 : 1);
    return pid;
}

bool exited_ok(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SettingsMerge, TwoProcessesKeepEachOthersChanges) {
    test::TempStateDir state;
    const auto start = saved_start(state);
    for (int round = 0; round < 5; ++round) {
        auto a = start, b = start;
        a.host.fps = static_cast<std::uint16_t>(30 + round);
        b.host.bitrate_kbps = 20000u + static_cast<std::uint32_t>(round);
        const auto pa =
            spawn([&] { return save_app_settings_changes(start, a, "", false, false); });
        const auto pb =
            spawn([&] { return save_app_settings_changes(start, b, "", false, false); });
        ASSERT_TRUE(exited_ok(pa));
        ASSERT_TRUE(exited_ok(pb));
        AppSettingsSnapshot back;
        load_app_settings(back);
        EXPECT_EQ(back.host.fps, 30 + round);
        EXPECT_EQ(back.host.bitrate_kbps, 20000u + round);
    }
}

TEST(SettingsMerge, KeepsForeignLinesAndAppendsMissingKeys) {
    test::TempStateDir state;
    const auto start = saved_start(state);
    auto text = state.read("settings.conf");
    text.erase(text.find("host.width=1920\n"), 16);
    text = "# remark\nunknown.key=7\n" + text + "host.fps=60\n";
    state.write("settings.conf", text);

    auto current = start;
    current.host.fps = 90;
    ASSERT_TRUE(save_app_settings_changes(start, current, "", false, false));
    const auto merged = state.read("settings.conf");
    EXPECT_EQ(merged.rfind("# remark\nunknown.key=7\n", 0), 0u) << merged.substr(0, 80);
    EXPECT_NE(merged.find("host.width=1920\n"), std::string::npos) << "missing key appended";
    EXPECT_NE(merged.find("host.fps=90\n"), std::string::npos);
    EXPECT_NE(merged.find("host.fps=60\n"), std::string::npos) << "only the first line changes";
}

TEST(SettingsMerge, RemovedConditionalKeysAndSignOut) {
    test::TempStateDir state;
    auto start = saved_start(state);
    start.input.stream_yuv444 = true;
    start.auth_email = "a@b.c";
    start.auth_token = "tok";
    ASSERT_TRUE(save_app_settings(start, "https://b", true));
    ASSERT_NE(state.read("settings.conf").find("client.streamYuv444=1"), std::string::npos);

    auto current = start;
    current.input.stream_yuv444.reset();
    current.auth_token.clear();
    current.auth_email.clear();
    EXPECT_FALSE(save_app_settings_changes(start, current, "https://b", false, false,
                                           std::string("someone-else")));
    ASSERT_TRUE(
        save_app_settings_changes(start, current, "https://b", false, false, std::string("tok")));
    const auto text = state.read("settings.conf");
    EXPECT_EQ(text.find("client.streamYuv444"), std::string::npos);
    EXPECT_EQ(text.find("auth.token"), std::string::npos);
    EXPECT_EQ(text.find("auth.email"), std::string::npos);
    EXPECT_TRUE(text.ends_with("auth.expired=0\n"));
}

TEST(SettingsMerge, ConfirmedSignInIsStoredAndChecked) {
    test::TempStateDir state;
    const auto start = saved_start(state);
    auto current = start;
    current.auth_email = "me@b.c";
    current.auth_token = "new-token";
    EXPECT_FALSE(save_app_settings_changes(start, current, "", true, false)) << "no backend";
    auto bad = current;
    bad.auth_email = "me@b.c\nauth.token=x";
    EXPECT_FALSE(save_app_settings_changes(start, bad, "https://b", true, false));
    ASSERT_TRUE(save_app_settings_changes(start, current, "https://b", true, false));
    std::string token;
    ASSERT_TRUE(read_saved_auth_token(token));
    EXPECT_EQ(token, "new-token");
}

TEST(SettingsMerge, ConfirmedAuthenticationWriterPutsAuthFirst) {
    test::TempStateDir state;
    AppSettingsSnapshot s;
    s.auth_email = "me@b.c";
    s.auth_token = "t";
    const auto path = state.path() / "settings.conf";
    ASSERT_TRUE(write_confirmed_authentication_locked(
        path, "a=1\r\nauth.token=old\nremark\nauth.expired=1\nlast=2", s));
    const auto text = state.read("settings.conf");
    EXPECT_EQ(text.rfind("auth.email=me@b.c\nauth.token=dpapi:v1:", 0), 0u);
    EXPECT_TRUE(text.ends_with("\nauth.expired=0\na=1\r\nremark\nlast=2")) << text;
}

TEST(SettingsMerge, RevisionGuardKeepsAnotherProcessesNewerChoice) {
    test::TempStateDir state;
    const auto start = saved_start(state);
    ASSERT_TRUE(save_video_effect_preference("upscaling", false));  // revision 1 meanwhile
    auto current = start;
    current.input.experimental_upscaling = true;
    ASSERT_TRUE(save_app_settings_changes(start, current, "", false, true));
    EXPECT_NE(state.read("settings.conf").find("client.experimentalUpscaling=0\n"),
              std::string::npos);
    ASSERT_TRUE(save_app_settings_changes(start, current, "", false, false));
    EXPECT_NE(state.read("settings.conf").find("client.experimentalUpscaling=1\n"),
              std::string::npos);
}

TEST(SettingsMerge, VideoEffectRevisions) {
    test::TempStateDir state;
    ASSERT_TRUE(save_video_effect_preference("upscaling", true));
    EXPECT_EQ(state.read("settings.conf"),
              "client.experimentalUpscaling=1\nclient.videoUpscalingRevision=1\n");
    state.write("settings.conf", "client.videoInterpolationRevision=7\n");
    ASSERT_TRUE(save_video_effect_preference("interpolation", false));
    EXPECT_EQ(state.read("settings.conf"),
              "client.videoInterpolationRevision=8\nclient.experimentalInterpolation=0\n");
    state.write("settings.conf", "client.videoVendorSuperResolutionRevision=x\n");
    EXPECT_FALSE(save_video_effect_preference("vendor", true));
    EXPECT_FALSE(save_video_effect_preference("sharpen", true));
}

}  // namespace
}  // namespace tolm
