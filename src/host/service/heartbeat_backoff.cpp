#include "host/service/heartbeat_backoff.h"

#include <algorithm>
#include <limits>

#include "app/settings/support_errors/support_errors.h"

namespace tolm::host {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

SteadyNs saturating_add(SteadyNs a, SteadyNs b) {
    if (b > 0 && a > std::numeric_limits<SteadyNs>::max() - b) {
        return std::numeric_limits<SteadyNs>::max();
    }
    return a + b;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> heartbeat_retry_policy(std::string_view error) {
    if (error == "AUTH_SESSION_EXPIRED" || starts_with(error, "HTTP 401")) return {60, 300};
    if (starts_with(error, "HTTP 403")) return {30, 120};
    if (integration::backend_rate_limited(error)) return {8, 30};
    return {2, 30};
}

std::uint32_t heartbeat_retry_delay_seconds(std::string_view error, std::uint32_t failures_before) {
    const auto [base, cap] = heartbeat_retry_policy(error);
    const std::uint64_t scaled = static_cast<std::uint64_t>(base)
                                 << std::min<std::uint32_t>(failures_before, 5);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, scaled));
}

SteadyNs next_heartbeat_wake(const HeartbeatWakeInputs& in) {
    SteadyNs network = saturating_add(in.lan_polled_at, in.network_check_interval);
    if (in.has_authorization_deadline) network = std::min(network, in.authorization_deadline);
    SteadyNs heartbeat = in.heartbeat_failures == 0
                             ? saturating_add(in.last_heartbeat_at, kHeartbeatInterval)
                             : in.heartbeat_retry_at;
    heartbeat = std::max(heartbeat, saturating_add(in.now, kHeartbeatMinimumPause));
    SteadyNs deadline = in.sharing ? std::min(network, heartbeat) : network;
    if (in.heartbeat_requested) {
        deadline = std::min(deadline, saturating_add(in.now, kHeartbeatMinimumPause));
    }
    return deadline;
}

}  // namespace tolm::host
