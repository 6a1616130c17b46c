#pragma once

// Result codes shared by every operation of the transport's procedural interface.
enum : int {
    TOLM_BUD_OK = 0,
    TOLM_BUD_ERR_INVALID = -1,
    TOLM_BUD_ERR_NO_MEMORY = -2,
    TOLM_BUD_ERR_TOO_SMALL = -3,
    TOLM_BUD_ERR_BUSY = -4,
    TOLM_BUD_ERR_SYSTEM = -5,
    TOLM_BUD_ERR_NOT_NOW = -6,
};
