#include "host/service/status_text.h"

#include <gtest/gtest.h>

#include "host/service/status_figures.h"

namespace tolm::host::testing {
namespace {

// The whole line of a host that never started.
const std::string kFreshLine = "";

// The value of one field ("key=" up to the next " | "), or "<absent>".
std::string field(const std::string& line, const std::string& key) {
    const std::string marker = " | " + key;
    const auto at = line.find(marker);
    if (at == std::string::npos) return "<absent>";
    const auto begin = at + marker.size();
    const auto end = line.find(" | ", begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::size_t count_of(const std::string& line, const std::string& text) {
    std::size_t count = 0;
    for (auto at = line.find(text); at != std::string::npos; at = line.find(text, at + 1)) ++count;
    return count;
}

void set_figures(HostStatus& status, const std::string& label,
                 std::initializer_list<std::uint64_t> values) {
    std::size_t i = 0;
    for (auto v : values) status_figure_slot(status, label, i++) = v;
}

class StatusTextTest : public ::testing::Test {
  protected:
    std::string line() const { return format_host_status_text(config, status); }
    HostConfig config;
    HostStatus status;
};

TEST_F(StatusTextTest, FreshHostGoldenLine) {
    EXPECT_EQ(line(), kFreshLine);
}

TEST_F(StatusTextTest, FreshHostEdgeFields) {
    const std::string l = line();
    EXPECT_TRUE(l.starts_with("Host sharing OFF | registered=no | capture=off | "
                              "capturePerm=unknown/fatal | encoder=off | encCaps=unknown | "
                              "edisp=0/inactive/hdr:0/0/nometa/off | "))
        << l;
    EXPECT_EQ(field(l, "abrClients="), "none");
    EXPECT_EQ(field(l, "errorCode="), "<absent>");
    EXPECT_EQ(field(l, "last="), "<absent>");
    EXPECT_EQ(count_of(l, " | reconcile=0/0/0/0us"), 2u);
    EXPECT_EQ(field(l, "listen="), "48000/0/0/0");
}

TEST_F(StatusTextTest, BackendTextsAndReadyFlags) {
    struct Row {
        const char* why;
        void (*set)(HostStatus&);
        const char* key;
        const char* value;
    };
    const Row rows[] = {
        {"capture ready, empty backend", [](HostStatus& s) { s.capture_ready = true; }, "capture=",
         ""},
        {"capture not ready with a backend text",
         [](HostStatus& s) { s.capture_backend = "x11-shm"; }, "capture=", "off"},
        {"capture recoverable",
         [](HostStatus& s) {
             s.capture_permission = "permission-denied";
             status_figure_slot(s, "capturePerm", 0) = 1;
         },
         "capturePerm=", "permission-denied/recoverable"},
        {"empty permission reads unknown", [](HostStatus& s) { s.capture_permission.clear(); },
         "capturePerm=", "unknown/fatal"},
        {"microphone not ready with a text", [](HostStatus& s) { s.microphone = "pulse-null"; },
         "mic=", "pulse-null/0/0/0"},
        {"microphone neither", [](HostStatus&) {}, "mic=", "off/0/0/0"},
        {"pcm_s16 backend wins over the codec",
         [](HostStatus& s) {
             s.audio_backend = "pulse pcm_s16 loop";
             s.audio_codec = "opus";
         },
         "audioCodec=", "pcm_s16"},
        {"empty codec reads opus", [](HostStatus& s) { s.audio_codec.clear(); }, "audioCodec=",
         "opus"},
        {"opus-only policy with pcm_s16",
         [](HostStatus& s) { s.audio_backend = "pcm_s16"; }, "audioPass=",
         "experimental:pcm-s16"},
        {"opus-only policy with opus", [](HostStatus&) {}, "audioPass=", "unsupported:opus-only"},
        {"pass-through supported",
         [](HostStatus& s) { status_figure_slot(s, "audioPass", 0) = 1; }, "audioPass=", "on"},
        {"lower-case hexadecimal listener codes",
         [](HostStatus& s) {
             status_figure_slot(s, "budlisten", 9) = 10;
             status_figure_slot(s, "budlisten", 10) = 10;
             status_figure_slot(s, "budlisten", 11) = 0xBEEF;
         },
         "budlisten=", "0/drop=0/stun=0,0/accept=0,0,0/proc=0,0/last=0xa/reject=10/0xbeef"},
        {"upper-case padded input magic",
         [](HostStatus& s) { status_figure_slot(s, "inputMagic", 0) = 10; }, "inputMagic=",
         "0x0000000A"},
        {"bound port wins over the configured one", [](HostStatus& s) { s.bound_udp_port = 48003; },
         "listen=", "48003/0/0/0"},
        {"certificate cut to 12", [](HostStatus& s) { s.certificate_state = "0123456789abcdef"; },
         "cert=", "0123456789ab"},
        {"short certificate whole", [](HostStatus& s) { s.certificate_state = "abcde"; }, "cert=",
         "abcde"},
        {"u8 figures print as numbers",
         [](HostStatus& s) { set_figures(s, "vcaps", {65, 300}); }, "vcaps=", "65/44/none"},
        {"widths cut what does not fit", [](HostStatus& s) { set_figures(s, "stream", {65536 + 7, 2}); },
         "stream=", "7x2"},
        {"diagnostic path failed",
         [](HostStatus& s) { set_figures(s, "buddiag", {1, 0, 5000}); }, "buddiag=",
         "failed/5000/0/0/0/0"},
        {"flush sum", [](HostStatus& s) { set_figures(s, "budfbflush", {1, 2, 3, 4, 5}); },
         "budfbflush=", "1/2/3/4/5/15"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        HostStatus s;
        row.set(s);
        EXPECT_EQ(field(format_host_status_text(config, s), row.key), row.value);
    }
}

TEST_F(StatusTextTest, NetworkEstimatesOnlyWhileValid) {
    const std::string without = line();
    set_figures(status, "qnet", {1, 2, 3, 4, 1});
    set_figures(status, "qnetx", {5, 6, 7, 8, 0});
    std::string l = line();
    EXPECT_EQ(field(l, "qnet="), "1/2/3/4");
    EXPECT_EQ(field(l, "qnetx="), "<absent>");
    EXPECT_EQ(l.substr(0, l.find(" | qnet=")) + l.substr(l.find(" | bud=")), without);
    status_figure_slot(status, "qnetx", 4) = 1;
    l = line();
    EXPECT_NE(l.find(" | qfull=0 | qnet=1/2/3/4 | qnetx=5/6/7/8 | bud=unknown/"), std::string::npos)
        << l;
}

TEST_F(StatusTextTest, PerClientListInSlotOrder) {
    status.input_clients[1].connected = true;                 // slot 2
    status_figure_slot(status, "abrClients", 4 * 17 + 5) = 9;  // slot 5: a bitrate session
    status_figure_slot(status, "abrClients", 1 * 17 + 0) = 8000;
    status_figure_slot(status, "abrClients", 1 * 17 + 12) = 7000;
    status_figure_slot(status, "abrClients", 1 * 17 + 16) = 4;
    EXPECT_EQ(field(line(), "abrClients="),
              "2:8000/0/0/0/0/0/bud=0/0/0/d=0/0/low=0/suggest=7000/aud=0,0,0,4,"
              "5:0/0/0/0/0/9/bud=0/0/0/d=0/0/low=0/suggest=0/aud=0,0,0,0");
}

TEST_F(StatusTextTest, LastErrorAndItsCode) {
    status.last_error = "Host registration failed: HTTP 500";
    std::string l = line();
    EXPECT_EQ(field(l, "errorCode="), "ERR-1003");
    EXPECT_TRUE(l.ends_with(" | last=Host registration failed: HTTP 500")) << l;

    // The record's code is the hint only for exactly its own text.
    status.last_error = "HOST_ALREADY_RUNNING: another host owns this computer";
    status.support_error.record(SupportError::host_startup, status.last_error);
    EXPECT_EQ(field(line(), "errorCode="), "ERR-5006");
    status.support_error.record(SupportError::host_startup, "something else");
    l = line();
    EXPECT_EQ(field(l, "errorCode="), "<absent>");
    EXPECT_EQ(field(l, "last="), "HOST_ALREADY_RUNNING: another host owns this computer");
}

}  // namespace
}  // namespace tolm::host::testing
