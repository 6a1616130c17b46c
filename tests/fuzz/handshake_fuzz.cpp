// Handshake messages in every state a peer can send one to: a fresh responder (with
// and without a required session binding), an initiator waiting for the server's
// reply, a responder waiting for the finished message, and both sides of a resume.
// The first byte picks the state; the rest is the message. The session-binding
// proof reader sees every input too.
#include <cstring>
#include <memory>

#include "fuzz_target.h"
#include "transport/security/bud_crypto.h"
#include "transport/security/bud_ticket.h"

namespace {

struct CryptoFree {
    void operator()(TolmBudCrypto* c) const { tolm_bud_crypto_destroy(c); }
};
using Crypto = std::unique_ptr<TolmBudCrypto, CryptoFree>;
using Message = std::vector<uint8_t>;

enum State : uint8_t {
    kFreshResponder,
    kBoundResponder,
    kInitiatorAwaitingReply,
    kResponderAwaitingFinished,
    kResumeResponder,
    kResumeInitiatorAwaitingReply,
    kStateCount,
};

struct Keys {
    TolmBudIdentity identity{};
    uint8_t fingerprint[32]{};
    TolmBudSessionBinding binding{};
    uint8_t psk[32];
    uint8_t ticket[TOLM_BUD_TICKET_SIZE]{};

    Keys() {
        tolm_bud_identity_generate(&identity);
        tolm_bud_identity_fingerprint(identity.public_key, fingerprint);
        std::memset(binding.binding_id, 0x11, 32);
        std::memset(binding.binding_key, 0x22, 32);
        std::memset(psk, 0x33, 32);
        uint8_t tek[32];
        std::memset(tek, 0x44, 32);
        tolm_bud_ticket_seal(tek, 0, 1000, TOLM_BUD_TICKET_LIFETIME_S, psk, ticket);
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

Crypto make(State state) {
    const Keys& k = keys();
    TolmBudCrypto* c = nullptr;
    switch (state) {
        case kFreshResponder:
        case kBoundResponder:
        case kResponderAwaitingFinished:
            tolm_bud_crypto_create(TOLM_BUD_ROLE_RESPONDER, &k.identity, nullptr, &c);
            break;
        case kInitiatorAwaitingReply:
            tolm_bud_crypto_create(TOLM_BUD_ROLE_INITIATOR, nullptr, k.fingerprint, &c);
            break;
        case kResumeResponder:
            tolm_bud_crypto_create_resume_responder(&k.identity, k.psk, k.ticket, sizeof k.ticket,
                                                    &c);
            break;
        default:
            tolm_bud_crypto_create_resume_initiator(nullptr, k.fingerprint, k.psk, k.ticket,
                                                    sizeof k.ticket, &c);
            break;
    }
    Crypto out(c);
    if (out && state == kBoundResponder) tolm_bud_crypto_set_session_binding(c, &k.binding);
    return out;
}

Message produce(TolmBudCrypto* c) {
    Message out(1024);
    uint64_t length = 0;
    if (c == nullptr ||
        tolm_bud_crypto_handshake_produce(c, out.data(), out.size(), &length) != 0) {
        return {};
    }
    out.resize(length);
    return out;
}

// An initiator's opening message, bound when asked.
Message hello(bool bound) {
    Crypto initiator = make(kInitiatorAwaitingReply);
    if (bound && initiator) tolm_bud_crypto_set_session_binding(initiator.get(), &keys().binding);
    return produce(initiator.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto state = static_cast<State>(data[0] % kStateCount);
    const uint8_t* message = data + 1;
    const size_t length = size - 1;
    uint8_t id[32];
    tolm_bud_crypto_extract_session_binding_id(message, length, id);
    tolm_bud_crypto_verify_session_binding_opening(message, length, &keys().binding);

    Crypto c = make(state);
    if (!c) return 0;
    if (state == kInitiatorAwaitingReply || state == kResumeInitiatorAwaitingReply) {
        produce(c.get());
        tolm_bud_crypto_handshake_matches(c.get(), message, length);
    } else if (state == kResponderAwaitingFinished) {
        Crypto initiator = make(kInitiatorAwaitingReply);
        const Message opening = produce(initiator.get());
        if (tolm_bud_crypto_handshake_consume(c.get(), opening.data(), opening.size()) != 0) {
            return 0;
        }
        produce(c.get());
    }
    if (tolm_bud_crypto_handshake_consume(c.get(), message, length) == 0) {
        produce(c.get());
        tolm_bud_crypto_is_ready(c.get());
    }
    return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    const auto add = [&](State state, const Message& m) {
        if (m.empty()) return;
        seeds.push_back(m);
        seeds.back().insert(seeds.back().begin(), state);
    };
    add(kFreshResponder, hello(false));
    add(kBoundResponder, hello(true));
    // A whole exchange, so the initiator and finished states get real messages to start from.
    Crypto initiator = make(kInitiatorAwaitingReply);
    Crypto responder = make(kFreshResponder);
    const Message opening = produce(initiator.get());
    if (tolm_bud_crypto_handshake_consume(responder.get(), opening.data(), opening.size()) == 0) {
        const Message reply = produce(responder.get());
        add(kInitiatorAwaitingReply, reply);
        if (tolm_bud_crypto_handshake_consume(initiator.get(), reply.data(), reply.size()) == 0) {
            add(kResponderAwaitingFinished, produce(initiator.get()));
        }
    }
    Crypto resume_initiator = make(kResumeInitiatorAwaitingReply);
    Crypto resume_responder = make(kResumeResponder);
    const Message resume_hello = produce(resume_initiator.get());
    add(kResumeResponder, resume_hello);
    if (tolm_bud_crypto_handshake_consume(resume_responder.get(), resume_hello.data(),
                                          resume_hello.size()) == 0) {
        add(kResumeInitiatorAwaitingReply, produce(resume_responder.get()));
    }
    return seeds;
}
