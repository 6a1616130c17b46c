#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/settings/records/host_status.h"

namespace tolm::host {

// The AI agent sessions that reach the host through the backend's direct MCP
// bridge: at most 16, each named by a session id and the lease id the bridge
// gives it (1 to 128 of A-Z, a-z, 0-9, '_', '-'). A published session leaves
// a connection security event that carries only the SHA-256 of
// "session:lease", so the status never shows the identifiers themselves.
//
// Wiring: the service builds it with a callable that reads its `stopping`
// flag; its register/publish/unregister/set-handler/stop-request members
// delegate here; the control loop calls `move_to_status` on every tick
// (also after the host stopped). One lock of its own, never held while the
// stop handler runs, taken inside no other host lock.
class DirectMcpRegistry {
  public:
    using StopHandler =
        std::function<void(const std::string& session_id, const std::string& lease_id)>;

    static constexpr std::size_t kMaxSessions = kMaxDirectMcpSessions;
    static constexpr std::size_t kMaxPendingEvents = 64;

    explicit DirectMcpRegistry(std::function<bool()> stopping);

    // False for a bad identifier, while stopping, without a stop handler,
    // with 16 sessions, or when the session id is registered already.
    bool register_session(const std::string& session_id, const std::string& lease_id, bool publish);
    // Queues the pair's digest for the status; false when not registered or
    // while stopping.
    bool publish_session(const std::string& session_id, const std::string& lease_id);
    // Removes the pair; works while stopping too.
    void unregister_session(const std::string& session_id, const std::string& lease_id);
    // An empty handler removes it.
    void set_stop_handler(StopHandler handler);
    // Calls the handler (outside the lock, so it may unregister) for a
    // registered pair; false while stopping or without handler or pair.
    bool request_stop(const std::string& session_id, const std::string& lease_id);

    // Copies the sessions into the status and turns every pending digest into
    // a connection security event (at most 64 kept, oldest dropped).
    void move_to_status(HostStatus& status);

    std::vector<HostDirectMcpSession> sessions() const;
    std::vector<std::string> pending_events() const;

  private:
    std::function<bool()> stopping_;
    mutable std::mutex direct_mcp_mutex;
    std::vector<HostDirectMcpSession> direct_mcp_sessions;
    StopHandler direct_mcp_stop_handler;
    std::vector<std::string> pending_direct_mcp_security_events;
};

// 64 lower-case hexadecimal characters of SHA-256 over "session:lease".
std::string direct_mcp_session_digest(const std::string& session_id, const std::string& lease_id);

}  // namespace tolm::host
