#include "app/settings/support_errors/support_errors.h"

#include <algorithm>

#include "app/settings/settings_file.h"

namespace tolm {
namespace {

using E = SupportError;

using settings_file::ascii_lower;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool four_digits_at(std::string_view text, std::size_t at) {
    if (text.size() < at + 4) return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                       text.begin() + static_cast<std::ptrdiff_t>(at + 4), is_digit);
}

// Length of an identifier ("ERR-dddd" or "TOLM-dddd") at the start, or 0.
std::size_t identifier_length(std::string_view text) {
    if (text.starts_with("ERR-") && four_digits_at(text, 4)) return 8;
    if (text.starts_with("TOLM-") && four_digits_at(text, 5)) return 9;
    return 0;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](auto p) { return contains(text, p); });
}

// Keys whose values never reach a user or a state file. Beyond the common
// secret names this masks OAuth authorization codes and API keys.
constexpr std::string_view kSecretKeys[] = {
    "bearer ",      "access_token",  "accesstoken",   "refresh_token", "refreshtoken",
    "sessiontoken", "session_token", "authorization", "password",      "bindingsecret",
    "secret",       "token",         "api_key",       "apikey",        "credential",
    "passwd",       "code",
};

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}

void mask_secret_values(std::string& text) {
    std::string lower = ascii_lower(text);
    constexpr std::string_view kRedacted = "[redacted]";
    for (const auto key : kSecretKeys) {
        std::size_t search = 0;
        while ((search = lower.find(key, search)) != std::string::npos) {
            const auto key_at = search;
            std::size_t i = key_at + key.size();
            search = i;
            // "code" alone is too common a word: only a whole-word key counts.
            if (key == "code" && key_at > 0 && word_char(lower[key_at - 1])) continue;
            if (key != "bearer ") {
                while (i < lower.size() && (lower[i] == '"' || lower[i] == '\'' || lower[i] == ' '))
                    ++i;
                if (i >= lower.size() || (lower[i] != ':' && lower[i] != '=')) continue;
                while (i < lower.size() && (lower[i] == ':' || lower[i] == '=' || lower[i] == ' '))
                    ++i;
            }
            std::size_t start = i, end = i;
            if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) {
                const char quote = lower[i];
                start = end = i + 1;
                while (end < lower.size() && lower[end] != quote) end += lower[end] == '\\' ? 2 : 1;
                end = std::min(end, lower.size());
            } else {
                while (end < lower.size() &&
                       std::string_view("\"',}& ").find(lower[end]) == std::string_view::npos)
                    ++end;
            }
            if (end > start) {
                text.replace(start, end - start, kRedacted);
                lower.replace(start, end - start, kRedacted);
            }
            search = start + kRedacted.size();
        }
    }
}

constexpr std::size_t kMaxDetailBytes = 2048;

}  // namespace

