#pragma once

// Resumption tickets, the ticket-encryption key file and the initiator's cache of
// pre-shared keys.

#include <cstdint>

#include "transport/net/bud_result.h"

extern "C" {

enum : int {
    TOLM_BUD_TICKET_SIZE = 74,
    TOLM_BUD_TICKET_LIFETIME_S = 86400,
    TOLM_BUD_TEK_PATH_MAX = 260,
    TOLM_BUD_PSK_CACHE_PATH_MAX = 511,
};

int tolm_bud_ticket_seal(const uint8_t key[32], uint8_t cipher, uint64_t issue_time,
                         uint32_t lifetime, const uint8_t psk[32], uint8_t out[74]);
int tolm_bud_ticket_open(const uint8_t key[32], const uint8_t* ticket, uint64_t ticket_length,
                         uint64_t now, uint8_t* cipher, uint64_t* issue_time, uint32_t* lifetime,
                         uint8_t psk[32]);

int tolm_bud_tek_default_paths(const char* directory, char* path);
int tolm_bud_tek_load_or_generate(const char* path, uint8_t key[32], uint32_t* generated);

struct TolmBudPskCache {
    char folder[TOLM_BUD_PSK_CACHE_PATH_MAX + 1];
};

int tolm_bud_psk_cache_create(const char* folder, TolmBudPskCache** out);
void tolm_bud_psk_cache_destroy(TolmBudPskCache* cache);
int tolm_bud_psk_cache_save_initiator_ticket(const char* folder, const uint8_t fingerprint[32],
                                             const uint8_t* ticket, uint64_t ticket_length,
                                             const uint8_t psk[32]);
int tolm_bud_psk_cache_load_initiator_ticket(const char* folder, const uint8_t fingerprint[32],
                                             uint8_t* ticket, uint64_t* ticket_length,
                                             uint8_t psk[32]);
void tolm_bud_psk_cache_delete_initiator(const char* folder, const uint8_t fingerprint[32]);

}  // extern "C"
