#pragma once

// A UDP relay on loopback between a client and a host, for tests of path changes, lost
// links and impaired links (and for the transport benchmark's lossy scenarios).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "loopback_sockets.h"
#include "transport/packet/packet_header.h"

namespace tolm::test {

// What the relay does to each datagram it forwards, in both directions, decided by a
// generator seeded with `seed` so that a failing run can be repeated.
struct LinkImpairment {
    double loss = 0;             // share of datagrams dropped
    double duplicate = 0;        // share sent twice
    double reorder = 0;          // share held back so that later datagrams overtake them
    uint64_t delay_us = 0;       // one-way delay added to every datagram
    uint64_t reorder_us = 3000;  // how long a reordered datagram is held back at most
    uint64_t seed = 1;

    bool any() const { return loss > 0 || duplicate > 0 || reorder > 0 || delay_us > 0; }
};

// What the relay did, summed over both directions.
struct RelayFigures {
    uint64_t received = 0;
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
};

// Forwards the client's datagrams to the host and the host's back to the client. Its
// host-facing port can be changed (as a NAT that gives the client a new mapping would),
// the link can be cut both ways, datagrams can be lost, duplicated, reordered and
// delayed, and it notes the routing id the client's packets name (the host's).
class UdpRelay {
  public:
    explicit UdpRelay(uint16_t host_port, LinkImpairment impairment = {})
        : host_(loopback(host_port)), impairment_(impairment), random_(impairment.seed) {
        ok_ = tolm_bud_socket_open_udp("127.0.0.1", 0, &front_) == 0;
        for (auto*& s : back_) ok_ = tolm_bud_socket_open_udp("127.0.0.1", 0, &s) == 0 && ok_;
        thread_ = std::thread([this] { run(); });
    }
    ~UdpRelay() {
        stop_ = true;
        thread_.join();
        tolm_bud_socket_close(front_);
        for (auto* s : back_) tolm_bud_socket_close(s);
    }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_of(front_); }
    uint16_t host_facing_port() const { return port_of(back_[current_.load()]); }
    void move() { current_ = 1; }
    void cut() { cut_ = true; }
    uint64_t host_routing_id() const { return host_id_.load(); }
    RelayFigures figures() const {
        return {received_.load(), forwarded_.load(), dropped_.load(), duplicated_.load(),
                reordered_.load()};
    }

  private:
    struct Held {
        uint64_t due_us;
        uint64_t order;  // keeps datagrams of equal due time in arrival order
        bool to_host;
        std::vector<uint8_t> bytes;
        bool operator>(const Held& o) const {
            return due_us != o.due_us ? due_us > o.due_us : order > o.order;
        }
    };

    void run() {
        uint8_t buffer[2048];
        while (!stop_) {
            tolm_bud_socket_wait_readable(front_, wait_ms());
            TolmBudEndpoint from{};
            uint64_t n = 0;
            while (tolm_bud_socket_recv(front_, &from, buffer, sizeof(buffer), &n) == 0) {
                client_ = from;
                has_client_ = true;
                note_routing_id(buffer, n);
                pass(true, buffer, n);
            }
            for (auto* s : back_) {
                while (tolm_bud_socket_recv(s, &from, buffer, sizeof(buffer), &n) == 0) {
                    if (has_client_) pass(false, buffer, n);
                }
            }
            release_due();
        }
    }

    // Milliseconds to wait for the next datagram: short while held ones come due.
    uint32_t wait_ms() const {
        if (held_.empty()) return 2;
        const uint64_t now = tolm_bud_socket_now_us();
        return held_.top().due_us > now + 1000 ? 1 : 0;
    }

    void pass(bool to_host, const uint8_t* p, uint64_t n) {
        ++received_;
        if (cut_) return;
        if (!impairment_.any()) {
            forward(to_host, p, n);
            return;
        }
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        if (chance(random_) < impairment_.loss) {
            ++dropped_;
            return;
        }
        const uint64_t now = tolm_bud_socket_now_us();
        uint64_t due = now + impairment_.delay_us;
        if (chance(random_) < impairment_.reorder) {
            ++reordered_;
            due += 200 + static_cast<uint64_t>(chance(random_) * impairment_.reorder_us);
        }
        hold(due, to_host, p, n);
        if (chance(random_) < impairment_.duplicate) {
            ++duplicated_;
            hold(due + static_cast<uint64_t>(chance(random_) * 1000), to_host, p, n);
        }
    }

    void hold(uint64_t due, bool to_host, const uint8_t* p, uint64_t n) {
        held_.push(Held{due, order_++, to_host, std::vector<uint8_t>(p, p + n)});
    }

    void release_due() {
        const uint64_t now = tolm_bud_socket_now_us();
        while (!held_.empty() && held_.top().due_us <= now) {
            const Held& h = held_.top();
            if (!cut_) forward(h.to_host, h.bytes.data(), h.bytes.size());
            held_.pop();
        }
    }

    void forward(bool to_host, const uint8_t* p, uint64_t n) {
        const int rc = to_host ? tolm_bud_socket_send(back_[current_.load()], &host_, p, n)
                               : tolm_bud_socket_send(front_, &client_, p, n);
        if (rc == 0) ++forwarded_;
    }

    void note_routing_id(const uint8_t* p, uint64_t n) {
        TolmBudHeader h{};
        uint32_t hlen = 0;
        if (tolm_bud_header_decode(p, n, &h, &hlen) != 0 || h.connection_id == 0) return;
        if (h.type == TOLM_BUD_PACKET_HANDSHAKE || h.type == TOLM_BUD_PACKET_RESUME ||
            h.type == TOLM_BUD_PACKET_RESUME_REJECT) {
            return;  // these carry the sender's own id
        }
        host_id_ = h.connection_id;
    }

    TolmBudEndpoint host_;
    TolmBudEndpoint client_{};  // relay thread only
    bool has_client_ = false;   // relay thread only
    const LinkImpairment impairment_;
    std::mt19937_64 random_;                                             // relay thread only
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;  // relay thread only
    uint64_t order_ = 0;                                                 // relay thread only
    bool ok_ = false;
    TolmBudSocket* front_ = nullptr;
    TolmBudSocket* back_[2] = {};
    std::atomic<int> current_{0};
    std::atomic<bool> cut_{false};
    std::atomic<uint64_t> host_id_{0};
    std::atomic<uint64_t> received_{0}, forwarded_{0}, dropped_{0}, duplicated_{0}, reordered_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tolm::test
