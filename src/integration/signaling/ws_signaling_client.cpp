#include "integration/signaling/ws_signaling_client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "base/executor/task_executor.h"
#include "integration/signaling/ws_signaling_client_impl.h"

namespace tolm::integration {
namespace {

// The run of the worker executing on this thread; null on every other thread.
thread_local WsSignalingRun* tls_run = nullptr;

bool is_resetting_state(WsSignalingState state) {
    return state == WsSignalingState::Idle || state == WsSignalingState::Connecting ||
           state == WsSignalingState::Disconnected;
}

std::string option_or_env(const std::string& option, const char* env, std::string_view fallback) {
    if (!option.empty()) return option;
    const char* value = std::getenv(env);
    if (value != nullptr && value[0] != '\0') return value;
    return std::string(fallback);
}

}  // namespace

std::int64_t signaling_steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

WsSignalingBackoff::WsSignalingBackoff(const WsSignalingOptions::Timings& timings)
    : timings_(timings), fast_(timings.fast_backoff), slow_(timings.slow_backoff) {}

void WsSignalingBackoff::reset() {
    fast_ = timings_.fast_backoff;
    slow_ = timings_.slow_backoff;
}

std::chrono::milliseconds WsSignalingBackoff::next(bool auth_refused) {
    auto& ladder = auth_refused ? slow_ : fast_;
    const auto limit = auth_refused ? timings_.slow_backoff_max : timings_.fast_backoff_max;
    const auto delay = ladder;
    ladder = std::min(ladder * 2, limit);
    return delay;
}

std::chrono::milliseconds WsSignalingBackoff::jitter(std::chrono::milliseconds delay,
                                                     std::uint32_t r) {
    return std::chrono::milliseconds(delay.count() * (80 + r % 41) / 100);
}

WsSignalingClient::Impl::Impl(WsSignalingOptions given) : options(std::move(given)) {
    options.broker_domain =
        option_or_env(options.broker_domain, kBrokerDomainEnv, kDefaultBrokerDomain);
    options.connect_to = option_or_env(options.connect_to, kConnectToEnv, "");
    if (options.attended_credential_prefix.empty())
        options.attended_credential_prefix = kDefaultAttendedCredentialPrefix;
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

WsSignalingClient::Impl::~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
}

bool WsSignalingClient::Impl::stopping() const {
    return stop_requested.load() || (tls_run != nullptr && tls_run->stop.load());
}

void WsSignalingClient::Impl::wake() {
    { std::lock_guard lock(queue_mutex); }
    queue_cv.notify_all();
    if (wake_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }
}

void WsSignalingClient::Impl::wake_from_outside() {
    if (loop_thread.load() != std::this_thread::get_id()) wake();
}

void WsSignalingClient::Impl::set_state(WsSignalingState next) {
    // A worker stopped from its own thread has handed the client back: the
    // state now belongs to whoever stopped it.
    if (tls_run != nullptr && tls_run->detached) return;
    const WsSignalingState previous = state.exchange(next);
    if (is_resetting_state(next)) {
        std::deque<OutboundFrame> dropped_frames;
        std::unordered_map<std::int32_t, AckCallback> dropped_acks;
        {
            std::scoped_lock lock(queue_mutex, ack_mutex);
            if (next != WsSignalingState::Idle) epoch.fetch_add(1);
            dropped_frames.swap(outbound);
            dropped_acks.swap(acks);
            pending_requests.clear();
        }
        // The callbacks are destroyed here, uncalled and with no lock held.
    }
    if (previous == next) return;
    StateHandler handler;
    {
        std::lock_guard lock(state_mutex);
        if (next != WsSignalingState::Connected) session_description.clear();
        handler = state_handler;
    }
    if (handler) handler(next);
}

bool WsSignalingClient::Impl::start() {
    std::unique_lock lock(lifecycle_mutex);
    {
        std::lock_guard state_lock(state_mutex);
        if (!configured) return false;
    }
    if (running.load()) return true;
    stop_requested.store(false);
    running.store(true);
    run = std::make_shared<WsSignalingRun>();
    try {
        worker = std::thread([self = shared_from_this(), current = run] {
            tls_run = current.get();
            self->run_worker(*current);
            tls_run = nullptr;
        });
    } catch (const std::system_error&) {
        running.store(false);
        stop_requested.store(true);
        run.reset();
        lock.unlock();
        set_state(WsSignalingState::Disconnected);
        return false;
    }
    return true;
}

void WsSignalingClient::Impl::stop() {
    std::thread thread;
    std::shared_ptr<WsSignalingRun> current;
    {
        std::lock_guard lock(lifecycle_mutex);
        thread = std::move(worker);
        current = std::move(run);
        stop_requested.store(true);
        if (current) current->stop.store(true);
    }
    wake();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // Called from a handler: the worker cannot join itself. It keeps
            // this state alive through its own reference and ends after the
            // handler returns, without touching the client again.
            current->detached = true;
            tls_run = nullptr;
            base::detach_thread(std::move(thread));
        } else {
            thread.join();
        }
    }
    running.store(false);
    set_state(WsSignalingState::Idle);
    if (current && current->detached) tls_run = current.get();
}

