#pragma once

// Network calls of the UPnP library (miniupnpc), governed by a per-thread context:
// a cancellation check, a deadline and a local bind address. The build routes the
// library's connect, send, getaddrinfo and strtol here and replaces its receivedata.

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

extern "C" {

struct TolmUpnpIoContext {
    int (*cancelled)(void* argument);
    void* argument;
    uint64_t deadline_ms;      // tolm_upnp_io_now_ms clock; 0 = none
    const char* bind_address;  // dotted IPv4 for outgoing TCP connections, or null
};

// Installs a context for this thread; returns the previous one.
TolmUpnpIoContext* tolm_upnp_io_set_context(TolmUpnpIoContext* context);
uint64_t tolm_upnp_io_now_ms(void);

// Failures return -1 with errno set: EINTR for a cancellation or a reached deadline,
// ETIMEDOUT for a wait that ran out, EAFNOSUPPORT for an unusable bind set-up.
int tolm_upnp_connect(int socket, const struct sockaddr* address, socklen_t length);
ssize_t tolm_upnp_send(int socket, const void* buffer, size_t size, int flags);
// Resolution errors are getaddrinfo's: EAI_AGAIN for a cancellation, a reached
// deadline or too many resolver threads; EAI_FAIL for a missing result output.
int tolm_upnp_getaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                          struct addrinfo** result);
// strtol that reads only as far as the number goes. The library's HTTP reply reader
// converts header values in place, in a buffer that is not NUL-terminated; the
// standard function may (and under the address sanitizer does) look for the end.
long tolm_upnp_strtol(const char* text, char** end, int base);
// Keeps the library's name and signature.
int receivedata(int socket, char* data, int length, int timeout_ms, unsigned int* scope_id);

}  // extern "C"
