// Readers for backend replies and the small URL and encoding helpers.
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "integration/backend_http/backend_http.h"

namespace tolm::host {
namespace {

const nlohmann::json* member(const nlohmann::json& value, const char* name) {
    if (!value.is_object() || name == nullptr) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

bool integer_member(const nlohmann::json& item, std::int64_t& out) {
    if (item.is_number_integer() && !item.is_number_unsigned()) {
        out = item.get<std::int64_t>();
        return true;
    }
    if (item.is_number_unsigned()) {
        const auto value = item.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(value);
        return true;
    }
    return false;
}

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

nlohmann::json parse_json_response(const std::string& body, std::string& error) {
    if (body.empty()) return nullptr;
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        error = std::string("failed to parse JSON response: ") + e.what();
        return nullptr;
    }
}

std::string json_string_value(const nlohmann::json& value, const char* name,
                              const std::string& fallback) {
    const auto* item = member(value, name);
    if (item == nullptr) return fallback;
    if (item->is_string()) return item->get<std::string>();
    if (item->is_number_integer()) return std::to_string(item->get<std::int64_t>());
    return fallback;
}

std::int64_t json_int_value(const nlohmann::json& value, const char* name, std::int64_t fallback) {
    const auto* item = member(value, name);
    if (item == nullptr) return fallback;
    std::int64_t number = 0;
    if (integer_member(*item, number)) return number;
    if (!item->is_string()) return fallback;
    const auto& text = item->get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return fallback;
    return parsed;
}

bool json_bool_value(const nlohmann::json& value, const char* name, bool fallback) {
    const auto* item = member(value, name);
    if (item == nullptr) return fallback;
    if (item->is_boolean()) return item->get<bool>();
    if (item->is_number_integer()) {
        return item->is_number_unsigned() ? item->get<std::uint64_t>() != 0
                                          : item->get<std::int64_t>() != 0;
    }
    if (item->is_string()) {
        const auto& text = item->get_ref<const std::string&>();
        return text == "true" || text == "1" || text == "yes";
    }
    return fallback;
}

const nlohmann::json* nested_object_value(const nlohmann::json& value, const char* name) {
    const auto* item = member(value, name);
    return item != nullptr && item->is_object() ? item : nullptr;
}

std::uint16_t clamp_u16(std::int64_t value, std::uint16_t fallback) {
    return value >= 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : fallback;
}

std::string trim_trailing_slash(std::string text) {
    while (text.size() >= 2 && text.back() == '/') text.pop_back();
    return text;
}

std::string url_query_component(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                          byte == '_' || byte == '~';
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
        }
    }
    return out;
}

bool decode_bud_session_binding_base64url(std::string_view text,
                                          std::array<std::uint8_t, 32>* out) {
    if (out == nullptr || text.size() != 43) return false;
    std::array<std::uint8_t, 32> bytes{};
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t written = 0;
    for (const char c : text) {
        const int v = base64url_value(c);
        if (v < 0) return false;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes[written++] = static_cast<std::uint8_t>((buffer >> bits) & 0xff);
        }
    }
    // 43 characters carry 258 bits: the two left over must be zero.
    if (written != 32 || bits != 2 || (buffer & 0x3) != 0) return false;
    *out = bytes;
    return true;
}

}  // namespace tolm::host
