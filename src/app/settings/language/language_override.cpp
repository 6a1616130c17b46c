#include "app/settings/language/language_override.h"

#include <fstream>
#include <sstream>

#include "app/settings/settings_file.h"

namespace tolm {
namespace {

constexpr std::string_view kPrefix = "ui.languageOverride=";

bool known_code(std::string_view code) {
    return code == "ko" || code == "en" || code == "ja";
}

}  // namespace

std::string read_local_ui_language_override(std::istream& in) {
    std::string result;
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        std::string_view value = std::string_view(line).substr(kPrefix.size());
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        result = known_code(value) ? std::string(value) : std::string();
    }
    return result;
}

std::string read_local_ui_language_override_text(std::string_view text) {
    std::istringstream in{std::string(text)};
    return read_local_ui_language_override(in);
}

std::string load_local_ui_language_override() {
    std::ifstream in(settings_file::settings_path(), std::ios::binary);
    if (!in) return {};
    return read_local_ui_language_override(in);
}

bool set_local_ui_language_override(std::string_view code) {
    if (!code.empty() && !known_code(code)) return false;
    return settings_file::rewrite_settings_locked(
        [&](std::string_view current) -> std::optional<std::string> {
            std::string text;
            bool ok = settings_file::for_each_raw_line(current, [&](std::string_view line) {
                if (line.substr(0, kPrefix.size()) != kPrefix) {
                    text.append(line);
                    text.push_back('\n');
                }
            });
            if (!ok) return std::nullopt;
            text.append(kPrefix);
            text.append(code);
            text.push_back('\n');
            return text;
        });
}

}  // namespace tolm
