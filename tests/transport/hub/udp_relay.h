#pragma once

// A UDP relay on loopback between a client and a host, for tests of path changes and
// lost links.

#include <atomic>
#include <thread>

#include "hub_test_support.h"
#include "transport/packet/packet_header.h"

namespace tolm::test {

// Forwards the client's datagrams to the host and the host's back to the client. Its
// host-facing port can be changed (as a NAT that gives the client a new mapping would),
// the link can be cut both ways, and it notes the routing id the client's packets name
// (the host's).
class UdpRelay {
  public:
    explicit UdpRelay(uint16_t host_port) : host_(loopback(host_port)) {
        EXPECT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &front_), 0);
        for (auto*& s : back_) EXPECT_EQ(tolm_bud_socket_open_udp("127.0.0.1", 0, &s), 0);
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

    uint16_t port() const { return port_of(front_); }
    uint16_t host_facing_port() const { return port_of(back_[current_.load()]); }
    void move() { current_ = 1; }
    void cut() { cut_ = true; }
    uint64_t host_routing_id() const { return host_id_.load(); }

  private:
    void run() {
        uint8_t buffer[2048];
        while (!stop_) {
            tolm_bud_socket_wait_readable(front_, 2);
            TolmBudEndpoint from{};
            uint64_t n = 0;
            while (tolm_bud_socket_recv(front_, &from, buffer, sizeof(buffer), &n) == 0) {
                client_ = from;
                has_client_ = true;
                note_routing_id(buffer, n);
                if (!cut_) tolm_bud_socket_send(back_[current_.load()], &host_, buffer, n);
            }
            for (auto* s : back_) {
                while (tolm_bud_socket_recv(s, &from, buffer, sizeof(buffer), &n) == 0) {
                    if (has_client_ && !cut_) tolm_bud_socket_send(front_, &client_, buffer, n);
                }
            }
        }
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
    TolmBudSocket* front_ = nullptr;
    TolmBudSocket* back_[2] = {};
    std::atomic<int> current_{0};
    std::atomic<bool> cut_{false};
    std::atomic<uint64_t> host_id_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tolm::test
