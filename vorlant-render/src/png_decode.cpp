/*
 * Decodes an in-memory PNG into 8-bit RGBA pixels. After a signature test, libpng pulls its input
 * through a cursor over the caller's bytes; the header is read first, then offered to an optional
 * check, and only then are transforms set and pixel memory allocated. A libpng error stores its
 * text in the shared read state and long-jumps to the step that was running, which returns false
 * and becomes a Format error.
 */
#include "vorlant_render/png_decode.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vorlant_render {

namespace {

struct ReadState {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    char message[256] = {};
};

// Since position never passes size, the subtraction can't wrap: with size 100 and position 90, a
// request for 20 exceeds the 10 left. png_error doesn't return, so the copy is not reached then.
void read_callback(png_structp png, png_bytep out, png_size_t count) {
    auto* s = static_cast<ReadState*>(png_get_io_ptr(png));
    if (count > s->size - s->position) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, s->data + s->position, count);
    s->position += count;
}

// Must not return to libpng, hence the jump. The text is copied first, cut to 255 characters if
// longer, into state owned by the decoder's caller frame, so it survives the jump.
void error_callback(png_structp png, png_const_charp text) {
    auto* s = static_cast<ReadState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", text ? text : "unknown error");
    png_longjmp(png, 1);
}

void warning_callback(png_structp, png_const_charp) {}

// Each libpng step that may long-jump runs in a frame of its own.
bool read_header(png_structp png, png_infop info, ReadState& s, PngHeaderInfo& h) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &s, read_callback);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    h.width = png_get_image_width(png, info);
    h.height = png_get_image_height(png, info);
    h.bit_depth = png_get_bit_depth(png, info);
    h.color_type = png_get_color_type(png, info);
    h.has_transparency_chunk = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    return true;
}

bool set_transforms(png_structp png, png_infop info, const PngHeaderInfo& h) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_expand(png);
    png_set_scale_16(png);
    if (h.color_type == PNG_COLOR_TYPE_GRAY || h.color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // Adds opaque alpha only where expansion has left none, so alpha from a tRNS chunk is kept.
    // Every input then has four bytes per pixel, which the row pointers rely on.
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    // Has to follow all the transform requests, as it applies them to the row layout.
    png_read_update_info(png, info);
    return true;
}

bool read_rows(png_structp png, png_infop info, png_bytep* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

}  // namespace

// Samples under 8 bits count as a whole byte and palette entries as RGB or RGBA, while 16-bit
// samples keep two bytes: 100x50 16-bit RGB without tRNS gives 100*50*3*2 = 30000.
std::uint64_t PngHeaderInfo::native_bytes() const noexcept {
    std::uint64_t channels = 4;
    switch (color_type) {
        case PNG_COLOR_TYPE_GRAY: channels = has_transparency_chunk ? 2 : 1; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
        case PNG_COLOR_TYPE_RGB: channels = has_transparency_chunk ? 4 : 3; break;
        case PNG_COLOR_TYPE_PALETTE: channels = has_transparency_chunk ? 4 : 3; break;
        default: channels = 4; break;
    }
    const std::uint64_t bytes_per_sample = bit_depth == 16 ? 2 : 1;
    return std::uint64_t{width} * height * channels * bytes_per_sample;
}

vorlant_base::Result<RgbaImage, PngDecodeError> decode_png_rgba(std::span<const std::uint8_t> bytes,
                                                                const PngHeaderCheck& check) {
    using K = PngDecodeError::Kind;
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::unexpected(PngDecodeError{K::Signature, {}});
    ReadState state;
    state.data = bytes.data();
    state.size = bytes.size();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, error_callback, warning_callback);
    if (!png) return std::unexpected(PngDecodeError{K::Decoder, {}});
    png_infop info = png_create_info_struct(png);
    // Holds the variables' addresses and is set up before the info test, so a failed info
    // allocation still frees the read struct.
    struct Release {
        png_structp* png;
        png_infop* info;
        ~Release() { png_destroy_read_struct(png, info, nullptr); }
    } release{&png, &info};
    if (!info) return std::unexpected(PngDecodeError{K::Decoder, {}});

    PngHeaderInfo h;
    if (!read_header(png, info, state, h)) return std::unexpected(PngDecodeError{K::Format, state.message});
    // An empty check accepts every header.
    if (check) {
        if (auto refused = check(h)) return std::unexpected(PngDecodeError{K::Refused, std::move(*refused)});
    }
    if (!set_transforms(png, info, h)) return std::unexpected(PngDecodeError{K::Format, state.message});
    RgbaImage image(h.width, h.height);
    std::vector<png_bytep> rows(h.height);
    // Widening r first keeps the offset out of 32-bit arithmetic; at width 3, row 2 starts at byte
    // 24.
    for (png_uint_32 r = 0; r < h.height; ++r) rows[r] = image.bytes().data() + std::size_t{r} * h.width * 4;
    if (!read_rows(png, info, rows.data())) return std::unexpected(PngDecodeError{K::Format, state.message});
    return image;
}

}  // namespace vorlant_render
