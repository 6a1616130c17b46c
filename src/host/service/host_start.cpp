// Start: claims the host identity, brings up certificate, transport identity
// and listener, registers with the backend, announces the host and prepares
// its devices, or rolls everything back through stop.
#include <openssl/crypto.h>

#include <filesystem>
#include <stdexcept>

#include "app/settings/device_identity/device_identity.h"
#include "app/settings/identifiers/local_identifiers.h"
#include "base/log/event_log.h"
#include "base/net_probe/udp_port_probe.h"
#include "base/runtime_timer/runtime_trace.h"
#include "base/state_dir.h"
#include "host/backend/host_addresses.h"
#include "host/backend/route_attempts.h"
#include "host/service/codec_gate.h"
#include "host/service/host_service.h"
#include "host/service/status_figures.h"
#include "transport/codec/route/route_candidates.h"
#include "transport/security/bud_identity.h"
#include "transport/security/bud_ticket.h"

namespace tolm::host {
namespace {

constexpr std::uint32_t kListenerAttempts = 8;

void trace(const std::string& line) {
    if (app::debug_trace_enabled()) event_log(line);
}

// Wipes a stack copy of key material on every way out of its scope.
template <std::size_t N>
struct WipedBuffer {
    std::uint8_t bytes[N] = {};
    ~WipedBuffer() { OPENSSL_cleanse(bytes, N); }
};

}  // namespace

// Runs stop on every way out of start but success, exceptions included.
class HostService::RollbackGuard {
  public:
    explicit RollbackGuard(HostService& service) : service_(service) {}
    ~RollbackGuard() {
        if (armed_) service_.stop();
    }
    void disarm() { armed_ = false; }

