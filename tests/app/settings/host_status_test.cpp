#include "app/settings/records/host_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/settings/state_files/host_child_status.h"
#include "app/settings/temp_state_dir.h"

namespace tolm::host {
namespace {

TEST(HostStatusRecord, DefaultsAndMove) {
    HostStatus s;
    EXPECT_EQ(s.pen_backend, "Native OS pen");
    EXPECT_EQ(s.capture_permission, "unknown");
    EXPECT_EQ(s.audio_permission, "unknown");
    EXPECT_EQ(s.input_permission, "unknown");
    EXPECT_EQ(s.audio_codec, "opus");
    EXPECT_EQ(s.audio_passthrough, "unsupported:opus-only");
    EXPECT_EQ(s.diagnostics.encoder_preset, "p1");
    EXPECT_EQ(s.support_error.code, SupportError::none);
    EXPECT_EQ(s.support_error.for_detail(s.last_error), SupportError::none);
    for (const auto& slot : s.input_clients) {
        EXPECT_FALSE(slot.connected);
        EXPECT_EQ(slot.display_index, 255);
        EXPECT_EQ(slot.kind, 0);
    }

    s.remote_id = "123456789";
    s.security_events.push_back({1, "ab", "", "", "", "", false, false});
    s.quic_connected = true;
    HostStatus copy = s;
    EXPECT_TRUE(copy.quic_connected.load());
    HostStatus moved = std::move(s);
    EXPECT_EQ(moved.remote_id, "123456789");
    EXPECT_TRUE(s.remote_id.empty());
    EXPECT_TRUE(s.security_events.empty());
    EXPECT_TRUE(s.quic_connected.load()) << "the source's flag stays";
}

HostStatus busy_status() {
    HostStatus s;
    s.sharing = true;
    s.registered = true;
    s.connected_clients = 2;
    s.remote_id = "123 \"456\" \\789";
    s.last_error = "quic handshake timed out token=abc";
    s.pending_connection_approval_id = "appr-1";
    s.quic_connected = true;
    s.diagnostics.media_retiring = true;
    s.diagnostics.media_retirement_ms = 1234;
    auto& c = s.input_clients[2];
    c.connected = true;
    c.generation = 42;
    c.port = 50001;
    c.access_5 = true;
    c.client_label = "Alice\nLaptop";
    c.computer_name = "alice-pc";
    c.tablet_selected = true;
    c.keyboard_events = 99;
    c.identity_fingerprint = "00ff";
    return s;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostChildStatusFile, VersionsFollowTheFeaturesUsed) {
    test::TempStateDir state;
    const auto path = state.path() / "host-child-1.status";
    HostStatus s;
    ASSERT_TRUE(app::write_host_child_status(path, s));
    auto text = read_text(path);
    const auto header = text.substr(0, text.find('\n'));
    EXPECT_EQ(header.substr(0, 3), "10 ");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9) << "header and eight slots";

    s.remote_input_blocked = true;
    ASSERT_TRUE(app::write_host_child_status(path, s));
    EXPECT_EQ(read_text(path).substr(0, 3), "11 ");
    s.security_event_sequence = 1;
    s.security_events.push_back({1, "ab", "", "", "", "", false, false});
    ASSERT_TRUE(app::write_host_child_status(path, s));
    EXPECT_EQ(read_text(path).substr(0, 3), "12 ");
    s.security_events[0].group_notice = true;
    ASSERT_TRUE(app::write_host_child_status(path, s));
    EXPECT_EQ(read_text(path).substr(0, 3), "14 ");
    s.direct_mcp_sessions.push_back({"sess", "lease"});
    ASSERT_TRUE(app::write_host_child_status(path, s));
    EXPECT_EQ(read_text(path).substr(0, 3), "16 ");
    HostStatus back;
    ASSERT_TRUE(app::read_host_child_status(path, back));
    EXPECT_EQ(back.direct_mcp_sessions, s.direct_mcp_sessions);
    EXPECT_TRUE(back.security_events[0].group_notice);

