#pragma once

#include <string>
#include <vector>

#include "host/capture/capture_display_view.h"

namespace tolm::host::testing {

// A capture source that lists the displays it is given, or fails with a
// given text; `current` is the display it says it captures.
class FakeCaptureDisplay : public CaptureDisplayView {
  public:
    bool enumerate_displays(std::vector<HostDisplaySnapshot>& displays,
                            std::string& error) override {
        ++enumerations;
        if (fail) {
            error = error_text;
            return false;
        }
        displays = listed;
        return true;
    }
    bool display_snapshot(HostDisplaySnapshot& snapshot, std::string& error) override {
        ++snapshots;
        if (fail) {
            error = error_text;
            return false;
        }
        snapshot = current;
        return true;
    }

    std::vector<HostDisplaySnapshot> listed;
    HostDisplaySnapshot current;
    bool fail = false;
    std::string error_text;
    int enumerations = 0;
    int snapshots = 0;
};

inline HostDisplaySnapshot sized_display(std::uint8_t index, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t refresh) {
    HostDisplaySnapshot d;
    d.index = index;
    d.width = width;
    d.height = height;
    d.refresh_rate_hz = refresh;
    return d;
}

}  // namespace tolm::host::testing
