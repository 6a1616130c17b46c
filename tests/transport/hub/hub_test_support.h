#pragma once

// A host or client transport whose callbacks record what they see, with bounded waits.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loopback_sockets.h"
#include "transport/hub/bud_transport.h"
#include "transport/security/bud_identity.h"
#include "transport/video/video_packetizer.h"

namespace tolm::test {

struct Received {
    uint32_t index;
    int stream;     // 0 datagram, 1 stream
    uint32_t lane;  // stream lane
    std::vector<uint8_t> data;
};

struct Closed {
    uint32_t index;
    uint64_t incarnation;
    uint32_t reason;
};

class Recorder {
  public:
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, uint64_t>> connected;
    std::vector<Closed> closed;
    std::vector<Received> received;

    void note(const std::function<void()>& change) {
        {
            std::lock_guard<std::mutex> lock(mu);
            change();
        }
        cv.notify_all();
    }

    // Waits until the condition holds, looking again at least every 10 ms for
    // conditions that no callback signals; bounded so a fault fails instead of hanging.
    bool wait(const std::function<bool()>& done, int seconds = 20) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::unique_lock<std::mutex> lock(mu);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= limit) return false;
            cv.wait_for(lock, std::chrono::milliseconds(10));
        }
        return true;
    }

    size_t count_received(int stream, uint32_t lane, const std::vector<uint8_t>& data) {
        size_t n = 0;
        for (auto& r : received) {
            n += r.stream == stream && (stream == 0 || r.lane == lane) && r.data == data ? 1 : 0;
        }
        return n;
    }

    static TolmBudTransportPeerCallbacks callbacks() {
        TolmBudTransportPeerCallbacks c{};
        c.on_connected_peer = [](void* ctx, uint32_t index, uint64_t incarnation) {
            auto* r = static_cast<Recorder*>(ctx);
            r->note([&] { r->connected.emplace_back(index, incarnation); });
        };
        c.on_closed_peer = [](void* ctx, uint32_t index, uint64_t incarnation, uint32_t reason) {
            auto* r = static_cast<Recorder*>(ctx);
            r->note([&] { r->closed.push_back({index, incarnation, reason}); });
        };
        c.on_datagram_peer = [](void* ctx, uint32_t index, uint64_t, const uint8_t* data,
                                uint64_t length) {
            auto* r = static_cast<Recorder*>(ctx);
            r->note([&] { r->received.push_back({index, 0, 0, {data, data + length}}); });
        };
        c.on_stream_data_peer = [](void* ctx, uint32_t index, uint64_t, uint32_t lane,
                                   const uint8_t* data, uint64_t length, int) {
            auto* r = static_cast<Recorder*>(ctx);
            r->note([&] { r->received.push_back({index, 1, lane, {data, data + length}}); });
        };
        return c;
    }
};

struct TransportFree {
    void operator()(TolmBudTransport* t) const { tolm_bud_transport_destroy(t); }
};
using Transport = std::unique_ptr<TolmBudTransport, TransportFree>;

struct Identity {
    TolmBudIdentity key{};
    Identity() { EXPECT_EQ(tolm_bud_identity_generate(&key), 0); }
};

struct BindingPair {
    uint8_t id[32];
    uint8_t key[32];
    explicit BindingPair(uint8_t seed) {
        for (int i = 0; i < 32; ++i) {
            id[i] = static_cast<uint8_t>(seed * 31 + i);
            key[i] = static_cast<uint8_t>(seed * 17 + 3 * i + 1);
        }
    }
};

inline Transport make_host(Recorder* recorder, const Identity& identity, bool require_binding,
                           uint32_t slots = 0) {
    TolmBudTransportConfig c{};
    c.server_mode = 1;
    c.context = recorder;
    c.identity = reinterpret_cast<const uint8_t*>(&identity.key);
    c.bind_address = "127.0.0.1";
    c.require_session_binding = require_binding ? 1 : 0;
    c.peer_slots = slots;
    const TolmBudTransportPeerCallbacks callbacks = Recorder::callbacks();
    TolmBudTransport* t = nullptr;
    EXPECT_EQ(tolm_bud_transport_create_with_peer_callbacks(&c, &callbacks, &t), 0);
    if (t != nullptr) {
        EXPECT_EQ(tolm_bud_transport_callbacks(t).listen(t, 0), 0);
    }
    return Transport(t);
}

inline Transport make_client(Recorder* recorder, const Identity& host,
                             const BindingPair* binding = nullptr,
                             TolmBudTransport* hub_of = nullptr) {
    TolmBudTransportConfig c{};
    c.context = recorder;
    c.pinned_peer_key = host.key.public_key;
    c.bind_address = "127.0.0.1";
    c.hub_of = hub_of;
    if (binding != nullptr) {
        c.binding_id = binding->id;
        c.binding_key = binding->key;
    }
    const TolmBudTransportPeerCallbacks callbacks = Recorder::callbacks();
    TolmBudTransport* t = nullptr;
    EXPECT_EQ(tolm_bud_transport_create_with_peer_callbacks(&c, &callbacks, &t), 0);
    return Transport(t);
}

