#include "transport/video/video_packetizer.h"

#include "transport/fec/fec_block.h"

using tolm::video::put_be;

namespace {

constexpr std::uint64_t kMinMtu = 35;
constexpr std::uint64_t kMaxMtu = 65535;
constexpr std::uint8_t kCallerFlagMask = static_cast<std::uint8_t>(~0x06);

// What every chunk of one frame (or of one group) shares.
struct FrameRun {
    const TolmVideoPacketizerConfig* config;
    std::uint32_t frame_id;
    std::uint32_t frame_size_field;
    std::uint8_t flags;  // caller's, bits 0x02/0x04 cleared
    std::uint8_t frame_info;
    std::uint8_t layout_flags;
    std::uint8_t group_layout;
    std::uint8_t fec_percentage;
    std::uint32_t position;  // sending order within the frame, for frames without a counter
    TolmVideoSendFn send;
    void* user;
};

std::uint64_t payload_size(const TolmVideoPacketizerConfig* c) {
    return c->chunk_mtu - TOLM_VIDEO_DATAGRAM_OVERHEAD;
}

std::uint64_t chunks_for(std::uint64_t bytes, std::uint64_t p) {
    return bytes == 0 ? 1 : (bytes + p - 1) / p;
}

int send_chunk(FrameRun& run, TolmVideoHeader& h, std::uint16_t index, std::uint16_t count,
               std::uint8_t chunk_flags, const std::uint8_t* payload, std::uint64_t len) {
    std::uint32_t seq = run.position++;
    if (run.config->chunk_counter != nullptr) seq = (*run.config->chunk_counter)++;
    put_be(h.bytes, 4, seq);
    put_be(h.bytes + 4, 4, run.frame_id);
    put_be(h.bytes + 8, 4, run.frame_size_field);
    put_be(h.bytes + 12, 2, index);
    put_be(h.bytes + 14, 2, count);
    h.bytes[16] = run.config->stream_index;
    h.bytes[17] = chunk_flags;
    h.bytes[18] = run.frame_info;
    h.bytes[19] = run.layout_flags;
    h.bytes[20] = run.group_layout;
    h.bytes[21] = run.fec_percentage;
    put_be(h.bytes + 22, 8, run.config->timestamp);
    return run.send(run.user, &h, len > 0 ? payload : nullptr, len) == 0 ? 0 : -5;
}

// Sends the data chunks of bytes [0, size) of `data`. first/last: whether this run
// holds the frame's first and last data chunk.
int send_data(FrameRun& run, const std::uint8_t* data, std::uint64_t size, std::uint64_t n,
              bool first, bool last) {
    const std::uint64_t p = payload_size(run.config);
    TolmVideoHeader h{};
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint8_t f = run.flags;
        if (i == 0 && first) f |= TOLM_VIDEO_FLAG_FIRST;
        if (i == n - 1 && last) f |= TOLM_VIDEO_FLAG_LAST;
        const std::uint64_t start = i * p;
        const std::uint64_t len = start >= size ? 0 : (size - start < p ? size - start : p);
        const int rc =
            send_chunk(run, h, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(n), f,
                       len > 0 ? data + start : nullptr, len);
        if (rc != 0) return rc;
    }
    return 0;
}

int check_common(const TolmVideoPacketizerConfig* config, const std::uint8_t* frame,
                 std::uint64_t size, TolmVideoSendFn send) {
    if (config == nullptr || send == nullptr || (frame == nullptr && size != 0)) return -1;
    return 0;
}

bool mtu_ok(const TolmVideoPacketizerConfig* config) {
    return config->chunk_mtu >= kMinMtu && config->chunk_mtu <= kMaxMtu;
}

