#include "host/media/media_pipeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/settings/records/host_status.h"

namespace tolm::host {
namespace {
std::atomic<std::uint16_t> g_local_host_port{0};
}  // namespace

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void set_host_client_connected(HostStatus& status, std::uint32_t connection_id, bool connected,
                               std::uint16_t port) {
    if (connection_id < 1 || connection_id > kHostClientSlots) return;
    auto& entry = status.input_clients[connection_id - 1];
    entry.connected = connected;
    entry.port = connected ? port : 0;
    const auto count = std::count_if(status.input_clients.begin(), status.input_clients.end(),
                                     [](const HostInputClientStatus& c) { return c.connected; });
    status.connected_clients = static_cast<std::uint32_t>(count);
    status.quic_connected = count != 0;
}

std::uint16_t host_client_session_port(std::uint16_t configured_port, std::uint32_t index) {
    if (configured_port == 0 || index < 1 || index > kHostClientSlots) return 0;
    const std::uint32_t port = configured_port + index - 1;
    return port > 65535 ? 0 : static_cast<std::uint16_t>(port);
}

void write_local_host_port(std::uint16_t port) {
    g_local_host_port = port;
}

void clear_local_host_port(std::uint16_t port) {
    // Forgets the record this host published; 0 forgets any.
    if (port == 0) {
        g_local_host_port = 0;
        return;
    }
    g_local_host_port.compare_exchange_strong(port, 0);
}

std::uint16_t local_host_port() {
    return g_local_host_port;
}

bool ClientEndQueues::queue_closed(std::uint32_t connection_id, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    const PendingClosedClientTransport entry{connection_id, generation};
    if (std::find(closed_.begin(), closed_.end(), entry) != closed_.end()) return false;
    closed_.push_back(entry);
    return true;
}

void ClientEndQueues::queue_disconnect(PendingClientDisconnect disconnect) {
    std::lock_guard lock(mutex_);
    disconnects_.push_back(std::move(disconnect));
}

std::vector<PendingClosedClientTransport> ClientEndQueues::take_closed() {
    std::lock_guard lock(mutex_);
    return std::exchange(closed_, {});
}

std::vector<PendingClientDisconnect> ClientEndQueues::take_disconnects() {
    std::lock_guard lock(mutex_);
    return std::exchange(disconnects_, {});
}

void ClientEndQueues::clear() {
    std::lock_guard lock(mutex_);
    closed_.clear();
    disconnects_.clear();
}

void HostMediaPipeline::set_primary_capture_streaming_active(bool active) {
    primary_capture_streaming_ = active;
}

void HostMediaPipeline::set_audio_capture_streaming_active(bool active) {
    audio_capture_streaming_ = active;
}

bool HostMediaPipeline::start_media_worker_if_needed(bool video_ready, bool audio_ready,
                                                     std::string& skipped) {
    if (!video_ready && !audio_ready) {
        skipped = "no capture device is ready";
        return false;
    }
    // The media threads arrive with the media pipeline; a start is counted so
    // the diagnostics see the attempt.
    ++starts_;
    skipped = "media threads are not available in this build";
    return false;
}

void HostMediaPipeline::stop_media_worker() {
    primary_capture_streaming_ = false;
    audio_capture_streaming_ = false;
    media_worker_running_ = false;
    ++media_worker_generation_;
    pending_stop_generation = 0;
}

}  // namespace tolm::host
