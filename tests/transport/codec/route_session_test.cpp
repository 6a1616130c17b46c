#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "test_util.h"
#include "transport/codec/control/session_messages.h"
#include "transport/codec/route/route_candidates.h"

using namespace tolm::codec::test;

#define ENC(call) encode_with([&](uint8_t* o, uint64_t c, uint64_t* n) { return call; })

namespace {

TolmRouteCandidateView candidate(uint8_t kind, uint8_t priority, uint16_t latency, uint8_t flags,
                                 const char* ip = "10.0.0.1", uint16_t port = 5000) {
    TolmRouteCandidateView c{};
    inet_pton(AF_INET, ip, &c.address);
    c.port = port;
    c.latency_ms = latency;
    c.kind = kind;
    c.usable = 1;
    c.priority = priority;
    c.flags = flags;
    return c;
}

}  // namespace

TEST(RouteCandidates, Scoring) {
    struct Case {
        const char* what;
        TolmRouteCandidateView local, remote;
        int rc;
        uint32_t type;
        int32_t score;
    } cases[] = {
        {"host-host", candidate(1, 100, 10, 1), candidate(1, 100, 20, 1), 0, 1, 1255},
        {"one flag missing", candidate(1, 100, 10, 1), candidate(1, 100, 20, 0), 0, 1, 1155},
        {"host-srflx", candidate(1, 100, 0, 1), candidate(2, 90, 40, 1), 0, 2, 350 + 760 - 120},
        {"srflx-srflx", candidate(2, 90, 0, 1), candidate(2, 90, 0, 1), 0, 3, 250 + 720},
        {"relay", candidate(1, 100, 10, 1), candidate(3, 0, 30, 1), -6, 4, 0},
    };
    for (const auto& c : cases) {
        TolmRouteCandidatePair pair;
        EXPECT_EQ(tolm_route_score_pair(&c.local, &c.remote, &pair), c.rc) << c.what;
        EXPECT_EQ(pair.type, c.type) << c.what;
        EXPECT_EQ(pair.score, c.score) << c.what;
    }
    TolmRouteCandidateView unusable = candidate(1, 100, 0, 1);
    unusable.usable = 0;
    TolmRouteCandidatePair pair;
    EXPECT_EQ(tolm_route_score_pair(&unusable, &unusable, &pair), -1);
}

TEST(RouteCandidates, Selection) {
    // Scores 1000 with latencies 30 and 20: the lower latency wins; on a full tie, the first.
    TolmRouteCandidateView locals[] = {candidate(1, 0, 0, 1, "10.0.0.1"),
                                       candidate(3, 0, 0, 1, "10.0.0.9")};
    // 500 + 4 * 125 - 3 * 0 ... equal scores come from equal priorities and latencies seen
    // through the pair average: locals have no latency, so each pair takes the remote's.
    TolmRouteCandidateView remotes[] = {candidate(1, 0, 30, 1, "10.0.0.2"),
                                        candidate(1, 0, 20, 1, "10.0.0.3")};
    remotes[1].priority = 0;
    TolmRouteCandidatePair best;
    ASSERT_EQ(tolm_route_select_pair(locals, 2, remotes, 2, &best), 0);
    EXPECT_EQ(best.remote.address, remotes[1].address);
    EXPECT_EQ(best.relay, 0);
    remotes[1].latency_ms = 30;
    ASSERT_EQ(tolm_route_select_pair(locals, 2, remotes, 2, &best), 0);
    EXPECT_EQ(best.remote.address, remotes[0].address);
    EXPECT_EQ(tolm_route_select_pair(locals + 1, 1, remotes, 2, &best), -6);
    EXPECT_EQ(best.type, 0u);
    EXPECT_EQ(tolm_route_select_pair(nullptr, 1, remotes, 2, &best), -1);
}

