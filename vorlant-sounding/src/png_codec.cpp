// PNG in and out for the overlay. Decoding is the renderer's, with the
// decoded size checked from the header before anything is allocated.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "vorlant_render/png.hpp"
#include "vorlant_render/png_decode.hpp"
#include "vorlant_sounding/native_table.hpp"

namespace vorlant_sounding::native_table {

namespace {

using Error = error::SoundingBridgeError;

// The image codec's default limit on a decoded buffer.
constexpr std::uint64_t kDecodedLimit = 512ull << 20;

}  // namespace

// The function passed in sees the header and may refuse the image by returning a message; an empty
// optional lets decoding go on. An image of exactly the limit is accepted, since the test is
// "greater than".
vorlant_base::Result<vorlant_render::RgbaImage, Error> decode_png(std::span<const std::uint8_t> bytes) {
    using K = vorlant_render::PngDecodeError::Kind;
    auto image = vorlant_render::decode_png_rgba(bytes, [](const vorlant_render::PngHeaderInfo& h) {
        return h.native_bytes() > kDecodedLimit
                   ? std::optional<std::string>("The image is too large to be decoded: memory limit exceeded")
                   : std::nullopt;
    });
    if (image) return std::move(*image);
    // Translates the renderer's error kinds into this library's image error. Refused passes on the
    // message from the size check as it is.
    switch (image.error().kind) {
        case K::Signature: return std::unexpected(Error::Image{"Format error decoding Png: invalid PNG signature"});
        case K::Decoder: return std::unexpected(Error::Image{"Format error decoding Png: cannot create decoder"});
        case K::Refused: return std::unexpected(Error::Image{image.error().text});
        // Leaves the switch for the return below, which puts the decoder's own text after a common
        // prefix.
        case K::Format: break;
    }
    return std::unexpected(Error::Image{fmt::format("Format error decoding Png: {}", image.error().text)});
}

// An image with no width or height is turned away before the encoder is called.
vorlant_base::Result<std::vector<std::uint8_t>, Error> encode_png(const vorlant_render::RgbaImage& image) {
    if (image.width() == 0 || image.height() == 0) {
        return std::unexpected(Error::Image{"Encoding error: the image has no pixels"});
    }
    // The encoder may throw, while callers expect a Result, so standard exceptions are turned into
    // an error value here.
    try {
        return vorlant_render::render::encode_rgba_png_profile_with_options(image, vorlant_render::PngEncodeOptions::Fast)
            .bytes;
    } catch (const std::exception& e) {
        return std::unexpected(Error::Image{fmt::format("Encoding error: {}", e.what())});
    }
}

}  // namespace vorlant_sounding::native_table
