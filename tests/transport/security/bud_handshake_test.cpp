#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/net/bud_socket.h"
#include "transport/security/bud_crypto.h"
#include "transport/security/bud_ticket.h"
#include "transport/security/security_test_support.h"

namespace sec = tolm::transport::security;

namespace {

struct CryptoFree {
    void operator()(TolmBudCrypto* c) const { tolm_bud_crypto_destroy(c); }
};
using Crypto = std::unique_ptr<TolmBudCrypto, CryptoFree>;
using Message = std::vector<uint8_t>;

// Restores the processor-feature test after each case that forces it.
struct AesOverride {
    explicit AesOverride(int value) { sec::set_aes_gcm_acceleration_override(value); }
    ~AesOverride() { sec::set_aes_gcm_acceleration_override(-1); }
};

struct Peers {
    TolmBudIdentity server_identity{};
    uint8_t fingerprint[32]{};
    Crypto initiator, responder;

    Peers() {
        EXPECT_EQ(tolm_bud_identity_generate(&server_identity), 0);
        EXPECT_EQ(tolm_bud_identity_fingerprint(server_identity.public_key, fingerprint), 0);
    }
    void create_full() {
        TolmBudCrypto* i = nullptr;
        TolmBudCrypto* r = nullptr;
        ASSERT_EQ(tolm_bud_crypto_create(TOLM_BUD_ROLE_INITIATOR, nullptr, fingerprint, &i), 0);
        ASSERT_EQ(tolm_bud_crypto_create(TOLM_BUD_ROLE_RESPONDER, &server_identity, nullptr, &r),
                  0);
        initiator.reset(i);
        responder.reset(r);
    }
};

Message produce(TolmBudCrypto* c, int expect = 0) {
    Message out(512);
    uint64_t length = 0;
    EXPECT_EQ(tolm_bud_crypto_handshake_produce(c, out.data(), out.size(), &length), expect);
    out.resize(expect == 0 ? length : 0);
    return out;
}

int consume(TolmBudCrypto* c, const Message& m) {
    return tolm_bud_crypto_handshake_consume(c, m.data(), m.size());
}

void run_full(Peers& p) {
    const Message hello = produce(p.initiator.get());
    ASSERT_EQ(consume(p.responder.get(), hello), 0);
    const Message server = produce(p.responder.get());
    ASSERT_EQ(tolm_bud_crypto_handshake_matches(p.initiator.get(), server.data(), server.size()),
              1);
    ASSERT_EQ(consume(p.initiator.get(), server), 0);
    const Message finished = produce(p.initiator.get());
    ASSERT_EQ(consume(p.responder.get(), finished), 0);
}

// Seals on one side and opens on the other; true when the payload survived.
bool round_trip(TolmBudCrypto* from, TolmBudCrypto* to, const std::string& payload) {
    const uint8_t header[4] = {1, 2, 3, 4};
    std::vector<uint8_t> sealed(payload.size() + 24), opened(payload.size());
    uint64_t sealed_len = 0, opened_len = 0;
    if (tolm_bud_crypto_seal(from, header, 4, reinterpret_cast<const uint8_t*>(payload.data()),
                             payload.size(), sealed.data(), sealed.size(), &sealed_len) != 0) {
        return false;
    }
    return tolm_bud_crypto_open(to, header, 4, sealed.data(), sealed_len, opened.data(),
                                opened.size(), &opened_len) == 0 &&
           std::string(opened.begin(), opened.end()) == payload;
}

}  // namespace

TEST(BudHandshake, FullHandshakeAgreesOnKeysAndPsk) {
    Peers p;
    p.create_full();
    run_full(p);
    ASSERT_TRUE(tolm_bud_crypto_is_ready(p.initiator.get()));
    ASSERT_TRUE(tolm_bud_crypto_is_ready(p.responder.get()));
    EXPECT_TRUE(round_trip(p.initiator.get(), p.responder.get(), "to the host"));
    EXPECT_TRUE(round_trip(p.responder.get(), p.initiator.get(), "to the client"));
    uint8_t a[32], b[32];
    ASSERT_EQ(tolm_bud_crypto_export_resumption_psk(p.initiator.get(), a), 0);
    ASSERT_EQ(tolm_bud_crypto_export_resumption_psk(p.responder.get(), b), 0);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
    // Nothing further to produce or consume once ready.
    produce(p.initiator.get(), -6);
    EXPECT_EQ(consume(p.responder.get(), Message(24)), -1);
    EXPECT_TRUE(tolm_bud_crypto_is_ready(p.responder.get()));
}

