#include "host/service/enterprise_relays.h"

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "integration/backend_http/backend_http.h"
#include "integration/relay/enterprise_relay_backend.h"

namespace tolm::host {
namespace {

constexpr auto kRelayCycle = std::chrono::milliseconds(250);

std::string raw_id(const std::array<std::uint8_t, 32>& id) {
    return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

// Wipes a text in place (the characters, not just the length).
void wipe_text(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

EnterpriseRelays::EnterpriseRelays(EnterpriseRelayHooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.install_exchanges)
        hooks_.install_exchanges = integration::install_enterprise_relay_exchanges;
    if (!hooks_.open_carrier) {
        hooks_.open_carrier = [](const integration::EnterpriseRelayRequest& request,
                                 std::uint16_t port, const std::function<bool()>& still_wanted,
                                 TolmBudSocket** carrier, std::string& error) {
            TolmBudEndpoint peer{};
            return integration::open_enterprise_relay_carrier(request, port, still_wanted, carrier,
                                                              &peer, &error);
        };
    }
    if (!hooks_.start_thread) {
        hooks_.start_thread = [](std::function<void()> body) {
            return std::thread(std::move(body));
        };
    }
}

EnterpriseRelays::~EnterpriseRelays() {
    stop_enterprise_relay_worker();
}

bool EnterpriseRelays::stopping() const {
    return hooks_.stopping && hooks_.stopping();
}

void EnterpriseRelays::enqueue_enterprise_relay_request(
    const integration::EnterpriseRelayRequest& request) {
    if (stopping() || request.role != "host" || request.connection_index < 1 ||
        request.connection_index > 8 || request.session_binding.empty() ||
        request.session_token.empty()) {
        return;
    }
    std::uint64_t generation = 0;
    if (hooks_.owned != nullptr) {
        auto lock = hooks_.owned->lock();
        generation = hooks_.owned->generation();
    }
    std::lock_guard lock(relay_mutex);
    if (relay_stopping || request.session_binding == relay_active_session ||
        relay_requests.size() >= kMaxQueuedRelayRequests) {
        return;
    }
    for (const auto& queued : relay_requests) {
        if (queued.first.session_binding == request.session_binding) return;
    }
    relay_requests.emplace_back(request, generation);
    if (relay_thread.joinable() && !relay_thread_done) {
        relay_cv.notify_one();
        return;
    }
    // A worker that ended on its own (the host was stopping) is gone; its
    // thread has left the loop, so joining here cannot wait on this lock.
    if (relay_thread.joinable()) relay_thread.join();
    std::call_once(exchanges_installed_, [this] { hooks_.install_exchanges(); });
    try {
        relay_thread_done = false;
        relay_thread = hooks_.start_thread([this] { enterprise_relay_worker_loop(); });
    } catch (const std::system_error&) {
        for (auto& queued : relay_requests) wipe_text(queued.first.access_token);
        relay_requests.clear();
        return;
    }
    relay_cv.notify_one();
}

void EnterpriseRelays::enterprise_relay_worker_loop() {
    for (;;) {
        std::optional<std::pair<integration::EnterpriseRelayRequest, std::uint64_t>> work;
        {
            std::unique_lock lock(relay_mutex);
            const auto cycle_end = std::chrono::steady_clock::now() + kRelayCycle;
            relay_cv.wait_until(lock, cycle_end,
                                [&] { return !relay_requests.empty() || relay_stopping; });
            if (relay_stopping || stopping()) {
                relay_thread_done = true;
                return;
            }
            if (!relay_requests.empty()) {
                work = std::move(relay_requests.front());
                relay_requests.pop_front();
                relay_active_session = work->first.session_binding;
            }
        }
        try {
            retire_expired_enterprise_relays();
        } catch (const std::exception&) {
            event_log("host.relay state=cleanup-failed");
        }
        if (!work) continue;
        bool ready = false;
        try {
            ready = start_enterprise_relay_for_session(work->first, work->second);
        } catch (const std::exception&) {
            ready = false;
        }
        event_log(std::string("host.relay state=") + (ready ? "ready" : "failed") +
                  " connection=" + std::to_string(work->first.connection_index));
        wipe_text(work->first.access_token);
        std::lock_guard lock(relay_mutex);
        relay_active_session.clear();
    }
}

bool EnterpriseRelays::wanted(const std::string& binding_id, std::uint64_t generation) {
    if (stopping() || hooks_.owned == nullptr || hooks_.bindings == nullptr) return false;
    auto lock = hooks_.owned->lock();
    return hooks_.owned->generation() == generation &&
           hooks_.bindings->enterprise_relay_binding_authorized(binding_id);
}

bool EnterpriseRelays::start_enterprise_relay_for_session(
    const integration::EnterpriseRelayRequest& request, std::uint64_t generation) {
    std::array<std::uint8_t, 32> decoded{};
    if (!decode_bud_session_binding_base64url(request.session_binding, &decoded)) {
        return false;
    }
    const std::string binding_id = raw_id(decoded);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    const auto index = static_cast<std::uint32_t>(request.connection_index);
    if (!wanted(binding_id, generation)) return false;
    const std::uint16_t port = hooks_.session_port ? hooks_.session_port(index) : 0;
    if (port == 0) return false;
    {
        auto lock = hooks_.owned->lock();
        if (hooks_.owned->has_relay(binding_id)) return true;
        if (hooks_.direct_session_active && hooks_.direct_session_active(index)) return false;
    }

    TolmBudSocket* carrier = nullptr;
    std::string error;
    const auto still_wanted = [this, &binding_id, generation] {
        return wanted(binding_id, generation);
    };
    if (!hooks_.open_carrier(request, port, still_wanted, &carrier, error) || carrier == nullptr) {
        return false;
    }
    if (!wanted(binding_id, generation) || !hooks_.make_context) {
        tolm_bud_socket_close(carrier);
        return false;
    }

    RelayClientTransport relay;
    RelayTransportContext context = hooks_.make_context(index, port);
    relay.context = std::move(context.owner);
    relay.connection_id = index;
    relay.port = port;
    relay.binding_id = binding_id;
    TolmBudTransportConfig config = context.config;
    config.server_mode = 1;
    config.listen_socket = carrier;  // the transport owns it from here, even on failure
    config.peer_slots = 1;
    config.fixed_connection_index = index;
    config.require_session_binding = 1;
    config.hub_socket = nullptr;
    config.hub_of = nullptr;
    TolmBudTransport* transport = nullptr;
    const int created =
        tolm_bud_transport_create_with_peer_callbacks(&config, &context.peer_callbacks, &transport);
    relay.transport.reset(transport);
    if (created != 0 || !relay.transport) return false;

    TolmQuicSessionConfig session_config{};
    session_config.role = TOLM_QUIC_ROLE_SERVER;
    session_config.port = port;
    session_config.ops = tolm_bud_transport_callbacks(relay.transport.get());
    session_config.credentials.alpn = "tolm";
    TolmQuicSession* session = nullptr;
    const int session_created = tolm_quic_session_create(&session_config, &session);
    relay.session.reset(session);
    if (session_created != 0 || !relay.session) return false;
    if (context.record) context.record(relay.transport.get(), relay.session.get());

    auto lock = hooks_.owned->lock();
    if (stopping() || hooks_.owned->generation() != generation ||
        !hooks_.bindings->enterprise_relay_binding_authorized(binding_id)) {
        return false;
    }
    if (hooks_.direct_session_active && hooks_.direct_session_active(index)) return false;
    if (!hooks_.bindings->authorize_on(relay.transport.get(), binding_id)) return false;
    if (tolm_quic_session_listen(relay.session.get()) != 0) return false;
    hooks_.owned->publish_relay(std::move(relay));
    return true;
}

void EnterpriseRelays::retire_expired_enterprise_relays() {
    if (hooks_.owned == nullptr || hooks_.bindings == nullptr) return;
    std::vector<RelayClientTransport> retired;
    {
        auto lock = hooks_.owned->lock();
        retired = hooks_.owned->take_relays([this](const std::string& binding_id) {
            return !hooks_.bindings->enterprise_relay_binding_authorized(binding_id);
        });
    }
    for (auto& relay : retired) {
        if (relay.transport && relay.binding_id.size() == 32) {
            tolm_bud_transport_revoke_session_binding_with_reason(
                relay.transport.get(),
                reinterpret_cast<const std::uint8_t*>(relay.binding_id.data()), 3);
        }
    }
    retired.clear();  // each: session, then transport, then context
}

void EnterpriseRelays::stop_enterprise_relay_worker() {
    {
        std::lock_guard lock(relay_mutex);
        relay_stopping = true;
        for (auto& queued : relay_requests) wipe_text(queued.first.access_token);
        relay_requests.clear();
    }
    relay_cv.notify_all();
    if (relay_thread.joinable()) relay_thread.join();
    std::lock_guard lock(relay_mutex);
    relay_active_session.clear();
    relay_stopping = false;
    relay_thread_done = false;
}

std::size_t EnterpriseRelays::queued() {
    std::lock_guard lock(relay_mutex);
    return relay_requests.size();
}

bool EnterpriseRelays::worker_running() {
    std::lock_guard lock(relay_mutex);
    return relay_thread.joinable() && !relay_thread_done;
}

}  // namespace tolm::host
