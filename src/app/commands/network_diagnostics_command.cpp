#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/command_handlers.h"
#include "app/commands/command_output.h"
#include "app/runtime/command_line.h"
#include "client/connection/client_service.h"

namespace tolm::app {
namespace {

constexpr int kDiagnosticsFailed = 40;
constexpr int kDefaultTimeoutMs = 8000;
constexpr auto kPollPause = std::chrono::milliseconds(50);

// Text values come from peers and the network: they are escaped as JSON
// strings, never written raw.
std::string json_line(const nlohmann::ordered_json& object) {
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int print_error(const std::string& text) {
    print_line(json_line({{"error", text}}));
    return kDiagnosticsFailed;
}

}  // namespace

// The route summary of a client status: the first seven members, or all ten.
std::string route_summary_json(const client::ClientStatus& status, bool full) {
    nlohmann::ordered_json summary;
    summary["connected"] = status.connected;
    summary["natType"] = status.nat_type;
    summary["selectedRoutePairType"] = status.route_pair;
    summary["requiresUdpPunchHole"] = status.udp_punch_required;
    summary["p2pRttMs"] = status.rtt_ms;
    summary["routeFailureReason"] = status.route_failure_reason;
    summary["lastError"] = status.last_error;
    if (full) {
        summary["transportRoute"] = status.route;
        summary["stunSuccessfulProbes"] = status.stun_probe_successes;
        summary["routeRetryCount"] = status.route_retries;
    }
    return json_line(summary);
}

bool handle_network_diagnostics_cli(int argc, char** argv, int& exit_code) {
    if (argc < 2 || !has_argument(argc, argv, "--print-route-summary")) return false;
    client::ClientConfig config;
    std::string backend = argument_value(argc, argv, "--backend", "");
    if (backend == "none" || backend == "local") backend.clear();
    config.backend_url = backend;
    config.auth_token = argument_value(argc, argv, "--auth-token", "");
    config.host_id = argument_value(argc, argv, "--self-host-id", "");
    // Only the route matters: no media.
    config.video_enabled = false;
    config.audio_enabled = false;
    config.inherit_display_transport = false;
    const int timeout_ms = argument_int(argc, argv, "--timeout-ms", kDefaultTimeoutMs);

    client::ClientService service(config);
    if (backend.empty() && !service.login("route-summary@localhost", "offline")) {
        exit_code = print_error("login failed: " + service.status_text());
        return true;
    }
    if (!service.refresh_hosts("")) {
        exit_code = print_error("refresh_hosts failed: " + service.status_text());
        return true;
    }
    std::size_t index = 0;
    const std::string target = argument_value(argc, argv, "--target-host-id", "");
    if (!target.empty()) {
        const auto& hosts = service.hosts();
        std::size_t i = 0;
        while (i < hosts.size() && hosts[i].id != target) ++i;
        if (i == hosts.size()) {
            exit_code = print_error("host not found: " + target);
            return true;
        }
        index = i;
    }
    if (!service.start_session(index)) {
        print_line(route_summary_json(service.status(), false));
        exit_code = 0;
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!service.status().connected && service.status().last_error.empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollPause);
    }
    print_line(route_summary_json(service.status(), true));
    service.stop_session();
    exit_code = 0;
    return true;
}

}  // namespace tolm::app