TEST(BudHandshake, CipherNegotiationFollowsBothProcessors) {
    struct Case {
        int initiator_aes, responder_aes, expected;
    } cases[] = {{1, 1, TOLM_BUD_CIPHER_AES_128_GCM},
                 {0, 1, TOLM_BUD_CIPHER_CHACHA20_POLY1305},
                 {1, 0, TOLM_BUD_CIPHER_CHACHA20_POLY1305},
                 {0, 0, TOLM_BUD_CIPHER_CHACHA20_POLY1305}};
    for (const auto& c : cases) {
        Peers p;
        TolmBudCrypto* i = nullptr;
        TolmBudCrypto* r = nullptr;
        {
            AesOverride force(c.initiator_aes);
            ASSERT_EQ(tolm_bud_crypto_create(0, nullptr, p.fingerprint, &i), 0);
        }
        p.initiator.reset(i);
        AesOverride force(c.responder_aes);
        ASSERT_EQ(tolm_bud_crypto_create(1, &p.server_identity, nullptr, &r), 0);
        p.responder.reset(r);
        run_full(p);
        EXPECT_EQ(tolm_bud_crypto_negotiated_cipher(p.initiator.get()), c.expected);
        EXPECT_EQ(tolm_bud_crypto_negotiated_cipher(p.responder.get()), c.expected);
        EXPECT_TRUE(round_trip(p.initiator.get(), p.responder.get(), std::string(1173, 'v')));
    }
}

TEST(BudHandshake, RefusesTamperedOrForeignServerHello) {
    struct Case {
        const char* name;
        size_t offset;  // byte flipped in the server hello; 0 = use another identity
    } cases[] = {{"other identity", 0},
                 {"signature", 100},
                 {"ephemeral", 9},
                 {"cipher outside the offer", 88},
                 {"version", 5}};
    for (const auto& c : cases) {
        AesOverride force(0);
        Peers p;
        if (c.offset == 0) {
            TolmBudIdentity other{};
            ASSERT_EQ(tolm_bud_identity_generate(&other), 0);
            p.server_identity = other;  // correctly signed, but not the pinned key
        }
        TolmBudCrypto* i = nullptr;
        TolmBudCrypto* r = nullptr;
        ASSERT_EQ(tolm_bud_crypto_create(0, nullptr, p.fingerprint, &i), 0);
        ASSERT_EQ(tolm_bud_crypto_create(1, &p.server_identity, nullptr, &r), 0);
        p.initiator.reset(i);
        p.responder.reset(r);
        ASSERT_EQ(consume(p.responder.get(), produce(i)), 0);
        Message server = produce(r);
        if (c.offset == 88) {
            server[88] = TOLM_BUD_CIPHER_AES_128_GCM;
        } else if (c.offset != 0) {
            server[c.offset] ^= 0x40;
        }
        EXPECT_EQ(tolm_bud_crypto_handshake_matches(i, server.data(), server.size()), 0) << c.name;
        EXPECT_EQ(consume(i, server), -1) << c.name;
        EXPECT_FALSE(tolm_bud_crypto_is_ready(i));
        produce(i, -1);  // failed for good
    }
}

