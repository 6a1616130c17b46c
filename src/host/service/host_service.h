#pragma once

// The host: one object per hosting process, built from a HostConfig, started
// once, driven by tick_once from its owner's loop, stopped and destroyed. It
// stays thin: it owns the components (backend client, transport, capture,
// encode, media pipeline, devices, workers, queues) and wires them; each
// component keeps its own state behind its own lock.
//
// Lock order (a lock on the left is taken before one on its right):
//   tick_mutex -> every other host lock
//   session_lifecycle_mutex -> client_state_mutex, control_queue_mutex,
//                              host_owned_transport_mutex
//   host_owned_transport_mutex -> session_binding_mutex
//   client_state_mutex -> input_work_mutex
//   heartbeat_send_mutex -> control_mutex
// Never held together: client_state_mutex with control_queue_mutex,
// heartbeat_send_mutex with heartbeat_mutex, relay_mutex with the owned
// transport or binding locks. status_mutex is a leaf, held only to copy or
// change the status (a heartbeat pass works on a copy and hands back what the
// backend client wrote).
//
// Stop order (each stage is timed and logged): upnp-stop-request,
// backend-heartbeat-stop-request, enterprise-relay, usbip-bridge,
// emergency-shortcut, background-executor, tick-drain, idle-media-retirement,
// privacy-screen, terminal-sessions, printer-sessions, printer-capture,
// clipboard-monitor, clipboard-file-sender, file-transfer-peers,
// display-watcher, backend-heartbeat-worker, offline-heartbeat, media-worker,
// input-worker, display-restore, input-device, audio-devices, video-encoder,
// video-capture, virtual-displays, upnp-unmap, mdns, reserved-listeners,
// bud-transport, backend-client, complete. Members are destroyed in the
// reverse of their declaration order; a transport always goes after its
// session and before its callback context.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings/records/host_config.h"
#include "app/settings/records/host_status.h"
#include "base/executor/task_executor.h"
#include "host/audio/host_devices.h"
#include "host/backend/backend_client.h"
#include "host/backend/backend_registration.h"
#include "host/backend/mdns_service.h"
#include "host/capture/screen_capture_source.h"
#include "host/display_config/virtual_display_control.h"
#include "host/encode/video_encoder.h"
#include "host/media/media_pipeline.h"
#include "host/service/audio_fec_grouping.h"
#include "host/service/direct_mcp_registry.h"
#include "host/service/host_owned_retirement.h"
#include "host/service/host_start_layer.h"
#include "host/service/host_transport_context.h"
#include "platform/fs/file_lock.h"

namespace tolm::host {

// Returns the next value of the process-wide owner counter (1 for the first
// service of a process); the process ends when the counter is exhausted.
std::uint64_t next_host_session_owner_id();

// What a test or an embedding program replaces around the service; every
// empty member means the system's own.
struct HostServiceSeams {
    // The push channel of the backend client.
    SignalingChannelFactory signaling_factory;
    // The calls of start into the transport, certificate and executors.
    std::shared_ptr<HostStartLayer> start_layer;
    // Builds the LAN announcer's sockets.
    std::function<std::unique_ptr<MdnsSocketLayer>()> mdns_sockets;
    // Called on the new backend client before registration (STUN servers, HTTP).
    std::function<void(BackendClient&)> prepare_backend_client;
};

class HostService {
  public:
    // A transport the service owns besides its primary one, one per slot.
    struct HostOwnedClientTransport {
        HostOwnedClientTransport() = default;
        HostOwnedClientTransport(HostOwnedClientTransport&&) noexcept = default;
        HostOwnedClientTransport& operator=(HostOwnedClientTransport&&) noexcept;
        ~HostOwnedClientTransport();

        std::uint32_t connection_id = 0;
        std::uint16_t port = 0;
        bool relay = false;
        std::string binding_id;  // 32 raw bytes for a relay, else empty
        std::unique_ptr<HostTransportContext> context;
        TolmBudTransport* transport = nullptr;
        TolmQuicSession* session = nullptr;

      private:
        void release();
    };