const std::array<SupportErrorInfo, 40> kSupportErrors = {{
    {E::unclassified, "ERR-0001", "Unclassified failure",
     "Report this code, the failed stage and the detailed reason."},
    {E::sign_in, "ERR-1001", "Sign-in failed or required",
     "Check your sign-in details and sign in again."},
    {E::not_authorized, "ERR-1002", "Connection or action not authorized",
     "Check the host's access, tier and approval settings with its owner."},
    {E::backend_request, "ERR-1003", "Backend request failed",
     "Check the API response and connectivity to the Pellaro server, then retry."},
    {E::host_unavailable, "ERR-1004", "Host unavailable",
     "Refresh the computer list and check that the host is online and sharing."},
    {E::host_approval, "ERR-1005", "Host approval failed",
     "Ask the host owner to check the connection request and retry."},
    {E::host_approval_timeout, "ERR-1006", "Host approval timed out",
     "Retry while the host owner is available to approve the request."},
    {E::invalid_backend_response, "ERR-1007", "Invalid backend response",
     "Record the response reason and check that app and server versions are compatible."},
    {E::login_network_verification, "ERR-1008", "New login network verification required",
     "Open the email verification link on this computer using the same network, then sign in "
     "again. The link is valid for 15 minutes."},
    {E::login_verification_email, "ERR-1009", "Login network verification email failed",
     "The verification email could not be sent. Wait a moment and sign in again."},
    {E::host_only_sign_in, "ERR-1010",
     "Host-only mode requires a new sign-in for outgoing connections",
     "Sign in again on this computer to connect to other computers. Incoming connections remain "
     "available."},
    {E::saved_sign_in_expired, "ERR-1011", "Saved sign-in expired or was revoked",
     "Your login has expired. Please sign in again."},
    {E::clock_out_of_sync, "ERR-1012", "Computer date or time does not match the server",
     "Check this computer's date and time, sync the system clock, then try again."},
    {E::route_discovery, "ERR-2001", "Direct route discovery failed",
     "Check LAN discovery and STUN/NAT observations on both PCs. A STUN failure alone does not "
     "prove UDP is blocked."},
    {E::direct_udp, "ERR-2002", "Direct UDP connection failed",
     "Check the host, route and app-specific UDP firewall rules on both PCs."},
    {E::punch_timeout, "ERR-2003", "Direct UDP connection attempt timed out after punch probes",
     "The direct UDP connection attempt timed out after punch probes. Retry and compare both "
     "devices' connection logs and network settings. The timeout does not identify its cause or "
     "the device responsible."},
    {E::handshake_timeout, "ERR-2004", "Secure handshake timed out",
     "Check both peers' handshake and identity logs, then retry."},
    {E::trust, "ERR-2005", "Host identity or session trust failed",
     "Verify the host identity and session authorization. Do not bypass certificate "
     "verification."},
    {E::udp_port, "ERR-2006", "Local UDP port unavailable",
     "Check which local process owns the requested UDP port and retry with an available port."},
    {E::connection_ended, "ERR-2007", "Active connection ended unexpectedly",
     "Check whether the host stopped or either network changed, then reconnect."},
    {E::session_authorization, "ERR-2008", "Session authorization is no longer valid",
     "The remote session authorization expired or was revoked. Reconnect to verify access "
     "again."},
    {E::renderer_init, "ERR-3001", "Remote renderer initialization failed",
     "Check the client GPU driver and renderer backend in the detailed reason."},
    {E::decoder_init, "ERR-3002", "Video decoder initialization failed",
     "Check the client codec runtime and GPU support; try a supported codec and pixel format."},
    {E::capture, "ERR-3003", "Host display capture failed",
     "On the host, check the selected display, screen-capture permission and capture backend."},
    {E::encode, "ERR-3004", "Host video encoding failed",
     "Check the host encoder runtime and driver; retry with supported resolution, codec and HDR "
     "settings."},
    {E::virtual_display, "ERR-3005", "Virtual display operation failed",
     "Check the host VDD driver, display topology and ADD/SELECT acknowledgement."},
    {E::no_first_packet, "ERR-3006", "No first video packet",
     "Compare host capture/encode/send counters with client receive counters."},
    {E::no_first_frame, "ERR-3007", "No complete first video frame",
     "Check packet loss, frame assembly and stale-frame counters on the client."},
    // Every identifier is "ERR-" and the code's digits, so this one is too.
    {E::decode_stalled, "ERR-3008", "Video decode failed or stalled",
     "Compare assembled and decoded frame counters and inspect the decoder error."},
    {E::not_presented, "ERR-3009", "Decoded video not presented",
     "Check rendered-frame counters, the client window and GPU presentation errors."},
    {E::audio, "ERR-4001", "Audio operation failed",
     "Check audio device selection, permissions and the capture/playback error."},
    {E::input, "ERR-4002", "Input operation failed",
     "Check input permissions and the host interactive input helper."},
    {E::gamepad, "ERR-4003", "Virtual gamepad operation failed",
     "Check the host ViGEmBus driver and virtual-controller connection result."},
    {E::os_permission, "ERR-4004", "Operating-system permission required",
     "Grant the permission named in the reason in OS settings, then retry."},
    {E::process_launch, "ERR-5001", "Remote process launch failed",
     "Check that the installed executable and runtime files are available."},
    {E::process_exited, "ERR-5002", "Remote process exited before first frame",
     "Collect the child process log and crash report; the last stage is only an observation."},
    {E::stage_timeout, "ERR-5003", "Stage completion not reported in time",
     "Inspect the last stage and its counters; check the child process before retrying."},
    {E::settings_operation, "ERR-5004", "Settings operation failed",
     "Check the setting value, device support and host acknowledgement."},
    {E::local_file, "ERR-5005", "Local file or IPC operation failed",
     "Check storage space and access to the Pellaro state directory."},
    {E::host_startup, "ERR-5006", "Host startup failed",
     "Check the host service/process log and the failed startup component."},
}};

