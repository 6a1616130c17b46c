#include "host/service/status_text.h"

#include <gtest/gtest.h>

#include "host/service/status_figures.h"

namespace tolm::host::testing {
namespace {

// The whole line of a host that never started.
const std::string kFreshLine =
    "Host sharing OFF | registered=no | capture=off | capturePerm=unknown/fatal | encoder=off"
    " | encCaps=unknown | edisp=0/inactive/hdr:0/0/nometa/off"
    " | sdispHdr=nometa/off/disabled/blob:0/changes:0/max:0 | edispGuard=noenum/ok/hdr-ok"
    " | encHdr=nometa/0/0/blob:0/changes:0/refresh:0/fail:0 | chroma=4:2:0 | vcaps=0/0/none"
    " | dmode=unknown/unknown | reconcile=0/0/0/0us | tprof=bud | quic=idle"
    " | clients=0/0/staleClose=0 | rsvlst=off/0/0/0/0/0/0 | captured=0 | encoded=0"
    " | hwcap=0/0/0/0 | vfpsm=0/0/0 | venc=0/0us | veq=0/0/0us | mw=0/0/0/0us"
    " | vsend=0/0/0/0/0/0us | vtcb=0/0us | bitrate_apply=0/0 failures=0 via= | vtprops=0/0/0"
    " | encoder_config={} | sockpressure=0/0/0/0us | vnet=0/0/0/0/0/0/0us | vlat=0/0/0/0us"
    " | elat=0/0/0/0us"
    " | vworkers=0/0/0/0/0 retired=0 mediaRetiring=0 mediaRetirementStalled=0 mediaRetirementMs=0 "
    "displayRetired=0 overviewRetired=0"
    " | wakecoal=0/0/0 | vfanout=0/0/0/0/0/0/0 | vfanwrk=0/0/0 | vbuf=0/0/0/0/0/0"
    " | venct=0/0/0/0/0us | venctmax=0/0/0/0/0us | venctavg=0/0/0/0/0us | videoPackets=0"
    " | videoSent=0/0 | videoFail=0 | vbpdrop=0/0/0/0/0 | vsenderdrop=0/0"
    " | vsenderdropage=0/0/0us | vrfi=0/0 | vqfull=0/0 | vhandoff=0/0 | vbatch=0/0"
    " | vburst=0/0/0 | vpdropq=0/0 | simloss=0 | expdrop=0 | ctrldrop=0 | q=0/0/0/0"
    " | qsend=0/0 | qfail=0/0/0 | qfull=0 | bud=unknown/0/0/0/0/0 | budbypass=no"
    " | budmeta=0/0/0 | budalias=0 | budpeers=0/0/rebind=0/caprej=0/probe=0/probeReject=0"
    " | budcid=0/0/retired=0/rotate=0/insertFail=0 | budlive=0/0/0us"
    " | budpolldr=0/cb=0/0us/warn=0/proc=0/0us/warn=0/cap=0/passcap=0"
    " | budlisten=0/drop=0/stun=0,0/accept=0,0,0/proc=0,0/last=0x0/reject=0/0x0"
    " | budbatch=0/0/0 | buduso=0/0/0 | budcoal=0/0/0/0/0/0/0/0 | budcoalsave=0/0"
    " | budseqsave=0/0 | budsendpath=0/0/0/0"
    " | budlock=0/0/p95=0/0/avg=0/0/n=0/0/warn=0/0/peer=0/0/0/0/0us | budtstamp=0/0"
    " | idr=0/0/0 qidr=0/0/0/0/0 | dgramMailboxDrop=0 | buddiag=off/0/0/0/0/0"
    " | budack=0/0/0/0 | budrel=off/0/0/0/0/pending=0/timeout=0/bp=0/expired=0/ord=0,0,0,0"
    " | budrelwin=0/0/sbp=0/rbp=0/probe=0/adv=0"
    " | buddiaglane=0/0/0/0/0:0/0/0/0/0:0/0/0/0/0:0/0/0/0/0 | budmedia=bridge/0/0"
    " | budprod=off/0/0/0/0 | budic=off/0/0/0/0 | audio=off | audioPerm=unknown/fatal"
    " | audioCaps=unknown | audioCodec=opus | audioPass=unsupported:opus-only | audioDred=off"
    " | mic=off/0/0/0 | micw=0/0/0/0us | aec=off/0/0us | input=off | inputCaps=unknown"
    " | inputPerm=unknown/fatal | gamepadInject=off | vusb=off | audioFrames=0"
    " | audioCfg=0/0/0ms | audioLane=0/0/0/0/0 | audioQ=0/0/0/0/0 | audioPace=0/0/0"
    " | ownerlock=0/0/0us | ownerlockdrop=0/0 | inputPackets=0 | inputRt=0 | inputRel=0"
    " | inputKbd=0 | inputMouseP=0 | inputCtl=0 | inputCtlCache=0 | inputCtlInject=0/0"
    " | inputUsb=0/0/0/0 | inputBad=0 | inputUnhandled=0 | inputBlocked=0 | inputCoal=0"
    " | inputFail=0 | inputRelease=0/0 | inputlat=0/0/0us | inputlatp=0/0us"
    " | inputcap=0/0/0us | inputMagic=0x00000000 | ctrl=0 | cpos=0/0/0/0 | cmove=0/0"
    " | conly=0 | cpump=0/0/0 | cshape=0/0/0/0 | abr=0/0/0 | encbudget=0/0/0/0 | abrloss=0/0"
    " | localbp=0/0/0 | budfb=0/0/0/0/0/0/0/0/0/0/0/0/0/0 | budfbflush=0/0/0/0/0/0"
    " | abrClients=none | gamecb=0 | stream=0x0 | fps=60 | fec=10/0"
    " | present=0/0us q=0 drop=0 int=0us pressure=0 bypass=0 | tool=0/0/0"
    " | listen=48000/0/0/0 | drestore=0/0/0/idle/clear | dhdr=0/0/0 | reconcile=0/0/0/0us"
    " | upnp=off | mdns=off | p2p=lan/unknown/0ms | pair=unknown/idle/0ms | refresh=0/0"
    " | punchPlan=single/0/0 | peer=none/0/0/active=0/0 | cert=none | heartbeats=0"
    " | hb=unknown/0/0/0/0/0/0/0";

// The line of a registered host streaming to one client.
const std::string kPopulatedLine =
    "Host sharing ON | registered=yes | capture=x11-shm | capturePerm=ok/ok | encoder=x264"
    " | encCaps=h264 | edisp=2/active/hdr:1/1/meta/supported"
    " | sdispHdr=nometa/off/disabled/blob:0/changes:0/max:0 | edispGuard=noenum/ok/hdr-ok"
    " | encHdr=nometa/0/0/blob:0/changes:0/refresh:0/fail:0 | chroma=4:2:0 | vcaps=0/0/none"
    " | dmode=unknown/unknown | reconcile=0/0/0/0us | tprof=bud | quic=connected"
    " | clients=1/2/staleClose=3 | rsvlst=off/0/0/0/0/0/0 | captured=600 | encoded=598"
    " | hwcap=0/0/0/0 | vfpsm=59940/59900/59880 | venc=0/0us | veq=0/0/0us | mw=0/0/0/0us"
    " | vsend=0/0/0/0/0/0us | vtcb=0/0us | bitrate_apply=0/0 failures=0 via= | vtprops=0/0/0"
    " | encoder_config={} | sockpressure=0/0/0/0us | vnet=0/0/0/0/0/0/0us | vlat=0/0/0/0us"
    " | elat=0/0/0/0us"
    " | vworkers=0/0/0/0/0 retired=0 mediaRetiring=0 mediaRetirementStalled=0 mediaRetirementMs=0 "
    "displayRetired=0 overviewRetired=0"
    " | wakecoal=0/0/0 | vfanout=0/0/0/0/0/0/0 | vfanwrk=0/0/0 | vbuf=0/0/0/0/0/0"
    " | venct=0/0/0/0/0us | venctmax=0/0/0/0/0us | venctavg=0/0/0/0/0us | videoPackets=0"
    " | videoSent=0/0 | videoFail=0 | vbpdrop=0/0/0/0/0 | vsenderdrop=0/0"
    " | vsenderdropage=0/0/0us | vrfi=0/0 | vqfull=0/0 | vhandoff=0/0 | vbatch=0/0"
    " | vburst=0/0/0 | vpdropq=0/0 | simloss=0 | expdrop=0 | ctrldrop=0 | q=0/0/0/0"
    " | qsend=0/0 | qfail=0/0/0 | qfull=0 | bud=unknown/0/0/0/0/0 | budbypass=no"
    " | budmeta=0/0/0 | budalias=0 | budpeers=0/0/rebind=0/caprej=0/probe=0/probeReject=0"
    " | budcid=0/0/retired=0/rotate=0/insertFail=0 | budlive=0/0/0us"
    " | budpolldr=0/cb=0/0us/warn=0/proc=0/0us/warn=0/cap=0/passcap=0"
    " | budlisten=0/drop=0/stun=0,0/accept=0,0,0/proc=0,0/last=0x0/reject=0/0x0"
    " | budbatch=0/0/0 | buduso=0/0/0 | budcoal=0/0/0/0/0/0/0/0 | budcoalsave=0/0"
    " | budseqsave=0/0 | budsendpath=0/0/0/0"
    " | budlock=0/0/p95=0/0/avg=0/0/n=0/0/warn=0/0/peer=0/0/0/0/0us | budtstamp=0/0"
    " | idr=0/0/0 qidr=0/0/0/0/0 | dgramMailboxDrop=0 | buddiag=off/0/0/0/0/0"
    " | budack=0/0/0/0 | budrel=off/0/0/0/0/pending=0/timeout=0/bp=0/expired=0/ord=0,0,0,0"
    " | budrelwin=0/0/sbp=0/rbp=0/probe=0/adv=0"
    " | buddiaglane=0/0/0/0/0:0/0/0/0/0:0/0/0/0/0:0/0/0/0/0 | budmedia=bridge/0/0"
    " | budprod=off/0/0/0/0 | budic=off/0/0/0/0 | audio=pulse | audioPerm=unknown/ok"
    " | audioCaps=unknown | audioCodec=opus | audioPass=unsupported:opus-only | audioDred=off"
    " | mic=off/0/0/0 | micw=0/0/0/0us | aec=off/0/0us | input=xtest | inputCaps=unknown"
    " | inputPerm=unknown/ok | gamepadInject=off | vusb=off | audioFrames=0"
    " | audioCfg=0/0/0ms | audioLane=0/0/0/0/0 | audioQ=0/0/0/0/0 | audioPace=0/0/0"
    " | ownerlock=0/0/0us | ownerlockdrop=0/0 | inputPackets=0 | inputRt=0 | inputRel=0"
    " | inputKbd=0 | inputMouseP=0 | inputCtl=0 | inputCtlCache=0 | inputCtlInject=0/0"
    " | inputUsb=0/0/0/0 | inputBad=0 | inputUnhandled=0 | inputBlocked=0 | inputCoal=0"
    " | inputFail=0 | inputRelease=0/0 | inputlat=0/0/0us | inputlatp=0/0us"
    " | inputcap=0/0/0us | inputMagic=0x00000000 | ctrl=0 | cpos=0/0/0/0 | cmove=0/0"
    " | conly=0 | cpump=0/0/0 | cshape=0/0/0/0 | abr=8000/7500/2 | encbudget=0/0/0/0"
    " | abrloss=0/0 | localbp=0/0/0 | budfb=0/0/0/0/0/0/0/0/0/0/0/0/0/0"
    " | budfbflush=0/0/0/0/0/0"
    " | abrClients=1:0/0/0/0/0/0/bud=0/0/0/d=0/0/low=0/suggest=0/aud=0,0,0,0 | gamecb=0"
    " | stream=1920x1080 | fps=60 | fec=10/0"
    " | present=0/0us q=0 drop=0 int=0us pressure=0 bypass=0 | tool=0/0/0"
    " | listen=48001/1/0/0 | drestore=0/0/0/idle/clear | dhdr=0/0/0 | reconcile=0/0/0/0us"
    " | upnp=on | mdns=on | p2p=203.0.113.7:48001/direct/0ms | pair=unknown/idle/0ms"
    " | refresh=0/0 | punchPlan=single/0/0 | peer=none/0/0/active=0/0 | cert=3f9a0c5e7d21"
    " | heartbeats=12 | hb=mqtt/0/0/0/0/0/0/0 | errorCode=ERR-1003"
    " | last=Host registration failed: HTTP 503";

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

TEST_F(StatusTextTest, PopulatedStatusGoldenLine) {
    status.sharing = status.registered = true;
    status.capture_ready = status.encoder_ready = status.audio_ready = status.input_ready = true;
    status.capture_backend = "x11-shm";
    status.capture_permission = "ok";
    status.encoder_backend = "x264";
    status.encoder_capabilities = "h264";
    status.audio_backend = "pulse";
    status.input_backend = "xtest";
    status.quic_connected = true;
    status.connected_clients = 1;
    status.client_counter = 2;
    status.stale_closes = 3;
    status.input_clients[0].connected = true;
    status.bound_udp_port = 48001;
    status.public_address = "203.0.113.7";
    status.public_port = 48001;
    status.p2p_route_detail = "direct";
    status.certificate_state = "3f9a0c5e7d21b8c4";
    status.heartbeat_state = "mqtt";
    status.mqtt_heartbeats_sent = 12;
    status.mdns_active = true;
    status.upnp_active = true;
    set_figures(status, "edisp", {2, 1, 1, 1, 1, 1});
    set_figures(status, "captured", {600});
    set_figures(status, "encoded", {598});
    set_figures(status, "vfpsm", {59940, 59900, 59880});
    set_figures(status, "abr", {8000, 7500, 2});
    set_figures(status, "stream", {1920, 1080});
    set_figures(status, "listen", {0, 1, 0, 0});
    status.last_error = "Host registration failed: HTTP 503";
    EXPECT_EQ(line(), kPopulatedLine);
}

TEST_F(StatusTextTest, FreshHostEdgeFields) {
    const std::string l = line();
    EXPECT_TRUE(
        l.starts_with("Host sharing OFF | registered=no | capture=off | "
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
        {"capture ready, empty backend", [](HostStatus& s) { s.capture_ready = true; },
         "capture=", ""},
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
        {"empty codec reads opus", [](HostStatus& s) { s.audio_codec.clear(); },
         "audioCodec=", "opus"},
        {"opus-only policy with pcm_s16", [](HostStatus& s) { s.audio_backend = "pcm_s16"; },
         "audioPass=", "experimental:pcm-s16"},
        {"opus-only policy with opus", [](HostStatus&) {}, "audioPass=", "unsupported:opus-only"},
        {"pass-through supported", [](HostStatus& s) { status_figure_slot(s, "audioPass", 0) = 1; },
         "audioPass=", "on"},
        {"lower-case hexadecimal listener codes",
         [](HostStatus& s) {
             status_figure_slot(s, "budlisten", 9) = 10;
             status_figure_slot(s, "budlisten", 10) = 10;
             status_figure_slot(s, "budlisten", 11) = 0xBEEF;
         },
         "budlisten=", "0/drop=0/stun=0,0/accept=0,0,0/proc=0,0/last=0xa/reject=10/0xbeef"},
        {"upper-case padded input magic",
         [](HostStatus& s) { status_figure_slot(s, "inputMagic", 0) = 10; },
         "inputMagic=", "0x0000000A"},
        {"bound port wins over the configured one", [](HostStatus& s) { s.bound_udp_port = 48003; },
         "listen=", "48003/0/0/0"},
        {"certificate cut to 12", [](HostStatus& s) { s.certificate_state = "0123456789abcdef"; },
         "cert=", "0123456789ab"},
        {"short certificate whole", [](HostStatus& s) { s.certificate_state = "abcde"; },
         "cert=", "abcde"},
        {"u8 figures print as numbers",
         [](HostStatus& s) {
             set_figures(s, "vcaps", {65, 300});
         },
         "vcaps=", "65/44/none"},
        {"widths cut what does not fit",
         [](HostStatus& s) {
             set_figures(s, "stream", {65536 + 7, 2});
         },
         "stream=", "7x2"},
        {"diagnostic path failed",
         [](HostStatus& s) {
             set_figures(s, "buddiag", {1, 0, 5000});
         },
         "buddiag=", "failed/5000/0/0/0/0"},
        {"flush sum",
         [](HostStatus& s) {
             set_figures(s, "budfbflush", {1, 2, 3, 4, 5});
         },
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
    status.input_clients[1].connected = true;                  // slot 2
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

namespace tolm::host::testing {
namespace {

std::map<std::string, std::size_t> label_sizes(const HostStatus& status) {
    std::map<std::string, std::size_t> sizes;
    for (const auto& [label, values] : status.diagnostics.figures) sizes[label] = values.size();
    return sizes;
}

TEST(StatusFigures, ReservedLabelsLeaveTheLineAsItWasAndHoldEveryValue) {
    HostConfig config;
    HostStatus status;
    status_figure_slot(status, "captured", 0) = 5;
    reserve_host_status_figures(status);
    EXPECT_EQ(status_figure(status, "captured", 0), 5u);
    status_figure_slot(status, "captured", 0) = 0;
    EXPECT_EQ(format_host_status_text(config, status), kFreshLine);

    // Writing every value the line prints never adds a label or grows one:
    // a line built meanwhile on another thread reads a stable structure.
    const auto before = label_sizes(status);
    for (auto& [label, values] : status.diagnostics.figures)
        for (std::size_t i = 0; i < values.size(); ++i) status_figure_slot(status, label, i) = 1;
    format_host_status_text(config, status);
    EXPECT_EQ(label_sizes(status), before);
    // A figure read beyond its label's reserved values would print 0 where
    // its neighbours print 1 (the named fields are set to 1 as well).
    status.connected_clients = 1;
    status.client_counter = status.stale_closes = 1;
    status.stun_refresh_count = status.route_change_count = 1;
    status.punch_retry_count = status.punch_max_retries = 1;
    const std::string line = format_host_status_text(config, status);
    for (auto at = line.find("/0"); at != std::string::npos; at = line.find("/0", at + 1)) {
        const char next = at + 2 < line.size() ? line[at + 2] : ' ';
        EXPECT_TRUE(next == 'x' || (next >= '0' && next <= '9'))
            << "a zero at " << line.substr(at > 60 ? at - 60 : 0, 80);
    }
}

}  // namespace
}  // namespace tolm::host::testing
