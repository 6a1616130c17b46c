#include "app/settings/support_errors/auth_failure_feedback.h"

#include "app/settings/settings_file.h"
#include "app/settings/support_errors/support_errors.h"

namespace tolm {
namespace {

using settings_file::ascii_lower;

bool has_status(std::string_view lower, std::string_view code) {
    if (!lower.starts_with("http ") || lower.substr(5, 3) != code) return false;
    return lower.size() == 8 || lower[8] == ' ' || lower[8] == ':';
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view feedback_message(std::string_view lower, bool two_factor) {
    if (lower == "email and password are required") return "Enter your email and password.";
    if (two_factor) {
        if (lower == "enter the 6-digit code from authy or google authenticator.")
            return "Enter a 6-digit authentication code.";
        if (lower == "login expired. please sign in with your password again." ||
            (has_status(lower, "401") && contains(lower, "password login is required.")))
            return "Authentication expired. Please sign in again.";
        if (has_status(lower, "401") &&
            (contains(lower, "invalid 2fa code") || contains(lower, "invalid otp")))
            return "The authentication code is incorrect. Please try again.";
    } else {
        if (has_status(lower, "401") &&
            (contains(lower, "invalid email or password") ||
             contains(lower, "invalid credentials") || contains(lower, "invalid password")))
            return "The email or password is incorrect.";
        if (has_status(lower, "400") &&
            (contains(lower, "email must be an email") || contains(lower, "email is invalid")))
            return "Enter a valid email address.";
    }
    if (has_status(lower, "429")) return "Too many sign-in attempts. Please try again later.";
    return {};
}

bool ended_session_reason(std::string_view text) {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    for (std::string_view reason :
         {"invalid access token", "auth_session_expired", "login proof was revoked",
          "invalid or expired token", "login session was revoked",
          "account or login session was revoked", "saved login expired. please sign in again",
          "your login has expired. please sign in again"})
        if (text == reason) return true;
    return false;
}

}  // namespace

namespace app {

std::string authentication_failure_feedback(std::string_view failure, bool two_factor_stage) {
    const std::string id =
        support_error_info(classify_support_error(failure, SupportError::sign_in)).id;
    if (failure == "CLOUDFLARE_BLOCK" || failure == "CLOUDFLARE_CHALLENGE")
        return "ERR-1001\nCheck the browser for Cloudflare security status, then try again. If "
               "still blocked, contact support.";
    const auto message = feedback_message(ascii_lower(failure), two_factor_stage);
    return message.empty() ? id : id + "\n" + std::string(message);
}

}  // namespace app

bool auth_session_expired_error(std::string_view text) {
    if (parse_support_error(text) == SupportError::saved_sign_in_expired) return true;
    if (const auto id = bracketed_support_error_id(text); !id.empty()) {
        const auto code = parse_support_error(id);
        if (code == SupportError::saved_sign_in_expired) return true;
        if (code == SupportError::host_only_sign_in) return false;
        text.remove_prefix(id.size() + 2);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        if (text.empty()) return false;
    }
    if (text == "CLIENT_LOGIN_REQUIRED" || text == "HTTP 403: CLIENT_LOGIN_REQUIRED") return false;
    const auto lower = ascii_lower(text);
    if (!lower.starts_with("http ")) return ended_session_reason(lower);
    if (lower.size() < 8 || (lower.size() > 8 && lower[8] != ':' && lower[8] != ' ')) return false;
    const auto status = std::string_view(lower).substr(5, 3);
    if (status == "401") return true;
    if (status == "403" && lower.starts_with("http 403: "))
        return ended_session_reason(std::string_view(lower).substr(10));
    return false;
}

}  // namespace tolm
