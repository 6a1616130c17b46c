#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "app/settings/app_settings/app_settings.h"
#include "app/settings/mcp_policy/server_policy.h"
#include "app/settings/records/stream_settings.h"
#include "app/settings/state_files/host_child_status.h"
#include "app/settings/state_files/host_session_commands.h"
#include "app/settings/temp_state_dir.h"

namespace tolm {
namespace {

// Flips, drops and inserts bytes of a valid text.
std::string mutate(std::string text, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits && !text.empty(); ++i) {
        const auto at = random() % text.size();
        switch (random() % 3) {
            case 0:
                text[at] = static_cast<char>(random() % 256);
                break;
            case 1:
                text.erase(at, 1 + random() % 8);
                break;
            default:
                text.insert(at, 1, " \"\\\n=0123456789-"[random() % 16]);
                break;
        }
    }
    return text;
}

TEST(MalformedInput, MissingKeysAndLinesWithoutValuesKeepDefaults) {
    test::TempStateDir state;
    state.write("settings.conf", "garbage line\n=\nhost.fps\nhost.bitrateKbps=12000\n\n");
    AppSettingsSnapshot s;
    load_app_settings(s);
    EXPECT_EQ(s.host.fps, 60);
    EXPECT_EQ(s.host.bitrate_kbps, 12000u);
    EXPECT_EQ(s.host.width, 1920);
}

// Bounded: a fixed number of mutations of valid texts through every reader.
TEST(MalformedInput, ReadersSurviveMutatedTexts) {
    test::TempStateDir state;
    std::mt19937 random(12345);
    client::StreamSettings keys;
    keys.bitrate_serial = 3;
    keys.bitrate_state = "pending";
    keys.bitrate_instance_key = "a \"b\"";
    keys.hotkeys[platform::HotkeyAction::alt_tab] = {};
    const std::string stream = client::encode_stream_settings(keys);

    host::HostStatus status;
    status.security_event_sequence = 2;
    status.security_events.push_back({1, "ab", "l", "d", "c", "a", true, true});
    status.direct_mcp_sessions.push_back({"s", "l"});
    const auto status_path = state.path() / "host-child-1.status";
    ASSERT_TRUE(app::write_host_child_status(status_path, status));
    std::string status_text = state.read("host-child-1.status");

    app::HostSessionCommand command;
    ASSERT_TRUE(app::parse_host_session_id("3/2:9", command));
    ASSERT_TRUE(app::write_host_session_command(status_path, command));
    const auto command_path = app::host_session_command_path(status_path, 2);
    std::string command_text;
    {
        std::ifstream in(command_path);
        std::getline(in, command_text);
    }

    AppSettingsSnapshot defaults;
    ASSERT_TRUE(save_app_settings(defaults, ""));
    const std::string settings = state.read("settings.conf");

    for (int round = 0; round < 400; ++round) {
        client::StreamSettings out;
        client::decode_stream_settings(mutate(stream, random), out);
        mcp::read_server_policy_text(mutate(settings, random));

        std::ofstream(status_path, std::ios::binary) << mutate(status_text, random);
        host::HostStatus read_back;
        app::read_host_child_status(status_path, read_back);

        std::ofstream(command_path, std::ios::binary) << mutate(command_text, random);
        app::HostSessionCommand consumed;
        app::consume_host_session_command(status_path, 2, consumed);
        EXPECT_FALSE(std::filesystem::exists(command_path)) << "consumed whatever it held";

        if (round % 20 == 0) {
            state.write("settings.conf", mutate(settings, random));
            AppSettingsSnapshot loaded;
            load_app_settings(loaded);
            EXPECT_GE(loaded.host.width, 320);
            EXPECT_LE(loaded.host.width, 8192);
        }
    }
}

}  // namespace
}  // namespace tolm