  private:
    HostService& service_;
    bool armed_ = true;
};

void HostService::fail_start(const std::string& text) {
    with_status([&](HostStatus& s) { s.last_error = text; });
}

bool HostService::start() {
    if (running()) return true;
    stopping_ = true;  // callbacks and queues refuse work while start resets the host

    std::string state_folder;
    {
        std::error_code ignored;
        state_folder = state_dir().string();
        std::filesystem::create_directories(state_folder, ignored);
    }
    DeviceIdentityState identity;
    try {
        identity = ensure_device_identity();
    } catch (const std::exception& e) {
        fail_start(std::string("failed to load device identity: ") + e.what());
        return false;
    }
    const std::filesystem::path identity_folder = identity.key_folder;

    if (identity.sign_in_pending && !config_.auth_token.empty() &&
        !integration::is_attended_host_credential(config_.auth_token)) {
        fail_start("DEVICE_CLONE_DETECTED: Sign in on this computer before hosting.");
        return false;
    }
    if (!claim_host_identity(identity_folder)) return false;

    stopping_ = false;
    if (config_.enable_av1_encode) {
        // Fills the AV1 capability cache off the start path; the hardware probe
        // comes with the encoders, so the job has nothing to warm yet.
        base::start_detached_thread([] {});
    }

    RollbackGuard rollback(*this);
    reset_previous_run();
    if (!seams_.start_layer->start_executor(terminal_executor_, 2, "tolm-terminal", 64)) {
        fail_start("failed to start terminal request workers");
        return false;
    }
    reset_status_for_start();
    {
        std::string codec = config_.video_codec;
        std::string error;
        if (!normalize_supported_stream_video_codec(codec, error)) {
            fail_start(error);
            trace("HostService::start rejected video codec=" + config_.video_codec +
                  " error=" + error);
            return false;
        }
        config_.video_codec = codec;
    }
    trace("HostService::start state dir=" + state_folder);

    if (vdd_keepalive_) {
        std::string error;
        vdd_driver_control_ready_ = vdd_keepalive_->ensure_keepalive(error);
        if (!vdd_driver_control_ready_) {
            vdd_driver_missing_ = pellarovdd_driver_missing();
            trace("HostService::start Pellaro VDD control interface unavailable: " + error +
                  " driverMissing=" + (vdd_driver_missing_ ? "1" : "0"));
        } else {
            trace("HostService::start Pellaro VDD control interface ready");
            vdd_keepalive_->reclaim_orphaned_displays(error);
        }
    }

    load_ticket_key(identity_folder);
    if (!prepare_certificate(identity_folder)) return false;
    load_transport_identity(identity_folder);
    if (!open_listener(identity_folder)) return false;
    if (!register_with_backend(state_folder)) return false;
    start_mdns();
    media_.set_shared_media_idle(true);

    prepare_video();
    with_status([&](HostStatus& s) {
        s.upnp_active = false;
        s.upnp_state = config_.enable_upnp ? "mapping" : "off";
    });
    if (config_.enable_upnp && !host_background_executor_.running()) {
        seams_.start_layer->start_executor(host_background_executor_, 2, "tolm-host-bg", 8);
    }
    // The UPnP upkeep is called here once it is wired.
    prepare_audio();
    prepare_microphone();
    prepare_input();

    bool running_now = false;
    with_status([&](HostStatus& s) {
        s.sharing = s.registered || config_.backend_url.empty();
        running_now = s.sharing;
    });
    if (running_now) start_workers();
    notify_pipeline_state_changed();
    if (!running_now) return false;
    rollback.disarm();
    return true;
}

bool HostService::claim_host_identity(const std::filesystem::path& identity_folder) {
    if (config_.backend_url.empty()) return true;
    auto lock = std::make_unique<platform::ScopedFileUpdateLock>(identity_folder / "host-runtime");
    if (!lock->locked) {
        const std::string text =
            "HOST_ALREADY_RUNNING: Another Pellaro host is already running for this computer.";
        with_status([&](HostStatus& s) {
            s.last_error = text;
            s.support_error.record(SupportError::host_startup, text);
        });
        event_log("HostService::start rejected duplicate host owner");
        return false;
    }
    host_runtime_lock_ = std::move(lock);
    return true;
}

void HostService::reset_previous_run() {
    clear_control_queues();
    control_events_ = 0;
}

void HostService::reset_status_for_start() {
    std::lock_guard lock(status_mutex_);
    status_ = HostStatus{};
    reserve_host_status_figures(status_);
    clear_local_host_port(0);
}

void HostService::load_ticket_key(const std::filesystem::path& identity_folder) {
    if (ticket_key_present_) return;
    char path[TOLM_BUD_TEK_PATH_MAX] = {};
    if (tolm_bud_tek_default_paths(identity_folder.string().c_str(), path) != 0) return;
    WipedBuffer<32> key;
    std::uint32_t generated = 0;
    if (seams_.start_layer->load_ticket_key(path, key.bytes, &generated) != 0) {
        event_log("HostService::start TEK load/generate failed \xe2\x80\x94 resume disabled");
        return;
    }
    std::copy(std::begin(key.bytes), std::end(key.bytes), ticket_key_.begin());
    ticket_key_present_ = true;
    trace(generated ? "HostService::start TEK generated" : "HostService::start TEK loaded");
}

bool HostService::prepare_certificate(const std::filesystem::path& identity_folder) {
    TolmHostCertificatePaths paths{};
    if (tolm_cert_default_paths(identity_folder.string().c_str(), &paths) != 0) {
        fail_start("failed to build host certificate paths");
        return false;
    }
    std::string error;
    if (!seams_.start_layer->ensure_certificate_bundle(paths, config_.name, error)) {
        fail_start(error.empty() ? "failed to prepare host certificate bundle" : error);
        return false;
    }
    TolmCertFingerprint fingerprint{};
    const int rc = tolm_cert_fingerprint_file(paths.certificate_path, &fingerprint);
    if (rc != 0) {
        fail_start("failed to fingerprint host certificate: " + std::to_string(rc));
        return false;
    }
    with_status([&](HostStatus& s) { s.fingerprint = fingerprint.hex; });
    backend_registration_.fingerprint = fingerprint.hex;
    backend_registration_.bud_fingerprint.clear();
    return true;
}

void HostService::load_transport_identity(const std::filesystem::path& identity_folder) {
    char path[TOLM_BUD_IDENTITY_PATH_MAX] = {};
    if (tolm_bud_identity_default_paths(identity_folder.string().c_str(), path) != 0) return;
    WipedBuffer<sizeof(TolmBudIdentity)> buffer;
    auto* identity = reinterpret_cast<TolmBudIdentity*>(buffer.bytes);
    int created = 0;
    const int rc = tolm_bud_identity_load_or_generate(path, identity, &created);
    if (rc != 0) {
        event_log("HostService::start BUD identity load_or_generate failed rc=" +
                  std::to_string(rc) + " path=" + path);
        return;
    }
    char hex[TOLM_BUD_FINGERPRINT_HEX_SIZE] = {};
    if (tolm_bud_identity_fingerprint_hex(identity, hex, sizeof hex) == 0) {
        with_status([&](HostStatus& s) { s.bud_fingerprint = hex; });
        backend_registration_.bud_fingerprint = hex;
        trace(std::string("HostService::start BUD identity ") + (created ? "generated" : "loaded") +
              " fingerprint=" + hex + " path=" + path);
    }
}

bool HostService::open_listener(const std::filesystem::path& identity_folder) {
    // A host without a backend admits any peer that completes the handshake
    // with every capability, so it listens on loopback unless an address is
    // named; a named one gets one warning.
    if (config_.backend_url.empty()) {
        if (config_.bind_address.empty()) {
            config_.bind_address = "127.0.0.1";
        } else {
            event_log(
                "HostService::start warning: no backend is configured, so any peer that "
                "reaches " +
                config_.bind_address + " gets full control of this computer");
        }
    }
    const std::uint16_t preferred = config_.listen_port;
    const bool required = config_.listen_port_strict;
    const std::uint32_t attempts = required ? 1 : kListenerAttempts;
    std::uint32_t candidate = preferred;
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        with_status([&](HostStatus& s) { status_figure_slot(s, "listen", 1) = attempt; });
        std::uint16_t port = static_cast<std::uint16_t>(candidate);
        if (!required) {
            port = platform::choose_available_udp_port(port, attempt == 1 ? "host" : "host-retry");
            if (port == 0) {
                fail_start("No available UDP port for host service");
                return false;
            }
        }
        config_.listen_port = port;
        with_status([&](HostStatus& s) { s.bound_udp_port = port; });
        switch (listener_attempt(port, required, identity_folder)) {
            case AttemptResult::listening:
                return true;
            case AttemptResult::failed:
                return false;
            case AttemptResult::next_port:
                break;
        }
        candidate = static_cast<std::uint32_t>(port) + 1;
        if (candidate > 65535) return false;
    }
    return false;
}

