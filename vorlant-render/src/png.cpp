#include "vorlant_render/png.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>

#include <fmt/format.h>
#include <libdeflate.h>

#include "huge_pages.hpp"
#include "png_memory.hpp"

namespace vorlant_render {

bool trim_vertical_canvas_whitespace_enabled(const vorlant_base::Environment& env) {
    const auto v = env.get("VORLANT_TRIM_VERTICAL_WHITESPACE");
    return v && vorlant_base::env_truthy(*v);
}

}  // namespace vorlant_render

namespace vorlant_render::render {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit writer stores its buffer little-endian");

using color::Rgba;

// --- Single-pass run-length deflate ---------------------------------------------
//
// Map canvases are mostly flat colour: after the Up filter, long runs of zero
// bytes; unfiltered, long runs of one byte value. This compressor finds only
// runs of the previous byte (matches at distance 1) and codes everything with
// one Huffman table made once for filtered rows: small differences (near 0
// and 255) and maximal runs get short codes. There is no search and no
// per-image table, so it runs at memory speed.

constexpr std::size_t kLitLenSymbols = 286;
constexpr unsigned kMaxBits = 15;

// Relative frequencies the table is built from. The total stays below the
// Fibonacci number F(17), which keeps every Huffman code within 15 bits.
std::array<std::uint32_t, kLitLenSymbols> table_weights() {
    std::array<std::uint32_t, kLitLenSymbols> w{};
    for (unsigned v = 0; v < 256; ++v) {
        const unsigned d = std::min(v, 256 - v);
        w[v] = d == 0 ? 120 : d == 1 ? 60 : d < 4 ? 30 : d < 8 ? 12 : d < 16 ? 5 : d < 32 ? 2 : 1;
    }
    w[256] = 1;  // end of block, once per image
    for (unsigned s = 257; s <= 264; ++s) w[s] = 8;
    for (unsigned s = 265; s <= 284; ++s) w[s] = 4;
    w[285] = 60;  // length 258: the bulk of long runs
    return w;
}

// Code lengths of a Huffman code for the weights (all non-zero).
std::array<std::uint8_t, kLitLenSymbols> huffman_lengths(const std::array<std::uint32_t, kLitLenSymbols>& weights) {
    struct Node {
        std::uint64_t weight;
        int parent;
    };
    std::vector<Node> nodes;
    for (std::uint32_t w : weights) nodes.push_back({w, -1});
    std::vector<int> open(kLitLenSymbols);
    for (std::size_t i = 0; i < open.size(); ++i) open[i] = static_cast<int>(i);
    while (open.size() > 1) {
        std::sort(open.begin(), open.end(), [&](int a, int b) {
            return nodes[a].weight != nodes[b].weight ? nodes[a].weight > nodes[b].weight : a > b;
        });
        const int a = open.back();
        open.pop_back();
        const int b = open.back();
        open.pop_back();
        nodes.push_back({nodes[a].weight + nodes[b].weight, -1});
        nodes[a].parent = nodes[b].parent = static_cast<int>(nodes.size() - 1);
        open.push_back(static_cast<int>(nodes.size() - 1));
    }
    std::array<std::uint8_t, kLitLenSymbols> lengths{};
    for (std::size_t s = 0; s < kLitLenSymbols; ++s) {
        unsigned depth = 0;
        for (int n = static_cast<int>(s); nodes[n].parent >= 0; n = nodes[n].parent) ++depth;
        if (depth > kMaxBits) throw std::logic_error("run-length deflate table exceeds 15-bit codes");
        lengths[s] = static_cast<std::uint8_t>(depth);
    }
    return lengths;
}

std::uint32_t reverse_bits(std::uint32_t code, unsigned len) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    return r;
}

