#pragma once

// Transport sockets and endpoints: the lowest layer of the transport. A socket is
// either a non-blocking UDP socket or a carrier adapter standing in for one.

#include <sys/socket.h>

#include <cstdint>

#include "transport/net/bud_result.h"

extern "C" {

enum : uint16_t {
    TOLM_BUD_FAMILY_IPV4 = 0,
    TOLM_BUD_FAMILY_IPV6 = 6,
};

// Plain record copied by value; all zeros means no endpoint. Addresses and port
// are in network byte order.
struct TolmBudEndpoint {
    uint32_t ipv4;
    uint16_t port;
    uint16_t family;
    uint8_t ipv6[16];
    uint32_t scope_id;
};

struct TolmBudSocket;

struct TolmBudSocketAdapter {
    int (*send)(void* context, const TolmBudEndpoint* destination, const void* data,
                uint64_t length);
    int (*receive)(void* context, TolmBudEndpoint* source, void* buffer, uint64_t capacity,
                   uint64_t* received);
    int (*wait)(void* context, uint32_t milliseconds);
    void (*interrupt)(void* context);
    void (*close)(void* context);
};

struct TolmBudSocketBatchStats {
    uint64_t batch_calls;
    uint64_t datagrams_requested;
    uint64_t datagrams_sent;
    uint64_t segmented_attempts;
    uint64_t segmented_sends;
    uint64_t segmented_fallbacks;
    uint64_t writable_waits;
    uint64_t deadline_hits;
    uint64_t partial_batches;
    uint64_t max_batch_us;
    uint64_t unconfirmed_datagrams;
    uint64_t unconfirmed_bytes;
};

struct TolmBudSendPart {
    const void* data;
    uint64_t length;
};

enum : int { TOLM_BUD_TRACE_SLOTS = 64 };

struct TolmBudBatchTrace {
    uint64_t (*clock)(void);
    uint64_t timestamps[TOLM_BUD_TRACE_SLOTS];
    uint8_t carrier;
};

// Waits forever in tolm_bud_socket_wait_readable.
#define TOLM_BUD_WAIT_INFINITE 0xFFFFFFFFu

// Family arguments take AF_INET, AF_INET6 (and AF_UNSPEC as a resolve hint).
int tolm_bud_socket_open_udp(const char* bind_address, uint16_t port, TolmBudSocket** out);
int tolm_bud_socket_open_udp_ipv4(const char* bind_address, uint16_t port, TolmBudSocket** out);
int tolm_bud_socket_open_udp_family(const char* bind_address, uint16_t port, TolmBudSocket** out,
                                    int family, int dual_stack);
int tolm_bud_socket_open_adapter(const TolmBudSocketAdapter* adapter, void* context,
                                 uint16_t local_port, TolmBudSocket** out);
TolmBudSocket* tolm_bud_socket_retain(TolmBudSocket* socket);
void tolm_bud_socket_close(TolmBudSocket* socket);
void tolm_bud_socket_owner_free(TolmBudSocket** slot);
bool tolm_bud_socket_supports_ipv6(const TolmBudSocket* socket);
bool tolm_bud_socket_is_carrier(const TolmBudSocket* socket);
int tolm_bud_socket_local_port(const TolmBudSocket* socket, uint16_t* out);

int tolm_bud_endpoint_resolve(const char* text, uint16_t port, TolmBudEndpoint* out,
                              int family_hint);
int tolm_bud_endpoint_from_ipv4(const char* text, uint16_t port, TolmBudEndpoint* out);
int tolm_bud_endpoint_from_ipv6(const char* text, uint16_t port, TolmBudEndpoint* out);
int tolm_bud_endpoint_from_host(const char* text, uint16_t port, TolmBudEndpoint* out);
int tolm_bud_endpoint_to_host(const TolmBudEndpoint* endpoint, char* buffer, uint64_t size);
bool tolm_bud_endpoint_is_valid(const TolmBudEndpoint* endpoint);
bool tolm_bud_endpoint_same_address(const TolmBudEndpoint* a, const TolmBudEndpoint* b);
bool tolm_bud_endpoint_equal(const TolmBudEndpoint* a, const TolmBudEndpoint* b);
uint32_t tolm_bud_endpoint_address_key(const TolmBudEndpoint* endpoint);

int tolm_bud_socket_send(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                         const void* data, uint64_t length);
int tolm_bud_socket_send_with_ttl(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                                  const void* data, uint64_t length, uint32_t ttl);
int tolm_bud_socket_send_parts(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                               const TolmBudSendPart* parts, uint32_t count);
int tolm_bud_socket_send_batch(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                               const void* const* datagrams, const uint64_t* lengths,
                               uint64_t count, uint64_t* sent);
int tolm_bud_socket_send_batch_until(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                                     const void* const* datagrams, const uint64_t* lengths,
                                     uint64_t count, uint64_t* sent, uint64_t deadline_us);
int tolm_bud_socket_send_batch_until_ex(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                                        const void* const* datagrams, const uint64_t* lengths,
                                        uint64_t count, uint64_t* sent, uint64_t deadline_us,
                                        uint64_t* unconfirmed);
int tolm_bud_socket_send_batch_until_traced_ex(TolmBudSocket* socket,
                                               const TolmBudEndpoint* destination,
                                               const void* const* datagrams,
                                               const uint64_t* lengths, uint64_t count,
                                               uint64_t* sent, uint64_t deadline_us,
                                               uint64_t* unconfirmed, TolmBudBatchTrace* trace);
int tolm_bud_socket_adapter_send_batch(TolmBudSocket* socket, const TolmBudEndpoint* destination,
                                       const void* const* datagrams, const uint64_t* lengths,
                                       uint64_t count, uint64_t* sent, uint64_t deadline_us,
                                       TolmBudBatchTrace* trace);
int tolm_bud_socket_batch_stats(const TolmBudSocket* socket, TolmBudSocketBatchStats* out);

int tolm_bud_socket_recv(TolmBudSocket* socket, TolmBudEndpoint* source, void* buffer,
                         uint64_t capacity, uint64_t* length);
// One datagram of a batch receive: the caller's buffer and capacity; the source and the
// length are filled.
struct TolmBudRecvSlot {
    TolmBudEndpoint source;
    uint8_t* buffer;
    uint64_t capacity;
    uint64_t length;
};
// Receives up to `count` datagrams with one system call (a carrier receives one); 0 with
// `received` at least 1, -6 when nothing is waiting, -5 on a socket error, -1 for bad
// arguments. A datagram longer than its slot's capacity, or from an address of another
// family, is skipped.
int tolm_bud_socket_recv_batch(TolmBudSocket* socket, TolmBudRecvSlot* slots, uint32_t count,
                               uint32_t* received);
int tolm_bud_socket_wait_readable(TolmBudSocket* socket, uint32_t milliseconds);
void tolm_bud_socket_interrupt_wait(TolmBudSocket* socket);
int tolm_bud_socket_wait_writable(int handle);
uint64_t tolm_bud_socket_now_us(void);

int tolm_bud_bind_ipv4(int handle, const char* address, uint16_t port);
int tolm_bud_bind_ipv6(int handle, const char* address, uint16_t port);

}  // extern "C"