HostService::AttemptResult HostService::listener_attempt(
    std::uint16_t port, bool required, const std::filesystem::path& identity_folder) {
    auto context = std::make_unique<HostTransportContext>();
    context->status = &status_;
    context->config = &config_;
    context->service = this;
    context->encoder_lock = &encoder_mutex_;
    context->port = port;

    WipedBuffer<64> key;
    {
        char path[TOLM_BUD_IDENTITY_PATH_MAX] = {};
        auto* identity = reinterpret_cast<TolmBudIdentity*>(key.bytes);
        if (tolm_bud_identity_default_paths(identity_folder.string().c_str(), path) != 0 ||
            tolm_bud_identity_load(path, identity) != 0) {
            fail_start("failed to load BUD identity for host transport");
            teardown_transport();
            return AttemptResult::failed;
        }
    }

    backend_registration_.public_address.clear();
    backend_registration_.public_port = 0;
    backend_registration_.udp_punch_hole_available = false;
    backend_registration_.local_port = port;
    backend_registration_.nat_type.clear();
    backend_registration_.stun_probe_successes = 0;
    backend_registration_.stun_best_rtt_ms = 0;

    const char* bind_address =
        config_.bind_address.empty() ? nullptr : config_.bind_address.c_str();
    TolmBudSocket* socket = nullptr;
    const int bound = seams_.start_layer->open_udp_socket(bind_address, port, &socket);
    if (bound != 0 || socket == nullptr) {
        if (socket != nullptr) tolm_bud_socket_close(socket);
        socket = nullptr;
        trace("HostService::start pre-bind BUD UDP failed port=" + std::to_string(port) +
              " result=" + std::to_string(bound));
        if (required) {
            fail_start("Required BUD UDP port is unavailable: " + std::to_string(port));
            teardown_transport();
            return AttemptResult::failed;
        }
    } else {
        std::string error;
        if (seams_.start_layer->discover_public_endpoint(config_, backend_registration_, socket,
                                                         error)) {
            backend_registration_.local_port = port;
            trace("HostService::start pre-bound BUD STUN ok public=" +
                  backend_registration_.public_address + ":" +
                  std::to_string(backend_registration_.public_port) +
                  " nat=" + backend_registration_.nat_type);
        } else {
            trace("HostService::start pre-bound BUD STUN failed: " + error);
        }
    }

    TolmBudTransportConfig transport_config = host_transport_callback_config(context.get());
    transport_config.bind_address = bind_address;
    transport_config.listen_socket = socket;  // owned by the transport from here on
    transport_config.identity = key.bytes;
    transport_config.ticket_key = ticket_key_present_ ? ticket_key_.data() : nullptr;
    transport_config.require_session_binding = config_.backend_url.empty() ? 0 : 1;
    const auto callbacks = host_transport_peer_callbacks();
    TolmBudTransport* created = nullptr;
    int rc = seams_.start_layer->create_transport(transport_config, callbacks, &created);
    if (rc != 0 || created == nullptr) {
        if (created != nullptr) tolm_bud_transport_destroy(created);
        fail_start("failed to create BUD host transport: " + std::to_string(rc != 0 ? rc : -2));
        teardown_transport();
        return AttemptResult::failed;
    }
    transport_ = created;
    cleanse_bud_identity_secret();
    std::copy(std::begin(key.bytes), std::end(key.bytes), identity_key_.begin());
    identity_key_present_ = true;

    TolmQuicSessionConfig session_config{};
    session_config.role = TOLM_QUIC_ROLE_SERVER;
    session_config.port = port;
    session_config.ops = tolm_bud_transport_callbacks(transport_);
    session_config.credentials.alpn = "tolm";
    rc = seams_.start_layer->create_session(session_config, &primary_session_);
    if (rc != 0 || primary_session_ == nullptr) {
        fail_start("failed to configure BUD host session: " + std::to_string(rc));
        cleanse_bud_identity_secret();
        teardown_transport();
        return AttemptResult::failed;
    }
    context->session = primary_session_;
    context->transport = transport_;
    transport_context_ = std::move(context);

    rc = seams_.start_layer->listen(primary_session_);
    if (rc != 0) {
        with_status([&](HostStatus& s) {
            ++status_figure_slot(s, "listen", 2);
            s.last_error = "failed to start BUD host listener on UDP " + std::to_string(port) +
                           ": " + std::to_string(rc);
        });
        trace("HostService::start listener attempt failed port=" + std::to_string(port) +
              " result=" + std::to_string(rc));
        teardown_transport();
        return AttemptResult::next_port;
    }
    const std::uint16_t local = tolm_bud_transport_local_port(transport_);
    if (required && local != port) {
        fail_start("BUD listener did not bind the required UDP port");
        teardown_transport();
        return AttemptResult::failed;
    }
    if (local != 0) {
        config_.listen_port = local;
        backend_registration_.local_port = local;
        with_status([&](HostStatus& s) { s.bound_udp_port = local; });
    }
    return AttemptResult::listening;
}

