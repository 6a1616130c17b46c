#include <gtest/gtest.h>

#include "app/settings/records/client_config.h"
#include "app/settings/records/client_status.h"
#include "app/settings/records/host_config.h"

namespace tolm {
namespace {

TEST(HostConfigRecord, DefaultsDescribeAStandardHost) {
    const host::HostConfig c;
    EXPECT_EQ(c.name, "Pellaro Host");
    EXPECT_EQ(c.listen_port, 48000);
    EXPECT_EQ(c.width, 1920);
    EXPECT_EQ(c.height, 1080);
    EXPECT_EQ(c.fps, 60);
    EXPECT_EQ(c.video_codec, "h264");
    EXPECT_EQ(c.bitrate_kbps, 10000u);
    EXPECT_EQ(c.preferred_audio_codec, "opus");
    EXPECT_EQ(c.audio_bitrate_kbps, 96u);
    EXPECT_EQ(c.fec_percent, 10);
    EXPECT_TRUE(c.enable_upnp && c.enable_mdns && c.enable_echo_cancellation);
    EXPECT_TRUE(c.enable_input && c.enable_keyboard_input && c.enable_mouse_input &&
                c.enable_controller_input);
    EXPECT_EQ(c.transport_profile, "bud");
    EXPECT_EQ(c.media_path, "bridge");
    EXPECT_EQ(c.stun_port, 3478);
    EXPECT_FALSE(c.stun_server.empty());
}

TEST(HostConfigRecord, CopiesCarryTheCallableSlot) {
    host::HostConfig empty;
    host::HostConfig copy = empty;
    EXPECT_FALSE(copy.callback);

    int calls = 0;
    host::HostConfig with;
    with.callback = [&calls] { ++calls; };
    host::HostConfig copied = with;
    host::HostConfig moved = std::move(with);
    copied.callback();
    moved.callback();
    EXPECT_EQ(calls, 2);
}

TEST(HostConfigRecord, AudioChannelsOutsideTheKnownCountsAreAutomatic) {
    for (auto [in, out] :
         {std::pair{4u, 0}, {2u, 2}, {6u, 6}, {8u, 8}, {12u, 12}, {7u, 0}, {300u, 0}})
        EXPECT_EQ(host::normalize_audio_channels(in), out) << in;
}

TEST(HostConfigRecord, PrelogonAndTermsRestrictTheStartedHost) {
    host::HostConfig c;
    c.service_prelogon = true;
    c.ai_remote_access_terms_accepted = true;
    c.enable_remote_terminal = true;
    c.enable_hdr = true;
    host::apply_host_start_restrictions(c);
    EXPECT_FALSE(c.enable_remote_terminal);
    EXPECT_FALSE(c.enable_audio);
    EXPECT_FALSE(c.enable_hdr);
    EXPECT_FALSE(c.change_display_mode);
    EXPECT_FALSE(c.auto_virtual_display);
    EXPECT_TRUE(c.enable_video) << "video still flows before log-on";

    host::HostConfig terms;
    terms.enable_mcp_server = true;
    terms.enable_remote_terminal = true;
    host::apply_host_start_restrictions(terms);
    EXPECT_FALSE(terms.enable_mcp_server);
    EXPECT_FALSE(terms.enable_remote_terminal);
    EXPECT_TRUE(terms.enable_audio);
}

TEST(HostConfigRecord, TransportStartFixesProfileAndMediaPath) {
    host::HostConfig c;
    c.transport_profile = "legacy";
    host::apply_host_transport_start(c, false);
    EXPECT_EQ(c.transport_profile, "bud");
    EXPECT_EQ(c.media_path, "pump");
    EXPECT_TRUE(c.bud_product_audio && c.bud_product_input && c.bud_product_control &&
                c.bud_diagnostic_adapter);
    host::apply_host_transport_start(c, true);
    EXPECT_EQ(c.media_path, "bridge");
    EXPECT_FALSE(c.bud_product_audio);
}

TEST(HostConfigRecord, ExpectedDisplayBindingAndMatching) {
    host::HostDisplaySnapshot display;
    display.id = "id-1";
    display.key2 = "k2";
    display.key3 = "k3";
    host::HostDisplaySnapshot other = display;
    other.id = "id-2";
    host::HostConfig c;
    EXPECT_FALSE(host::host_config_has_expected_display_identity(c));
    EXPECT_TRUE(host::host_display_matches_expected(c, other));
    host::host_config_bind_expected_display(c, display);
    EXPECT_TRUE(host::host_config_has_expected_display_identity(c));
    EXPECT_TRUE(host::host_display_matches_expected(c, display));
    EXPECT_FALSE(host::host_display_matches_expected(c, other));
    c.expected_display_id.clear();
    EXPECT_TRUE(host::host_display_matches_expected(c, other)) << "empty texts match anything";

    host::HostConfig window;
    window.capture_source = "window";
    host::host_config_bind_expected_display(window, display);
    EXPECT_TRUE(window.expected_display_id.empty() && window.expected_display_key2.empty());
    EXPECT_FALSE(host::host_config_has_expected_display_identity(window));
    window.expected_display_id = "id-1";
    EXPECT_TRUE(host::host_display_matches_expected(window, other));
}

TEST(HostConfigRecord, NativeResolutionNeedsAPhysicalWholeDisplay) {
    host::HostDisplaySnapshot display;
    display.physical = true;
    display.width = 1920;
    display.height = 1080;
    display.native_width = 2560;
    display.native_height = 1440;
    display.refresh_rate_hz = 144;
    host::HostConfig c;
    std::string error;
    EXPECT_TRUE(host::host_config_resolve_native_resolution(c, display, error));
    EXPECT_EQ(c.width, 1920) << "nothing happens without native_resolution";
    c.native_resolution = true;
    ASSERT_TRUE(host::host_config_resolve_native_resolution(c, display, error));
    EXPECT_EQ(c.width, 2560);
    EXPECT_EQ(c.height, 1440);
    EXPECT_EQ(c.display_refresh_rate_hz, 144);
    EXPECT_FALSE(c.change_display_mode);

    const auto refused = [&](auto change) {
        host::HostConfig config;
        config.native_resolution = true;
        auto snapshot = display;
        change(config, snapshot);
        std::string why;
        const bool ok = host::host_config_resolve_native_resolution(config, snapshot, why);
        return !ok && why == "native resolution requires a physical full-display capture";
    };
    EXPECT_TRUE(refused([](auto&, auto& d) { d.physical = false; }));
    EXPECT_TRUE(refused([](auto&, auto& d) { d.id = "pellaro:gdi-desktop:1"; }));
    EXPECT_TRUE(refused([](auto& c, auto&) { c.capture_source = "window"; }));
    EXPECT_TRUE(refused([](auto& c, auto&) { c.capture_region_width = 100; }));
    EXPECT_TRUE(refused([](auto&, auto& d) { d.native_width = 2561; }));
    EXPECT_TRUE(refused([](auto&, auto& d) { d.native_width = d.width = 0; }));
}

TEST(ClientInputSettingsRecord, DefaultsAndLatencyProfile) {
    const client::ClientInputSettings s;
    EXPECT_TRUE(s.absolute_mouse_mode && s.swap_command_control && s.high_resolution_scroll &&
                s.stream_audio_enabled);
    EXPECT_EQ(s.gamepad_mouse_profile, "balanced");
    EXPECT_EQ(s.audio_latency_profile, "auto");
    EXPECT_EQ(s.stats_metrics_mask, 0x7FFF);
    EXPECT_EQ(s.decoder_backend, "hardware");
    EXPECT_EQ(s.renderer_backend, "d3d11");
    EXPECT_FALSE(s.stream_yuv444.has_value());

    for (auto [in, out] : {std::pair{"Stable", "stable"},
                           {"LOW", "low"},
                           {"fast", "auto"},
                           {"", "auto"},
                           {"Balanced", "balanced"}})
        EXPECT_EQ(client::normalize_audio_latency_profile(in), out) << in;
}

TEST(ClientInputSettingsRecord, CaptureChangeDetection) {
    client::ClientInputSettings a, b;
    EXPECT_FALSE(client::input_capture_settings_changed(a, b));
    b.gamepad_mouse_profile = "";
    EXPECT_FALSE(client::input_capture_settings_changed(a, b)) << "empty reads as balanced";
    b.absolute_mouse_mode = false;
    EXPECT_FALSE(client::input_capture_settings_changed(a, b)) << "not applied by the capture";
    b.hotkeys[platform::HotkeyAction::alt_tab].modifiers = platform::kHotkeyCtrl;
    EXPECT_TRUE(client::input_capture_settings_changed(a, b));
}

TEST(ClientConfigRecord, CodecNames) {
    for (auto [in, out] : {std::pair{"H.264", "h264"},
                           {"H-265", "hevc"},
                           {"HEVC", "hevc"},
                           {"AVC", "h264"},
                           {"AV1", "av1"},
                           {"", ""},
                           {"V P_9", "vp9"},
                           {" h 2 6 4 ", "h264"}})
        EXPECT_EQ(normalize_video_codec_name(in), out) << in;
}

TEST(ClientConfigRecord, DefaultsAndTheInterfaceRecord) {
    const client::ClientConfig d;
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.height, 1080);
    EXPECT_EQ(d.fps, 60);
    EXPECT_EQ(d.video_codec, "hevc");
    EXPECT_TRUE(d.video_codec_auto);
    EXPECT_EQ(d.bitrate_kbps, 10000u);
    EXPECT_EQ(d.display_index, -1);
    EXPECT_EQ(d.local_port, 48000);

