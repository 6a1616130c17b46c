#include "platform/process/utf8_arguments.h"

#include <fstream>
#include <iterator>

namespace tolm::platform {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;  // bounds of the second byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (byte < min || byte > max) return false;
        }
        i += length;
    }
    return true;
}

bool split_utf8_command_line(std::string_view raw, std::vector<std::string>& out) {
    out.clear();
    std::vector<std::string> args;
    while (!raw.empty()) {
        const std::size_t end = raw.find('\0');
        // The kernel terminates every argument; an unterminated tail is still one.
        std::string_view arg = raw.substr(0, end);
        if (!is_valid_utf8(arg)) return false;
        args.emplace_back(arg);
        if (end == std::string_view::npos) break;
        raw.remove_prefix(end + 1);
    }
    out = std::move(args);
    return true;
}

bool windows_utf8_arguments(std::vector<std::string>& out) {
    out.clear();
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return false;
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    return split_utf8_command_line(raw, out);
}

}  // namespace tolm::platform