void HostService::teardown_transport() {
    {
        std::lock_guard lock(host_owned_transport_mutex_);
        host_owned_client_transports_.clear();
        ++host_owned_transport_generation_;
    }
    if (primary_session_ != nullptr)
        tolm_quic_session_destroy(std::exchange(primary_session_, nullptr));
    if (transport_ != nullptr) tolm_bud_transport_destroy(std::exchange(transport_, nullptr));
    transport_context_.reset();
    clear_control_queues();
    control_events_ = 0;
}

bool HostService::register_with_backend(const std::string& state_folder) {
    backend_client_ = std::make_unique<BackendClient>(config_, seams_.signaling_factory);
    BackendClient& client = *backend_client_;
    client.set_transport(transport_);
    client.transport_socket =
        transport_ != nullptr ? tolm_bud_transport_socket(transport_) : nullptr;
    install_backend_callbacks();
    if (seams_.prepare_backend_client) seams_.prepare_backend_client(client);

    std::string error;
    const bool registered = client.register_host(backend_registration_, error);
    with_status([&](HostStatus& s) { s.registered = registered && !config_.backend_url.empty(); });
    if (!registered) {
        const std::string text = "Host registration failed: " + error;
        with_status([&](HostStatus& s) {
            s.last_error = text;
            s.support_error.record(SupportError::backend_request, text);
        });
        trace("HostService::start backend registration failed host=" +
              backend_registration_.host_id + " stateDir=" + state_folder + " error=" + error);
        stop();
        return false;
    }
    client.start_websocket_heartbeat();
    if (!backend_registration_.host_id.empty()) config_.host_id = backend_registration_.host_id;
    with_status([&](HostStatus& s) {
        s.remote_id = backend_registration_.remote_id;
        s.public_address = backend_registration_.public_address;
        s.public_port = backend_registration_.public_port;
        s.nat_type = backend_registration_.nat_type;
        s.stun_probe_successes = backend_registration_.stun_probe_successes;
        s.stun_rtt_ms = backend_registration_.stun_best_rtt_ms;
        s.punch_attempt_id =
            route_attempt_id(config_.host_id, s.public_address, config_.listen_port, {});
        s.route_kind = s.public_address.empty() ? "host-host" : "host-srflx";
        s.punch_state = tolm_punch_attempt_state_name(1);
        s.punch_failure_reason = tolm_punch_failure_reason_name(0);
        s.route_rtt_ms = backend_registration_.stun_best_rtt_ms;
    });
    return true;
}

