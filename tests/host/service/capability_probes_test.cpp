#include "host/service/capability_probes.h"

#include <gtest/gtest.h>

#include "host/service/fake_capture_display.h"

namespace tolm::host::testing {
namespace {

HostDisplaySnapshot hdr_display(std::uint8_t index, bool enabled, std::uint16_t max_nits) {
    auto d = sized_display(index, 3840, 2160, 120);
    d.hdr_metadata_available = true;
    d.hdr_supported = true;
    d.hdr_enabled = enabled;
    d.hdr_max_luminance_nits = max_nits;
    d.hdr_max_full_frame_luminance_nits = static_cast<std::uint16_t>(max_nits / 2);
    d.hdr_min_luminance_millinits = 50;
    d.hdr_color_space = 12;
    return d;
}

TEST(DisplayProbe, FailingSourceReportsItsTextOrTheDefault) {
    for (const std::string& text : {std::string("capture gone"), std::string()}) {
        SCOPED_TRACE("source error: " + text);
        FakeCaptureDisplay source;
        source.fail = true;
        source.error_text = text;
        std::string error;
        const auto r = probe_host_capture_displays(source, error);
        const std::string expected = text.empty() ? "display enumeration unavailable" : text;
        EXPECT_FALSE(r.enumeration_available);
        EXPECT_EQ(r.display_count, 0u);
        EXPECT_EQ(r.summary, expected);
        EXPECT_EQ(error, expected);
    }
}

TEST(DisplayProbe, NoDisplaysIsAnAnswer) {
    FakeCaptureDisplay source;
    std::string error = "old";
    const auto r = probe_host_capture_displays(source, error);
    EXPECT_TRUE(r.enumeration_available);
    EXPECT_EQ(r.display_count, 0u);
    EXPECT_FALSE(r.has_sized_output);
    EXPECT_EQ(r.summary, "no displays");
    EXPECT_EQ(error, "");
}

TEST(DisplayProbe, SummaryItemsAndCounts) {
    FakeCaptureDisplay source;
    auto primary = sized_display(0, 1920, 1080, 60);
    primary.primary = true;
    auto second = hdr_display(1, false, 600);
    second.name = "DELL U2720Q";
    second.native_id = 77;
    second.mode_id = 5;
    second.native_width = 2160;
    second.native_height = 3840;
    second.rotation = 90;
    auto unsized = sized_display(2, 0, 0, 0);
    unsized.hdr_enabled = true;  // switched on without information: counted, never chosen
    unsized.hdr_max_luminance_nits = 9999;
    source.listed = {primary, second, unsized};
    std::string error;
    const auto r = probe_host_capture_displays(source, error);
    EXPECT_EQ(r.summary,
              "#0 display 1920x1080@60 hdr=unknown primary, "
              "#1 DELL U2720Q 3840x2160@120 native=77 mode=5 px=2160x3840 rot=90 hdr=supported "
              "cs=12 max=600, "
              "#2 display 0x0@0 hdr=unknown");
    EXPECT_EQ(r.display_count, 3u);
    EXPECT_TRUE(r.has_sized_output);
    EXPECT_TRUE(r.hdr_metadata_available);
    EXPECT_TRUE(r.hdr_supported);
    EXPECT_TRUE(r.hdr_enabled);
    EXPECT_EQ(r.hdr_supported_count, 1u);
    EXPECT_EQ(r.hdr_enabled_sized_count, 0u);
    EXPECT_EQ(r.max_luminance_nits, 600);
    EXPECT_EQ(r.max_full_frame_luminance_nits, 300);
    EXPECT_EQ(r.min_luminance_millinits, 50u);
    EXPECT_EQ(r.color_space, 12u);
}

TEST(DisplayProbe, MetadataChoiceTable) {
    struct Row {
        const char* name;
        std::vector<HostDisplaySnapshot> displays;
        std::uint16_t max_nits;
    };
    auto zero = hdr_display(0, false, 0);
    zero.hdr_max_full_frame_luminance_nits = 0;
    zero.hdr_min_luminance_millinits = 0;
    zero.hdr_color_space = 0;
    const Row rows[] = {
        {"second switched on wins", {hdr_display(0, false, 400), hdr_display(1, true, 1000)}, 1000},
        {"first kept when the second is off",
         {hdr_display(0, false, 400), hdr_display(1, false, 1000)},
         400},
        {"all-zero values are replaced", {zero, hdr_display(1, false, 700)}, 700},
        {"a later switched-on one wins again",
         {hdr_display(0, true, 400), hdr_display(1, false, 500), hdr_display(2, true, 800)},
         800},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeCaptureDisplay source;
        source.listed = row.displays;
        std::string error;
        EXPECT_EQ(probe_host_capture_displays(source, error).max_luminance_nits, row.max_nits);
    }
}

}  // namespace
}  // namespace tolm::host::testing
