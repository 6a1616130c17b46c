#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolm::state_files {

// Writes the positional text lines that processes hand to each other:
// tokens separated by single blanks, texts in double quotes with a
// backslash before every double quote and backslash.
class TextLineWriter {
  public:
    TextLineWriter& word(std::string_view word);
    TextLineWriter& quoted(std::string_view text);
    TextLineWriter& number(std::uint64_t value);
    TextLineWriter& signed_number(std::int64_t value);
    TextLineWriter& flag(bool value) { return word(value ? "1" : "0"); }
    const std::string& text() const { return text_; }

  private:
    void separate();
    std::string text_;
};

// Reads such a line token by token; every read fails on a malformed token.
class TextLineReader {
  public:
    explicit TextLineReader(std::string_view text) : text_(text) {}

    bool word(std::string& out);
    // A quoted text, or a bare word when the token does not begin with '"'.
    bool quoted(std::string& out);
    bool number(std::uint64_t& out);
    bool signed_number(std::int64_t& out);
    bool flag(bool& out);
    template <typename T>
    bool number_as(T& out) {
        static_assert(std::is_unsigned_v<T>);
        std::uint64_t value = 0;
        if (!number(value) || value > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(value);
        return true;
    }
    // True when only white space is left.
    bool at_end();

  private:
    void skip_space();
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace tolm::state_files
