#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolm::platform {

// Per-user data protection: values are sealed with AES-256-GCM under a
// random key kept in "user-data.key" (0600) in the state directory, and
// written as kProtectedPrefix followed by base64 of nonce, ciphertext and tag.
inline constexpr std::string_view kProtectedPrefix = "dpapi:v1:";

enum class UnprotectStatus { plain, opened, unreadable };

struct UnprotectResult {
    UnprotectStatus status = UnprotectStatus::plain;
    std::string value;  // the plain value, or the opened one; empty when unreadable
};

// The protected line form of `value` (no line end in it), or nothing when the
// key cannot be had or sealing fails.
std::optional<std::string> protect_user_value(std::string_view value);

// A value without the prefix is a plain (older) value and comes back as is;
// one with the prefix that does not open is unreadable, never plain.
UnprotectResult unprotect_user_value(std::string_view stored);

}  // namespace tolm::platform