FrameRun make_run(const TolmVideoPacketizerConfig* config, std::uint32_t frame_id,
                  std::uint8_t flags, std::uint8_t frame_info, std::uint64_t frame_size,
                  TolmVideoSendFn send, void* user) {
    FrameRun run{};
    run.config = config;
    run.frame_id = frame_id;
    run.frame_size_field = frame_size > UINT32_MAX ? config->frame_size_override
                                                   : static_cast<std::uint32_t>(frame_size);
    run.flags = flags & kCallerFlagMask;
    run.frame_info = frame_info;
    run.layout_flags = config->layout_flags;
    run.group_layout = config->group_layout;
    run.fec_percentage = config->fec_percentage;
    run.send = send;
    run.user = user;
    return run;
}

// One FEC group: parity over [data, data + size) in n chunks, then the data chunks,
// then k parity chunks. parity_percentage goes into byte 21 of the parity chunks.
int send_group(FrameRun& run, const std::uint8_t* data, std::uint64_t size, std::uint64_t n, int k,
               std::uint8_t parity_percentage, bool first, bool last) {
    const std::uint64_t p = payload_size(run.config);
    TolmFecBlock block{};
    int rc = tolm_fec_block_init_storage(&block, 0, static_cast<std::uint8_t>(n),
                                         static_cast<std::uint8_t>(k), p, 0);
    for (std::uint64_t i = 0; rc == 0 && i < n; ++i) {
        const std::uint64_t start = i * p;
        const std::uint64_t len = start >= size ? 0 : (size - start < p ? size - start : p);
        rc = tolm_fec_put_data(&block, static_cast<std::uint16_t>(i),
                               len > 0 ? data + start : nullptr, len);
    }
    if (rc == 0) {
        rc = run.config->encode_threads >= 2
                 ? tolm_fec_encode_parity_parallel(&block, run.config->encode_threads)
                 : tolm_fec_encode_parity(&block);
    }
    if (rc == 0) rc = send_data(run, data, size, n, first, last);
    if (rc == 0) {
        const std::uint8_t data_percentage = run.fec_percentage;
        run.fec_percentage = parity_percentage;
        TolmVideoHeader h{};
        for (int j = 0; rc == 0 && j < k; ++j) {
            std::uint8_t f = run.flags | TOLM_VIDEO_FLAG_PARITY;
            if (j == k - 1 && last) f |= TOLM_VIDEO_FLAG_LAST;
            rc = send_chunk(run, h, static_cast<std::uint16_t>(n + j),
                            static_cast<std::uint16_t>(n), f, block.shards[n + j], p);
        }
        run.fec_percentage = data_percentage;
    }
    tolm_fec_block_cleanup(&block);
    return rc;
}

// The byte-21 percentage that makes receivers derive k parity shards for n data
// chunks, preferring `wanted`; adjusts k to the nearest count byte 21 can express.
std::uint8_t percentage_for(std::uint64_t n, int& k, std::uint8_t wanted) {
    const auto count = static_cast<std::uint32_t>(n);
    if (wanted != 0 && tolm_video_parity_count_rule(count, wanted) == k) return wanted;
    int best_p = -1;
    int best_k = 0;
    for (int p = 0; p <= 255; ++p) {
        const int got = tolm_video_parity_count_rule(count, static_cast<std::uint8_t>(p));
        if (got == k) return static_cast<std::uint8_t>(p);
        // Prefer the smallest count above k (more protection), else the largest below.
        const bool better = best_p < 0 || (got > k && (best_k < k || got < best_k)) ||
                            (got < k && best_k < k && got > best_k);
        if (better) {
            best_p = p;
            best_k = got;
        }
    }
    k = best_k;
    return static_cast<std::uint8_t>(best_p);
}

}  // namespace

int tolm_video_packetize(const TolmVideoPacketizerConfig* config, std::uint32_t frame_id,
                         std::uint8_t flags, std::uint8_t frame_info, const std::uint8_t* frame,
                         std::uint64_t frame_size, TolmVideoSendFn send, void* user) {
    if (check_common(config, frame, frame_size, send) != 0 || !mtu_ok(config)) return -1;
    const std::uint64_t n = chunks_for(frame_size, payload_size(config));
    if (n > TOLM_VIDEO_MAX_CHUNKS) return -3;
    FrameRun run = make_run(config, frame_id, flags, frame_info, frame_size, send, user);
    return send_data(run, frame, frame_size, n, true, true);
}

