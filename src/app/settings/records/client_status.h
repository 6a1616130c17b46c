#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "app/settings/records/remote_host.h"

namespace tolm::client {

template <typename T, std::size_t N>
using Figures = std::array<T, N>;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Running figures, grouped by the label the status line prints them under.
// Each array keeps the order in which the line prints its values.
struct ClientAudioFigures {
    Figures<u32, 3> audioq{}, audioch{};
    Figures<u64, 2> audioqdrop{};
    Figures<u64, 6> audiodev{};
    Figures<u64, 5> mic_tx{};
};

struct ClientInputFigures {
    Figures<u64, 5> inputpipe{};   // three figures, then retry and pending
    Figures<u64, 5> inputowner{};  // two figures, then coal, drop, depth
    Figures<u64, 3> inputfocus{};
    Figures<u64, 4> inputq{};
    Figures<u64, 3> inputlock{};
    u64 inputlockdrop = 0;
    Figures<u32, 2> insubmit{};
    Figures<u32, 2> inq_small{};
    Figures<u64, 4> inq{};
    Figures<u32, 2> in2p_small{};
    u64 in2p = 0;
};

struct ClientControlFigures {
    Figures<u64, 3> controllock{};
    Figures<u64, 5> controlq{};  // four figures, then bulk
    Figures<u64, 2> controltag{};
    u64 controlwake = 0;
    Figures<u64, 2> ctrl{}, ctrldrop{}, expdrop{}, brack{};
    u64 media_ack = 0;
    bool media_ack_startup = false;
    Figures<u32, 2> media_ack_startup_figures{};
    Figures<u64, 4> tool{};
    Figures<u64, 3> vdisp_req{};
    u64 vdisp_prompt = 0;
};

struct ClientRecoveryFigures {
    u64 idr = 0, rfi = 0, vgap = 0, rsup = 0;
    Figures<u64, 4> rec{};  // three figures, then wd
    bool vloss = false;
};

struct ClientVideoReceiveFigures {
    u64 vpkts = 0;
    Figures<u64, 8> reasm{};  // total, source (2), timeout, readwait, windowdrop, keyskip, multi
    Figures<u64, 2> reasm_replay{};
    u32 reasm_replay_window = 0;
    Figures<u64, 5> vdrop{};  // total, net, late, pacer, decode
    u64 rdrop = 0;
    u32 vtstamp_small = 0;
    u64 vtstamp = 0;
    Figures<u32, 2> vstart{};
    u64 vooo = 0;
};

struct ClientDecodeFigures {
    Figures<u32, 2> decq_small{};
    Figures<u64, 4> decq{};  // two figures, then drop, recover
    Figures<u64, 2> decqdrop{};
    u64 decfail = 0, decreset = 0;
    Figures<u32, 2> declat{}, deccpu{}, decgpu{};
    bool decgpu_alternate = false;
    u32 decgpu_probe_fail = 0;
    Figures<u64, 4> decinput{};  // owned, copied, bytes, pool hits
};

struct ClientPresentFigures {
    Figures<u32, 3> c2p_small{};
    u64 c2p = 0;
    u32 rq = 0;
    Figures<u32, 2> rpq{}, rplate_small{};
    u64 rplate = 0;
    Figures<u32, 3> rhist{};
    u32 rslack = 0;
    Figures<u32, 4> rpdrop_small{};
    u64 rpdrop = 0;
    Figures<u32, 2> rdraw{};
    u32 vblank_small = 0;
    Figures<u64, 4> vblank{};
    Figures<u32, 2> paceint{};
    u32 pacer_small = 0;
    Figures<u64, 4> pacer{};  // three figures, then coal
    Figures<u32, 2> ctlstage{};
    u32 frameint = 0;
    Figures<u32, 3> framep{};
    u64 gpu_direct_frames = 0, gpu_copy_frames = 0, cpu_upload_frames = 0, gpu_fallback_frames = 0,
        rfallback = 0;
};

struct ClientCursorFigures {
    u64 cpos = 0;
    Figures<bool, 2> cpos_flags{}, cmove{};
    Figures<u16, 4> cxy{};
    Figures<u64, 8> cshape{};
};

struct ClientCongestionFigures {
    Figures<u32, 3> gamecc{};
    Figures<bool, 2> gamecc_flags{};
    u64 gamecc_limit = 0;
    u32 remb = 0, twccvar = 0, twccsmooth = 0;
    double twccslope = 0.0;
    u32 path_kbps = 0, path_dgrad = 0, path_trend = 0;
    bool recovhold = false;
    Figures<u32, 2> net{};
};

struct ClientSendQueueFigures {
    Figures<u64, 4> q{};
    Figures<u64, 2> qsend{};
    Figures<u64, 3> qfail{};
    u64 qfull = 0;
    bool qfull_flag = false;
    Figures<u32, 3> qnet_small{};
    u64 qnet = 0;
    bool qnet_flag = false;
    u32 qnetx_small = 0;
    Figures<u64, 3> qnetx{};
};

struct ClientTransportFigures {
    bool budbypass = false;
    Figures<u64, 3> budmeta{};
    u64 budalias = 0;
    Figures<u32, 2> budpeers{};
    Figures<u64, 4> budpeers_events{};  // rebind, caprej, probe, probeReject
    u64 budpeers_reject = 0;
    Figures<u32, 2> budpeers_reject_small{};
    u32 pair = 0;
    Figures<u64, 5> budcid{};  // two figures, then retired, rotate, insertFail
    Figures<u64, 3> budlive{};
    Figures<u64, 9> budpolldr{};  // total, cb (2), warn, proc (2), warn, cap, passcap
    Figures<u64, 3> budbatch{}, buduso{};
    Figures<u64, 6> budcoal{};
    Figures<u32, 2> budcoal_small{};
    Figures<u64, 2> budcoalsave{}, budseqsave{};
    Figures<u64, 4> budsendpath{};
    Figures<u64, 10> budlock{};  // two figures, p95 (2), avg (4), warn (2)
    Figures<u32, 2> budlock_peer_small{};
    Figures<u64, 3> budlock_peer{};
    Figures<u32, 2> budtstamp{};
    Figures<u64, 5> budfbflush{};
    Figures<u32, 5> state{};
};

struct ClientTransportDiagnostics {
    Figures<bool, 2> buddiag_flags{};  // ready, failed
    u16 buddiag_small = 0;
    Figures<u64, 4> buddiag{};
    u32 budack_small = 0;
    bool budack_flag = false;
    Figures<u64, 2> budack{};
    bool budrel_flag = false;
    Figures<u64, 12> budrel{};    // four figures, pending, timeout, bp, expired, ord (4)
    Figures<u32, 6> budrelwin{};  // two figures, sbp, rbp, probe, adv
    Figures<u64, 20> buddiaglane{};
};

struct ClientTransportMediaFigures {
    Figures<u64, 2> budmedia{};
    bool budrecv_flag = false;
    Figures<u64, 4> budrecv{};
    Figures<u32, 5> budpump{};
    Figures<u32, 2> budproc{};
    bool budworker_flag = false;
    Figures<u32, 2> budworker_small{};
    Figures<u64, 2> budworker{};
    bool budic_flag = false;
    Figures<u64, 4> budic{};
};

struct ClientRouteFigures {
    u64 refresh = 0;
    Figures<u64, 2> client_preflight{};
    Figures<u64, 3> client_check{};
    Figures<u16, 3> result_codes{};  // NAT check, route pair, peer pair
};

enum ClientRouteFlag : std::uint8_t {
    kRouteLan = 0x01,  // "lan", else "udp"
    kRouteSimultaneous = 0x02,
    kRouteAccepted = 0x04,
    kRouteRejected = 0x08,  // neither accepted nor rejected: "unknown"
    kRouteDirect = 0x10,
    kRouteRelay = 0x20,
};

// A snapshot of one client session; the default record describes no session.
struct ClientStatus {
    bool connecting = false;
    bool connected = false;
    bool network_disrupted = false;
    bool decoder_active = false;
    bool renderer_active = false;
    bool audio_active = false;
    bool input_active = false;
    bool vsync_requested = false;
    bool vsync_active = false;
    std::string host_name;
    std::string host_id;
    std::string transport_profile;
    std::string route;
    std::string decoder, renderer, renderer_capabilities;
    std::string gpu_presentation_mode, gpu_presentation_detail;
    std::string gpu_fallback_reason, renderer_fallback, toolbar_renderer;
    std::string renderer_mode, renderer_window, renderer_pacer;
    std::string vsync_mode;
    std::string decoder_driver, decoder_path;
    std::string audio_output, input_backend;
    std::string nat_type, route_pair, route_pair_detail, peer_pair, peer_pair_detail;
    std::string upnp_state;
    std::string bud_state, media_path;
    std::string control_stage, control_stage_detail;
    std::string last_error;
    std::uint32_t last_error_code = 0;
    bool mouse_mode_absolute = false;
    bool yuv444 = false;
    bool remote_hdr_metadata = false;
    std::uint16_t hdr_max_luminance_nits = 0;
    std::uint16_t hdr_max_full_frame_luminance_nits = 0;
    std::uint32_t hdr_min_luminance_millinits = 0;
    std::uint32_t hdr_color_space = 0;
    bool decoder_hdr = false;
    std::uint64_t decoder_hdr_metadata = 0;
    bool privacy_mode = false;
    bool virtual_display_active = false;
    bool toolbar_pending = false;
    bool virtual_display_prompt_pending = false;
    bool virtual_display_prompt_shown = false;
    std::uint16_t rtt_ms = 0;
    std::uint16_t e2e_estimate_ms = 0;
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t applied_bitrate_kbps = 0;
    Figures<std::uint16_t, 2> fps_figures{};
    Figures<std::uint8_t, 2> fec_figures{};
    std::uint64_t frames = 0;
    std::uint8_t route_flags = 0;
    std::uint32_t mdns_count = 0;
    Figures<std::uint32_t, 2> relay_figures{};
    bool resume_ticket_saved = false;
    bool resume_ticket_loaded = false;

    // Route diagnostics that the route summary reads.
    std::string route_failure_reason;
    bool udp_punch_required = false;
    std::uint8_t stun_probe_successes = 0;
    std::uint8_t route_retries = 0;

    ClientAudioFigures audio;
    ClientInputFigures input;
    ClientControlFigures control;
    ClientRecoveryFigures recovery;
    ClientVideoReceiveFigures video_receive;
    ClientDecodeFigures decode;
    ClientPresentFigures present;
    ClientCursorFigures cursor;
    ClientCongestionFigures congestion;
    ClientSendQueueFigures send_queue;
    ClientTransportFigures transport;
    ClientTransportDiagnostics transport_diagnostics;
    ClientTransportMediaFigures transport_media;
    ClientRouteFigures route_discovery;
};

// "Client connected", "Client connecting" or "Client disconnected".
const char* client_status_state_text(const ClientStatus& status);

// Whether a computer record is the session's computer: by identifier when
// the status has one, else by display name.
bool client_status_matches_host(const ClientStatus& status, const RemoteHost& host);

}  // namespace tolm::client
