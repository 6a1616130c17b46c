#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/security/bud_crypto.h"
#include "transport/security/bud_crypto_state.h"
#include "transport/security/bud_ticket.h"

namespace sec = tolm::transport::security;

namespace {

struct CryptoFree {
    void operator()(TolmBudCrypto* c) const { tolm_bud_crypto_destroy(c); }
};
using Crypto = std::unique_ptr<TolmBudCrypto, CryptoFree>;

int step(TolmBudCrypto* from, TolmBudCrypto* to) {
    uint8_t m[512];
    uint64_t n = 0;
    const int rc = tolm_bud_crypto_handshake_produce(from, m, sizeof(m), &n);
    return rc != 0 ? rc : tolm_bud_crypto_handshake_consume(to, m, n);
}

// A ready pair of contexts after a full handshake.
struct Session {
    Crypto client, server;
    explicit Session(int aes = -1) {
        sec::set_aes_gcm_acceleration_override(aes);
        TolmBudIdentity id{};
        uint8_t fp[32];
        EXPECT_EQ(tolm_bud_identity_generate(&id), 0);
        EXPECT_EQ(tolm_bud_identity_fingerprint(id.public_key, fp), 0);
        TolmBudCrypto* c = nullptr;
        TolmBudCrypto* s = nullptr;
        EXPECT_EQ(tolm_bud_crypto_create(0, nullptr, fp, &c), 0);
        EXPECT_EQ(tolm_bud_crypto_create(1, &id, nullptr, &s), 0);
        client.reset(c);
        server.reset(s);
        EXPECT_EQ(step(c, s), 0);
        EXPECT_EQ(step(s, c), 0);
        EXPECT_EQ(step(c, s), 0);
        sec::set_aes_gcm_acceleration_override(-1);
    }
};

const uint8_t kHeader[6] = {9, 8, 7, 6, 5, 4};

std::vector<uint8_t> seal(TolmBudCrypto* c, const std::string& payload) {
    std::vector<uint8_t> out(payload.size() + 24);
    uint64_t n = 0;
    EXPECT_EQ(tolm_bud_crypto_seal(c, kHeader, sizeof(kHeader),
                                   reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                   out.data(), out.size(), &n),
              0);
    return out;
}

int open(TolmBudCrypto* c, const std::vector<uint8_t>& sealed, const uint8_t* header = kHeader) {
    std::vector<uint8_t> out(sealed.size());
    uint64_t n = 0;
    return tolm_bud_crypto_open(c, header, sizeof(kHeader), sealed.data(), sealed.size(),
                                out.data(), out.size(), &n);
}

}  // namespace

TEST(BudSeal, PacketNumbersStartAtOneAndZeroIsRefused) {
    Session s;
    auto first = seal(s.client.get(), "a");
    EXPECT_EQ(tolm::codec::get_u64be(first.data()), 1u);
    EXPECT_EQ(tolm::codec::get_u64be(seal(s.client.get(), "b").data()), 2u);
    // Number 0 with an otherwise valid packet: rewrite the number and fail before decrypting.
    auto zero = first;
    std::memset(zero.data(), 0, 8);
    EXPECT_EQ(open(s.server.get(), zero), -1);
    EXPECT_EQ(open(s.server.get(), first), 0);
}

TEST(BudSeal, TamperingAnyPartFailsAuthentication) {
    Session s;
    const auto sealed = seal(s.client.get(), "payload bytes");
    for (size_t i = 0; i < sealed.size(); ++i) {
        auto bad = sealed;
        bad[i] ^= 0x10;
        EXPECT_EQ(open(s.server.get(), bad), -1) << i;
    }
    uint8_t other_header[6];
    std::memcpy(other_header, kHeader, 6);
    other_header[2] ^= 1;
    EXPECT_EQ(open(s.server.get(), sealed, other_header), -1);
    // Refused packets leave the window untouched: the genuine one still opens once.
    EXPECT_EQ(open(s.server.get(), sealed), 0);
    EXPECT_EQ(open(s.server.get(), sealed), -1);
}

