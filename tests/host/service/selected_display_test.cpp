#include "host/service/selected_display.h"

#include <gtest/gtest.h>

#include "host/service/fake_capture_display.h"
#include "host/service/status_figures.h"

namespace tolm::host::testing {
namespace {

HostDisplaySnapshot hdr_display(std::uint64_t blob, std::uint32_t changes, std::uint16_t max) {
    HostDisplaySnapshot d = sized_display(1, 3840, 2160, 60);
    d.id = "display-1";
    d.device_name = "\\\\.\\DISPLAY2";
    d.hdr_metadata_available = d.hdr_supported = d.hdr_enabled = true;
    d.hdr_metadata_blob_id = blob;
    d.hdr_metadata_change_count = changes;
    d.hdr_max_luminance_nits = max;
    d.hdr_max_full_frame_luminance_nits = 400;
    d.hdr_min_luminance_millinits = 5;
    d.hdr_color_space = 12;
    return d;
}

// A service-shaped fixture: the configuration, the status and the hooks the
// service gives, with the capture source, encoder restarts and
// acknowledgements recorded.
class SelectedDisplayTest : public ::testing::Test {
  protected:
    SelectedDisplay::Hooks hooks() {
        SelectedDisplay::Hooks h;
        h.set_active_display_mapping = [this](const HostDisplaySnapshot& s) {
            mapped.push_back(s.id);
        };
        h.capture_display_snapshot = [this](HostDisplaySnapshot& s, std::string& e) {
            return source.display_snapshot(s, e);
        };
        h.encoder_exists = [] { return true; };
        h.restart_encoder = [this](const HostConfig& previous, std::string& error) {
            restarts_with_previous_max.push_back(previous.hdr_max_luminance_nits);
            error = restart_error;
            return restart_ok;
        };
        h.acknowledge_media_settings = [this] { ++acks; };
        return h;
    }
    void hdr_stream_running() {
        config.enable_hdr = true;
        status.capture_ready = status.encoder_ready = true;
    }

