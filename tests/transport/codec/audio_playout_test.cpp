#include "transport/codec/audio/audio_playout.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "test_util.h"

using namespace tolm::codec::test;

namespace {

Bytes packet(uint16_t sequence, size_t length = 40) {
    Bytes p(length);
    for (size_t i = 0; i < length; ++i) p[i] = uint8_t(sequence * 7 + i);
    return p;
}

// Parity of the group starting at `first` whose packets are given (index -> bytes).
std::vector<Bytes> parity(uint16_t first, const std::vector<Bytes>& packets) {
    size_t size = 0;
    for (const auto& p : packets) size = std::max(size, p.size());
    TolmFecBlock block;
    EXPECT_EQ(tolm_fec_block_init_storage_gfe_audio(&block, first, 4, 2, size, 0), 0);
    for (uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(
            tolm_fec_put_data(&block, uint16_t(first + i), packets[i].data(), packets[i].size()),
            0);
    }
    EXPECT_EQ(tolm_fec_encode_parity(&block), 0);
    std::vector<Bytes> out = {Bytes(block.shards[4], block.shards[4] + size),
                              Bytes(block.shards[5], block.shards[5] + size)};
    tolm_fec_block_cleanup(&block);
    return out;
}

Bytes fec_header(uint8_t index, uint16_t first) {
    Bytes h(12, 0);
    h[0] = index;
    h[2] = uint8_t(first >> 8);
    h[3] = uint8_t(first);
    return h;
}

class AudioQueue : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(tolm_audio_queue_init(q_.get()), 0); }
    void TearDown() override { tolm_audio_queue_cleanup(q_.get()); }

    void push(uint16_t sequence, uint64_t arrival, size_t length = 40) {
        Bytes p = packet(sequence, length);
        ASSERT_EQ(tolm_audio_queue_push_opus(q_.get(), sequence, p.data(), p.size(), arrival), 0);
    }

    TolmAudioPlayoutEvent event(uint64_t now) {
        TolmAudioPlayoutEvent e;
        EXPECT_EQ(tolm_audio_queue_next_playout_event(q_.get(), now, &e), 0);
        return e;
    }

    std::unique_ptr<TolmAudioQueue> q_ = std::make_unique<TolmAudioQueue>();
};

}  // namespace

TEST_F(AudioQueue, DelayClamp) {
    EXPECT_EQ(tolm_audio_queue_playout_delay_us(q_.get()), 40000u);
    tolm_audio_queue_set_playout_delay_us(q_.get(), 0);
    EXPECT_EQ(tolm_audio_queue_playout_delay_us(q_.get()), 20000u);
    tolm_audio_queue_set_playout_delay_us(q_.get(), 1000000);
    EXPECT_EQ(tolm_audio_queue_playout_delay_us(q_.get()), 200000u);
    EXPECT_EQ(tolm_audio_queue_playout_delay_us(nullptr), 0u);
}

TEST_F(AudioQueue, ConcealsAOneMissingPacket) {
    push(0, 1000);
    push(1, 1000);
    push(3, 1000);
    EXPECT_EQ(event(1000).kind, 1u);
    TolmAudioPlayoutEvent e = event(1000);
    EXPECT_EQ(e.kind, 1u);
    EXPECT_EQ(e.sequence, 1);
    // Packet 2 is missing: within the allowance the queue waits.
    e = event(1000 + 5000);
    EXPECT_EQ(e.kind, 0u);
    EXPECT_EQ(e.waiting, 1);
    e = event(1000 + 20000);
    EXPECT_EQ(e.kind, 2u);
    EXPECT_EQ(e.sequence, 2);
    e = event(1000 + 20000);
    EXPECT_EQ(e.kind, 1u);
    EXPECT_EQ(e.sequence, 3);
    EXPECT_EQ(Bytes(e.data, e.data + e.length), packet(3));
}

TEST_F(AudioQueue, GapOfThreeConcealsGapOfFourSkips) {
    push(0, 100);
    ASSERT_EQ(event(100).sequence, 0);
    push(4, 100);
    for (uint16_t s = 1; s <= 3; ++s) {
        TolmAudioPlayoutEvent e = event(30000);
        EXPECT_EQ(e.kind, 2u);
        EXPECT_EQ(e.sequence, s);
    }
    EXPECT_EQ(event(30000).sequence, 4);

    push(9, 30000);
    TolmAudioPlayoutEvent e = event(30000 + 25000);
    EXPECT_EQ(e.kind, 1u);
    EXPECT_EQ(e.sequence, 9);
    EXPECT_EQ(e.skipped, 4);
    EXPECT_EQ(e.skip_flag, 1);
}