    host::HostConfig host;
    host.bitrate_kbps = 25000;
    host.enable_yuv444 = true;
    host.host_id = "host-7";
    client::ClientInputSettings input;
    input.stream_ten_bit_sdr = false;
    input.gpu_presentation_mode = "weird";
    input.audio_latency_profile = "STABLE";
    const auto ui =
        client::client_config_for_ui(host, input, {"https://b", "tok", "ctl"}, true, false);
    EXPECT_EQ(ui.video_codec, "h264");
    EXPECT_EQ(ui.local_port, 0);
    EXPECT_EQ(ui.bitrate_kbps, 25000u) << "no stream bitrate: the host's";
    EXPECT_TRUE(ui.yuv444) << "unset preference follows the host";
    EXPECT_FALSE(ui.ten_bit_sdr) << "set false preference asks for 8 bit";
    EXPECT_EQ(ui.gpu_presentation_mode, "auto");
    EXPECT_EQ(ui.audio_latency_profile, "stable");
    EXPECT_EQ(ui.host_id, "host-7");
    EXPECT_EQ(ui.media_path, "pump");
    EXPECT_TRUE(ui.interface_session);

    input.stream_bitrate_kbps = 8000;
    const auto skipped =
        client::client_config_for_ui(host, input, {"https://b", "tok", "ctl"}, false, true);
    EXPECT_EQ(skipped.bitrate_kbps, 8000u);
    EXPECT_TRUE(skipped.auth_token.empty() && skipped.controller_id.empty());
}

TEST(ClientConfigRecord, AudioPlayoutProfiles) {
    client::ClientConfig c;
    c.audio_latency_profile = "stable";
    EXPECT_EQ(client::client_audio_initial_playout_delay_us(c), 90000u);
    EXPECT_EQ(client::client_audio_max_playout_delay_us(c), 140000u);
    c.audio_initial_playout_delay_us = 12345;
    EXPECT_EQ(client::client_audio_initial_playout_delay_us(c), 12345u);
    c.audio_latency_profile = "whatever";
    EXPECT_EQ(client::client_audio_min_playout_delay_us(c), 40000u);
    EXPECT_EQ(client::client_audio_output_max_queued_ms(c), 45u);

    c.bud_media_queue_limit = 1000;
    EXPECT_EQ(client::client_media_queue_audio_share(c), 64u);
    EXPECT_EQ(client::client_media_queue_video_share(c), 448u);
    c.bud_media_queue_limit = 10;
    EXPECT_EQ(client::client_media_queue_audio_share(c), 1u);
    c.bud_media_queue_limit = 0;
    EXPECT_EQ(client::client_media_queue_audio_share(c) + client::client_media_queue_video_share(c),
              0u);
}

TEST(ClientConfigRecord, SoftwareDecodingProfileLimitsTheStream) {
    struct Case {
        std::uint16_t w, h, out_w, out_h;
    } cases[] = {{2560, 1440, 1920, 1080},
                 {0, 0, 1280, 720},
                 {3840, 1600, 1920, 800},
                 {1281, 721, 1280, 720},
                 {1, 1, 2, 2}};
    for (const auto& c : cases) {
        client::ClientConfig config;
        config.width = c.w;
        config.height = c.h;
        config.decoder_backend = "Software";
        config.yuv444 = true;
        client::prepare_native_windows_startup_profile(config);
        EXPECT_EQ(config.width, c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(config.height, c.out_h) << c.w << "x" << c.h;
        EXPECT_EQ(config.video_codec, "h264");
        EXPECT_FALSE(config.yuv444);
        EXPECT_TRUE(config.cpu_stream_profile);
    }
    client::ClientConfig no_video;
    no_video.decoder_backend = "software";
    no_video.video_enabled = false;
    client::prepare_native_windows_startup_profile(no_video);
    EXPECT_FALSE(no_video.cpu_stream_profile);
}

TEST(RemoteHostRecord, DisplayNameAndStatusMatching) {
    client::RemoteHost host;
    host.id = "abc";
    EXPECT_EQ(client::computer_display_name(host), "abc");
    host.name = "Desk";
    EXPECT_EQ(client::computer_display_name(host), "Desk");
    host.personal_alias = "Mine";
    EXPECT_EQ(client::computer_display_name(host), "Mine");

    client::ClientStatus status;
    EXPECT_STREQ(client::client_status_state_text(status), "Client disconnected");
    status.connecting = status.connected = true;
    EXPECT_STREQ(client::client_status_state_text(status), "Client connected");
    status.host_id = "abc";
    status.host_name = "Other";
    EXPECT_TRUE(client::client_status_matches_host(status, host));
    status.host_id.clear();
    EXPECT_FALSE(client::client_status_matches_host(status, host));
    status.host_name = "Mine";
    EXPECT_TRUE(client::client_status_matches_host(status, host));
}

}  // namespace
}  // namespace tolm
