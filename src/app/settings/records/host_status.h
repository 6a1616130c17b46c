#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/settings/records/host_backend_status.h"
#include "app/settings/support_errors/support_errors.h"

namespace tolm::host {

// One client connection slot of the host.
struct HostInputClientStatus {
    bool connected = false;
    std::uint64_t generation = 0;
    std::uint64_t secondary_id = 0;
    std::uint8_t display_index = 255;
    bool access_1 = false, access_2 = false, access_3 = false;
    bool input_flag_1 = false;
    bool tablet_selected = false;
    bool input_flag_3 = false, input_flag_4 = false;
    bool access_4 = false, access_5 = false, access_6 = false;
    std::string client_label;
    std::string client_detail;
    std::string computer_name;
    std::string account_name;
    std::string identity_fingerprint;
    bool group_notice = false;
    bool state_flag_1 = false, state_flag_2 = false, state_flag_3 = false;
    bool state_flag_4 = false, state_flag_5 = false, state_flag_6 = false;
    std::uint16_t port = 0;
    std::uint64_t keyboard_events = 0;
    std::uint64_t pointer_events = 0;
    std::uint64_t button_events = 0;
    std::uint64_t controller_events = 0;
    // 0 display session, 1 terminal, 2 file explorer, 3 remote automation, 4 remote tools.
    std::uint8_t kind = 0;
};

struct HostConnectionSecurityEvent {
    std::uint64_t sequence = 0;
    std::string identity_fingerprint;
    std::string client_label;
    std::string client_detail;
    std::string computer_name;
    std::string account_name;
    bool group_notice = false;
    bool force_notice = false;  // never without group_notice
};

struct HostDirectMcpSession {
    std::string session_id;
    std::string lease_id;

    bool operator==(const HostDirectMcpSession&) const = default;
};

inline constexpr std::size_t kHostClientSlots = 8;
inline constexpr std::size_t kMaxSecurityEvents = 64;
inline constexpr std::size_t kMaxDirectMcpSessions = 16;

// Figures of the capture, encode, send, transport, audio, input and display
// paths. The named ones travel in the status file or start non-zero; the
// rest are kept per status label, in the order the status text prints them.
struct HostDiagnostics {
    std::string encoder_preset = "p1";
    std::uint16_t encoder_vbv_percent = 100;
    bool encoder_tuning_flag = true;
    std::uint16_t encoder_tuning_value = 0;
    std::uint8_t encoder_min_qp_h264 = 19;
    std::uint8_t encoder_min_qp_hevc = 23;
    std::string video_capability_text = "none";
    bool media_retiring = false;
    bool media_retirement_stalled = false;
    std::uint64_t media_retirement_ms = 0;
    std::map<std::string, std::vector<std::uint64_t>> figures;
    std::map<std::string, std::vector<std::string>> texts;
};

// The host's live status. The backend part is a base so its fields read
// as the status's own.
struct HostStatus : HostBackendStatus {
    HostStatus() = default;
    HostStatus(const HostStatus& other);
    HostStatus(HostStatus&& other) noexcept;
    HostStatus& operator=(const HostStatus& other);
    HostStatus& operator=(HostStatus&& other) noexcept;

    std::string pen_backend = "Native OS pen";
    bool sharing = false;
    bool local_hotkeys_ready = false;
    std::string local_hotkeys_error;
    bool remote_input_blocked = false;
    bool registered = false;
    std::string remote_id;
    std::string pending_connection_approval_id;
    std::string pending_connection_remote_id;
    bool capture_ready = false;
    bool encoder_ready = false;
    bool audio_ready = false;
    bool microphone_active = false;
    bool echo_cancel_active = false;
    bool input_ready = false;
    bool gamepad_inject_active = false;
    bool usb_devices_active = false;
    bool tablet_active = false;
    bool mdns_active = false;
    bool upnp_active = false;
    std::string upnp_external_address;
    std::uint16_t upnp_external_port = 0;
    std::atomic<bool> quic_connected{false};
    std::uint32_t connected_clients = 0;
    std::uint64_t client_counter = 0;
    std::uint64_t stale_closes = 0;
    std::array<HostInputClientStatus, kHostClientSlots> input_clients{};
    std::uint64_t security_event_sequence = 0;
    std::vector<HostConnectionSecurityEvent> security_events;
    std::vector<HostDirectMcpSession> direct_mcp_sessions;
    HostDiagnostics diagnostics;

    // Component texts.
    std::string capture_backend;
    std::string encoder_backend;
    std::string encoder_capabilities;
    std::string capture_detail;
    std::string display_mode, display_mode_detail;
    std::string capture_permission = "unknown";
    std::string capture_secure_desktop = "none";
    std::string audio_backend;
    std::string audio_capabilities;
    std::string audio_permission = "unknown";
    std::string audio_codec = "opus";
    std::string audio_passthrough = "unsupported:opus-only";
    std::string audio_request = "not-requested";
    std::string audio_channels = "0/0/0/0/0";
    std::string audio_detail;
    std::string microphone;
    std::string echo_cancel;
    std::string input_backend;
    std::string input_capabilities;
    std::string input_permission = "unknown";
    std::string usb_devices;
    std::string usb_detail;
    std::string p2p_route;
    std::string peer_route;
    std::array<std::string, 4> route_texts;
    std::string p2p_route_detail;
    std::string transport_state;
    std::string transport_media_state;
    std::string pair_route, pair_route_detail;
    std::array<std::string, 4> transport_texts;
    std::string certificate_state;
    std::string certificate_detail;
    std::string heartbeat_state;
    std::string upnp_state;
    std::array<std::string, 3> platform_texts;
    std::string last_error;
    SupportErrorRecord support_error;

  private:
    template <typename Other>
    void assign_from(Other&& other);
};

}  // namespace tolm::host
