#include "app/settings/login/saved_login.h"

#include "app/settings/login/protected_data.h"
#include "app/settings/login/saved_login_access.h"
#include "app/settings/settings_file.h"
#include "platform/fs/file_lock.h"

namespace tolm {
namespace {

constexpr std::string_view kEmailPrefix = "auth.email=";
constexpr std::string_view kTokenPrefix = "auth.token=";
constexpr std::string_view kExpiredPrefix = "auth.expired=";

bool starts_with(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

std::string_view drop_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool valid_replacement(std::string_view token) {
    return !token.empty() && token.size() <= kMaxAuthTokenBytes &&
           settings_file::safe_line_value(token);
}

}  // namespace

std::optional<std::string> stored_auth_token_value(std::string_view token) {
    if (token.empty()) return std::string();
    return platform::protect_user_value(token);
}

std::string saved_auth_token_from_value(std::string_view value) {
    auto opened = platform::unprotect_user_value(value);
    return opened.status == platform::UnprotectStatus::unreadable ? std::string()
                                                                  : std::move(opened.value);
}

bool read_saved_authentication(const std::filesystem::path& path, SavedAuthentication& out,
                               std::string* other_lines) {
    std::string text;
    if (!settings_file::read_optional_file(path, text, SIZE_MAX)) return false;
    SavedAuthentication result;
    std::string others;
    const bool ok = settings_file::for_each_raw_line(text, [&](std::string_view raw) {
        const auto line = drop_cr(raw);
        bool keep = true;
        if (starts_with(line, kEmailPrefix)) {
            result.email = line.substr(kEmailPrefix.size());
        } else if (starts_with(line, kTokenPrefix)) {
            result.token = line.substr(kTokenPrefix.size());
            keep = false;
        } else if (starts_with(line, kExpiredPrefix)) {
            result.expired = line.substr(kExpiredPrefix.size()) == "1";
            keep = false;
        }
        if (keep) {
            others.append(raw);
            others.push_back('\n');
        }
    });
    if (!ok) return false;
    result.token = saved_auth_token_from_value(result.token);
    out = std::move(result);
    if (other_lines) *other_lines = std::move(others);
    return true;
}

bool read_credential_snapshot(const std::filesystem::path& path, std::string& content,
                              std::string& token) {
    content.clear();
    token.clear();
    std::string text;
    if (!settings_file::read_optional_file(path, text)) return false;
    bool expired = false;
    std::optional<std::string> raw_token;
    bool ok = true;
    settings_file::for_each_line(text, [&](std::string_view line) {
        if (line.size() > settings_file::kMaxLineBytes) return ok = false;
        if (line == "auth.expired=1") expired = true;
        if (starts_with(line, kTokenPrefix)) {
            const auto value = line.substr(kTokenPrefix.size());
            if (value.find('\0') != std::string_view::npos) return ok = false;
            if (raw_token && *raw_token != value) return ok = false;
            raw_token = std::string(value);
        }
        return true;
    });
    if (!ok) return false;
    content = std::move(text);
    if (!expired && raw_token) token = saved_auth_token_from_value(*raw_token);
    return true;
}

bool saved_login_expired() {
    if (!platform::windows_saved_login_access_allowed()) return false;
    SavedAuthentication saved;
    const auto path = settings_file_path();
    return read_saved_authentication(path, saved) && saved.expired && saved.token.empty();
}

bool read_saved_auth_token(std::string& token) {
    token.clear();
    if (!platform::windows_saved_login_access_allowed()) return false;
    const auto path = settings_file::settings_path();
    platform::ScopedFileUpdateLock lock(path);
    if (!lock.locked) return false;
    std::string content;
    return read_credential_snapshot(path, content, token);
}

SavedAuthTokenReplaceResult replace_saved_auth_token(std::string_view expected,
                                                     std::string_view replacement) {
    using Result = SavedAuthTokenReplaceResult;
    if (!platform::windows_saved_login_access_allowed() || expected.empty() ||
        !valid_replacement(replacement))
        return Result::failed;
    const auto path = settings_file::settings_path();
    platform::ScopedFileUpdateLock lock(path);
    if (!lock.locked) return Result::failed;
    std::string content, current;
    if (!read_credential_snapshot(path, content, current)) return Result::failed;
    if (current != expected) return Result::token_changed;
    const auto stored = stored_auth_token_value(replacement);
    if (!stored) return Result::failed;
    std::string text;
    settings_file::for_each_raw_line(content, [&](std::string_view raw) {
        if (starts_with(raw, kTokenPrefix) || starts_with(raw, kExpiredPrefix)) return;
        text.append(raw);
        text.push_back('\n');
    });
    text.append(kTokenPrefix).append(*stored).append("\nauth.expired=0\n");
    return write_settings_text_locked(path, text, SettingsWriteMode::Binary) ? Result::replaced
                                                                             : Result::failed;
}

bool expire_saved_login(std::string_view token) {
    if (!platform::windows_saved_login_access_allowed()) return false;
    const auto path = settings_file::settings_path();
    platform::ScopedFileUpdateLock lock(path);
    if (!lock.locked) return false;
    SavedAuthentication saved;
    std::string others;
    if (!read_saved_authentication(path, saved, &others)) return false;
    if (!saved.token.empty() && saved.token != token) return false;
    others.append("auth.token=\nauth.expired=1\n");
    return write_settings_text_locked(path, others, SettingsWriteMode::Binary);
}

}  // namespace tolm