    // One retired secondary display producer.
    struct DisplayProducer {
        std::optional<HostConfig> requested_config;
        HostConfig config;
        std::unique_ptr<ScreenCaptureSource> capture_source;
        std::unique_ptr<VideoEncoder> encoder;
        std::thread thread;
        std::optional<HostDisplaySnapshot> snapshot;
    };
    // One retired monitor-overview route.
    struct OverviewRouteRetirement {
        std::uint8_t display_index = 0;
    };

    explicit HostService(HostConfig config, HostServiceSeams seams = {});
    ~HostService();
    HostService(const HostService&) = delete;
    HostService& operator=(const HostService&) = delete;

    // Start, control loop and stop.
    bool start();
    void stop();
    bool tick_once();
    void wait_for_control_work(std::uint32_t timeout_ms);
    void request_host_control_event(std::uint32_t bits);
    std::uint32_t take_host_control_events();
    void notify_pipeline_state_changed();

    // Wipes both transport secrets / only the identity key, as destruction does.
    void cleanse_bud_runtime_secrets();
    void cleanse_bud_identity_secret();

    // The host's state as one status line.
    std::string status_text() const;

    // Direct MCP sessions (the registry keeps them; these delegate).
    bool register_direct_mcp_session(const std::string& session_id, const std::string& lease_id,
                                     bool publish);
    bool publish_direct_mcp_session(const std::string& session_id, const std::string& lease_id);
    void unregister_direct_mcp_session(const std::string& session_id, const std::string& lease_id);
    void set_direct_mcp_stop_handler(DirectMcpRegistry::StopHandler handler);
    bool request_direct_mcp_stop(const std::string& session_id, const std::string& lease_id);

    // The running flag of the status (`sharing`) while not stopping.
    bool running() const;
    bool stopping() const { return stopping_.load(); }
    HostStatus status_copy() const;
    HostConfig config_copy() const;
    BackendRegistration registration() const;
    std::uint64_t host_session_owner_id() const { return host_session_owner_id_; }
    std::uint8_t automation_permitted() const { return automation_permitted_.load(); }
    std::uint8_t automation_input_enabled() const { return automation_input_enabled_.load(); }
    std::uint8_t remote_terminal_state() const { return remote_terminal_state_.load(); }
    std::uint8_t keep_terminal_sessions() const { return keep_terminal_sessions_.load(); }
    std::uint8_t pre_logon_mode() const { return pre_logon_mode_; }
    std::uint8_t backend_configured() const { return backend_configured_; }
    bool ticket_key_present() const { return ticket_key_present_; }
    bool identity_key_present() const { return identity_key_present_; }
    std::uint64_t heartbeat_wake_sequence();
    bool heartbeat_requested() const { return heartbeat_requested_.load(); }
    // The primary transport while the host runs; null before start and after stop.
    TolmBudTransport* transport() const { return transport_; }
    // Null before start and after stop.
    BackendClient* backend_client() { return backend_client_.get(); }

    // Backend operations of the interface.
    bool decide_session_approval(bool allow, std::string& error, const std::string& remote_id);
    bool disconnect_client(const std::string& raw_binding_id, std::int64_t valid_until_us);
    std::vector<std::string> disconnect_all_local_sessions();
    void request_backend_heartbeat();

    // Session bindings the backend authorised, by raw 32-byte id, in no order.
    std::vector<std::string> admitted_bindings();

    // Transport callbacks reach the service here (the client transport queues).
    void on_transport_peer_connected(HostTransportContext& given, std::uint32_t connection_id,
                                     std::uint64_t incarnation);
    void on_transport_peer_closed(HostTransportContext& given, std::uint32_t connection_id,
                                  std::uint64_t incarnation, std::uint32_t reason);
    void on_transport_payload(HostTransportContext& given, std::uint32_t connection_id,
                              std::uint64_t incarnation, std::uint32_t lane,
                              const std::uint8_t* data, std::uint64_t length, bool datagram);

    // Audio FEC grouping and the side path. The grouping step takes each audio
    // packet that reached at least one client (audio send thread only).
    void group_sent_audio_packet(const PendingAudioSendPacket& packet);
    std::uint64_t audio_packets_sent() const { return audio_packets_sent_.load(); }
    // The transport port while the last MQTT heartbeat is at most 15 s old, else 0.
    std::uint16_t authenticated_bud_port() const;
    // The side path never has an adapter here: not ready, and its polls find nothing.
    bool bud_product_path_ready() const { return false; }
    bool poll_bud_product_input_control_branch(bool /*quiet*/) { return false; }
    bool poll_bud_diagnostic_input(bool /*quiet*/) { return false; }

