#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::update {

// The outcome of one update check, carried through download, cache and the
// automatic updater.
struct UpdateCheckResult {
    bool checked = false;
    bool update_available = false;
    bool mandatory = false;
    bool launched = false;
    std::string current_version;
    std::string latest_version;
    std::string channel;
    std::string platform;
    std::string arch;
    std::string installer_type;
    std::string download_url;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    std::string error;
    bool show_installer = false;
};

// The release stream this build belongs to.
inline constexpr std::string_view kBuildPlatform = "windows";
inline constexpr std::string_view kBuildArch = "arm64";
inline constexpr std::string_view kBuildChannel = "stable";

inline constexpr std::size_t kMaxManifestBytes = 65536;
inline constexpr std::uint64_t kMaxInstallerBytes = 1073741824;

// "1.0.140".
const char* app_version();

// Asks the update server (TOLM_UPDATE_URL, else backend_url) for the latest
// release; in apply mode an offered update is downloaded, verified and its
// installer started. Never throws; failures land in `error`.
UpdateCheckResult check_for_update(const std::string& backend_url, bool apply);

UpdateCheckResult parse_update_manifest(std::string_view text, const std::string& current_version,
                                        const std::string& platform, const std::string& arch,
                                        const std::string& channel);

// -1, 0 or 1; two texts of which one is not a release version compare equal.
int compare_versions(std::string_view a, std::string_view b);

bool valid_release_version(std::string_view text);
bool safe_installer_url(std::string_view url, std::string_view platform);
bool valid_installer_sha256(std::string_view text);

}  // namespace tolm::update
