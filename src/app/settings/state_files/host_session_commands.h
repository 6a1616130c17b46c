#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/settings/records/host_status.h"

namespace tolm::app {

enum class HostSessionAction : std::uint32_t {
    disconnect_client = 0,
    access_1 = 1,
    access_2 = 2,
    access_3 = 3,
    access_4 = 4,
    access_5 = 5,
    access_6 = 6,
    disconnect_account = 7,
    select_tablet = 8,
    exclusive_mouse = 9,
    allow_hotkey_input = 10,
};

// A command on one host session slot (slot 0: a direct MCP session).
struct HostSessionCommand {
    std::uint32_t slot = 0;
    std::uint64_t generation = 0;
    HostSessionAction action = HostSessionAction::disconnect_client;
    bool enabled = false;
    std::uint64_t owner_id = 0;
    std::uint64_t issued_us = 0;
    std::uint64_t deadline_us = 0;
    std::string direct_session_id;
    std::string direct_lease_id;

    bool is_direct() const { return !direct_session_id.empty() && !direct_lease_id.empty(); }
};

// Steady-clock time in microseconds, the clock of issue times and deadlines.
std::uint64_t host_session_clock_us();

// "owner/slot:generation" or "owner/direct:session:lease".
bool parse_host_session_id(std::string_view text, HostSessionCommand& command);
std::uint32_t host_session_capability(HostSessionAction action);
std::filesystem::path host_session_command_path(const std::filesystem::path& status_path,
                                                std::uint32_t slot);
bool write_host_session_command(const std::filesystem::path& status_path,
                                const HostSessionCommand& command);
bool consume_host_session_command(const std::filesystem::path& status_path, std::uint32_t slot,
                                  HostSessionCommand& command);
std::filesystem::path system_host_status_path(const std::filesystem::path& folder);

// Hands a consumed command to the host service.
template <typename Service>
bool apply_host_session_command(Service& service, std::uint32_t slot, const HostSessionCommand& c) {
    if (slot == 0) return service.request_direct_mcp_stop(c.direct_session_id, c.direct_lease_id);
    switch (c.action) {
        case HostSessionAction::disconnect_client:
            return service.request_disconnect_client(c.slot, c.generation, c.deadline_us);
        case HostSessionAction::disconnect_account:
            return service.request_disconnect_account(c.slot, c.generation, c.deadline_us);
        case HostSessionAction::select_tablet:
            return service.request_tablet_selection(c.slot, c.generation, c.deadline_us);
        case HostSessionAction::exclusive_mouse: {
            if (c.generation != 0) {
                const auto& status = service.status();
                if (c.slot < 1 || c.slot > host::kHostClientSlots) return false;
                const auto& client = status.input_clients[c.slot - 1];
                if (!client.connected || client.generation != c.generation) return false;
            }
            service.set_exclusive_mouse_control(c.enabled, c.deadline_us);
            return true;
        }
        case HostSessionAction::allow_hotkey_input:
            return service.allow_hotkey_input(c.deadline_us);
        default:
            return service.request_client_access(
                c.slot, c.generation, host_session_capability(c.action), c.enabled, c.deadline_us);
    }
}

}  // namespace tolm::app

namespace tolm::platform {

// Acts as the console user named by TOLM_HOST_USER_SID while it lives.
class SystemHostUserScope {
  public:
    explicit SystemHostUserScope(bool elevated);
    ~SystemHostUserScope();
    SystemHostUserScope(const SystemHostUserScope&) = delete;
    SystemHostUserScope& operator=(const SystemHostUserScope&) = delete;

    bool usable = false;
    bool impersonating = false;
};

}  // namespace tolm::platform
