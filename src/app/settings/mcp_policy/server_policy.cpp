#include "app/settings/mcp_policy/server_policy.h"

#include <algorithm>
#include <sstream>

#include "app/settings/settings_file.h"

namespace tolm::mcp {
namespace {

constexpr std::size_t kMaxToolNames = 64;
constexpr std::size_t kMaxToolNameBytes = 128;
constexpr std::size_t kMaxLaunchListBytes = 8192;
constexpr std::size_t kMaxLaunchNameBytes = 255;
constexpr std::size_t kMaxStopEpochBytes = 128;

using settings_file::ascii_lower;

std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// "1/true/yes/on" or "0/false/no/off" in any case.
std::optional<bool> read_switch_word(std::string_view value) {
    const auto v = ascii_lower(value);
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    return std::nullopt;
}

// Reads the policy keys; `fail()` turns the whole reading into the default.
class PolicyReader {
  public:
    // Returns false when the policy fails closed.
    bool apply(std::string_view key, std::string_view value) {
        if (key == "host.enableMcpServer") {
            const auto v = read_switch_word(value);
            if (!v || seen_mcp_++) return false;
            policy_.mcp_server_enabled = *v;
        } else if (key == "host.enableRemoteTerminal") {
            const auto v = read_switch_word(value);
            policy_.remote_terminal_enabled = seen_terminal_++ == 0 && v.value_or(false);
        } else if (key == "host.enableOnlineMcp") {
            if (!online_broken_ && seen_online_++ == 0 && (value == "1" || value == "0")) {
                policy_.online_enabled = value == "1";
            } else {
                online_broken_ = true;
                policy_.online_enabled = false;
            }
        } else if (key == "host.onlineMcpAccount") {
            ++seen_online_account_;
            online_account_ = app::ai_terms_account(value);
        } else if (key == "host.onlineMcpDeniedTools") {
            ++seen_denied_;
            denied_ = parse_online_denied_tools(value);
        } else if (key == "host.aiMcpLaunchAllowlist") {
            launch_list(seen_allow_, policy_.ai_mcp_launch_allowlist, value);
        } else if (key == "host.aiMcpLaunchBlocklist") {
            launch_list(seen_block_, policy_.ai_mcp_launch_blocklist, value);
        } else if (key == "host.mcpGuiManaged") {
            policy_.gui_managed = value == "1";
        } else if (key == "host.mcpExplicitlyDisabled") {
            if ((value != "1" && value != "0") || seen_disabled_++) return false;
            policy_.mcp_explicitly_disabled = value == "1";
        } else if (key == "host.mcpStopEpoch") {
            if (value.size() > kMaxStopEpochBytes || seen_epoch_++) return false;
            policy_.mcp_stop_epoch = value;
        } else if (key == "host.aiRemoteAccessTermsVersion") {
            if (seen_version_++) return false;
            policy_.ai_terms.version = value;
        } else if (key == "host.aiRemoteAccessTermsAcceptedAt") {
            if (seen_accepted_at_++) return false;
            policy_.ai_terms.accepted_at = value;
        } else if (key == "host.aiRemoteAccessTermsAccount") {
            if (seen_terms_account_++) return false;
            policy_.ai_terms.account = value;
        } else if (key == "auth.email") {
            if (seen_email_++) return false;
            policy_.signed_in_account = app::ai_terms_login_account(value);
        }
        return true;
    }

    ServerPolicy finish() {
        if ((seen_disabled_ > 0) != (seen_epoch_ > 0)) return ServerPolicy{};
        policy_.mcp_lifecycle_present = seen_disabled_ > 0;
        if (seen_online_account_ == 1) policy_.online_account = online_account_;
        policy_.online_denied_tools_present = seen_denied_ > 0;
        if (seen_denied_ == 1 && denied_) {
            policy_.online_denied_tools = *denied_;
            policy_.online_denied_tools_configured = true;
        }
        policy_.loaded = true;
        policy_.mcp_server_configured = policy_.mcp_server_enabled;
        policy_.remote_terminal_configured = policy_.remote_terminal_enabled;
        policy_.ai_terms_accepted = policy_.ai_terms.valid_for(policy_.signed_in_account);
        if (!policy_.ai_terms_accepted) {
            policy_.remote_terminal_enabled = false;
            policy_.mcp_server_enabled = false;
        }
        if (policy_.mcp_explicitly_disabled) policy_.mcp_server_enabled = false;
        return std::move(policy_);
    }

