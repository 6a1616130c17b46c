#pragma once

// The host media pipeline's lifecycle as the host service drives it, and the
// two queues through which a closed transport or a requested disconnect
// reaches the control loop. The capture, encode and send threads come with
// the media pipeline itself; until then starting the media only records that
// it was asked for and why it could not run.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tolm::host {

struct HostStatus;

// The host's monotonic clock in microseconds.
std::uint64_t now_us();

// For ids 1..8: sets the client entry's connected flag and port (0 when
// disconnected), recounts the connected clients from the entries and sets the
// transport-connected flag to count != 0. Other ids change nothing.
void set_host_client_connected(HostStatus& status, std::uint32_t connection_id, bool connected,
                               std::uint16_t port);

// configured port + index - 1; 0 when the configured port is 0, the index is
// outside 1..8 or the sum exceeds 65535.
std::uint16_t host_client_session_port(std::uint16_t configured_port, std::uint32_t index);

// The host's published local listen port (0 = none published).
void write_local_host_port(std::uint16_t port);
void clear_local_host_port(std::uint16_t port);
std::uint16_t local_host_port();

// A client transport that closed, by connection id and the registry's
// generation it belonged to.
struct PendingClosedClientTransport {
    std::uint32_t connection_id = 0;
    std::uint64_t generation = 0;
    bool operator==(const PendingClosedClientTransport&) const = default;
};

// A disconnect asked for by a worker or the interface.
struct PendingClientDisconnect {
    std::uint32_t connection_id = 0;
    std::uint64_t generation = 0;
    std::string reason;
};

// The closed-transport and disconnect queues; each call is one locked step.
class ClientEndQueues {
  public:
    // Appends unless the same pair is queued already; false when it was.
    bool queue_closed(std::uint32_t connection_id, std::uint64_t generation);
    void queue_disconnect(PendingClientDisconnect disconnect);
    std::vector<PendingClosedClientTransport> take_closed();
    std::vector<PendingClientDisconnect> take_disconnects();
    void clear();

  private:
    std::mutex mutex_;
    std::vector<PendingClosedClientTransport> closed_;
    std::vector<PendingClientDisconnect> disconnects_;
};

// Lifecycle of the media threads. The flags are read by the control loop and
// the status; only the owner's thread calls the operations.
class HostMediaPipeline {
  public:
    void set_primary_capture_streaming_active(bool active);
    void set_audio_capture_streaming_active(bool active);
    // Starts the media threads that are missing for the ready devices; false
    // with the reason in `skipped` when nothing could start.
    bool start_media_worker_if_needed(bool video_ready, bool audio_ready, std::string& skipped);
    void stop_media_worker();
    // Marks the shared media devices idle (start) or in use (first client).
    void set_shared_media_idle(bool idle) { shared_media_idle_ = idle; }
    bool shared_media_idle() const { return shared_media_idle_; }
    bool retirement_running() const { return retirement_running_; }
    bool media_worker_running() const { return media_worker_running_; }
    bool primary_capture_streaming() const { return primary_capture_streaming_; }
    bool audio_capture_streaming() const { return audio_capture_streaming_; }
    std::uint64_t media_worker_generation() const { return media_worker_generation_; }
    std::uint64_t starts() const { return starts_; }
    // Exchanged with 0 by the control loop when a stop was handed to it.
    std::atomic<std::uint64_t> pending_stop_generation{0};

  private:
    std::atomic<bool> primary_capture_streaming_{false};
    std::atomic<bool> audio_capture_streaming_{false};
    std::atomic<bool> media_worker_running_{false};
    std::atomic<bool> retirement_running_{false};
    std::atomic<bool> shared_media_idle_{false};
    std::atomic<std::uint64_t> media_worker_generation_{0};
    std::atomic<std::uint64_t> starts_{0};
};

}  // namespace tolm::host
