#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolm::integration {

struct Ipv6Candidate {
    std::string address;
    std::uint16_t port = 0;

    bool operator==(const Ipv6Candidate&) const = default;
};

}  // namespace tolm::integration

namespace tolm::client {

// The remote-terminal state a host advertises.
struct RemoteTerminalStatus {
    bool supported = false;
    bool enabled = false;
    bool terms_accepted = false;
    bool connected = false;
    std::string terms_version;

    bool operator==(const RemoteTerminalStatus&) const = default;
};

// One computer this user may connect to.
struct RemoteHost {
    std::string id;
    std::vector<std::string> team_ids;
    std::string remote_id;
    bool has_remote_id = false;
    std::string name;
    std::string personal_alias;
    std::string address;
    std::string public_address;
    std::string private_ip;
    std::vector<std::string> lan_addresses;
    std::vector<integration::Ipv6Candidate> ipv6_candidates;
    std::string nat_type;
    std::string fingerprint;
    std::string bud_fingerprint;
    std::string computer_name;
    std::string os;
    std::string app_version;
    std::string build;
    std::string transport_version;
    std::string video_codec;
    std::string preferred_codec;
    std::vector<std::string> supported_video_codecs;
    bool advertises_video_codecs = false;
    std::vector<std::string> codec_aliases;
    std::vector<std::string> encoder_backends;
    std::uint32_t protocol_version = 0;
    std::uint16_t port = 48000;
    std::uint16_t public_port = 0;
    std::uint16_t local_port = 0;
    bool online = false;
    std::string host_generation;
    std::string session_identifier;
    std::int64_t presence_timestamp = 0;
    std::int64_t presence_version = 0;
    bool in_use = false;
    bool can_connect = true;
    std::string access_role;
    std::string owner_email;
    std::uint8_t tier = 4;
    std::uint32_t active_session_count = 0;
    std::uint32_t max_clients = 0;
    std::uint8_t display_count = 1;
    std::uint8_t reported_display_count = 1;
    std::vector<std::uint16_t> active_session_ports;
    std::uint32_t media_pressure_score = 0;
    std::uint32_t pressure_suggested_bitrate_kbps = 0;
    std::uint64_t video_pressure_drops = 0;
    bool guest_access = false;
    bool allow_client_recording = true;
    bool remote_terminal = false;
    std::optional<RemoteTerminalStatus> remote_terminal_status;
    bool remote_printer = false;
    bool virtual_display = false;
    bool udp_punch_hole = true;
    bool hevc_encode = true;
    bool h264_encode = true;
    bool hardware_encode = true;
    std::int32_t hardware_probe = -1;
    bool low_resource_recommended = false;
    bool is_this_computer = false;
    std::uint16_t rtt_ms = 12;
};

// The alias when set, else the name, else the identifier.
std::string computer_display_name(const RemoteHost& host);

}  // namespace tolm::client
