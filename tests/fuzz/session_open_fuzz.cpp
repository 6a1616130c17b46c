// A fresh responder session fed opening datagrams through an adapter socket, as a
// listener hands it what arrived before any peer is known. The first byte chooses
// the session: bit 0 requires a session binding, bit 1 gives it a ticket key so it
// reads resume hellos. The rest is up to eight datagrams, each after a two-byte
// big-endian length.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <string>

#include "fuzz_target.h"
#include "transport/security/bud_ticket.h"
#include "transport/session/bud_session.h"

namespace {

using Datagram = std::vector<uint8_t>;

struct Keys {
    TolmBudIdentity identity{};
    uint8_t binding_id[32];
    uint8_t binding_key[32];
    uint8_t ticket_key[32];

    Keys() {
        tolm_bud_identity_generate(&identity);
        std::memset(binding_id, 0x11, 32);
        std::memset(binding_key, 0x22, 32);
        std::memset(ticket_key, 0x44, 32);
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

// Hands out queued datagrams and keeps what the session sends.
struct Wire {
    std::deque<Datagram> inbox;
    std::vector<Datagram> sent;
    TolmBudEndpoint from{};

    static int send(void* context, const TolmBudEndpoint*, const void* data, uint64_t length) {
        auto* w = static_cast<Wire*>(context);
        const auto* p = static_cast<const uint8_t*>(data);
        w->sent.emplace_back(p, p + length);
        return 0;
    }
    static int receive(void* context, TolmBudEndpoint* source, void* buffer, uint64_t capacity,
                       uint64_t* received) {
        auto* w = static_cast<Wire*>(context);
        if (w->inbox.empty()) return -6;
        const Datagram d = std::move(w->inbox.front());
        w->inbox.pop_front();
        if (d.size() > capacity) return -3;
        if (!d.empty()) std::memcpy(buffer, d.data(), d.size());
        *received = d.size();
        *source = w->from;
        return 0;
    }
    static int wait(void*, uint32_t) { return 0; }
    static void interrupt(void*) {}
    static void close(void*) {}
};

const TolmBudSocketAdapter kAdapter{Wire::send, Wire::receive, Wire::wait, Wire::interrupt,
                                    Wire::close};

// One session on its own wire; null members when opening failed.
struct Side {
    Wire wire;
    TolmBudSocket* socket = nullptr;
    TolmBudSession* session = nullptr;

    Side(TolmBudSessionOptions options, uint16_t port, uint16_t peer_port) {
        tolm_bud_endpoint_from_ipv4("127.0.0.1", peer_port, &wire.from);
        if (tolm_bud_socket_open_adapter(&kAdapter, &wire, port, &socket) != 0) return;
        options.shared_socket = socket;
        tolm_bud_session_open(&options, &session);
    }
    ~Side() {
        if (session != nullptr) tolm_bud_session_release(session);
        if (socket != nullptr) tolm_bud_socket_close(socket);
    }
};

TolmBudSessionOptions responder_options(uint8_t flags) {
    const Keys& k = keys();
    TolmBudSessionOptions o{};
    o.role = TOLM_BUD_ROLE_RESPONDER;
    o.identity = &k.identity;
    if (flags & 1) {
        o.binding_id = k.binding_id;
        o.binding_key = k.binding_key;
    }
    if (flags & 2) o.ticket_key = k.ticket_key;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Side responder(responder_options(data[0]), 1, 2);
    if (responder.session == nullptr) return 0;
    size_t at = 1;
    for (int n = 0; n < 8 && size - at >= 2; ++n) {
        const size_t length = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
        responder.wire.inbox.emplace_back(data + at + 2, data + at + 2 + length);
        at += 2 + length;
    }
    for (int i = 0; i < 16 && !responder.wire.inbox.empty(); ++i) {
        if (tolm_bud_session_poll(responder.session) < 0) break;
    }
    tolm_bud_session_tick(responder.session);
    return 0;
}

namespace {

// The first datagram an initiator session sends to a responder of these flags.
Datagram opening(uint8_t flags, const char* psk_dir) {
    const Keys& k = keys();
    TolmBudSessionOptions o{};
    o.role = TOLM_BUD_ROLE_INITIATOR;
    o.pinned_peer_key = k.identity.public_key;
    tolm_bud_endpoint_from_ipv4("127.0.0.1", 1, &o.remote);
    o.psk_cache_dir = psk_dir;
    if (flags & 1) {
        o.binding_id = k.binding_id;
        o.binding_key = k.binding_key;
    }
    Side initiator(o, 2, 1);
    if (initiator.session == nullptr) return {};
    for (int i = 0; i < 3 && initiator.wire.sent.empty(); ++i) {
        tolm_bud_session_poll(initiator.session);
    }
    return initiator.wire.sent.empty() ? Datagram{} : initiator.wire.sent.front();
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzz_seed_frames() {
    std::vector<std::vector<uint8_t>> seeds;
    const auto add = [&](uint8_t flags, const Datagram& d) {
        if (d.empty()) return;
        std::vector<uint8_t> seed = {flags, uint8_t(d.size() >> 8), uint8_t(d.size())};
        seed.insert(seed.end(), d.begin(), d.end());
        seeds.push_back(seed);
    };
    add(0, opening(0, nullptr));
    add(1, opening(1, nullptr));
    // A resume hello: the initiator's cache holds a ticket the responder's key opens.
    std::string folder = (std::filesystem::temp_directory_path() / "pellaro-fuzz-XXXXXX").string();
    if (mkdtemp(folder.data()) != nullptr) {
        uint8_t fingerprint[32], psk[32], ticket[TOLM_BUD_TICKET_SIZE];
        std::memset(psk, 0x33, 32);
        if (tolm_bud_identity_fingerprint(keys().identity.public_key, fingerprint) == 0 &&
            tolm_bud_ticket_seal(keys().ticket_key, 0, uint64_t(std::time(nullptr)),
                                 TOLM_BUD_TICKET_LIFETIME_S, psk, ticket) == 0 &&
            tolm_bud_psk_cache_save_initiator_ticket(folder.c_str(), fingerprint, ticket,
                                                     sizeof ticket, psk) == 0) {
            const Datagram resume = opening(0, folder.c_str());
            add(2, resume);
            add(3, opening(1, folder.c_str()));
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // The opening twice, and then a datagram that is not one.
    if (!seeds.empty()) {
        std::vector<uint8_t> twice = seeds.front();
        twice.insert(twice.end(), seeds.front().begin() + 1, seeds.front().end());
        twice.insert(twice.end(), {0, 4, 0xde, 0xad, 0xbe, 0xef});
        seeds.push_back(twice);
    }
    return seeds;
}
