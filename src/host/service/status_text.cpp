#include "host/service/status_text.h"

#include <cstdio>
#include <initializer_list>

#include "host/service/status_figures.h"
#include "host/service/status_platform_fields.h"

namespace tolm::host {
namespace {

enum class W { u8, u16, u32, u64 };

std::uint64_t narrow(std::uint64_t value, W width) {
    switch (width) {
        case W::u8:
            return static_cast<std::uint8_t>(value);
        case W::u16:
            return static_cast<std::uint16_t>(value);
        case W::u32:
            return static_cast<std::uint32_t>(value);
        case W::u64:
            return value;
    }
    return value;
}

const std::string& or_default(const std::string& text, const std::string& fallback) {
    return text.empty() ? fallback : text;
}

// Builds the line left to right; a value printed from a figure keeps the
// width of the field it stands for.
class Line {
  public:
    Line(const HostStatus& status, std::string& out) : s_(status), out_(out) {}

    Line& key(const char* key) {
        out_ += " | ";
        out_ += key;
        return *this;
    }
    Line& text(const std::string& text) {
        out_ += text;
        return *this;
    }
    Line& num(std::uint64_t value) {
        out_ += std::to_string(value);
        return *this;
    }
    Line& choice(bool on, const char* yes, const char* no) {
        out_ += on ? yes : no;
        return *this;
    }
    // One figure of a label.
    Line& fig(const char* label, std::size_t index, W width = W::u64) {
        return num(narrow(status_figure(s_, label, index), width));
    }
    // Figures `first`.. of a label, joined by `separator`, each of its width.
    Line& figs(const char* label, std::size_t first, std::initializer_list<W> widths,
               const char* separator = "/") {
        std::size_t index = first;
        for (W width : widths) {
            if (index != first) out_ += separator;
            fig(label, index++, width);
        }
        return *this;
    }
    Line& figs(const char* label, std::size_t first, std::size_t count, W width = W::u64,
               const char* separator = "/") {
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) out_ += separator;
            fig(label, first + i, width);
        }
        return *this;
    }
    Line& flag(const char* label, std::size_t index) {
        out_ += status_flag(s_, label, index) ? '1' : '0';
        return *this;
    }
    Line& hex(const char* label, std::size_t index) {
        char buffer[16];
        std::snprintf(
            buffer, sizeof buffer, "%x",
            static_cast<unsigned>(static_cast<std::uint32_t>(status_figure(s_, label, index))));
        out_ += buffer;
        return *this;
    }
    // A labelled field made only of figures of the same label and width.
    Line& plain(const char* label, std::size_t count, W width = W::u64, const char* unit = "") {
        key((std::string(label) + "=").c_str());
        figs(label, 0, count, width);
        out_ += unit;
        return *this;
    }

  private:
    const HostStatus& s_;
    std::string& out_;
};

const std::string kUnknown = "unknown";
const std::string kNone = "none";

std::string audio_codec_for_status(const HostStatus& status) {
    if (status.audio_backend.find("pcm_s16") != std::string::npos) return "pcm_s16";
    if (!status.audio_codec.empty()) return status.audio_codec;
    return "opus";
}

const char* permission_outcome(bool ready, bool recoverable) {
    return ready ? "ok" : recoverable ? "recoverable" : "fatal";
}

// Per-client adaptive-bitrate figures, 17 per slot in print order.
constexpr std::size_t kAbrClientFigures = 17;

void append_abr_client(Line& line, std::size_t slot) {
    const std::size_t b = slot * kAbrClientFigures;
    line.num(slot + 1).text(":");
    line.figs("abrClients", b, {W::u32, W::u32, W::u8, W::u8, W::u16, W::u64});
    line.text("/bud=").figs("abrClients", b + 6, {W::u32, W::u64, W::u64});
    line.text("/d=").figs("abrClients", b + 9, {W::u64, W::u64});
    line.text("/low=").fig("abrClients", b + 11, W::u32);
    line.text("/suggest=").fig("abrClients", b + 12, W::u32);
    line.text("/aud=").figs("abrClients", b + 13, 4, W::u64, ",");
}