// Canonical codes (RFC 1951, 3.2.2), bit-reversed for an LSB-first writer.
template <std::size_t N>
std::array<std::uint32_t, N> canonical_codes(const std::array<std::uint8_t, N>& lengths) {
    std::array<std::uint32_t, kMaxBits + 1> count{}, next{};
    for (std::uint8_t l : lengths) ++count[l];
    count[0] = 0;
    std::uint32_t code = 0;
    for (unsigned bits = 1; bits <= kMaxBits; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::array<std::uint32_t, N> codes{};
    for (std::size_t s = 0; s < N; ++s) {
        if (lengths[s] != 0) codes[s] = reverse_bits(next[lengths[s]]++, lengths[s]);
    }
    return codes;
}

struct Bits {
    std::uint64_t value;
    unsigned count;
};

// Everything the compressor writes, prepared once.
struct RunLengthTable {
    std::array<Bits, 256> literal;
    Bits end_of_block;
    std::array<Bits, 259> match;  // length code, extra bits and distance code 0 for lengths 3..258
    std::vector<Bits> block_header;

    RunLengthTable() {
        const auto lengths = huffman_lengths(table_weights());
        const auto codes = canonical_codes(lengths);
        for (unsigned v = 0; v < 256; ++v) literal[v] = {codes[v], lengths[v]};
        end_of_block = {codes[256], lengths[256]};

        // Lengths 3..258 as (symbol, extra bits) per RFC 1951; the single
        // distance code (distance 1) is code 0 of one bit.
        constexpr unsigned kBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        constexpr unsigned kExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (unsigned len = 3; len <= 258; ++len) {
            unsigned k = 28;
            while (kBase[k] > len) --k;
            const unsigned sym = 257 + k;
            const std::uint64_t bits = codes[sym] | std::uint64_t{len - kBase[k]} << lengths[sym];
            match[len] = {bits, lengths[sym] + kExtra[k] + 1u};  // distance code 0 adds a zero bit
        }

        // Dynamic block header: final block, type 2, 286 literal/length
        // codes, 1 distance code, all 19 code-length codes. Symbols 0..15 of
        // the code-length alphabet get 4 bits each (a complete code); each of
        // the 287 code lengths is then written as one 4-bit symbol.
        block_header.push_back({1, 1});
        block_header.push_back({2, 2});
        block_header.push_back({kLitLenSymbols - 257, 5});
        block_header.push_back({0, 5});
        block_header.push_back({19 - 4, 4});
        constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        for (unsigned sym : kOrder) block_header.push_back({sym < 16 ? 4u : 0u, 3});
        for (std::size_t s = 0; s < kLitLenSymbols; ++s) block_header.push_back({reverse_bits(lengths[s], 4), 4});
        block_header.push_back({reverse_bits(1, 4), 4});  // distance code 0: one bit
    }
};

const RunLengthTable& run_length_table() {
    static const RunLengthTable table;
    return table;
}

class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : out_(out) {}

    void put(Bits b) {
        buffer_ |= b.value << count_;
        count_ += b.count;
        if (count_ >= 32) {
            std::memcpy(out_, &buffer_, 8);
            out_ += 4;
            buffer_ >>= 32;
            count_ -= 32;
        }
    }

    // Pads to a byte; returns the end of the written bytes.
    std::uint8_t* finish() {
        std::memcpy(out_, &buffer_, 8);
        return out_ + (count_ + 7) / 8;
    }

private:
    std::uint8_t* out_;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

// Length of the run of `byte` at `p`, at most `max`.
std::size_t run_length(const std::uint8_t* p, std::size_t max, std::uint8_t byte) {
    const std::uint64_t pattern = 0x0101010101010101ull * byte;
    std::size_t r = 0;
    while (r + 8 <= max) {
        std::uint64_t w;
        std::memcpy(&w, p + r, 8);
        if (const std::uint64_t x = w ^ pattern) return r + static_cast<std::size_t>(std::countr_zero(x)) / 8;
        r += 8;
    }
    while (r < max && p[r] == byte) ++r;
    return r;
}

// Bytes the run search may read past the last one it looks at.
constexpr std::size_t kRunSearchSlack = 16;

// Zero bytes of x as the high bit of each byte (exact: no borrow between
// bytes).
std::uint64_t zero_bytes(std::uint64_t x) {
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The high bits of the eight bytes as the low eight bits.
unsigned byte_mask(std::uint64_t high_bits) {
    return static_cast<unsigned>(((high_bits >> 7) * 0x0102040810204080ull) >> 56);
}

// The first p in [j, stop) with p + 3 ≤ last where d[p], d[p + 1] and d[p + 2]
// all equal d[p − 1], else stop. Eight positions a step: which bytes equal the
// byte before them, over the ten bytes from p on. Reads up to d[stop + 9]
// (within the window's slack); bytes at or past `last` take no part.
std::size_t next_run_start(const std::uint8_t* d, std::size_t j, std::size_t stop, std::size_t last) {
    while (j < stop) {
        std::uint64_t cur0, prev0, cur1, prev1;
        std::memcpy(&cur0, d + j, 8);
        std::memcpy(&prev0, d + j - 1, 8);
        std::memcpy(&cur1, d + j + 8, 8);
        std::memcpy(&prev1, d + j + 7, 8);
        const unsigned same = byte_mask(zero_bytes(cur0 ^ prev0)) | byte_mask(zero_bytes(cur1 ^ prev1)) << 8;
        unsigned starts = same & (same >> 1) & (same >> 2) & 0xffu;
        while (starts != 0) {
            const std::size_t p = j + static_cast<std::size_t>(std::countr_zero(starts));
            if (p >= stop) return stop;
            if (p + 3 <= last) return p;
            starts &= starts - 1;
        }
        j += 8;
    }
    return stop;
}

// `count` literals, two codes (at most 30 bits) a write.
void put_literals(BitWriter& w, const RunLengthTable& t, const std::uint8_t* d, std::size_t count) {
    std::size_t k = 0;
    for (; k + 2 <= count; k += 2) {
        const Bits a = t.literal[d[k]];
        const Bits b = t.literal[d[k + 1]];
        w.put({a.value | b.value << a.count, a.count + b.count});
    }
    if (k < count) w.put(t.literal[d[k]]);
}

// Memory an encode reuses from the one before on the same thread: the
// compressor's tables and the image-sized buffers (the filtered rows zlib
// takes whole, the stream). Fresh pages cost more than compressing them on a
// loaded machine, and a batch encodes one map after another. Buffers beyond
// kKeptBytes are freed after their encode.
// Frees what an aligned operator new[] gave.
struct AlignedRelease {
    std::align_val_t alignment{alignof(std::max_align_t)};
    void operator()(std::uint8_t* p) const noexcept { ::operator delete[](p, alignment); }
};

struct EncodeScratch {
    static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

    // A map's buffers are a few MB each and written in full on a thread's
    // first encode. Placed on whole 2 MiB pages with the huge-page hint,
    // that first write costs a couple of page faults instead of a thousand.
    static constexpr std::size_t kHugeBytes = std::size_t{2} << 20;

    struct Buffer {
        std::unique_ptr<std::uint8_t[], AlignedRelease> bytes;
        std::size_t capacity = 0;

        // Room for `size` bytes, not zeroed.
        std::uint8_t* take(std::size_t size) {
            if (size > capacity) {
                bytes.reset();
                capacity = 0;
                const bool huge = size >= kHugeBytes;
                const std::size_t room = huge ? (size + kHugeBytes - 1) / kHugeBytes * kHugeBytes : size;
                const std::align_val_t alignment{huge ? kHugeBytes : alignof(std::max_align_t)};
                bytes = std::unique_ptr<std::uint8_t[], AlignedRelease>(
                    static_cast<std::uint8_t*>(::operator new[](room, alignment)), AlignedRelease{alignment});
                if (huge) detail::advise_huge_pages(bytes.get(), room);
                capacity = room;
            }
            return bytes.get();
        }

        void trim() {
            if (capacity > kKeptBytes) {
                bytes.reset();
                capacity = 0;
            }
        }
    };

    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor{
        nullptr, &libdeflate_free_compressor};
    Buffer filtered;
    Buffer stream;
    // The run-length coder's view of the filtered rows (kWindowBytes).
    std::vector<std::uint8_t> window;
    // Two centred rows, when the encoder reads the canvas shifted.
    std::vector<std::uint8_t> rows[2];

    void trim() {
        filtered.trim();
        stream.trim();
    }
};

EncodeScratch& encode_scratch() {
    thread_local EncodeScratch scratch;
    return scratch;
}

// The memory of the last PNG file the thread gave back (keep_png_memory).
std::vector<std::uint8_t>& kept_png_bytes() {
    thread_local std::vector<std::uint8_t> kept;
    return kept;
}

// Four-channel distance from the background.
unsigned distance(const std::uint8_t* p, Rgba bg) {
    return static_cast<unsigned>(std::abs(p[0] - bg.r) + std::abs(p[1] - bg.g) + std::abs(p[2] - bg.b) +
                                 std::abs(p[3] - bg.a));
}

// Without branches, so that the loops testing every pixel run vectorised.
bool is_content(const std::uint8_t* p, Rgba bg) { return (p[3] >= 7) & (distance(p, bg) >= 7); }

// Row `row` (w pixels) with its content moved `shift` columns right: every
// column the background except where a content pixel lands.
void centred_row(const std::uint8_t* row, std::uint32_t w, std::int64_t shift, Rgba background, std::uint8_t* out) {
    const std::uint8_t bg[4] = {background.r, background.g, background.b, background.a};
    std::uint32_t bg_pixel = 0;
    std::memcpy(&bg_pixel, bg, 4);
    const std::int64_t width = w;
    const std::int64_t lo = std::max<std::int64_t>(shift, 0);
    const std::int64_t hi = std::min(width, width + shift);
    for (std::int64_t to = 0; to < lo; ++to) std::memcpy(out + to * 4, &bg_pixel, 4);
    // The content test on whole pixels, in 32-bit lanes: the loop runs
    // vectorised.
    const std::uint8_t* from = row + (lo - shift) * 4;
    const auto br = std::int32_t{background.r}, bgc = std::int32_t{background.g}, bb = std::int32_t{background.b},
               ba = std::int32_t{background.a};
    const auto absolute = [](std::int32_t v) { return (v ^ (v >> 31)) - (v >> 31); };
    const std::int64_t count = hi - lo;
    std::uint8_t* to = out + lo * 4;
    for (std::int64_t k = 0; k < count; ++k) {
        std::uint32_t pixel;
        std::memcpy(&pixel, from + k * 4, 4);
        const auto r = static_cast<std::int32_t>(pixel & 0xffu), g = static_cast<std::int32_t>((pixel >> 8) & 0xffu),
                   b = static_cast<std::int32_t>((pixel >> 16) & 0xffu), a = static_cast<std::int32_t>(pixel >> 24);
        const std::int32_t d = absolute(r - br) + absolute(g - bgc) + absolute(b - bb) + absolute(a - ba);
        const std::uint32_t content = static_cast<std::uint32_t>((a >= 7) & (d >= 7));
        const std::uint32_t chosen = (pixel & (0u - content)) | (bg_pixel & (content - 1u));
        std::memcpy(to + k * 4, &chosen, 4);
    }
    for (std::int64_t t = std::max(hi, lo); t < width; ++t) std::memcpy(out + t * 4, &bg_pixel, 4);
}

// The rows the encoder reads: those of `read` from the image, each centred
// into one of two row buffers when the read shifts (a row and the one above
// it, for the Up filter, are held at once).
class RowSource {
public:
    RowSource(const RgbaImage& image, const CanvasRead& read, std::vector<std::uint8_t> (&rows)[2])
        : image_(image), read_(read), rows_(rows) {
        if (read_.shift != 0) {
            for (auto& r : rows_) r.resize(std::size_t{image.width()} * 4);
        }
    }

    [[nodiscard]] std::uint32_t height() const noexcept { return read_.rows; }

    // Row y of the rows read (y < height()).
    [[nodiscard]] const std::uint8_t* row(std::size_t y) {
        const std::size_t stride = std::size_t{image_.width()} * 4;
        const std::uint8_t* at = image_.bytes().data() + (read_.top + y) * stride;
        if (read_.shift == 0) return at;
        const std::size_t slot = y & 1;
        if (held_[slot] != y) {
            centred_row(at, image_.width(), read_.shift, read_.background, rows_[slot].data());
            held_[slot] = y;
        }
        return rows_[slot].data();
    }

private:
    const RgbaImage& image_;
    const CanvasRead& read_;
    std::vector<std::uint8_t> (&rows_)[2];
    std::size_t held_[2] = {SIZE_MAX, SIZE_MAX};
};

// Each row a filter byte and the row's bytes; Up subtracts the byte above.
// Bytes `from` to `from + count` of the filtered rows of `rows` into `out`.
void filtered_bytes(RowSource& rows, std::uint32_t width, bool up, std::size_t from, std::size_t count,
                    std::uint8_t* out) {
    const std::size_t stride = std::size_t{width} * 4;
    std::size_t y = from / (stride + 1);
    std::size_t k = from % (stride + 1);  // 0: the filter byte, k: the row's byte k − 1
    while (count > 0) {
        const std::size_t take = std::min(count, stride + 1 - k);
        std::size_t left = take;
        if (k == 0) {
            *out++ = up ? 2 : 0;
            k = 1;
            --left;
        }
        const std::uint8_t* cur = rows.row(y) + (k - 1);
        if (!up || y == 0) {
            std::memcpy(out, cur, left);
        } else {
            const std::uint8_t* above = rows.row(y - 1) + (k - 1);
            for (std::size_t i = 0; i < left; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - above[i]);
        }
        out += left;
        count -= take;
        ++y;
        k = 0;
    }
}

// The filtered rows of `image` in the thread's buffer. Every byte is
// written: the buffer is not zeroed first.
std::span<const std::uint8_t> filter_rows(RowSource& rows, std::uint32_t width, bool up, EncodeScratch& scratch) {
    const std::size_t size = (std::size_t{width} * 4 + 1) * rows.height();
    std::uint8_t* out = scratch.filtered.take(size);
    filtered_bytes(rows, width, up, 0, size, out);
    return {out, size};
}

// Filtered bytes the run-length coder holds at a time: the rows pass through
// it instead of an image-sized buffer (6 MB for a 1400 x 1100 map, on each
// thread that encodes).
constexpr std::size_t kWindowBytes = std::size_t{1} << 16;
// The furthest a match reads ahead of its first byte.
constexpr std::size_t kMaxMatch = 258;
static_assert(kWindowBytes > kMaxMatch + 1);

// A zlib stream of the filtered rows of `image` in one run-length deflate
// block, or in stored blocks when those are smaller.
std::span<const std::uint8_t> deflate_run_length(RowSource& rows, std::uint32_t width, bool up,
                                                 EncodeScratch& scratch) {
    const RunLengthTable& t = run_length_table();
    const std::size_t n = (std::size_t{width} * 4 + 1) * rows.height();
    const std::size_t stored_size = n + 5 * std::max<std::size_t>(1, (n + 65534) / 65535);
    // Every byte costs at most 15 bits; 8 bytes of slack for the writer,
    // which also leaves room for the stored blocks and the checksum.
    std::uint8_t* const out = scratch.stream.take(2 + n * 15 / 8 + t.block_header.size() + 64);
    out[0] = 0x78;
    out[1] = 0x01;
    BitWriter w(out + 2);
    for (const Bits& b : t.block_header) w.put(b);

    // The window holds the filtered bytes `base` to `end`; each byte is
    // checksummed as it comes in. Its tail is room for the run search's
    // reads past the last byte it looks at.
    scratch.window.resize(kWindowBytes + kRunSearchSlack);
    std::uint8_t* const window = scratch.window.data();
    std::size_t base = 0;
    std::size_t end = 0;
    std::uint32_t adler = 1;
    // From byte `from` on: the bytes kept from `from` to `end`, then more.
    const auto slide = [&](std::size_t from) {
        const std::size_t keep = end - from;
        std::memmove(window, window + (from - base), keep);
        const std::size_t more = std::min(kWindowBytes - keep, n - end);
        filtered_bytes(rows, width, up, end, more, window + keep);
        adler = libdeflate_adler32(adler, window + keep, more);
        base = from;
        end += more;
    };
    slide(0);
    std::size_t i = 0;
    if (n > 0) w.put(t.literal[window[i++]]);
    while (i < n) {
        // A match starting at byte i reads up to kMaxMatch bytes on: up to
        // `stop` every one the window holds.
        if (end < n && end - i <= kMaxMatch) slide(i - 1);
        const std::uint8_t* const d = window;
        const std::size_t stop = (end < n ? end - kMaxMatch : n) - base;
        const std::size_t last = n - base;
        std::size_t j = i - base;
        // Each byte is a literal unless it and the two after it repeat the
        // byte before it, which starts a match: the literals up to the next
        // such byte, then its match.
        while (j < stop) {
            const std::size_t start = next_run_start(d, j, stop, last);
            put_literals(w, t, d + j, start - j);
            j = start;
            if (j < stop) {
                const std::uint8_t prev = d[j - 1];
                const std::size_t r = 3 + run_length(d + j + 3, std::min(last - j, kMaxMatch) - 3, prev);
                w.put(t.match[r]);
                j += r;
            }
        }
        i = base + j;
    }
    w.put(t.end_of_block);
    std::size_t size = static_cast<std::size_t>(w.finish() - out);

    if (size - 2 > stored_size) {
        size = 2;
        std::size_t pos = 0;
        do {
            const std::size_t len = std::min<std::size_t>(n - pos, 65535);
            out[size++] = pos + len == n ? 1 : 0;
            out[size++] = static_cast<std::uint8_t>(len);
            out[size++] = static_cast<std::uint8_t>(len >> 8);
            out[size++] = static_cast<std::uint8_t>(~len);
            out[size++] = static_cast<std::uint8_t>(~len >> 8);
            filtered_bytes(rows, width, up, pos, len, out + size);
            size += len;
            pos += len;
        } while (pos < n);
    }
    for (int k = 0; k < 4; ++k) out[size + k] = static_cast<std::uint8_t>(adler >> (24 - 8 * k));
    return {out, size + 4};
}

// The compression level of the default setting: zlib's level 6, by
// libdeflate (a third of zlib's time on map canvases, for files of about
// the same size).
constexpr int kZlibLevel = 6;

// The zlib stream of the default setting, by libdeflate, in the thread's
// stream buffer.
std::span<const std::uint8_t> deflate_zlib(std::span<const std::uint8_t> data, EncodeScratch& scratch) {
    if (!scratch.compressor) {
        scratch.compressor.reset(libdeflate_alloc_compressor(kZlibLevel));
        if (!scratch.compressor) throw std::bad_alloc();
    }
    libdeflate_compressor* compressor = scratch.compressor.get();
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, data.size());
    std::uint8_t* room = scratch.stream.take(bound);
    const std::size_t size = libdeflate_zlib_compress(compressor, data.data(), data.size(), room, bound);
    // The bound is a bound: a zero size (no room) cannot happen.
    if (size == 0) throw std::runtime_error("deflate output exceeded its bound");
    return {room, size};
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * k)));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data, std::size_t len) {
    put_u32(out, static_cast<std::uint32_t>(len));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + len);
    put_u32(out, libdeflate_crc32(0, out.data() + start, len + 4));
}

}  // namespace

