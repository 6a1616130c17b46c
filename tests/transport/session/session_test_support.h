#pragma once

// Shared pieces of the session tests: owning handles, a bounded driver loop, and an
// in-memory link between two adapter sockets with deterministic loss, duplication and
// reordering (and a way to move one side to a new address).

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/session/bud_session.h"

namespace tolm::test {

struct SessionFree {
    void operator()(TolmBudSession* s) const { tolm_bud_session_release(s); }
};
using Session = std::unique_ptr<TolmBudSession, SessionFree>;

inline TolmBudSessionCounters counters(TolmBudSession* s) {
    TolmBudSessionCounters c{};
    EXPECT_EQ(tolm_bud_session_counters(s, &c), 0);
    return c;
}

inline std::vector<uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

inline bool both_ready(TolmBudSession* a, TolmBudSession* b) {
    return tolm_bud_session_is_ready(a) && tolm_bud_session_is_ready(b);
}

using SendFn = int (*)(TolmBudSession*, const uint8_t*, uint64_t);
using RecvFn = int (*)(TolmBudSession*, uint8_t*, uint64_t, uint64_t*);

// One lane's send and receive calls.
struct Lane {
    const char* name;
    SendFn send;
    RecvFn recv;
    // An unreliable lane may lose a message (realtime input also to its short deadline
    // when the test stalls): send it again, up to this many times.
    int attempts = 1;
};

// An in-memory link: datagram n (counted per direction, from 1) is lost when
// n % drop_every == 1, sent twice when n % dup_every == 0, and swapped with the one
// before it when n % swap_every == 3. A zero turns the rule off.
struct LossyLink {
    struct Side {
        LossyLink* link;
        int index;
    };
    std::mutex mutex;
    std::deque<std::vector<uint8_t>> inbox[2];
    uint64_t sent[2] = {};
    Side sides[2] = {{this, 0}, {this, 1}};
    TolmBudEndpoint address[2] = {};
    uint32_t drop_every = 4, dup_every = 5, swap_every = 7;
    bool refuse_sends[2] = {};  // the socket reports a send failure
    // The next datagram from this side longer than this many bytes is lost (0: off).
    // Picks a media chunk out of a stream that also carries small keep-alives.
    uint64_t drop_next_longer_than[2] = {};
    bool cut = false;           // everything is lost, both ways

    static int send(void* context, const TolmBudEndpoint*, const void* data, uint64_t length) {
        auto* side = static_cast<Side*>(context);
        LossyLink* l = side->link;
        std::lock_guard<std::mutex> lock(l->mutex);
        if (l->refuse_sends[side->index]) return -5;
        const uint64_t n = ++l->sent[side->index];
        auto& to = l->inbox[1 - side->index];
        const auto* p = static_cast<const uint8_t*>(data);
        if (l->cut || (l->drop_every != 0 && n % l->drop_every == 1)) return 0;
        uint64_t& drop_longer = l->drop_next_longer_than[side->index];
        if (drop_longer != 0 && length > drop_longer) {
            drop_longer = 0;
            return 0;
        }
        to.emplace_back(p, p + length);
        if (l->dup_every != 0 && n % l->dup_every == 0) to.emplace_back(p, p + length);
        if (l->swap_every != 0 && n % l->swap_every == 3 && to.size() >= 2) {
            std::swap(to[to.size() - 1], to[to.size() - 2]);
        }
        return 0;
    }
    static int receive(void* context, TolmBudEndpoint* source, void* buffer, uint64_t capacity,
                       uint64_t* received) {
        auto* side = static_cast<Side*>(context);
        LossyLink* l = side->link;
        std::lock_guard<std::mutex> lock(l->mutex);
        auto& in = l->inbox[side->index];
        if (in.empty()) return -6;
        const auto d = std::move(in.front());
        in.pop_front();
        if (d.size() > capacity) return -3;
        std::memcpy(buffer, d.data(), d.size());
        *received = d.size();
        *source = l->address[1 - side->index];
        return 0;
    }
    static int wait(void*, uint32_t) { return 0; }
    static void interrupt(void*) {}
    static void close(void*) {}

    // A clean link: nothing lost, duplicated or reordered.
    void lossless() { drop_every = dup_every = swap_every = 0; }

    void drop_next_longer_than_on(int side, uint64_t length) {
        std::lock_guard<std::mutex> lock(mutex);
        drop_next_longer_than[side] = length;
    }

    void set_address(int side, uint16_t port) {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(tolm_bud_endpoint_from_ipv4("127.0.0.1", port, &address[side]), 0);
    }
};

// A host (side 0) and a client (side 1) session over one LossyLink.
struct LinkedPair {
    LossyLink link;
    TolmBudIdentity identity{};
    TolmBudSocket* sockets[2] = {};
    Session host, client;

    LinkedPair() {
        link.set_address(0, 1);
        link.set_address(1, 2);
        const TolmBudSocketAdapter adapter{LossyLink::send, LossyLink::receive, LossyLink::wait,
                                           LossyLink::interrupt, LossyLink::close};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(tolm_bud_socket_open_adapter(&adapter, &link.sides[i],
                                                   static_cast<uint16_t>(1 + i), &sockets[i]),
                      0);
        }
        EXPECT_EQ(tolm_bud_identity_generate(&identity), 0);
    }
    ~LinkedPair() {
        host.reset();
        client.reset();
        for (auto* s : sockets) tolm_bud_socket_close(s);
    }

    void open(const char* psk_dir = nullptr, const uint8_t* ticket_key = nullptr) {
        TolmBudSessionOptions ho{};
        ho.role = TOLM_BUD_ROLE_RESPONDER;
        ho.identity = &identity;
        ho.shared_socket = sockets[0];
        ho.ticket_key = ticket_key;
        TolmBudSessionOptions co{};
        co.role = TOLM_BUD_ROLE_INITIATOR;
        co.pinned_peer_key = identity.public_key;
        co.shared_socket = sockets[1];
        co.remote = link.address[0];
        co.psk_cache_dir = psk_dir;
        TolmBudSession* h = nullptr;
        TolmBudSession* c = nullptr;
        EXPECT_EQ(tolm_bud_session_open(&ho, &h), 0);
        EXPECT_EQ(tolm_bud_session_open(&co, &c), 0);
        host.reset(h);
        client.reset(c);
    }

    // Polls both sides until done() holds, at most `rounds` times, 1 ms apart.
    bool run(const std::function<bool()>& done, int rounds = 2000) {
        for (int i = 0; i < rounds; ++i) {
            tolm_bud_session_poll(host.get());
            tolm_bud_session_poll(client.get());
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    bool connect() {
        open();
        return run([&] { return both_ready(host.get(), client.get()); });
    }
};

}  // namespace tolm::test