const SupportErrorInfo& support_error_info(SupportError code) {
    for (const auto& info : kSupportErrors)
        if (info.code == code) return info;
    return kSupportErrors[0];
}

SupportError parse_support_error(std::string_view text) {
    const auto length = identifier_length(text);
    if (length == 0 || text.size() != length) return E::unclassified;
    const auto digits = text.substr(length - 4);
    for (const auto& info : kSupportErrors)
        if (std::string_view(info.id).substr(4) == digits) return info.code;
    return E::unclassified;
}

std::string_view bracketed_support_error_id(std::string_view text) {
    if (text.size() < 5 || text[0] != '[') return {};
    const auto length = identifier_length(text.substr(1));
    if (length == 0 || text.size() < length + 2 || text[length + 1] != ']') return {};
    return text.substr(1, length);
}

std::string canonical_support_error_prefix(std::string text) {
    const auto bracketed = bracketed_support_error_id(text);
    if (bracketed.starts_with("TOLM-")) return text.replace(1, 5, "ERR-");
    if (identifier_length(text) == 9 &&
        (text.size() == 9 || text[9] == ' ' || text[9] == '\r' || text[9] == '\n'))
        return text.replace(0, 5, "ERR-");
    return text;
}

std::string connection_diagnostic_detail(std::string text) {
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    mask_secret_values(text);
    if (text.size() > kMaxDetailBytes) {
        std::size_t cut = kMaxDetailBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "...";
    }
    return canonical_support_error_prefix(std::move(text));
}

