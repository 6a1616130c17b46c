#include "base/state_dir.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/fs/known_folders.h"

namespace tolm {

namespace {

bool is_existing_directory(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec);
}

bool is_non_empty_directory(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return false;
    std::filesystem::directory_iterator it(folder, ec);
    return !ec && it != std::filesystem::directory_iterator();
}

// The marker names which of the two sibling layouts is current; it must hold
// exactly one of the two names, nothing more (not even a line end).
std::filesystem::path marked_folder(const std::filesystem::path& product) {
    std::ifstream marker(product / "active-state", std::ios::binary);
    if (!marker) return {};
    char buffer[8] = {};
    marker.read(buffer, sizeof buffer);
    const std::string text(buffer, static_cast<std::size_t>(marker.gcount()));
    if (text != "pellaro" && text != "state") return {};
    std::filesystem::path folder = product / text;
    return is_existing_directory(folder) ? folder : std::filesystem::path{};
}

}  // namespace

std::filesystem::path windows_user_state_dir(const std::filesystem::path& base) {
    const std::filesystem::path product = base / "Pellaro";
    if (auto marked = marked_folder(product); !marked.empty()) return marked;
    const std::filesystem::path current = product / "state";
    if (is_non_empty_directory(current)) return current;
    const std::filesystem::path older = product / "pellaro";
    if (is_non_empty_directory(older)) return older;
    return current;
}

std::filesystem::path state_dir() {
    if (const char* override_dir = std::getenv("TOLM_STATE_DIR");
        override_dir != nullptr && *override_dir != '\0') {
        return std::filesystem::path(override_dir);
    }
    using platform::KnownFolder;
    for (KnownFolder folder : {KnownFolder::LocalAppData, KnownFolder::RoamingAppData}) {
        if (auto base = platform::known_folder(folder)) return windows_user_state_dir(*base);
    }
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return (ec ? std::filesystem::path(".") : cwd) / "pellaro-state";
}

}  // namespace tolm
