#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "app/settings/state_files/host_session_commands.h"
#include "app/settings/state_files/process_state_sweep.h"
#include "app/settings/state_files/stream_session_files.h"
#include "app/settings/temp_state_dir.h"

namespace tolm {
namespace {

// Runs `work` in a child process and reports whether it exited with success.
bool in_child_process(const std::function<bool()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work() ? 0 : 1);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HostSessionIds, ParseBothForms) {
    app::HostSessionCommand c;
    ASSERT_TRUE(app::parse_host_session_id("17/3:42", c));
    EXPECT_EQ(c.owner_id, 17u);
    EXPECT_EQ(c.slot, 3u);
    EXPECT_EQ(c.generation, 42u);
    EXPECT_TRUE(app::parse_host_session_id("017/03:042", c));
    for (const char* bad :
         {"17/9:42", "0/3:42", "17/3:0", "/3:42", "17/3:", "17/3:42x", "17/direct::def",
          "17/direct:a.b:c", "17/directory:1", "17/3", "-1/3:4"})
        EXPECT_FALSE(app::parse_host_session_id(bad, c)) << bad;
    EXPECT_FALSE(app::parse_host_session_id("17/direct:" + std::string(129, 'a') + ":b", c));
    ASSERT_TRUE(app::parse_host_session_id("17/direct:abc:def", c));
    EXPECT_TRUE(c.is_direct());
    EXPECT_EQ(c.slot, 0u);
    EXPECT_EQ(c.direct_session_id, "abc");
    EXPECT_EQ(c.direct_lease_id, "def");

    using A = app::HostSessionAction;
    for (auto a : {A::access_3, A::disconnect_account, A::exclusive_mouse, A::allow_hotkey_input,
                   static_cast<A>(11)})
        EXPECT_EQ(app::host_session_capability(a), 0u);
    EXPECT_EQ(app::host_session_capability(A::select_tablet), 8u);
    EXPECT_EQ(app::host_session_capability(A::access_4), 5u);
}

TEST(HostSessionCommands, WrittenByOneProcessConsumedByAnother) {
    test::TempStateDir state;
    const auto status = state.path() / "host-child-7.status";
    app::HostSessionCommand c;
    ASSERT_TRUE(app::parse_host_session_id("17/2:42", c));
    c.action = app::HostSessionAction::access_2;
    c.enabled = true;
    ASSERT_TRUE(in_child_process([&] { return app::write_host_session_command(status, c); }));
    EXPECT_FALSE(app::write_host_session_command(status, c)) << "one pending command per slot";

    app::HostSessionCommand got;
    ASSERT_TRUE(app::consume_host_session_command(status, 2, got));
    EXPECT_EQ(got.slot, 2u);
    EXPECT_EQ(got.generation, 42u);
    EXPECT_EQ(got.action, app::HostSessionAction::access_2);
    EXPECT_TRUE(got.enabled);
    EXPECT_EQ(got.owner_id, 17u);
    EXPECT_FALSE(std::filesystem::exists(app::host_session_command_path(status, 2)));
    EXPECT_FALSE(app::consume_host_session_command(status, 2, got));

    app::HostSessionCommand direct;
    ASSERT_TRUE(app::parse_host_session_id("5/direct:s-1:l_2", direct));
    ASSERT_TRUE(app::write_host_session_command(status, direct));
    ASSERT_TRUE(app::consume_host_session_command(status, 0, got));
    EXPECT_EQ(got.direct_lease_id, "l_2");
}

TEST(HostSessionCommands, StaleForeignOrMalformedCommandsAreRemoved) {
    test::TempStateDir state;
    const auto status = state.path() / "host-child-7.status";
    const auto other = state.path() / "host-child-8.status";
    const auto now = app::host_session_clock_us();
    const auto line = [&](const std::string& name, std::uint64_t deadline, const char* extra) {
        return "3 4 9 0 0 17 " + std::to_string(now) + " " + std::to_string(deadline) + " \"" +
               name + "\"" + extra + "\n";
    };
    const std::string bad[] = {
        line("host-child-8.status", now + 1'000'000, ""),
        line("host-child-7.status", now - 1, ""),
        line("host-child-7.status", now + 6'000'000, ""),
        line("host-child-7.status", now + 1'000'000, " 5"),
        "3 5 9 0 0 17 1 " + std::to_string(now + 1'000'000) + " \"host-child-7.status\"\n",
        "1 4 9 4 0\n",
    };
    app::HostSessionCommand got;
    for (const auto& text : bad) {
        std::ofstream(app::host_session_command_path(status, 4)) << text;
        EXPECT_FALSE(app::consume_host_session_command(status, 4, got)) << text;
        EXPECT_FALSE(std::filesystem::exists(app::host_session_command_path(status, 4))) << text;
    }
    std::ofstream(app::host_session_command_path(status, 4)) << "1 4 9 3 1\n";
    EXPECT_TRUE(app::consume_host_session_command(status, 4, got)) << "old versions still read";

    app::HostSessionCommand c;
    c.slot = 1;
    c.generation = 3;
    c.action = app::HostSessionAction::disconnect_client;
    c.deadline_us = now;  // already passed
    EXPECT_FALSE(app::write_host_session_command(status, c));
    c.deadline_us = 0;
    c.slot = 9;
    EXPECT_FALSE(app::write_host_session_command(status, c));
    c.slot = 1;
    c.generation = 0;
    EXPECT_FALSE(app::write_host_session_command(status, c));
    c.action = app::HostSessionAction::allow_hotkey_input;
    c.owner_id = 4;
    EXPECT_TRUE(app::write_host_session_command(other, c));
    EXPECT_TRUE(app::consume_host_session_command(other, 1, got));
}

struct FakeService {
    host::HostStatus state;
    std::string last;
    bool request_disconnect_client(std::uint32_t s, std::uint64_t g, std::uint64_t) {
        last = "disconnect " + std::to_string(s) + ":" + std::to_string(g);
        return true;
    }
    bool request_disconnect_account(std::uint32_t, std::uint64_t, std::uint64_t) {
        last = "account";
        return true;
    }
    bool request_tablet_selection(std::uint32_t, std::uint64_t, std::uint64_t) {
        last = "tablet";
        return true;
    }
    bool request_client_access(std::uint32_t, std::uint64_t, std::uint32_t cap, bool on,
                               std::uint64_t) {
        last = "access " + std::to_string(cap) + (on ? " on" : " off");
        return true;
    }
    void set_exclusive_mouse_control(bool on, std::uint64_t) {
        last = on ? "mouse on" : "mouse off";
    }
    bool allow_hotkey_input(std::uint64_t) {
        last = "hotkeys";
        return true;
    }
    bool request_direct_mcp_stop(const std::string& s, const std::string& l) {
        last = "stop " + s + " " + l;
        return true;
    }
    const host::HostStatus& status() const { return state; }
};

TEST(HostSessionCommands, DispatchToTheService) {
    FakeService service;
    app::HostSessionCommand c;
    c.slot = 2;
    c.generation = 5;
    c.action = app::HostSessionAction::access_6;
    c.enabled = true;
    EXPECT_TRUE(app::apply_host_session_command(service, 2, c));
    EXPECT_EQ(service.last, "access 7 on");
    c.action = app::HostSessionAction::exclusive_mouse;
    EXPECT_FALSE(app::apply_host_session_command(service, 2, c)) << "slot not connected";
    service.state.input_clients[1].connected = true;
    service.state.input_clients[1].generation = 5;
    EXPECT_TRUE(app::apply_host_session_command(service, 2, c));
    EXPECT_EQ(service.last, "mouse on");
    c.direct_session_id = "s";
    c.direct_lease_id = "l";
    EXPECT_TRUE(app::apply_host_session_command(service, 0, c));
    EXPECT_EQ(service.last, "stop s l");
}

TEST(ProcessStateSweep, RemovesFilesOfDeadProcesses) {
    test::TempStateDir state;
    // A real writer that dies: its pid is known to be gone once reaped.
    pid_t dead = ::fork();
    if (dead == 0) {
        std::ofstream(state.path() / ("stream-session-" + std::to_string(::getpid()) + ".phase"))
            << "phase";
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(dead, &status, 0);
    const auto live = std::to_string(::getpid());
    const auto dead_text = std::to_string(dead);
    for (const auto& name :
         {"stream-session-" + dead_text + "-settings", "stream-session-" + dead_text,
          "stream-session-" + dead_text + "x", std::string("stream-session-12345678901"),
          std::string("stream-session-0.phase"), "stream-tabs-" + live + ".json",
          std::string("host-child-5.status"), std::string("host-child-6.status"),
          std::string("unrelated")})
        std::ofstream(state.path() / name) << "x";
    std::filesystem::create_directory(state.path() / ("stream-tabs-" + dead_text + ".d"));
    std::filesystem::create_directory(state.path() / "host-child-dir");
    std::filesystem::create_symlink("/nonexistent",
                                    state.path() / ("stream-session-" + dead_text + ".link"));

    const auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(state.path() / "host-child-5.status",
                                     now - std::chrono::seconds(601));
    std::filesystem::last_write_time(state.path() / "host-child-6.status",
                                     now - std::chrono::seconds(599));
    const auto [removed, kept] =
        app::sweep_dead_process_state_files(state.path(), app::process_alive, now);
    EXPECT_EQ(removed, 5u);
    EXPECT_EQ(kept, 2u);
    EXPECT_FALSE(
        std::filesystem::exists(state.path() / ("stream-session-" + dead_text + ".phase")));
    EXPECT_FALSE(std::filesystem::exists(state.path() / "host-child-5.status"));
    EXPECT_TRUE(std::filesystem::exists(state.path() / "host-child-6.status"));
    EXPECT_TRUE(std::filesystem::exists(state.path() / ("stream-session-" + dead_text + "x")));
    EXPECT_TRUE(
        std::filesystem::is_symlink(state.path() / ("stream-session-" + dead_text + ".link")));
    EXPECT_TRUE(std::filesystem::exists(state.path() / "host-child-dir"));

    const auto empty =
        app::sweep_dead_process_state_files(state.path() / "missing", app::process_alive, now);
    EXPECT_EQ(empty, (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(StreamSessionFiles, RequestsMergeAndTravelBetweenProcesses) {
    test::TempStateDir state;
    client::StreamSettings fps;
    fps.fps = 30;
    fps.changed_fields = client::kStreamChangeFps;
    client::StreamSettings bitrate;
    bitrate.bitrate_kbps = 20000;
    bitrate.changed_fields = client::kStreamChangeBitrate;
    bitrate.bitrate_serial = 9;
    bitrate.bitrate_state = "pending";
    ASSERT_TRUE(in_child_process([&] {
        return write_stream_session_settings(4242, fps, true, false) &&
               write_stream_session_settings(4242, bitrate, true, false);
    }));
    const auto path = stream_session_settings_path(4242, true, false);
    std::string line;
    std::getline(std::ifstream(path), line);
    EXPECT_EQ(line.substr(0, 18), "stream-settings-v3") << "the main file holds the legacy line";

    client::StreamSettings got;
    ASSERT_TRUE(read_stream_session_settings(4242, got, true, false));
    EXPECT_EQ(got.fps, 30);
    EXPECT_EQ(got.bitrate_kbps, 20000u);
    EXPECT_EQ(got.changed_fields, client::kStreamChangeFps | client::kStreamChangeBitrate);
    EXPECT_EQ(got.bitrate_serial, 9u) << "restored from the metadata file";
    EXPECT_EQ(got.bitrate_state, "pending");
    for (const auto& entry : std::filesystem::directory_iterator(state.path()))
        EXPECT_EQ(entry.path().filename().string().find("stream-session-4242.settings-request"),
                  std::string::npos)
            << entry.path();
    EXPECT_FALSE(read_stream_session_settings(4242, got, true, false)) << "consumed once";
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StreamSessionFiles, CurrentSettingsAndMetadataMatching) {
    test::TempStateDir state;
    client::StreamSettings current;
    current.codec_auto = true;
    current.bitrate_serial = 4;
    current.bitrate_state = "confirmed";
    current.bitrate_instance_key = "inst";
    ASSERT_TRUE(write_stream_session_settings(77, current, false, false));
    client::StreamSettings got;
    ASSERT_TRUE(read_stream_session_settings(77, got, false, false));
    EXPECT_EQ(got, current);
    ASSERT_TRUE(read_stream_session_settings(77, got, false, false)) << "not consumed";

    const auto path = stream_session_settings_path(77, false, false);
    auto stale = current;
    stale.fps = 24;
    std::ofstream(stream_session_settings_metadata_path(path))
        << client::encode_stream_settings(stale) << "\n";
    ASSERT_TRUE(read_stream_session_settings(77, got, false, false));
    EXPECT_EQ(got.bitrate_serial, 0u) << "a metadata file of another main line is ignored";
    EXPECT_EQ(got.fps, 60);

    std::ofstream(stream_session_settings_path(77, false, true)) << "garbage\n";
    EXPECT_FALSE(read_stream_session_settings(77, got, false, true));
    EXPECT_FALSE(std::filesystem::exists(stream_session_settings_path(77, false, true)));
}

TEST(StreamSessionFiles, BitrateResults) {
    test::TempStateDir state;
    client::StreamSettings result;
    result.bitrate_serial = 11;
    result.bitrate_instance_key = "inst";
    result.bitrate_window_id = 3;
    result.bitrate_state = "confirmed";
    ASSERT_TRUE(write_stream_session_settings_file(stream_session_bitrate_result_path(50, 11, 3),
                                                   client::encode_stream_settings(result)));
    client::StreamSettings got;
    EXPECT_TRUE(read_stream_session_bitrate_result(50, 11, got, 3));
    EXPECT_EQ(got, result);
    EXPECT_FALSE(read_stream_session_bitrate_result(50, 11, got, 4));
    EXPECT_FALSE(read_stream_session_bitrate_result(0, 11, got, 3));
    result.bitrate_state = "pending";
    ASSERT_TRUE(write_stream_session_settings_file(stream_session_bitrate_result_path(50, 11, 3),
                                                   client::encode_stream_settings(result)));
    EXPECT_FALSE(read_stream_session_bitrate_result(50, 11, got, 3));

    const auto a = client::next_bitrate_operation_serial();
    const auto b = client::next_bitrate_operation_serial();
    EXPECT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace tolm
