#pragma once

#include <filesystem>
#include <optional>

namespace tolm::platform {

// The per-user folders the program keeps files in. On Linux the local and the
// roaming application-data folders are the XDG data and config homes.
enum class KnownFolder {
    LocalAppData,    // $XDG_DATA_HOME, else $HOME/.local/share
    RoamingAppData,  // $XDG_CONFIG_HOME, else $HOME/.config
};

// The folder as the environment names it, or nothing when it cannot be told
// (no usable variable). The folder is not created or checked.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// A per-user temporary folder that no other user can enter or pre-create:
// "pellaro-<uid>" under $TMPDIR (else /tmp), created 0700. An existing entry
// is used only when it is a real folder owned by this user; its mode is then
// tightened to 0700. Nothing when no such folder can be had.
std::optional<std::filesystem::path> ensure_user_temp_dir();

}  // namespace tolm::platform
