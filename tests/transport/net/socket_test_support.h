#pragma once

#include <gtest/gtest.h>

#include "transport/net/bud_socket.h"

namespace tolm::test {

// Closes the socket it holds at the end of the scope.
struct SocketGuard {
    TolmBudSocket* s = nullptr;
    ~SocketGuard() { tolm_bud_socket_close(s); }
};

inline uint16_t port_of(TolmBudSocket* s) {
    uint16_t port = 0;
    EXPECT_EQ(tolm_bud_socket_local_port(s, &port), 0);
    return port;
}

}  // namespace tolm::test