SupportError classify_support_error(std::string_view detail, SupportError fallback) {
    struct Exact {
        std::string_view text;
        SupportError code;
    };
    static constexpr Exact kExact[] = {
        {"AUTH_SESSION_EXPIRED", E::saved_sign_in_expired},
        {"CLIENT_LOGIN_REQUIRED", E::host_only_sign_in},
        {"DEVICE_CLOCK_OUT_OF_SYNC", E::clock_out_of_sync},
        {"HTTP 403: CLIENT_LOGIN_REQUIRED", E::host_only_sign_in},
        {"Saved login expired. Please sign in again.", E::saved_sign_in_expired},
        {"Your login has expired. Please sign in again.", E::saved_sign_in_expired},
        {"Host registration failed: DEVICE_CLOCK_OUT_OF_SYNC", E::clock_out_of_sync},
        {"failed to register controller computer before host list: DEVICE_CLOCK_OUT_OF_SYNC",
         E::clock_out_of_sync},
        {"failed to register controller computer before session start: "
         "DEVICE_CLOCK_OUT_OF_SYNC",
         E::clock_out_of_sync},
    };
    for (const auto& e : kExact)
        if (detail == e.text) return e.code;
    if (parse_support_error(detail) == E::saved_sign_in_expired ||
        parse_support_error(bracketed_support_error_id(detail)) == E::saved_sign_in_expired)
        return E::saved_sign_in_expired;

    const auto lower = ascii_lower(detail);
    static constexpr Exact kLowerExact[] = {
        {"ip_verification_required", E::login_network_verification},
        {"ip_verification_email_failed", E::login_verification_email},
        {"authentication refresh temporarily unavailable", E::backend_request},
        {"authentication refresh temporarily unavailable (network)", E::backend_request},
        {"invalid authentication refresh response", E::invalid_backend_response},
        {"mqtt signaling authorization was revoked", E::session_authorization},
        {"bud session authorization expired or was revoked", E::session_authorization},
        {"session authorization expired or was revoked", E::session_authorization},
        {"server-issued session authorization expired", E::session_authorization},
        {"session authorization renewal timed out (90 seconds)", E::session_authorization},
    };
    for (const auto& e : kLowerExact)
        if (lower == e.text) return e.code;

    if (contains(lower, "connection approval timed out")) return E::host_approval_timeout;
    if (contains_any(lower,
                     {"host is offline", "host is no longer available",
                      "selected computer is no longer available", "host index is out of range"}))
        return E::host_unavailable;
    if (contains(lower, "computer access is not allowed")) return E::not_authorized;
    if (contains_any(lower, {"login is required", "sign-in is required", "not logged in"}))
        return E::sign_in;

    if (const auto at = lower.find("http "); at != std::string::npos) {
        const auto status = std::string_view(lower).substr(at + 5);
        if (status.size() >= 3 && is_digit(status[0]) && is_digit(status[1]) &&
            is_digit(status[2]) && (status.size() == 3 || !is_digit(status[3]))) {
            const auto code = status.substr(0, 3);
            if (code == "401") return E::sign_in;
            if (code == "403") return E::not_authorized;
            if (code[0] == '4' || code[0] == '5') return E::backend_request;
        }
    }

    if (contains(lower, "no available udp port")) return E::udp_port;
    if (contains(lower, "failed to parse json response:")) return E::invalid_backend_response;
    if (contains(lower, "udp punch hole timed out")) return E::punch_timeout;
    if (contains_any(lower, {"quic handshake timed out", "bud handshake timed out"}))
        return E::handshake_timeout;
    if (contains_any(lower,
                     {"session trust rejected", "failed to bind session trust",
                      "host has no bud identity fingerprint", "malformed bud session authorization",
                      "server did not authorize this bud session"}))
        return E::trust;
    if (contains(lower, "remote window initialization failed")) return E::renderer_init;
    if (contains(lower, "video decoder initialization failed")) return E::decoder_init;
    if (contains(lower, "host service waiting for") && contains(lower, "permission"))
        return E::os_permission;
    if (contains(lower, "vigembus is unavailable") ||
        (contains_any(lower, {"vigem ", "vigembus "}) && contains(lower, "failed")))
        return E::gamepad;
    if (contains_any(lower, {"sendinput helper rejected command", "input injector is not running"}))
        return E::input;
    if (contains(lower, "failed to recover video capture")) return E::capture;
    if (contains(lower, "failed to recover video encoder")) return E::encode;
    if (contains_any(lower, {"failed to open stream session command file",
                             "failed to publish stream session command"}))
        return E::local_file;
    return fallback;
}

std::string support_failure_detail(std::string detail, SupportError fallback) {
    auto cleaned = connection_diagnostic_detail(std::move(detail));
    if (!bracketed_support_error_id(cleaned).empty()) return cleaned;
    const auto use = static_cast<std::uint32_t>(fallback) > 1 ? fallback : E::unclassified;
    const auto code = classify_support_error(cleaned, use);
    return "[" + std::string(support_error_info(code).id) + "] " + cleaned;
}

void SupportErrorRecord::record(SupportError error, std::string_view text) {
    code = error;
    detail = text;
}

SupportError SupportErrorRecord::for_detail(std::string_view text) const {
    return (!text.empty() && text == detail) ? code : E::none;
}

namespace integration {

bool backend_rate_limited(std::string_view detail) {
    return (detail.size() >= 8 && detail.starts_with("HTTP 429")) ||
           contains(detail, "Too Many Requests") || contains(detail, "ThrottlerException");
}

}  // namespace integration

namespace app {

bool host_start_requires_user_action(const std::string& detail) {
    if (contains(detail, "HOST_ALREADY_RUNNING")) return true;
    const auto id = bracketed_support_error_id(detail);
    const auto fallback = id.empty() ? E::none : parse_support_error(id);
    const auto code = classify_support_error(detail, fallback);
    return code == E::sign_in || code == E::not_authorized || code == E::clock_out_of_sync;
}

}  // namespace app

}  // namespace tolm
