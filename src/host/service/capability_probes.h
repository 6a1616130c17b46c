#pragma once

#include <cstdint>
#include <string>

#include "host/capture/capture_display_view.h"

namespace tolm::host {

// The capture source's displays condensed for the host status ("edisp=").
struct HostDisplayProbeResult {
    bool enumeration_available = false;
    bool has_sized_output = false;
    bool hdr_metadata_available = false;
    bool hdr_supported = false;
    bool hdr_enabled = false;
    std::uint64_t display_count = 0;
    std::uint64_t hdr_supported_count = 0;
    std::uint64_t hdr_enabled_sized_count = 0;
    // HDR metadata of the chosen display: the first that reports HDR
    // information, replaced by a later one that has HDR switched on.
    std::uint16_t max_luminance_nits = 0;
    std::uint16_t max_full_frame_luminance_nits = 0;
    std::uint32_t min_luminance_millinits = 0;
    std::uint32_t color_space = 0;
    // One item per display, or the failure text.
    std::string summary;
};

// Never fails outright: a source that cannot list its displays gives
// `enumeration_available` false, and its error text (or "display enumeration
// unavailable") both as the summary and in `error`; otherwise `error` is
// cleared.
HostDisplayProbeResult probe_host_capture_displays(CaptureDisplayView& source, std::string& error);

}  // namespace tolm::host