void append_abr_clients(Line& line, const HostStatus& status) {
    line.key("abrClients=");
    bool any = false;
    for (std::size_t slot = 0; slot < kHostClientSlots; ++slot) {
        const bool session = status_figure(status, "abrClients", slot * kAbrClientFigures + 5) != 0;
        if (!status.input_clients[slot].connected && !session) continue;
        if (any) line.text(",");
        append_abr_client(line, slot);
        any = true;
    }
    if (!any) line.text("none");
}

void append_reconcile(Line& line) {
    line.key("reconcile=").figs("reconcile", 0, 4).text("us");
}

void append_display_and_encoder(Line& line, const HostConfig&, const HostStatus& s,
                                std::string& out) {
    line.key("encCaps=").text(or_default(s.encoder_capabilities, kUnknown));
    line.key("edisp=")
        .fig("edisp", 0, W::u32)
        .text("/")
        .choice(status_flag(s, "edisp", 1), "active", "inactive");
    line.text("/hdr:").figs("edisp", 2, {W::u32, W::u32}).text("/");
    line.choice(status_flag(s, "edisp", 4), "meta", "nometa").text("/");
    line.choice(status_flag(s, "edisp", 5), "supported", "off");
    line.key("sdispHdr=").choice(status_flag(s, "sdispHdr", 0), "meta", "nometa").text("/");
    line.choice(status_flag(s, "sdispHdr", 1), "supported", "off").text("/");
    line.choice(status_flag(s, "sdispHdr", 2), "enabled", "disabled");
    line.text("/blob:").fig("sdispHdr", 3).text("/changes:").fig("sdispHdr", 4, W::u32);
    line.text("/max:").fig("sdispHdr", 5, W::u16);
    line.key("edispGuard=").choice(status_flag(s, "edispGuard", 0), "enum", "noenum").text("/");
    line.choice(status_flag(s, "edispGuard", 1), "blocked", "ok").text("/");
    line.choice(status_flag(s, "edispGuard", 2), "hdr-blocked", "hdr-ok");
    line.key("encHdr=").choice(status_flag(s, "encHdr", 0), "meta", "nometa").text("/");
    line.figs("encHdr", 1, {W::u16, W::u16}).text("/blob:").fig("encHdr", 3);
    line.text("/changes:").fig("encHdr", 4, W::u32).text("/refresh:").fig("encHdr", 5, W::u32);
    line.text("/fail:").fig("encHdr", 6, W::u32);
    append_platform_host_encoder_hdr_status(out, s);
    line.key("chroma=").choice(status_flag(s, "chroma", 0), "4:4:4", "4:2:0");
    line.key("vcaps=").figs("vcaps", 0, {W::u8, W::u8}).text("/");
    line.text(or_default(s.diagnostics.video_capability_text, kNone));
    line.key("dmode=").text(or_default(s.display_mode, kUnknown)).text("/");
    line.text(or_default(s.display_mode_detail, kUnknown));
    append_platform_host_display_mode_status(out, s);
}