TEST(RouteCandidates, PunchSchedules) {
    TolmRouteCandidatePair pair{};
    TolmPunchSchedule s;
    pair.type = 3;
    ASSERT_EQ(tolm_punch_schedule_for_pair(&pair, 3, 5, &s), 0);
    EXPECT_EQ(s.sends, 8);
    EXPECT_EQ(s.offsets_ms[7], 760);
    ASSERT_EQ(tolm_punch_schedule_for_pair(&pair, 4, 4, &s), 0);
    EXPECT_EQ(s.sends, 6);
    EXPECT_EQ(s.timeout_ms, 3200);
    EXPECT_EQ(s.offsets_ms[6], 0);
    pair.type = 2;
    ASSERT_EQ(tolm_punch_schedule_for_pair(&pair, 0, 0, &s), 0);
    EXPECT_EQ(s.listen_ms, 250);
    pair.type = 1;
    ASSERT_EQ(tolm_punch_schedule_for_pair(&pair, 0, 0, &s), 0);
    EXPECT_EQ(s.punch, 0);
    EXPECT_EQ(s.sends, 1);
    pair.type = 4;
    EXPECT_EQ(tolm_punch_schedule_for_pair(&pair, 0, 0, &s), -6);
    EXPECT_EQ(s.sends, 0);
    pair.type = 0;
    EXPECT_EQ(tolm_punch_schedule_for_pair(&pair, 0, 0, &s), -1);
}

TEST(RouteCandidates, PunchAttempt) {
    TolmPunchAttempt a;
    ASSERT_EQ(tolm_punch_attempt_init(&a, 42), &a);
    EXPECT_EQ(tolm_punch_attempt_init(nullptr, 1), nullptr);
    EXPECT_EQ(tolm_punch_attempt_note_retry(&a), -1);
    EXPECT_EQ(tolm_punch_attempt_succeed(&a), -1);
    TolmRouteCandidatePair pair{};
    EXPECT_EQ(tolm_punch_attempt_start(&a, &pair), -1);
    pair.type = 1;
    ASSERT_EQ(tolm_punch_attempt_start(&a, &pair), 0);
    for (int i = 0; i < 300; ++i) tolm_punch_attempt_note_retry(&a);
    EXPECT_EQ(a.retries, 255);
    ASSERT_EQ(tolm_punch_attempt_succeed(&a), 0);
    EXPECT_STREQ(tolm_punch_attempt_state_name(a.state), "succeeded");
    EXPECT_EQ(tolm_punch_attempt_fail(&a, 0), -1);
    ASSERT_EQ(tolm_punch_attempt_fail(&a, 4), 0);
    EXPECT_STREQ(tolm_punch_failure_reason_name(a.reason), "nat_blocked");
    EXPECT_STREQ(tolm_route_pair_type_name(0), "unknown");
    EXPECT_STREQ(tolm_route_pair_type_name(3), "srflx-srflx");
    EXPECT_STREQ(tolm_punch_attempt_state_name(4), "unknown");
    EXPECT_STREQ(tolm_punch_failure_reason_name(5), "unknown");
}

