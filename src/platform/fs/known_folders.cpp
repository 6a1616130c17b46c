#include "platform/fs/known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tolm::platform {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

// XDG base folders must be absolute; a relative value is ignored as if unset.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* home_suffix) {
    if (auto set = env_path(variable); set && set->is_absolute()) return set;
    if (auto home = env_path("HOME")) return *home / home_suffix;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::LocalAppData:
            return xdg_folder("XDG_DATA_HOME", ".local/share");
        case KnownFolder::RoamingAppData:
            return xdg_folder("XDG_CONFIG_HOME", ".config");
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> ensure_user_temp_dir() {
    std::filesystem::path base = "/tmp";
    if (auto tmpdir = env_path("TMPDIR"); tmpdir && tmpdir->is_absolute()) base = *tmpdir;
    const uid_t uid = ::getuid();
    const std::filesystem::path folder = base / ("pellaro-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // In a shared folder another user may have created the name first, or put
    // a link there: only a real folder of our own is trusted.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid) return std::nullopt;
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
    return folder;
}

}  // namespace tolm::platform