    FakeCaptureDisplay source;
    HostConfig config;
    HostStatus status;
    std::vector<std::string> mapped;
    std::vector<std::uint16_t> restarts_with_previous_max;
    bool restart_ok = true;
    std::string restart_error;
    int acks = 0;
    SelectedDisplay display{hooks()};
};

TEST_F(SelectedDisplayTest, RecordingMirrorsIdentityModeAndHdr) {
    config.output_name = "configured";
    config.display_native_id = 99;
    auto d = hdr_display(7, 3, 1000);
    d.device_name.clear();
    d.mode_id = 4;
    d.native_width = 2560;
    d.vdd_identity = HostDisplayVddIdentity::pellaro;
    display.record_selected_display_snapshot(d, config, status);
    EXPECT_EQ(config.output_name, "configured");  // no device name: unchanged
    EXPECT_EQ(config.color_depth_display, "");
    EXPECT_TRUE(config.color_depth_own_virtual_display);
    EXPECT_EQ(config.display_color_depth_reason,
              "selected-display-changed-awaiting-color-depth-probe");
    const std::vector<std::uint64_t> sdisp = {1, 99, 4, 2560, 2160};
    EXPECT_EQ(status.diagnostics.figures["sdisp"], sdisp);
    const std::vector<std::uint64_t> hdr = {1, 1, 1, 7, 3, 1000};
    EXPECT_EQ(status.diagnostics.figures["sdispHdr"], hdr);
    EXPECT_EQ(mapped, std::vector<std::string>{"display-1"});
}

TEST_F(SelectedDisplayTest, OnlyAnotherDisplayResetsTheColourDepthFields) {
    const auto d = hdr_display(7, 3, 1000);
    display.record_selected_display_snapshot(d, config, status);
    EXPECT_EQ(config.output_name, d.device_name);
    config.display_color_depth_known = true;
    config.display_color_depth_reason = "probed";
    display.record_selected_display_snapshot(d, config, status);
    EXPECT_TRUE(config.display_color_depth_known);
    EXPECT_EQ(config.display_color_depth_reason, "probed");
    auto other = d;
    other.id = "display-2";
    display.record_selected_display_snapshot(other, config, status);
    EXPECT_FALSE(config.display_color_depth_known);
    EXPECT_EQ(config.display_color_depth_reason,
              "selected-display-changed-awaiting-color-depth-probe");
}

TEST_F(SelectedDisplayTest, HdrMetadataAppliesOnlyWhenKnownSupportedAndOn) {
    auto d = hdr_display(7, 3, 1000);
    d.hdr_enabled = false;
    EXPECT_FALSE(display.apply_selected_display_hdr_metadata_to_encoder_config(d, config, status));
    EXPECT_EQ(config.hdr_max_luminance_nits, 0);
    d.hdr_enabled = true;
    EXPECT_TRUE(display.apply_selected_display_hdr_metadata_to_encoder_config(d, config, status));
    EXPECT_EQ(config.hdr_max_luminance_nits, 1000);
    EXPECT_EQ(config.hdr_max_full_frame_luminance_nits, 400);
    EXPECT_EQ(config.hdr_min_luminance_millinits, 5u);
    EXPECT_EQ(config.hdr_color_space, 12u);
    const std::vector<std::uint64_t> enc = {1, 1000, 400, 7, 3, 0, 0, 5, 12};
    EXPECT_EQ(status.diagnostics.figures["encHdr"], enc);
}

TEST_F(SelectedDisplayTest, RefreshFromCaptureRestartsTheEncoderOncePerChange) {
    hdr_stream_running();
    source.current = hdr_display(7, 3, 1000);
    HostDisplaySnapshot out;
    ASSERT_TRUE(display.refresh_selected_display_status_from_capture(&out, config, status));
    EXPECT_EQ(out.hdr_metadata_blob_id, 7u);
    EXPECT_EQ(restarts_with_previous_max, std::vector<std::uint16_t>{0});
    EXPECT_EQ(status_figure(status, "encHdr", 5), 1u);  // refreshes
    EXPECT_EQ(status.last_error, "HDR stream metadata refreshed from selected display blob 7");
    EXPECT_EQ(acks, 1);

    // The same blob, change count and values: no restart.
    ASSERT_TRUE(display.refresh_selected_display_status_from_capture(nullptr, config, status));
    EXPECT_EQ(restarts_with_previous_max.size(), 1u);

    // New metadata that the encoder refuses: the status block goes back, one failure.
    source.current = hdr_display(8, 4, 1500);
    restart_ok = false;
    restart_error = "encoder busy";
    ASSERT_TRUE(display.refresh_selected_display_status_from_capture(nullptr, config, status));
    EXPECT_EQ(restarts_with_previous_max.back(), 1000);
    EXPECT_EQ(status_figure(status, "encHdr", 1), 1000u);
    EXPECT_EQ(status_figure(status, "encHdr", 3), 7u);
    EXPECT_EQ(status_figure(status, "encHdr", 5), 1u);
    EXPECT_EQ(status_figure(status, "encHdr", 6), 1u);
    EXPECT_EQ(status.last_error, "failed to refresh HDR stream metadata: encoder busy");
    EXPECT_EQ(acks, 1);
    restart_error.clear();
    source.current = hdr_display(9, 5, 1500);
    ASSERT_TRUE(display.refresh_selected_display_status_from_capture(nullptr, config, status));
    EXPECT_EQ(status.last_error, "failed to refresh HDR stream metadata");
}

TEST_F(SelectedDisplayTest, NoRefreshWithoutAnHdrStreamOrASource) {
    source.current = hdr_display(7, 3, 1000);
    ASSERT_TRUE(display.refresh_selected_display_status_from_capture(nullptr, config, status));
    EXPECT_TRUE(restarts_with_previous_max.empty());  // not an HDR stream

    source.fail = true;
    source.current = hdr_display(8, 3, 1000);
    source.current.id = "other";
    EXPECT_FALSE(display.refresh_selected_display_status_from_capture(nullptr, config, status));
    ASSERT_TRUE(display.snapshot().has_value());
    EXPECT_EQ(display.snapshot()->id, "display-1");  // kept as it was
}

}  // namespace
}  // namespace tolm::host::testing