TEST(BudSeal, ReplayWindowTable) {
    sec::ReplayWindow w{};
    for (uint64_t p = 1; p <= 5000; ++p) ASSERT_TRUE(sec::replay_check_and_record(w, p));
    EXPECT_FALSE(sec::replay_check_and_record(w, 904));  // too old
    EXPECT_FALSE(sec::replay_check_and_record(w, 905));  // repeat
    EXPECT_TRUE(sec::replay_check_and_record(w, 5003));
    EXPECT_TRUE(sec::replay_check_and_record(w, 5001));
    EXPECT_FALSE(sec::replay_check_and_record(w, 5001));
    EXPECT_TRUE(sec::replay_check_and_record(w, 5002));

    sec::ReplayWindow jump{};
    ASSERT_TRUE(sec::replay_check_and_record(jump, 10));
    ASSERT_TRUE(sec::replay_check_and_record(jump, 10000));
    EXPECT_TRUE(sec::replay_check_and_record(jump, 9000));
    EXPECT_FALSE(sec::replay_check_and_record(jump, 5904));
    // 5905 is the oldest number still inside the window.
    EXPECT_TRUE(sec::replay_check_and_record(jump, 5905));
}

TEST(BudSeal, ReorderedAndReplayedPacketsBetweenPeers) {
    Session s;
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < 6; ++i) packets.push_back(seal(s.client.get(), "p" + std::to_string(i)));
    const int order[] = {2, 0, 5, 1, 4, 3};
    for (int i : order) EXPECT_EQ(open(s.server.get(), packets[i]), 0) << i;
    for (const auto& p : packets) EXPECT_EQ(open(s.server.get(), p), -1);
}

TEST(BudSeal, ProbeOpenDoesNotConsume) {
    Session s;
    const auto sealed = seal(s.client.get(), "look");
    std::vector<uint8_t> out(sealed.size());
    uint64_t n = 0;
    ASSERT_EQ(tolm_bud_crypto_probe_open(s.server.get(), kHeader, 6, sealed.data(), sealed.size(),
                                         out.data(), out.size(), &n),
              0);
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), "look");
    EXPECT_EQ(open(s.server.get(), sealed), 0);
    EXPECT_EQ(tolm_bud_crypto_probe_open(s.server.get(), kHeader, 6, sealed.data(), sealed.size(),
                                         out.data(), out.size(), &n),
              -1);
    EXPECT_EQ(tolm_bud_crypto_probe_open_allow_replay(s.server.get(), kHeader, 6, sealed.data(),
                                                      sealed.size(), out.data(), out.size(), &n),
              0);
}

TEST(BudSeal, ArgumentAndCapacityRules) {
    Session s;
    uint8_t out[64];
    uint64_t n = 0;
    const uint8_t payload[10] = {};
    EXPECT_EQ(tolm_bud_crypto_seal(s.client.get(), kHeader, 6, payload, 10, out, 33, &n), -3);
    uint8_t long_header[33] = {};
    // An over-long header is refused but uses up its number.
    EXPECT_EQ(tolm_bud_crypto_seal(s.client.get(), long_header, 33, payload, 10, out, 64, &n), -1);
    ASSERT_EQ(tolm_bud_crypto_seal(s.client.get(), kHeader, 6, payload, 10, out, 64, &n), 0);
    EXPECT_EQ(tolm::codec::get_u64be(out), 2u);
    EXPECT_EQ(n, 34u);
    uint8_t small[4];
    EXPECT_EQ(tolm_bud_crypto_open(s.server.get(), kHeader, 6, out, n, small, 4, &n), -3);
    EXPECT_EQ(tolm_bud_crypto_open(s.server.get(), kHeader, 6, out, 23, small, 4, &n), -1);

    // Parts are gathered without copying and give the same packet as one payload.
    const TolmBudSendPart parts[] = {{"hel", 3}, {nullptr, 0}, {"lo", 2}};
    ASSERT_EQ(tolm_bud_crypto_seal_parts(s.client.get(), nullptr, 0, parts, 3, out, 64, &n), 0);
    uint8_t opened[8];
    uint64_t m = 0;
    ASSERT_EQ(tolm_bud_crypto_open(s.server.get(), nullptr, 0, out, n, opened, 8, &m), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), m), "hello");
    const TolmBudSendPart missing[] = {{nullptr, 3}};
    EXPECT_EQ(tolm_bud_crypto_seal_parts(s.client.get(), nullptr, 0, missing, 1, out, 64, &n), -1);

    TolmBudIdentity id{};
    uint8_t fp[32] = {};
    TolmBudCrypto* fresh = nullptr;
    ASSERT_EQ(tolm_bud_crypto_create(0, &id, fp, &fresh), 0);
    EXPECT_EQ(tolm_bud_crypto_seal(fresh, nullptr, 0, payload, 10, out, 64, &n), -1);
    EXPECT_EQ(tolm_bud_crypto_seal_early(fresh, nullptr, 0, payload, 10, out, 64, &n), -6);
    tolm_bud_crypto_destroy(fresh);
}