inline int connect_to(TolmBudTransport* client, TolmBudTransport* host) {
    const TolmQuicTransportOps ops = tolm_bud_transport_callbacks(client);
    return ops.connect(client, "127.0.0.1", tolm_bud_transport_local_port(host), 0, nullptr);
}

inline std::vector<uint8_t> payload(uint8_t first, const std::string& text) {
    std::vector<uint8_t> out{first, 0, 0, 0};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The chunks of one encoded frame, as the host's video sender hands them over.
struct VideoFrame {
    struct Chunk {
        TolmVideoHeader header;
        std::vector<uint8_t> payload;
    };
    std::vector<Chunk> chunks;

    // With a parity percentage the chunks end with Reed-Solomon parity chunks.
    VideoFrame(uint32_t frame_id, size_t size, bool keyframe, uint8_t fec_percentage = 0) {
        std::vector<uint8_t> frame(size);
        for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(i * 131 + frame_id);
        TolmVideoPacketizerConfig c{};
        c.chunk_mtu = TOLM_VIDEO_DATAGRAM_OVERHEAD + 1160;
        c.timestamp = 1000 + frame_id;
        const TolmVideoSendFn keep = [](void* user, const TolmVideoHeader* h, const uint8_t* p,
                                        uint64_t n) {
            static_cast<VideoFrame*>(user)->chunks.push_back({*h, {p, p + n}});
            return 0;
        };
        const uint8_t flags = keyframe ? 1 : 0;
        EXPECT_EQ(fec_percentage == 0 ? tolm_video_packetize(&c, frame_id, flags, flags,
                                                             frame.data(), frame.size(), keep, this)
                                      : tolm_video_packetize_with_multi_fec(
                                            &c, frame_id, flags, flags, frame.data(), frame.size(),
                                            fec_percentage, keep, this),
                  0);
    }

    // Sends every chunk through the transport in batches of at most 64, with a delivery
    // budget when one is given.
    int send(TolmBudTransport* t, uint32_t index, uint32_t delivery_budget_us = 0) const {
        for (size_t i = 0; i < chunks.size(); i += 64) {
            std::vector<TolmQuicVideoDatagramPart> parts;
            for (size_t k = i; k < i + 64 && k < chunks.size(); ++k) {
                parts.push_back({&chunks[k].header, chunks[k].payload.data(),
                                 chunks[k].payload.size(), 0, delivery_budget_us, 0});
            }
            const int rc = tolm_bud_transport_send_video_parts_batch_to_peer(
                t, index, 0, parts.data(), parts.size());
            if (rc != 0) return rc;
        }
        return 0;
    }
};

// What reached a receiver of the chunks of these frames, each arrival checked against
// what was sent.
struct VideoTally {
    size_t chunks = 0;     // chunk arrivals
    size_t corrupted = 0;  // arrived different from what was sent, or undecodable
    size_t repeated = 0;   // arrived more than once
    size_t unknown = 0;    // not a chunk of these frames
    int whole_frames = 0;  // frames all of whose data chunks arrived
};

inline VideoTally tally_video(Recorder& r, const std::vector<VideoFrame>& frames) {
    std::map<std::pair<uint32_t, uint16_t>, const VideoFrame::Chunk*> sent;
    for (const auto& frame : frames) {
        for (const auto& chunk : frame.chunks) {
            sent[{tolm_video_header_frame_id(&chunk.header),
                  tolm_video_header_chunk_index(&chunk.header)}] = &chunk;
        }
    }
    VideoTally t;
    std::map<std::pair<uint32_t, uint16_t>, int> arrived;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        for (const auto& m : r.received) {
            if (m.stream != 0) continue;
            ++t.chunks;
            TolmVideoHeader h{};
            const uint8_t* p = nullptr;
            uint64_t n = 0;
            if (tolm_video_decode_datagram(m.data.data(), m.data.size(), &h, &p, &n) != 0) {
                ++t.corrupted;
                continue;
            }
            const auto key =
                std::make_pair(tolm_video_header_frame_id(&h), tolm_video_header_chunk_index(&h));
            const auto it = sent.find(key);
            if (it == sent.end()) {
                ++t.unknown;
                continue;
            }
            if (std::memcmp(h.bytes, it->second->header.bytes, sizeof(h.bytes)) != 0 ||
                std::vector<uint8_t>(p, p + n) != it->second->payload) {
                ++t.corrupted;
            }
            if (++arrived[key] == 2) ++t.repeated;
        }
    }
    for (const auto& frame : frames) {
        bool all = true;
        for (const auto& chunk : frame.chunks) {
            if ((tolm_video_header_chunk_flags(&chunk.header) & TOLM_VIDEO_FLAG_PARITY) != 0)
                continue;
            all = all && arrived.count({tolm_video_header_frame_id(&chunk.header),
                                        tolm_video_header_chunk_index(&chunk.header)}) != 0;
        }
        t.whole_frames += all ? 1 : 0;
    }
    return t;
}

}  // namespace tolm::test