  private:
    void launch_list(int& seen, std::string& stored, std::string_view value) {
        if (seen++ || !parse_ai_mcp_launch_process_list(value))
            policy_.ai_mcp_launch_lists_valid = false;
        stored = value;
    }

    ServerPolicy policy_;
    int seen_mcp_ = 0, seen_terminal_ = 0, seen_online_ = 0, seen_online_account_ = 0;
    int seen_denied_ = 0, seen_allow_ = 0, seen_block_ = 0, seen_disabled_ = 0, seen_epoch_ = 0;
    int seen_version_ = 0, seen_accepted_at_ = 0, seen_terms_account_ = 0, seen_email_ = 0;
    bool online_broken_ = false;
    std::string online_account_;
    std::optional<std::vector<std::string>> denied_;
};

}  // namespace

std::vector<std::string> default_online_denied_tools() {
    return {"remote_desktop_launch"};
}

bool ServerPolicy::online_enabled_for_signed_in_account() const {
    return mcp_server_enabled && online_enabled && !online_account.empty() &&
           online_account == app::ai_terms_account(signed_in_account);
}

ServerPolicy read_server_policy(std::istream& in) {
    if (!in.good()) return ServerPolicy{};
    PolicyReader reader;
    std::size_t total = 0;
    std::string line;
    while (true) {
        line.clear();
        if (!std::getline(in, line)) {
            if (in.bad()) return ServerPolicy{};
            break;
        }
        if (in.eof()) return ServerPolicy{};  // last line without its line feed
        if (line.size() > settings_file::kMaxLineBytes) return ServerPolicy{};
        total += line.size() + 1;
        if (total > settings_file::kMaxFileBytes) return ServerPolicy{};
        std::string_view view(line);
        if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
        const auto eq = view.find('=');
        if (eq == std::string_view::npos) continue;
        if (!reader.apply(view.substr(0, eq), view.substr(eq + 1))) return ServerPolicy{};
    }
    return reader.finish();
}

ServerPolicy read_server_policy_text(std::string_view text) {
    std::istringstream in{std::string(text)};
    return read_server_policy(in);
}

std::optional<std::vector<std::string>> parse_online_denied_tools(std::string_view text) {
    std::vector<std::string> tools;
    if (text.empty()) return tools;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        const auto piece =
            text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (piece.empty() || piece.size() > kMaxToolNameBytes) return std::nullopt;
        for (char c : piece) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
                return std::nullopt;
        }
        if (std::find(tools.begin(), tools.end(), piece) != tools.end()) return std::nullopt;
        if (tools.size() == kMaxToolNames) return std::nullopt;
        tools.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return tools;
}

std::string format_online_denied_tools(const std::vector<std::string>& tools) {
    std::string text;
    for (const auto& tool : tools) {
        if (!text.empty()) text.push_back(',');
        text += tool;
    }
    return text;
}

std::string normalize_ai_mcp_launch_name(std::string_view text) {
    auto name = ascii_lower(trim_blanks(text));
    constexpr std::string_view kExe = ".exe";
    if (name.size() >= kExe.size() &&
        name.compare(name.size() - kExe.size(), kExe.size(), kExe) == 0)
        name.resize(name.size() - kExe.size());
    return name;
}

std::optional<std::vector<std::string>> parse_ai_mcp_launch_process_list(std::string_view text) {
    if (text.size() > kMaxLaunchListBytes) return std::nullopt;
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find_first_of(",;", start);
        if (end == std::string_view::npos) end = text.size();
        const auto piece = trim_blanks(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        if (piece.size() > kMaxLaunchNameBytes) return std::nullopt;
        for (char c : piece) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F ||
                std::string_view("*/:?\\").find(c) != std::string_view::npos)
                return std::nullopt;
        }
        auto name = normalize_ai_mcp_launch_name(piece);
        if (name.empty()) return std::nullopt;
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        if (names.size() == kMaxToolNames) return std::nullopt;
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace tolm::mcp
