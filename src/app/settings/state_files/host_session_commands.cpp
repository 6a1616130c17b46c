#include "app/settings/state_files/host_session_commands.h"

#include <chrono>
#include <cstdlib>

#include "app/settings/login/saved_login_access.h"
#include "app/settings/settings_file.h"
#include "app/settings/state_files/text_line.h"

namespace tolm::app {
namespace {

constexpr std::uint64_t kCommandLifetimeUs = 5'000'000;

std::optional<std::uint64_t> whole_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

bool session_text(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    }
    return true;
}

bool remove_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::remove(path, ec) && !ec;
}

}  // namespace

std::uint64_t host_session_clock_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool parse_host_session_id(std::string_view text, HostSessionCommand& command) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    const auto owner = whole_number(text.substr(0, slash));
    if (!owner || *owner == 0) return false;
    const auto rest = text.substr(slash + 1);
    if (rest.size() > 6 && rest.starts_with("direct:")) {
        const auto ids = rest.substr(7);
        const auto colon = ids.find(':');
        if (colon == std::string_view::npos) return false;
        const auto session = ids.substr(0, colon);
        const auto lease = ids.substr(colon + 1);
        if (!session_text(session) || !session_text(lease)) return false;
        command.owner_id = *owner;
        command.slot = 0;
        command.generation = 0;
        command.direct_session_id = session;
        command.direct_lease_id = lease;
        return true;
    }
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon + 1 == rest.size()) return false;
    const auto slot = whole_number(rest.substr(0, colon));
    const auto generation = whole_number(rest.substr(colon + 1));
    if (!slot || *slot < 1 || *slot > host::kHostClientSlots || !generation || *generation == 0)
        return false;
    command.owner_id = *owner;
    command.slot = static_cast<std::uint32_t>(*slot);
    command.generation = *generation;
    command.direct_session_id.clear();
    command.direct_lease_id.clear();
    return true;
}

std::uint32_t host_session_capability(HostSessionAction action) {
    switch (action) {
        case HostSessionAction::access_1:
            return 1;
        case HostSessionAction::access_2:
            return 2;
        case HostSessionAction::access_4:
            return 5;
        case HostSessionAction::access_5:
            return 6;
        case HostSessionAction::access_6:
            return 7;
        case HostSessionAction::select_tablet:
            return 8;
        default:
            return 0;
    }
}

std::filesystem::path host_session_command_path(const std::filesystem::path& status_path,
                                                std::uint32_t slot) {
    return status_path.string() + ".client-" + std::to_string(slot) + ".command";
}

std::filesystem::path system_host_status_path(const std::filesystem::path& folder) {
    return folder / "system-host.status";
}

bool write_host_session_command(const std::filesystem::path& status_path,
                                const HostSessionCommand& c) {
    if (status_path.empty()) return false;
    const bool direct = c.is_direct();
    const auto action = static_cast<std::uint32_t>(c.action);
    if ((!direct && c.slot == 0) || c.slot > host::kHostClientSlots) return false;
    if (direct && (c.slot != 0 || c.generation != 0 || action != 0 || c.owner_id == 0))
        return false;
    if (!direct) {
        if (c.generation == 0 && action != 9 && action != 10) return false;
        if (action == 10 && (c.enabled || c.owner_id == 0 || c.generation != 0)) return false;
        if (action > 10) return false;
    }
    const auto now = host_session_clock_us();
    if (c.deadline_us != 0 && now >= c.deadline_us) return false;
    const auto path = host_session_command_path(status_path, c.slot);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (status.type() != std::filesystem::file_type::not_found) return false;

    const auto issued = c.issued_us != 0 ? c.issued_us : now;
    const auto deadline = c.deadline_us != 0 ? c.deadline_us : issued + kCommandLifetimeUs;
    state_files::TextLineWriter w;
    w.number(direct ? 4 : 3).number(c.slot).number(c.generation).number(action).flag(c.enabled);
    w.number(c.owner_id).number(issued).number(deadline).quoted(status_path.filename().string());
    if (direct) w.quoted(c.direct_session_id).quoted(c.direct_lease_id);
    return settings_file::write_file_atomically(path, w.text() + "\n");
}

bool consume_host_session_command(const std::filesystem::path& status_path, std::uint32_t slot,
                                  HostSessionCommand& out) {
    if (slot > host::kHostClientSlots || status_path.empty()) return false;
    const auto path = host_session_command_path(status_path, slot);
    std::string text;
    // Whatever the file holds, it is used once: a stale command must not block the slot.
    const bool opened = settings_file::read_whole_file(path, text, 4096);
    if (!opened) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return false;
    }
    const bool removed = remove_file(path);
    if (!opened || !removed) return false;

    state_files::TextLineReader r(text);
    HostSessionCommand c;
    std::uint64_t version = 0, action = 0;
    if (!r.number(version) || version < 1 || version > 4) return false;
    if (!r.number_as(c.slot) || c.slot != slot || !r.number(c.generation) || !r.number(action) ||
        !r.flag(c.enabled))
        return false;
    if (c.generation == 0) {
        const bool allowed = (action == 9 && version >= 2) || (action == 10 && version == 3) ||
                             (action == 0 && version == 4 && slot == 0);
        if (!allowed) return false;
    }
    const std::uint64_t highest = version == 1 ? 3 : version == 2 ? 9 : 10;
    if (action > highest) return false;
    c.action = static_cast<HostSessionAction>(action);
    if (version >= 3) {
        std::string status_name;
        if (!r.number(c.owner_id) || !r.number(c.issued_us) || !r.number(c.deadline_us) ||
            !r.quoted(status_name))
            return false;
        const auto now = host_session_clock_us();
        if (c.issued_us == 0 || c.deadline_us <= now || c.deadline_us > now + kCommandLifetimeUs)
            return false;
        if (status_name != status_path.filename().string()) return false;
        if (action == 10 && (c.owner_id == 0 || c.generation != 0 || c.enabled)) return false;
    }
    if (version == 4) {
        if (!r.quoted(c.direct_session_id) || !r.quoted(c.direct_lease_id)) return false;
        if (c.owner_id == 0 || c.generation != 0 || c.enabled) return false;
        HostSessionCommand check;
        const auto id =
            std::to_string(c.owner_id) + "/direct:" + c.direct_session_id + ":" + c.direct_lease_id;
        if (!parse_host_session_id(id, check)) return false;
    }
    if (!r.at_end()) return false;
    out = std::move(c);
    return true;
}

}  // namespace tolm::app

namespace tolm::platform {

SystemHostUserScope::SystemHostUserScope(bool) {
    const char* sid = std::getenv("TOLM_HOST_USER_SID");
    const bool named = sid != nullptr && *sid != '\0' && std::string_view(sid).size() < 200;
    if (!named || identity_provider().thread_token().has_token) {
        usable = true;
        return;
    }
    impersonating = identity_provider().impersonate_host_user();
    usable = impersonating;
}

SystemHostUserScope::~SystemHostUserScope() {
    if (impersonating) identity_provider().revert_to_self();
}

}  // namespace tolm::platform
