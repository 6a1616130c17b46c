#pragma once

// Client transport queues over a session registry, with fakes for the
// transport calls and every service hook recorded. The background executor is
// a manual one: submitted drain jobs wait in `drain_jobs` until the test runs
// them, or are refused when `executor_available` is false.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/debug_mode/debug_mode.h"
#include "host/service/client_transport_queues.h"
#include "host/session/host_client_dispatch.h"

namespace tolm::host::testing {

// Handles that are only compared, never followed.
template <typename T>
T* fake_handle(int n) {
    static std::array<std::uint64_t, 64> storage{};
    return reinterpret_cast<T*>(&storage[static_cast<std::size_t>(n)]);
}
inline TolmQuicSession* fake_session(int n) {
    return fake_handle<TolmQuicSession>(n);
}
inline TolmBudTransport* fake_transport(int n) {
    return fake_handle<TolmBudTransport>(32 + n);
}

class FakeClientTransportOps final : public ClientTransportOps {
  public:
    struct PauseCall {
        TolmBudTransport* transport;
        std::uint32_t id;
        bool paused;
    };

    std::uint64_t peer_incarnation(TolmBudTransport* transport, std::uint32_t id) override {
        std::lock_guard lock(mutex);
        const auto it = incarnations.find({transport, id});
        return it == incarnations.end() ? 0 : it->second;
    }
    int set_bulk_drain_paused_for(TolmBudTransport* transport, std::uint32_t id,
                                  bool paused) override {
        std::lock_guard lock(mutex);
        pause_calls.push_back({transport, id, paused});
        return refuse_pause ? -1 : 0;
    }
    void session_mark_connected(TolmQuicSession* session) override {
        std::lock_guard lock(mutex);
        marked_connected.push_back(session);
    }
    void session_mark_disconnected(TolmQuicSession* session) override {
        std::lock_guard lock(mutex);
        marked_disconnected.push_back(session);
    }
    void session_close(TolmQuicSession*, std::uint32_t) override {}

    std::mutex mutex;
    std::map<std::pair<TolmBudTransport*, std::uint32_t>, std::uint64_t> incarnations;
    std::vector<PauseCall> pause_calls;
    std::vector<TolmQuicSession*> marked_connected;
    std::vector<TolmQuicSession*> marked_disconnected;
    bool refuse_pause = false;
};

class ClientTransportRig {
  public:
    using Payload = HostClientDispatchedPayload;
    struct Dispatched {
        Payload::Kind kind;
        std::uint32_t id;
        std::uint32_t lane;
        std::vector<std::uint8_t> bytes;
        std::uint64_t generation;
        std::uint64_t ticket;
    };

    ClientTransportRig() {
        debug_trace_logging_state.store(1);
        auto fake = std::make_unique<FakeClientTransportOps>();
        ops = fake.get();
        dispatch.set_observer([this](const Payload& p) {
            std::lock_guard lock(record_mutex);
            dispatched.push_back({p.kind, p.connection_id, p.stream_lane,
                                  std::vector<std::uint8_t>(p.bytes.begin(), p.bytes.end()),
                                  p.generation, p.ticket});
        });
        queues = std::make_unique<ClientTransportQueues>(registry, lifecycle, client_state,
                                                         make_hooks(), std::move(fake));
    }

    ClientTransportRig(const ClientTransportRig&) = delete;
    ClientTransportRig& operator=(const ClientTransportRig&) = delete;

    ClientTransportHooks make_hooks() {
        ClientTransportHooks h;
        h.stopping = [this] { return stopping.load(); };
        h.callback_context_present = [] { return true; };
        h.primary_transport = [] { return fake_transport(0); };
        h.primary_session = [] { return fake_session(0); };
        h.configured_port = [] { return std::uint16_t{48000}; };
        h.host_owned_transport = [this](std::uint32_t id) -> std::optional<HostCallbackOrigin> {
            const auto it = owned.find(id);
            if (it == owned.end()) return std::nullopt;
            return it->second;
        };
        h.now_us = [this] { return now.load(); };
        h.raise_control_event = [this](std::uint32_t bits) { events.fetch_or(bits); };
        h.log = [this](std::string_view line) {
            std::lock_guard lock(record_mutex);
            logs.emplace_back(line);
        };
        h.update_status = [this](const std::function<void(HostStatus&)>& edit) {
            std::lock_guard lock(status_mutex);
            edit(status);
        };
        h.submit_attach_drain = [this](std::function<void()> job) {
            if (!executor_available) return false;
            std::lock_guard lock(record_mutex);
            drain_jobs.push_back(std::move(job));
            return true;
        };
        h.dispatch_datagram = [this](std::uint32_t id, std::span<const std::uint8_t> bytes,
                                     std::uint64_t generation, std::uint64_t ticket) {
            dispatch.datagram(id, bytes, generation, ticket);
        };
        h.dispatch_stream = [this](std::uint32_t id, std::uint32_t lane,
                                   std::span<const std::uint8_t> bytes, bool flag,
                                   std::uint64_t generation, std::uint64_t ticket) {
            dispatch.stream(id, lane, bytes, flag, generation, ticket);
        };
        h.reset_stream_parser = [this](std::uint32_t id, std::uint32_t lane) {
            record("parser-reset " + std::to_string(id) + "/" + std::to_string(lane));
        };
        h.rebind_deferred_session_virtual_displays = [this](std::uint32_t id, std::uint64_t ticket,
                                                            std::uint64_t generation) {
            record("rebind " + std::to_string(id) + " ticket=" + std::to_string(ticket) +
                   " generation=" + std::to_string(generation));
            if (during_attach) during_attach();
        };
        h.cleanup_deferred_session_virtual_displays = [this](std::uint32_t id,
                                                             std::uint64_t ticket) {
            record("vdd-cleanup " + std::to_string(id) + " ticket=" + std::to_string(ticket));
        };
        h.release_client_inputs = [this](std::uint32_t id, std::uint64_t generation, bool only) {
            record("release-inputs " + std::to_string(id) +
                   " generation=" + std::to_string(generation) + (only ? " only" : ""));
        };
        h.queue_client_transport_closed = [this](std::uint32_t id, std::uint64_t generation) {
            std::lock_guard lock(record_mutex);
            closed_queue.emplace_back(id, generation);
        };
        h.session_owns_virtual_display = [this](std::uint32_t id, std::uint64_t) {
            return vdd_owner == id;
        };
        h.client_closed = [this](const ClientClosedEvent& e) {
            record("client-closed " + std::to_string(e.connection_id) +
                   " remaining=" + std::to_string(e.active_clients) +
                   " hold=" + std::to_string(static_cast<int>(e.hold)));
        };
        h.begin_idle_media_retirement = [this] { record("idle-retirement"); };
        h.request_backend_heartbeat = [this] { record("heartbeat"); };
        return h;
    }

