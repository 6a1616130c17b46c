#pragma once

#include <string>
#include <string_view>

namespace tolm::platform {

// Opens an address in the user's default browser (xdg-open, started with an
// argument vector, never through a shell). False with a reason in `error`.
bool open_external_url(std::string_view url, std::string& error);

}  // namespace tolm::platform
