#pragma once

// The backend heartbeat's timing rules, as plain functions of their inputs so
// that the schedule can be checked without a clock: the retry back-off after
// a refused heartbeat and the worker's next wake-up.

#include <cstdint>
#include <string_view>
#include <utility>

namespace tolm::host {

// Steady time: signed nanoseconds of the monotonic clock.
using SteadyNs = std::int64_t;

inline constexpr SteadyNs kNsPerMs = 1'000'000;
inline constexpr SteadyNs kNsPerSecond = 1'000'000'000;
// A heartbeat at most this often while the host is shared.
inline constexpr SteadyNs kHeartbeatInterval = 5 * kNsPerSecond;
// Two worker passes are at least this far apart unless woken.
inline constexpr SteadyNs kHeartbeatMinimumPause = 250 * kNsPerMs;
// The local network is re-read this often with a change watch, and this
// often without one.
inline constexpr SteadyNs kNetworkCheckWithWatch = 30 * kNsPerSecond;
inline constexpr SteadyNs kNetworkCheckPolling = 1500 * kNsPerMs;
// Consecutive failures are counted up to this.
inline constexpr std::uint32_t kMaxHeartbeatFailures = 6;

// (base seconds, cap seconds) of the back-off for a heartbeat error text:
// an expired login or "HTTP 401" 60/300, "HTTP 403" 30/120, a rate limit
// 8/30, anything else (the empty text too) 2/30.
std::pair<std::uint32_t, std::uint32_t> heartbeat_retry_policy(std::string_view error);

// Seconds until the next attempt after a failure with this error, when
// `failures_before` failures preceded it: min(cap, base * 2^min(n, 5)).
std::uint32_t heartbeat_retry_delay_seconds(std::string_view error, std::uint32_t failures_before);

// What the worker's wake-up depends on at the end of a pass.
struct HeartbeatWakeInputs {
    SteadyNs now = 0;
    SteadyNs lan_polled_at = 0;
    SteadyNs network_check_interval = kNetworkCheckPolling;
    // The backend client's next authorization deadline; none without a client.
    bool has_authorization_deadline = false;
    SteadyNs authorization_deadline = 0;
    SteadyNs last_heartbeat_at = 0;
    std::uint32_t heartbeat_failures = 0;
    SteadyNs heartbeat_retry_at = 0;
    bool sharing = false;
    bool heartbeat_requested = false;
};

// The steady time by which the worker must run its next pass.
SteadyNs next_heartbeat_wake(const HeartbeatWakeInputs& in);

}  // namespace tolm::host
