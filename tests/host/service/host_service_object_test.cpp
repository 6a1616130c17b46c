// The service object: what the constructor derives from the configuration,
// owner ids, and destruction of a service that never ran.
#include <gtest/gtest.h>

#include "app/settings/temp_state_dir.h"
#include "base/debug_mode/debug_mode.h"
#include "base/log/event_log.h"
#include "host/service/host_service.h"

namespace tolm::host::testing {
namespace {

TEST(HostServiceObject, PreLogonConfigurationIsNormalised) {
    HostConfig config;
    config.service_prelogon = true;
    config.system_host = true;
    config.ai_remote_access_terms_accepted = true;
    config.enable_remote_terminal = true;
    config.enable_mcp_server = true;
    config.enable_usb_ip_vusb_server = true;
    config.enable_remote_printer = true;
    config.enable_hdr = true;
    config.enable_ten_bit_sdr = true;
    config.enable_nvidia_driver_prefs = true;
    config.wgc_disable_secure_desktop = true;
    config.native_resolution = true;
    config.enable_microphone = true;
    HostService service(config);
    const HostConfig out = service.config_copy();
    EXPECT_FALSE(out.enable_audio);
    EXPECT_FALSE(out.audio_mute_host_on_connect);
    EXPECT_FALSE(out.enable_microphone);
    EXPECT_FALSE(out.enable_controller_input);
    EXPECT_FALSE(out.enable_usb_ip_vusb_server);
    EXPECT_FALSE(out.enable_client_recording);
    EXPECT_FALSE(out.enable_remote_terminal);
    EXPECT_FALSE(out.enable_mcp_server);
    EXPECT_FALSE(out.enable_remote_printer);
    EXPECT_FALSE(out.enable_hdr);
    EXPECT_FALSE(out.enable_ten_bit_sdr);
    EXPECT_FALSE(out.enable_nvidia_driver_prefs);
    EXPECT_FALSE(out.wgc_disable_secure_desktop);
    EXPECT_FALSE(out.native_resolution);
    EXPECT_FALSE(out.restore_display_on_disconnect);
    EXPECT_FALSE(out.auto_virtual_display);
    EXPECT_TRUE(out.system_host);
    EXPECT_EQ(service.automation_permitted(), 0);
    EXPECT_EQ(service.remote_terminal_state(), 0);
    EXPECT_EQ(service.pre_logon_mode(), 1);
}

TEST(HostServiceObject, DerivedFlagsFollowTheConfiguration) {
    struct Row {
        const char* name;
        bool policy, terminal, input, keyboard, mouse;
        std::uint8_t terminal_state, automation_input;
    };
    const Row rows[] = {
        {"policy off hides the terminal", false, true, true, true, true, 0, 1},
        {"terminal switched off", true, false, true, true, true, 1, 1},
        {"terminal switched on", true, true, true, true, true, 2, 1},
        {"input off blocks automation input", true, true, false, true, true, 2, 0},
        {"keyboard off blocks automation input", true, true, true, false, true, 2, 0},
        {"mouse off blocks automation input", true, true, true, true, false, 2, 0},
    };
    for (const auto& row : rows) {
        HostConfig config;
        config.ai_remote_access_terms_accepted = row.policy;
        config.enable_remote_terminal = row.terminal;
        config.enable_mcp_server = true;
        config.enable_input = row.input;
        config.enable_keyboard_input = row.keyboard;
        config.enable_mouse_input = row.mouse;
        HostService service(config);
        EXPECT_EQ(service.remote_terminal_state(), row.terminal_state) << row.name;
        EXPECT_EQ(service.automation_input_enabled(), row.automation_input) << row.name;
        EXPECT_EQ(service.automation_permitted(), 1) << row.name;
        EXPECT_EQ(service.config_copy().enable_mcp_server, row.policy) << row.name;
    }
}

TEST(HostServiceObject, OwnerIdsFollowOneAnother) {
    HostService first{HostConfig{}};
    HostService second{HostConfig{}};
    EXPECT_EQ(second.host_session_owner_id(), first.host_session_owner_id() + 1);
    EXPECT_EQ(next_host_session_owner_id(), second.host_session_owner_id() + 1);
}

TEST(HostServiceObject, BackendFlagsAndAServiceThatNeverRan) {
    HostConfig config;
    config.backend_url = "https://backend.invalid";
    auto service = std::make_unique<HostService>(config);
    EXPECT_EQ(service->backend_configured(), 1);
    EXPECT_FALSE(service->ticket_key_present());
    EXPECT_FALSE(service->identity_key_present());
    EXPECT_FALSE(service->running());
    EXPECT_FALSE(service->tick_once());
    service->stop();
    EXPECT_TRUE(service->stopping());
    service->stop();  // a second stop does nothing
    service.reset();
}

TEST(HostServiceObject, StopOfANeverStartedHostLogsEveryStageOnce) {
    const auto stage_lines = [] {
        std::lock_guard lock(debug_log_mutex());
        std::vector<std::string> names;
        for (const auto& line : debug_log_lines()) {
            const auto at = line.find("HostService::stop stage=");
            if (at == std::string::npos) continue;
            const auto name = line.substr(at + 24);
            names.push_back(name.substr(0, name.find(' ')));
        }
        return names;
    };
    const auto saved = debug_trace_logging_state.load();
    debug_trace_logging_state = (saved | 1u);
    const auto before = stage_lines().size();
    HostService service{HostConfig{}};
    service.stop();
    service.stop();
    auto names = stage_lines();
    debug_trace_logging_state = saved;
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(names.size(), 33u);
    EXPECT_EQ(names.front(), "begin");
    EXPECT_EQ(names[7], "tick-drain");
    EXPECT_EQ(names[18], "offline-heartbeat");
    EXPECT_EQ(names.back(), "complete");
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.take_host_control_events(), 0u);
}

}  // namespace
}  // namespace tolm::host::testing