    void record(const std::string& what) {
        std::lock_guard lock(record_mutex);
        actions.push_back(what);
    }

    // The transport's peer on this id now has this incarnation.
    void set_incarnation(TolmBudTransport* transport, std::uint32_t id, std::uint64_t incarnation) {
        std::lock_guard lock(ops->mutex);
        ops->incarnations[{transport, id}] = incarnation;
    }

    // A "connected" callback on the primary listener.
    bool connect(std::uint32_t id, std::uint64_t incarnation = 0, int session = 0,
                 int transport = 0) {
        return queues->ensure_client_transport_attached(
            id, fake_session(session), fake_transport(transport), 0, true, incarnation);
    }

    // Runs the submitted drain jobs, as the executor would.
    void run_executor() {
        for (;;) {
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard lock(record_mutex);
                jobs.swap(drain_jobs);
            }
            if (jobs.empty()) return;
            for (auto& job : jobs) job();
        }
    }

    // One control-loop pass over what the queues own: the events taken, opens,
    // closed transports, payloads, telemetry.
    void tick() {
        const std::uint32_t bits = events.exchange(0);
        if (bits & ClientTransportQueues::kTransportOpensEvent)
            queues->process_queued_client_transport_opens();
        std::vector<std::pair<std::uint32_t, std::uint64_t>> closes;
        {
            std::lock_guard lock(record_mutex);
            closes.swap(closed_queue);
        }
        for (const auto& [id, generation] : closes)
            queues->handle_client_transport_closed(id, generation);
        if (bits & (ClientTransportQueues::kTransportOpensEvent |
                    ClientTransportQueues::kTransportPayloadsEvent))
            queues->process_queued_client_transport_payloads();
        queues->process_callback_receive_telemetry();
    }

    // Connects and attaches a client on the primary listener; its generation.
    std::uint64_t attach(std::uint32_t id, std::uint64_t incarnation = 0, int session = 0,
                         int transport = 0) {
        if (incarnation != 0) set_incarnation(fake_transport(transport), id, incarnation);
        EXPECT_TRUE(connect(id, incarnation, session, transport));
        run_executor();
        return queues->attached_generation(id);
    }

    bool queue_payload(std::uint32_t id, std::uint8_t kind, std::uint32_t lane,
                       std::vector<std::uint8_t> bytes, int session = 0, int transport = 0) {
        return queues->queue_client_transport_payload_from_callback(
            id, kind, bytes, false, lane, fake_session(session), fake_transport(transport), 0);
    }

    bool logged(const std::string& text) {
        std::lock_guard lock(record_mutex);
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    bool did(const std::string& text) {
        std::lock_guard lock(record_mutex);
        return std::find(actions.begin(), actions.end(), text) != actions.end();
    }
    HostStatus status_copy() {
        std::lock_guard lock(status_mutex);
        return status;
    }

    HostClientSessionRegistry registry;
    std::recursive_mutex lifecycle;
    std::mutex client_state;
    HostClientDispatch dispatch;
    FakeClientTransportOps* ops = nullptr;
    std::unique_ptr<ClientTransportQueues> queues;

    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> now{1'000'000};
    std::atomic<std::uint32_t> events{0};
    bool executor_available = true;
    std::uint32_t vdd_owner = 0;
    std::map<std::uint32_t, HostCallbackOrigin> owned;
    std::function<void()> during_attach;

    std::mutex status_mutex;
    HostStatus status;
    std::mutex record_mutex;
    std::vector<std::string> logs;
    std::vector<std::string> actions;
    std::vector<Dispatched> dispatched;
    std::vector<std::function<void()>> drain_jobs;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> closed_queue;
};

// A rig per test; table rows build a fresh rig of their own.
class ClientTransportFixture : public ::testing::Test, public ClientTransportRig {
  protected:
    void TearDown() override { debug_trace_logging_state.store(0); }
};

}  // namespace tolm::host::testing
