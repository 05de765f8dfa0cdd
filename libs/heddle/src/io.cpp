/*
 * Reads little-endian integers, byte runs and strings from a bounded byte span, and checks text as
 * UTF-8. The Cursor reads pass through need, which compares the request with the bytes left before
 * pos moves, so a short read fails with pos unchanged. The NUL-terminated read is the exception:
 * it searches for its end and moves pos on failure too. Both string reads reject bad text through
 * utf8_error, while lossy_utf8 repairs it instead; the two share one scanner.
 */
#include "heddle/io.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace heddle::io {

using vorlant_base::fail;

namespace {

// Validation as the standard library of Rust does it: the index where the
// first bad sequence starts, with its length (0 for a sequence cut short by
// the end of the bytes), or `n` when everything is valid.
struct Utf8Scan {
    std::size_t valid_up_to;
    std::size_t error_len;
};

// Scanning starts at `i`, which must lie on a sequence boundary, but the returned index counts
// from the start of `b`. A fully valid span and a truncated one both give error_len 0, so callers
// have to compare valid_up_to with the size first.
Utf8Scan scan_utf8(std::span<const std::uint8_t> b, std::size_t i) {
    const std::size_t n = b.size();
    auto cont = [&](std::size_t k) { return (b[k] & 0xC0) == 0x80; };
    while (i < n) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF match no range and keep width 0: they are stray
        // continuation bytes, leads of overlong two-byte forms, or leads beyond U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) width = 2;
        else if (c >= 0xE0 && c <= 0xEF) width = 3;
        else if (c >= 0xF0 && c <= 0xF4) width = 4;
        if (width == 0) return {i, 1};
        if (i + 1 >= n) return {i, 0};
        const std::uint8_t c1 = b[i + 1];
        if (width == 2) {
            if (!cont(i + 1)) return {i, 1};
            i += 2;
            continue;
        }
        bool second_ok = false;
        if (width == 3) {
            // The narrowed second-byte ranges shut out overlong forms after 0xE0 and the
            // surrogates U+D800 to U+DFFF after 0xED.
            if (c == 0xE0) second_ok = c1 >= 0xA0 && c1 <= 0xBF;
            else if (c == 0xED) second_ok = c1 >= 0x80 && c1 <= 0x9F;
            else second_ok = c1 >= 0x80 && c1 <= 0xBF;
        } else {
            // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F
            // would pass U+10FFFF.
            if (c == 0xF0) second_ok = c1 >= 0x90 && c1 <= 0xBF;
            else if (c == 0xF4) second_ok = c1 >= 0x80 && c1 <= 0x8F;
            else second_ok = c1 >= 0x80 && c1 <= 0xBF;
        }
        // This test comes before the check for a third byte, so E0 80 at the end of the data is
        // reported as invalid with length 1, not as cut short.
        if (!second_ok) return {i, 1};
        if (i + 2 >= n) return {i, 0};
        if (!cont(i + 2)) return {i, 2};
        if (width == 3) {
            i += 3;
            continue;
        }
        if (i + 3 >= n) return {i, 0};
        if (!cont(i + 3)) return {i, 3};
        i += 4;
    }
    return {n, 0};
}

}  // namespace

std::string utf8_error(std::span<const std::uint8_t> bytes) {
    const auto scan = scan_utf8(bytes, 0);
    // An empty result means valid text, and an empty span counts as valid; callers test the string
    // with empty().
    if (scan.valid_up_to == bytes.size()) return {};
    if (scan.error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", scan.valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", scan.error_len, scan.valid_up_to);
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto scan = scan_utf8(bytes, i);
        out.append(reinterpret_cast<const char*>(bytes.data()) + i, scan.valid_up_to - i);
        if (scan.valid_up_to == bytes.size()) break;
        out += "\xEF\xBF\xBD";
        // A sequence cut short ends the loop after a single replacement character. Otherwise only
        // the bad bytes are stepped over: for 41 FF 42 the output is A, U+FFFD, B.
        i = scan.error_len == 0 ? bytes.size() : scan.valid_up_to + scan.error_len;
    }
    return out;
}

