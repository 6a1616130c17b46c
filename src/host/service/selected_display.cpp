#include "host/service/selected_display.h"

#include "base/debug_mode/debug_mode.h"
#include "base/log/event_log.h"
#include "host/service/status_figures.h"

namespace tolm::host {
namespace {

// The status's encoder HDR block, in its figures order.
enum EncHdr : std::size_t {
    available = 0,
    max_nits = 1,
    max_full_frame_nits = 2,
    blob = 3,
    changes = 4,
    refreshes = 5,
    failures = 6,
    min_millinits = 7,
    color_space = 8,
};

bool hdr_on(const HostDisplaySnapshot& s) {
    return s.hdr_metadata_available && s.hdr_supported && s.hdr_enabled;
}

void write_encoder_hdr(const HostDisplaySnapshot& s, HostConfig& config, HostStatus& status) {
    config.hdr_max_luminance_nits = s.hdr_max_luminance_nits;
    config.hdr_max_full_frame_luminance_nits = s.hdr_max_full_frame_luminance_nits;
    config.hdr_min_luminance_millinits = s.hdr_min_luminance_millinits;
    config.hdr_color_space = s.hdr_color_space;
    status_figure_slot(status, "encHdr", available) = 1;
    status_figure_slot(status, "encHdr", max_nits) = s.hdr_max_luminance_nits;
    status_figure_slot(status, "encHdr", max_full_frame_nits) = s.hdr_max_full_frame_luminance_nits;
    status_figure_slot(status, "encHdr", min_millinits) = s.hdr_min_luminance_millinits;
    status_figure_slot(status, "encHdr", color_space) = s.hdr_color_space;
    status_figure_slot(status, "encHdr", blob) = s.hdr_metadata_blob_id;
    status_figure_slot(status, "encHdr", changes) = s.hdr_metadata_change_count;
}

bool encoder_hdr_matches(const HostDisplaySnapshot& s, const HostStatus& status) {
    return status_flag(status, "encHdr", available) &&
           status_figure(status, "encHdr", max_nits) == s.hdr_max_luminance_nits &&
           status_figure(status, "encHdr", max_full_frame_nits) ==
               s.hdr_max_full_frame_luminance_nits &&
           status_figure(status, "encHdr", min_millinits) == s.hdr_min_luminance_millinits &&
           status_figure(status, "encHdr", color_space) == s.hdr_color_space &&
           status_figure(status, "encHdr", blob) == s.hdr_metadata_blob_id &&
           status_figure(status, "encHdr", changes) == s.hdr_metadata_change_count;
}

bool debug_on() {
    return (debug_trace_logging_state.load() & 1u) != 0;
}

}  // namespace

bool host_display_capture_target_equal(const HostDisplaySnapshot& a, const HostDisplaySnapshot& b) {
    return a.id == b.id && a.key2 == b.key2 && a.key3 == b.key3 && a.device_name == b.device_name &&
           a.native_id == b.native_id;
}

SelectedDisplay::SelectedDisplay(Hooks hooks) : hooks_(std::move(hooks)) {}

void SelectedDisplay::record_selected_display_snapshot(const HostDisplaySnapshot& snapshot,
                                                       HostConfig& config, HostStatus& status) {
    bool changed = false;
    {
        std::lock_guard lock(selected_display_mutex);
        changed = !selected_display_snapshot ||
                  !host_display_capture_target_equal(*selected_display_snapshot, snapshot);
        selected_display_snapshot = snapshot;
    }
    if (!snapshot.device_name.empty()) config.output_name = snapshot.device_name;
    config.color_depth_display = snapshot.device_name;
    config.color_depth_own_virtual_display =
        snapshot.vdd_identity == HostDisplayVddIdentity::pellaro;
    if (changed) {
        config.display_color_depth_known = false;
        config.display_color_depth_reason = "selected-display-changed-awaiting-color-depth-probe";
    }
    status_figure_slot(status, "sdisp", 0) = snapshot.index;
    status_figure_slot(status, "sdisp", 1) =
        snapshot.native_id != 0 ? snapshot.native_id : config.display_native_id;
    status_figure_slot(status, "sdisp", 2) = snapshot.mode_id;
    status_figure_slot(status, "sdisp", 3) =
        snapshot.native_width != 0 ? snapshot.native_width : snapshot.width;
    status_figure_slot(status, "sdisp", 4) =
        snapshot.native_height != 0 ? snapshot.native_height : snapshot.height;
    status_figure_slot(status, "sdispHdr", 0) = snapshot.hdr_metadata_available;
    status_figure_slot(status, "sdispHdr", 1) = snapshot.hdr_supported;
    status_figure_slot(status, "sdispHdr", 2) = snapshot.hdr_enabled;
    status_figure_slot(status, "sdispHdr", 3) = snapshot.hdr_metadata_blob_id;
    status_figure_slot(status, "sdispHdr", 4) = snapshot.hdr_metadata_change_count;
    status_figure_slot(status, "sdispHdr", 5) = snapshot.hdr_max_luminance_nits;
    if (hooks_.set_active_display_mapping) hooks_.set_active_display_mapping(snapshot);
}

bool SelectedDisplay::apply_selected_display_hdr_metadata_to_encoder_config(
    const HostDisplaySnapshot& snapshot, HostConfig& config, HostStatus& status) const {
    if (!hdr_on(snapshot)) return false;
    write_encoder_hdr(snapshot, config, status);
    return true;
}

void SelectedDisplay::maybe_refresh_encoder_hdr_metadata_from_selected_display(
    const HostDisplaySnapshot& snapshot, HostConfig& config, HostStatus& status) {
    if (!config.enable_hdr || !status.capture_ready || !status.encoder_ready ||
        !hooks_.encoder_exists || !hooks_.encoder_exists() || !hdr_on(snapshot))
        return;
    if (encoder_hdr_matches(snapshot, status)) return;
    const HostConfig previous = config;
    const auto previous_block = status.diagnostics.figures["encHdr"];
    write_encoder_hdr(snapshot, config, status);
    std::string error;
    const bool restarted = hooks_.restart_encoder && hooks_.restart_encoder(previous, error);
    if (restarted) {
        ++status_figure_slot(status, "encHdr", refreshes);
        const std::string blob = std::to_string(snapshot.hdr_metadata_blob_id);
        status.last_error = "HDR stream metadata refreshed from selected display blob " + blob;
        if (hooks_.acknowledge_media_settings) hooks_.acknowledge_media_settings();
        if (debug_on())
            event_log("HostService::hdr_metadata refreshed blob=" + blob +
                      " changes=" + std::to_string(snapshot.hdr_metadata_change_count) +
                      " max=" + std::to_string(snapshot.hdr_max_luminance_nits));
        return;
    }
    // The encoder keeps its previous configuration through the restart's own
    // rollback; the status block goes back with it.
    status.diagnostics.figures["encHdr"] = previous_block;
    ++status_figure_slot(status, "encHdr", failures);
    status.last_error = error.empty() ? "failed to refresh HDR stream metadata"
                                      : "failed to refresh HDR stream metadata: " + error;
}

bool SelectedDisplay::refresh_selected_display_status_from_capture(HostDisplaySnapshot* out,
                                                                   HostConfig& config,
                                                                   HostStatus& status) {
    if (!hooks_.capture_display_snapshot) return false;
    HostDisplaySnapshot snapshot;
    std::string error;
    if (!hooks_.capture_display_snapshot(snapshot, error)) return false;
    record_selected_display_snapshot(snapshot, config, status);
    if (out != nullptr) *out = snapshot;
    maybe_refresh_encoder_hdr_metadata_from_selected_display(snapshot, config, status);
    return true;
}

std::optional<HostDisplaySnapshot> SelectedDisplay::snapshot() const {
    std::lock_guard lock(selected_display_mutex);
    return selected_display_snapshot;
}

}  // namespace tolm::host
