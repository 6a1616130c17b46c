#pragma once

#include <filesystem>
#include <string>

#include "base/update/update_check.h"

namespace tolm::update {

// A verified installer kept in the update cache with its receipt.
struct PendingUpdate {
    UpdateCheckResult result;
    std::filesystem::path installer;
};

inline constexpr const char* kReceiptName = "pending.json";
inline constexpr const char* kReceiptTemporaryName = "pending.json.tmp";

// "Pellaro-Setup.exe" for "windows", "Pellaro.dmg" for "macos", else empty.
std::string installer_file_name(std::string_view platform);

// The canonical "updates" folder of the state directory; empty with `error`
// set when it cannot be made or is reached through a link.
std::filesystem::path update_cache_directory(std::string& error);

bool save_prepared_update(const std::filesystem::path& installer, const UpdateCheckResult& result,
                          std::string& error);

// The newest valid prepared update for the running build; an empty expected
// SHA-256 accepts any. Prepared releases not newer than `current` are deleted.
PendingUpdate find_prepared_update(const std::string& current, const std::string& platform,
                                   const std::string& arch, const std::string& channel,
                                   const std::string& expected_sha256);

void discard_prepared_update(const PendingUpdate& pending);

namespace detail {
// The path (and every ancestor) is no link, and it is a folder or a regular file.
bool plain_path(const std::filesystem::path& path, bool directory);
// A "download-" folder directly in the cache that is no link.
bool owned_attempt(const std::filesystem::path& folder, const std::filesystem::path& cache);
}  // namespace detail

}  // namespace tolm::update