void append_video(Line& line, const HostStatus& s, std::string& out) {
    line.key("rsvlst=").choice(s.reserved_client_port_listeners_ready, "ready", "off").text("/");
    line.figs("rsvlst", 0, {W::u64, W::u64, W::u64, W::u64, W::u32, W::u16});
    line.plain("captured", 1).plain("encoded", 1).plain("hwcap", 4);
    append_platform_host_capture_status(out, s);
    line.plain("vfpsm", 3, W::u32).plain("venc", 2, W::u32, "us").plain("veq", 3, W::u32, "us");
    line.plain("mw", 4, W::u32, "us")
        .plain("vsend", 6, W::u32, "us")
        .plain("vtcb", 2, W::u32, "us");
    line.key("bitrate_apply=").figs("bitrate_apply", 0, {W::u32, W::u32});
    if (status_flag(s, "bitrate_apply", 2)) line.text(" pending");
    line.text(" failures=").fig("bitrate_apply", 3).text(" via=");
    line.text(status_label_text(s, "bitrate_apply", 0));
    line.plain("vtprops", 3, W::u32);
    line.key("encoder_config={").text(status_label_text(s, "encoder_config", 0)).text("}");
    line.plain("sockpressure", 4, W::u64, "us").plain("vnet", 7, W::u32, "us");
    line.key("vlat=").figs("vlat", 0, {W::u32, W::u32, W::u32, W::u64}).text("us");
    line.key("elat=").figs("elat", 0, {W::u32, W::u32, W::u32, W::u64}).text("us");
    const auto& d = s.diagnostics;
    line.key("vworkers=").figs("vworkers", 0, {W::u32, W::u32, W::u32, W::u64, W::u64});
    line.text(" retired=").fig("vworkers", 5, W::u32);
    line.text(" mediaRetiring=").choice(d.media_retiring, "1", "0");
    line.text(" mediaRetirementStalled=").choice(d.media_retirement_stalled, "1", "0");
    line.text(" mediaRetirementMs=").num(d.media_retirement_ms);
    line.text(" displayRetired=").fig("vworkers", 6, W::u32);
    line.text(" overviewRetired=").fig("vworkers", 7, W::u32);
    line.plain("wakecoal", 3).plain("vfanout", 7).plain("vfanwrk", 3);
    line.key("vbuf=").figs("vbuf", 0, {W::u64, W::u64, W::u64, W::u64, W::u32, W::u32});
    line.plain("venct", 5, W::u32, "us").plain("venctmax", 5, W::u32, "us");
    line.plain("venctavg", 5, W::u32, "us");
    line.plain("videoPackets", 1).plain("videoSent", 2).plain("videoFail", 1).plain("vbpdrop", 5);
    line.plain("vsenderdrop", 2).plain("vsenderdropage", 3, W::u64, "us").plain("vrfi", 2);
    line.plain("vqfull", 2).plain("vhandoff", 2).plain("vbatch", 2, W::u32);
    line.key("vburst=").figs("vburst", 0, {W::u32, W::u64, W::u64});
    line.plain("vpdropq", 2, W::u32).plain("simloss", 1).plain("expdrop", 1).plain("ctrldrop", 1);
}

