#pragma once

#include <initializer_list>
#include <string_view>

namespace tolm::app {

// The shape of a handler whose role this build does not provide: it claims the
// arguments when one of its triggers is present and reports the role as not
// available (with a non-zero exit code).
bool claim_unavailable_role(int argc, char** argv, std::initializer_list<std::string_view> triggers,
                            std::string_view role, int& exit_code);

}  // namespace tolm::app
