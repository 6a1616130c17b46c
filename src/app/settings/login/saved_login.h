#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolm {

inline constexpr std::size_t kMaxAuthTokenBytes = 16384;

struct SavedAuthentication {
    std::string email;
    std::string token;  // unprotected
    bool expired = false;
};

enum class SavedAuthTokenReplaceResult { replaced = 0, token_changed = 1, failed = 2 };

// The token as it is written on its line (protected for this user), or
// nothing when it cannot be protected.
std::optional<std::string> stored_auth_token_value(std::string_view token);
// The token of an `auth.token` line; a protected value that does not open
// reads as no token, never as the stored text.
std::string saved_auth_token_from_value(std::string_view value);

// Reads the auth lines of the file (missing file = nothing saved); the other
// lines, when asked for, are every line but the token and expired ones.
bool read_saved_authentication(const std::filesystem::path& path, SavedAuthentication& out,
                               std::string* other_lines = nullptr);
// Whole content and its one consistent token (empty when marked expired).
bool read_credential_snapshot(const std::filesystem::path& path, std::string& content,
                              std::string& token);

bool saved_login_expired();
bool read_saved_auth_token(std::string& token);
SavedAuthTokenReplaceResult replace_saved_auth_token(std::string_view expected,
                                                     std::string_view replacement);
bool expire_saved_login(std::string_view token);

}  // namespace tolm
