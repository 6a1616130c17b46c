// Video acknowledgements and the floor message.
#include <cstring>

#include "fuzz_target.h"
#include "transport/video/video_ack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolmBudVideoAck ack;
    if (tolm_bud_video_ack_decode(data, size, &ack) == 0 &&
        tolm_bud_video_ack_validate(&ack) == 0) {
        for (std::uint32_t k = 0; k < 300; k += 7) {
            tolm_bud_video_ack_contains(&ack, ack.highest - k);
        }
        // An acknowledgement we accept must encode again to the same record.
        std::uint8_t out[128];
        std::uint64_t n = 0;
        TolmBudVideoAck back;
        if (tolm_bud_video_ack_encode(&ack, out, sizeof out, &n) != 0 ||
            tolm_bud_video_ack_decode(out, n, &back) != 0 || back.floor != ack.floor ||
            back.cumulative != ack.cumulative || back.highest != ack.highest ||
            back.delay_us != ack.delay_us || back.bitmap_len != ack.bitmap_len ||
            std::memcmp(back.bitmap, ack.bitmap, ack.bitmap_len) != 0) {
            __builtin_trap();
        }
    }
    std::uint32_t floor = 0;
    if (tolm_bud_video_ack_floor_decode(data, size, &floor) == 0) {
        TolmBudVideoAckReceiver receiver;
        tolm_bud_video_ack_receiver_init(&receiver, 1);
        tolm_bud_video_ack_receiver_floor(&receiver, floor);
    }
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    TolmBudVideoAckReceiver receiver;
    tolm_bud_video_ack_receiver_init(&receiver, 100);
    for (std::uint32_t s : {100u, 101u, 103u, 104u, 140u, 300u}) {
        tolm_bud_video_ack_receiver_note(&receiver, s, 1000 + s);
    }
    TolmBudVideoAck ack;
    std::uint8_t out[128];
    std::uint64_t n = 0;
    if (tolm_bud_video_ack_receiver_snapshot(&receiver, 2000, &ack) == 0 &&
        tolm_bud_video_ack_encode(&ack, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    if (tolm_bud_video_ack_floor_encode(250, out, sizeof out, &n) == 0) {
        seeds.emplace_back(out, out + n);
    }
    return seeds;
}
