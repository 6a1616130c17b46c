// Plain value types shared between the interface and the application:
// strings, colours and RGBA images, in the shapes the windows exchange.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::ui {

// UTF-8 text as the interface stores it.
class SharedString {
  public:
    SharedString() = default;
    SharedString(const char* text) : text_(text ? text : "") {}
    SharedString(std::string_view text) : text_(text) {}
    SharedString(std::string text) : text_(std::move(text)) {}

    const char* data() const { return text_.data(); }
    const char* c_str() const { return text_.c_str(); }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    const std::string& str() const { return text_; }
    operator std::string_view() const { return text_; }
    operator const std::string&() const { return text_; }

    friend bool operator==(const SharedString&, const SharedString&) = default;
    friend auto operator<=>(const SharedString&, const SharedString&) = default;
    friend bool operator==(const SharedString& a, std::string_view b) { return a.text_ == b; }
    friend bool operator==(const SharedString& a, const char* b) { return a.text_ == b; }

  private:
    std::string text_;
};

// An 8-bit-per-channel colour with alpha.
class Color {
  public:
    constexpr Color() = default;
    static constexpr Color from_rgb_uint8(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return from_argb_uint8(255, r, g, b);
    }
    static constexpr Color from_argb_uint8(std::uint8_t a, std::uint8_t r, std::uint8_t g,
                                           std::uint8_t b) {
        Color c;
        c.a_ = a;
        c.r_ = r;
        c.g_ = g;
        c.b_ = b;
        return c;
    }
    // 0xAARRGGBB.
    static constexpr Color from_argb_encoded(std::uint32_t argb) {
        return from_argb_uint8(
            static_cast<std::uint8_t>(argb >> 24), static_cast<std::uint8_t>(argb >> 16),
            static_cast<std::uint8_t>(argb >> 8), static_cast<std::uint8_t>(argb));
    }
    constexpr std::uint32_t as_argb_encoded() const {
        return (std::uint32_t{a_} << 24) | (std::uint32_t{r_} << 16) | (std::uint32_t{g_} << 8) |
               b_;
    }
    constexpr std::uint8_t red() const { return r_; }
    constexpr std::uint8_t green() const { return g_; }
    constexpr std::uint8_t blue() const { return b_; }
    constexpr std::uint8_t alpha() const { return a_; }

    friend constexpr bool operator==(const Color&, const Color&) = default;

  private:
    std::uint8_t r_ = 0, g_ = 0, b_ = 0, a_ = 0;
};

// An RGBA8 image (premultiplication as the pixels come; rows tightly packed).
// Copies share the pixels.
class Image {
  public:
    Image() = default;
    // Empty when the pixel count does not match width * height * 4.
    static Image from_rgba8(std::uint32_t width, std::uint32_t height,
                            std::vector<std::uint8_t> rgba);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    const std::vector<std::uint8_t>& rgba() const;

    friend bool operator==(const Image& a, const Image& b);

  private:
    std::uint32_t width_ = 0, height_ = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
};

}  // namespace tolm::ui
