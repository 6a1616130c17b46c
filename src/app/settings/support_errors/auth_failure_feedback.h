#pragma once

#include <string>
#include <string_view>

namespace tolm {

namespace app {
// The text under the sign-in form: the support error identifier, and on a
// second line what to do when the failure is recognised.
std::string authentication_failure_feedback(std::string_view failure, bool two_factor_stage);
}  // namespace app

// Whether a failed authenticated request means the sign-in session ended.
bool auth_session_expired_error(std::string_view failure);

}  // namespace tolm
