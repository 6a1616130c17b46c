// The backend heartbeat worker in its least form: it drains what the push
// channel stored, sends a heartbeat when one is due or requested, and sleeps
// until a wake-up, the next binding deadline or the next heartbeat.
#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "host/backend/host_metadata.h"
#include "host/service/host_service.h"

namespace tolm::host {
namespace {
constexpr auto kHeartbeatInterval = std::chrono::seconds(5);
}  // namespace

void HostService::start_backend_heartbeat_worker_if_needed() {
    if (!backend_client_ || heartbeat_thread_.joinable()) return;
    backend_client_->heartbeat_stop_requested = false;
    heartbeat_worker_running_ = true;
    heartbeat_thread_ = std::thread([this] { run_heartbeat_worker(); });
}

void HostService::request_heartbeat_worker_stop() {
    heartbeat_worker_running_ = false;
    if (backend_client_) backend_client_->heartbeat_stop_requested = true;
    wake_heartbeat_worker();
}

void HostService::join_heartbeat_worker() {
    request_heartbeat_worker_stop();
    if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
}

void HostService::run_heartbeat_worker() {
    BackendClient& client = *backend_client_;
    using Clock = BackendClient::Clock;
    Clock::time_point next_heartbeat = Clock::now();
    while (heartbeat_worker_running_.load() && !client.heartbeat_stop_requested.load()) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(heartbeat_mutex_);
            seen = heartbeat_wake_sequence_;
        }
        {
            std::lock_guard send(heartbeat_send_mutex_);
            std::lock_guard lock(status_mutex_);
            client.drain_ws_inbound(status_);
            const bool requested = heartbeat_requested_.exchange(false);
            if ((requested || Clock::now() >= next_heartbeat) && status_.registered) {
                std::string error;
                if (!client.send_heartbeat(status_, host_remote_terminal_policy(config_), false,
                                           error) &&
                    app::debug_trace_enabled()) {
                    event_log("HostService::heartbeat failed: " + error);
                }
                next_heartbeat = Clock::now() + kHeartbeatInterval;
            }
        }
        const auto due = std::min(next_heartbeat, client.next_authorization_deadline());
        std::unique_lock lock(heartbeat_mutex_);
        heartbeat_cv_.wait_until(lock, due, [&] {
            return heartbeat_wake_sequence_ != seen || !heartbeat_worker_running_.load();
        });
    }
}

void HostService::send_backend_offline_heartbeat() {
    if (!backend_client_) return;
    std::lock_guard send(heartbeat_send_mutex_);
    std::lock_guard lock(status_mutex_);
    clear_host_offline_runtime_status(status_);
    std::string error;
    if (backend_client_->send_offline_heartbeat(status_, error)) {
        if (app::debug_trace_enabled()) event_log("HostService::stop sent offline heartbeat");
    } else if (!error.empty()) {
        if (app::debug_trace_enabled())
            event_log("HostService::stop offline heartbeat failed: " + error);
        status_.last_error = error;
    }
}

}  // namespace tolm::host
