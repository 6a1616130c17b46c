#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::devbackend {

std::string random_hex(std::size_t bytes);
std::string random_digits(std::size_t count);  // first digit never 0
std::string sha256_hex(std::string_view text);
std::string uuid_v4();
std::int64_t unix_ms();
// "YYYY-MM-DDTHH:MM:SSZ" for Unix seconds.
std::string iso_utc(std::int64_t unix_seconds);
// Ed25519 verification; the key and signature are lower-case hex texts.
bool ed25519_verify(std::string_view public_key_hex, std::string_view signature_hex,
                    std::string_view message);
// Base64 of bytes (standard alphabet, padded).
std::string base64(std::string_view bytes);
std::string hmac_sha1(std::string_view key, std::string_view message);
// Equal texts, compared in constant time for equal lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tolm::devbackend
