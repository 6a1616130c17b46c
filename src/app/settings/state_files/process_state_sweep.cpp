#include "app/settings/state_files/process_state_sweep.h"

#include <signal.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

namespace tolm::app {
namespace {

// "<prefix><1 to 10 digits>" then the end or "." / "-" and anything.
std::optional<std::int64_t> pid_after(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits > 10) return std::nullopt;
    if (digits < name.size() && name[digits] != '.' && name[digits] != '-') return std::nullopt;
    return std::stoll(std::string(name.substr(0, digits)));
}

constexpr auto kHostChildMaxAge = std::chrono::seconds(600);

}  // namespace

bool process_alive(std::int64_t pid) {
    if (pid <= 0 || pid > INT32_MAX) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::pair<std::size_t, std::size_t> sweep_dead_process_state_files(
    const std::filesystem::path& folder, const std::function<bool(std::int64_t)>& alive,
    std::filesystem::file_time_type now) {
    std::size_t kept = 0;
    std::vector<std::filesystem::path> doomed;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        std::error_code type_ec;
        const auto status = entry.symlink_status(type_ec);
        if (type_ec || status.type() == std::filesystem::file_type::symlink ||
            status.type() == std::filesystem::file_type::unknown)
            continue;
        const auto name = entry.path().filename().string();
        auto pid = pid_after(name, "stream-session-");
        if (!pid) pid = pid_after(name, "stream-tabs-");
        if (pid && *pid == 0) pid.reset();
        if (pid) {
            if (alive(*pid))
                ++kept;
            else
                doomed.push_back(entry.path());
            continue;
        }
        if (name.size() < 11 || !name.starts_with("host-child-") ||
            status.type() != std::filesystem::file_type::regular)
            continue;
        std::error_code time_ec;
        const auto written = std::filesystem::last_write_time(entry.path(), time_ec);
        if (time_ec || written >= now || now - written <= kHostChildMaxAge)
            ++kept;
        else
            doomed.push_back(entry.path());
    }
    std::size_t removed = 0;
    for (const auto& path : doomed) {
        std::error_code remove_ec;
        std::filesystem::remove_all(path, remove_ec);
        if (!remove_ec) ++removed;
    }
    return {removed, kept};
}

}  // namespace tolm::app