EncodedPng encode_rgba_png_profile_with_options(const RgbaImage& image, PngEncodeOptions options) {
    return encode_rgba_png_profile_with_options(image, options, CanvasRead{0, image.height(), 0, {}});
}

EncodedPng encode_rgba_png_profile_with_options(const RgbaImage& image, PngEncodeOptions options,
                                                const CanvasRead& read) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t w = image.width();
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(std::uint64_t{w} * 4, std::uint64_t{image.height()}, &expected)) {
        expected = std::numeric_limits<std::uint64_t>::max();
    }
    if (expected != image.bytes().size()) {
        throw std::invalid_argument(fmt::format("Invalid buffer length: expected {} got {} for {}x{} image", expected,
                                                image.bytes().size(), w, image.height()));
    }
    if (w == 0 || image.height() == 0) {
        throw std::invalid_argument(fmt::format("cannot encode a {}x{} canvas as PNG", w, image.height()));
    }
    if (read.rows == 0 || read.top > image.height() || read.rows > image.height() - read.top) {
        throw std::invalid_argument(fmt::format("rows {} to {} of a canvas of {} rows", read.top,
                                                std::uint64_t{read.top} + read.rows, image.height()));
    }
    const std::uint32_t h = read.rows;

    EncodeScratch& scratch = encode_scratch();
    RowSource rows(image, read, scratch.rows);
    const bool up = options != PngEncodeOptions::Fastest;
    const std::span<const std::uint8_t> stream = options == PngEncodeOptions::Default
                                                     ? deflate_zlib(filter_rows(rows, w, up, scratch), scratch)
                                                     : deflate_run_length(rows, w, up, scratch);

    EncodedPng png;
    std::vector<std::uint8_t>& out = png.bytes;
    out = std::move(kept_png_bytes());
    out.clear();
    constexpr std::size_t kMaxChunk = 2147483647;
    out.reserve(8 + 25 + stream.size() + 12 * (stream.size() / kMaxChunk + 1) + 12);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.resize(sizeof signature);
    std::memcpy(out.data(), signature, sizeof signature);
    std::uint8_t ihdr[13];
    for (int k = 0; k < 4; ++k) {
        ihdr[k] = static_cast<std::uint8_t>(w >> (24 - 8 * k));
        ihdr[4 + k] = static_cast<std::uint8_t>(h >> (24 - 8 * k));
    }
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 6;   // RGBA
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering method (each row names its filter)
    ihdr[12] = 0;  // no interlace
    put_chunk(out, "IHDR", ihdr, sizeof ihdr);
    for (std::size_t pos = 0; pos < stream.size(); pos += kMaxChunk) {
        put_chunk(out, "IDAT", stream.data() + pos, std::min(kMaxChunk, stream.size() - pos));
    }
    put_chunk(out, "IEND", nullptr, 0);
    scratch.trim();

    const auto end = std::chrono::steady_clock::now();
    png.encode_ms =
        end < start ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
    return png;
}

