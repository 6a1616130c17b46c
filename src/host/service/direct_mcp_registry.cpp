#include "host/service/direct_mcp_registry.h"

#include <openssl/evp.h>

#include <algorithm>

namespace tolm::host {
namespace {

bool valid_identifier(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

}  // namespace

std::string direct_mcp_session_digest(const std::string& session_id, const std::string& lease_id) {
    const std::string text = session_id + ":" + lease_id;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

DirectMcpRegistry::DirectMcpRegistry(std::function<bool()> stopping)
    : stopping_(std::move(stopping)) {}

bool DirectMcpRegistry::register_session(const std::string& session_id, const std::string& lease_id,
                                         bool publish) {
    if (!valid_identifier(session_id) || !valid_identifier(lease_id)) return false;
    if (stopping_()) return false;
    {
        std::lock_guard lock(direct_mcp_mutex);
        if (stopping_() || !direct_mcp_stop_handler || direct_mcp_sessions.size() >= kMaxSessions)
            return false;
        const bool taken = std::any_of(direct_mcp_sessions.begin(), direct_mcp_sessions.end(),
                                       [&](const auto& s) { return s.session_id == session_id; });
        if (taken) return false;
        direct_mcp_sessions.push_back({session_id, lease_id});
    }
    return publish ? publish_session(session_id, lease_id) : true;
}

bool DirectMcpRegistry::publish_session(const std::string& session_id,
                                        const std::string& lease_id) {
    std::lock_guard lock(direct_mcp_mutex);
    if (stopping_()) return false;
    const HostDirectMcpSession wanted{session_id, lease_id};
    if (std::find(direct_mcp_sessions.begin(), direct_mcp_sessions.end(), wanted) ==
        direct_mcp_sessions.end())
        return false;
    auto digest = direct_mcp_session_digest(session_id, lease_id);
    if (digest.empty()) return false;
    if (pending_direct_mcp_security_events.size() >= kMaxPendingEvents)
        pending_direct_mcp_security_events.erase(pending_direct_mcp_security_events.begin());
    pending_direct_mcp_security_events.push_back(std::move(digest));
    return true;
}

void DirectMcpRegistry::unregister_session(const std::string& session_id,
                                           const std::string& lease_id) {
    std::lock_guard lock(direct_mcp_mutex);
    std::erase(direct_mcp_sessions, HostDirectMcpSession{session_id, lease_id});
}

void DirectMcpRegistry::set_stop_handler(StopHandler handler) {
    std::lock_guard lock(direct_mcp_mutex);
    direct_mcp_stop_handler = std::move(handler);
}

bool DirectMcpRegistry::request_stop(const std::string& session_id, const std::string& lease_id) {
    StopHandler handler;
    {
        std::lock_guard lock(direct_mcp_mutex);
        if (stopping_() || !direct_mcp_stop_handler) return false;
        const HostDirectMcpSession wanted{session_id, lease_id};
        if (std::find(direct_mcp_sessions.begin(), direct_mcp_sessions.end(), wanted) ==
            direct_mcp_sessions.end())
            return false;
        handler = direct_mcp_stop_handler;
    }
    handler(session_id, lease_id);
    return true;
}

void DirectMcpRegistry::move_to_status(HostStatus& status) {
    std::lock_guard lock(direct_mcp_mutex);
    status.direct_mcp_sessions = direct_mcp_sessions;
    for (auto& digest : pending_direct_mcp_security_events) {
        HostConnectionSecurityEvent event;
        event.sequence = ++status.security_event_sequence;
        event.identity_fingerprint = std::move(digest);
        event.group_notice = true;
        event.force_notice = true;
        if (status.security_events.size() >= kMaxSecurityEvents)
            status.security_events.erase(status.security_events.begin());
        status.security_events.push_back(std::move(event));
    }
    pending_direct_mcp_security_events.clear();
}

std::vector<HostDirectMcpSession> DirectMcpRegistry::sessions() const {
    std::lock_guard lock(direct_mcp_mutex);
    return direct_mcp_sessions;
}

std::vector<std::string> DirectMcpRegistry::pending_events() const {
    std::lock_guard lock(direct_mcp_mutex);
    return pending_direct_mcp_security_events;
}

}  // namespace tolm::host
