// Packet engine round trips over an in-memory link: unordered video and ordered bulk
// (send, ordered receive, acknowledgement back to the sender), 1,200-byte payloads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "transport/codec/lanes/lane_policy.h"
#include "transport/packet/packet_engine.h"

namespace {

// One datagram in flight at a time: the benchmark receives after every send.
struct Slot {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(2048);
    std::uint64_t len = 0;
    bool full = false;
};

int send_one(void* user, const std::uint8_t*, std::uint32_t, const std::uint8_t* d,
             std::uint64_t len) {
    auto* s = static_cast<Slot*>(user);
    std::memcpy(s->bytes.data(), d, len);
    s->len = len;
    s->full = true;
    return 0;
}

int receive_one(void* user, std::uint8_t* address, std::uint32_t* address_len, std::uint8_t* d,
                std::uint64_t capacity, std::uint64_t* len) {
    auto* s = static_cast<Slot*>(user);
    if (!s->full || s->len > capacity) return -6;
    s->full = false;
    address[0] = 'A';
    *address_len = 1;
    std::memcpy(d, s->bytes.data(), s->len);
    *len = s->len;
    return 0;
}

void round_trips(benchmark::State& state, std::uint32_t lane) {
    Slot link;
    TolmBudPacketEngineConfig c{};
    c.user = &link;
    c.send = send_one;
    c.receive = receive_one;
    c.remote_address[0] = 'A';
    c.remote_address_len = 1;
    TolmBudPacketEngine* e = nullptr;
    if (tolm_bud_packet_engine_create(&c, &e) != 0) {
        state.SkipWithError("engine create failed");
        return;
    }
    std::vector<std::uint8_t> payload(1200, 0x5A), out(1500);
    std::uint64_t len = 0;
    std::uint32_t got_lane = 0;
    std::uint64_t n = 0;
    for (auto _ : state) {
        if (tolm_bud_packet_engine_send(e, lane, payload.data(), payload.size()) != 0 ||
            tolm_bud_packet_engine_receive_ordered(e, out.data(), out.size(), &len, &got_lane) !=
                0) {
            state.SkipWithError("round trip failed");
            break;
        }
        if (lane == TOLM_BUD_LANE_BULK && ++n % 16 == 0) {
            TolmBudAckMetadata ack;
            tolm_bud_packet_engine_ack_metadata(e, &ack);
            tolm_bud_packet_engine_apply_ack(e, &ack);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
    tolm_bud_packet_engine_destroy(e);
}

void BM_PacketEngineVideo(benchmark::State& state) {
    round_trips(state, TOLM_BUD_LANE_VIDEO);
}
void BM_PacketEngineBulk(benchmark::State& state) {
    round_trips(state, TOLM_BUD_LANE_BULK);
}

BENCHMARK(BM_PacketEngineVideo);
BENCHMARK(BM_PacketEngineBulk);

}  // namespace
