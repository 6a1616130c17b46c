// The transport hub on loopback next to raw UDP in the same run: bulk-lane goodput and
// video-lane throughput against sendmmsg, and the one-way latency of an input message
// whose datagram is 1,200 bytes on the wire against a raw UDP ping-pong of 1,200-byte
// datagrams (p50 and p99 as counters, microseconds).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/hub/bud_transport.h"
#include "transport/security/bud_identity.h"
#include "transport/video/video_packetizer.h"

namespace {

constexpr int kDatagram = 1200;
constexpr int kBatch = 64;

uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Counts what a transport's poll thread delivers.
struct Sink {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> messages{0};
    std::atomic<uint32_t> connected{0};
    std::atomic<uint32_t> index{0};
    std::atomic<uint64_t> incarnation{0};
    std::mutex mu;
    std::vector<uint64_t> latencies;

    void take(const uint8_t* data, uint64_t length) {
        bytes += length;
        ++messages;
        if (length >= 12 && data[0] == 3) {
            uint64_t sent = 0;
            std::memcpy(&sent, data + 4, 8);
            std::lock_guard<std::mutex> lock(mu);
            latencies.push_back(now_us() - sent);
        }
    }

    static TolmBudTransportPeerCallbacks callbacks() {
        TolmBudTransportPeerCallbacks c{};
        c.on_connected_peer = [](void* ctx, uint32_t index, uint64_t incarnation) {
            static_cast<Sink*>(ctx)->index = index;
            static_cast<Sink*>(ctx)->incarnation = incarnation;
            static_cast<Sink*>(ctx)->connected = 1;
        };
        c.on_datagram_peer = [](void* ctx, uint32_t, uint64_t, const uint8_t* d, uint64_t n) {
            static_cast<Sink*>(ctx)->take(d, n);
        };
        c.on_stream_data_peer = [](void* ctx, uint32_t, uint64_t, uint32_t, const uint8_t* d,
                                   uint64_t n, int) { static_cast<Sink*>(ctx)->take(d, n); };
        return c;
    }
};

// A connected host and client on loopback.
struct Link {
    TolmBudIdentity identity{};
    Sink host_sink, client_sink;
    TolmBudTransport* host = nullptr;
    TolmBudTransport* client = nullptr;
    bool ok = false;