TEST(BudHandshake, RefusesBadFinishedAndWrongLengths) {
    Peers p;
    p.create_full();
    Message hello = produce(p.initiator.get());
    Message longer = hello;
    longer.push_back(0);
    {
        Peers q;
        q.create_full();
        EXPECT_EQ(consume(q.responder.get(), longer), -1);
    }
    ASSERT_EQ(consume(p.responder.get(), hello), 0);
    Message server = produce(p.responder.get());
    ASSERT_EQ(consume(p.initiator.get(), server), 0);
    Message finished = produce(p.initiator.get());
    finished[20] ^= 1;
    EXPECT_EQ(
        tolm_bud_crypto_handshake_matches(p.responder.get(), finished.data(), finished.size()), 0);
    EXPECT_EQ(consume(p.responder.get(), finished), -1);
    EXPECT_FALSE(tolm_bud_crypto_is_ready(p.responder.get()));
    Message small(8);
    uint64_t length = 0;
    Peers q;
    q.create_full();
    EXPECT_EQ(tolm_bud_crypto_handshake_produce(q.initiator.get(), small.data(), 56, &length), -3);
    EXPECT_TRUE(tolm_bud_crypto_is_init(q.initiator.get()));
}

TEST(BudHandshake, SessionBindingAuthenticatesTheInitiator) {
    TolmBudSessionBinding binding{};
    std::memset(binding.binding_id, 7, 32);
    std::memset(binding.binding_key, 9, 32);
    TolmBudSessionBinding wrong_key = binding;
    wrong_key.binding_key[0] ^= 1;

    {  // bound responder refuses an unbound hello, unbound responder a bound one
        Peers p;
        p.create_full();
        ASSERT_EQ(tolm_bud_crypto_set_session_binding(p.responder.get(), &binding), 0);
        EXPECT_EQ(consume(p.responder.get(), produce(p.initiator.get())), -1);
        Peers q;
        q.create_full();
        ASSERT_EQ(tolm_bud_crypto_set_session_binding(q.initiator.get(), &binding), 0);
        EXPECT_EQ(consume(q.responder.get(), produce(q.initiator.get())), -1);
    }
    {  // the right id with another key fails at the proof
        Peers p;
        p.create_full();
        ASSERT_EQ(tolm_bud_crypto_set_session_binding(p.initiator.get(), &wrong_key), 0);
        ASSERT_EQ(tolm_bud_crypto_set_session_binding(p.responder.get(), &binding), 0);
        const Message hello = produce(p.initiator.get());
        uint8_t id[32];
        ASSERT_EQ(tolm_bud_crypto_extract_session_binding_id(hello.data(), hello.size(), id), 0);
        EXPECT_EQ(std::memcmp(id, binding.binding_id, 32), 0);
        EXPECT_EQ(
            tolm_bud_crypto_verify_session_binding_opening(hello.data(), hello.size(), &binding),
            -1);
        EXPECT_EQ(consume(p.responder.get(), hello), -1);
    }
    Peers p;
    p.create_full();
    ASSERT_EQ(tolm_bud_crypto_set_session_binding(p.initiator.get(), &binding), 0);
    ASSERT_EQ(tolm_bud_crypto_set_session_binding(p.responder.get(), &binding), 0);
    const Message hello = produce(p.initiator.get());
    EXPECT_EQ(hello.size(), 105u);
    EXPECT_EQ(tolm_bud_crypto_verify_session_binding_opening(hello.data(), hello.size(), &binding),
              0);
    EXPECT_EQ(tolm_bud_crypto_set_session_binding(p.initiator.get(), nullptr), -1);
    ASSERT_EQ(consume(p.responder.get(), hello), 0);
    const Message server = produce(p.responder.get());
    ASSERT_EQ(consume(p.initiator.get(), server), 0);
    ASSERT_EQ(consume(p.responder.get(), produce(p.initiator.get())), 0);
    EXPECT_TRUE(round_trip(p.initiator.get(), p.responder.get(), "bound"));
}

namespace {

// A completed full handshake and the ticket the responder issues from it.
struct Resumable {
    Peers peers;
    uint8_t tek[32];
    uint8_t ticket[TOLM_BUD_TICKET_SIZE];
    uint8_t psk[32];

