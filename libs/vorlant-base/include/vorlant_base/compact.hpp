#pragma once
// The compact binary record form shared by the cache files (the decoded field
// cache, the decode caches of gridded bundles): no padding, no names, no
// magic numbers.
//
//   integers     their declared width, little-endian
//   floats       IEEE 754 bits of their width, little-endian
//   booleans     one byte, 0 or 1
//   text         u64 byte count, then the UTF-8 bytes
//   lists        u64 element count, then the elements
//   optional     one byte 0 (absent), or 1 followed by the value
//   enumeration  u32 variant index (from 0, declaration order), then its fields
//   record       its fields in declaration order
//
// The reader checks every count against the bytes that remain before it
// allocates anything, so a damaged or hostile count fails the read instead of
// asking for a huge buffer. Include this only in source files.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorlant_base/memory.hpp"
#include "vorlant_base/read_iterator.hpp"
#include "vorlant_base/text.hpp"

namespace vorlant_base::compact {

namespace detail {

template <class T>
T load_le(const std::uint8_t* at) noexcept {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, at, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
    T value;
    std::memcpy(&value, raw, sizeof(T));
    return value;
}

// Reads a little-endian T from unaligned bytes, for ReadIterator: a list
// is copied into a vector in one pass, without zero-filling it first.
template <class T>
struct LittleEndianRead {
    using source_type = std::uint8_t;
    using value_type = T;
    static constexpr std::size_t kStep = sizeof(T);
    T operator()(const std::uint8_t* at) const noexcept { return load_le<T>(at); }
};

// The `count` little-endian Ts that start at `from`, as an iterator pair.
template <class T>
auto little_endian_run(const std::uint8_t* from, std::size_t count) noexcept {
    using It = ReadIterator<LittleEndianRead<T>>;
    return std::pair{It(from, {}), It(from + sizeof(T) * count, {})};
}

}  // namespace detail

// Appends values to a byte buffer. Reserve the exact size first when it is
// known, so that a large record is written into one allocation.
class Writer {
public:
    Writer() = default;
    explicit Writer(std::vector<std::uint8_t> start) : out_(std::move(start)) {}

    void reserve(std::size_t n) { out_.reserve(n); }
    [[nodiscard]] std::size_t size() const noexcept { return out_.size(); }

    template <class T>
    void fixed(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        if constexpr (std::endian::native == std::endian::big) std::reverse(raw, raw + sizeof(T));
        out_.insert(out_.end(), raw, raw + sizeof(T));
    }
    void boolean(bool b) { out_.push_back(b ? 1 : 0); }
    template <class T>
    void option(const std::optional<T>& v) {
        boolean(v.has_value());
        if (v) fixed(*v);
    }
    void text(std::string_view s) {
        fixed<std::uint64_t>(s.size());
        out_.insert(out_.end(), s.begin(), s.end());
    }
    // A list of fixed-width numbers (f32, f64, integers).
    template <class T>
    void list(std::span<const T> values) {
        static_assert(std::is_arithmetic_v<T>);
        fixed<std::uint64_t>(values.size());
        if constexpr (std::endian::native == std::endian::little) {
            const auto* raw = reinterpret_cast<const std::uint8_t*>(values.data());
            out_.insert(out_.end(), raw, raw + sizeof(T) * values.size());
        } else {
            for (T v : values) fixed(v);
        }
    }
    template <class T>
    void list(const std::vector<T>& values) {
        list(std::span<const T>(values));
    }
    template <class T>
    void optional_list(const std::optional<std::vector<T>>& values) {
        boolean(values.has_value());
        if (values) list(*values);
    }

    [[nodiscard]] std::vector<std::uint8_t> take() && { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

// Bytes of a list of `count` fixed-width elements in the compact form.
template <class T>
constexpr std::size_t list_size(std::size_t count) noexcept {
    return 8 + sizeof(T) * count;
}

// Reads values from the front of a byte slice. Every read that would pass the
// end fails (an empty optional); bytes after what was read are left alone.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - at_; }
    [[nodiscard]] std::size_t position() const noexcept { return at_; }

    template <class T>
    std::optional<T> fixed() {
        static_assert(std::is_trivially_copyable_v<T>);
        if (remaining() < sizeof(T)) return std::nullopt;
        const T value = detail::load_le<T>(bytes_.data() + at_);
        at_ += sizeof(T);
        return value;
    }
    std::optional<bool> boolean() {
        const auto b = fixed<std::uint8_t>();
        if (!b || *b > 1) return std::nullopt;
        return *b == 1;
    }
    // The outer optional says whether the read worked.
    template <class T>
    std::optional<std::optional<T>> option() {
        const auto present = boolean();
        if (!present) return std::nullopt;
        std::optional<std::optional<T>> out(std::in_place);
        if (*present) {
            *out = fixed<T>();
            if (!*out) return std::nullopt;
        }
        return out;
    }
    // UTF-8 text; bytes that are not UTF-8 fail the read.
    std::optional<std::string> text() {
        const auto n = count(1);
        if (!n) return std::nullopt;
        std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), *n);
        for (std::size_t pos = 0; pos < s.size();) {
            char32_t c = 0;
            const std::size_t len = decode_utf8(s, pos, c);
            if (len == 0) return std::nullopt;
            pos += len;
        }
        at_ += *n;
        return s;
    }
    template <class T>
    std::optional<std::vector<T>> list() {
        static_assert(std::is_arithmetic_v<T>);
        const auto n = count(sizeof(T));
        if (!n) return std::nullopt;
        const std::uint8_t* from = bytes_.data() + at_;
        std::vector<T> out;
        reserve_large(out, *n);
        if constexpr (std::endian::native == std::endian::little) {
            // One bulk copy: the elements may sit at any byte offset.
            out.resize(*n);
            if (*n) std::memcpy(out.data(), from, sizeof(T) * *n);
        } else {
            const auto [first, last] = detail::little_endian_run<T>(from, *n);
            out.insert(out.end(), first, last);
        }
        at_ += sizeof(T) * *n;
        return out;
    }
    // list() into `out`, whose storage is reused (and nothing zero-filled
    // first); false, with `out` unchanged, when the read fails.
    template <class T>
    bool list_into(std::vector<T>& out) {
        static_assert(std::is_arithmetic_v<T>);
        const auto n = count(sizeof(T));
        if (!n) return false;
        const std::uint8_t* from = bytes_.data() + at_;
        const auto [first, last] = detail::little_endian_run<T>(from, *n);
        out.assign(first, last);
        at_ += sizeof(T) * *n;
        return true;
    }
    // The outer optional says whether the read worked.
    template <class T>
    std::optional<std::optional<std::vector<T>>> optional_list() {
        const auto present = boolean();
        if (!present) return std::nullopt;
        std::optional<std::optional<std::vector<T>>> out(std::in_place);
        if (*present) {
            *out = list<T>();
            if (!*out) return std::nullopt;
        }
        return out;
    }

private:
    // A list or text length that the remaining bytes can hold.
    std::optional<std::size_t> count(std::size_t element_size) {
        const auto n = fixed<std::uint64_t>();
        if (!n || *n > remaining() / element_size) return std::nullopt;
        return static_cast<std::size_t>(*n);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

}  // namespace vorlant_base::compact
