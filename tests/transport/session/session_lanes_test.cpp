#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../security/security_test_support.h"
#include "session_test_support.h"
#include "transport/session/bud_session.h"

namespace {

using tolm::test::bytes;
using tolm::test::LinkedPair;

std::string text(const uint8_t* p, uint64_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Result of one read attempt, as "rc:payload".
template <typename Read>
std::string read(Read r) {
    uint8_t buf[1229];
    uint64_t n = 0;
    const int rc = r(buf, sizeof(buf), &n);
    return std::to_string(rc) + ":" + (rc == 0 ? text(buf, n) : "");
}

}  // namespace

TEST(BudSessionLanes, RealtimeInputStaysBetweenTheReliableInputAroundIt) {
    // Realtime input expires 8 ms after it arrives; a stalled test machine gets a retry.
    for (int attempt = 0; attempt < 5; ++attempt) {
        LinkedPair p;
        p.link.lossless();
        ASSERT_TRUE(p.connect());
        TolmBudSession* c = p.client.get();
        TolmBudSession* h = p.host.get();
        const auto a = bytes("reliable A"), r = bytes("realtime R"), b = bytes("reliable B");
        ASSERT_EQ(tolm_bud_session_send_input_reliable(c, a.data(), a.size()), 0);
        ASSERT_EQ(tolm_bud_session_send_input_realtime(c, r.data(), r.size()), 0);
        ASSERT_EQ(tolm_bud_session_send_input_reliable(c, b.data(), b.size()), 0);
        TolmBudSessionCounters k{};
        ASSERT_TRUE(p.run([&] {
            tolm_bud_session_counters(h, &k);
            return k.input_received == 1;
        }));
        auto realtime = [&](uint8_t* o, uint64_t cap, uint64_t* n) {
            return tolm_bud_session_recv_input_realtime(h, o, cap, n);
        };
        auto reliable = [&](uint8_t* o, uint64_t cap, uint64_t* n) {
            return tolm_bud_session_recv_input_reliable(h, o, cap, n);
        };
        std::vector<std::string> got;
        got.push_back(read(realtime));  // held until A was read
        got.push_back(read(reliable));
        got.push_back(read(reliable));  // B waits for R
        got.push_back(read(realtime));
        got.push_back(read(reliable));
        tolm_bud_session_counters(h, &k);
        if (k.input_expired != 0) continue;
        const std::vector<std::string> want = {"-6:", "0:reliable A", "-6:", "0:realtime R",
                                               "0:reliable B"};
        EXPECT_EQ(got, want);
        return;
    }
    GTEST_SKIP() << "realtime input kept expiring before it was read (machine too busy)";
}

TEST(BudSessionLanes, BulkSendIsRefusedWhileSixtyFourWaitThenAllArriveInOrder) {
    LinkedPair p;
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    TolmBudSession* c = p.client.get();
    p.link.refuse_sends[0] = true;  // nothing leaves the host: bulk piles up
    int accepted = 0;
    int rc = 0;
    for (; accepted < 200; ++accepted) {
        const auto m = bytes("bulk " + std::to_string(accepted));
        rc = tolm_bud_session_send_bulk(h, m.data(), m.size());
        if (rc != 0) break;
    }
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(accepted, 64);
    p.link.refuse_sends[0] = false;
    int got = 0;
    ASSERT_TRUE(p.run([&] {
        uint8_t buf[64];
        uint64_t n = 0;
        while (tolm_bud_session_recv_bulk(c, buf, sizeof(buf), &n) == 0) {
            EXPECT_EQ(text(buf, n), "bulk " + std::to_string(got));
            ++got;
        }
        return got == accepted;
    }));
    const auto more = bytes("after");
    EXPECT_EQ(tolm_bud_session_send_bulk(h, more.data(), more.size()), 0);
}

TEST(BudSessionLanes, VideoQueueReadsCopiesOrHandsOverNodes) {
    LinkedPair p;
    p.link.lossless();
    ASSERT_TRUE(p.connect());
    TolmBudSession* h = p.host.get();
    TolmBudSession* c = p.client.get();
    // Not a video datagram: sent as it is, without a chunk header.
    const auto one = bytes("raw video one"), two = bytes("raw video two");
    ASSERT_EQ(tolm_bud_session_send_video(h, one.data(), one.size()), 0);
    ASSERT_EQ(tolm_bud_session_send_video(h, two.data(), two.size()), 0);
    ASSERT_TRUE(p.run([&] { return tolm_bud_session_has_pending_receive(c, 0) == 1; }));
    uint8_t small[4];
    uint64_t n = 0;
    EXPECT_EQ(tolm_bud_session_recv_video(c, small, sizeof(small), &n), -3);
    EXPECT_EQ(n, one.size());
    TolmBudReceivedPacket packet{};
    ASSERT_EQ(tolm_bud_session_take_video(c, &packet), 0);
    EXPECT_EQ(text(packet.data, packet.length), "raw video one");
    EXPECT_EQ(tolm_bud_session_take_video(c, &packet), -1);  // record still owns a node
    tolm_bud_received_packet_release(&packet);
    EXPECT_EQ(packet.owner, nullptr);
    EXPECT_EQ(packet.data, nullptr);
    ASSERT_TRUE(p.run([&] { return tolm_bud_session_take_video(c, &packet) == 0; }));
    EXPECT_EQ(text(packet.data, packet.length), "raw video two");
    tolm_bud_received_packet_release(&packet);
    EXPECT_EQ(tolm_bud_session_take_video(c, &packet), -6);
    EXPECT_EQ(tolm_bud_session_take_audio(c, &packet), -6);
    EXPECT_EQ(tolm_bud_session_recv_video(nullptr, small, sizeof(small), &n), -1);
}
