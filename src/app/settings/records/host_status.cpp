#include "app/settings/records/host_status.h"

#include <utility>

namespace tolm::host {

// Every field but the atomic one is copied or moved member by member; the
// atomic flag is read and stored on its own.
template <typename Other>
void HostStatus::assign_from(Other&& o) {
    constexpr bool move = !std::is_lvalue_reference_v<Other>;
    auto take = [](auto& from) -> decltype(auto) {
        if constexpr (move)
            return std::move(from);
        else
            return static_cast<const std::remove_reference_t<decltype(from)>&>(from);
    };
    static_cast<HostBackendStatus&>(*this) = take(
        static_cast<std::conditional_t<move, HostBackendStatus&, const HostBackendStatus&>>(o));
    pen_backend = take(o.pen_backend);
    sharing = o.sharing;
    local_hotkeys_ready = o.local_hotkeys_ready;
    local_hotkeys_error = take(o.local_hotkeys_error);
    remote_input_blocked = o.remote_input_blocked;
    registered = o.registered;
    remote_id = take(o.remote_id);
    pending_connection_approval_id = take(o.pending_connection_approval_id);
    pending_connection_remote_id = take(o.pending_connection_remote_id);
    capture_ready = o.capture_ready;
    encoder_ready = o.encoder_ready;
    audio_ready = o.audio_ready;
    microphone_active = o.microphone_active;
    echo_cancel_active = o.echo_cancel_active;
    input_ready = o.input_ready;
    gamepad_inject_active = o.gamepad_inject_active;
    usb_devices_active = o.usb_devices_active;
    tablet_active = o.tablet_active;
    mdns_active = o.mdns_active;
    upnp_active = o.upnp_active;
    upnp_external_address = take(o.upnp_external_address);
    upnp_external_port = o.upnp_external_port;
    quic_connected.store(o.quic_connected.load());
    connected_clients = o.connected_clients;
    client_counter = o.client_counter;
    stale_closes = o.stale_closes;
    input_clients = take(o.input_clients);
    security_event_sequence = o.security_event_sequence;
    security_events = take(o.security_events);
    direct_mcp_sessions = take(o.direct_mcp_sessions);
    diagnostics = take(o.diagnostics);
    capture_backend = take(o.capture_backend);
    encoder_backend = take(o.encoder_backend);
    encoder_capabilities = take(o.encoder_capabilities);
    capture_detail = take(o.capture_detail);
    display_mode = take(o.display_mode);
    display_mode_detail = take(o.display_mode_detail);
    capture_permission = take(o.capture_permission);
    capture_secure_desktop = take(o.capture_secure_desktop);
    audio_backend = take(o.audio_backend);
    audio_capabilities = take(o.audio_capabilities);
    audio_permission = take(o.audio_permission);
    audio_codec = take(o.audio_codec);
    audio_passthrough = take(o.audio_passthrough);
    audio_request = take(o.audio_request);
    audio_channels = take(o.audio_channels);
    audio_detail = take(o.audio_detail);
    microphone = take(o.microphone);
    echo_cancel = take(o.echo_cancel);
    input_backend = take(o.input_backend);
    input_capabilities = take(o.input_capabilities);
    input_permission = take(o.input_permission);
    usb_devices = take(o.usb_devices);
    usb_detail = take(o.usb_detail);
    p2p_route = take(o.p2p_route);
    peer_route = take(o.peer_route);
    route_texts = take(o.route_texts);
    p2p_route_detail = take(o.p2p_route_detail);
    transport_state = take(o.transport_state);
    transport_media_state = take(o.transport_media_state);
    pair_route = take(o.pair_route);
    pair_route_detail = take(o.pair_route_detail);
    transport_texts = take(o.transport_texts);
    certificate_state = take(o.certificate_state);
    certificate_detail = take(o.certificate_detail);
    heartbeat_state = take(o.heartbeat_state);
    upnp_state = take(o.upnp_state);
    platform_texts = take(o.platform_texts);
    last_error = take(o.last_error);
    support_error = take(o.support_error);
}

HostStatus::HostStatus(const HostStatus& other) {
    assign_from(other);
}
HostStatus::HostStatus(HostStatus&& other) noexcept {
    assign_from(std::move(other));
}

HostStatus& HostStatus::operator=(const HostStatus& other) {
    if (this != &other) assign_from(other);
    return *this;
}

HostStatus& HostStatus::operator=(HostStatus&& other) noexcept {
    if (this != &other) assign_from(std::move(other));
    return *this;
}

}  // namespace tolm::host
