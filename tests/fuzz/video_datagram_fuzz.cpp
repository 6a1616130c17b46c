// Video datagrams and what a receiver builds from them: the frame filter, reassembly and
// FEC rebuild. The input is a run of datagrams, each behind a 2-byte big-endian length.
#include "fuzz_target.h"
#include "transport/video/video_header.h"
#include "transport/video/video_packetizer.h"
#include "transport/video/video_reassembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TolmVideoFrameDropState drops;
    tolm_video_frame_drop_state_init(&drops);
    TolmVideoReassembly reassembly{};
    bool begun = false;
    TolmVideoFecFrame fec;
    tolm_video_fec_frame_init(&fec);
    // A bounded number of datagrams per input.
    for (int i = 0; i < 64 && size >= 2; ++i) {
        const std::size_t len = std::size_t{data[0]} << 8 | data[1];
        data += 2;
        size -= 2;
        const std::size_t take = len < size ? len : size;
        TolmVideoHeader header;
        const std::uint8_t* payload = nullptr;
        std::uint64_t payload_len = 0;
        if (tolm_video_decode_datagram(data, take, &header, &payload, &payload_len) == 0 &&
            tolm_video_header_frame_accepts(&drops, &header) == 1) {
            if (!begun) begun = tolm_video_reassembly_begin(&reassembly, &header) == 0;
            if (begun) tolm_video_reassembly_add(&reassembly, &header);
            tolm_video_fec_frame_add(&fec, &header, payload, payload_len, i);
        }
        data += take;
        size -= take;
    }
    if (begun) tolm_video_reassembly_complete(&reassembly);
    if (tolm_video_fec_frame_recoverable(&fec) == 1 &&
        tolm_video_fec_frame_reconstruct(&fec) == 0) {
        for (std::uint16_t k = 0; k < fec.data_count; ++k) {
            std::uint64_t chunk_len = 0;
            tolm_video_fec_frame_get_chunk(&fec, k, &chunk_len);
        }
    }
    tolm_video_fec_frame_cleanup(&fec);
    return 0;
}

namespace {

struct Collected {
    std::vector<std::vector<std::uint8_t>> datagrams;
};

int collect(void* user, const TolmVideoHeader* header, const std::uint8_t* payload,
            std::uint64_t payload_len) {
    std::vector<std::uint8_t> out(payload_len + TOLM_VIDEO_DATAGRAM_OVERHEAD);
    std::uint64_t n = 0;
    if (tolm_video_encode_datagram(header, payload, payload_len, out.data(), out.size(), &n) != 0) {
        return -1;
    }
    out.resize(n);
    static_cast<Collected*>(user)->datagrams.push_back(out);
    return 0;
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::uint8_t> frame(2000);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
    TolmVideoPacketizerConfig config{};
    config.chunk_mtu = 300;
    config.stream_index = 1;
    config.fec_percentage = 25;
    config.timestamp = 1000;
    Collected got;
    std::vector<std::vector<uint8_t>> seeds;
    if (tolm_video_packetize_with_fec(&config, 7, 0, 0, frame.data(), frame.size(), 2, collect,
                                      &got) != 0) {
        return seeds;
    }
    // Every datagram but the second, so a rebuild is needed.
    std::vector<std::uint8_t> run;
    for (std::size_t i = 0; i < got.datagrams.size(); ++i) {
        if (i == 1) continue;
        const auto& d = got.datagrams[i];
        run.push_back(static_cast<std::uint8_t>(d.size() >> 8));
        run.push_back(static_cast<std::uint8_t>(d.size()));
        run.insert(run.end(), d.begin(), d.end());
    }
    seeds.push_back(run);
    return seeds;
}
