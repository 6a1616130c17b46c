#include "host/backend/host_metadata.h"

#include "app/settings/identifiers/local_identifiers.h"
#include "host/backend/host_addresses.h"
#include "host/backend/host_encoder_metadata.h"
#include "host/backend/media_capabilities.h"
#include "host/backend/route_candidates.h"
#include "host/encode/encoder_capabilities.h"

namespace tolm::host {
namespace {

using nlohmann::json;

json udp_candidate(const char* type, const std::string& address, std::uint16_t port,
                   const char* source) {
    return json{{"type", type},
                {"protocol", "udp"},
                {"address", address},
                {"port", port},
                {"source", source}};
}

json nvenc_tuning(const HostConfig& c) {
    return json{{"preset", c.nvenc_preset},
                {"vbvPercent", c.nvenc_vbv_percent},
                {"twoPass", c.nvenc_two_pass},
                {"spatialAq", c.nvenc_spatial_aq},
                {"intraRefresh", c.nvenc_intra_refresh},
                {"weightedPrediction", c.nvenc_weighted_prediction},
                {"fillerData", c.nvenc_filler_data},
                {"lookaheadDepth", c.nvenc_lookahead_depth},
                {"temporalAq", c.nvenc_temporal_aq},
                {"minQp", c.nvenc_min_qp},
                {"minQpH264", c.nvenc_min_qp_h264},
                {"minQpHevc", c.nvenc_min_qp_hevc},
                {"h264Cavlc", c.nvenc_h264_cavlc}};
}

}  // namespace

HostRemoteTerminalPolicy host_remote_terminal_policy(const HostConfig& config) {
    if (host_restricted_mode(config) || !config.ai_remote_access_terms_accepted)
        return HostRemoteTerminalPolicy::unavailable;
    return config.enable_remote_terminal ? HostRemoteTerminalPolicy::switched_on
                                         : HostRemoteTerminalPolicy::switched_off;
}

json lan_addresses_json(const std::vector<std::string>& addresses) {
    auto out = json::array();
    for (const auto& address : addresses)
        if (!address.empty()) out.push_back(address);
    return out;
}

json host_media_capabilities_json(const HostConfig& config,
                                  std::string_view selected_encoder_backend) {
    const auto plan = host_encoder_metadata_plan(config, selected_encoder_backend);
    const std::string encoder = plan.unsupported ? std::string("auto") : plan.backend;
    auto document = integration::media_capabilities_to_json(
        integration::host_media_capabilities(config.video_codec, encoder, config.enable_yuv444,
                                             host_hdr_output(config) || config.enable_ten_bit_sdr));
    document["selectedEncoderBackend"] =
        plan.unsupported ? std::string(selected_encoder_backend) : plan.backend;
    document["encoderCapabilityTags"] = host_encoder_backend_capability_tags(plan);
    document["encoderCapabilities"] = json{
        {"h264", plan.supports_h264},
        {"hevc", plan.supports_hevc},
        {"av1", plan.supports_av1},
        {"av1Hardware", plan.av1_hardware},
        {"yuv444", plan.supports_yuv444},
        {"tenBit", plan.supports_ten_bit},
        {"hevcMain10Hardware", plan.hevc_main10_hardware},
        {"hdr", plan.supports_hdr},
        {"referenceFrameInvalidation", plan.reference_frame_invalidation},
        {"asyncTeardown", plan.async_teardown},
        {"activeDisplayProbe", plan.active_display_probe},
    };
    if (encoder_plan_has_candidate(plan, "_nvenc")) document["nvencTuning"] = nvenc_tuning(config);
    integration::write_hardware_media_probe(document, integration::hardware_media_probe());
    return document;
}

bool usable_upnp_endpoint(bool mapped, std::string_view external_address,
                          std::uint16_t external_port, std::string_view stun_public_address) {
    if (!mapped || external_port == 0) return false;
    // Strict dotted form (no trailing byte), public unicast only.
    if (!integration::birthday_punch_public_ipv4(external_address)) return false;
    return stun_public_address.empty() || external_address == stun_public_address;
}

json network_info_json(const NetworkInfoInput& in) {
    const bool usable = usable_upnp_endpoint(in.upnp_mapped, in.upnp_external_address,
                                             in.upnp_external_port, in.public_address);
    const char* stun_source = "stun";
    bool upnp_candidate = usable;
    if (usable && in.upnp_external_address == in.public_address &&
        in.upnp_external_port == in.public_port) {
        stun_source = "upnp";
        upnp_candidate = false;
    }

    auto candidates = json::array();
    for (const auto& address : in.lan_addresses)
        candidates.push_back(udp_candidate("host", address, in.local_port, "adapter"));
    if (in.public_port != 0 && !in.public_address.empty())
        candidates.push_back(
            udp_candidate("srflx", in.public_address, in.public_port, stun_source));
    if (upnp_candidate)
        candidates.push_back(
            udp_candidate("srflx", in.upnp_external_address, in.upnp_external_port, "upnp"));

    const auto lan = lan_addresses_json(in.lan_addresses);
    return json{
        {"lanAddresses", lan},
        {"privateIps", lan},
        {"internalAddresses", lan},
        {"localPort", in.local_port},
        {"publicAddress", usable ? in.upnp_external_address : in.public_address},
        {"publicPort", usable ? in.upnp_external_port : in.public_port},
        {"udpPunchHole", in.udp_punch_hole},
        {"natType", in.nat_type.empty() ? std::string("unknown") : in.nat_type},
        {"mdns",
         {{"enabled", in.mdns_enabled},
          {"advertised", in.mdns_advertised},
          {"service", "_tolm._udp.local"},
          {"port", in.local_port}}},
        {"upnp",
         {{"enabled", in.upnp_enabled},
          {"mapped", usable},
          {"status", in.upnp_status},
          {"externalAddress", usable ? in.upnp_external_address : std::string()},
          {"externalPort", usable ? in.upnp_external_port : std::uint16_t{0}}}},
        {"stun", {{"publicAddress", in.public_address}, {"publicPort", in.public_port}}},
        {"candidates", std::move(candidates)},
        {"lowLatencyPreference", "lan-mdns-upnp-stun"},
    };
}

json product_capabilities_json(const HostConfig& config, HostRemoteTerminalPolicy policy,
                               bool terminal_connected, bool virtual_display_available) {
    const bool supported = host_remote_terminal_supported_on_current_platform();
    const bool enabled = supported && policy == HostRemoteTerminalPolicy::switched_on;
    const bool restricted = host_restricted_mode(config);
    json document{
        {"sharedUdpPort", true},
        {"relayFallbackVersion", 1},
        {"sessionPermissions", 1},
        {"teamToolPermissions", 1},
        {"mqttDisconnectPolicy", 1},
        {"clientRecording", config.enable_client_recording},
        {"remoteTerminal", enabled},
        {"remotePrinter", config.enable_remote_printer},
        {"virtualDisplay", !restricted && virtual_display_available},
    };
    const auto& credential = host_backend_credential(config);
    if (!restricted && !credential.empty() &&
        !integration::is_attended_host_credential(credential)) {
        document["remoteTerminalStatus"] =
            json{{"supported", supported},
                 {"enabled", enabled},
                 {"termsAccepted", policy != HostRemoteTerminalPolicy::unavailable},
                 {"connected", terminal_connected && enabled},
                 {"termsVersion", "2026-11-17"}};
    }
    return document;
}

void append_runtime_metadata(json& report) {
    report["relayProtocolVersion"] = 1;
    report["appVersion"] = "1.0.140";
    report["build"] = "1.0.140";
    report["protocolVersion"] = 1u;
    report["transportVersion"] = "bud";
    report["transportBackend"] = "bud";
    report["maxClients"] = 8u;
    report["maxPlayers"] = 8u;
    report["guestAccess"] = false;
}

}  // namespace tolm::host
