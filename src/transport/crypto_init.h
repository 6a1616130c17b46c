#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Prepares the crypto library for the process: 0 on success, -5 on failure.
int tolm_bud_crypto_initialize(void);

#ifdef __cplusplus
}
#endif
