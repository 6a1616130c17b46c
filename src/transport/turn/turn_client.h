#pragma once

// TURN client: one relayed UDP address reaching one peer over UDP, TCP or TLS,
// behaving towards its user like a datagram socket. It has no thread of its own.

#include <cstdint>

#include "transport/net/bud_socket.h"

extern "C" {

enum : uint32_t { TOLM_BUD_TURN_UDP = 0, TOLM_BUD_TURN_TCP = 1, TOLM_BUD_TURN_TLS = 2 };

struct TolmBudTurnConfig {
    const char* server_host;
    uint16_t server_port;
    uint32_t transport;
    const char* user_name;
    const char* password;
    uint64_t credential_expiry;  // Unix seconds
    uint32_t timeout_ms;
    const char* ca_file;
};

struct TolmBudTurn;

int tolm_bud_turn_open(const TolmBudTurnConfig* config, TolmBudTurn** out,
                       TolmBudEndpoint* relayed);
int tolm_bud_turn_set_peer(TolmBudTurn* turn, const TolmBudEndpoint* peer);
int tolm_bud_turn_send(TolmBudTurn* turn, const TolmBudEndpoint* destination, const void* data,
                       uint64_t length);
int tolm_bud_turn_recv(TolmBudTurn* turn, TolmBudEndpoint* sender, void* buffer, uint64_t capacity,
                       uint64_t* length);
int tolm_bud_turn_wait_readable(TolmBudTurn* turn, uint32_t timeout_ms);
void tolm_bud_turn_interrupt_wait(TolmBudTurn* turn);
int tolm_bud_turn_local_port(TolmBudTurn* turn, uint16_t* port);
void tolm_bud_turn_close(TolmBudTurn* turn);

}  // extern "C"