TEST_F(AudioQueue, RebuildsFromParity) {
    std::vector<Bytes> group = {packet(8, 30), packet(9, 40), packet(10, 20), packet(11, 40)};
    auto shards = parity(8, group);
    const uint16_t lengths[4] = {30, 40, 20, 40};
    push(8, 500, 30);
    push(11, 600, 40);
    EXPECT_EQ(tolm_audio_queue_recoverable(q_.get()), 0);
    Bytes h0 = fec_header(0, 8);
    Bytes h1 = fec_header(1, 8);
    ASSERT_EQ(tolm_audio_queue_push_fec_with_lengths(q_.get(), h0.data(), lengths, shards[0].data(),
                                                     shards[0].size(), 700),
              0);
    ASSERT_EQ(
        tolm_audio_queue_push_fec(q_.get(), h1.data(), shards[1].data(), shards[1].size(), 800), 0);
    EXPECT_EQ(tolm_audio_queue_recoverable(q_.get()), 1);
    EXPECT_EQ(tolm_audio_queue_complete(q_.get()), 0);
    ASSERT_EQ(tolm_audio_queue_reconstruct(q_.get()), 0);
    EXPECT_EQ(tolm_audio_queue_complete(q_.get()), 1);
    EXPECT_EQ(q_->arrivals[0][1], 800u);
    for (uint16_t s = 8; s < 12; ++s) {
        const uint8_t* data;
        uint64_t length;
        uint16_t sequence;
        ASSERT_EQ(tolm_audio_queue_next_playout(q_.get(), 900, &data, &length, &sequence), 0);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(sequence, s);
        EXPECT_EQ(Bytes(data, data + length), group[s - 8]) << s;
    }
    EXPECT_EQ(tolm_audio_queue_reconstruct(q_.get()), -1);
}

TEST_F(AudioQueue, SkipsLatePacketsAndStartsAtTheLowest) {
    push(5, 1000);
    push(2, 1000);
    EXPECT_EQ(q_->next_sequence, 2) << "the start moves back before the first playout";
    push(3, 1000);
    push(6, 50000);
    // Packets 2, 3 and 5 are 60 ms old against a 40 ms delay: all passed over with 4 (gap).
    TolmAudioPlayoutEvent e = event(61000);
    EXPECT_EQ(e.skip_flag, 1);
    EXPECT_EQ(e.kind, 1u);
    EXPECT_EQ(e.sequence, 6);
    EXPECT_EQ(e.skipped, 4);
}

TEST_F(AudioQueue, EvictsTheOldestGroupAcrossWrap) {
    push(65528, 1);
    push(65532, 1);
    push(0, 1);
    push(4, 1);
    uint64_t length;
    EXPECT_EQ(tolm_audio_queue_get_shard(q_.get(), 65528, &length), nullptr);
    EXPECT_NE(tolm_audio_queue_get_shard(q_.get(), 65532, &length), nullptr);
    EXPECT_NE(tolm_audio_queue_get_shard(q_.get(), 0, &length), nullptr);
    EXPECT_NE(tolm_audio_queue_get_shard(q_.get(), 4, &length), nullptr);
    EXPECT_EQ(length, 40u);
}

TEST_F(AudioQueue, OversizedPacketFailsItsStep) {
    push(0, 1, 2049);
    TolmAudioPlayoutEvent e;
    EXPECT_EQ(tolm_audio_queue_next_playout_event(q_.get(), 1, &e), -3);
    Bytes huge(70000);
    EXPECT_EQ(tolm_audio_queue_push_opus(q_.get(), 1, huge.data(), huge.size(), 1), -3);
    EXPECT_EQ(tolm_audio_queue_push_opus(q_.get(), 1, huge.data(), 0, 1), -1);
    Bytes odd = fec_header(0, 6);
    EXPECT_EQ(tolm_audio_queue_push_fec(q_.get(), odd.data(), huge.data(), 10, 1), -1);
}

TEST_F(AudioQueue, GrowsWhenALongerPacketArrives) {
    push(0, 1, 10);
    push(1, 1, 300);
    uint64_t length;
    const uint8_t* first = tolm_audio_queue_get_shard(q_.get(), 0, &length);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(Bytes(first, first + 10), packet(0, 10));
    EXPECT_EQ(q_->shard_size[0], 300u);
}

TEST_F(AudioQueue, RandomPushesAndPlayoutStayInBounds) {
    std::mt19937 rng(17);
    uint64_t now = 1000;
    for (int i = 0; i < 4000; ++i) {
        now += rng() % 5000;
        switch (rng() % 4) {
            case 0:
            case 1: {
                Bytes p = packet(uint16_t(rng() % 64), 1 + rng() % 2100);
                tolm_audio_queue_push_opus(q_.get(), uint16_t(rng() % 64), p.data(), p.size(), now);
                break;
            }
            case 2: {
                Bytes h = fec_header(uint8_t(rng() % 3), uint16_t((rng() % 16) * 4));
                Bytes shard(1 + rng() % 600, uint8_t(rng()));
                uint16_t lengths[4] = {uint16_t(rng()), uint16_t(rng() % 700), 0,
                                       uint16_t(rng() % 3000)};
                tolm_audio_queue_push_fec_with_lengths(q_.get(), h.data(), lengths, shard.data(),
                                                       shard.size(), now);
                break;
            }
            default: {
                TolmAudioPlayoutEvent e;
                if (tolm_audio_queue_next_playout_event(q_.get(), now, &e) == 0 && e.kind == 1) {
                    ASSERT_LE(e.length, TOLM_AUDIO_QUEUE_MAX_PACKET);
                }
                break;
            }
        }
    }
}
