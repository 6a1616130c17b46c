#pragma once

// The bits of the host control event word. Any thread raises them; the
// control loop takes the whole word at once.

#include <atomic>
#include <cstdint>

namespace tolm::host::control_event {

inline constexpr std::uint32_t kDisplayRestore = 0x1;
inline constexpr std::uint32_t kTopologyRefresh = 0x2;
inline constexpr std::uint32_t kVirtualDisplayRequest = 0x4;
inline constexpr std::uint32_t kMediaSettings = 0x8;
inline constexpr std::uint32_t kClientDisconnects = 0x10;
inline constexpr std::uint32_t kTransportClosed = 0x20;
inline constexpr std::uint32_t kReconcileProducers = 0x40;
inline constexpr std::uint32_t kDisplaySwitch = 0x80;
inline constexpr std::uint32_t kTransportOpens = 0x100;
inline constexpr std::uint32_t kTransportPayloads = 0x200;
inline constexpr std::uint32_t kVideoRouteRecovery = 0x400;
inline constexpr std::uint32_t kSelectedDisplayStatus = 0x800;
inline constexpr std::uint32_t kEmergencyDisconnect = 0x1000;
inline constexpr std::uint32_t kClientAccess = 0x2000;
inline constexpr std::uint32_t kMediaWorkerStop = 0x4000;
inline constexpr std::uint32_t kRetirementFinished = 0x8000;
inline constexpr std::uint32_t kToggleRemoteInput = 0x10000;  // toggled, never OR-ed
inline constexpr std::uint32_t kHotkeyInputAllowed = 0x20000;
inline constexpr std::uint32_t kAudioActivity = 0x40000;

// Bits kept for after an idle media retirement: all but the client
// transport, disconnect, access, hotkey and media-worker-stop work, which the
// tick does at once (a media worker stop met during a retirement is dropped).
inline constexpr std::uint32_t kRetirementDeferralMask = 0xfffc0ccf;
// Bits that force the video rate control refresh.
inline constexpr std::uint32_t kRateControlRefresh = 0x1f8;
// Bits that force the display presence refresh.
inline constexpr std::uint32_t kDisplayPresenceRefresh = 0x187;

// Sets every bit of `bits` except the toggle bit, which flips; one
// compare-and-swap loop so concurrent raisers never lose a bit. Returns the
// new word.
inline std::uint32_t raise(std::atomic<std::uint32_t>& word, std::uint32_t bits) {
    std::uint32_t old_word = word.load();
    std::uint32_t new_word = 0;
    do {
        new_word = (old_word | (bits & ~kToggleRemoteInput)) ^ (bits & kToggleRemoteInput);
    } while (!word.compare_exchange_weak(old_word, new_word));
    return new_word;
}

}  // namespace tolm::host::control_event
