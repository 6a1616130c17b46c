#include "app/ui/runtime/types.h"

namespace tolm::ui {

Image Image::from_rgba8(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba) {
    Image image;
    if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) return image;
    image.width_ = width;
    image.height_ = height;
    image.pixels_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
    return image;
}

const std::vector<std::uint8_t>& Image::rgba() const {
    static const std::vector<std::uint8_t> none;
    return pixels_ ? *pixels_ : none;
}

bool operator==(const Image& a, const Image& b) {
    return a.width_ == b.width_ && a.height_ == b.height_ && a.rgba() == b.rgba();
}

}  // namespace tolm::ui