    Resumable() {
        peers.create_full();
        run_full(peers);
        std::memset(tek, 0x5a, 32);
        uint8_t server_psk[32];
        EXPECT_EQ(tolm_bud_crypto_export_resumption_psk(peers.responder.get(), server_psk), 0);
        EXPECT_EQ(
            tolm_bud_ticket_seal(tek, 0, 1000, TOLM_BUD_TICKET_LIFETIME_S, server_psk, ticket), 0);
        EXPECT_EQ(tolm_bud_crypto_export_resumption_psk(peers.initiator.get(), psk), 0);
    }

    void create(Crypto* initiator, Crypto* responder, const uint8_t* presented_ticket = nullptr) {
        TolmBudCrypto* i = nullptr;
        TolmBudCrypto* r = nullptr;
        ASSERT_EQ(tolm_bud_crypto_create_resume_initiator(
                      nullptr, peers.fingerprint, psk, presented_ticket ? presented_ticket : ticket,
                      TOLM_BUD_TICKET_SIZE, &i),
                  0);
        uint8_t opened_psk[32];
        ASSERT_EQ(tolm_bud_ticket_open(tek, ticket, TOLM_BUD_TICKET_SIZE, 2000, nullptr, nullptr,
                                       nullptr, opened_psk),
                  0);
        ASSERT_EQ(tolm_bud_crypto_create_resume_responder(&peers.server_identity, opened_psk,
                                                          ticket, TOLM_BUD_TICKET_SIZE, &r),
                  0);
        initiator->reset(i);
        responder->reset(r);
    }
};

}  // namespace

TEST(BudHandshake, ResumptionWithEarlyData) {
    Resumable s;
    Crypto i, r;
    s.create(&i, &r);
    EXPECT_TRUE(tolm_bud_crypto_is_resume(i.get()));
    const Message hello = produce(i.get());
    EXPECT_EQ(hello.size(), TOLM_BUD_TICKET_SIZE + 43u);
    ASSERT_TRUE(tolm_bud_crypto_is_early_ready(i.get()));

    const std::string early = "early input";
    uint8_t sealed[64], opened[64];
    uint64_t sealed_len = 0, opened_len = 0;
    ASSERT_EQ(tolm_bud_crypto_seal_early(i.get(), nullptr, 0,
                                         reinterpret_cast<const uint8_t*>(early.data()),
                                         early.size(), sealed, sizeof(sealed), &sealed_len),
              0);
    ASSERT_EQ(consume(r.get(), hello), 0);
    ASSERT_TRUE(tolm_bud_crypto_is_early_ready(r.get()));
    ASSERT_EQ(tolm_bud_crypto_open_early(r.get(), nullptr, 0, sealed, sealed_len, opened,
                                         sizeof(opened), &opened_len),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), opened_len), early);

    const Message accept = produce(r.get());
    EXPECT_EQ(accept.size(), 41u);
    Message wrong(24);
    EXPECT_EQ(tolm_bud_crypto_handshake_matches(i.get(), wrong.data(), wrong.size()), 0);
    ASSERT_EQ(tolm_bud_crypto_handshake_matches(i.get(), accept.data(), accept.size()), 1);
    ASSERT_EQ(consume(i.get(), accept), 0);
    EXPECT_TRUE(round_trip(i.get(), r.get(), "resumed"));
    EXPECT_TRUE(round_trip(r.get(), i.get(), "resumed back"));
    uint8_t a[32], b[32];
    ASSERT_EQ(tolm_bud_crypto_export_resumption_psk(i.get(), a), 0);
    ASSERT_EQ(tolm_bud_crypto_export_resumption_psk(r.get(), b), 0);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
}