void WsSignalingClient::Impl::run_worker(WsSignalingRun& current) {
    WsSignalingBackoff backoff(options.timings);
    std::random_device random;
    while (!stopping()) {
        bool auth_refused = false;
        bool stable = false;
        if (!connect_and_pump_once(current, auth_refused, stable))
            set_state(WsSignalingState::Disconnected);
        if (stable) backoff.reset();
        if (stopping()) break;
        std::string error;
        {
            std::lock_guard lock(state_mutex);
            error = last_error;
        }
        if (error == "HTTP 403: CLIENT_LOGIN_REQUIRED" || error == "AUTH_SESSION_EXPIRED") break;
        const auto delay = WsSignalingBackoff::jitter(backoff.next(auth_refused), random());
        std::unique_lock lock(queue_mutex);
        queue_cv.wait_for(lock, delay, [this] { return stopping(); });
    }
    set_state(WsSignalingState::Disconnected);
}

bool WsSignalingClient::Impl::send_raw(std::vector<std::uint8_t> packet, bool require_connected) {
    if (!running.load() || stopping()) return false;
    {
        std::lock_guard lock(queue_mutex);
        if (stopping()) return false;
        const auto now = state.load();
        const bool allowed = require_connected ? now == WsSignalingState::Connected
                                               : now == WsSignalingState::Connecting ||
                                                     now == WsSignalingState::SocketOpen ||
                                                     now == WsSignalingState::Connected;
        if (!allowed || packet.size() > kSignalingMaxRawPacket ||
            outbound.size() >= kSignalingMaxQueuedFrames) {
            return false;
        }
        std::size_t queued = packet.size();
        for (const auto& frame : outbound) queued += frame.bytes.size();
        if (queued > kSignalingMaxQueuedBytes) return false;
        OutboundFrame frame;
        frame.bytes = std::move(packet);
        frame.epoch = epoch.load();
        outbound.push_back(std::move(frame));
    }
    wake_from_outside();
    return true;
}

void WsSignalingClient::Impl::cancel_ack(std::int32_t ack_id) {
    AckCallback dropped;
    {
        std::scoped_lock lock(queue_mutex, ack_mutex);
        if (auto it = acks.find(ack_id); it != acks.end()) {
            dropped = std::move(it->second);
            acks.erase(it);
        }
        std::erase_if(outbound, [ack_id](const OutboundFrame& f) { return f.ack_id == ack_id; });
        std::erase_if(pending_requests,
                      [ack_id](const auto& entry) { return entry.second == ack_id; });
    }
}

bool WsSignalingClient::Impl::ack_pending(std::int32_t ack_id) {
    std::lock_guard lock(ack_mutex);
    return acks.count(ack_id) != 0;
}

bool WsSignalingClient::Impl::broker_alive() const {
    const std::int64_t last = last_broker_activity_ms.load();
    return last > 0 && state.load() == WsSignalingState::Connected &&
           signaling_steady_ms() - last < options.timings.broker_silence.count();
}

