#pragma once
// What the whole-dataset read and the slice read share: the element-type
// tests, the checked chunk extents of a layout, and the list of the ten
// element types for explicit instantiation.

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "heddle/datatype_api.hpp"
#include "heddle/memory.hpp"
#include "heddle/messages/datatype.hpp"
#include "heddle/messages/layout.hpp"

namespace heddle::dataset::detail {

#define HEDDLE_FOR_EACH_ELEMENT_TYPE(X) \
    X(std::int8_t)                      \
    X(std::uint8_t)                     \
    X(std::int16_t)                     \
    X(std::uint16_t)                    \
    X(std::int32_t)                     \
    X(std::uint32_t)                    \
    X(std::int64_t)                     \
    X(std::uint64_t)                    \
    X(float)                            \
    X(double)

// a x b + c, or none when it passes 64 bits.
inline std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    if (a != 0 && b > UINT64_MAX / a) return std::nullopt;
    const std::uint64_t p = a * b;
    if (p > UINT64_MAX - c) return std::nullopt;
    return p + c;
}

// The error decoding any element of `datatype` as T gives (class first,
// then size), or none when T takes the datatype.
template <class T>
std::optional<Error> type_mismatch(const messages::datatype::Datatype& datatype) {
    const std::uint8_t zeros[sizeof(T)] = {};
    auto r = datatype_api::H5Type<T>::from_bytes(zeros, datatype);
    if (r) return std::nullopt;
    return std::move(r).error();
}

// The stored bytes already are T's values: T's class and size, little-endian
// (the sign of a fixed-point type aside), and elements of T's size.
template <class T>
bool is_native(const messages::datatype::Datatype& datatype, std::uint64_t element_size) {
    using namespace messages::datatype;
    if (element_size != sizeof(T)) return false;
    if constexpr (std::is_floating_point_v<T>) {
        const auto* f = datatype.get_if<FloatingPoint>();
        return f != nullptr && f->size == sizeof(T) && f->byte_order == ByteOrder::LittleEndian;
    } else {
        const auto* f = datatype.get_if<FixedPoint>();
        return f != nullptr && f->size == sizeof(T) && f->byte_order == ByteOrder::LittleEndian && !f->narrow();
    }
}

// The chunk extents of the first `rank` dimensions, widened; fewer extents
// than the rank, or a zero one, would divide by zero in the chunk grid.
inline Result<std::vector<std::uint64_t>> chunk_extents(const messages::layout::Chunked& chunked, std::size_t rank) {
    if (chunked.dims.size() < rank) {
        return vorlant_base::fail(
            Error::invalid_data(fmt::format("{} chunk extents for a dataset of rank {}", chunked.dims.size(), rank)));
    }
    std::vector<std::uint64_t> out(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        if (chunked.dims[d] == 0) {
            return vorlant_base::fail(Error::invalid_data(fmt::format("chunk extent of dimension {} is zero", d)));
        }
        out[d] = chunked.dims[d];
    }
    return out;
}

}  // namespace heddle::dataset::detail
