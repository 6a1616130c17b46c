#include "app/commands/status_fields.h"

#include <limits>

#include "app/commands/command_output.h"

namespace tolm::app {

std::string status_json_line_string_field(std::string_view line, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":\"";
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return {};
    std::string value;
    for (std::size_t i = at + key.size(); i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < line.size()) {
            value.push_back(line[++i]);
            continue;
        }
        value.push_back(c);
    }
    return value;
}

std::uint64_t status_json_line_u64_field(std::string_view line, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":";
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return 0;
    std::size_t i = at + key.size();
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) {
        ++i;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(line[i] - '0');
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

StatusLine& StatusLine::number(std::string_view key, std::uint64_t value) {
    text_ += " " + std::string(key) + "=" + std::to_string(value);
    return *this;
}

StatusLine& StatusLine::text(std::string_view key, std::string_view value) {
    text_ += " " + std::string(key) + "=" + quoted_field(value);
    return *this;
}

void StatusLine::print() const {
    print_line(text_);
}

}  // namespace tolm::app