    static void release_retired_display_producer(DisplayProducer& producer);
    static void release_retired_overview_route(OverviewRouteRetirement& route);

  private:
    class RollbackGuard;

    // Construction.
    void normalise_config();
    void probe_side_path();

    // Start steps.
    bool start_steps(std::string& state_folder);
    bool claim_host_identity(const std::filesystem::path& identity_folder);
    void reset_previous_run();
    void reset_status_for_start();
    bool prepare_certificate(const std::filesystem::path& identity_folder);
    void load_ticket_key(const std::filesystem::path& identity_folder);
    void load_transport_identity(const std::filesystem::path& identity_folder);
    bool open_listener(const std::filesystem::path& identity_folder);
    enum class AttemptResult { listening, next_port, failed };
    AttemptResult listener_attempt(std::uint16_t port, bool required,
                                   const std::filesystem::path& identity_folder);
    void teardown_transport();
    bool register_with_backend(const std::string& state_folder);
    void start_mdns();
    void prepare_video();
    void prepare_audio();
    void prepare_microphone();
    void prepare_input();
    void start_workers();
    void fail_start(const std::string& text);

    // Backend callbacks.
    void install_backend_callbacks();
    void handle_push_event(const std::string& event, const std::string& payload);
    void wake_heartbeat_worker();
    void authorize_bud_session_binding(const BindingBytes& id, const BindingBytes& secret);
    void revoke_bud_session_binding(const BindingBytes& id);
    void clear_bud_session_bindings();

    // Heartbeat worker.
    void start_backend_heartbeat_worker_if_needed();
    void request_heartbeat_worker_stop();
    void join_heartbeat_worker();
    void run_heartbeat_worker();
    void send_backend_offline_heartbeat();
    void take_backend_status(const HostStatus& from);

    // Control loop steps.
    void process_queued_transport_closed_clients();
    void process_queued_client_disconnects();
    void process_queued_client_transport_opens();
    void process_queued_client_transport_payloads();
    void start_media_if_needed();
    void clear_control_queues();

    // Stop.
    void stop_stage(const char* name);
    void clear_host_offline_runtime_status(HostStatus& status);

    template <typename Change>
    void with_status(Change change) {
        std::lock_guard lock(status_mutex_);
        change(status_);
    }

    // ---- Members, in declaration order (destroyed in reverse). ----

    // Display topology recovery and video change history: come with display
    // management and the media pipeline.

    // Identity and configuration.
    std::uint64_t host_session_owner_id_ = 0;
    HostConfig config_;
    std::int64_t rate_control_refresh_time_ = 0;
    std::atomic<std::uint8_t> automation_permitted_{1};
    std::atomic<std::uint8_t> automation_input_enabled_{0};
    std::atomic<std::uint8_t> remote_terminal_state_{0};
    std::atomic<std::uint8_t> keep_terminal_sessions_{0};
    mutable std::mutex status_mutex_;
    HostStatus status_;

    // Direct MCP sessions.
    DirectMcpRegistry direct_mcp_{[this] { return stopping_.load(); }};

    // Gaming diagnostics: come with their publication.

    // Backend.
    HostServiceSeams seams_;
    BackendRegistration backend_registration_;
    std::unique_ptr<BackendClient> backend_client_;
    std::unique_ptr<platform::ScopedFileUpdateLock> host_runtime_lock_;

    // Backend heartbeat worker.
    std::atomic<bool> heartbeat_worker_running_{false};
    std::atomic<bool> heartbeat_requested_{false};
    std::thread heartbeat_thread_;
    std::atomic<bool> network_refresh_requested_{false};

    // Host background executor and heartbeat wake-up.
    TaskExecutor host_background_executor_;
    std::mutex heartbeat_mutex_;
    std::uint64_t heartbeat_wake_sequence_ = 0;
    std::condition_variable heartbeat_cv_;
    std::mutex heartbeat_send_mutex_;