bool row_is_canvas_background(const RgbaImage& image, std::uint32_t y, Rgba background) {
    const std::uint8_t* p = image.bytes().data() + std::size_t{y} * image.width() * 4;
    for (std::uint32_t x = 0; x < image.width(); ++x, p += 4) {
        if (distance(p, background) > 6) return false;
    }
    return true;
}

std::int64_t horizontal_centring_shift(const RgbaImage& image, Rgba background) {
    const std::uint32_t w = image.width();
    const std::uint32_t h = image.height();
    if (w <= 2 || h == 0) return 0;
    const std::uint8_t* px = image.bytes().data();
    // Each row is read from both ends up to its outermost content (or the
    // column already found further out).
    std::int64_t first = -1, last = -1;
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* row = px + y * w * 4;
        const std::int64_t left_limit = first < 0 ? std::int64_t{w} : first;
        for (std::int64_t x = 0; x < left_limit; ++x) {
            if (is_content(row + x * 4, background)) {
                first = x;
                break;
            }
        }
        for (std::int64_t x = std::int64_t{w} - 1; x > last; --x) {
            if (is_content(row + x * 4, background)) {
                last = x;
                break;
            }
        }
    }
    if (first < 0) return 0;
    const std::int64_t d = (std::int64_t{w} - 1 - last) - first;
    if (d >= -1 && d <= 1) return 0;
    return d / 2;
}

