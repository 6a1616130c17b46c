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
            // The pass works on a copy so the tick never waits for the backend;
            // what the backend client writes is handed back afterwards.
            std::lock_guard send(heartbeat_send_mutex_);
            HostStatus status = status_copy();
            client.drain_ws_inbound(status);
            const bool requested = heartbeat_requested_.exchange(false);
            if ((requested || Clock::now() >= next_heartbeat) && status.registered) {
                std::string error;
                const bool sent = client.send_heartbeat(
                    status, host_remote_terminal_policy(config_), false, error);
                mqtt_heartbeat_at_ = sent && status.heartbeat_transport == "mqtt"
                                         ? Clock::now().time_since_epoch().count()
                                         : 0;
                if (!sent && app::debug_trace_enabled())
                    event_log("HostService::heartbeat failed: " + error);
                next_heartbeat = Clock::now() + kHeartbeatInterval;
            }
            take_backend_status(status);
        }
        const auto due = std::min(next_heartbeat, client.next_authorization_deadline());
        std::unique_lock lock(heartbeat_mutex_);
        heartbeat_cv_.wait_until(lock, due, [&] {
            return heartbeat_wake_sequence_ != seen || !heartbeat_worker_running_.load();
        });
    }
}

std::uint16_t HostService::authenticated_bud_port() const {
    std::uint16_t port = 0;
    {
        std::lock_guard lock(status_mutex_);
        port = status_.bound_udp_port;
    }
    return authenticated_port_at(stopping_.load(), mqtt_heartbeat_at_.load(),
                                 BackendClient::Clock::now().time_since_epoch().count(), port);
}

void HostService::group_sent_audio_packet(const PendingAudioSendPacket& packet) {
    audio_fec_group_.add(packet, config_.low_latency_mode);
}

void HostService::take_backend_status(const HostStatus& from) {
    std::lock_guard lock(status_mutex_);
    static_cast<HostBackendStatus&>(status_) = static_cast<const HostBackendStatus&>(from);
    status_.pending_connection_approval_id = from.pending_connection_approval_id;
    status_.pending_connection_remote_id = from.pending_connection_remote_id;
}

void HostService::send_backend_offline_heartbeat() {
    if (!backend_client_) return;
    std::lock_guard send(heartbeat_send_mutex_);
    HostStatus status = status_copy();
    clear_host_offline_runtime_status(status);
    std::string error;
    const bool sent = backend_client_->send_offline_heartbeat(status, error);
    take_backend_status(status);
    if (sent) {
        if (app::debug_trace_enabled()) event_log("HostService::stop sent offline heartbeat");
    } else if (!error.empty()) {
        if (app::debug_trace_enabled())
            event_log("HostService::stop offline heartbeat failed: " + error);
        with_status([&](HostStatus& s) { s.last_error = error; });
    }
}

}  // namespace tolm::host
