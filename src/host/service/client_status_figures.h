#pragma once

#include <cstdint>
#include <string>

#include "app/settings/records/host_status.h"
#include "host/service/status_figures.h"

namespace tolm::host {

// The status figures the client transport queues keep, by status label
// (`HostDiagnostics::figures`), each at its place in the label's printed order:
// "dgramMailboxDrop": [0] datagrams the mailboxes dropped. "ctrl": [0] control messages. "present":
// [0] presented frames, [1] last decode time µs, [2] queue depth, [3] drop count, [4] frame
// interval µs, [5] pressure, [6] presentation bypasses.
inline constexpr const char* kDatagramMailboxDropFigure = "dgramMailboxDrop";
inline constexpr const char* kControlMessagesFigure = "ctrl";
inline constexpr const char* kPresentFigure = "present";
enum PresentFigure : std::size_t {
    kPresentFrames = 0,
    kPresentDecodeUs,
    kPresentQueueDepth,
    kPresentDrops,
    kPresentIntervalUs,
    kPresentPressure,
    kPresentBypass,
    kPresentFigureCount,
};

// The registry's refused connects ("clients=" prints them second).
inline void set_registry_rejected_figure(HostStatus& status, std::uint64_t rejected) {
    status.client_counter = rejected;
}

}  // namespace tolm::host
