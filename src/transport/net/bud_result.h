#pragma once

// Result codes of the transport's sockets, security and relays: the same values as
// every other operation of the procedural transport interface.

#include "transport/codec/wire.h"

enum : int {
    TOLM_BUD_OK = TOLM_OK,
    TOLM_BUD_ERR_INVALID = TOLM_ERR_INVALID,
    TOLM_BUD_ERR_NO_MEMORY = TOLM_ERR_NOMEM,
    TOLM_BUD_ERR_TOO_SMALL = TOLM_ERR_SIZE,
    TOLM_BUD_ERR_BUSY = TOLM_ERR_BUSY,
    TOLM_BUD_ERR_SYSTEM = TOLM_ERR_FAILURE,
    TOLM_BUD_ERR_NOT_NOW = TOLM_ERR_NOT_READY,
};