void append_transport(Line& line, const HostConfig& config, const HostStatus& s) {
    line.plain("q", 4).plain("qsend", 2).plain("qfail", 3).plain("qfull", 1);
    if (status_flag(s, "qnet", 4))
        line.key("qnet=").figs("qnet", 0, {W::u32, W::u32, W::u64, W::u32});
    if (status_flag(s, "qnetx", 4))
        line.key("qnetx=").figs("qnetx", 0, {W::u32, W::u64, W::u64, W::u64});
    line.key("bud=").text(or_default(s.transport_state, kUnknown));
    for (std::size_t i = 0; i < 5; ++i) line.text("/").fig("bud", i, W::u32);
    line.key("budbypass=").choice(status_flag(s, "budbypass", 0), "yes", "no");
    line.plain("budmeta", 3).plain("budalias", 1);
    line.key("budpeers=").figs("budpeers", 0, {W::u32, W::u32}).text("/rebind=").fig("budpeers", 2);
    line.text("/caprej=").fig("budpeers", 3).text("/probe=").fig("budpeers", 4);
    line.text("/probeReject=").fig("budpeers", 5);
    line.key("budcid=").figs("budcid", 0, 2).text("/retired=").fig("budcid", 2);
    line.text("/rotate=").fig("budcid", 3).text("/insertFail=").fig("budcid", 4);
    line.plain("budlive", 3, W::u64, "us");
    line.key("budpolldr=").fig("budpolldr", 0).text("/cb=").fig("budpolldr", 1).text("/");
    line.fig("budpolldr", 2).text("us/warn=").fig("budpolldr", 3).text("/proc=");
    line.fig("budpolldr", 4).text("/").fig("budpolldr", 5).text("us/warn=").fig("budpolldr", 6);
    line.text("/cap=").fig("budpolldr", 7).text("/passcap=").fig("budpolldr", 8);
    line.key("budlisten=").fig("budlisten", 0).text("/drop=").fig("budlisten", 1);
    line.text("/stun=").figs("budlisten", 2, 2, W::u64, ",");
    line.text("/accept=").figs("budlisten", 4, 3, W::u64, ",");
    line.text("/proc=").figs("budlisten", 7, 2, W::u64, ",");
    line.text("/last=0x").hex("budlisten", 9).text("/reject=").fig("budlisten", 10, W::u32);
    line.text("/0x").hex("budlisten", 11);
    line.plain("budbatch", 3).plain("buduso", 3);
    line.key("budcoal=")
        .figs("budcoal", 0, {W::u64, W::u64, W::u32, W::u64, W::u64, W::u32, W::u64, W::u64});
    line.plain("budcoalsave", 2).plain("budseqsave", 2).plain("budsendpath", 4);
    line.key("budlock=").figs("budlock", 0, 2).text("/p95=").figs("budlock", 2, 2);
    line.text("/avg=").figs("budlock", 4, 2).text("/n=").figs("budlock", 6, 2);
    line.text("/warn=").figs("budlock", 8, 2).text("/peer=");
    line.figs("budlock", 10, {W::u32, W::u32, W::u64, W::u64, W::u64}).text("us");
    line.plain("budtstamp", 2, W::u32);
    line.key("idr=").figs("idr", 0, 3).text(" qidr=").figs("qidr", 0, 5);
    line.plain("dgramMailboxDrop", 1);
    line.key("buddiag=");
    line.text(!status_flag(s, "buddiag", 0)  ? "off"
              : status_flag(s, "buddiag", 1) ? "ready"
                                             : "failed");
    line.text("/").fig("buddiag", 2, W::u16).text("/").figs("buddiag", 3, 4);
    line.key("budack=").figs("budack", 0, {W::u32, W::u64, W::u8, W::u64});
    line.key("budrel=").choice(status_flag(s, "budrel", 0), "on", "off").text("/");
    line.figs("budrel", 1, 4).text("/pending=").fig("budrel", 5).text("/timeout=");
    line.fig("budrel", 6).text("/bp=").fig("budrel", 7).text("/expired=").fig("budrel", 8);
    line.text("/ord=").figs("budrel", 9, 4, W::u64, ",");
    line.key("budrelwin=")
        .figs("budrelwin", 0, 2, W::u32)
        .text("/sbp=")
        .fig("budrelwin", 2, W::u32);
    line.text("/rbp=").fig("budrelwin", 3, W::u32).text("/probe=").fig("budrelwin", 4, W::u32);
    line.text("/adv=").fig("budrelwin", 5, W::u32);
    line.key("buddiaglane=");
    for (std::size_t lane = 0; lane < 4; ++lane) {
        if (lane != 0) line.text(":");
        line.figs("buddiaglane", lane * 5, 5);
    }
    line.key("budmedia=").text(or_default(s.transport_media_state, config.media_path)).text("/");
    line.figs("budmedia", 0, 2);
    line.key("budprod=").choice(status_flag(s, "budprod", 0), "on", "off").text("/");
    line.figs("budprod", 1, 4);
    line.key("budic=")
        .choice(status_flag(s, "budic", 0), "on", "off")
        .text("/")
        .figs("budic", 1, 4);
}

void append_audio(Line& line, const HostConfig& config, const HostStatus& s, std::string& out) {
    const std::string codec = audio_codec_for_status(s);
    line.key("audio=").text(s.audio_ready ? s.audio_backend : "off");
    line.key("audioPerm=").text(or_default(s.audio_permission, kUnknown)).text("/");
    line.text(permission_outcome(s.audio_ready, status_flag(s, "audioPerm", 0)));
    line.key("audioCaps=").text(or_default(s.audio_capabilities, kUnknown));
    line.key("audioCodec=").text(codec);
    line.key("audioPass=");
    if (status_flag(s, "audioPass", 0))
        line.text("on");
    else if (codec == "pcm_s16" && s.audio_passthrough == "unsupported:opus-only")
        line.text("experimental:pcm-s16");
    else
        line.text(s.audio_passthrough);
    line.key("audioDred=");
    line.text(status_flag(s, "audioDred", 0)   ? "on"
              : status_flag(s, "audioDred", 1) ? "cap"
                                               : "off");
    append_platform_host_audio_status(out, s);
    const bool mic = s.microphone_active || !s.microphone.empty();
    line.key("mic=").text(mic ? s.microphone : "off").text("/").figs("mic", 0, 3);
    line.plain("micw", 4, W::u64, "us");
    const bool aec = s.echo_cancel_active || !s.echo_cancel.empty();
    line.key("aec=").text(aec ? s.echo_cancel : "off").text("/").figs("aec", 0, 2).text("us");
    line.key("input=").text(s.input_ready ? s.input_backend : "off");
    line.key("inputCaps=").text(or_default(s.input_capabilities, kUnknown));
    line.key("inputPerm=").text(or_default(s.input_permission, kUnknown)).text("/");
    line.text(permission_outcome(s.input_ready, status_flag(s, "inputPerm", 0)));
    line.key("gamepadInject=").choice(s.gamepad_inject_active, "vigem", "off");
    line.key("vusb=").text(s.usb_devices_active ? s.usb_devices : "off");
    line.plain("audioFrames", 1);
    line.key("audioCfg=").num(config.audio_channels).text("/").fig("audioCfg", 1, W::u8);
    line.text("/").fig("audioCfg", 2, W::u16).text("ms");
    line.plain("audioLane", 5);
    line.key("audioQ=").figs("audioQ", 0, {W::u32, W::u32, W::u32, W::u64, W::u32});
    line.key("audioPace=").figs("audioPace", 0, {W::u64, W::u64, W::u32});
}