TEST(BudHandshake, ResumptionRefusals) {
    {  // a presented ticket that differs in one byte
        Resumable s;
        uint8_t other[TOLM_BUD_TICKET_SIZE];
        std::memcpy(other, s.ticket, sizeof(other));
        other[40] ^= 1;
        Crypto i, r;
        s.create(&i, &r, other);
        EXPECT_EQ(consume(r.get(), produce(i.get())), -1);
    }
    {  // a binder made over another cipher byte
        Resumable s;
        Crypto i, r;
        s.create(&i, &r);
        Message hello = produce(i.get());
        hello[26 + TOLM_BUD_TICKET_SIZE] ^= 2;
        EXPECT_EQ(consume(r.get(), hello), -1);
    }
    {  // a 24-byte reply to a resume hello fails the handshake
        Resumable s;
        Crypto i, r;
        s.create(&i, &r);
        produce(i.get());
        EXPECT_EQ(consume(i.get(), Message(24)), -1);
        produce(i.get(), -1);
    }
    {  // a ticket shorter than 16 bytes cannot resume
        Resumable s;
        TolmBudCrypto* c = nullptr;
        ASSERT_EQ(
            tolm_bud_crypto_create_resume_initiator(nullptr, nullptr, s.psk, s.ticket, 15, &c), 0);
        Crypto i(c);
        produce(i.get(), -1);
    }
}

TEST(BudHandshake, BoundAndUnboundKeysDiffer) {
    // The same ticket and key, bound and unbound: early keys must not match.
    Resumable s;
    TolmBudSessionBinding binding{};
    std::memset(binding.binding_id, 1, 32);
    std::memset(binding.binding_key, 2, 32);
    Crypto i, r;
    s.create(&i, &r);
    ASSERT_EQ(tolm_bud_crypto_set_session_binding(i.get(), &binding), 0);
    const Message hello = produce(i.get());
    EXPECT_EQ(hello.size(), TOLM_BUD_TICKET_SIZE + 91u);
    uint8_t id[32];
    ASSERT_EQ(tolm_bud_crypto_extract_session_binding_id(hello.data(), hello.size(), id), 0);
    EXPECT_EQ(tolm_bud_crypto_verify_session_binding_opening(hello.data(), hello.size(), &binding),
              0);
    // The unbound responder sees a length it does not expect.
    EXPECT_EQ(consume(r.get(), hello), -1);
}

TEST(BudHandshake, ExportBeforeHandshakeAndBindingIdParsing) {
    Peers p;
    p.create_full();
    uint8_t out[32];
    EXPECT_EQ(tolm_bud_crypto_export_resumption_psk(p.initiator.get(), out), -6);
    const Message hello = produce(p.initiator.get());
    EXPECT_EQ(tolm_bud_crypto_extract_session_binding_id(hello.data(), hello.size(), out), -1);
    EXPECT_EQ(tolm_bud_crypto_extract_session_binding_id(hello.data(), 7, out), -1);
    Message bad = hello;
    bad[0] = 'X';
    EXPECT_EQ(tolm_bud_crypto_extract_session_binding_id(bad.data(), bad.size(), out), -1);
    EXPECT_EQ(consume(p.initiator.get(), hello), -1);  // initiator expects nothing in state 1
    TolmBudCrypto* c = nullptr;
    EXPECT_EQ(tolm_bud_crypto_create(1, nullptr, nullptr, &c), -1);
    EXPECT_EQ(tolm_bud_crypto_create(0, nullptr, nullptr, &c), -1);
}

