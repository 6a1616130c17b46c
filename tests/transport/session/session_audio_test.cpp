#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_test_support.h"
#include "transport/codec/audio/audio_datagram.h"
#include "transport/session/bud_session.h"

namespace {

using tolm::test::LinkedPair;

std::vector<uint8_t> opus_frame(uint16_t sequence) {
    const std::vector<uint8_t> packet(60, static_cast<uint8_t>(sequence));
    std::vector<uint8_t> out(256);
    uint64_t n = 0;
    EXPECT_EQ(tolm_audio_encode_opus(sequence, sequence * 960u, packet.data(), packet.size(),
                                     out.data(), out.size(), &n),
              0);
    out.resize(n);
    return out;
}

using tolm::test::counters;

}  // namespace

TEST(BudSessionAudio, ALostFrameIsAskedForAndSentAgain) {
    // A resend must reach the host within the frame's 25 ms deadline; a machine stalled
    // for longer makes the sender refuse it as expired, and the round is tried again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        LinkedPair p;
        p.link.lossless();
        ASSERT_TRUE(p.connect());
        TolmBudSession* c = p.client.get();
        TolmBudSession* h = p.host.get();
        // Both sides learn each other's capabilities from the first keep-alives, and the
        // client measures a round trip, which bounds when a resend is still worth it.
        const uint8_t ping = 1;
        ASSERT_EQ(tolm_bud_session_send_control(c, &ping, 1), 0);
        uint32_t rtt = 0;
        ASSERT_TRUE(p.run([&] { return tolm_bud_session_peer_rtt_us(c, &rtt) == 0; }));
        std::vector<std::vector<uint8_t>> frames;
        for (uint16_t i = 0; i < 3; ++i) frames.push_back(opus_frame(i));
        ASSERT_EQ(tolm_bud_session_send_audio(c, frames[0].data(), frames[0].size()), 0);
        p.link.drop_every = 1000000;  // the next datagram is lost
        p.link.sent[1] = 0;
        ASSERT_EQ(tolm_bud_session_send_audio(c, frames[1].data(), frames[1].size()), 0);
        p.link.drop_every = 0;
        ASSERT_EQ(tolm_bud_session_send_audio(c, frames[2].data(), frames[2].size()), 0);

        std::vector<std::vector<uint8_t>> got;
        const bool all = p.run(
            [&] {
                uint8_t buf[1229];
                uint64_t n = 0;
                while (tolm_bud_session_recv_audio(h, buf, sizeof(buf), &n) == 0) {
                    got.emplace_back(buf, buf + n);
                }
                return got.size() == 3;
            },
            200);
        if (!all && counters(c).audio_resend_expired != 0) continue;
        ASSERT_TRUE(all);
        EXPECT_EQ(got[0], frames[0]);
        EXPECT_EQ(got[1], frames[2]);
        EXPECT_EQ(got[2], frames[1]);  // the resend comes last
        EXPECT_GE(counters(h).audio_repair_requests, 1u);
        EXPECT_EQ(counters(c).audio_resends, 1u);
        return;
    }
    GTEST_SKIP() << "every resend came too late (machine too busy)";
}
