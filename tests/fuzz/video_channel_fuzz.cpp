// The receiving video channel: compact and full packets, parking, floors and
// acknowledgements. The input is a run of records: a 4-byte big-endian sequence, a
// 2-byte length and that many packet bytes. One channel lives across inputs (it is a
// large fixed allocation), so parked packets and headers from earlier inputs meet later
// ones; it starts over now and then so fresh-channel paths keep being reached.
#include "fuzz_target.h"
#include "transport/video/video_ack.h"
#include "transport/video/video_channel.h"

namespace {

int accept(void*, const TolmVideoHeader*, const std::uint8_t*, std::uint64_t) {
    return 0;
}

TolmBudVideoChannel* channel() {
    static TolmBudVideoChannel* c = tolm_bud_video_channel_create();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolmBudVideoChannel* c = channel();
    if (c == nullptr) return 0;
    static unsigned runs = 0;
    if (++runs % 32 == 0) {
        // What is parked is peer bytes too: list the headers it waits for.
        std::uint32_t missing[64];
        tolm_bud_video_channel_missing_metadata(c, nullptr, missing, 64);
    }
    if (runs % 4096 == 0) tolm_bud_video_channel_reset(c);
    for (int i = 0; i < 32 && size >= 6; ++i) {
        const std::uint32_t sequence = std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                       std::uint32_t{data[2]} << 8 | data[3];
        const std::size_t len = std::size_t{data[4]} << 8 | data[5];
        data += 6;
        size -= 6;
        const std::size_t take = len < size ? len : size;
        std::uint32_t reference = 0;
        tolm_bud_video_channel_metadata_sequence(sequence, data, take, &reference);
        tolm_bud_video_channel_receive(c, sequence, data, take, nullptr, accept, nullptr);
        TolmBudVideoAck ack;
        if (tolm_bud_video_ack_decode(data, take, &ack) == 0)
            tolm_bud_video_channel_on_ack(c, &ack);
        std::uint32_t floor = 0;
        if (tolm_bud_video_ack_floor_decode(data, take, &floor) == 0) {
            tolm_bud_video_channel_receive_floor(c, floor);
        }
        data += take;
        size -= take;
    }
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    TolmBudVideoChannel* sender = tolm_bud_video_channel_create();
    if (sender == nullptr) return seeds;
    std::vector<std::uint8_t> run;
    for (std::uint32_t i = 0; i < 4; ++i) {
        TolmVideoHeader h{};
        h.bytes[3] = static_cast<std::uint8_t>(10 + i);  // chunk counter
        h.bytes[7] = 3;                                  // frame
        h.bytes[13] = static_cast<std::uint8_t>(i);      // chunk index
        h.bytes[15] = 4;                                 // chunk count
        h.bytes[16] = 1;
        const std::uint8_t body[16] = {static_cast<std::uint8_t>(i)};
        std::uint8_t out[TOLM_BUD_VIDEO_CHANNEL_MAX_PACKET];
        std::uint64_t n = 0;
        if (tolm_bud_video_channel_encode(sender, 100 + i, &h, body, sizeof body, out, sizeof out,
                                          &n) != 0) {
            continue;
        }
        tolm_bud_video_channel_remember_sent(sender, 100 + i, out, n, 1000, 500000);
        const std::uint32_t seq = 100 + i;
        run.insert(run.end(),
                   {0, 0, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        run.insert(run.end(), out, out + n);
    }
    tolm_bud_video_channel_destroy(sender);
    seeds.push_back(run);
    return seeds;
}