Result<void> Cursor::need(std::uint64_t n) const {
    const std::size_t left = remaining();
    // The comparison is made in 64 bits and never forms pos + n, so a huge length from the data
    // can't wrap around. Callers may narrow n to size_t only after this has passed.
    if (n > left) return fail(Error::eof(pos, static_cast<std::size_t>(n), left));
    return {};
}

Result<std::uint8_t> Cursor::read_u8() {
    VORLANT_TRY(need(1));
    return data[pos++];
}

Result<std::uint16_t> Cursor::read_u16_le() {
    VORLANT_TRY(need(2));
    const auto v = load_u16_le(data.data() + pos);
    pos += 2;
    return v;
}

Result<std::uint32_t> Cursor::read_u32_le() {
    VORLANT_TRY(need(4));
    const auto v = load_u32_le(data.data() + pos);
    pos += 4;
    return v;
}

Result<std::uint64_t> Cursor::read_u64_le() {
    VORLANT_TRY(need(8));
    const auto v = load_uvar_le(data.data() + pos, 8);
    pos += 8;
    return v;
}

Result<std::uint64_t> Cursor::read_offset(std::uint8_t width) {
    // The width is checked before any byte is consumed, so an unsupported one is reported as such
    // even at the end of the data.
    if (width != 2 && width != 4 && width != 8) return fail(Error(Error::UnsupportedOffsetSize{width}));
    VORLANT_TRY(need(width));
    const auto v = load_uvar_le(data.data() + pos, width);
    pos += width;
    return v;
}

Result<std::uint64_t> Cursor::read_length(std::uint8_t width) {
    if (width != 2 && width != 4 && width != 8) return fail(Error(Error::UnsupportedLengthSize{width}));
    VORLANT_TRY(need(width));
    const auto v = load_uvar_le(data.data() + pos, width);
    pos += width;
    return v;
}

Result<std::uint64_t> Cursor::read_uvar(std::uint64_t size) {
    if (size == 0 || size > 8) {
        return fail(Error::invalid_data(fmt::format("unsupported variable integer size: {}", size)));
    }
    VORLANT_TRY(need(size));
    const auto v = load_uvar_le(data.data() + pos, static_cast<std::size_t>(size));
    pos += static_cast<std::size_t>(size);
    return v;
}

Result<std::span<const std::uint8_t>> Cursor::read_bytes(std::uint64_t n) {
    VORLANT_TRY(need(n));
    auto view = data.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return view;
}

Result<void> Cursor::skip(std::uint64_t n) {
    VORLANT_TRY(need(n));
    pos += static_cast<std::size_t>(n);
    return {};
}

Result<std::string> Cursor::read_fixed_string(std::uint64_t n) {
    // The cursor has already passed the whole field here, so a UTF-8 failure below still leaves
    // pos after it. Only trailing zeros are trimmed; a zero inside the text stays.
    const auto bytes = VORLANT_TRY(read_bytes(n));
    std::size_t len = bytes.size();
    while (len > 0 && bytes[len - 1] == 0) --len;
    const auto text = bytes.first(len);
    if (auto why = utf8_error(text); !why.empty()) {
        return fail(Error::invalid_data(fmt::format("invalid UTF-8 string: {}", why)));
    }
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

Result<std::string> Cursor::read_null_terminated_string() {
    const std::size_t start = pos;
    // Clamping keeps the pointer inside the span, or at its end, even if pos has been set beyond
    // the data.
    const auto* begin = data.data() + std::min(pos, data.size());
    const auto* end = data.data() + data.size();
    const auto* zero = std::find(begin, end, std::uint8_t{0});
    if (zero == end) {
        pos = data.size();
        return fail(Error::eof(start, 1, 0));
    }
    const std::span<const std::uint8_t> text(begin, static_cast<std::size_t>(zero - begin));
    if (auto why = utf8_error(text); !why.empty()) {
        // On bad text the cursor stops on the NUL itself, whereas a successful read ends one past
        // it.
        pos = static_cast<std::size_t>(zero - data.data());
        return fail(Error::invalid_data(fmt::format("invalid UTF-8 string: {}", why)));
    }
    pos = static_cast<std::size_t>(zero - data.data()) + 1;
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace heddle::io
