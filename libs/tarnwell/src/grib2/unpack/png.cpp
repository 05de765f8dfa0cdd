// Template 5.41: PNG images, decoded by libpng from memory without colour or
// bit-depth conversion; the raw octets are cut into integers of the image's
// own sample size (its bit depth times its channels). Section 5's width may
// be smaller: encoders round it up to whole octets for the image (ecCodes
// stores 12-bit values in a 16-bit grey image, 20-bit ones in RGB), and the
// samples are read as the image holds them.

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <fmt/format.h>

#include "tarnwell/grib2/limits.hpp"
#include "tarnwell/grib2/tables.hpp"
#include "bits.hpp"
#include "unpack_internal.hpp"

namespace tarnwell::grib2::unpack::detail {

namespace {

using vorlant_base::fail;

// The most memory libpng may take for one chunk (its ancillary chunks; the
// image data is read through a small buffer).
constexpr std::size_t kPngChunkLimit = 64u << 20;

// Everything libpng's callbacks touch; plain data, because libpng reports
// errors with longjmp.
struct PngState {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    bool reading_rows = false;
    char message[256] = {};
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int channels = 0;
    int colour_type = 0;
    std::size_t row_bytes = 0;
};

void read_callback(png_structp png, png_bytep out, png_size_t count) {
    auto* s = static_cast<PngState*>(png_get_io_ptr(png));
    if (count > s->size - s->position) png_error(png, "unexpected end of PNG data");
    std::memcpy(out, s->data + s->position, count);
    s->position += count;
}

void error_callback(png_structp png, png_const_charp text) {
    auto* s = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", text ? text : "unknown error");
    png_longjmp(png, 1);
}

void warning_callback(png_structp, png_const_charp) {}

// Reads the header into `s`; false (with s.message) on error.
bool read_header(png_structp png, png_infop info, PngState& s) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &s, read_callback);
    png_set_chunk_malloc_max(png, kPngChunkLimit);
    png_read_info(png, info);
    s.width = png_get_image_width(png, info);
    s.height = png_get_image_height(png, info);
    s.bit_depth = png_get_bit_depth(png, info);
    s.channels = png_get_channels(png, info);
    s.colour_type = png_get_color_type(png, info);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    s.row_bytes = png_get_rowbytes(png, info);
    return true;
}

// Decodes the rows into `pixels` (row_bytes * height octets); false on error.
bool read_rows(png_structp png, png_infop info, PngState& s, png_bytep* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    s.reading_rows = true;
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

}  // namespace

ValuesResult unpack_png(const parser::Grib2Message& message, std::size_t limit) {
    const Bytes data(message.data);
    const DataRepresentation& drs = message.data_representation;
    // A constant field holds its value in R and no image samples.
    if (data.empty() || drs.bits_per_value == 0) return Values{};
    PngState state;
    state.data = data.data();
    state.size = data.size();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, error_callback, warning_callback);
    if (!png) return fail(GribError::unpack("PNG decode error: cannot create decoder"));
    png_infop info = png_create_info_struct(png);
    struct Release {
        png_structp* png;
        png_infop* info;
        ~Release() { png_destroy_read_struct(png, info, nullptr); }
    } release{&png, &info};
    if (!info) return fail(GribError::unpack("PNG decode error: cannot create decoder"));

    if (!read_header(png, info, state)) return fail(GribError::unpack(fmt::format("PNG decode error: {}", state.message)));
    // One sample a pixel: all its channels, most significant octet first.
    const unsigned sample_bits = static_cast<unsigned>(state.channels * state.bit_depth);
    // Images that cannot be the values section 5 describes are refused,
    // naming the field: a palette (indices, not samples), samples wider than
    // the 32 bits a packed value may have, or narrower than section 5's width.
    if (state.colour_type == PNG_COLOR_TYPE_PALETTE) {
        return fail(GribError::unpack(fmt::format("PNG image with a palette holds no {}-bit values of section 5 of {}",
                                                  drs.bits_per_value, tables::field_label(message))));
    }
    if (sample_bits > 32) {
        return fail(GribError::unpack(fmt::format("PNG image of {}-bit samples is wider than a packed value of {}",
                                                  sample_bits, tables::field_label(message))));
    }
    if (drs.bits_per_value > sample_bits) {
        return fail(GribError::unpack(fmt::format("PNG image of {}-bit samples cannot hold the {}-bit values of section 5 of {}",
                                                  sample_bits, drs.bits_per_value, tables::field_label(message))));
    }
    // The image may be as large as the largest grid decoded, in samples of
    // its own size; packed grey levels of less than an octet count as one.
    const std::uint64_t image_bytes = static_cast<std::uint64_t>(state.row_bytes) * state.height;
    const std::uint64_t sample_octets = std::max<std::uint64_t>(1, (sample_bits + 7) / 8);
    if (image_bytes > kMaxDecodedGridPoints * sample_octets) {
        return fail(GribError::unpack(
            fmt::format("PNG decode error: image of {} octets exceeds the decoder's memory limit", image_bytes)));
    }
    std::vector<png_byte> pixels(static_cast<std::size_t>(image_bytes));
    std::vector<png_bytep> rows(state.height);
    for (png_uint_32 r = 0; r < state.height; ++r) rows[r] = pixels.data() + r * state.row_bytes;
    if (!read_rows(png, info, state, rows.data())) {
        return fail(GribError::unpack(fmt::format("PNG frame error: {}", state.message)));
    }

    const Scaling scale(drs);
    Values out;
    if (sample_bits < 8) {
        // Grey levels of less than an octet are packed within each row.
        const std::size_t count =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(state.width) * state.height, limit);
        out.resize(count);
        std::size_t k = 0;
        for (png_uint_32 r = 0; r < state.height && k < count; ++r) {
            const Bytes row(rows[r], state.row_bytes);
            const std::size_t take = std::min<std::size_t>(state.width, count - k);
            for_each_packed(row, 0, take, sample_bits,
                            [&](std::size_t i, std::uint64_t x) { out[k + i] = scale(static_cast<double>(x)); });
            k += take;
        }
        return out;
    }
    const unsigned octets = sample_bits / 8;
    const std::size_t count = std::min<std::size_t>(pixels.size() / octets, limit);
    out.resize(count);
    const std::uint8_t* p = pixels.data();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t x = 0;
        for (unsigned b = 0; b < octets; ++b) x = (x << 8) | p[i * octets + b];
        out[i] = scale(static_cast<double>(x));
    }
    return out;
}

}  // namespace tarnwell::grib2::unpack::detail
