#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/update/update_check.h"

namespace tolm::update {

// The interface shows the number, so the values are fixed.
enum class UpdateStage : int {
    Idle = 0,
    Checking = 1,
    Available = 2,
    Downloading = 3,
    Verifying = 4,
    OpeningInstaller = 5,
    InstallerOpened = 6,
    Failed = 7,
    Ready = 8,
};

using UpdateProgress = std::function<void(UpdateStage, int)>;

// File names inside a download folder.
inline constexpr const char* kPartialInstallerName = "installer.part";
inline constexpr const char* kInstallerSignatureSuffix = ".sig";

// Downloads the checked update into a private folder of the update cache,
// verifies its size, SHA-256 and publisher signature, then either keeps it as a
// prepared update (launch false) or starts it (launch true). `error` is
// cleared first and holds the reason of any failure. Never throws.
bool download_and_launch_update(const UpdateCheckResult& result, const std::atomic<bool>& cancel,
                                const UpdateProgress& progress, std::string& error, bool launch);

}  // namespace tolm::update
