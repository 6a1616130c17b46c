#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/settings/records/host_config.h"
#include "app/settings/records/host_status.h"
#include "host/capture/host_display_snapshot.h"

namespace tolm::host {

// The display the host streams as its primary picture: its record, its
// identity, mode and HDR state mirrored into the configuration and the
// status, and the encoder's HDR mastering metadata refreshed when the
// display's metadata changes.
//
// Where the status keeps it: the selected display's index, native id, mode,
// width and height under the figures label "sdisp" (in that order), its HDR
// block under "sdispHdr" (information, supported, switched on, blob id,
// change count, maximum luminance) and the encoder's HDR block under
// "encHdr" (available, maximum, maximum frame-average, blob id, change
// count, refreshes, refresh failures, then minimum luminance and colour
// space, which the status line does not print).
//
// Wiring: HostService owns one as its `selected_display_snapshot` group and
// gives it the hooks below; its members of the same names delegate here with
// the service's configuration and status, on the threads the tick and the
// display locks already serialise. The record has one lock of its own,
// taken inside no other host lock.
class SelectedDisplay {
  public:
    struct Hooks {
        // host_transport_set_active_display_mapping: the transport context
        // learns which display the picture shows.
        std::function<void(const HostDisplaySnapshot&)> set_active_display_mapping;
        // Under the host's capture lock: the capture source's display; false
        // when there is no capture source or it cannot say.
        std::function<bool(HostDisplaySnapshot&, std::string& error)> capture_display_snapshot;
        // Whether a primary encoder exists now.
        std::function<bool()> encoder_exists;
        // restart_video_encoder_for_current_config, handed the configuration
        // from before the change for its rollback.
        std::function<bool(const HostConfig& previous, std::string& error)> restart_encoder;
        // send_media_settings_ack_to_active_clients(0, 0).
        std::function<void()> acknowledge_media_settings;
    };

    explicit SelectedDisplay(Hooks hooks);

    // Stores the snapshot and mirrors it into the configuration and status.
    void record_selected_display_snapshot(const HostDisplaySnapshot& snapshot, HostConfig& config,
                                          HostStatus& status);
    // Copies the display's HDR mastering metadata into the configuration and
    // the status's encoder HDR block when its HDR is known, supported and on.
    bool apply_selected_display_hdr_metadata_to_encoder_config(const HostDisplaySnapshot& snapshot,
                                                               HostConfig& config,
                                                               HostStatus& status) const;
    // Restarts the encoder with the display's metadata when an HDR stream
    // runs and the metadata changed; a failed restart rolls the status back.
    void maybe_refresh_encoder_hdr_metadata_from_selected_display(
        const HostDisplaySnapshot& snapshot, HostConfig& config, HostStatus& status);
    // Asks the capture source for its display, records it and refreshes the
    // HDR metadata; false (the record unchanged) when the source cannot say.
    bool refresh_selected_display_status_from_capture(HostDisplaySnapshot* out, HostConfig& config,
                                                      HostStatus& status);

    std::optional<HostDisplaySnapshot> snapshot() const;

  private:
    Hooks hooks_;
    mutable std::mutex selected_display_mutex;
    std::optional<HostDisplaySnapshot> selected_display_snapshot;
};

// Two snapshots describe the same capture target: the same identity texts,
// device name and native id.
bool host_display_capture_target_equal(const HostDisplaySnapshot& a, const HostDisplaySnapshot& b);

}  // namespace tolm::host