int tolm_video_packetize_with_fec(const TolmVideoPacketizerConfig* config, std::uint32_t frame_id,
                                  std::uint8_t flags, std::uint8_t frame_info,
                                  const std::uint8_t* frame, std::uint64_t frame_size,
                                  std::uint8_t parity_count, TolmVideoSendFn send, void* user) {
    if (check_common(config, frame, frame_size, send) != 0 || !mtu_ok(config)) return -1;
    if (parity_count < 1 || parity_count > TOLM_FEC_MAX_PARITY) return -1;
    const std::uint64_t n = chunks_for(frame_size, payload_size(config));
    if (n > TOLM_FEC_MAX_DATA) return -3;
    FrameRun run = make_run(config, frame_id, flags, frame_info, frame_size, send, user);
    int k = parity_count;
    // Every chunk carries the percentage receivers derive k from: a data chunk may
    // set the receiving group up, and a group set up with another count would rebuild
    // with another matrix.
    const std::uint8_t pct = percentage_for(n, k, config->fec_percentage);
    run.fec_percentage = pct;
    return send_group(run, frame, frame_size, n, k, pct, true, true);
}

int tolm_video_packetize_with_multi_fec(const TolmVideoPacketizerConfig* config,
                                        std::uint32_t frame_id, std::uint8_t flags,
                                        std::uint8_t frame_info, const std::uint8_t* frame,
                                        std::uint64_t frame_size, std::uint8_t fec_percentage,
                                        TolmVideoSendFn send, void* user) {
    if (check_common(config, frame, frame_size, send) != 0) return -1;
    TolmVideoPacketizerConfig plain = *config;
    plain.fec_percentage = 0;
    plain.layout_flags = 0;
    plain.group_layout = 0;
    if (fec_percentage == 0) {
        return tolm_video_packetize(&plain, frame_id, flags, frame_info, frame, frame_size, send,
                                    user);
    }
    if (!mtu_ok(config)) return -1;
    const std::uint64_t p = payload_size(config);
    const std::uint64_t n = chunks_for(frame_size, p);
    if (n <= TOLM_FEC_MAX_DATA) {
        FrameRun run = make_run(config, frame_id, flags, frame_info, frame_size, send, user);
        int k = tolm_video_parity_count_rule(static_cast<std::uint32_t>(n), fec_percentage);
        const std::uint8_t pct = percentage_for(n, k, config->fec_percentage);
        run.fec_percentage = pct;
        return send_group(run, frame, frame_size, n, k, pct, true, true);
    }
    const int groups = n <= 2 * TOLM_FEC_MAX_DATA   ? 2
                       : n <= 3 * TOLM_FEC_MAX_DATA ? 3
                       : n <= 4 * TOLM_FEC_MAX_DATA ? 4
                                                    : 0;
    if (groups == 0) {
        return tolm_video_packetize(&plain, frame_id, flags, frame_info, frame, frame_size, send,
                                    user);
    }
    FrameRun run = make_run(config, frame_id, flags, frame_info, frame_size, send, user);
    run.layout_flags = config->layout_flags | TOLM_VIDEO_LAYOUT_MULTI_FEC;
    run.fec_percentage = fec_percentage;
    for (int g = 0; g < groups; ++g) {
        // Receivers recompute these boundaries from the frame size: keep the formula.
        const std::uint64_t begin = frame_size * g / groups;
        const std::uint64_t end = g == groups - 1 ? frame_size : frame_size * (g + 1) / groups;
        const std::uint64_t ng = chunks_for(end - begin, p);
        if (ng > TOLM_FEC_MAX_DATA) return -3;
        const int kg = tolm_video_parity_count_rule(static_cast<std::uint32_t>(ng), fec_percentage);
        run.group_layout = static_cast<std::uint8_t>((groups - 1) * 64 + g * 16);
        const int rc = send_group(run, frame + begin, end - begin, ng, kg, fec_percentage, g == 0,
                                  g == groups - 1);
        if (rc != 0) return rc;
    }
    return 0;
}