    Link() {
        tolm_bud_identity_generate(&identity);
        const TolmBudTransportPeerCallbacks callbacks = Sink::callbacks();
        TolmBudTransportConfig h{};
        h.server_mode = 1;
        h.context = &host_sink;
        h.identity = reinterpret_cast<const uint8_t*>(&identity);
        h.bind_address = "127.0.0.1";
        if (tolm_bud_transport_create_with_peer_callbacks(&h, &callbacks, &host) != 0) return;
        tolm_bud_transport_callbacks(host).listen(host, 0);
        TolmBudTransportConfig c{};
        c.context = &client_sink;
        c.pinned_peer_key = identity.public_key;
        c.bind_address = "127.0.0.1";
        if (tolm_bud_transport_create_with_peer_callbacks(&c, &callbacks, &client) != 0) return;
        tolm_bud_transport_callbacks(client).connect(
            client, "127.0.0.1", tolm_bud_transport_local_port(host), 0, nullptr);
        for (int i = 0; i < 1000 && !(host_sink.connected && client_sink.connected); ++i) {
            usleep(5000);
        }
        ok = host_sink.connected && client_sink.connected;
    }
    ~Link() {
        tolm_bud_transport_destroy(client);
        tolm_bud_transport_destroy(host);
    }
};

// Two plain UDP sockets on loopback.
struct RawPair {
    int a = -1, b = -1;
    sockaddr_in to_a{}, to_b{};
    RawPair() {
        for (int* fd : {&a, &b}) {
            *fd = socket(AF_INET, SOCK_DGRAM, 0);
            int size = 4 << 20;
            setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(*fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
        }
        socklen_t len = sizeof(to_a);
        getsockname(a, reinterpret_cast<sockaddr*>(&to_a), &len);
        len = sizeof(to_b);
        getsockname(b, reinterpret_cast<sockaddr*>(&to_b), &len);
    }
    ~RawPair() {
        close(a);
        close(b);
    }
};

void BM_RawUdpSendmmsg(benchmark::State& state) {
    RawPair pair;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(2048);
        while (!stop) {
            pollfd p{pair.b, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            while (recv(pair.b, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
                received += kDatagram;
            }
        }
    });
    std::vector<uint8_t> payload(kDatagram, 0x42);
    iovec iov[kBatch];
    mmsghdr messages[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        iov[i] = {payload.data(), payload.size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &pair.to_b;
        messages[i].msg_hdr.msg_namelen = sizeof(pair.to_b);
    }
    const uint64_t start = now_us();
    for (auto _ : state) sendmmsg(pair.a, messages, kBatch, 0);
    usleep(20000);
    const double seconds = static_cast<double>(now_us() - start) / 1e6;
    stop = true;
    reader.join();
    state.counters["goodput_MBps"] = static_cast<double>(received.load()) / seconds / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kDatagram);
}
BENCHMARK(BM_RawUdpSendmmsg)->UseRealTime();

void BM_BulkLaneGoodput(benchmark::State& state) {
    Link link;
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    // No viewer on the host: the client's upload gets the link to itself.
    if (tolm_bud_transport_set_video_subscription_for_peer(link.host, link.host_sink.index,
                                                           link.host_sink.incarnation, 0) != 0) {
        state.SkipWithError("no video subscription control");
        return;
    }
    std::vector<uint8_t> message(1173, 0x42);
    const uint64_t start = now_us();
    uint64_t sent = 0;
    for (auto _ : state) {
        // A full send queue refuses for now; wait for room (bounded).
        for (int tries = 0; tries < 100000; ++tries) {
            if (tolm_bud_transport_send_stream_to_peer(link.client, 0, 0, TOLM_STREAM_KIND_BULK,
                                                       message.data(), message.size()) == 0) {
                ++sent;
                break;
            }
            std::this_thread::yield();
        }
    }
    for (int i = 0; i < 2000 && link.host_sink.messages < sent; ++i) usleep(1000);
    const double seconds = static_cast<double>(now_us() - start) / 1e6;
    state.counters["goodput_MBps"] =
        static_cast<double>(link.host_sink.bytes.load()) / seconds / 1e6;
    state.counters["delivered"] = static_cast<double>(link.host_sink.messages.load());
    state.SetBytesProcessed(static_cast<int64_t>(link.host_sink.bytes.load()));
}

// Encoded frames of 100 KB as the video sender hands them over: chunks of 1,160
// bytes in batches of 64.
void BM_VideoLaneThroughput(benchmark::State& state) {
    Link link;
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<uint8_t> frame(100000, 0x5A);
    struct Chunk {
        TolmVideoHeader header;
        std::vector<uint8_t> payload;
    };
    std::vector<Chunk> chunks;
    const uint32_t index = link.host_sink.index;
    TolmVideoPacketizerConfig c{};
    c.chunk_mtu = TOLM_VIDEO_DATAGRAM_OVERHEAD + 1160;
    const uint64_t start = now_us();
    uint64_t offered = 0;
    uint32_t frame_id = 0;
    for (auto _ : state) {
        chunks.clear();
        ++frame_id;
        c.timestamp = frame_id;
        tolm_video_packetize(
            &c, frame_id, frame_id == 1 ? 1 : 0, frame_id == 1 ? 1 : 0, frame.data(), frame.size(),
            [](void* user, const TolmVideoHeader* h, const uint8_t* p, uint64_t n) {
                static_cast<std::vector<Chunk>*>(user)->push_back({*h, {p, p + n}});
                return 0;
            },
            &chunks);
        for (size_t i = 0; i < chunks.size(); i += 64) {
            TolmQuicVideoDatagramPart parts[64];
            uint64_t count = 0;
            for (size_t k = i; k < i + 64 && k < chunks.size(); ++k) {
                parts[count++] = {
                    &chunks[k].header, chunks[k].payload.data(), chunks[k].payload.size(), 0, 0, 0};
            }
            tolm_bud_transport_send_video_parts_batch_to_peer(link.host, index, 0, parts, count);
        }
        offered += frame.size();
    }
    // Let the pacer drain what it accepted (bounded).
    uint64_t last = 0;
    for (int i = 0; i < 200; ++i) {
        usleep(10000);
        const uint64_t now = link.client_sink.bytes;
        if (now == last) break;
        last = now;
    }
    const double seconds = static_cast<double>(now_us() - start) / 1e6;
    state.counters["throughput_MBps"] =
        static_cast<double>(link.client_sink.bytes.load()) / seconds / 1e6;
    state.counters["offered_MBps"] = static_cast<double>(offered) / seconds / 1e6;
    state.counters["delivered"] = static_cast<double>(link.client_sink.messages.load());
}
BENCHMARK(BM_VideoLaneThroughput)->UseRealTime()->Iterations(200);
// After the video run: a host released while its client held an upload grant keeps
// the process's video on hold for up to 1.25 s, which would starve the video run.
BENCHMARK(BM_BulkLaneGoodput)->UseRealTime()->Iterations(20000);

void percentiles(benchmark::State& state, std::vector<uint64_t> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]);
    state.counters["samples"] = static_cast<double>(samples.size());
}

void BM_InputLatencyOneWay(benchmark::State& state) {
    Link link;
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    // The sealed header adds 38 bytes on the wire.
    std::vector<uint8_t> message(kDatagram - 38, 0);
    message[0] = 3;
    for (auto _ : state) {
        const uint64_t before = link.host_sink.messages;
        const uint64_t sent = now_us();
        std::memcpy(message.data() + 4, &sent, 8);
        if (tolm_bud_transport_send_datagram_to_peer(link.client, 0, 0, message.data(),
                                                     message.size()) != 0) {
            state.SkipWithError("input send refused");
            return;
        }
        const uint64_t give_up = sent + 100000;
        while (link.host_sink.messages == before && now_us() < give_up) std::this_thread::yield();
    }
    std::lock_guard<std::mutex> lock(link.host_sink.mu);
    percentiles(state, link.host_sink.latencies);
}
BENCHMARK(BM_InputLatencyOneWay)->UseRealTime()->Iterations(2000);

void BM_RawUdpPingPongOneWay(benchmark::State& state) {
    RawPair pair;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<uint8_t> buffer(2048);
        while (!stop) {
            pollfd p{pair.b, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = recv(pair.b, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                sendto(pair.b, buffer.data(), static_cast<size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&pair.to_a), sizeof(pair.to_a));
            }
        }
    });
    std::vector<uint8_t> message(kDatagram, 3);
    std::vector<uint8_t> buffer(2048);
    std::vector<uint64_t> samples;
    for (auto _ : state) {
        const uint64_t sent = now_us();
        sendto(pair.a, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&pair.to_b),
               sizeof(pair.to_b));
        pollfd p{pair.a, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0 && recv(pair.a, buffer.data(), buffer.size(), 0) > 0) {
            samples.push_back((now_us() - sent) / 2);
        }
    }
    stop = true;
    echo.join();
    percentiles(state, samples);
}
BENCHMARK(BM_RawUdpPingPongOneWay)->UseRealTime()->Iterations(2000);

}  // namespace
