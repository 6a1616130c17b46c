#pragma once

#include <filesystem>
#include <string_view>

namespace tolm::platform {

// Moves `from` over `to` in one step, so readers see either the old or the
// new file. The source is flushed to disk first and the folder afterwards.
// Transient failures are retried every 5 ms for at most 2 s. The source is
// never removed here: a caller that fails removes its temporary file itself.
bool atomic_replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `path` (which must not exist yet) with mode 0600 and writes `data`
// to it, flushed to disk. On failure the partial file is removed.
bool write_new_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tolm::platform
