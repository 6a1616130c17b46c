// Seal and open of a full reliable-size payload, beside OpenSSL's own figure for
// the same cipher (`openssl speed -evp`), and batched datagram sends on loopback.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/net/bud_socket.h"
#include "transport/security/bud_crypto.h"

extern char** environ;

namespace {

constexpr size_t kPayload = 1173;

struct Pair {
    TolmBudCrypto* client = nullptr;
    TolmBudCrypto* server = nullptr;
    explicit Pair(int aes) {
        tolm::transport::security::set_aes_gcm_acceleration_override(aes);
        TolmBudIdentity id{};
        uint8_t fp[32];
        tolm_bud_identity_generate(&id);
        tolm_bud_identity_fingerprint(id.public_key, fp);
        tolm_bud_crypto_create(0, nullptr, fp, &client);
        tolm_bud_crypto_create(1, &id, nullptr, &server);
        uint8_t m[512];
        uint64_t n = 0;
        tolm_bud_crypto_handshake_produce(client, m, sizeof(m), &n);
        tolm_bud_crypto_handshake_consume(server, m, n);
        tolm_bud_crypto_handshake_produce(server, m, sizeof(m), &n);
        tolm_bud_crypto_handshake_consume(client, m, n);
        tolm_bud_crypto_handshake_produce(client, m, sizeof(m), &n);
        tolm_bud_crypto_handshake_consume(server, m, n);
        tolm::transport::security::set_aes_gcm_acceleration_override(-1);
    }
    ~Pair() {
        tolm_bud_crypto_destroy(client);
        tolm_bud_crypto_destroy(server);
    }
};

void report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload));
}

void BM_Seal(benchmark::State& state) {
    Pair pair(static_cast<int>(state.range(0)));
    const uint8_t header[12] = {};
    std::vector<uint8_t> payload(kPayload, 0x42), out(kPayload + 24);
    uint64_t n = 0;
    for (auto _ : state) {
        if (tolm_bud_crypto_seal(pair.client, header, sizeof(header), payload.data(),
                                 payload.size(), out.data(), out.size(), &n) != 0) {
            state.SkipWithError("seal failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
    state.SetLabel(state.range(0) ? "aes-128-gcm" : "chacha20-poly1305");
}

void BM_SealOpen(benchmark::State& state) {
    Pair pair(static_cast<int>(state.range(0)));
    const uint8_t header[12] = {};
    std::vector<uint8_t> payload(kPayload, 0x42), sealed(kPayload + 24), opened(kPayload);
    uint64_t n = 0, m = 0;
    for (auto _ : state) {
        tolm_bud_crypto_seal(pair.client, header, sizeof(header), payload.data(), payload.size(),
                             sealed.data(), sealed.size(), &n);
        if (tolm_bud_crypto_open(pair.server, header, sizeof(header), sealed.data(), n,
                                 opened.data(), opened.size(), &m) != 0) {
            state.SkipWithError("open failed");
            break;
        }
    }
    report(state);
    state.SetLabel(state.range(0) ? "aes-128-gcm" : "chacha20-poly1305");
}

// Runs `openssl speed -evp <cipher> -bytes 1173` once and reports its bytes/s.
double openssl_speed_bytes_per_second(const char* cipher) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const char* argv[] = {"openssl", "speed",    "-evp", cipher, "-bytes",
                          "1173",    "-seconds", "1",    nullptr};
    pid_t pid = 0;
    const int rc =
        posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string output;
    char buf[4096];
    ssize_t got = 0;
    while (rc == 0 && (got = read(pipe_fds[0], buf, sizeof(buf))) > 0) output.append(buf, got);
    close(pipe_fds[0]);
    if (rc != 0) return 0;
    int status = 0;
    waitpid(pid, &status, 0);
    // The last line is "<name> <value>k" in thousands of bytes per second.
    const size_t end = output.find_last_not_of(" \n");
    if (end == std::string::npos || output[end] != 'k') return 0;
    const size_t start = output.find_last_of(' ', end);
    return std::strtod(output.c_str() + start + 1, nullptr) * 1000.0;
}

void BM_OpensslSpeedReference(benchmark::State& state) {
    const char* cipher = state.range(0) ? "aes-128-gcm" : "chacha20-poly1305";
    double bytes_per_second = 0;
    for (auto _ : state) bytes_per_second = openssl_speed_bytes_per_second(cipher);
    if (bytes_per_second <= 0) {
        state.SkipWithError("openssl speed did not run");
        return;
    }
    state.counters["openssl_GB/s"] = bytes_per_second / 1e9;
    state.counters["openssl_packets/s"] = bytes_per_second / kPayload;
    state.SetLabel(cipher);
}

void BM_LoopbackBatchSend(benchmark::State& state) {
    TolmBudSocket* rx = nullptr;
    TolmBudSocket* tx = nullptr;
    tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &rx);
    tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &tx);
    uint16_t port = 0;
    tolm_bud_socket_local_port(rx, &port);
    TolmBudEndpoint dest{};
    tolm_bud_endpoint_from_ipv4("127.0.0.1", port, &dest);
    constexpr int kBatch = 16;
    std::vector<uint8_t> datagram(1229, 7);
    const void* ptrs[kBatch];
    uint64_t lengths[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        ptrs[i] = datagram.data();
        lengths[i] = datagram.size();
    }
    std::vector<uint8_t> sink(2048);
    uint64_t total = 0;
    for (auto _ : state) {
        uint64_t sent = 0, unconfirmed = 0;
        tolm_bud_socket_send_batch_until_ex(tx, &dest, ptrs, lengths, kBatch, &sent,
                                            tolm_bud_socket_now_us() + 3000, &unconfirmed);
        total += sent;
        uint64_t n = 0;
        while (tolm_bud_socket_recv(rx, nullptr, sink.data(), sink.size(), &n) == 0) {
        }
    }
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    tolm_bud_socket_close(rx);
    tolm_bud_socket_close(tx);
}

}  // namespace

BENCHMARK(BM_Seal)->Arg(0)->Arg(1);
BENCHMARK(BM_SealOpen)->Arg(0)->Arg(1);
BENCHMARK(BM_OpensslSpeedReference)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LoopbackBatchSend);
