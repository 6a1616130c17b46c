#pragma once

// Certificate fingerprints and the client's host trust store (trust on first use).

#include <cstdint>
#include <cstdio>

#include "transport/net/bud_result.h"

extern "C" {

enum : int { TOLM_CERT_PATH_MAX = 260, TOLM_TRUST_HOST_MAX = 255, TOLM_TRUST_STORE_PATH_MAX = 315 };

struct TolmCertFingerprint {
    uint8_t digest[32];
    char hex[65];
};

struct TolmHostCertificatePaths {
    char certificate_path[TOLM_CERT_PATH_MAX];
    char key_path[TOLM_CERT_PATH_MAX];
};

struct TolmSessionTrustRequest {
    const char* session_id;
    const char* host_name;
    const char* binding_fingerprint;
    const char* presented_fingerprint;
    uint8_t binding_confirmed;
    const char* trust_store_path;
    uint8_t first_use_allowed;
};

enum : uint32_t {
    TOLM_TRUST_MATCHED = 0,
    TOLM_TRUST_FIRST_USE = 1,
    TOLM_TRUST_BAD_SESSION = 2,
    TOLM_TRUST_BAD_HOST = 3,
    TOLM_TRUST_BAD_FINGERPRINT = 4,
    TOLM_TRUST_BINDING_MISMATCH = 5,
    TOLM_TRUST_NOT_TRUSTED = 6,
};

struct TolmSessionTrustResult {
    uint32_t status;
    uint8_t matched;
    uint8_t stored;
    char fingerprint[65];
};

int tolm_cert_default_paths(const char* directory, TolmHostCertificatePaths* out);
bool tolm_cert_files_exist(const TolmHostCertificatePaths* paths);
int tolm_cert_fingerprint_bytes(const uint8_t* data, uint64_t length, TolmCertFingerprint* out);
int tolm_cert_fingerprint_file(const char* path, TolmCertFingerprint* out);

int tolm_trust_store_lookup(const char* store_path, const char* host_name, char* fingerprint,
                            uint64_t capacity, uint8_t* found);
int tolm_trust_store_verify(const char* store_path, const char* host_name, const char* fingerprint,
                            uint8_t* matched);
int tolm_trust_store_save(const char* store_path, const char* host_name, const char* fingerprint);
int tolm_trust_store_remove(const char* store_path, const char* host_name);
int tolm_session_trust_binding_verify(const TolmSessionTrustRequest* request,
                                      TolmSessionTrustResult* result);

FILE* tolm_scoped_file_open(const char* path, const char* mode);
int tolm_cert_file_remove(const char* path);
int tolm_cert_file_rename(const char* from, const char* to);

}  // extern "C"

namespace tolm::transport::trust {

// Decodes the first CERTIFICATE block of a PEM text; false when the text holds none
// or its body is not clean base64.
bool pem_base64_decode(const char* buffer, uint64_t length, uint8_t** decoded,
                       uint64_t* decoded_length);

}  // namespace tolm::transport::trust
