#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolm {

// Coded failures shown to users; the values are written into state files
// and passed between processes, so they never change.
enum class SupportError : std::uint32_t {
    none = 0,
    unclassified = 1,
    sign_in = 1001,
    not_authorized = 1002,
    backend_request = 1003,
    host_unavailable = 1004,
    host_approval = 1005,
    host_approval_timeout = 1006,
    invalid_backend_response = 1007,
    login_network_verification = 1008,
    login_verification_email = 1009,
    host_only_sign_in = 1010,
    saved_sign_in_expired = 1011,
    clock_out_of_sync = 1012,
    route_discovery = 2001,
    direct_udp = 2002,
    punch_timeout = 2003,
    handshake_timeout = 2004,
    trust = 2005,
    udp_port = 2006,
    connection_ended = 2007,
    session_authorization = 2008,
    renderer_init = 3001,
    decoder_init = 3002,
    capture = 3003,
    encode = 3004,
    virtual_display = 3005,
    no_first_packet = 3006,
    no_first_frame = 3007,
    decode_stalled = 3008,
    not_presented = 3009,
    audio = 4001,
    input = 4002,
    gamepad = 4003,
    os_permission = 4004,
    process_launch = 5001,
    process_exited = 5002,
    stage_timeout = 5003,
    settings_operation = 5004,
    local_file = 5005,
    host_startup = 5006,
};

struct SupportErrorInfo {
    SupportError code;
    const char* id;
    const char* title;
    const char* next_step;
};

extern const std::array<SupportErrorInfo, 40> kSupportErrors;

const SupportErrorInfo& support_error_info(SupportError code);
SupportError parse_support_error(std::string_view text);
std::string_view bracketed_support_error_id(std::string_view text);
std::string canonical_support_error_prefix(std::string text);
// Control bytes blanked, secret values masked, cut to 2048 bytes.
std::string connection_diagnostic_detail(std::string text);
SupportError classify_support_error(std::string_view detail, SupportError fallback);
std::string support_failure_detail(std::string detail, SupportError fallback);

// The last support error recorded for a failure detail.
struct SupportErrorRecord {
    SupportError code = SupportError::none;
    std::string detail;

    void record(SupportError error, std::string_view text);
    SupportError for_detail(std::string_view text) const;
};

namespace integration {
bool backend_rate_limited(std::string_view detail);
}

namespace app {
bool host_start_requires_user_action(const std::string& detail);
}

}  // namespace tolm
