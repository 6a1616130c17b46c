#include "app/settings/records/host_status.h"
#include "base/log/event_log.h"
#include "base/runtime_timer/runtime_trace.h"
#include "host/backend/backend_client.h"
#include "host/backend/host_addresses.h"
#include "host/backend/host_metadata.h"
#include "host/backend/host_snapshot.h"
#include "host/backend/media_capabilities.h"
#include "host/backend/network_metadata_keys.h"
#include "transport/codec/route/route_candidates.h"

namespace tolm::host {
namespace {

using nlohmann::json;

constexpr auto kEndpointRefreshPeriod = std::chrono::seconds(20);
constexpr auto kEndpointOnlyRepublish = std::chrono::seconds(60);
constexpr std::uint32_t kRefreshRequested = 1;
constexpr std::uint32_t kNetworkChanged = 2;

std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void BackendClient::refresh_public_endpoint(HostStatus& status, std::uint32_t requests) {
    BackendRegistration found;
    std::string ignored;
    const bool refreshed =
        transport_socket != nullptr &&
        discover_public_endpoint_with(config, found, ignored, public_stun_servers,
                                      stun_probe_for(transport_socket));
    if (refreshed) {
        ++status.stun_refresh_count;
        const bool changed = found.public_address != status.public_address ||
                             found.public_port != status.public_port ||
                             found.nat_type != status.nat_type;
        if (changed && app::debug_trace_enabled()) {
            event_log("HostService::route STUN endpoint changed " + status.public_address + ":" +
                      std::to_string(status.public_port) + " -> " + found.public_address + ":" +
                      std::to_string(found.public_port) + " natType=" + found.nat_type +
                      " forced=" + (requests != 0 ? "1" : "0"));
        }
        status.public_address = found.public_address;
        status.public_port = found.public_port;
        status.nat_type = found.nat_type;
        status.stun_rtt_ms = found.stun_best_rtt_ms;
        status.stun_probe_successes = found.stun_probe_successes;
        status.route_kind = status.public_address.empty() ? "host-host" : "host-srflx";
        status.route_rtt_ms = status.stun_rtt_ms;
        if (changed) {
            ++status.route_change_count;
            status.punch_state = tolm_punch_attempt_state_name(TOLM_PUNCH_RUNNING);
            status.punch_failure_reason = tolm_punch_failure_reason_name(TOLM_PUNCH_FAILURE_NONE);
        }
    } else if ((requests & kNetworkChanged) != 0) {
        if (!status.public_address.empty() || status.public_port != 0) {
            status.public_address.clear();
            status.public_port = 0;
            status.nat_type = "unknown";
            status.stun_probe_successes = 0;
            status.stun_rtt_ms = 0;
            status.route_kind = "host-host";
            status.route_rtt_ms = 0;
            ++status.route_change_count;
            if (app::debug_trace_enabled())
                event_log(
                    "HostService::route withdrew previous STUN candidate after network change");
        }
        endpoint_refreshed_at = {};
        return;
    }
    endpoint_refreshed_at = Clock::now();
}

json BackendClient::heartbeat_report(const HostStatus& status, HostRemoteTerminalPolicy policy,
                                     bool terminal_connected) const {
    const auto lan = local_lan_ipv4_addresses(config);
    const std::uint16_t port =
        status.bound_udp_port != 0 ? status.bound_udp_port : config.listen_port;
    const bool upnp_usable = usable_upnp_endpoint(status.upnp_active, status.upnp_external_address,
                                                  status.upnp_external_port, status.public_address);
    const bool punch_hole =
        upnp_usable || (!status.public_address.empty() && status.public_port != 0);

    NetworkInfoInput in;
    in.lan_addresses = lan;
    in.public_address = status.public_address;
    in.public_port = status.public_port;
    in.local_port = port;
    in.nat_type = status.nat_type;
    in.udp_punch_hole = punch_hole;
    in.mdns_enabled = config.enable_mdns;
    in.mdns_advertised = status.mdns_active;
    in.upnp_enabled = config.enable_upnp;
    in.upnp_mapped = status.upnp_active;
    in.upnp_status = status.upnp_state;
    in.upnp_external_address = status.upnp_external_address;
    in.upnp_external_port = status.upnp_external_port;
    auto network = network_info_json(in);
    for (const char* name :
         {"lanAddresses", "privateIps", "internalAddresses", "candidates", "lowLatencyPreference"})
        network.erase(name);
    network["upnp"].erase("status");

    auto media = host_media_capabilities_json(
        config, status.encoder_backend.empty() ? config.encoder_backend : status.encoder_backend);
    for (const char* name : {"videoCodecs", "encoderCapabilityTags", "encoderCapabilities",
                             "nvencTuning", "selectedEncoderBackend", "rendererCapabilityTags"})
        media.erase(name);

    const bool ipv6 =
        transport_socket != nullptr && tolm_bud_socket_supports_ipv6(transport_socket);
    const auto codec = integration::canonical_stream_codec(config.video_codec);
    json report{
        {"hostname", local_hostname()},
        {"os", platform_os_name()},
        {"address", lan.empty() ? std::string() : lan.front()},
        {"lanAddresses", lan_addresses_json(lan)},
        {"port", port},
        {"localPort", port},
        {"publicAddress", network["publicAddress"]},
        {"publicPort", network["publicPort"]},
        {"natType", status.nat_type},
        {"ipv6Candidates",
         ipv6 ? integration::local_ipv6_candidates(config.bind_address, port) : json::array()},
        {"networkInfo", network},
        {"udpPunchHole", punch_hole},
        {"udpPunchHoleAvailable", punch_hole},
        {"fingerprint", status.fingerprint},
        {"budFingerprint", status.bud_fingerprint},
        {"codec", codec},
        {"videoCodec", codec},
        {"mediaCapabilities", media},
        {"productCapabilities", product_capabilities_json(config, policy, terminal_connected,
                                                          status.virtual_display_available)},
        {"displayCount", status.display_count},
        {"captureBackend", status.capture_backend},
        {"encoderBackend", status.encoder_backend},
        {"audioBackend", status.audio_backend},
        {"inputBackend", status.input_backend},
        {"captureReady", status.capture_ready},
        {"encoderReady", status.encoder_ready},
        {"audioReady", status.audio_ready},
        {"inputReady", status.input_ready},
        {"quicConnected", status.quic_connected.load()},
        {"inUse", status.connected_clients != 0},
        {"connectedClients", status.connected_clients},
        {"activeSessions", status.connected_clients},
        {"sessionCount", status.connected_clients},
        {"reservedClientPortListenersReady", status.reserved_client_port_listeners_ready},
    };
    append_runtime_metadata(report);
    return report;
}

bool BackendClient::send_heartbeat(HostStatus& status, HostRemoteTerminalPolicy policy,
                                   bool terminal_connected, std::string& error) {
    return send_heartbeat_impl(status, policy, terminal_connected, error, true);
}

bool BackendClient::send_offline_heartbeat(HostStatus& status, std::string& error) {
    if (status.sharing) {
        error = "offline heartbeat requires a stopped sharing state";
        return false;
    }
    return send_heartbeat_impl(status, host_remote_terminal_policy(config), false, error, false);
}

bool BackendClient::send_heartbeat_impl(HostStatus& status, HostRemoteTerminalPolicy policy,
                                        bool terminal_connected, std::string& error,
                                        bool periodic) {
    const auto stopping = [&](const char* text) {
        error = text;
        return false;
    };
    if (periodic && heartbeat_stop_requested.load()) return stopping("heartbeat stopping");
    expire_bud_session_bindings();
    if (config.backend_url.empty()) {
        status.heartbeat_transport = "offline";
        error.clear();
        return true;
    }
    const bool push_ready = status.sharing && ws_heartbeat_ready();
    drain_ws_inbound(status);

    if (periodic) {
        const auto now = Clock::now();
        const auto requests = route_refresh_requests.exchange(0);
        const bool recent = endpoint_refreshed_at != Clock::time_point{} &&
                            now - endpoint_refreshed_at < kEndpointRefreshPeriod;
        if (requests != 0 || !recent) {
            if (heartbeat_stop_requested.load()) return stopping("heartbeat stopping");
            if (requests != 0) metadata_publish_forced = true;
            refresh_public_endpoint(status, requests);
        }
    }

    const auto report = heartbeat_report(status, policy, terminal_connected);
    if (periodic && heartbeat_stop_requested.load())
        return stopping("metadata publication stopping");

    if (!status.sharing) {
        if (signaling) signaling->stop();
        reconcile_bud_session_bindings({}, false);
        status.heartbeat_transport = "mqtt-offline";
        error.clear();
        return true;
    }
    if (!push_ready || !signaling || !signaling->broker_alive())
        return stopping("MQTT signaling is not connected");
    const auto epoch = signaling->epoch();
    if (authoritative_sync_required.load() || synced_epoch != static_cast<std::uint64_t>(epoch)) {
        if (!apply_authoritative_snapshot(status, epoch, error)) return false;
    }

    const auto text = compact(report);
    const auto key = network_metadata_key(text);
    const auto stable = network_metadata_endpoint_stable_key(text);
    const auto now = Clock::now();
    const bool endpoint_changed = last_metadata_key.empty() || stable != last_endpoint_stable_key;
    if (key != last_metadata_key && (metadata_publish_forced || endpoint_changed ||
                                     now - last_metadata_published_at >= kEndpointOnlyRepublish)) {
        std::string response;
        if (!send_ws_heartbeat(text, response, status, error)) return false;
        if (signaling->epoch() != epoch || !signaling->broker_alive())
            return stopping("MQTT generation changed during metadata publication");
        last_metadata_key = key;
        last_endpoint_stable_key = stable;
        last_metadata_published_at = now;
        metadata_publish_forced = false;
    }
    status.heartbeat_transport = "mqtt";
    error.clear();
    return true;
}

bool BackendClient::apply_authoritative_snapshot(HostStatus& status, std::int64_t epoch,
                                                 std::string& error) {
    const auto fence = direct_mcp_fence_counter.load();
    std::string text;
    if (!mqtt_host_snapshot(*signaling, text, error, [&] {
            drain_ws_inbound(status);
            return !heartbeat_stop_requested.load();
        }))
        return false;
    auto snapshot = json::parse(text, nullptr, false);
    const auto list = snapshot.is_object() ? snapshot.find("budSessionBindings") : snapshot.end();
    if (!snapshot.is_object() || list == snapshot.end() || !list->is_array() ||
        signaling->epoch() != epoch) {
        error = "Invalid authoritative MQTT host snapshot";
        return false;
    }
    snapshot["_mqttSnapshot"] = true;
    snapshot["_mqttGeneration"] = static_cast<std::uint64_t>(epoch);
    snapshot["_directMcpFence"] = fence;
    stash_ws_response(compact(snapshot), false);
    drain_ws_inbound(status);
    if (authoritative_sync_required.load()) {
        error = "MQTT host snapshot was superseded";
        return false;
    }
    last_metadata_key.clear();
    return true;
}

}  // namespace tolm::host