TEST(BudSeal, EarlyDataUsesItsOwnWindowAndChaCha) {
    // Both ends accelerated: the session negotiates AES-128-GCM, early data stays ChaCha20.
    Session full(1);
    ASSERT_EQ(tolm_bud_crypto_negotiated_cipher(full.server.get()), TOLM_BUD_CIPHER_AES_128_GCM);
    uint8_t psk[32], tek[32], ticket[TOLM_BUD_TICKET_SIZE];
    std::memset(tek, 3, 32);
    ASSERT_EQ(tolm_bud_crypto_export_resumption_psk(full.client.get(), psk), 0);
    ASSERT_EQ(tolm_bud_ticket_seal(tek, 1, 1, 0, psk, ticket), 0);

    sec::set_aes_gcm_acceleration_override(1);
    TolmBudCrypto* ci = nullptr;
    TolmBudCrypto* cr = nullptr;
    ASSERT_EQ(tolm_bud_crypto_create_resume_initiator(nullptr, nullptr, psk, ticket, 74, &ci), 0);
    ASSERT_EQ(tolm_bud_crypto_create_resume_responder(nullptr, psk, ticket, 74, &cr), 0);
    Crypto i(ci), r(cr);
    ASSERT_EQ(step(ci, cr), 0);
    sec::set_aes_gcm_acceleration_override(-1);
    ASSERT_EQ(tolm_bud_crypto_negotiated_cipher(cr), TOLM_BUD_CIPHER_AES_128_GCM);

    std::vector<std::vector<uint8_t>> early;
    for (int k = 0; k < 3; ++k) {
        std::vector<uint8_t> out(40);
        uint64_t n = 0;
        const uint8_t payload[4] = {static_cast<uint8_t>(k)};
        ASSERT_EQ(
            tolm_bud_crypto_seal_early(ci, kHeader, 6, payload, 4, out.data(), out.size(), &n), 0);
        out.resize(n);
        early.push_back(out);
        // Decrypts with a plain ChaCha20-Poly1305 context under the early key and salt.
        uint8_t nonce[12], plain[4];
        std::memcpy(nonce, ci->early_send_salt, 4);
        std::memcpy(nonce + 4, out.data(), 8);
        EXPECT_EQ(sec::aead_decrypt_once(sec::kCipherChaCha20Poly1305, ci->early_send_key, nonce,
                                         {sec::Bytes(kHeader, 6), sec::Bytes(out.data(), 8)},
                                         out.data() + 8, 4, out.data() + 12, plain),
                  0);
    }
    for (const auto& e : early) {
        uint8_t opened[4];
        uint64_t n = 0;
        EXPECT_EQ(tolm_bud_crypto_open_early(cr, kHeader, 6, e.data(), e.size(), opened, 4, &n), 0);
        EXPECT_EQ(tolm_bud_crypto_open_early(cr, kHeader, 6, e.data(), e.size(), opened, 4, &n),
                  -1);
    }
    ASSERT_EQ(step(cr, ci), 0);
    // The normal window is untouched by early packets 1 to 3: packet 1 opens.
    auto first = seal(ci, "normal");
    EXPECT_EQ(tolm::codec::get_u64be(first.data()), 1u);
    EXPECT_EQ(open(cr, first), 0);
}
