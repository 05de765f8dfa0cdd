#pragma once
// PNG in: any colour type and bit depth decoded by libpng to 8-bit RGBA,
// with the header shown to the caller before any pixel buffer exists.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "vorlant_base/result.hpp"
#include "vorlant_render/image.hpp"

namespace vorlant_render {

struct PngHeaderInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    bool has_transparency_chunk = false;
    // The bytes a decoder holding the image in the file's own sample layout
    // needs (grey 1 channel, RGB 3, ... times 2 for 16-bit samples).
    [[nodiscard]] std::uint64_t native_bytes() const noexcept;
};

struct PngDecodeError {
    enum class Kind : std::uint8_t {
        Signature,  // not a PNG
        Decoder,    // libpng could not set up
        Format,     // libpng's message in `text`
        Refused,    // the caller's check of the header; its text in `text`
    };
    Kind kind = Kind::Format;
    std::string text;
};

// A check of the header before decoding: a text refuses the image.
using PngHeaderCheck = std::function<std::optional<std::string>(const PngHeaderInfo&)>;

// Palettes and low bit depths expanded, 16-bit samples scaled, grey spread
// to RGB, an opaque alpha added where the file has none.
[[nodiscard]] vorlant_base::Result<RgbaImage, PngDecodeError> decode_png_rgba(std::span<const std::uint8_t> bytes,
                                                                              const PngHeaderCheck& check);

}  // namespace vorlant_render
