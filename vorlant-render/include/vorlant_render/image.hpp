#pragma once
// The renderer's raster: rows top to bottom, each pixel r, g, b, a in 8 bits,
// not premultiplied. Canvases, panels and PNG input are of this type.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorlant_render/color.hpp"

namespace vorlant_render {

class RgbaImage {
public:
    RgbaImage() = default;
    // A width × height canvas filled with one colour. Sizes are computed in
    // 64 bits; a canvas whose byte count does not fit is refused with
    // std::length_error rather than allocated short.
    RgbaImage(std::uint32_t width, std::uint32_t height, color::Rgba fill = {});
    // Makes this a width × height canvas filled with one colour, as the
    // constructor does, in the memory the image already holds when it is
    // large enough: a canvas reused for map after map then touches no fresh
    // pages.
    void assign(std::uint32_t width, std::uint32_t height, color::Rgba fill = {});
    // Makes this a width × height canvas without writing its pixels: those
    // already in its memory keep their bytes, new ones are 0. For a caller
    // that writes every pixel next (a map's field raster, kept from the map
    // before, then is neither cleared nor filled twice).
    void reshape(std::uint32_t width, std::uint32_t height);

    [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
    [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::vector<std::uint8_t>& bytes() noexcept { return bytes_; }

    [[nodiscard]] color::Rgba pixel(std::uint32_t x, std::uint32_t y) const noexcept {
        const std::uint8_t* p = bytes_.data() + offset(x, y);
        return {p[0], p[1], p[2], p[3]};
    }
    void set_pixel(std::uint32_t x, std::uint32_t y, color::Rgba c) noexcept {
        std::uint8_t* p = bytes_.data() + offset(x, y);
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = c.a;
    }

    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;

private:
    [[nodiscard]] std::size_t offset(std::uint32_t x, std::uint32_t y) const noexcept {
        return (std::size_t{y} * width_ + x) * 4;
    }

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace vorlant_render
