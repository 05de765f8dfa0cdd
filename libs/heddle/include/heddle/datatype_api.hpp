#pragma once
// The ten element types the reader hands out (i8 to u64, f32, f64): one
// stored element to a value, the bulk path, and the stored size of one
// element of any datatype. Decoding is strict: class and size must match
// the requested type exactly; the stored sign is not part of the match.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "heddle/error.hpp"
#include "heddle/memory.hpp"
#include "heddle/messages/datatype.hpp"

namespace heddle::datatype_api {

// The stored size in bytes of one element (saturating at the 64-bit range
// for arrays whose extents multiply past it).
[[nodiscard]] std::uint64_t dtype_element_size(const messages::datatype::Datatype& datatype) noexcept;

namespace detail {
template <class T>
constexpr const char* type_name() {
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else return "f64";
}

template <class T>
using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                   std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

// The stored class and byte order when `datatype` is T's class with T's
// width; null otherwise.
template <class T>
const messages::datatype::ByteOrder* matching_order(const messages::datatype::Datatype& dt) {
    if constexpr (std::is_floating_point_v<T>) {
        const auto* f = dt.get_if<messages::datatype::FloatingPoint>();
        return (f && f->size == sizeof(T)) ? &f->byte_order : nullptr;
    } else {
        const auto* f = dt.get_if<messages::datatype::FixedPoint>();
        return (f && f->size == sizeof(T)) ? &f->byte_order : nullptr;
    }
}

template <class T>
T load(const std::uint8_t* p, bool big_endian) {
    Bits<T> bits;
    std::memcpy(&bits, p, sizeof(T));
    if (big_endian && sizeof(T) > 1) bits = std::byteswap(bits);
    return std::bit_cast<T>(bits);
}

// Whether a narrow fixed-point value lies inside its container (offset and
// precision within the element's bits, at least one bit).
inline bool field_fits(const messages::datatype::FixedPoint& f) {
    return f.precision > 0 && std::uint32_t{f.bit_offset} + f.precision <= 8u * f.size;
}

// The value of a narrow fixed-point element as libhdf5 converts it: the
// `precision` bits from `bit_offset`, sign-extended when the type is signed;
// the container's other bits are padding. The field must fit (field_fits).
template <class T>
T extract_field(T stored, const messages::datatype::FixedPoint& f) {
    using U = Bits<T>;
    constexpr unsigned width = 8 * sizeof(T);
    U bits = static_cast<U>(std::bit_cast<U>(stored) >> f.bit_offset);
    if (f.precision < width) {
        const U mask = static_cast<U>((U{1} << f.precision) - 1);
        bits &= mask;
        if (f.signed_ && ((bits >> (f.precision - 1)) & 1) != 0) bits |= static_cast<U>(~mask);
    }
    return std::bit_cast<T>(bits);
}

inline Error field_error(const messages::datatype::FixedPoint& f) {
    return Error::invalid_data(fmt::format("fixed-point value of {} bits at bit offset {} does not fit {} bytes",
                                           f.precision, f.bit_offset, f.size));
}
}  // namespace detail

// The element-type interface, one set of operations per element type T.
template <class T>
struct H5Type {
    static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8));
    static constexpr const char* name = detail::type_name<T>();

    // One value from the bytes of one element.
    [[nodiscard]] static Result<T> from_bytes(std::span<const std::uint8_t> bytes,
                                              const messages::datatype::Datatype& datatype) {
        using namespace messages::datatype;
        constexpr bool is_float = std::is_floating_point_v<T>;
        const std::uint8_t* size = nullptr;
        if constexpr (is_float) {
            if (const auto* f = datatype.get_if<FloatingPoint>()) size = &f->size;
        } else {
            if (const auto* f = datatype.get_if<FixedPoint>()) size = &f->size;
        }
        if (size == nullptr) return vorlant_base::fail(Error(Error::TypeMismatch{name, structural_text(datatype)}));
        if (*size != sizeof(T)) {
            return vorlant_base::fail(Error(Error::TypeMismatch{
                name, fmt::format("{}(size={})", is_float ? "FloatingPoint" : "FixedPoint", *size)}));
        }
        if (bytes.size() < sizeof(T)) {
            return vorlant_base::fail(
                Error::invalid_data(fmt::format("expected {} bytes, got {}", sizeof(T), bytes.size())));
        }
        const T value = detail::load<T>(bytes.data(), *detail::matching_order<T>(datatype) == ByteOrder::BigEndian);
        if constexpr (!is_float) {
            const auto& f = *datatype.get_if<FixedPoint>();
            if (f.narrow()) {
                if (!detail::field_fits(f)) return vorlant_base::fail(detail::field_error(f));
                return detail::extract_field(value, f);
            }
        }
        return value;
    }

    // `count` values at once, or nothing when the bulk path does not apply
    // (then decode element by element with from_bytes, which says why).
    [[nodiscard]] static std::optional<std::vector<T>> decode_vec(std::span<const std::uint8_t> bytes,
                                                                  const messages::datatype::Datatype& datatype,
                                                                  std::size_t count) {
        const auto* order = detail::matching_order<T>(datatype);
        if (order == nullptr || count > SIZE_MAX / sizeof(T) || bytes.size() < count * sizeof(T)) return std::nullopt;
        auto out = heddle::detail::zeroed_vector<T>(count);
        if (count == 0) return out;
        std::memcpy(out.data(), bytes.data(), count * sizeof(T));
        if (*order == messages::datatype::ByteOrder::BigEndian && sizeof(T) > 1) {
            for (auto& v : out) v = std::bit_cast<T>(std::byteswap(std::bit_cast<detail::Bits<T>>(v)));
        }
        if constexpr (!std::is_floating_point_v<T>) {
            const auto& f = *datatype.get_if<messages::datatype::FixedPoint>();
            if (f.narrow()) {
                if (!detail::field_fits(f)) return std::nullopt;  // from_bytes says why
                for (auto& v : out) v = detail::extract_field(v, f);
            }
        }
        return out;
    }
};

}  // namespace heddle::datatype_api
