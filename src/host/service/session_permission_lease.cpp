#include "host/service/session_permission_lease.h"

namespace tolm::host {

bool same_session_controller(const SessionControllerIdentity& a,
                             const SessionControllerIdentity& b) {
    return a.user_id == b.user_id && a.client_computer_id == b.client_computer_id &&
           a.mcp_session == b.mcp_session;
}

bool SessionPermissionLease::allows(SessionCapability capability,
                                    std::chrono::steady_clock::time_point now) const {
    const SessionPermissions& p = permissions;
    if (now >= expiry || !p.valid) return false;
    bool granted = false;
    switch (capability) {
        case SessionCapability::view:
            granted = true;
            break;
        case SessionCapability::input:
        case SessionCapability::keyboard:
        case SessionCapability::mouse:
        case SessionCapability::controller:
        case SessionCapability::pen:
            granted = p.input;
            break;
        case SessionCapability::audio:
            granted = p.audio;
            break;
        case SessionCapability::clipboard:
            granted = p.clipboard;
            break;
        case SessionCapability::file_transfer:
            granted = p.file_transfer;
            break;
        case SessionCapability::remote_terminal:
            granted = p.has_remote_terminal ? p.remote_terminal : p.input;
            break;
        case SessionCapability::ai_mcp:
            granted = p.input && (p.has_ai_mcp ? p.ai_mcp : p.input);
            break;
        default:
            return false;
    }
    if (granted && controller_identity.mcp_session) {
        granted = p.input && (!p.has_ai_mcp || p.ai_mcp);
    }
    return granted;
}

}  // namespace tolm::host
