#include "app/settings/records/host_config.h"

#include <algorithm>

#include "app/settings/settings_file.h"

namespace tolm::host {

std::uint8_t normalize_audio_channels(std::uint32_t channels) {
    switch (channels) {
        case 2:
        case 6:
        case 8:
        case 12:
            return static_cast<std::uint8_t>(channels);
        default:
            return 0;
    }
}

void apply_host_start_restrictions(HostConfig& config) {
    if (!config.ai_remote_access_terms_accepted) {
        config.enable_remote_terminal = false;
        config.enable_mcp_server = false;
    }
    if (!config.service_prelogon) return;
    config.enable_audio = false;
    config.audio_mute_host_on_connect = false;
    config.enable_microphone = false;
    config.enable_controller_input = false;
    config.enable_usb_ip_vusb_server = false;
    config.enable_client_recording = false;
    config.enable_remote_terminal = false;
    config.enable_mcp_server = false;
    config.enable_remote_printer = false;
    config.enable_hdr = false;
    config.enable_ten_bit_sdr = false;
    config.enable_nvidia_driver_prefs = false;
    config.wgc_disable_secure_desktop = false;
    config.change_display_mode = false;
    config.restore_display_on_disconnect = false;
    config.auto_virtual_display = false;
}

void apply_host_transport_start(HostConfig& config, bool disable_product_media_path) {
    config.transport_profile = "bud";
    config.bud_diagnostic_adapter = true;
    config.bud_product_audio = !disable_product_media_path;
    config.bud_product_input = true;
    config.bud_product_control = true;
    config.media_path = disable_product_media_path ? "bridge" : "pump";
}

bool product_media_path_disabled_by_environment() {
    return settings_file::env_flag_enabled("TOLM_DISABLE_BUD_PRODUCT_MEDIA_PATH");
}

void host_config_bind_expected_display(HostConfig& config, const HostDisplaySnapshot& display) {
    if (config.capture_source == "window") {
        config.expected_display_id.clear();
        config.expected_display_key2.clear();
        config.expected_display_key3.clear();
        return;
    }
    config.expected_display_id = display.id;
    config.expected_display_key2 = display.key2;
    config.expected_display_key3 = display.key3;
}

bool host_config_has_expected_display_identity(const HostConfig& config) {
    if (config.capture_source == "window") return false;
    return !config.expected_display_id.empty() || !config.expected_display_key2.empty() ||
           !config.expected_display_key3.empty();
}

bool host_display_matches_expected(const HostConfig& config, const HostDisplaySnapshot& display) {
    if (config.capture_source == "window") return true;
    const auto matches = [](const std::string& expected, const std::string& actual) {
        return expected.empty() || expected == actual;
    };
    return matches(config.expected_display_id, display.id) &&
           matches(config.expected_display_key2, display.key2) &&
           matches(config.expected_display_key3, display.key3);
}

bool host_config_resolve_native_resolution(HostConfig& config, const HostDisplaySnapshot& display,
                                           std::string& error) {
    if (!config.native_resolution) return true;
    const auto width = display.native_width != 0 ? display.native_width : display.width;
    const auto height = display.native_height != 0 ? display.native_height : display.height;
    const bool driverless = display.id.rfind("pellaro:gdi-desktop:", 0) == 0;
    const bool cropped = config.capture_region_x != 0 || config.capture_region_y != 0 ||
                         config.capture_region_width != 0 || config.capture_region_height != 0;
    if (!display.physical || driverless || config.capture_source == "window" || cropped ||
        width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > 0xFFFF ||
        height > 0xFFFF) {
        error = "native resolution requires a physical full-display capture";
        return false;
    }
    config.width = static_cast<std::uint16_t>(width);
    config.height = static_cast<std::uint16_t>(height);
    config.display_refresh_rate_hz =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(display.refresh_rate_hz, 0xFFFF));
    config.change_display_mode = false;
    return true;
}

}  // namespace tolm::host
