/*
 * Sizes and fills an image's buffer of four bytes per pixel, growing it through reserve_advised so
 * that the advice precedes the first write.
 */
#include "vorlant_render/image.hpp"

#include <limits>
#include <stdexcept>

#include "huge_pages.hpp"

namespace vorlant_render {

RgbaImage::RgbaImage(std::uint32_t width, std::uint32_t height, color::Rgba fill) { assign(width, height, fill); }

// Old bytes stay in linear order, not rearranged for the new width, and only added bytes are
// zeroed, so callers must overwrite the pixels.
void RgbaImage::reshape(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // Dividing the limit keeps pixels * 4 from wrapping: with a 32-bit size_t, 32768 × 32768 is
    // 2^30, one above the limit, and throws.
    if (pixels > std::numeric_limits<std::size_t>::max() / 4) throw std::length_error("RgbaImage too large");
    detail::reserve_advised(bytes_, static_cast<std::size_t>(pixels) * 4);
    bytes_.resize(static_cast<std::size_t>(pixels) * 4);
    width_ = width;
    height_ = height;
}

void RgbaImage::assign(std::uint32_t width, std::uint32_t height, color::Rgba fill) {
    const std::uint64_t pixels = std::uint64_t{width} * height;  // cannot wrap: both below 2^32
    if (pixels > std::numeric_limits<std::size_t>::max() / 4) throw std::length_error("RgbaImage too large");
    // A canvas is written in full at once: a fresh one gets the huge-page
    // advice before its first write.
    detail::reserve_advised(bytes_, static_cast<std::size_t>(pixels) * 4);
    bytes_.assign(static_cast<std::size_t>(pixels) * 4, 0);
    // Set only after the allocation, which may throw, so the old dimensions still match the old
    // bytes.
    width_ = width;
    height_ = height;
    if (fill == color::Rgba{}) return;
    for (std::size_t i = 0; i < bytes_.size(); i += 4) {
        bytes_[i] = fill.r;
        bytes_[i + 1] = fill.g;
        bytes_[i + 2] = fill.b;
        bytes_[i + 3] = fill.a;
    }
}

}  // namespace vorlant_render
