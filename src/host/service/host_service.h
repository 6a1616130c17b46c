#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/settings/records/host_config.h"
#include "app/settings/records/host_status.h"
#include "host/backend/backend_client.h"
#include "host/backend/backend_registration.h"
#include "host/backend/mdns_service.h"

struct TolmBudTransport;

namespace tolm::host {

// The host service as far as the backend link needs it: it owns the backend
// client, routes its callbacks, keeps the bindings it was told of for a
// transport that comes up later, and runs the backend heartbeat worker.
class HostService {
  public:
    // One heartbeat pass on the worker; false with an error text on failure.
    using HeartbeatStep = std::function<bool(BackendClient&, HostStatus&, std::string& error)>;

    // The worker wakes at least this often when nothing else is due.
    static constexpr std::chrono::seconds kHeartbeatPeriod{30};

    explicit HostService(const HostConfig& config, SignalingChannelFactory signaling_factory = {});
    ~HostService();
    HostService(const HostService&) = delete;
    HostService& operator=(const HostService&) = delete;

    // Builds the backend client, sets its callbacks, registers the host (when
    // registration is on), starts the push channel, the LAN announcement and
    // the backend heartbeat worker. False when already running or when the
    // registration failed ("Host registration failed: ..." in the status).
    bool start();
    // Stops the worker, reports the host offline when it was registered,
    // stops the LAN announcement, then drops the backend client.
    void stop();
    bool running() const;

    // The transport once it exists (null when it goes); bindings authorized
    // before are applied to it now.
    void set_transport(TolmBudTransport* transport);

    // What the worker runs after each drain; empty runs the backend
    // heartbeat when the host registered at start, else nothing.
    void set_heartbeat_step(HeartbeatStep step);

    // Whether start registers with the backend (on by default; off leaves the
    // backend client to its push channel, for callers that only need that).
    void set_registration_enabled(bool enabled);
    // The host certificate's and the transport identity's fingerprints the
    // registration and the LAN announcement carry.
    void set_fingerprints(std::string certificate, std::string bud);
    // Builds the LAN announcer's sockets (tests give fakes); empty uses the
    // system's.
    void set_mdns_sockets(std::function<std::unique_ptr<MdnsSocketLayer>()> factory);
    // Called on the built backend client before registration (tests swap its
    // STUN servers or HTTP here).
    void set_client_prepare(std::function<void(BackendClient&)> prepare);
    // The registration of the last start.
    BackendRegistration registration();
    // Forwarded push events, after the service's own handling.
    void set_push_event_handler(
        std::function<void(const std::string&, const std::string&)> handler);

    // The user's answer to the connection request that waits for approval.
    bool decide_session_approval(bool allow, std::string& error, const std::string& remote_id);

    // Ends one client session (raw 32-byte binding id); false when it is not
    // authorized or the request is past `valid_until_us` (steady clock, 0 none).
    bool disconnect_client(const std::string& raw_binding_id, std::int64_t valid_until_us);
    // Ends every local session; returns the raw binding ids that were closed.
    std::vector<std::string> disconnect_all_local_sessions();

    // A client transport session carrying this binding attached or closed.
    void client_session_attached(const std::string& raw_binding_id);
    void client_session_closed(const std::string& raw_binding_id);

    // A copy of the live status, taken between worker passes.
    HostStatus status_copy();
    // Raw binding ids the service currently admits, in no order.
    std::vector<std::string> admitted_bindings();

    // Null before start and after stop.
    BackendClient* backend_client();

  private:
    void run_worker();
    bool register_with_backend();
    void start_mdns();
    void apply_transport_socket();
    void wake_worker();
    void on_binding_authorized(const BindingBytes& id, const BindingBytes& secret);
    void on_binding_revoked(const BindingBytes& id);

    HostConfig config_;
    SignalingChannelFactory signaling_factory_;
    std::unique_ptr<BackendClient> backend_;
    bool registration_enabled_ = true;
    std::string certificate_fingerprint_;
    std::string bud_fingerprint_;
    std::function<std::unique_ptr<MdnsSocketLayer>()> mdns_sockets_;
    std::function<void(BackendClient&)> client_prepare_;
    BackendRegistration registration_;
    bool registered_ = false;
    std::unique_ptr<MdnsService> mdns_;
    TolmBudTransport* transport_ = nullptr;

    std::mutex status_mutex_;  // held while the worker writes the status
    HostStatus status_;

    std::mutex worker_mutex_;
    std::condition_variable worker_cv_;
    bool wake_requested_ = false;
    bool heartbeat_forced_ = false;
    std::thread worker_;
    HeartbeatStep heartbeat_step_;
    std::function<void(const std::string&, const std::string&)> push_event_handler_;

    // Bindings the backend client authorized, kept for a later transport.
    std::mutex admitted_mutex_;
    std::map<std::string, BindingBytes> admitted_;
};

}  // namespace tolm::host
