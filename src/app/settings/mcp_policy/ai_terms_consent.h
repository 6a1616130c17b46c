#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::app {

inline constexpr const char* kCurrentAiTermsVersion = "2026-11-17";

// The recorded acceptance of the AI remote-access terms.
struct AiRemoteAccessTermsConsent {
    std::string version;
    std::string accepted_at;  // whole seconds since 1970, as read
    std::string account;

    // Valid for a known version, after its bound, not more than 300 s in the
    // future, and only for the signed-in account.
    bool valid_for(std::string_view signed_in_account) const;
    bool valid_for(std::string_view signed_in_account, std::uint64_t now_seconds) const;
};

// 1 to 320 bytes, an "@", no blanks or control bytes: lower-cased; else empty.
std::string ai_terms_account(std::string_view text);
// The same after trimming spaces and tabs.
std::string ai_terms_login_account(std::string_view text);

}  // namespace tolm::app