RgbaImage center_horizontal_canvas_content(RgbaImage image, Rgba background) {
    std::int64_t moved = 0;
    return center_horizontal_canvas_content(std::move(image), background, moved);
}

RgbaImage center_horizontal_canvas_content(RgbaImage image, Rgba background, std::int64_t& moved_right) {
    moved_right = horizontal_centring_shift(image, background);
    if (moved_right == 0) return image;
    // In place: a fresh canvas-sized image per map would cost a page fault
    // per 4 KB on every map. Each row is made in a row buffer from the row
    // as it was and copied back.
    const std::uint32_t w = image.width();
    std::uint8_t* pixels = image.bytes().data();
    std::vector<std::uint8_t> out(std::size_t{w} * 4);
    for (std::size_t y = 0; y < image.height(); ++y) {
        std::uint8_t* row = pixels + y * w * 4;
        centred_row(row, w, moved_right, background, out.data());
        std::memcpy(row, out.data(), out.size());
    }
    return image;
}

CanvasRead finished_canvas_rows(const RgbaImage& image, Rgba background, std::int64_t shift, bool trim) {
    const std::uint32_t h = image.height();
    CanvasRead read{0, h, shift, background};
    if (!trim || h <= 2) return read;
    // A centred row is the background exactly where it holds no content
    // pixel (every content pixel lands inside the canvas, every other pixel
    // becomes the background); a row left as drawn is read as it is.
    const auto background_row = [&](std::uint32_t y) {
        if (shift == 0) return row_is_canvas_background(image, y, background);
        const std::uint8_t* p = image.bytes().data() + std::size_t{y} * image.width() * 4;
        bool content = false;
        for (std::uint32_t x = 0; x < image.width(); ++x, p += 4) content |= is_content(p, background);
        return !content;
    };
    std::uint32_t first = 0;
    while (first < h && background_row(first)) ++first;
    if (first == h) return read;
    std::uint32_t last = h - 1;
    while (background_row(last)) --last;
    const std::uint32_t top = first >= 2 ? first - 2 : 0;
    const std::uint32_t bottom = std::min(last + 2, h - 1);
    const std::uint32_t new_height = bottom - top + 1;
    if (first <= 2 && new_height == h) return read;
    read.top = top;
    read.rows = new_height;
    return read;
}

