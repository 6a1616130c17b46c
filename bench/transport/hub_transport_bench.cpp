// The transport hub on loopback next to raw UDP in the same run. Every figure counts what
// arrived, never what was offered, and every send call's result is checked:
// - bulk-lane goodput and video-lane throughput against a raw UDP loop that sends the
//   same payload sizes as segmented runs (UDP_SEGMENT, as the socket layer does) and
//   against plain sendmmsg, both with the socket layer's buffer sizes;
// - the one-way latency of an input message whose datagram is 1,200 bytes on the wire
//   against half the round trip of a raw UDP ping-pong of 1,200-byte datagrams (p50 and
//   p99 as counters, microseconds);
// - bulk and video through a relay that loses 0, 5 or 20 % of the datagrams (with 5 %
//   duplicated and 5 % reordered).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/hub/bud_transport.h"
#include "transport/security/bud_identity.h"
#include "transport/video/video_packetizer.h"
#include "udp_relay.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

constexpr int kDatagram = 1200;
constexpr int kBatch = 64;
constexpr int kSegmentRun = 16;  // the socket layer's longest segmented run
constexpr uint64_t kBulkMessage = 1173;
constexpr uint64_t kVideoChunk = 1160;
// The socket layer's buffer sizes (receive 8 MiB, send 256 KiB).
constexpr int kRcvBuf = 8 * 1024 * 1024;
constexpr int kSndBuf = 256 * 1024;

uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Waits until a counter stops moving for 50 ms (at most 3 s); returns when it last moved.
template <typename Read>
uint64_t settle(Read read) {
    uint64_t last = read();
    uint64_t moved = now_us();
    for (int i = 0; i < 300; ++i) {
        usleep(10000);
        const uint64_t now = read();
        if (now != last) {
            last = now;
            moved = now_us();
        } else if (now_us() - moved >= 50000) {
            break;
        }
    }
    return moved;
}

