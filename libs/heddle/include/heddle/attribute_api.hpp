#pragma once
// The public attribute layer: an object's attribute messages (compact in its
// header, dense in a fractal heap behind a version-2 B-tree), the Attribute
// record, and reading values as a number, a string, strings or a vector.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "heddle/datatype_api.hpp"
#include "heddle/error.hpp"
#include "heddle/global_heap.hpp"
#include "heddle/messages/attribute.hpp"
#include "heddle/messages/message.hpp"
#include "heddle/storage.hpp"

namespace heddle::attribute_api {

struct Attribute {
    std::string name;
    // A null dataspace gives [0], a scalar one [] (one element), a simple
    // one its current extents.
    std::vector<std::uint64_t> shape;
    // The value as stored, or for a single variable-length string the bytes
    // it resolves to.
    std::vector<std::uint8_t> raw_data;
    messages::datatype::Datatype datatype;

    // The product of `shape` (saturating; 1 for the empty shape).
    [[nodiscard]] std::uint64_t element_count() const noexcept;

    [[nodiscard]] Result<double> read_as_f64() const;
    [[nodiscard]] Result<std::string> read_string() const;
    [[nodiscard]] Result<std::vector<std::string>> read_strings() const;
    // Every element as T, row-major.
    template <class T>
    [[nodiscard]] Result<std::vector<T>> read_1d() const;
};

// All attribute messages of an object: the compact ones in header order,
// then the dense ones in the order of the index that could be read. Fails
// only when the dense storage's heap cannot be used.
[[nodiscard]] Result<std::vector<messages::AttributeMessage>> collect_attribute_messages_storage(
    std::span<const messages::HdfMessage> header_messages, const storage::Storage& storage, std::uint8_t offset_size,
    std::uint8_t length_size);

// The public record of one attribute message; a single variable-length
// string is resolved through the global heap. Cannot fail.
[[nodiscard]] Attribute attribute_from_message(const messages::AttributeMessage& message,
                                               const storage::Storage& storage, std::uint8_t offset_size,
                                               std::uint8_t length_size);

// The padding and UTF-8 rule of fixed-length strings.
[[nodiscard]] Result<std::string> decode_string(std::span<const std::uint8_t> bytes,
                                                messages::datatype::StringPadding padding);

template <class T>
Result<std::vector<T>> Attribute::read_1d() const {
    const std::uint64_t n = element_count();
    std::vector<T> out;
    if (n == 0) return out;
    constexpr std::size_t s = sizeof(T);
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, raw_data.size() / s)));
    for (std::uint64_t i = 0; i < n; ++i) {
        if ((i + 1) * s > raw_data.size()) {
            return vorlant_base::fail(Error::invalid_data(
                fmt::format("attribute data too short: need {} bytes, have {}", (i + 1) * s, raw_data.size())));
        }
        out.push_back(VORLANT_TRY(datatype_api::H5Type<T>::from_bytes(
            std::span<const std::uint8_t>(raw_data).subspan(static_cast<std::size_t>(i * s), s), datatype)));
    }
    return out;
}

}  // namespace heddle::attribute_api
