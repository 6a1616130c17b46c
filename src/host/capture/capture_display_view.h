#pragma once

#include <string>
#include <vector>

#include "host/capture/host_display_snapshot.h"

namespace tolm::host {

// What the host service asks a capture source about displays: the displays it
// can see, and the one it captures now. Both fill an error text and return
// false when the source cannot say.
class CaptureDisplayView {
  public:
    virtual ~CaptureDisplayView() = default;
    virtual bool enumerate_displays(std::vector<HostDisplaySnapshot>& displays,
                                    std::string& error) = 0;
    virtual bool display_snapshot(HostDisplaySnapshot& snapshot, std::string& error) = 0;
};

}  // namespace tolm::host
