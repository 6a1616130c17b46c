#pragma once

// Proof of this device's identity for a registration: the backend hands out a
// short-lived challenge and the device signs it with its transport identity's
// Ed25519 key. Also the request for the host's nine-digit remote ID.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/settings/records/host_config.h"
#include "transport/security/bud_identity.h"

namespace tolm {

// 8 to 96 ASCII letters, digits, '_' or '-'.
bool valid_host_id(std::string_view id);

}  // namespace tolm

namespace tolm::integration {

// Same arguments and result as the backend's JSON POST: url, body, bearer,
// reply out, error out.
using BackendPost = std::function<bool(const std::string&, const std::string&, const std::string&,
                                       std::string&, std::string&)>;

// The program's request: an HTTPS JSON POST to the backend.
BackendPost default_backend_post();

enum class ChallengeCheck : int { invalid = 0, clock_out_of_range = 1, valid = 2 };

ChallengeCheck validate_device_registration_challenge(std::string_view challenge,
                                                      std::string_view challenge_id,
                                                      std::string_view computer_id,
                                                      std::string_view public_key,
                                                      std::string_view platform_binding,
                                                      std::int64_t expires_at, std::int64_t now_ms);

// The 128-digit signature of the challenge text; false (and `signature`
// empty) when the challenge or the key cannot be used.
bool sign_device_registration_challenge(const TolmBudIdentity& identity, std::string_view challenge,
                                        std::string& signature);

std::string device_identity_hex(const std::uint8_t* bytes, std::size_t length);

// Trailing '/' removed while the text is longer than one character.
std::string device_registration_base_url(std::string url);

// True when registration may go on (with `proved` telling whether a proof was
// added to `document`), false with `error` when it must stop.
bool append_device_identity_proof(const std::string& backend_url, const std::string& credential,
                                  const std::string& host_id, bool controller_only,
                                  const std::string& remote_access_id, nlohmann::json& document,
                                  std::string& proven_id, bool& proved, std::string& error,
                                  const BackendPost& post);

}  // namespace tolm::integration

namespace tolm::host {

// Asks the backend for the host's remote ID; true when it gave nine
// characters. `remote_id` holds what was read either way.
bool request_remote_access_id(const HostConfig& config, const std::string& host_id,
                              std::string& remote_id, std::string& error,
                              const integration::BackendPost& post);

}  // namespace tolm::host
