#include "host/service/failure_classification.h"

#include "host/service/platform_failure_states.h"
#include "host/service/status_figures.h"

namespace tolm::host {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool contains(std::string_view text, std::string_view phrase) {
    return text.find(phrase) != std::string_view::npos;
}

bool token_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Only the first "permission=" counts, so a later one cannot override it.
std::string token_from_lower_error(std::string_view lower, std::string_view key) {
    const auto at = lower.find(key);
    if (at == std::string_view::npos) return {};
    auto end = at + key.size();
    while (end < lower.size() && token_byte(lower[end])) ++end;
    return std::string(lower.substr(at + key.size(), end - at - key.size()));
}

constexpr std::string_view kPermissionKey = "permission=";

bool denial(std::string_view lower) {
    return contains(lower, "permission denied") || contains(lower, "access denied") ||
           contains(lower, "operation not permitted");
}

// The markers a back end writes into its own message win over every rule.
int recoverable_marker(std::string_view lower) {
    if (contains(lower, "recoverable=1")) return 1;
    if (contains(lower, "recoverable=0")) return 0;
    return -1;
}

}  // namespace

std::string host_capture_portal_stage_from_error(std::string_view error) {
    constexpr std::string_view key = "portalstage=";
    const auto at = ascii_lower(error).find(key);
    if (at == std::string::npos) return "none";
    const auto begin = at + key.size();
    auto end = begin;
    while (end < error.size()) {
        const char c = error[end];
        if (!((c >= 'A' && c <= 'Z') || token_byte(c))) break;
        ++end;
    }
    return end == begin ? "none" : std::string(error.substr(begin, end - begin));
}

std::string host_capture_permission_state_from_error(std::string_view error) {
    const auto lower = ascii_lower(error);
    if (auto token = token_from_lower_error(lower, kPermissionKey); !token.empty()) return token;
    if (lower.empty()) return "unknown";
    if (denial(lower)) return "permission-denied";
    if (auto state = platform_host_capture_permission_state_from_lower_error(lower); !state.empty())
        return state;
    return "unknown";
}

bool host_capture_failure_recoverable_from_error(std::string_view error) {
    const auto lower = ascii_lower(error);
    if (const int marker = recoverable_marker(lower); marker >= 0) return marker == 1;
    const auto state = host_capture_permission_state_from_error(error);
    if (state == "portal-ended" || state == "portal-cancelled" || state == "permission-denied")
        return true;
    return platform_host_capture_failure_recoverable_from_lower_error(lower, state);
}

std::string host_audio_permission_state_from_error(std::string_view error) {
    const auto lower = ascii_lower(error);
    if (auto token = token_from_lower_error(lower, kPermissionKey); !token.empty()) return token;
    if (lower.empty()) return "unknown";
    if (denial(lower)) return "audio-permission-required";
    if (auto state = platform_host_audio_permission_state_from_lower_error(lower); !state.empty())
        return state;
    return contains(lower, "audio") ? "audio-unavailable" : "unknown";
}

bool host_audio_failure_recoverable_from_error(std::string_view error) {
    const auto lower = ascii_lower(error);
    if (const int marker = recoverable_marker(lower); marker >= 0) return marker == 1;
    if (contains(lower, "no audio available yet") || contains(lower, "audio stream is inactive"))
        return false;
    const auto state = host_audio_permission_state_from_error(error);
    if (state == "audio-build-missing") return false;
    if (state == "audio-permission-required" || state == "audio-unavailable") return true;
    return platform_host_audio_failure_recoverable_from_lower_error(lower, state);
}

std::string host_input_permission_state_from_error(std::string_view error) {
    const auto lower = ascii_lower(error);
    if (auto token = token_from_lower_error(lower, kPermissionKey); !token.empty()) return token;
    if (lower.empty()) return "unknown";
    if (auto state = platform_host_input_permission_state_from_lower_error(lower); !state.empty())
        return state;
    return "unknown";
}

bool host_input_failure_recoverable_from_error(std::string_view error) {
    const auto lower = ascii_lower(error);
    if (const int marker = recoverable_marker(lower); marker >= 0) return marker == 1;
    const auto state = host_input_permission_state_from_error(error);
    if (state == "input-backend-unsupported") return false;
    return platform_host_input_failure_recoverable_from_lower_error(lower, state);
}

void record_host_input_signal(HostStatus& status, std::uint32_t packet_type, std::uint32_t client) {
    enum class Kind { none, keyboard, pointer, pointer_button, controller };
    Kind kind = Kind::none;
    switch (packet_type) {
        case 3:
        case 4:
        case 23:
            kind = Kind::keyboard;
            break;
        case 5:
        case 6:
        case 7:
        case 0x55000002:
        case 0x55000003:
            kind = Kind::pointer;
            break;
        case 8:
        case 9:
        case 10:
        case 0x55000001:
            kind = Kind::pointer_button;
            break;
        case 12:
        case 13:
        case 0x55000004:
        case 0x55000005:
        case 0x55000006:
        case 0x55000007:
            kind = Kind::controller;
            break;
        default:
            return;
    }
    HostInputClientStatus* slot =
        client >= 1 && client <= kHostClientSlots ? &status.input_clients[client - 1] : nullptr;
    switch (kind) {
        case Kind::keyboard:
            ++status_figure_slot(status, "inputKbd", 0);
            if (slot) ++slot->keyboard_events;
            break;
        case Kind::pointer:
        case Kind::pointer_button:
            ++status_figure_slot(status, "inputMouseP", 0);
            if (slot) {
                ++slot->pointer_events;
                if (kind == Kind::pointer_button) ++slot->button_events;
            }
            break;
        case Kind::controller:
            ++status_figure_slot(status, "inputCtl", 0);
            if (slot) ++slot->controller_events;
            break;
        case Kind::none:
            break;
    }
}

}  // namespace tolm::host
