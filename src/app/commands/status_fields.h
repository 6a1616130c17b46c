#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::app {

// Field readers for one flat JSON object per line, by plain text search (the
// audit logs are never parsed as whole documents).

// The text after `"name":"` up to the first unescaped quote; a backslash makes
// the next character literal. Missing: empty.
std::string status_json_line_string_field(std::string_view line, std::string_view name);

// The decimal digits after `"name":` and any white space; missing or no
// digits: 0. A value beyond 64 bits stays at the largest value.
std::uint64_t status_json_line_u64_field(std::string_view line, std::string_view name);

// One machine-readable output line: a tag followed by " key=value" fields.
class StatusLine {
  public:
    explicit StatusLine(std::string tag) : text_(std::move(tag)) {}
    StatusLine& number(std::string_view key, std::uint64_t value);
    StatusLine& text(std::string_view key, std::string_view value);
    void print() const;

  private:
    std::string text_;
};

}  // namespace tolm::app
