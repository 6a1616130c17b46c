#pragma once

// The permissions that came with one session binding, until when they hold
// and for whom, and the rule by which a capability is granted from them.

#include <chrono>
#include <cstdint>

#include "host/backend/session_binding_payload.h"

namespace tolm::host {

enum class SessionCapability : std::uint8_t {
    view = 0,
    input = 1,
    audio = 2,
    clipboard = 3,
    file_transfer = 4,
    keyboard = 5,
    mouse = 6,
    controller = 7,
    pen = 8,
    remote_terminal = 9,
    ai_mcp = 10,
};

// Same controller: user id, client computer id and MCP-session flag equal
// (the other fields may change while a binding lives).
bool same_session_controller(const SessionControllerIdentity& a,
                             const SessionControllerIdentity& b);

struct SessionPermissionLease {
    SessionPermissions permissions;
    std::chrono::steady_clock::time_point expiry{};
    SessionControllerIdentity controller_identity;

    // False at or past the expiry or without valid permissions. View needs
    // nothing more; input, keyboard, mouse, controller and pen need input;
    // audio, clipboard and file transfer their own flag; remote terminal its
    // flag when stated (input otherwise); AI MCP input and its flag when
    // stated. An MCP-session controller additionally needs input and (AI MCP
    // not stated, or granted). Unknown values are refused.
    bool allows(SessionCapability capability, std::chrono::steady_clock::time_point now) const;
};

}  // namespace tolm::host