// The system's count of UDP datagrams dropped for a full receive buffer (all sockets of
// this network namespace, so other programs' drops count too).
uint64_t udp_receive_buffer_errors() {
    FILE* f = std::fopen("/proc/net/snmp", "r");
    if (f == nullptr) return 0;
    char names[512], values[512];
    uint64_t errors = 0;
    while (std::fgets(names, sizeof(names), f) != nullptr &&
           std::fgets(values, sizeof(values), f) != nullptr) {
        if (std::strncmp(names, "Udp: ", 5) != 0) continue;
        // RcvbufErrors is the fifth field.
        unsigned long long v[5] = {};
        if (std::sscanf(values, "Udp: %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                        &v[4]) == 5) {
            errors = v[4];
        }
        break;
    }
    std::fclose(f);
    return errors;
}

// Counts what a transport's poll thread delivers.
struct Sink {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> last_us{0};
    std::atomic<uint32_t> connected{0};
    std::atomic<uint32_t> index{0};
    std::atomic<uint64_t> incarnation{0};
    std::mutex mu;
    std::vector<uint64_t> latencies;

    void take(const uint8_t* data, uint64_t length) {
        bytes += length;
        ++messages;
        last_us = now_us();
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

// A connected host and client on loopback, directly or through an impairing relay.
struct Link {
    TolmBudIdentity identity{};
    Sink host_sink, client_sink;
    TolmBudTransport* host = nullptr;
    TolmBudTransport* client = nullptr;
    std::unique_ptr<tolm::test::UdpRelay> relay;
    bool ok = false;

    explicit Link(const tolm::test::LinkImpairment* impairment = nullptr) {
        tolm_bud_identity_generate(&identity);
        const TolmBudTransportPeerCallbacks callbacks = Sink::callbacks();
        TolmBudTransportConfig h{};
        h.server_mode = 1;
        h.context = &host_sink;
        h.identity = reinterpret_cast<const uint8_t*>(&identity);
        h.bind_address = "127.0.0.1";
        if (tolm_bud_transport_create_with_peer_callbacks(&h, &callbacks, &host) != 0) return;
        if (tolm_bud_transport_callbacks(host).listen(host, 0) != 0) return;
        uint16_t port = tolm_bud_transport_local_port(host);
        if (impairment != nullptr) {
            relay = std::make_unique<tolm::test::UdpRelay>(port, *impairment);
            if (!relay->ok()) return;
            port = relay->port();
        }
        TolmBudTransportConfig c{};
        c.context = &client_sink;
        c.pinned_peer_key = identity.public_key;
        c.bind_address = "127.0.0.1";
        if (tolm_bud_transport_create_with_peer_callbacks(&c, &callbacks, &client) != 0) return;
        if (tolm_bud_transport_callbacks(client).connect(client, "127.0.0.1", port, 0, nullptr) !=
            0) {
            return;
        }
        for (int i = 0; i < 2000 && !(host_sink.connected && client_sink.connected); ++i) {
            usleep(5000);
        }
        ok = host_sink.connected && client_sink.connected;
    }
    ~Link() {
        tolm_bud_transport_destroy(client);
        tolm_bud_transport_destroy(host);
    }
};

// Two plain UDP sockets on loopback with the socket layer's options (buffer sizes,
// non-blocking).
struct RawPair {
    int a = -1, b = -1;
    sockaddr_in to_a{}, to_b{};
    bool ok = true;
    RawPair() {
        for (int* fd : {&a, &b}) {
            *fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            ok = ok && *fd >= 0;
            setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &kRcvBuf, sizeof(kRcvBuf));
            setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &kSndBuf, sizeof(kSndBuf));
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ok && bind(*fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
        }
        socklen_t len = sizeof(to_a);
        ok = ok && getsockname(a, reinterpret_cast<sockaddr*>(&to_a), &len) == 0;
        len = sizeof(to_b);
        ok = ok && getsockname(b, reinterpret_cast<sockaddr*>(&to_b), &len) == 0;
    }
    ~RawPair() {
        close(a);
        close(b);
    }
};

// Reads everything that reaches a raw socket, 64 datagrams per call.
struct RawReceiver {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0}, datagrams{0};
    std::thread thread;
    explicit RawReceiver(int fd) {
        thread = std::thread([this, fd] {
            static thread_local uint8_t buffers[kBatch][2048];
            iovec iov[kBatch];
            mmsghdr messages[kBatch];
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0) continue;
                for (;;) {
                    for (int i = 0; i < kBatch; ++i) {
                        iov[i] = {buffers[i], sizeof(buffers[i])};
                        messages[i] = {};
                        messages[i].msg_hdr.msg_iov = &iov[i];
                        messages[i].msg_hdr.msg_iovlen = 1;
                    }
                    const int n = recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
                    if (n <= 0) break;
                    uint64_t total = 0;
                    for (int i = 0; i < n; ++i) total += messages[i].msg_len;
                    bytes += total;
                    datagrams += static_cast<uint64_t>(n);
                }
            }
        });
    }
    ~RawReceiver() {
        stop = true;
        thread.join();
    }
};

// Waits for room in the send buffer; false on a socket error.
bool wait_writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 1) >= 0;
}

// Goodput from the first send to the last arrival, and the share of datagrams that arrived.
void report_delivered(benchmark::State& state, RawReceiver& receiver, uint64_t start,
                      uint64_t sent) {
    const uint64_t end = settle([&] { return receiver.bytes.load(); });
    const double seconds = static_cast<double>(end - start) / 1e6;
    state.counters["goodput_MBps"] = static_cast<double>(receiver.bytes.load()) / seconds / 1e6;
    state.counters["delivered_share"] =
        static_cast<double>(receiver.datagrams.load()) / static_cast<double>(sent);
    state.SetBytesProcessed(static_cast<int64_t>(receiver.bytes.load()));
}

