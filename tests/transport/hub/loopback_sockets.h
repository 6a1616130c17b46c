#pragma once

// Loopback addresses and bound ports, for tests and benchmarks that run on 127.0.0.1.

#include <cstdint>

#include "transport/net/bud_socket.h"

namespace tolm::test {

// Address of a port on 127.0.0.1 (all zeros when it cannot be made).
inline TolmBudEndpoint loopback(uint16_t port) {
    TolmBudEndpoint e{};
    if (tolm_bud_endpoint_from_ipv4("127.0.0.1", port, &e) != 0) e = TolmBudEndpoint{};
    return e;
}

// The local port a socket is bound to.
inline uint16_t port_of(TolmBudSocket* s) {
    uint16_t port = 0;
    tolm_bud_socket_local_port(s, &port);
    return port;
}

}  // namespace tolm::test
