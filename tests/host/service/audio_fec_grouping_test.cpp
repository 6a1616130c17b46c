// Audio FEC blocks are the aligned runs of four Opus packets; the
// authenticated port follows the age of the last MQTT heartbeat.
#include "host/service/audio_fec_grouping.h"

#include <gtest/gtest.h>

namespace tolm::host::testing {
namespace {

TEST(AudioFecGrouping, OnlyAlignedRunsOfFourAreSent) {
    struct Row {
        const char* name;
        std::vector<std::uint16_t> sequences;
        bool low_latency;
        std::vector<std::vector<std::uint16_t>> blocks;
    };
    const Row rows[] = {
        {"one aligned block", {8, 9, 10, 11}, false, {{8, 9, 10, 11}}},
        {"a block started mid-way is dropped", {5, 6, 7, 8, 9, 10, 11}, false, {{8, 9, 10, 11}}},
        {"a lost packet drops its block", {8, 9, 11, 12, 13, 14, 15}, false, {{12, 13, 14, 15}}},
        {"low latency sends none", {8, 9, 10, 11, 12, 13, 14, 15}, true, {}},
        {"wrap of the sequence",
         {65532, 65533, 65534, 65535, 0, 1, 2, 3},
         false,
         {{65532, 65533, 65534, 65535}, {0, 1, 2, 3}}},
    };
    for (const auto& row : rows) {
        std::atomic<std::uint64_t> sent{0};
        std::vector<std::vector<std::uint16_t>> blocks;
        AudioFecGrouping grouping(sent, [&](const PendingAudioSendPacket* packets, std::size_t n) {
            std::vector<std::uint16_t> block;
            for (std::size_t i = 0; i < n; ++i) block.push_back(packets[i].sequence);
            blocks.push_back(block);
        });
        for (const auto sequence : row.sequences) {
            PendingAudioSendPacket packet;
            packet.sequence = sequence;
            grouping.add(packet, row.low_latency);
        }
        EXPECT_EQ(blocks, row.blocks) << row.name;
        EXPECT_EQ(sent.load(), row.sequences.size()) << row.name;
        if (row.low_latency) EXPECT_EQ(grouping.count(), 0u) << row.name;
    }
}

TEST(AudioFecGrouping, ANonOpusPacketOnlyCounts) {
    std::atomic<std::uint64_t> sent{0};
    int blocks = 0;
    AudioFecGrouping grouping(sent, [&](const PendingAudioSendPacket*, std::size_t) { ++blocks; });
    PendingAudioSendPacket packet;
    packet.sequence = 4;
    grouping.add(packet, false);
    packet.codec = 1;
    packet.sequence = 5;
    grouping.add(packet, false);
    EXPECT_EQ(grouping.count(), 1u);
    EXPECT_EQ(sent.load(), 2u);
    EXPECT_EQ(blocks, 0);
}

TEST(AudioFecGrouping, TheAuthenticatedPortLastsFifteenSeconds) {
    constexpr std::int64_t at = 1'000'000'000;
    EXPECT_EQ(authenticated_port_at(false, at, at + 15'000'000'000, 48000), 48000);
    EXPECT_EQ(authenticated_port_at(false, at, at + 15'000'000'001, 48000), 0);
    EXPECT_EQ(authenticated_port_at(true, at, at, 48000), 0);
    EXPECT_EQ(authenticated_port_at(false, 0, at, 48000), 0);
}

}  // namespace
}  // namespace tolm::host::testing