// The same payload sizes as the transport's lanes, in segmented runs of 16 (the socket
// layer's segmented send), 64 datagrams per iteration.
void BM_RawUdpSegmentLoop(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    RawPair pair;
    if (!pair.ok) {
        state.SkipWithError("no sockets");
        return;
    }
    RawReceiver receiver(pair.b);
    std::vector<uint8_t> payload(size * kSegmentRun, 0x42);
    iovec iov{payload.data(), payload.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &pair.to_b;
    msg.msg_namelen = sizeof(pair.to_b);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment = static_cast<uint16_t>(size);
    std::memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
    const uint64_t start = now_us();
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int run = 0; run < kBatch / kSegmentRun; ++run) {
            for (;;) {
                const ssize_t n = sendmsg(pair.a, &msg, 0);
                if (n == static_cast<ssize_t>(payload.size())) break;
                if (n < 0 && (errno == EAGAIN || errno == ENOBUFS) && wait_writable(pair.a))
                    continue;
                state.SkipWithError("segmented send failed");
                return;
            }
            sent += kSegmentRun;
        }
    }
    report_delivered(state, receiver, start, sent);
}
BENCHMARK(BM_RawUdpSegmentLoop)->Arg(kBulkMessage)->Arg(kVideoChunk)->UseRealTime()->MinTime(0.5);

void BM_RawUdpSendmmsg(benchmark::State& state) {
    RawPair pair;
    if (!pair.ok) {
        state.SkipWithError("no sockets");
        return;
    }
    RawReceiver receiver(pair.b);
    std::vector<uint8_t> payload(kBulkMessage, 0x42);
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
    uint64_t sent = 0;
    for (auto _ : state) {
        int done = 0;
        while (done < kBatch) {
            const int n = sendmmsg(pair.a, messages + done, kBatch - done, 0);
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == ENOBUFS) && wait_writable(pair.a)) continue;
            state.SkipWithError("sendmmsg failed");
            return;
        }
        sent += kBatch;
    }
    report_delivered(state, receiver, start, sent);
}
BENCHMARK(BM_RawUdpSendmmsg)->UseRealTime()->MinTime(0.5);

// 1,173-byte bulk messages. Uploads from the client: the host has no viewer, so the upload
// gets the link to itself. Downloads from the host: its client is a viewer that wants
// video, though none flows, so bulk yields to video.
void bulk_goodput(benchmark::State& state, const tolm::test::LinkImpairment* impairment,
                  bool upload = true) {
    Link link(impairment);
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    if (upload && tolm_bud_transport_set_video_subscription_for_peer(
                      link.host, link.host_sink.index, link.host_sink.incarnation, 0) != 0) {
        state.SkipWithError("no video subscription control");
        return;
    }
    TolmBudTransport* from = upload ? link.client : link.host;
    const uint32_t to_index = upload ? 0 : link.host_sink.index.load();
    const uint64_t to_incarnation = upload ? 0 : link.host_sink.incarnation.load();
    Sink& sink = upload ? link.host_sink : link.client_sink;
    // Bulk yields to video for the first 250 ms of a session; measure after that.
    usleep(300000);
    std::vector<uint8_t> message(kBulkMessage, 0x42);
    const uint64_t start = now_us();
    uint64_t sent = 0, refusals = 0;
    for (auto _ : state) {
        // A full send queue refuses for now; wait for room (bounded).
        int rc = -4;
        for (int tries = 0; tries < 1000000 && rc == -4; ++tries) {
            rc = tolm_bud_transport_send_stream_to_peer(from, to_index, to_incarnation,
                                                        TOLM_STREAM_KIND_BULK, message.data(),
                                                        message.size());
            if (rc == -4) {
                ++refusals;
                std::this_thread::yield();
            }
        }
        if (rc != 0) {
            state.SkipWithError("bulk send refused");
            return;
        }
        ++sent;
    }
    for (int i = 0; i < 20000 && sink.messages < sent; ++i) usleep(1000);
    const uint64_t end = sink.last_us.load();
    const double seconds = static_cast<double>(end - start) / 1e6;
    state.counters["goodput_MBps"] = static_cast<double>(sink.bytes.load()) / seconds / 1e6;
    state.counters["delivered_share"] =
        static_cast<double>(sink.messages.load()) / static_cast<double>(sent);
    state.counters["refusals"] = static_cast<double>(refusals);
    state.SetBytesProcessed(static_cast<int64_t>(sink.bytes.load()));
}

void BM_BulkLaneGoodput(benchmark::State& state) {
    bulk_goodput(state, nullptr);
}