    s.security_events[0].force_notice = true;
    s.security_events[0].group_notice = false;
    EXPECT_FALSE(app::write_host_child_status(path, s));
    s.security_events.assign(65, {1, "ab", "", "", "", "", false, false});
    const auto before = read_text(path);
    EXPECT_FALSE(app::write_host_child_status(path, s));
    EXPECT_EQ(read_text(path), before) << "a refused status leaves the old file";
    EXPECT_TRUE(app::write_host_child_status("", s));
}

TEST(HostChildStatusFile, WrittenByOneProcessReadByAnother) {
    test::TempStateDir state;
    const auto path = state.path() / "host-child-2.status";
    const pid_t child = ::fork();
    if (child == 0) ::_exit(app::write_host_child_status(path, busy_status()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    HostStatus back;
    ASSERT_TRUE(app::read_host_child_status(path, back));
    const auto expected = busy_status();
    EXPECT_TRUE(back.sharing);
    EXPECT_EQ(back.remote_id, expected.remote_id);
    EXPECT_EQ(back.last_error, "[ERR-2004] quic handshake timed out token=[redacted]");
    EXPECT_EQ(back.pending_connection_approval_id, "appr-1");
    EXPECT_TRUE(back.quic_connected.load());
    EXPECT_EQ(back.diagnostics.media_retirement_ms, 1234u);
    const auto& c = back.input_clients[2];
    EXPECT_TRUE(c.connected && c.access_5 && c.tablet_selected);
    EXPECT_EQ(c.generation, 42u);
    EXPECT_EQ(c.port, 50001);
    EXPECT_EQ(c.client_label, "Alice\nLaptop");
    EXPECT_EQ(c.computer_name, "alice-pc");
    EXPECT_EQ(c.keyboard_events, 99u);
    EXPECT_EQ(c.identity_fingerprint, "00ff");
}

TEST(HostChildStatusFile, ReaderRefusesBadFiles) {
    test::TempStateDir state;
    const auto path = state.path() / "s.status";
    const std::string slot = "0 0 0 255 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    auto slots = [&](const std::string& first) {
        std::string text = first + "\n";
        for (int i = 1; i < 8; ++i) text += slot + "\n";
        return text;
    };
    HostStatus kept;
    kept.remote_id = "keep";
    const std::string bad[] = {
        "17 1 1 0 \"\" \"\"\n",
        "3 1 1 9 \"r\" \"\" 0 0 0 \"\" \"\"\n",
        "5 1 1 0 \"\" \"\" 0 0 0 \"\" \"\" 0 \"\" 0\n" +
            slots("1 0 0 255 0 0 0 0 0 0 0 0 0 0 0 0 0 0"),
        "5 1 1 0 \"\" \"\" 0 0 0 \"\" \"\" 0 \"\" 0\n" +
            slots("0 0 0 256 0 0 0 0 0 0 0 0 0 0 0 0 0 0"),
        "3 1 1 0 \"unterminated 0 0 0 \"\" \"\"\n",
    };
    for (const auto& text : bad) {
        std::ofstream(path) << text;
        EXPECT_FALSE(app::read_host_child_status(path, kept)) << text.substr(0, 40);
        EXPECT_EQ(kept.remote_id, "keep");
    }
    std::ofstream(path) << "3 1 0 1 \"r\" \"[ERR-0001] x\" 1 0 1 \"a\" \"b\"\n";
    ASSERT_TRUE(app::read_host_child_status(path, kept));
    EXPECT_FALSE(kept.sharing) << "not registered, not sharing";
    EXPECT_TRUE(kept.audio_ready && kept.echo_cancel_active);
    EXPECT_EQ(kept.pen_backend, "Native OS pen") << "later fields keep their initial values";

    HostStatus events;
    events.security_event_sequence = 5;
    events.security_events = {{3, "ab", "", "", "", "", false, false},
                              {3, "cd", "", "", "", "", false, false}};
    ASSERT_TRUE(app::write_host_child_status(path, events));
    EXPECT_FALSE(app::read_host_child_status(path, kept)) << "sequences must increase";
    events.security_events = {{6, "ab", "", "", "", "", false, false}};
    ASSERT_TRUE(app::write_host_child_status(path, events));
    EXPECT_FALSE(app::read_host_child_status(path, kept)) << "beyond the sequence counter";
    events.security_events = {{5, "AB", "", "", "", "", false, false}};
    ASSERT_TRUE(app::write_host_child_status(path, events));
    EXPECT_FALSE(app::read_host_child_status(path, kept)) << "upper-case fingerprint";
    events.security_events.clear();
    events.input_clients[0] = {};
    events.input_clients[0].connected = true;
    events.input_clients[0].generation = 1;
    events.input_clients[0].kind = 5;
    ASSERT_TRUE(app::write_host_child_status(path, events));
    EXPECT_FALSE(app::read_host_child_status(path, kept)) << "kind 5";
}

}  // namespace
}  // namespace tolm::host