TEST(SessionMessages, GoldenFrames) {
    TolmServerInfo info{};
    info.bytes[0] = 0xAB;
    info.bytes[19] = 0xCD;
    TolmStartStream start{0x0102030405060708ull, 0x0A0B0C0D};
    TolmRouteCandidateView cands[] = {candidate(2, 90, 12, 1, "192.168.1.2", 40000)};
    cands[0].second_port = 40001;
    uint32_t address;
    inet_pton(AF_INET, "1.2.3.4", &address);
    struct Case {
        const char* what;
        Bytes frame;
        const char* hex;
    } cases[] = {
        {"serverinfo", ENC(tolm_control_encode_serverinfo_response(&info, o, c, n)),
         "00 02 00 00 00 00 00 14 ab 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 cd"},
        {"start", ENC(tolm_control_encode_start_stream(&start, o, c, n)),
         "00 03 00 00 00 00 00 0c 08 07 06 05 04 03 02 01 0d 0c 0b 0a"},
        {"stop", ENC(tolm_control_encode_stop_stream(7, o, c, n)),
         "00 04 00 00 00 00 00 04 00 00 00 07"},
        {"audio state", ENC(tolm_control_encode_audio_state(2, o, c, n)),
         "55 07 00 00 00 00 00 04 02 00 00 00"},
        {"p2p", ENC(tolm_control_encode_p2p_endpoint(0x5531, address, 48000, 3, 9, o, c, n)),
         "55 31 00 00 00 00 00 0c 01 02 03 04 bb 80 00 03 09 00 00 00"},
        {"route", ENC(tolm_control_encode_route_candidates(0x553C, 5, cands, 1, o, c, n)),
         "55 3c 00 00 00 00 00 18 01 00 00 00 00 00 00 05 02 01 5a 01 c0 a8 01 02 9c 40 9c 41 00 "
         "0c 00 00"},
        {"bitrate request", ENC(tolm_control_encode_bitrate_request(8000, 2, 0, 35, o, c, n)),
         "55 05 00 00 00 00 00 08 00 00 1f 40 02 00 00 23"},
        {"bitrate ack", ENC(tolm_control_encode_bitrate_ack(6000, 20000, o, c, n)),
         "55 06 00 00 00 00 00 08 00 00 17 70 00 00 4e 20"},
        {"action", ENC(tolm_control_encode_session_action(4, o, c, n)),
         "55 36 00 00 00 00 00 04 04 00 00 00"},
        {"access", ENC(tolm_control_encode_session_access_state_ex(0x3F, 2, o, c, n)),
         "55 6e 00 00 00 00 00 02 02 3f"},
        {"handoff", ENC(tolm_control_encode_host_handoff(2, 600, o, c, n)),
         "55 75 00 00 00 00 00 04 01 02 02 58"},
        {"subscription", ENC(tolm_control_encode_video_subscription(0x5571, 9, 1, o, c, n)),
         "55 71 00 00 00 00 00 08 01 01 00 00 00 00 00 09"},
        {"fallback", ENC(tolm_control_encode_encoder_fallback(1, 2, 2, 3, o, c, n)),
         "55 45 00 00 00 00 00 08 01 01 02 02 00 03 00 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.frame), c.hex) << c.what;
}

TEST(SessionMessages, DecodeRoundTripsAndRefusals) {
    TolmRouteCandidateView cands[2] = {candidate(1, 100, 5, 1, "10.1.2.3", 1),
                                       candidate(3, 7, 0, 0, "8.8.8.8", 3478)};
    Bytes frame = ENC(tolm_control_encode_route_candidates(0x553D, 77, cands, 2, o, c, n));
    TolmRouteCandidateList list;
    EXPECT_EQ(tolm_control_decode_route_candidates(nullptr, &list), -1);
    TolmControlMessage m = message_of(frame);
    ASSERT_EQ(tolm_control_decode_route_candidates(&m, &list), 0);
    EXPECT_EQ(list.value, 77u);
    EXPECT_EQ(list.count, 2);
    EXPECT_STREQ(list.slots[1].text, "8.8.8.8");
    EXPECT_EQ(list.slots[1].candidate.port, 3478);
    EXPECT_EQ(list.slots[0].candidate.address, cands[0].address);

    Bytes payload(m.payload, m.payload + m.length);
    Bytes longer = payload;
    longer.push_back(0);
    TolmControlMessage lm = message_with(0x553D, longer);
    EXPECT_EQ(tolm_control_decode_route_candidates(&lm, &list), -1);
    Bytes nine = payload;
    nine[0] = 9;
    TolmControlMessage nm = message_with(0x553D, nine);
    EXPECT_EQ(tolm_control_decode_route_candidates(&nm, &list), -1);
    Bytes unusable = payload;
    unusable[8 + 1] = 0;
    TolmControlMessage um = message_with(0x553D, unusable);
    EXPECT_EQ(tolm_control_decode_route_candidates(&um, &list), -1);
    cands[0].usable = 0;
    uint64_t needed;
    uint8_t out[64];
    EXPECT_EQ(tolm_control_encode_route_candidates(0x553D, 1, cands, 1, out, 64, &needed), -1);

    Payloads msg;
    uint8_t bits = 0;
    TolmControlMessage a1 = msg(0x556E, "01 08");
    EXPECT_EQ(tolm_control_decode_session_access_state(&a1, &bits), -1);
    TolmControlMessage a2 = msg(0x556E, "02 3f");
    EXPECT_EQ(tolm_control_decode_session_access_state(&a2, &bits), 0);
    EXPECT_EQ(bits, 0x3F);
    EXPECT_EQ(tolm_control_encode_session_access_state_ex(0x40, 2, out, 64, &needed), -1);

    uint8_t reason;
    uint16_t window;
    EXPECT_EQ(tolm_control_encode_host_handoff(1, 601, out, 64, &needed), -1);
    TolmControlMessage h = msg(0x5575, "01 01 02 59 ff");
    EXPECT_EQ(tolm_control_decode_host_handoff(&h, &reason, &window), -1);
    TolmControlMessage h2 = msg(0x5575, "01 01 02 58 ff");
    ASSERT_EQ(tolm_control_decode_host_handoff(&h2, &reason, &window), 0);
    EXPECT_EQ(window, 600);

    EXPECT_EQ(tolm_control_encode_encoder_fallback(1, 3, 1, 0, out, 64, &needed), -1);
    TolmEncoderFallback fb;
    TolmControlMessage f = msg(0x5545, "01 01 01 01 00 02 00 00", 1);
    EXPECT_EQ(tolm_control_decode_encoder_fallback(&f, &fb), -1);
    f.aux = 0;
    ASSERT_EQ(tolm_control_decode_encoder_fallback(&f, &fb), 0);
    EXPECT_EQ(fb.display, 2);

    uint32_t seq;
    uint8_t sub;
    EXPECT_EQ(tolm_control_encode_video_subscription(0x5571, 0, 1, out, 64, &needed), -1);
    TolmControlMessage v = msg(0x5572, "01 00 00 00 00 00 00 00");
    EXPECT_EQ(tolm_control_decode_video_subscription(&v, &seq, &sub), -1);

    uint8_t action;
    TolmControlMessage s = msg(0x5536, "09 00 00 00");
    ASSERT_EQ(tolm_control_decode_session_action(&s, &action), 0);
    EXPECT_EQ(action, 9);
    TolmP2pEndpoint ep;
    TolmControlMessage p = msg(0x5530, "7f 00 00 01 00 50 00 00 01 00 00 00");
    ASSERT_EQ(tolm_control_decode_p2p_endpoint(&p, &ep), 0);
    EXPECT_STREQ(ep.text, "127.0.0.1");
    EXPECT_EQ(ep.port, 80);
    TolmControlMessage p11 = msg(0x5530, "7f 00 00 01 00 50 00 00 01 00 00");
    EXPECT_EQ(tolm_control_decode_p2p_endpoint(&p11, &ep), -1);
}

TEST(SessionMessagesMutation, DecodersStayInBounds) {
    TolmRouteCandidateView cands[3] = {candidate(1, 1, 1, 1), candidate(2, 2, 2, 0),
                                       candidate(3, 3, 3, 1)};
    std::vector<Bytes> frames = {
        ENC(tolm_control_encode_route_candidates(0x553C, 5, cands, 3, o, c, n)),
        ENC(tolm_control_encode_p2p_endpoint(0x5530, 1, 2, 3, 4, o, c, n)),
        ENC(tolm_control_encode_host_handoff(1, 5, o, c, n)),
        ENC(tolm_control_encode_encoder_fallback(1, 1, 1, 0, o, c, n)),
        ENC(tolm_control_encode_video_subscription(0x5571, 9, 1, o, c, n)),
        ENC(tolm_control_encode_session_access_state(3, o, c, n)),
    };
    mutate_payloads(frames, 1000, 31, [](const TolmControlMessage& m) {
        TolmRouteCandidateList list;
        if (tolm_control_decode_route_candidates(&m, &list) == 0) {
            ASSERT_EQ(m.length, 8u + 16u * list.count);
        }
        TolmP2pEndpoint ep;
        tolm_control_decode_p2p_endpoint(&m, &ep);
        uint8_t a, b;
        uint16_t w;
        uint32_t s;
        tolm_control_decode_host_handoff(&m, &a, &w);
        TolmEncoderFallback fb;
        tolm_control_decode_encoder_fallback(&m, &fb);
        tolm_control_decode_video_subscription(&m, &s, &b);
        tolm_control_decode_session_access_state(&m, &a);
        tolm_control_decode_session_action(&m, &a);
    });
}
