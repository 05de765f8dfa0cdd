#include <new>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include "../buffer_pool.hpp"
#include "heddle/filters/filters.hpp"

namespace heddle::filters::deflate {

using vorlant_base::fail;

namespace {

Error corrupt() { return Error(Error::DecompressionError{"DEFLATE decompression failed: corrupt deflate stream"}); }

Error too_large(std::size_t max_output) {
    return Error(Error::DecompressionError{
        fmt::format("DEFLATE output exceeds the chunk's {} bytes", max_output)});
}

// zlib's streaming inflate: decodes what the input holds, so a stream cut
// short gives the bytes decoded so far.
Result<Bytes> inflate_stream(std::span<const std::uint8_t> input, std::size_t max_output) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&s};
    Bytes out;
    out.resize(std::min<std::size_t>(max_output, std::max<std::size_t>(input.size() * 4, 4096)));
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    for (;;) {
        if (out_done == out.size()) {
            if (out.size() >= max_output) {
                // Full at the limit: the stream may still end here.
                std::uint8_t probe = 0;
                s.next_in = const_cast<Bytef*>(input.data() + in_done);
                s.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size() - in_done, UINT32_MAX));
                s.next_out = &probe;
                s.avail_out = 1;
                const int rc = inflate(&s, Z_NO_FLUSH);
                if (rc == Z_STREAM_END && s.avail_out == 1) break;
                if (s.avail_out == 0) return fail(too_large(max_output));
                if (rc == Z_BUF_ERROR || (rc == Z_OK && s.avail_in == 0)) break;
                return fail(corrupt());
            }
            out.resize(std::min<std::size_t>(max_output, out.size() * 2));
        }
        const std::size_t in_left = input.size() - in_done;
        s.next_in = const_cast<Bytef*>(input.data() + in_done);
        s.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT32_MAX));
        s.next_out = out.data() + out_done;
        s.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - out_done, UINT32_MAX));
        const uInt avail_in = s.avail_in;
        const uInt avail_out = s.avail_out;
        const int rc = inflate(&s, Z_NO_FLUSH);
        in_done += avail_in - s.avail_in;
        out_done += avail_out - s.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) {
            if (in_done == input.size() && s.avail_out != 0) break;  // input used up mid-stream
            continue;
        }
        if (rc == Z_BUF_ERROR) {
            if (in_done == input.size()) break;  // needs more input than there is
            continue;
        }
        return fail(corrupt());
    }
    out.resize(out_done);
    return out;
}

}  // namespace

Result<Bytes> decompress(std::span<const std::uint8_t> input, std::size_t max_output) {
    try {
        // Whole streams of the usual header (deflate, 32 KiB window, as HDF5
        // writes them) go through libdeflate, which is faster; anything it
        // does not decode in one piece is decoded again by zlib, whose
        // results and texts are the reference.
        if (input.size() >= 2 && input[0] == 0x78) {
            struct Decompressor {
                libdeflate_decompressor* d = libdeflate_alloc_decompressor();
                ~Decompressor() { libdeflate_free_decompressor(d); }
            };
            static thread_local Decompressor holder;
            if (libdeflate_decompressor* d = holder.d; d != nullptr) {
                // Deflate expands at most 1032-fold: a buffer of that size (or
                // the limit, when smaller) holds any stream the input can be.
                const std::size_t bound = input.size() > (SIZE_MAX - 64) / 1032 ? SIZE_MAX : input.size() * 1032 + 64;
                Bytes out = heddle::detail::take_buffer(std::min(max_output, bound));
                std::size_t in_used = 0;
                std::size_t produced = 0;
                const auto rc = libdeflate_zlib_decompress_ex(d, input.data(), input.size(), out.data(), out.size(),
                                                              &in_used, &produced);
                if (rc == LIBDEFLATE_SUCCESS) {
                    out.resize(produced);
                    return out;
                }
                if (rc == LIBDEFLATE_INSUFFICIENT_SPACE && out.size() == max_output) {
                    // A stream can be cut just where it would have passed the
                    // limit; zlib tells the two cases apart.
                    return inflate_stream(input, max_output);
                }
            }
        }
        return inflate_stream(input, max_output);
    } catch (const std::bad_alloc&) {
        return fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
    }
}

}  // namespace heddle::filters::deflate
