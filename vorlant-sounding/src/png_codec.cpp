// PNG in and out for the overlay. Decoding is libpng's, with the decoded
// size checked from the header before anything is allocated.

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "vorlant_render/png.hpp"
#include "vorlant_sounding/native_table.hpp"

namespace vorlant_sounding::native_table {

namespace {

using Error = error::SoundingBridgeError;

// The image codec's default limit on a decoded buffer.
constexpr std::uint64_t kDecodedLimit = 512ull << 20;

struct ReadState {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    char message[256] = {};
};

void read_callback(png_structp png, png_bytep out, png_size_t count) {
    auto* s = static_cast<ReadState*>(png_get_io_ptr(png));
    if (count > s->size - s->position) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, s->data + s->position, count);
    s->position += count;
}

void error_callback(png_structp png, png_const_charp text) {
    auto* s = static_cast<ReadState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", text ? text : "unknown error");
    png_longjmp(png, 1);
}

void warning_callback(png_structp, png_const_charp) {}

struct Header {
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0;
    bool has_trns = false;
};

bool read_header(png_structp png, png_infop info, ReadState& s, Header& h) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &s, read_callback);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    h.width = png_get_image_width(png, info);
    h.height = png_get_image_height(png, info);
    h.bit_depth = png_get_bit_depth(png, info);
    h.color_type = png_get_color_type(png, info);
    h.has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    return true;
}

// Every colour type to 8-bit RGBA: palettes and low bit depths expanded,
// 16-bit samples scaled, grey spread to RGB, an opaque alpha added.
bool set_transforms(png_structp png, png_infop info, const Header& h) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_expand(png);
    png_set_scale_16(png);
    if (h.color_type == PNG_COLOR_TYPE_GRAY || h.color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

bool read_rows(png_structp png, png_infop info, png_bytep* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

// The bytes a decoder holding the image in its own sample layout needs.
std::uint64_t native_bytes(const Header& h) {
    std::uint64_t channels = 4;
    switch (h.color_type) {
        case PNG_COLOR_TYPE_GRAY: channels = h.has_trns ? 2 : 1; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
        case PNG_COLOR_TYPE_RGB: channels = h.has_trns ? 4 : 3; break;
        case PNG_COLOR_TYPE_PALETTE: channels = h.has_trns ? 4 : 3; break;
        default: channels = 4; break;
    }
    const std::uint64_t bytes_per_sample = h.bit_depth == 16 ? 2 : 1;
    return std::uint64_t{h.width} * h.height * channels * bytes_per_sample;
}

}  // namespace

vorlant_base::Result<vorlant_render::RgbaImage, Error> decode_png(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        return std::unexpected(Error::Image{"Format error decoding Png: invalid PNG signature"});
    }
    ReadState state;
    state.data = bytes.data();
    state.size = bytes.size();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, error_callback, warning_callback);
    if (!png) return std::unexpected(Error::Image{"Format error decoding Png: cannot create decoder"});
    png_infop info = png_create_info_struct(png);
    struct Release {
        png_structp* png;
        png_infop* info;
        ~Release() { png_destroy_read_struct(png, info, nullptr); }
    } release{&png, &info};
    if (!info) return std::unexpected(Error::Image{"Format error decoding Png: cannot create decoder"});

    Header h;
    if (!read_header(png, info, state, h)) {
        return std::unexpected(Error::Image{fmt::format("Format error decoding Png: {}", state.message)});
    }
    if (native_bytes(h) > kDecodedLimit) {
        return std::unexpected(Error::Image{"The image is too large to be decoded: memory limit exceeded"});
    }
    if (!set_transforms(png, info, h)) {
        return std::unexpected(Error::Image{fmt::format("Format error decoding Png: {}", state.message)});
    }
    vorlant_render::RgbaImage image(h.width, h.height);
    std::vector<png_bytep> rows(h.height);
    for (png_uint_32 r = 0; r < h.height; ++r) rows[r] = image.bytes().data() + std::size_t{r} * h.width * 4;
    if (!read_rows(png, info, rows.data())) {
        return std::unexpected(Error::Image{fmt::format("Format error decoding Png: {}", state.message)});
    }
    return image;
}

vorlant_base::Result<std::vector<std::uint8_t>, Error> encode_png(const vorlant_render::RgbaImage& image) {
    if (image.width() == 0 || image.height() == 0) {
        return std::unexpected(Error::Image{"Encoding error: the image has no pixels"});
    }
    try {
        return vorlant_render::render::encode_rgba_png_profile_with_options(image, vorlant_render::PngEncodeOptions::Fast)
            .bytes;
    } catch (const std::exception& e) {
        return std::unexpected(Error::Image{fmt::format("Encoding error: {}", e.what())});
    }
}

}  // namespace vorlant_sounding::native_table
