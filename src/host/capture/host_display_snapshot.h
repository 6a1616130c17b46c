#pragma once

#include <cstdint>
#include <string>

namespace tolm::host {

// One display as capture and display management see it. Only the members
// the host configuration binds to are here so far.
struct HostDisplaySnapshot {
    // Identity texts, in order; the first is the display identifier (the
    // driverless GDI desktop's begin with "pellaro:gdi-desktop:").
    std::string id;
    std::string key2;
    std::string key3;
    std::string name;
    std::uint32_t color_kind = 0;         // 4 = HDR signal
    bool physical = false;                // a real monitor, not a virtual or driverless one
    std::uint32_t width = 0, height = 0;  // current mode
    std::uint32_t native_width = 0, native_height = 0;  // 0 when unknown
    std::uint32_t refresh_rate_hz = 0;

    bool has_hdr_luminance = false;
    std::uint16_t hdr_max_luminance_nits = 0;
    std::uint16_t hdr_max_full_frame_luminance_nits = 0;
    bool has_hdr_min_luminance = false;
    std::uint32_t hdr_min_luminance_millinits = 0;
    bool has_hdr_color_space = false;
    std::uint32_t hdr_color_space = 0;
};

}  // namespace tolm::host
