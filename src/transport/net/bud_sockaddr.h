#pragma once

// Conversions between transport endpoints and system socket addresses.

#include <sys/socket.h>

#include "transport/net/bud_socket.h"

namespace tolm::transport::net {

// Fills an endpoint from a received address; a mapped IPv4 address keeps its IPv4 form.
// -6 for another family.
int endpoint_from_sockaddr(const sockaddr_storage& ss, TolmBudEndpoint* out);

// Builds the destination address for a socket of the given family; -6 when the
// endpoint's family cannot be reached from it.
int sockaddr_for_socket(int socket_family, bool dual_stack, const TolmBudEndpoint& dest,
                        sockaddr_storage* ss, socklen_t* len);

// A socket buffer size from the environment, given in KiB (1..65536), or the fallback.
int buffer_size_from_env(const char* name, int fallback);

}  // namespace tolm::transport::net