RgbaImage trim_vertical_canvas_whitespace(RgbaImage image, Rgba background) {
    std::uint32_t removed = 0;
    return trim_vertical_canvas_whitespace(std::move(image), background, removed);
}

RgbaImage trim_vertical_canvas_whitespace(RgbaImage image, Rgba background, std::uint32_t& removed_above) {
    const CanvasRead rows = finished_canvas_rows(image, background, 0, true);
    removed_above = rows.top;
    if (rows.top == 0 && rows.rows == image.height()) return image;
    RgbaImage out(image.width(), rows.rows);
    const std::size_t stride = std::size_t{image.width()} * 4;
    std::memcpy(out.bytes().data(), image.bytes().data() + rows.top * stride, rows.rows * stride);
    return out;
}

}  // namespace vorlant_render::render

namespace vorlant_render::detail {

void keep_png_memory(std::vector<std::uint8_t>&& bytes) noexcept {
    constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
    std::vector<std::uint8_t>& kept = render::kept_png_bytes();
    if (bytes.capacity() <= kKeptBytes && bytes.capacity() > kept.capacity()) std::swap(kept, bytes);
}

}  // namespace vorlant_render::detail

namespace vorlant_base::json {

namespace {
constexpr std::string_view kPngNames[] = {"default", "fast", "fastest"};
}

Result<vorlant_render::PngEncodeOptions, Error> Codec<vorlant_render::PngEncodeOptions>::decode(const Value& v) {
    return static_cast<vorlant_render::PngEncodeOptions>(VORLANT_TRY(read_unit_variant(v, "PngEncodeOptions", kPngNames)));
}

void Codec<vorlant_render::PngEncodeOptions>::encode(Writer& w, vorlant_render::PngEncodeOptions o) {
    w.string(kPngNames[static_cast<std::size_t>(o)]);
}

}  // namespace vorlant_base::json
