#include "app/settings/mcp_policy/ai_terms_consent.h"

#include <chrono>
#include <limits>

namespace tolm::app {
namespace {

struct KnownVersion {
    std::string_view version;
    std::uint64_t accepted_after;
};

constexpr KnownVersion kKnownVersions[] = {
    {"2026-11-17", 1794841199},
    {"2026-10-28", 1793145599},
};

constexpr std::uint64_t kAllowedSkewSeconds = 300;

bool parse_decimal(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        value = value * 10 + d;
    }
    return true;
}

std::uint64_t now_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

std::string ai_terms_account(std::string_view text) {
    if (text.empty() || text.size() > 320 || text.find('@') == std::string_view::npos) return {};
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return {};
        out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

std::string ai_terms_login_account(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return ai_terms_account(text.substr(first, last - first + 1));
}

bool AiRemoteAccessTermsConsent::valid_for(std::string_view signed_in_account) const {
    return valid_for(signed_in_account, now_seconds());
}

bool AiRemoteAccessTermsConsent::valid_for(std::string_view signed_in_account,
                                           std::uint64_t now) const {
    std::uint64_t at = 0;
    if (!parse_decimal(accepted_at, at)) return false;
    bool known = false;
    for (const auto& v : kKnownVersions) {
        if (version == v.version) known = at > v.accepted_after;
    }
    if (!known) return false;
    if (at > now + kAllowedSkewSeconds) return false;
    const auto normalized = ai_terms_account(account);
    return !normalized.empty() && normalized == ai_terms_login_account(signed_in_account);
}

}  // namespace tolm::app