void append_input(Line& line, const HostStatus& s) {
    line.plain("ownerlock", 3, W::u64, "us").plain("ownerlockdrop", 2);
    for (const char* label : {"inputPackets", "inputRt", "inputRel", "inputKbd", "inputMouseP",
                              "inputCtl", "inputCtlCache"})
        line.plain(label, 1);
    line.plain("inputCtlInject", 2).plain("inputUsb", 4);
    for (const char* label :
         {"inputBad", "inputUnhandled", "inputBlocked", "inputCoal", "inputFail"})
        line.plain(label, 1);
    line.plain("inputRelease", 2);
    line.key("inputlat=").figs("inputlat", 0, {W::u32, W::u32, W::u64}).text("us");
    line.plain("inputlatp", 2, W::u32, "us").plain("inputcap", 3, W::u32, "us");
    char magic[16];
    std::snprintf(
        magic, sizeof magic, "0x%08X",
        static_cast<unsigned>(static_cast<std::uint32_t>(status_figure(s, "inputMagic", 0))));
    line.key("inputMagic=").text(magic);
    line.plain("ctrl", 1);
    line.key("cpos=").figs("cpos", 0, {W::u64, W::u16, W::u16}).text("/").flag("cpos", 3);
    line.key("cmove=").flag("cmove", 0).text("/").flag("cmove", 1);
    line.plain("conly", 1).plain("cpump", 3).plain("cshape", 4);
}

void append_rates(Line& line, const HostConfig& config, const HostStatus& s) {
    line.key("abr=").figs("abr", 0, {W::u32, W::u32, W::u8});
    line.plain("encbudget", 4, W::u32);
    line.key("abrloss=").figs("abrloss", 0, {W::u8, W::u16});
    line.key("localbp=").figs("localbp", 0, {W::u32, W::u32, W::u16});
    line.key("budfb=").flag("budfb", 0).text("/").figs("budfb", 1, {W::u32, W::u32}).text("/");
    line.figs("budfb", 3, 5).text("/").figs("budfb", 8, 3, W::u32).text("/");
    line.figs("budfb", 11, 3, W::u16);
    std::uint64_t flushes = 0;
    for (std::size_t i = 0; i < 5; ++i) flushes += status_figure(s, "budfbflush", i);
    line.key("budfbflush=").figs("budfbflush", 0, 5).text("/").num(flushes);
    append_abr_clients(line, s);
    line.plain("gamecb", 1);
    line.key("stream=").fig("stream", 0, W::u16).text("x").fig("stream", 1, W::u16);
    line.key("fps=").num(config.fps);
    line.key("fec=").num(config.fec_percent).text("/").fig("fec", 1);
    line.key("present=").fig("present", 0).text("/").fig("present", 1, W::u32).text("us q=");
    line.fig("present", 2, W::u32).text(" drop=").fig("present", 3, W::u32).text(" int=");
    line.fig("present", 4, W::u32).text("us pressure=").fig("present", 5, W::u32);
    line.text(" bypass=").fig("present", 6);
    line.plain("tool", 3);
}

