// The LZ4 filter of HDF5 (id 32004) with its own block decoder, so that each
// way a damaged block can fail has its own text.

#include <cstring>
#include <new>

#include <fmt/format.h>

#include "heddle/filters/filters.hpp"

namespace heddle::filters::lz4 {

using vorlant_base::fail;

namespace {

Error lz4_error(std::string text) { return Error(Error::DecompressionError{"LZ4: " + std::move(text)}); }

Error another_byte() { return lz4_error("expected another byte, found none"); }

// A length continued in bytes of 255 (LZ4 block format).
Result<std::size_t> read_length_extension(std::span<const std::uint8_t> in, std::size_t& ip) {
    // The sum starts at 0 because the caller adds it to the 15 in the token. Bytes 255 and 3 give
    // 258, so a length of 273; a length of exactly 15 still needs one byte of 0.
    std::size_t n = 0;
    for (;;) {
        if (ip >= in.size()) return fail(another_byte());
        const std::uint8_t b = in[ip++];
        n += b;
        if (b != 255) return n;
    }
}

std::uint32_t load_be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// Decodes one block into out and returns the bytes written, which may be fewer than out holds.
// Throughout, ip stays within the input and op within cap, so the subtractions in the bounds
// checks cannot wrap.
Result<std::size_t> decompress_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    std::size_t ip = 0;
    std::size_t op = 0;
    const std::size_t cap = out.size();
    for (;;) {
        if (ip >= in.size()) return fail(another_byte());
        const std::uint8_t token = in[ip++];
        std::size_t literal = token >> 4;
        if (literal == 15) literal += VORLANT_TRY(read_length_extension(in, ip));
        if (literal > in.size() - ip) return fail(lz4_error("literal is out of bounds of the input"));
        if (literal > cap - op) {
            return fail(lz4_error(fmt::format(
                "provided output is too small for the decompressed data, actual {}, expected {}", cap, op + literal)));
        }
        // An empty block of an empty output has no buffer to copy into, and
        // memcpy is undefined for a null pointer even of no bytes.
        if (literal != 0) std::memcpy(out.data() + op, in.data() + ip, literal);
        ip += literal;
        op += literal;
        // The one successful exit: input that stops right after a match fails at the next token
        // read.
        if (ip >= in.size()) return op;  // the last sequence is literals only
        if (in.size() - ip < 2) return fail(another_byte());
        // Little-endian, unlike the sizes around the blocks: bytes 0x10 0x01 mean 272.
        const std::size_t offset = static_cast<std::size_t>(in[ip]) | (static_cast<std::size_t>(in[ip + 1]) << 8);
        ip += 2;
        if (offset == 0) return fail(lz4_error("0 is not a valid match offset"));
        // Matches are at least 4 bytes long, so the token stores the length less 4: token 0x52 is
        // 5 literals and a match of 6.
        std::size_t match = 4 + (token & 0x0F);
        if ((token & 0x0F) == 15) match += VORLANT_TRY(read_length_extension(in, ip));
        if (offset > op) return fail(lz4_error("the offset to copy is not contained in the decompressed buffer"));
        if (match > cap - op) {
            return fail(lz4_error(fmt::format(
                "provided output is too small for the decompressed data, actual {}, expected {}", cap, op + match)));
        }
        std::uint8_t* dst = out.data() + op;
        const std::uint8_t* src = dst - offset;
        // memcpy needs separate ranges. With offset 2 after "ab", a match of 5 must read bytes it
        // has just written, giving "ababa".
        if (offset >= match) {
            std::memcpy(dst, src, match);
        } else {
            for (std::size_t i = 0; i < match; ++i) dst[i] = src[i];  // overlapping: repeats the pattern
        }
        op += match;
    }
}

Result<Bytes> decompress(std::span<const std::uint8_t> input, std::size_t max_output) {
    if (input.size() < 8) return fail(lz4_error("input too short for header"));
    std::uint64_t total = 0;
    for (int i = 0; i < 8; ++i) total = (total << 8) | input[i];
    // Checked before the reserve, so a damaged header cannot ask for more memory than the chunk
    // allows.
    if (total > max_output) {
        return fail(lz4_error(fmt::format("decoded size {} exceeds the chunk's {} bytes", total, max_output)));
    }
    Bytes out;
    try {
        // Room for the whole output up front: the blocks below never add up to more than total, so
        // they do not allocate again.
        out.reserve(static_cast<std::size_t>(total));
    } catch (const std::bad_alloc&) {
        return fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
    }
    if (total == 0 || input.size() == 8) return out;
    if (input.size() < 12) return fail(lz4_error("truncated block header"));
    std::uint64_t block_size = load_be32(input.data() + 8);
    if (block_size > total) block_size = total;
    std::size_t pos = 12;
    while (out.size() < total && pos < input.size()) {
        // The last block may be shorter: a total of 10 with blocks of 4 decodes as 4, 4 and 2.
        const std::size_t decoded = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, total - out.size()));
        if (input.size() - pos < 4) return fail(lz4_error("truncated block header"));
        const std::size_t compressed = load_be32(input.data() + pos);
        pos += 4;
        if (input.size() - pos < compressed) return fail(lz4_error("truncated block data"));
        const auto block = input.subspan(pos, compressed);
        // Equal sizes mark a block stored uncompressed.
        if (compressed == decoded) {
            out.insert(out.end(), block.begin(), block.end());
        } else {
            const std::size_t at = out.size();
            out.resize(at + decoded);
            // The span starts at this block, so a match cannot reach back into an earlier one.
            const std::size_t written = VORLANT_TRY(decompress_block(block, std::span(out).subspan(at, decoded)));
            out.resize(at + written);
        }
        pos += compressed;
    }
    return out;
}

}  // namespace heddle::filters::lz4