TEST(BudHandshake, FullThenResumedOverLoopback) {
    // The messages travel as datagrams between two real sockets; the client caches the
    // ticket per host fingerprint and resumes from the cache.
    tolm::test::TempDir state;
    TolmBudSocket* client_socket = nullptr;
    TolmBudSocket* host_socket = nullptr;
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &client_socket), 0);
    ASSERT_EQ(tolm_bud_socket_open_udp_ipv4("127.0.0.1", 0, &host_socket), 0);
    uint16_t client_port = 0, host_port = 0;
    ASSERT_EQ(tolm_bud_socket_local_port(client_socket, &client_port), 0);
    ASSERT_EQ(tolm_bud_socket_local_port(host_socket, &host_port), 0);
    TolmBudEndpoint to_host{}, to_client{};
    ASSERT_EQ(tolm_bud_endpoint_from_ipv4("127.0.0.1", host_port, &to_host), 0);
    ASSERT_EQ(tolm_bud_endpoint_from_ipv4("127.0.0.1", client_port, &to_client), 0);

    auto transfer = [](TolmBudSocket* from, const TolmBudEndpoint& dest, TolmBudSocket* to,
                       const Message& m) {
        EXPECT_EQ(tolm_bud_socket_send(from, &dest, m.data(), m.size()), 0);
        Message got(2048);
        uint64_t n = 0;
        EXPECT_EQ(tolm_bud_socket_wait_readable(to, 5000), 0);
        EXPECT_EQ(tolm_bud_socket_recv(to, nullptr, got.data(), got.size(), &n), 0);
        got.resize(n);
        return got;
    };

    char tek_path[TOLM_BUD_TEK_PATH_MAX];
    ASSERT_EQ(tolm_bud_tek_default_paths(state.path().c_str(), tek_path), 0);
    uint8_t tek[32];
    ASSERT_EQ(tolm_bud_tek_load_or_generate(tek_path, tek, nullptr), 0);

    Peers p;
    p.create_full();
    TolmBudCrypto* i = p.initiator.get();
    TolmBudCrypto* r = p.responder.get();
    ASSERT_EQ(consume(r, transfer(client_socket, to_host, host_socket, produce(i))), 0);
    ASSERT_EQ(consume(i, transfer(host_socket, to_client, client_socket, produce(r))), 0);
    ASSERT_EQ(consume(r, transfer(client_socket, to_host, host_socket, produce(i))), 0);

    uint8_t psk[32], ticket[TOLM_BUD_TICKET_SIZE];
    ASSERT_EQ(tolm_bud_crypto_export_resumption_psk(r, psk), 0);
    ASSERT_EQ(tolm_bud_ticket_seal(tek, tolm_bud_crypto_negotiated_cipher(r), 5000,
                                   TOLM_BUD_TICKET_LIFETIME_S, psk, ticket),
              0);
    const Message received_ticket =
        transfer(host_socket, to_client, client_socket, Message(ticket, ticket + sizeof(ticket)));
    ASSERT_EQ(tolm_bud_crypto_export_resumption_psk(i, psk), 0);
    ASSERT_EQ(tolm_bud_psk_cache_save_initiator_ticket(state.path().c_str(), p.fingerprint,
                                                       received_ticket.data(),
                                                       received_ticket.size(), psk),
              0);

    uint8_t cached_ticket[TOLM_BUD_TICKET_SIZE], cached_psk[32];
    uint64_t cached_len = sizeof(cached_ticket);
    ASSERT_EQ(tolm_bud_psk_cache_load_initiator_ticket(state.path().c_str(), p.fingerprint,
                                                       cached_ticket, &cached_len, cached_psk),
              0);
    TolmBudCrypto* ri = nullptr;
    ASSERT_EQ(tolm_bud_crypto_create_resume_initiator(nullptr, p.fingerprint, cached_psk,
                                                      cached_ticket, cached_len, &ri),
              0);
    Crypto resume_i(ri);
    const Message resume_hello =
        transfer(client_socket, to_host, host_socket, produce(resume_i.get()));
    // The host opens the ticket found in the hello (at offset 10) with its key file.
    uint8_t host_psk[32];
    ASSERT_EQ(tolm_bud_ticket_open(tek, resume_hello.data() + 10, TOLM_BUD_TICKET_SIZE, 6000,
                                   nullptr, nullptr, nullptr, host_psk),
              0);
    TolmBudCrypto* rr = nullptr;
    ASSERT_EQ(
        tolm_bud_crypto_create_resume_responder(
            &p.server_identity, host_psk, resume_hello.data() + 10, TOLM_BUD_TICKET_SIZE, &rr),
        0);
    Crypto resume_r(rr);
    ASSERT_EQ(consume(resume_r.get(), resume_hello), 0);
    ASSERT_EQ(consume(resume_i.get(),
                      transfer(host_socket, to_client, client_socket, produce(resume_r.get()))),
              0);
    EXPECT_TRUE(round_trip(resume_i.get(), resume_r.get(), "after resumption"));
    tolm_bud_socket_close(client_socket);
    tolm_bud_socket_close(host_socket);
}
