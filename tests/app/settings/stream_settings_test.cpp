#include "app/settings/records/stream_settings.h"

#include <gtest/gtest.h>

#include "app/settings/records/client_config.h"

namespace tolm::client {
namespace {

constexpr const char* kDefaultLine =
    "stream-settings-v3 \"hevc\" \"hardware\" \"auto\" 1920 1080 60 10000 0 1 0 1 0 0 0 0 0 0 0 0 "
    "1 \"balanced\" 0 0";

StreamSettings decoded(const std::string& text) {
    StreamSettings out;
    EXPECT_TRUE(decode_stream_settings(text, out)) << text;
    return out;
}

bool refused(const std::string& text) {
    StreamSettings out;
    out.fps = 33;
    const bool ok = decode_stream_settings(text, out);
    EXPECT_EQ(out.fps, 33) << "output untouched: " << text;
    return !ok;
}

std::string with_token(std::string line, const std::string& from, const std::string& to) {
    const auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
}

TEST(StreamSettingsText, DefaultRecordRoundTripsAsVersionThree) {
    EXPECT_EQ(encode_stream_settings(StreamSettings{}), kDefaultLine);
    EXPECT_EQ(decoded(kDefaultLine), StreamSettings{});
    EXPECT_EQ(decoded(std::string(kDefaultLine) + "  \r\n"), StreamSettings{});
}

TEST(StreamSettingsText, WriterPicksTheVersion) {
    StreamSettings ten;
    ten.ten_bit_sdr = true;
    EXPECT_EQ(encode_stream_settings(ten).substr(0, 18), "stream-settings-v4");

    StreamSettings keys;
    keys.hotkeys[platform::HotkeyAction::fullscreen] = {0x47, 7};
    const auto v5 = encode_stream_settings(keys);
    EXPECT_EQ(v5.substr(0, 18), "stream-settings-v5");
    EXPECT_EQ(decoded(v5), keys);

    StreamSettings pending;
    pending.bitrate_serial = 5;
    pending.bitrate_state = "pending";
    const auto v6 = encode_stream_settings(pending);
    EXPECT_EQ(v6.substr(0, 18), "stream-settings-v6");
    EXPECT_EQ(decoded(v6), pending);
    pending.codec_auto = true;
    const auto v7 = encode_stream_settings(pending);
    EXPECT_EQ(v7.substr(0, 18), "stream-settings-v7");
    EXPECT_EQ(v7.back(), '1');
    EXPECT_EQ(decoded(v7), pending);
}

TEST(StreamSettingsText, MaskedRecordDropsUnnamedHotkeys) {
    StreamSettings s;
    s.changed_fields = kStreamChangeBitrate;
    s.hotkeys[platform::HotkeyAction::fullscreen] = {0x47, 7};
    const auto line = encode_stream_settings(s);
    EXPECT_EQ(line.substr(0, 18), "stream-settings-v3");
    const auto back = decoded(line);
    EXPECT_EQ(back.hotkeys, platform::HotkeySettings{});
    EXPECT_EQ(back.changed_fields, kStreamChangeBitrate);
}

TEST(StreamSettingsText, QuotedTextsEscapeAndBareWordsRead) {
    StreamSettings s;
    s.codec = "he\"v\\c";
    const auto line = encode_stream_settings(s);
    EXPECT_NE(line.find("\"he\\\"v\\\\c\""), std::string::npos) << line;
    EXPECT_TRUE(refused(line)) << "not one of the three codecs";

    s.codec = "hevc";
    s.bitrate_serial = 3;
    s.bitrate_state = "pending";
    s.bitrate_instance_key = "inst \"a\\b\"";
    EXPECT_EQ(decoded(encode_stream_settings(s)), s);

    EXPECT_EQ(decoded(with_token(kDefaultLine, "\"hardware\"", "hardware")), StreamSettings{});
}

TEST(StreamSettingsText, ReaderRefusesBadLines) {
    const std::string line = kDefaultLine;
    const std::string refused_lines[] = {
        with_token(line, "-v3", "-v0"),
        with_token(line, "-v3", "-v8"),
        with_token(line, "-v3", "-v33"),
        line + " 0",
        with_token(line, " 1920 ", " 8193 "),
        with_token(line, " 1080 ", " 239 "),
        with_token(line, " 60 ", " 0 "),
        with_token(line, " 60 ", " 241 "),
        with_token(line, " 10000 ", " 999 "),
        with_token(line, " 10000 ", " 500001 "),
        with_token(line, " 10000 ", " -10000 "),
        with_token(line, " 1920 ", " 70000 "),
        with_token(line, "\"balanced\"", "\"slow\""),
        with_token(line, " 0 1 0 1 0 ", " 0 2 0 1 0 "),
        with_token(line, "\"hevc\"", "\"HEVC\""),
        line.substr(0, line.size() - 2),
        std::string(2049, ' '),
        "",
    };
    for (const auto& text : refused_lines) EXPECT_TRUE(refused(text)) << text;

    // Native resolution lifts the size limit to 16384.
    auto native = with_token(line, " 1920 ", " 16384 ");
    native.back() = '1';
    EXPECT_EQ(decoded(native).width, 16384);
}

TEST(StreamSettingsText, VersionSpecificChecks) {
    StreamSettings s;
    s.bitrate_serial = 1;
    s.bitrate_state = "confirmed";
    auto v6 = encode_stream_settings(s);
    EXPECT_TRUE(refused(with_token(v6, " confirmed 1 ", " confirmed 0 ")));
    EXPECT_TRUE(refused(with_token(v6, " confirmed ", " done ")));

    StreamSettings ten;
    ten.ten_bit_sdr = true;
    ten.changed_fields = kStreamChangeTenBit;
    auto v4 = encode_stream_settings(ten);
    EXPECT_TRUE(refused(with_token(v4, " 4096 ", " 12288 ")));

    const std::string v1 =
        "stream-settings-v1 \"hevc\" \"hardware\" \"auto\" 1920 1080 60 10000 0 1 0 1 0 0 ";
    EXPECT_TRUE(refused(v1 + "1024"));
    EXPECT_EQ(decoded(v1 + "1023").changed_fields, 1023);

    StreamSettings dup;
    dup.hotkeys[platform::HotkeyAction::disconnect] =
        dup.hotkeys[platform::HotkeyAction::mouse_mode];
    dup.changed_fields = kStreamChangeHotkeys;
    EXPECT_TRUE(refused(encode_stream_settings(dup))) << "a duplicate binding";
}

TEST(StreamSettingsRecord, MergeAppliesOnlyMaskedFields) {
    StreamSettings base;
    base.changed_fields = kStreamChangeFps;
    base.audio_muted = true;
    StreamSettings update;
    update.width = 1280;
    update.height = 720;
    update.native_resolution = true;
    update.fps = 30;
    update.codec = "av1";
    update.changed_fields = kStreamChangeResolution;
    auto merged = merge_stream_settings(base, update);
    EXPECT_EQ(merged.width, 1280);
    EXPECT_TRUE(merged.native_resolution);
    EXPECT_EQ(merged.fps, 60);
    EXPECT_EQ(merged.codec, "hevc");
    EXPECT_TRUE(merged.audio_muted);
    EXPECT_EQ(merged.changed_fields, kStreamChangeFps | kStreamChangeResolution);

    update.changed_fields = kStreamChangeAudio;
    update.audio_enabled = false;
    merged = merge_stream_settings(base, update);
    EXPECT_FALSE(merged.audio_enabled);
    EXPECT_FALSE(merged.audio_muted);
}

TEST(StreamSettingsRecord, ChangeMask) {
    StreamSettings a, b;
    b.bitrate_state = "pending";
    b.metadata_serial = 9;
    EXPECT_EQ(changed_stream_settings(a, b), 0);
    b.codec_auto = true;
    EXPECT_EQ(changed_stream_settings(a, b), kStreamChangeCodec);
    b.gamepad_mouse_profile = "fast";
    b.hotkeys[platform::HotkeyAction::alt_tab] = {};
    EXPECT_EQ(changed_stream_settings(a, b),
              kStreamChangeCodec | kStreamChangeInput | kStreamChangeHotkeys);
}

TEST(StreamSettingsRecord, ConfirmedEditKeepsOnlyConfirmedBitrate) {
    StreamSettings edit;
    edit.changed_fields = kStreamChangeBitrate | kStreamChangeFps;
    edit.bitrate_serial = 7;
    edit.bitrate_kbps = 12000;
    StreamSettings live;
    live.bitrate_serial = 7;
    live.bitrate_state = "confirmed";
    live.bitrate_kbps = 8000;
    auto result = confirmed_video_preference_edit(edit, live);
    EXPECT_EQ(result.bitrate_kbps, 8000u);
    EXPECT_TRUE(result.changed_fields & kStreamChangeBitrate);

    live.bitrate_state = "unconfirmed";
    result = confirmed_video_preference_edit(edit, live);
    EXPECT_EQ(result.bitrate_kbps, 12000u);
    EXPECT_EQ(result.changed_fields, kStreamChangeFps);

    live.bitrate_state = "confirmed";
    edit.bitrate_window_id = 4;
    live.bitrate_window_id = 5;
    EXPECT_FALSE(confirmed_video_preference_edit(edit, live).changed_fields & kStreamChangeBitrate);
}

TEST(StreamSettingsRecord, FromConfig) {
    ClientConfig config;
    config.video_codec = "H.265";
    config.input_settings.swap_command_control = true;
    config.audio_muted = true;
    auto s = stream_settings_from_config(config);
    EXPECT_EQ(s.codec, "hevc");
    EXPECT_TRUE(s.codec_auto);
    EXPECT_TRUE(s.swap_command_control);
    EXPECT_TRUE(s.audio_muted);
    EXPECT_EQ(s.renderer_backend, "d3d11");
    EXPECT_EQ(s.changed_fields, 0);
    config.overview_session = std::shared_ptr<OverviewSessionLifetime>(
        reinterpret_cast<OverviewSessionLifetime*>(&config), [](OverviewSessionLifetime*) {});
    EXPECT_FALSE(stream_settings_from_config(config).codec_auto);
}

}  // namespace
}  // namespace tolm::client