void BM_BulkLaneToViewerWithoutVideo(benchmark::State& state) {
    bulk_goodput(state, nullptr, false);
}

tolm::test::LinkImpairment lossy(int64_t percent) {
    tolm::test::LinkImpairment i;
    i.loss = static_cast<double>(percent) / 100.0;
    i.duplicate = 0.05;
    i.reorder = 0.05;
    i.seed = 1600 + static_cast<uint64_t>(percent);
    return i;
}

void BM_BulkLaneGoodputLossyRelay(benchmark::State& state) {
    const tolm::test::LinkImpairment impairment = lossy(state.range(0));
    bulk_goodput(state, &impairment);
}

// Encoded frames of 100 KB as the video sender hands them over: chunks of 1,160 bytes in
// batches of 64; a batch refused for now (-4: the pending queue is full) is offered again.
void video_throughput(benchmark::State& state, const tolm::test::LinkImpairment* impairment,
                      uint8_t fec_percentage) {
    Link link(impairment);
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
    c.chunk_mtu = TOLM_VIDEO_DATAGRAM_OVERHEAD + kVideoChunk;
    const uint64_t start = now_us();
    const uint64_t drops_before = udp_receive_buffer_errors();
    uint64_t accepted = 0, accepted_bytes = 0, refusals = 0;
    uint32_t rate_kbps = 0;
    uint32_t frame_id = 0;
    const TolmVideoSendFn keep = [](void* user, const TolmVideoHeader* h, const uint8_t* p,
                                    uint64_t n) {
        static_cast<std::vector<Chunk>*>(user)->push_back({*h, {p, p + n}});
        return 0;
    };
    for (auto _ : state) {
        chunks.clear();
        ++frame_id;
        c.timestamp = frame_id;
        const uint8_t key = frame_id == 1 ? 1 : 0;
        const int packed =
            fec_percentage == 0
                ? tolm_video_packetize(&c, frame_id, key, key, frame.data(), frame.size(), keep,
                                       &chunks)
                : tolm_video_packetize_with_multi_fec(&c, frame_id, key, key, frame.data(),
                                                      frame.size(), fec_percentage, keep, &chunks);
        if (packed != 0) {
            state.SkipWithError("packetizer failed");
            return;
        }
        for (size_t i = 0; i < chunks.size(); i += 64) {
            TolmQuicVideoDatagramPart parts[64];
            uint64_t count = 0, bytes = 0;
            for (size_t k = i; k < i + 64 && k < chunks.size(); ++k) {
                parts[count++] = {
                    &chunks[k].header, chunks[k].payload.data(), chunks[k].payload.size(), 0, 0, 0};
                bytes += chunks[k].payload.size();
            }
            int rc = -4;
            for (int tries = 0; tries < 100000 && rc == -4; ++tries) {
                rc = tolm_bud_transport_send_video_parts_batch_to_peer(link.host, index, 0, parts,
                                                                       count);
                if (rc == -4) {
                    ++refusals;
                    usleep(100);
                }
            }
            if (rc != 0) {
                state.SkipWithError("video batch refused");
                return;
            }
            accepted += count;
            accepted_bytes += bytes;
        }
        // The host's media side reads the congestion figures once a frame, which paces
        // the wire at the controller's rate.
        TolmBudVideoCongestionSnapshot figures{};
        tolm_bud_transport_video_congestion_snapshot(link.host, index, &figures);
        rate_kbps = figures.rate_kbps;
    }
    const uint64_t end = settle([&] { return link.client_sink.messages.load(); });
    const double seconds = static_cast<double>(end - start) / 1e6;
    const uint64_t delivered = link.client_sink.messages.load();
    const uint64_t payload =
        link.client_sink.bytes.load() - delivered * TOLM_VIDEO_DATAGRAM_OVERHEAD;
    state.counters["throughput_MBps"] = static_cast<double>(payload) / seconds / 1e6;
    state.counters["accepted_MBps"] = static_cast<double>(accepted_bytes) / seconds / 1e6;
    state.counters["chunks_sent"] = static_cast<double>(accepted);
    state.counters["chunks_lost"] = static_cast<double>(accepted - std::min(accepted, delivered));
    state.counters["refusals"] = static_cast<double>(refusals);
    state.counters["pacer_kbps"] = static_cast<double>(rate_kbps);
    state.counters["system_rcvbuf_drops"] =
        static_cast<double>(udp_receive_buffer_errors() - drops_before);
    TolmBudTransportDebugSnapshot snapshot{};
    if (tolm_bud_transport_debug_snapshot(link.host, &snapshot) == 0 && snapshot.session_present) {
        state.counters["resent"] =
            static_cast<double>(snapshot.session.counters.video_retransmissions);
    }
    if (tolm_bud_transport_debug_snapshot(link.client, &snapshot) == 0 &&
        snapshot.session_present) {
        state.counters["receive_queue_dropped"] =
            static_cast<double>(snapshot.session.counters.video_queue_dropped);
    }
    state.SetBytesProcessed(static_cast<int64_t>(payload));
}

