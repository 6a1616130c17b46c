#include "app/settings/app_settings/app_settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/settings/login/saved_login.h"
#include "app/settings/platform_policy/platform_settings_policy.h"
#include "app/settings/temp_state_dir.h"

namespace tolm {
namespace {

AppSettingsSnapshot loaded_from(const test::TempStateDir& state, const std::string& text) {
    state.write("settings.conf", text);
    AppSettingsSnapshot s;
    load_app_settings(s);
    return s;
}

std::string rendered(const AppSettingsSnapshot& s, std::string_view backend = "https://b",
                     bool confirm = false) {
    std::string out;
    EXPECT_TRUE(render_app_settings_locked(s, backend, confirm, out));
    return out;
}

TEST(AppSettingsLoad, NoFileAppliesThePlatformRules) {
    test::TempStateDir state;
    AppSettingsSnapshot s;
    s.host.enable_mcp_server = true;
    load_app_settings(s);
    EXPECT_EQ(s.host.name, platform_hostname().empty() ? "Pellaro Host" : platform_hostname());
    EXPECT_FALSE(s.host.enable_mcp_server || s.host.enable_remote_terminal);
    EXPECT_FALSE(s.input.enable_vsync) << "vsync is not forced without a file";
    EXPECT_FALSE(std::filesystem::exists(state.path() / "settings.conf"));
}

TEST(AppSettingsLoad, ValueReadersAndRanges) {
    test::TempStateDir state;
    using Get = std::function<std::string(const AppSettingsSnapshot&)>;
    const Get width = [](auto& s) { return std::to_string(s.host.width); };
    const Get height = [](auto& s) { return std::to_string(s.host.height); };
    const Get fps = [](auto& s) { return std::to_string(s.host.fps); };
    const Get bitrate = [](auto& s) { return std::to_string(s.host.bitrate_kbps); };
    const Get codec = [](auto& s) { return s.host.video_codec; };
    const Get channels = [](auto& s) { return std::to_string(s.host.audio_channels); };
    const Get audio_codec = [](auto& s) { return s.host.preferred_audio_codec; };
    const Get timeout = [](auto& s) { return std::to_string(s.host.exclusive_mouse_timeout_ms); };
    const Get max_qp = [](auto& s) { return std::to_string(s.host.nvenc_max_qp); };
    const Get upnp = [](auto& s) { return std::to_string(s.host.enable_upnp); };
    const Get exclusive = [](auto& s) { return std::to_string(s.host.exclusive_mouse_control); };
    const Get theme = [](auto& s) { return s.theme_mode; };
    const Get name = [](auto& s) { return s.host.name; };
    const Get upscaling = [](auto& s) {
        return s.input.experimental_upscaling ? std::to_string(*s.input.experimental_upscaling)
                                              : std::string("unset");
    };
    const Get layout = [](auto& s) { return s.host.controller_layout; };
    struct Case {
        std::string line;
        Get get;
        std::string expected;
    } cases[] = {
        {"host.width=319", width, "1920"},
        {"host.width=320", width, "320"},
        {"host.width= 640px", width, "640"},
        {"host.width=", width, "1920"},
        {"host.height=8193", height, "1080"},
        {"host.fps=0", fps, "60"},
        {"host.fps=99999999999", fps, "60"},
        {"host.bitrateKbps=999", bitrate, "10000"},
        {"host.bitrateKbps=500000", bitrate, "500000"},
        {"host.videoCodec=", codec, "hevc"},
        {"host.audioChannels=4", channels, "0"},
        {"host.audioChannels=6", channels, "6"},
        {"host.audioChannels=13", channels, "0"},
        {"host.preferredAudioCodec=AC3", audio_codec, "ac3"},
        {"host.preferredAudioCodec=aac", audio_codec, "opus"},
        {"host.exclusiveMouseTimeoutMs=50", timeout, "100"},
        {"host.exclusiveMouseTimeoutMs=20000", timeout, "10000"},
        {"host.exclusiveMouseTimeoutMs=abc", timeout, "100"},
        {"host.nvencMaxQp=52", max_qp, "51"},
        {"host.nvencMaxQp=+3", max_qp, "51"},
        {"host.nvencMaxQp=0", max_qp, "0"},
        {"host.enableUpnp=OFF", upnp, "0"},
        {"host.enableUpnp=enabled", upnp, "1"},
        {"host.exclusiveMouseControl=Yes", exclusive, "1"},
        {"host.exclusiveMouseControl=enabled", exclusive, "0"},
        {"ui.themeMode=DARK", theme, "dark"},
        {"ui.themeMode=blue", theme, "system"},
        {"host.name=", name, platform_hostname().empty() ? "Pellaro Host" : platform_hostname()},
        {"host.name=Desk=1", name, "Desk=1"},
        {"client.experimentalUpscaling=maybe", upscaling, "0"},
        {"host.controllerLayout=DS4", layout, "auto"},
        {"host.controllerLayout=ds4", layout, "ds4"},
    };
    for (const auto& c : cases) {
        auto s = loaded_from(state, c.line + "\r\n");
        EXPECT_EQ(c.get(s), c.expected) << c.line;
    }
    auto s = loaded_from(state, "host.enableUpnp=0\nhost.enableUpnp=TRUE\n");
    EXPECT_TRUE(s.host.enable_upnp) << "last line wins";
}

TEST(AppSettingsLoad, AfterTheLoopRules) {
    test::TempStateDir state;
    auto s = loaded_from(state, "client.enableVsync=0\n");
    EXPECT_TRUE(s.input.enable_vsync) << "older files get the platform default";
    s = loaded_from(state, "client.enableVsync=0\nclient.vsyncDefaultPolicyVersion=1\n");
    EXPECT_FALSE(s.input.enable_vsync);

    s = loaded_from(state,
                    "host.outputName=DP-1\nhost.displayNativeId=7\n"
                    "host.displaySelectionPlatform=MacOS\n");
    EXPECT_TRUE(s.host.output_name.empty());
    EXPECT_EQ(s.host.display_native_id, 0u);
    s = loaded_from(state, "host.outputName=DP-1\nhost.displaySelectionPlatform=\n");
    EXPECT_EQ(s.host.output_name, "DP-1");
    s = loaded_from(state,
                    "host.captureSource=window\nhost.captureWindowId=9\n"
                    "host.captureSelectionPlatform=linux\n");
    EXPECT_EQ(s.host.capture_source, "display");

    s = loaded_from(state, "hotkey.disconnect=Ctrl+Alt+Q\nhotkey.fullscreen=Ctrl+Alt+Q\n");
    EXPECT_EQ(s.input.hotkeys, platform::HotkeySettings{}) << "a duplicate resets all";
    s = loaded_from(state, "hotkey.disconnect=Ctrl+Alt+Q\nhotkey.fullscreen=bogus\n");
    EXPECT_EQ(platform::hotkey_text(s.input.hotkeys[platform::HotkeyAction::disconnect]),
              "Ctrl+Alt+Q");

    s = loaded_from(state,
                    "host.enableInput=0\nhost.enableKeyboardInput=0\n"
                    "host.enableMouseInput=0\nhost.enableControllerInput=1\n");
    EXPECT_TRUE(s.host.enable_input);
    s = loaded_from(state, "host.enableMcpServer=1\nhost.enableRemoteTerminal=1\n");
    EXPECT_FALSE(s.host.enable_mcp_server || s.host.enable_remote_terminal) << "no consent";
}

TEST(AppSettingsSave, RoundTripOfEverySetting) {
    test::TempStateDir state;
    AppSettingsSnapshot s;
    auto& h = s.host;
    h.name = "Studio";
    h.width = 2560;
    h.height = 1440;
    h.fps = 120;
    h.software_encoding_fps = 24;
    h.bitrate_kbps = 42000;
    h.audio_capture_mode = "application";
    h.audio_channels = 8;
    h.preferred_audio_codec = "eac3";
    h.rate_control_policy = "cbr";
    h.output_name = "DP-2";
    h.display_native_id = 1234567890123ull;
    h.capture_source = "window";
    h.capture_window_id = 77;
    h.capture_region_width = 800;
    h.bind_address = "10.0.0.2";
    h.listen_port = 50000;
    h.video_codec = "av1";
    h.enable_audio = false;
    h.exclusive_mouse_control = true;
    h.exclusive_mouse_timeout_ms = 2500;
    h.controller_layout = "xbox360";
    h.nvenc_lookahead_depth = 16;
    h.nvenc_max_qp = 40;
    h.enable_upnp = false;
    h.vt_realtime = false;  // this platform resets the other platform's group
    auto& in = s.input;
    in.swap_mouse_buttons = true;
    in.gamepad_mouse_profile = "fast";
    in.audio_latency_profile = "stable";
    in.audio_output_device_id = 4000000000u;
    in.gpu_presentation_mode = "direct";
    in.stream_bitrate_kbps = 30000;
    in.stream_video_codec = "h264";
    in.stream_yuv444 = false;
    in.stream_ten_bit_sdr = true;
    in.experimental_interpolation = true;
    in.video_interpolation_revision = 5;
    in.preferred_display_index = 3;
    in.stats_metrics_mask = 0x0F0F;
    in.hotkeys[platform::HotkeyAction::alt_tab] = {};
    in.hotkeys[platform::HotkeyAction::fullscreen] = {0x70, platform::kHotkeyCtrl};
    s.host_service_enabled = true;
    s.log_mode = true;
    s.theme_mode = "light";
    s.auth_email = "me@example.com";
    s.auth_token = "token-1";

    ASSERT_TRUE(save_app_settings(s, "https://backend", true));
    const auto first = state.read("settings.conf");
    EXPECT_NE(first.find("client.vsyncDefaultPolicyVersion=1\n"), std::string::npos);
    EXPECT_EQ(first.find("token-1"), std::string::npos) << "the token is stored protected";
    EXPECT_TRUE(first.ends_with("auth.expired=0\n"));

    AppSettingsSnapshot back;
    load_app_settings(back);
    EXPECT_EQ(back.auth_token, "token-1");
    EXPECT_EQ(back.host.name, "Studio");
    EXPECT_EQ(back.host.capture_source, "window");
    EXPECT_EQ(back.input.stream_yuv444, std::optional<bool>(false));
    EXPECT_EQ(back.input.hotkeys, in.hotkeys);
    ASSERT_TRUE(save_app_settings(back, "https://backend"));
    // The sealed token differs by its random nonce; everything else is equal.
    const auto without_token = [](std::string text) {
        const auto at = text.find("auth.token=");
        return text.erase(at, text.find('\n', at) - at);
    };
    EXPECT_EQ(without_token(state.read("settings.conf")), without_token(first))
        << "load and save keep every value";
}

TEST(AppSettingsSave, ValuesCannotInjectLines) {
    test::TempStateDir state;
    AppSettingsSnapshot s;
    s.host.name = "Desk\nauth.expired=1\r\nauth.token=evil";
    s.auth_email = "a@b.c\nauth.token=evil";
    s.auth_token = "tok";
    ASSERT_TRUE(save_app_settings(s, "https://b", true));
    const auto text = state.read("settings.conf");
    EXPECT_NE(text.find("host.name=Deskauth.expired=1auth.token=evil\n"), std::string::npos);
    std::size_t token_lines = 0;
    for (std::size_t at = 0; (at = text.find("\nauth.token=", at)) != std::string::npos; ++at)
        ++token_lines;
    EXPECT_EQ(token_lines, 1u);
    std::string token;
    ASSERT_TRUE(read_saved_auth_token(token));
    EXPECT_EQ(token, "tok");
}

TEST(AppSettingsSave, AuthenticationRules) {
    test::TempStateDir state;
    AppSettingsSnapshot s;
    s.auth_email = "new@b.c";
    s.auth_token = "mine";
    state.write("settings.conf", "auth.email=old@b.c\nauth.token=\nauth.expired=1\n");
    auto text = rendered(s);
    EXPECT_NE(text.find("auth.email=old@b.c\nauth.token=\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("auth.expired=1\n"));

    state.write("settings.conf", "auth.email=other@b.c\nauth.token=theirs\nauth.expired=0\n");
    AppSettingsSnapshot loaded;
    text = rendered(s);
    state.write("settings.conf", text);
    load_app_settings(loaded);
    EXPECT_EQ(loaded.auth_token, "theirs") << "a newer saved token is never replaced";
    EXPECT_EQ(loaded.auth_email, "other@b.c");

    text = rendered(s, "");
    EXPECT_EQ(text.find("auth.email="), std::string::npos) << "no backend, no auth lines";
    EXPECT_EQ(text.find("auth.token="), std::string::npos);

    std::string out;
    s.auth_token.clear();
    EXPECT_FALSE(render_app_settings_locked(s, "https://b", true, out));
    s.auth_token = "x";
    s.input.hotkeys[platform::HotkeyAction::disconnect] =
        s.input.hotkeys[platform::HotkeyAction::mouse_mode];
    EXPECT_FALSE(render_app_settings_locked(s, "https://b", false, out));
}

TEST(AppSettingsSave, CarriesOtherOwnersKeys) {
    test::TempStateDir state;
    state.write("settings.conf",
                "ui.languageOverride=ja\nhost.aiMcpLaunchAllowlist=notepad\r\n"
                "host.mcpExplicitlyDisabled=1\nhost.mcpStopEpoch=e7\nunknown.key=1\n"
                "host.onlineMcpDeniedTools=\n");
    const auto text = rendered(AppSettingsSnapshot{});
    EXPECT_NE(text.find("ui.languageOverride=ja\n"), std::string::npos);
    EXPECT_NE(text.find("host.aiMcpLaunchAllowlist=notepad\n"), std::string::npos);
    EXPECT_NE(text.find("host.mcpExplicitlyDisabled=1\nhost.mcpStopEpoch=e7\n"), std::string::npos);
    EXPECT_NE(text.find("host.onlineMcpDeniedTools=\n"), std::string::npos);
    EXPECT_EQ(text.find("unknown.key"), std::string::npos);

    state.write("settings.conf", "host.aiMcpLaunchBlocklist=calc");
    std::string out;
    EXPECT_FALSE(render_app_settings_locked(AppSettingsSnapshot{}, "", false, out))
        << "a launch-list line cut short is not carried half-read";
}

TEST(AppSettingsSave, StreamSessionWritesTheInterfaceOwnedValuesBack) {
    test::TempStateDir state;
    state.write("settings.conf",
                "host.controllerLayout=ds4\nhotkey.alt_tab=Ctrl+Alt+T\nhostServiceEnabled=0\n"
                "host.softwareEncodingFps=99\n");
    ::setenv("TOLM_STREAM_SESSION", "1", 1);
    AppSettingsSnapshot s;
    s.host.controller_layout = "xbox360";
    s.host_service_enabled = true;
    const auto text = rendered(s);
    ::unsetenv("TOLM_STREAM_SESSION");
    EXPECT_NE(text.find("host.controllerLayout=ds4\n"), std::string::npos);
    EXPECT_NE(text.find("hotkey.alt_tab=Ctrl+Alt+T\n"), std::string::npos);
    EXPECT_NE(text.find("hostServiceEnabled=0\n"), std::string::npos);
    EXPECT_NE(text.find("host.softwareEncodingFps=30\n"), std::string::npos);
}

}  // namespace
}  // namespace tolm