void HostService::start_mdns() {
    if (!config_.enable_mdns) return;
    mdns_service_ = seams_.mdns_sockets ? std::make_unique<MdnsService>(seams_.mdns_sockets())
                                        : std::make_unique<MdnsService>();
    MdnsServiceConfig announce;
    announce.instance_name = host_display_name(config_, local_hostname());
    announce.host_id = backend_registration_.host_id;
    announce.fingerprint = backend_registration_.fingerprint;
    announce.bud_fingerprint = backend_registration_.bud_fingerprint;
    announce.address = config_.bind_address;
    const std::uint16_t local =
        transport_ != nullptr ? tolm_bud_transport_local_port(transport_) : 0;
    announce.port = local != 0 ? local : config_.listen_port;
    std::string error;
    const bool started = mdns_service_->start(announce, error);
    with_status([&](HostStatus& s) {
        s.mdns_active = started;
        if (!started && !error.empty()) s.last_error = error;
    });
}

void HostService::start_workers() {
    write_local_host_port(config_.listen_port);
    start_backend_heartbeat_worker_if_needed();
    bool clients = false;
    bool connected = false;
    with_status([&](HostStatus& s) {
        clients = s.connected_clients != 0;
        connected = s.quic_connected.load();
    });
    media_.set_primary_capture_streaming_active(clients);
    media_.set_audio_capture_streaming_active(clients && connected);
}

}  // namespace tolm::host
