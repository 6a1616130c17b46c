#include "host/service/heartbeat_worker.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/settings/support_errors/support_errors.h"
#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "host/backend/backend_client.h"
#include "host/backend/host_addresses.h"
#include "host/backend/host_metadata.h"

namespace tolm::host {
namespace {

void trace(const std::string& line) {
    if (app::debug_trace_enabled()) event_log(line);
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += ",";
        text += item;
    }
    return text;
}

SteadyNs system_steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

SteadyNs to_steady_ns(std::chrono::steady_clock::time_point t) {
    if (t == std::chrono::steady_clock::time_point::max()) {
        return std::numeric_limits<SteadyNs>::max();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::uint64_t figure(const HostStatus& status, const char* label) {
    const auto it = status.diagnostics.figures.find(label);
    return it == status.diagnostics.figures.end() || it->second.empty() ? 0 : it->second.front();
}

}  // namespace

BackendHeartbeatWorker::BackendHeartbeatWorker(const HostConfig& config, HeartbeatWorkerHooks hooks)
    : config_(config), hooks_(std::move(hooks)) {
    if (!hooks_.now) hooks_.now = system_steady_now;
    if (!hooks_.local_lan_addresses) {
        hooks_.local_lan_addresses = [this] { return local_lan_ipv4_addresses(config_); };
    }
    if (!hooks_.make_network_watch) {
        hooks_.make_network_watch = platform::make_system_network_change_watch;
    }
    if (!hooks_.send_heartbeat) {
        hooks_.send_heartbeat = [this](HostStatus& status, std::uint8_t terminal, bool shell,
                                       std::string& error) {
            return backend_client_->send_heartbeat(
                status, static_cast<HostRemoteTerminalPolicy>(terminal), shell, error);
        };
    }
    if (!hooks_.with_status) {
        // A worker without a service keeps a status of its own (tests).
        auto own = std::make_shared<std::pair<std::mutex, HostStatus>>();
        hooks_.with_status = [own](const std::function<void(HostStatus&)>& body) {
            std::lock_guard lock(own->first);
            body(own->second);
        };
    }
}

BackendHeartbeatWorker::~BackendHeartbeatWorker() {
    stop_backend_heartbeat_worker();
}

void BackendHeartbeatWorker::set_backend_client(BackendClient* client) {
    backend_client_ = client;
}

SteadyNs BackendHeartbeatWorker::steady_now() const {
    return hooks_.now();
}

bool BackendHeartbeatWorker::stopping() const {
    return hooks_.stopping && hooks_.stopping();
}

void BackendHeartbeatWorker::start_backend_heartbeat_worker_if_needed() {
    if (backend_client_ == nullptr || heartbeat_worker_running.exchange(true)) return;
    {
        std::lock_guard lock(heartbeat_send_mutex);
        heartbeat_failures = 0;
        heartbeat_retry_at = 0;
        heartbeat_last_error.clear();
    }
    backend_client_->heartbeat_stop_requested = false;
    try {
        auto body = [this] { backend_heartbeat_worker_loop(); };
        heartbeat_thread = hooks_.start_thread ? hooks_.start_thread(body) : std::thread(body);
    } catch (const std::system_error&) {
        heartbeat_worker_running = false;
        throw std::runtime_error("thread constructor failed");
    }
}

void BackendHeartbeatWorker::wake() {
    {
        std::lock_guard lock(heartbeat_mutex);
        ++heartbeat_wake_sequence;
    }
    heartbeat_cv.notify_all();
}

void BackendHeartbeatWorker::request_backend_heartbeat() {
    heartbeat_requested = true;
    wake();
}

void BackendHeartbeatWorker::request_network_refresh() {
    network_refresh_requested = true;
    heartbeat_requested = true;
    wake();
}

void BackendHeartbeatWorker::request_backend_heartbeat_worker_stop() {
    heartbeat_worker_running = false;
    if (backend_client_ != nullptr) backend_client_->heartbeat_stop_requested = true;
    wake();
}

void BackendHeartbeatWorker::stop_backend_heartbeat_worker() {
    request_backend_heartbeat_worker_stop();
    if (heartbeat_thread.joinable()) heartbeat_thread.join();
}

void BackendHeartbeatWorker::backend_heartbeat_worker_loop() {
    trace("HostService::backend_heartbeat_worker started");
    auto watch = hooks_.make_network_watch([this] {
        network_refresh_requested = true;
        wake();
    });
    network_check_interval_ = watch ? kNetworkCheckWithWatch : kNetworkCheckPolling;
    trace(std::string("HostService::network watch=") + (watch ? "event" : "poll-fallback"));
    while (heartbeat_worker_running.load()) {
        std::uint64_t sequence = 0;
        {
            std::lock_guard lock(heartbeat_mutex);
            sequence = heartbeat_wake_sequence;
        }
        const SteadyNs deadline = run_worker_pass();
        std::unique_lock lock(heartbeat_mutex);
        const SteadyNs wait_ns = deadline - steady_now();
        const auto woken = [&] {
            return !heartbeat_worker_running.load() || heartbeat_wake_sequence != sequence;
        };
        if (wait_ns > 0) {
            heartbeat_cv.wait_for(lock, std::chrono::nanoseconds(wait_ns), woken);
        }
    }
    trace("HostService::backend_heartbeat_worker stopped");
    watch.reset();
}

SteadyNs BackendHeartbeatWorker::run_worker_pass() {
    const SteadyNs now = steady_now();
    if (backend_client_ != nullptr) {
        hooks_.with_status(
            [this](HostStatus& status) { backend_client_->drain_ws_inbound(status); });
    }
    check_network(now);
    const bool force = heartbeat_requested.exchange(false);
    send_backend_heartbeat_if_due(now, force);

    HeartbeatWakeInputs in;
    in.now = steady_now();
    in.lan_polled_at = lan_polled_at;
    in.network_check_interval = network_check_interval_.load();
    if (backend_client_ != nullptr) {
        in.has_authorization_deadline = true;
        in.authorization_deadline = to_steady_ns(backend_client_->next_authorization_deadline());
    }
    {
        std::lock_guard lock(heartbeat_send_mutex);
        in.last_heartbeat_at = last_heartbeat_at;
        in.heartbeat_failures = heartbeat_failures;
        in.heartbeat_retry_at = heartbeat_retry_at;
        hooks_.with_status([&](HostStatus& status) { in.sharing = status.sharing; });
    }
    in.heartbeat_requested = heartbeat_requested.load();
    return next_heartbeat_wake(in);
}

void BackendHeartbeatWorker::check_network(SteadyNs now) {
    bool check = false;
    if (network_refresh_requested.exchange(false)) {
        if (backend_client_ != nullptr) backend_client_->route_refresh_requests.fetch_or(0x1u);
        heartbeat_requested = true;
        trace("HostService::network refresh requested (notification)");
        check = true;
    } else {
        check = lan_polled_at == 0 || now - lan_polled_at >= network_check_interval_.load();
    }
    if (!check) return;
    const bool first = lan_polled_at == 0;
    lan_polled_at = now;
    auto addresses = hooks_.local_lan_addresses();
    if (first) {
        heartbeat_lan_addresses = std::move(addresses);
        return;
    }
    if (addresses == heartbeat_lan_addresses) return;
    trace("HostService::local network changed lan=[" + joined(addresses) + "] was=[" +
          joined(heartbeat_lan_addresses) + "] -> forcing refresh");
    heartbeat_lan_addresses = std::move(addresses);
    if (backend_client_ != nullptr) backend_client_->route_refresh_requests.fetch_or(0x2u);
    heartbeat_requested = true;
}

bool BackendHeartbeatWorker::send_backend_heartbeat_if_due(SteadyNs now, bool force) {
    if (stopping() || !heartbeat_worker_running.load()) return false;
    const std::uint8_t terminal_state =
        hooks_.remote_terminal_state ? hooks_.remote_terminal_state() : 0;
    const bool shell =
        terminal_state == 2 && hooks_.has_attached_user_shell && hooks_.has_attached_user_shell();

    std::unique_lock send_lock(heartbeat_send_mutex, std::try_to_lock);
    if (!send_lock.owns_lock()) {
        // A heartbeat or an approval is in flight; never block the worker.
        if (force) heartbeat_requested = true;
        return false;
    }
    if (stopping() || !heartbeat_worker_running.load() || backend_client_ == nullptr) {
        return false;
    }
    if (now < heartbeat_retry_at) return false;

    bool sent = false;
    hooks_.with_status([&](HostStatus& status) {
        if (!status.sharing) return;
        const bool due = force || heartbeat_failures != 0 || status.mqtt_heartbeats_sent == 0 ||
                         now - last_heartbeat_at >= kHeartbeatInterval;
        if (!due) return;
        if (hooks_.refresh_client_figures) hooks_.refresh_client_figures(status);
        if (status.connected_clients > 0 && hooks_.keep_system_awake) hooks_.keep_system_awake();
        const std::uint64_t input_packets = figure(status, "inputPackets");
        if (input_packets != 0) {
            trace("HostService::heartbeat input counters total=" + std::to_string(input_packets) +
                  " rt=" + std::to_string(figure(status, "inputRt")) +
                  " rel=" + std::to_string(figure(status, "inputRel")) +
                  " kbd=" + std::to_string(figure(status, "inputKbd")) +
                  " mouse=" + std::to_string(figure(status, "inputMouseP")) + " ctl=" +
                  std::to_string(figure(status, "inputCtl")) + " force=" + (force ? "1" : "0"));
        }
        if (hooks_.request_control_event) {
            hooks_.request_control_event(kControlEventRefreshSelectedDisplay);
        }
        std::string error;
        const std::uint64_t count_before = status.mqtt_heartbeats_sent;
        sent = hooks_.send_heartbeat(status, terminal_state, shell, error);
        last_heartbeat_at = steady_now();
        if (sent) {
            // The backend client counts the heartbeats it sends; count here
            // only what it did not.
            if (status.mqtt_heartbeats_sent == count_before) ++status.mqtt_heartbeats_sent;
            mqtt_heartbeat_at_ = status.heartbeat_transport == "mqtt" ? last_heartbeat_at : 0;
            heartbeat_failures = 0;
            heartbeat_retry_at = 0;
            if (!heartbeat_last_error.empty() && status.last_error == heartbeat_last_error) {
                status.last_error.clear();
                trace("HostService::heartbeat recovered; previous backend warning cleared");
            }
            heartbeat_last_error.clear();
            return;
        }
        mqtt_heartbeat_at_ = 0;
        const std::uint32_t before = heartbeat_failures;
        heartbeat_failures = std::min(before + 1, kMaxHeartbeatFailures);
        heartbeat_retry_at =
            last_heartbeat_at +
            static_cast<SteadyNs>(heartbeat_retry_delay_seconds(error, before)) * kNsPerSecond;
        if (!error.empty()) {
            heartbeat_last_error = error;
            status.last_error = error;
        }
        if (integration::backend_rate_limited(error)) {
            trace("HostService::heartbeat rate limited; backing off");
        }
    });
    return sent;
}

bool BackendHeartbeatWorker::decide_session_approval(bool approve, std::string& error,
                                                     const std::string& request_id) {
    if (backend_client_ != nullptr) backend_client_->heartbeat_interrupt = true;
    std::lock_guard send_lock(heartbeat_send_mutex);
    bool decided = false;
    hooks_.with_status([&](HostStatus& status) {
        if (backend_client_ == nullptr || status.pending_connection_approval_id.empty()) {
            error = "no connection request is waiting for approval";
            return;
        }
        if (!request_id.empty() && request_id != status.pending_connection_approval_id) {
            error = "the connection request is no longer pending";
            return;
        }
        decided = backend_client_->decide_session_approval(status.pending_connection_approval_id,
                                                           approve, error);
        if (decided) {
            status.pending_connection_approval_id.clear();
            status.pending_connection_remote_id.clear();
        }
    });
    return decided;
}

void BackendHeartbeatWorker::send_backend_offline_heartbeat(
    const std::function<void(HostStatus&)>& offline_reset) {
    if (backend_client_ == nullptr) return;
    hooks_.with_status([&](HostStatus& status) {
        if (offline_reset) offline_reset(status);
        std::string error;
        if (backend_client_->send_offline_heartbeat(status, error)) {
            trace("HostService::stop sent offline heartbeat");
        } else if (!error.empty()) {
            trace("HostService::stop offline heartbeat failed: " + error);
            status.last_error = error;
        }
    });
}

std::uint32_t BackendHeartbeatWorker::failures() const {
    std::lock_guard lock(heartbeat_send_mutex);
    return heartbeat_failures;
}

SteadyNs BackendHeartbeatWorker::retry_at() const {
    std::lock_guard lock(heartbeat_send_mutex);
    return heartbeat_retry_at;
}

std::string BackendHeartbeatWorker::last_error() const {
    std::lock_guard lock(heartbeat_send_mutex);
    return heartbeat_last_error;
}

}  // namespace tolm::host