    // Local network announcement and port mapping.
    std::unique_ptr<MdnsService> mdns_service_;

    // Capture, overview and encoder.
    std::unique_ptr<ScreenCaptureSource> capture_source_;
    HostOwnedRetirement<OverviewRouteRetirement> overview_route_retirement_{
        16, &HostService::release_retired_overview_route};
    std::mutex overview_retirement_mutex_;
    std::unique_ptr<VideoEncoder> video_encoder_;
    std::unique_ptr<VddKeepaliveWorker> vdd_keepalive_;
    bool vdd_driver_control_ready_ = false;
    bool vdd_driver_missing_ = false;

    // Audio, input and devices.
    std::unique_ptr<AudioCaptureSource> audio_capture_source_;
    std::unique_ptr<AudioEncoder> audio_encoder_;
    std::recursive_mutex audio_mutex_;
    std::unique_ptr<VirtualMicrophoneWriter> virtual_microphone_;
    std::unique_ptr<InputInjector> input_injector_;
    std::unique_ptr<UsbIpVusbServer> usbip_server_;

    // Feature services.
    TaskExecutor terminal_executor_;
    std::uint8_t backend_configured_ = 0;
    std::uint8_t backend_token_present_ = 0;
    std::uint8_t pre_logon_mode_ = 0;

    // Client sessions, toolbar and local controls: the session registry
    // component wires in here.

    // Transport runtime, clipboard and files: the side path's adapter is
    // never kept in this system (its open needs an identity nothing gives it).

    // Transport and its secrets.
    TolmBudTransport* transport_ = nullptr;
    std::array<std::uint8_t, 32> ticket_key_{};
    bool ticket_key_present_ = false;
    std::array<std::uint8_t, 64> identity_key_{};
    bool identity_key_present_ = false;
    std::mutex session_binding_mutex_;
    std::vector<std::pair<BindingBytes, BindingBytes>> session_bindings_;

    // Enterprise relay worker: the relay component wires in here.

    // Transport session, callback context and host-owned transports.
    TolmQuicSession* primary_session_ = nullptr;
    std::unique_ptr<HostTransportContext> transport_context_;
    std::vector<HostOwnedClientTransport> host_owned_client_transports_;

    // Secondary display producers.
    std::mutex display_producer_mutex_;
    std::vector<std::unique_ptr<DisplayProducer>> display_producers_;
    HostOwnedRetirement<DisplayProducer> display_producer_retirement_{
        16, &HostService::release_retired_display_producer};

    // Media pipeline.
    std::uint64_t host_owned_transport_generation_ = 0;
    std::mutex host_owned_transport_mutex_;
    HostMediaPipeline media_;
    std::atomic<std::uint64_t> audio_packets_sent_{0};
    // Complete blocks go to the audio FEC sender once the audio send path is wired.
    AudioFecGrouping audio_fec_group_{audio_packets_sent_, {}};
    // Heartbeat retry state: steady ns of the last heartbeat sent over MQTT (0 none).
    std::atomic<std::int64_t> mqtt_heartbeat_at_{0};
    std::mutex input_work_mutex_;

    // Control loop and the locks shared by the transport queues.
    std::mutex client_state_mutex_;
    std::mutex tick_mutex_;
    std::mutex control_mutex_;
    std::condition_variable control_cv_;
    std::uint64_t control_work_sequence_ = 0;
    std::recursive_mutex session_lifecycle_mutex_;
    std::atomic<bool> stopping_{false};
    HostOwnedStop idle_media_stop_;
    std::int64_t input_recovery_at_ = 0;
    std::int64_t capture_recovery_at_ = 0;
    std::mutex capture_mutex_;
    std::mutex encoder_mutex_;
    std::mutex control_queue_mutex_;
    std::atomic<std::uint32_t> deferred_control_events_{0};
    std::atomic<std::uint32_t> control_events_{0};

    // Queues of pending work, drained by the control loop.
    ClientEndQueues client_end_queues_;

    // Stop timing (local to one stop, kept here so stop_stage can read it).
    std::chrono::steady_clock::time_point stop_started_{};
    std::chrono::steady_clock::time_point stop_step_{};
};

}  // namespace tolm::host
