#include "host/service/capability_probes.h"

#include <vector>

namespace tolm::host {
namespace {

std::string display_item(const HostDisplaySnapshot& d) {
    std::string item = "#" + std::to_string(d.index) + " " + (d.name.empty() ? "display" : d.name) +
                       " " + std::to_string(d.width) + "x" + std::to_string(d.height) + "@" +
                       std::to_string(d.refresh_rate_hz);
    if (d.native_id != 0) item += " native=" + std::to_string(d.native_id);
    if (d.mode_id != 0)
        item += " mode=" + std::to_string(d.mode_id) + " px=" + std::to_string(d.native_width) +
                "x" + std::to_string(d.native_height) + " rot=" + std::to_string(d.rotation);
    if (d.hdr_metadata_available) {
        item += std::string(" hdr=") +
                (d.hdr_enabled     ? "active"
                 : d.hdr_supported ? "supported"
                                   : "off") +
                " cs=" + std::to_string(d.hdr_color_space) +
                " max=" + std::to_string(d.hdr_max_luminance_nits);
    } else {
        item += " hdr=unknown";
    }
    if (d.primary) item += " primary";
    return item;
}

void take_hdr_metadata(HostDisplayProbeResult& r, const HostDisplaySnapshot& d) {
    r.max_luminance_nits = d.hdr_max_luminance_nits;
    r.max_full_frame_luminance_nits = d.hdr_max_full_frame_luminance_nits;
    r.min_luminance_millinits = d.hdr_min_luminance_millinits;
    r.color_space = d.hdr_color_space;
}

}  // namespace

HostDisplayProbeResult probe_host_capture_displays(CaptureDisplayView& source, std::string& error) {
    HostDisplayProbeResult result;
    std::vector<HostDisplaySnapshot> displays;
    std::string source_error;
    if (!source.enumerate_displays(displays, source_error)) {
        result.summary =
            source_error.empty() ? "display enumeration unavailable" : std::move(source_error);
        error = result.summary;
        return result;
    }
    result.enumeration_available = true;
    result.display_count = displays.size();
    for (const auto& d : displays) {
        if (!result.summary.empty()) result.summary += ", ";
        result.summary += display_item(d);
    }
    if (displays.empty()) result.summary = "no displays";

    bool metadata_taken = false;
    for (const auto& d : displays) {
        const bool sized = d.width != 0 && d.height != 0;
        result.has_sized_output |= sized;
        result.hdr_metadata_available |= d.hdr_metadata_available;
        result.hdr_supported |= d.hdr_supported;
        result.hdr_enabled |= d.hdr_enabled;
        if (d.hdr_supported) ++result.hdr_supported_count;
        if (d.hdr_enabled && sized) ++result.hdr_enabled_sized_count;
        if (!d.hdr_metadata_available) continue;
        const bool nothing_yet = result.max_luminance_nits == 0 &&
                                 result.max_full_frame_luminance_nits == 0 &&
                                 result.min_luminance_millinits == 0 && result.color_space == 0;
        if (!metadata_taken || d.hdr_enabled || nothing_yet) take_hdr_metadata(result, d);
        metadata_taken = true;
    }
    error.clear();
    return result;
}

}  // namespace tolm::host
