#include <gtest/gtest.h>

#include "app/settings/platform_policy/platform_settings_policy.h"

namespace tolm {
namespace {

TEST(PlatformSettingsPolicy, AutomaticHostNames) {
    for (const char* name :
         {"   ", "pellaro host", "  Pellaro Host\t", "", "\xED\x8E\xA0\xEB\x9D\xBC\xEB\xA1\x9C"})
        EXPECT_TRUE(host::host_name_is_automatic(name)) << name;
    EXPECT_FALSE(host::host_name_is_automatic("Pellaro Host 2"));

    host::HostConfig config;
    apply_default_host_name(config);
    const auto expected = platform_hostname().empty() ? "Pellaro Host" : platform_hostname();
    EXPECT_EQ(config.name, expected);
    config.name = "Desk";
    apply_default_host_name(config);
    EXPECT_EQ(config.name, "Desk");
}

TEST(PlatformSettingsPolicy, PlatformNamesAndDefaults) {
    EXPECT_FALSE(settings_platform_mismatch("windows"));
    EXPECT_TRUE(settings_platform_mismatch("macos"));
    EXPECT_FALSE(settings_platform_mismatch(""));
    bool service = false, login = false;
    apply_platform_startup_settings_policy(false, service, login);
    EXPECT_TRUE(service);
    EXPECT_FALSE(login);
    service = false;
    apply_platform_startup_settings_policy(true, service, login);
    EXPECT_FALSE(service);
}

TEST(PlatformSettingsPolicy, HostNormalisation) {
    host::HostConfig c;
    c.software_encoding_fps = 0;
    c.vt_realtime = true;
    c.nvenc_two_pass = true;
    c.capture_backend = "quartz";
    c.encoder_backend = "videotoolbox";
    c.audio_device = "CoreAudio";
    normalize_platform_host_settings(c);
    EXPECT_EQ(c.software_encoding_fps, 1);
    EXPECT_FALSE(c.vt_realtime) << "the other platform's group is reset";
    EXPECT_TRUE(c.nvenc_two_pass) << "NVENC settings stay";
    EXPECT_EQ(c.capture_backend, "auto");
    EXPECT_EQ(c.encoder_backend, "auto");
    EXPECT_EQ(c.audio_device, "auto");

    c.software_encoding_fps = 120;
    c.audio_device = "Default";
    c.capture_backend = "WGC";
    c.encoder_backend = "nvenc";
    normalize_platform_host_settings(c);
    EXPECT_EQ(c.software_encoding_fps, 60);
    EXPECT_EQ(c.audio_device, "Default");
    EXPECT_EQ(c.capture_backend, "WGC");
    EXPECT_EQ(c.encoder_backend, "nvenc");
}

TEST(PlatformSettingsPolicy, ClientNormalisation) {
    client::ClientInputSettings s;
    s.decoder_backend = "";
    s.renderer_backend = "Default";
    s.gpu_presentation_mode = "Copy";
    normalize_platform_client_settings(s);
    EXPECT_EQ(s.decoder_backend, "hardware");
    EXPECT_EQ(s.renderer_backend, "auto");
    EXPECT_EQ(s.gpu_presentation_mode, "auto");
}

}  // namespace
}  // namespace tolm