void BM_VideoLaneThroughput(benchmark::State& state) {
    video_throughput(state, nullptr, 0);
}

void BM_VideoLaneLossyRelay(benchmark::State& state) {
    const tolm::test::LinkImpairment impairment = lossy(state.range(0));
    video_throughput(state, &impairment, 20);
}

BENCHMARK(BM_VideoLaneThroughput)->UseRealTime()->Iterations(200);
// After the video run: a host released while its client held an upload grant keeps
// the process's video on hold for up to 1.25 s, which would starve the video run.
BENCHMARK(BM_BulkLaneGoodput)->UseRealTime()->Iterations(20000);
BENCHMARK(BM_BulkLaneToViewerWithoutVideo)->UseRealTime()->Iterations(300);
BENCHMARK(BM_VideoLaneLossyRelay)->Arg(0)->Arg(5)->Arg(20)->UseRealTime()->Iterations(60);
BENCHMARK(BM_BulkLaneGoodputLossyRelay)->Arg(0)->Arg(5)->Arg(20)->UseRealTime()->Iterations(4000);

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
    uint64_t lost = 0;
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
        lost += link.host_sink.messages == before ? 1 : 0;
    }
    state.counters["lost"] = static_cast<double>(lost);
    std::lock_guard<std::mutex> lock(link.host_sink.mu);
    percentiles(state, link.host_sink.latencies);
}
BENCHMARK(BM_InputLatencyOneWay)->UseRealTime()->Iterations(2000);

void BM_RawUdpPingPongOneWay(benchmark::State& state) {
    RawPair pair;
    if (!pair.ok) {
        state.SkipWithError("no sockets");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> echo_failures{0};
    std::thread echo([&] {
        std::vector<uint8_t> buffer(2048);
        while (!stop) {
            pollfd p{pair.b, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = recv(pair.b, buffer.data(), buffer.size(), 0);
            if (n > 0 && sendto(pair.b, buffer.data(), static_cast<size_t>(n), 0,
                                reinterpret_cast<sockaddr*>(&pair.to_a), sizeof(pair.to_a)) != n) {
                ++echo_failures;
            }
        }
    });
    std::vector<uint8_t> message(kDatagram, 3);
    std::vector<uint8_t> buffer(2048);
    std::vector<uint64_t> samples;
    uint64_t lost = 0;
    for (auto _ : state) {
        const uint64_t sent = now_us();
        if (sendto(pair.a, message.data(), message.size(), 0,
                   reinterpret_cast<sockaddr*>(&pair.to_b),
                   sizeof(pair.to_b)) != static_cast<ssize_t>(message.size())) {
            state.SkipWithError("ping send failed");
            break;
        }
        pollfd p{pair.a, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0 &&
            recv(pair.a, buffer.data(), buffer.size(), 0) == static_cast<ssize_t>(kDatagram)) {
            samples.push_back((now_us() - sent) / 2);
        } else {
            ++lost;
        }
    }
    stop = true;
    echo.join();
    state.counters["lost"] = static_cast<double>(lost + echo_failures.load());
    percentiles(state, samples);
}
BENCHMARK(BM_RawUdpPingPongOneWay)->UseRealTime()->Iterations(2000);

}  // namespace