std::int64_t WsSignalingClient::Impl::server_time_upper_ms() const {
    std::lock_guard lock(state_mutex);
    return clock.upper_ms(signaling_steady_ms());
}

// The public face forwards to the shared state.

WsSignalingClient::WsSignalingClient() : WsSignalingClient(WsSignalingOptions{}) {}

WsSignalingClient::WsSignalingClient(WsSignalingOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

WsSignalingClient::~WsSignalingClient() {
    impl_->stop();
}

void WsSignalingClient::configure(const std::string& url, const std::string&,
                                  const std::string& login_credential) {
    std::lock_guard lock(impl_->state_mutex);
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    impl_->base_url = base;
    impl_->ws_url = base;
    impl_->login_credential = login_credential;
    impl_->role = 0;
    impl_->host_id.clear();
    impl_->configured = true;
}

void WsSignalingClient::configure_host(const std::string& url, const std::string& host_id,
                                       const std::string& login_credential) {
    configure(url, "/compute", login_credential);
    std::lock_guard lock(impl_->state_mutex);
    impl_->role = 1;
    impl_->host_id = host_id;
}

bool WsSignalingClient::start() {
    return impl_->start();
}

void WsSignalingClient::stop() {
    impl_->stop();
}

void WsSignalingClient::on(const std::string& event_type, EventHandler handler) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->handlers[event_type] = std::move(handler);
}

void WsSignalingClient::set_state_handler(StateHandler handler) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->state_handler = std::move(handler);
}

WsSignalingState WsSignalingClient::state() const {
    return impl_->state.load();
}

std::int64_t WsSignalingClient::epoch() const {
    return impl_->epoch.load();
}

std::string WsSignalingClient::client_id() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->enrolled_client_id;
}

std::string WsSignalingClient::last_error() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->last_error;
}

std::string WsSignalingClient::namespace_payload() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->session_description;
}

bool WsSignalingClient::broker_alive() const {
    return impl_->broker_alive();
}

bool WsSignalingClient::emit(const std::string& event_type, const std::string& payload_json) {
    std::int32_t ack_id = 0;
    if (impl_->state.load() != WsSignalingState::Connected) return false;
    return impl_->queue_mqtt_command(event_type, payload_json, nullptr, ack_id);
}

bool WsSignalingClient::emit_with_ack(const std::string& event_type,
                                      const std::string& payload_json, AckCallback callback,
                                      std::int32_t& ack_id) {
    ack_id = 0;
    if (impl_->state.load() != WsSignalingState::Connected) return false;
    return impl_->queue_mqtt_command(event_type, payload_json, std::move(callback), ack_id);
}

bool WsSignalingClient::queue_mqtt_command(const std::string& event_type,
                                           const std::string& payload_json, AckCallback callback,
                                           std::int32_t& ack_id) {
    return impl_->queue_mqtt_command(event_type, payload_json, std::move(callback), ack_id);
}

void WsSignalingClient::cancel_ack(std::int32_t ack_id) {
    impl_->cancel_ack(ack_id);
}

std::int64_t WsSignalingClient::server_time_upper_ms() const {
    return impl_->server_time_upper_ms();
}

std::int64_t WsSignalingClient::authorization_deadline(std::int64_t deadline_ms,
                                                       bool allow_beyond_credential) const {
    if (!impl_->broker_alive()) return 0;
    std::lock_guard lock(impl_->state_mutex);
    return impl_->clock.deadline_ns(deadline_ms, allow_beyond_credential, signaling_steady_ms());
}

bool WsSignalingClient::send_raw(std::vector<std::uint8_t> packet, bool require_connected) {
    return impl_->send_raw(std::move(packet), require_connected);
}

bool WsSignalingClient::handle_ws_message(const std::vector<std::uint8_t>& message) {
    return impl_->handle_ws_message(message);
}

bool WsSignalingClient::handle_mqtt_packet(std::uint8_t first_byte,
                                           const std::vector<std::uint8_t>& body) {
    return impl_->handle_mqtt_packet(first_byte, body);
}

}  // namespace tolm::integration
