// Seal and open of a full reliable-size payload, beside a plain OpenSSL EVP loop doing
// the same per-packet work, on wall-clock time; and batched datagram sends on loopback,
// counted as they arrive.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <utility>
#include <vector>

#include "transport/net/bud_socket.h"
#include "transport/security/bud_crypto.h"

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
        if (tolm_bud_crypto_seal(pair.client, header, sizeof(header), payload.data(),
                                 payload.size(), sealed.data(), sealed.size(), &n) != 0 ||
            tolm_bud_crypto_open(pair.server, header, sizeof(header), sealed.data(), n,
                                 opened.data(), opened.size(), &m) != 0) {
            state.SkipWithError("seal or open failed");
            break;
        }
    }
    if (m != kPayload || opened != payload) state.SkipWithError("open gave other bytes");
    report(state);
    state.SetLabel(state.range(0) ? "aes-128-gcm" : "chacha20-poly1305");
}

// The plain reference: one OpenSSL EVP context per direction, keyed once, and per packet
// a fresh nonce (salt and counter) and a fresh 20-byte AAD (header and packet number),
// the same work a sealed packet needs, with every call's result checked.
struct EvpReference {
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    uint64_t counter = 0;
    uint8_t salt[4] = {1, 2, 3, 4};

    explicit EvpReference(bool aes) {
        const EVP_CIPHER* cipher = aes ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
        uint8_t key[32];
        for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
        for (auto [ctx, enc] : {std::pair{seal, 1}, std::pair{open, 0}}) {
            EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, enc);
        }
    }
    ~EvpReference() {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
    }
    static void nonce_and_aad(const uint8_t salt[4], const uint8_t* header, uint64_t number,
                              uint8_t nonce[12], uint8_t aad[20]) {
        std::memcpy(nonce, salt, 4);
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(number >> (56 - 8 * i));
        std::memcpy(aad, header, 12);
        std::memcpy(aad + 12, nonce + 4, 8);
    }
    // out: payload length bytes of cipher text, then the 16-byte tag.
    bool seal_packet(const uint8_t* header, const uint8_t* in, int len, uint8_t* out,
                     uint64_t* number) {
        uint8_t nonce[12], aad[20];
        *number = ++counter;
        nonce_and_aad(salt, header, *number, nonce, aad);
        int n = 0, tail = 0;
        return EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_EncryptUpdate(seal, nullptr, &n, aad, sizeof(aad)) == 1 &&
               EVP_EncryptUpdate(seal, out, &n, in, len) == 1 &&
               EVP_EncryptFinal_ex(seal, out + n, &tail) == 1 &&
               EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, out + len) == 1;
    }
    bool open_packet(const uint8_t* header, uint64_t number, const uint8_t* in, int len,
                     uint8_t* out) {
        uint8_t nonce[12], aad[20];
        nonce_and_aad(salt, header, number, nonce, aad);
        int n = 0, tail = 0;
        return EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_DecryptUpdate(open, nullptr, &n, aad, sizeof(aad)) == 1 &&
               EVP_DecryptUpdate(open, out, &n, in, len) == 1 &&
               EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16,
                                   const_cast<uint8_t*>(in + len)) == 1 &&
               EVP_DecryptFinal_ex(open, out + n, &tail) == 1;
    }
};

void BM_EvpSealReference(benchmark::State& state) {
    EvpReference evp(state.range(0) != 0);
    const uint8_t header[12] = {};
    std::vector<uint8_t> payload(kPayload, 0x42), out(kPayload + 16);
    uint64_t number = 0;
    for (auto _ : state) {
        if (!evp.seal_packet(header, payload.data(), kPayload, out.data(), &number)) {
            state.SkipWithError("EVP seal failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
    state.SetLabel(state.range(0) ? "aes-128-gcm" : "chacha20-poly1305");
}

void BM_EvpSealOpenReference(benchmark::State& state) {
    EvpReference evp(state.range(0) != 0);
    const uint8_t header[12] = {};
    std::vector<uint8_t> payload(kPayload, 0x42), sealed(kPayload + 16), opened(kPayload);
    uint64_t number = 0;
    for (auto _ : state) {
        if (!evp.seal_packet(header, payload.data(), kPayload, sealed.data(), &number) ||
            !evp.open_packet(header, number, sealed.data(), kPayload, opened.data())) {
            state.SkipWithError("EVP seal or open failed");
            break;
        }
    }
    if (opened != payload) state.SkipWithError("EVP open gave other bytes");
    report(state);
    state.SetLabel(state.range(0) ? "aes-128-gcm" : "chacha20-poly1305");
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
    uint64_t arrived = 0;
    for (auto _ : state) {
        uint64_t sent = 0, unconfirmed = 0;
        if (tolm_bud_socket_send_batch_until_ex(tx, &dest, ptrs, lengths, kBatch, &sent,
                                                tolm_bud_socket_now_us() + 3000,
                                                &unconfirmed) != 0) {
            state.SkipWithError("batch send failed");
            break;
        }
        uint64_t n = 0;
        while (tolm_bud_socket_recv(rx, nullptr, sink.data(), sink.size(), &n) == 0) {
            if (n == datagram.size()) ++arrived;
        }
    }
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(arrived), benchmark::Counter::kIsRate);
    tolm_bud_socket_close(rx);
    tolm_bud_socket_close(tx);
}

}  // namespace

BENCHMARK(BM_Seal)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_EvpSealReference)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_SealOpen)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_EvpSealOpenReference)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LoopbackBatchSend)->UseRealTime();
