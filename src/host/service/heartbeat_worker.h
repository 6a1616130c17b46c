#pragma once

// The backend heartbeat worker of the host service: one thread that drains
// the backend's pushed messages into the host status, watches the local
// network (netlink notice, else polling every 1.5 s) and sends a heartbeat at
// most every 5 s while the host is shared, at once when asked, and later with
// back-off when the backend refuses. It also owns the lock under which the
// host user's approval decision reaches the backend, and the offline
// heartbeat that stop sends.
//
// Wiring (HostService):
//   construction: BackendHeartbeatWorker(config, hooks) as the member group of
//     the heartbeat worker; hooks below reach the service's status, control
//     event word, registry and terminal state.
//   start:  set_backend_client(client) once the client exists, then
//           start_backend_heartbeat_worker_if_needed() (throws
//           std::runtime_error("thread constructor failed")).
//   events: request_backend_heartbeat() after client opens/closes, attached
//           datagrams and the other events that need the backend soon;
//           request_network_refresh() when the application is activated.
//   approval: decide_session_approval(approve, error, request_id).
//   stop:   request_backend_heartbeat_worker_stop() at the stop request stage,
//           stop_backend_heartbeat_worker() (request + join) at the worker
//           stage, send_backend_offline_heartbeat(offline_reset) at the
//           offline stage, and set_backend_client(nullptr) before the client
//           is destroyed.
//
// Locks: heartbeat_send_mutex is never held together with heartbeat_mutex.
// The status hook is called with heartbeat_send_mutex held, so a status lock
// it takes comes after it; request_control_event is called with
// heartbeat_send_mutex held (it takes control_mutex inside).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/settings/records/host_config.h"
#include "app/settings/records/host_status.h"
#include "host/service/heartbeat_backoff.h"
#include "platform/net/network_change_watch.h"

namespace tolm::host {

class BackendClient;

// Control event bit: refresh the selected display's status before the next
// heartbeat.
inline constexpr std::uint32_t kControlEventRefreshSelectedDisplay = 0x800;

struct HeartbeatWorkerHooks {
    // The service's `stopping` flag.
    std::function<bool()> stopping;
    // Runs the body with the service's status: under the service's status
    // lock, or on a copy whose changes the service takes back afterwards
    // (the drain, the heartbeat send and the approval decision run inside,
    // and may block on the network).
    std::function<void(const std::function<void(HostStatus&)>&)> with_status;
    // 0 not permitted, 1 disabled, 2 enabled.
    std::function<std::uint8_t()> remote_terminal_state;
    // Asked only while the remote terminal is enabled; empty answers false.
    std::function<bool()> has_attached_user_shell;
    // Copies the per-client session figures into the status's slot records
    // before a heartbeat; may be empty.
    std::function<void(HostStatus&)> refresh_client_figures;
    // One-time reset of the system's idle timers while clients are
    // connected; may be empty.
    std::function<void()> keep_system_awake;
    // `request_host_control_event` of the control loop; may be empty.
    std::function<void(std::uint32_t bits)> request_control_event;
    // Seams with the system's behaviour when empty: the steady clock, the
    // host's local IPv4 addresses, the network change watch and the send.
    std::function<SteadyNs()> now;
    std::function<std::vector<std::string>()> local_lan_addresses;
    std::function<std::unique_ptr<platform::NetworkChangeWatch>(platform::NetworkChangeCallback)>
        make_network_watch;
    std::function<bool(HostStatus&, std::uint8_t terminal_state, bool shell, std::string& error)>
        send_heartbeat;
    // Starts the worker thread on the body; empty starts a std::thread. A
    // starter that throws std::system_error is a thread creation failure; one
    // that returns a thread that is not joinable leaves the worker running
    // without a thread, for tests that drive run_worker_pass themselves.
    std::function<std::thread(std::function<void()>)> start_thread;
};

class BackendHeartbeatWorker {
  public:
    BackendHeartbeatWorker(const HostConfig& config, HeartbeatWorkerHooks hooks);
    ~BackendHeartbeatWorker();  // stops and joins the thread when still running
    BackendHeartbeatWorker(const BackendHeartbeatWorker&) = delete;
    BackendHeartbeatWorker& operator=(const BackendHeartbeatWorker&) = delete;

    // The backend client the worker serves; null when there is none. Set
    // only while the thread is not running.
    void set_backend_client(BackendClient* client);

    // Nothing without a backend client or when already running; otherwise
    // clears the back-off, clears the client's stop flag and starts the
    // thread. Throws std::runtime_error("thread constructor failed").
    void start_backend_heartbeat_worker_if_needed();
    void request_backend_heartbeat();
    void request_network_refresh();
    // Clears the running flag, sets the client's stop flag and wakes.
    void request_backend_heartbeat_worker_stop();
    // The stop request, then joins the thread when it runs.
    void stop_backend_heartbeat_worker();

    // One heartbeat decision; true only when a heartbeat was sent and
    // accepted.
    bool send_backend_heartbeat_if_due(SteadyNs now, bool force);
    // Passes the user's decision on the pending connection request on.
    bool decide_session_approval(bool approve, std::string& error, const std::string& request_id);
    // Nothing without a client; otherwise `offline_reset` on the status
    // (the service's offline runtime status and diagnostics reset), then the
    // offline heartbeat; a failure's text becomes `lastError`.
    void send_backend_offline_heartbeat(const std::function<void(HostStatus&)>& offline_reset);

    // One worker pass without its wait (the thread runs these in a loop);
    // returns the steady time of the next pass. Tests drive the worker
    // through it with a fake clock.
    SteadyNs run_worker_pass();

    bool running() const { return heartbeat_worker_running.load(); }
    std::uint32_t failures() const;
    SteadyNs retry_at() const;
    std::string last_error() const;
    SteadyNs mqtt_heartbeat_at() const { return mqtt_heartbeat_at_.load(); }
    // The network check interval the thread chose: 30 s with a watch, 1.5 s
    // without.
    SteadyNs network_check_interval() const { return network_check_interval_.load(); }

  private:
    void backend_heartbeat_worker_loop();
    void wake();
    void check_network(SteadyNs now);
    SteadyNs steady_now() const;
    bool stopping() const;

    HostConfig config_;
    HeartbeatWorkerHooks hooks_;
    BackendClient* backend_client_ = nullptr;

    // Member names follow the host service's heartbeat worker group.
    std::atomic<bool> heartbeat_worker_running{false};
    std::atomic<bool> heartbeat_requested{false};
    std::atomic<bool> network_refresh_requested{false};
    std::thread heartbeat_thread;
    std::vector<std::string> heartbeat_lan_addresses;  // worker thread only
    SteadyNs lan_polled_at = 0;                        // worker thread only
    std::atomic<SteadyNs> network_check_interval_{kNetworkCheckPolling};

    std::mutex heartbeat_mutex;
    std::uint64_t heartbeat_wake_sequence = 0;
    std::condition_variable heartbeat_cv;

    mutable std::mutex heartbeat_send_mutex;  // guards the retry state below
    SteadyNs last_heartbeat_at = 0;
    std::atomic<SteadyNs> mqtt_heartbeat_at_{0};
    std::uint32_t heartbeat_failures = 0;
    SteadyNs heartbeat_retry_at = 0;
    std::string heartbeat_last_error;
};

}  // namespace tolm::host
