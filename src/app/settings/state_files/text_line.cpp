#include "app/settings/state_files/text_line.h"

#include <cctype>

namespace tolm::state_files {
namespace {

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool parse_digits(std::string_view digits, std::uint64_t& out) {
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        value = value * 10 + d;
    }
    out = value;
    return true;
}

}  // namespace

void TextLineWriter::separate() {
    if (!text_.empty()) text_.push_back(' ');
}

TextLineWriter& TextLineWriter::word(std::string_view word) {
    separate();
    text_.append(word);
    return *this;
}

TextLineWriter& TextLineWriter::quoted(std::string_view text) {
    separate();
    text_.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') text_.push_back('\\');
        text_.push_back(c);
    }
    text_.push_back('"');
    return *this;
}

TextLineWriter& TextLineWriter::number(std::uint64_t value) {
    return word(std::to_string(value));
}

TextLineWriter& TextLineWriter::signed_number(std::int64_t value) {
    return word(std::to_string(value));
}

void TextLineReader::skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

bool TextLineReader::word(std::string& out) {
    skip_space();
    const auto start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
    if (pos_ == start) return false;
    out.assign(text_.substr(start, pos_ - start));
    return true;
}

bool TextLineReader::quoted(std::string& out) {
    skip_space();
    if (pos_ >= text_.size()) return false;
    if (text_[pos_] != '"') return word(out);
    std::string value;
    for (++pos_; pos_ < text_.size(); ++pos_) {
        char c = text_[pos_];
        if (c == '\\') {
            if (++pos_ >= text_.size()) return false;
            value.push_back(text_[pos_]);
        } else if (c == '"') {
            ++pos_;
            out = std::move(value);
            return true;
        } else {
            value.push_back(c);
        }
    }
    return false;  // no closing quote
}

bool TextLineReader::number(std::uint64_t& out) {
    std::string token;
    return word(token) && parse_digits(token, out);
}

bool TextLineReader::signed_number(std::int64_t& out) {
    std::string token;
    if (!word(token)) return false;
    const bool negative = token[0] == '-';
    std::uint64_t magnitude = 0;
    if (!parse_digits(std::string_view(token).substr(negative ? 1 : 0), magnitude)) return false;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > limit + (negative ? 1 : 0)) return false;
    out =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool TextLineReader::flag(bool& out) {
    std::string token;
    if (!word(token) || (token != "0" && token != "1")) return false;
    out = token == "1";
    return true;
}

bool TextLineReader::at_end() {
    skip_space();
    return pos_ >= text_.size();
}

}  // namespace tolm::state_files