void append_network(Line& line, const HostConfig& config, const HostStatus& s, std::string& out) {
    const std::uint16_t port = s.bound_udp_port != 0 ? s.bound_udp_port : config.listen_port;
    line.key("listen=").num(port).text("/").figs("listen", 1, {W::u8, W::u8, W::u64});
    append_platform_host_virtual_display_packet_status(out, s);
    line.key("drestore=").figs("drestore", 0, 3).text("/");
    line.choice(status_flag(s, "drestore", 3), "armed", "idle").text("/");
    line.choice(status_flag(s, "drestore", 4), "pending", "clear");
    line.plain("dhdr", 3);
    append_platform_host_display_restore_status(out, s);
    append_reconcile(line);
    line.key("upnp=").text(!s.upnp_state.empty() ? s.upnp_state : s.upnp_active ? "on" : "off");
    line.key("mdns=").choice(s.mdns_active, "on", "off");
    line.key("p2p=");
    if (!s.public_address.empty())
        line.text(s.public_address).text(":").num(s.public_port);
    else
        line.text("lan");
    line.text("/").text(or_default(s.p2p_route_detail, kUnknown)).text("/");
    line.fig("p2p", 0, W::u16).text("ms");
    static const std::string kIdle = "idle";
    line.key("pair=").text(or_default(s.pair_route, kUnknown)).text("/");
    line.text(or_default(s.pair_route_detail, kIdle)).text("/").fig("pair", 0, W::u16).text("ms");
    line.key("refresh=").num(s.stun_refresh_count).text("/").num(s.route_change_count);
    line.key("punchPlan=").choice(s.punch_simultaneous, "simul", "single").text("/");
    line.num(s.punch_retry_count).text("/").num(s.punch_max_retries);
    line.key("peer=");
    if (!s.peer_address.empty())
        line.text(s.peer_address).text(":").num(s.peer_port);
    else
        line.text("none");
    line.text("/").figs("peer", 0, 2).text("/active=").figs("peer", 2, 2);
    line.key("cert=").text(s.certificate_state.empty() ? "none"
                                                       : s.certificate_state.substr(0, 12));
    line.key("heartbeats=").num(s.mqtt_heartbeats_sent);
    line.key("hb=").text(or_default(s.heartbeat_state, kUnknown));
    for (std::size_t i = 0; i < 7; ++i) line.text("/").fig("hb", i);
}

void append_last_error(Line& line, const HostStatus& s) {
    if (s.last_error.empty()) return;
    const SupportError hint = s.support_error.for_detail(s.last_error);
    const SupportError code = classify_support_error(s.last_error, hint);
    if (code != SupportError::none) line.key("errorCode=").text(support_error_info(code).id);
    line.key("last=").text(connection_diagnostic_detail(s.last_error));
}

}  // namespace

std::string format_host_status_text(const HostConfig& config, const HostStatus& s) {
    std::string out;
    out.reserve(8192);
    Line line(s, out);
    line.text(s.sharing ? "Host sharing ON" : "Host sharing OFF");
    line.key("registered=").choice(s.registered, "yes", "no");
    line.key("capture=").text(s.capture_ready ? s.capture_backend : "off");
    line.key("capturePerm=").text(or_default(s.capture_permission, kUnknown)).text("/");
    line.text(permission_outcome(s.capture_ready, status_flag(s, "capturePerm", 0)));
    line.key("encoder=").text(s.encoder_ready ? s.encoder_backend : "off");
    append_platform_host_encoder_probe_status(out, s);
    append_display_and_encoder(line, config, s, out);
    append_reconcile(line);
    line.key("tprof=").text(config.transport_profile);
    line.key("quic=").choice(s.quic_connected.load(std::memory_order_relaxed), "connected", "idle");
    line.key("clients=").num(s.connected_clients).text("/").num(s.client_counter);
    line.text("/staleClose=").num(s.stale_closes);
    append_video(line, s, out);
    append_transport(line, config, s);
    append_audio(line, config, s, out);
    append_input(line, s);
    append_rates(line, config, s);
    append_network(line, config, s, out);
    append_last_error(line, s);
    return out;
}

}  // namespace tolm::host
