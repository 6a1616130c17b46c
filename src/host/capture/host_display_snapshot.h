#pragma once

#include <cstdint>
#include <string>

namespace tolm::host {

// Which driver a display belongs to; 4 is a monitor of our own virtual
// display driver.
enum class HostDisplayVddIdentity : std::uint8_t { none = 0, pellaro = 4 };

// One display as capture and display management see it.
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

    // Place in the capture source's list and the system's own identity of
    // the output: `device_name` is its device name ("\\.\DISPLAY1" on
    // Windows), `native_id` 0 when the source has none, and `mode_id` 0 when
    // the mode is unknown (then `native_width`, `native_height` and
    // `rotation` mean nothing).
    std::uint8_t index = 0;
    bool primary = false;
    std::string device_name;
    std::uint64_t native_id = 0;
    std::uint32_t mode_id = 0;
    std::uint16_t rotation = 0;
    HostDisplayVddIdentity vdd_identity = HostDisplayVddIdentity::none;

    // HDR state: information reported, supported, switched on; the
    // metadata blob the system last published and how often it changed.
    bool hdr_metadata_available = false;
    bool hdr_supported = false;
    bool hdr_enabled = false;
    std::uint64_t hdr_metadata_blob_id = 0;
    std::uint32_t hdr_metadata_change_count = 0;
};

}  // namespace tolm::host
