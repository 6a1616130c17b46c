#include <algorithm>
#include <exception>

#include "app/settings/device_identity/device_identity.h"
#include "app/settings/identifiers/local_identifiers.h"
#include "host/backend/backend_client.h"
#include "host/backend/device_identity_proof.h"
#include "host/backend/host_addresses.h"
#include "host/backend/host_encoder_metadata.h"
#include "host/backend/host_metadata.h"
#include "host/backend/media_capabilities.h"
#include "integration/backend_http/backend_http.h"

namespace tolm::host {
namespace {

using nlohmann::json;

std::uint8_t clamp_tier(std::uint8_t tier) {
    return std::clamp<std::uint8_t>(tier, 1, 4);
}

void add_encoder_extensions(json& document, const HostConfig& c,
                            const HostEncoderMetadataPlan& plan) {
    if (encoder_plan_has_candidate(plan, "_nvenc")) {
        document["nvencPreset"] = c.nvenc_preset;
        document["nvencVbvPercent"] = c.nvenc_vbv_percent;
        document["nvencTwoPass"] = c.nvenc_two_pass;
        document["nvencSpatialAq"] = c.nvenc_spatial_aq;
        document["nvencIntraRefresh"] = c.nvenc_intra_refresh;
        document["nvencWeightedPrediction"] = c.nvenc_weighted_prediction;
        document["nvencFillerData"] = c.nvenc_filler_data;
        document["nvencTemporalAq"] = c.nvenc_temporal_aq;
        document["nvencMinQp"] = c.nvenc_min_qp;
        document["nvencH264Cavlc"] = c.nvenc_h264_cavlc;
        document["nvencLookaheadDepth"] = c.nvenc_lookahead_depth;
        document["nvencMinQpH264"] = c.nvenc_min_qp_h264;
        document["nvencMinQpHevc"] = c.nvenc_min_qp_hevc;
    }
    if (encoder_plan_has_candidate(plan, "_qsv")) document["qsvPreset"] = c.qsv_preset;
}

}  // namespace

json BackendClient::registration_document(const BackendRegistration& reg) const {
    const auto lan = local_lan_ipv4_addresses(config);
    const std::string first_lan = lan.empty() ? std::string() : lan.front();
    const auto computer_name = local_hostname();
    const auto mac = local_mac_address();
    const auto codec = integration::canonical_stream_codec(config.video_codec);
    const auto plan = host_encoder_metadata_plan(config, config.encoder_backend);
    const auto media = host_media_capabilities_json(config, config.encoder_backend);
    const std::string upnp_state = config.enable_upnp ? "pending" : "off";

    NetworkInfoInput network;
    network.lan_addresses = lan;
    network.public_address = reg.public_address;
    network.public_port = reg.public_port;
    network.local_port = reg.local_port;
    network.nat_type = reg.nat_type;
    network.udp_punch_hole = reg.udp_punch_hole_available;
    network.mdns_enabled = config.enable_mdns;
    network.upnp_enabled = config.enable_upnp;
    network.upnp_status = upnp_state;

    const auto lan_json = lan_addresses_json(lan);
    const bool ipv6 =
        transport_socket != nullptr && tolm_bud_socket_supports_ipv6(transport_socket);
    json document{
        {"id", host_id},
        {"name", host_display_name(config, computer_name)},
        {"hostname", computer_name},
        {"computerName", computer_name},
        {"os", platform_os_name()},
        {"address", first_lan},
        {"privateIp", first_lan},
        {"lanAddress", first_lan},
        {"internalAddress", first_lan},
        {"lanAddresses", lan_json},
        {"privateIps", lan_json},
        {"internalAddresses", lan_json},
        {"macAddress", mac.empty() ? host_id : mac},
        {"wakeOnLanEnabled", config.wake_on_lan},
        {"wakeOnLanMac", config.wake_on_lan ? mac : std::string()},
        {"port", config.listen_port},
        {"udpPort", config.listen_port},
        {"listenPort", config.listen_port},
        {"selectedUdpPort", config.listen_port},
        {"publicAddress", reg.public_address},
        {"publicIP", reg.public_address},
        {"public_ip", reg.public_address},
        {"publicPort", reg.public_port},
        {"localPort", reg.local_port},
        {"natType", reg.nat_type},
        {"ipv6Candidates",
         ipv6 ? integration::local_ipv6_candidates(config.bind_address, config.listen_port)
              : json::array()},
        {"networkInfo", network_info_json(network)},
        {"fingerprint", reg.fingerprint},
        {"budFingerprint", reg.bud_fingerprint},
        {"udpPunchHole", reg.udp_punch_hole_available},
        {"udpPunchHoleAvailable", reg.udp_punch_hole_available},
        {"codec", codec},
        {"videoCodec", codec},
        {"codecAlias", integration::primary_codec_alias_for_backend(codec)},
        {"mediaCapabilities", media},
        {"supportedVideoCodecs", media.at("supportedVideoCodecs")},
        {"encoderBackends", media.at("encoderBackends")},
        {"encoderCapabilityTags", media.at("encoderCapabilityTags")},
        {"encoderCapabilities", media.at("encoderCapabilities")},
        {"productCapabilities",
         product_capabilities_json(config, host_remote_terminal_policy(config), false, false)},
        {"allowClientRecording", config.enable_client_recording},
        {"enableClientRecording", config.enable_client_recording},
        {"width", config.width},
        {"height", config.height},
        {"fps", config.fps},
        {"displayRefreshRateHz", config.display_refresh_rate_hz},
        {"outputName", config.output_name},
        {"displayNativeId", config.display_native_id},
        {"selectedDisplayNativeId", config.display_native_id},
        {"captureSource", config.capture_source == "window" ? "window" : "display"},
        {"captureWindowId", config.capture_window_id},
        {"captureRegion",
         {{"x", config.capture_region_x},
          {"y", config.capture_region_y},
          {"width", config.capture_region_width},
          {"height", config.capture_region_height}}},
        {"tier", reg.tier},
        {"computerTier", reg.tier},
        {"status", "STREAMING"},
        {"streaming", true},
        {"inUse", false},
        {"connectedClients", 0},
        {"activeSessions", 0},
        {"sessionCount", 0},
        {"online", true},
        {"isAlive", true},
    };
    add_encoder_extensions(document, config, plan);
    append_runtime_metadata(document);
    return document;
}

bool BackendClient::register_host(BackendRegistration& reg, std::string& error) {
    reg.host_id = host_id;
    reg.registered = true;
    reg.local_port = config.listen_port;
    reg.tier = clamp_tier(config.computer_tier);
    const auto fail = [&](std::string text) {
        reg.registered = false;
        error = std::move(text);
        return false;
    };
    if (config.backend_url.empty()) {
        error.clear();
        return true;
    }

    if (reg.public_address.empty() || reg.public_port == 0) {
        if (transport_socket == nullptr ||
            !discover_public_endpoint_with(config, reg, error, public_stun_servers,
                                           stun_probe_for(transport_socket))) {
            reg.public_address.clear();
            reg.public_port = 0;
            reg.local_port = config.listen_port;
            reg.udp_punch_hole_available = false;
            error.clear();
        }
    }

    auto document = registration_document(reg);
    const auto& credential = host_backend_credential(config);
    const std::string previous_id = host_id;
    std::string proven_id;
    bool proved = false;
    if (!integration::append_device_identity_proof(config.backend_url, credential, host_id, false,
                                                   config.remote_access_id, document, proven_id,
                                                   proved, error, backend_post))
        return fail(error);
    if (proved && config.require_provisioned_host_id && proven_id != config.host_id)
        return fail("Device identity does not match the provisioned host ID");

    const bool attended = integration::is_attended_host_credential(credential);
    const auto url = trim_trailing_slash(config.backend_url) +
                     (attended ? "/computer/attended/register" : "/computer/register");
    std::string reply_text;
    if (!backend_post(url, document.dump(-1, ' ', false, json::error_handler_t::replace),
                      credential, reply_text, error))
        return fail(error);

    std::string parse_error;
    auto reply = parse_json_response(reply_text, parse_error);
    if (!reply.is_object()) reply = json::object();
    const auto reply_id = json_string_value(reply, "id", "");
    if (config.require_provisioned_host_id && reply_id != config.host_id)
        return fail("Server did not confirm the provisioned host ID");
    if (proved && (reply_id != proven_id ||
                   json_string_value(reply, "budFingerprint", "") != reg.bud_fingerprint))
        return fail("Server returned a different device identity after registration");
    if (!reply_id.empty()) {
        host_id = reply_id;
        reg.host_id = reply_id;
    }
    reg.remote_id = json_string_value(reply, "remoteId", json_string_value(reply, "remote_id", ""));
    if (proved) {
        try {
            remember_registered_device_identity(previous_id, host_id, reg.remote_id);
        } catch (const std::exception& failure) {
            return fail(failure.what());
        }
    }
    apply_public_endpoint_from_response(reply, reg);
    error.clear();
    endpoint_refreshed_at = Clock::now();
    return true;
}

bool BackendClient::ensure_remote_access_id(std::string& remote_id, std::string& error) {
    return request_remote_access_id(config, host_id, remote_id, error, backend_post);
}

}  // namespace tolm::host
