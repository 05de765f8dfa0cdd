#pragma once
// The NetCDF data model every part of the reader shares: formats, open
// options, groups, dimensions, variables, attributes, types and selections.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "heddle/filters/filters.hpp"
#include "heddle/selection.hpp"
#include "nerrit/error.hpp"

namespace nerrit {

enum class NcFormat : std::uint8_t { Classic = 0, Offset64 = 1, Cdf5 = 2, Nc4 = 3, Nc4Classic = 4 };

enum class NcMetadataMode : std::uint8_t { Strict = 0, Lossy = 1 };

struct NcOpenOptions {
    std::uint64_t chunk_cache_bytes = 67108864;
    std::uint64_t chunk_cache_slots = 521;
    std::optional<heddle::filters::FilterRegistry> filter_registry;
    NcMetadataMode metadata_mode = NcMetadataMode::Lossy;
};

// The selection items are the HDF5 reader's: a NetCDF-4 read passes them
// down unchanged.
using NcSelectionItem = heddle::dataset::SelectionItem;
using NcSelection = heddle::dataset::Selection;
inline constexpr std::uint64_t kToEnd = heddle::dataset::kToEnd;

}  // namespace nerrit

namespace nerrit::types {

struct NcType;

struct NcCompoundField {
    std::string name;
    std::uint64_t offset = 0;
    std::shared_ptr<const NcType> dtype;
    friend bool operator==(const NcCompoundField& a, const NcCompoundField& b);
};

struct NcType {
    struct Byte {};
    struct Char {};
    struct Short {};
    struct Int {};
    struct Float {};
    struct Double {};
    struct UByte {};
    struct UShort {};
    struct UInt {};
    struct Int64 {};
    struct UInt64 {};
    struct String {};
    struct Compound {
        std::uint32_t size = 0;
        std::vector<NcCompoundField> fields;
    };
    struct Opaque {
        std::uint32_t size = 0;
        std::string tag;
    };
    struct Array {
        std::shared_ptr<const NcType> base;
        std::vector<std::uint64_t> dims;
    };
    struct VLen {
        std::shared_ptr<const NcType> base;
    };
    using Variant = std::variant<Byte, Char, Short, Int, Float, Double, UByte, UShort, UInt, Int64, UInt64, String,
                                 Compound, Opaque, Array, VLen>;
    Variant value;

    [[nodiscard]] std::size_t kind() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }
    // Bytes of one element (String and VLen count 8; an array's product
    // wraps modulo 2^64).
    [[nodiscard]] std::uint64_t size() const noexcept;
    // The diagnostic text mismatch errors show, e.g. "Char" or
    // "Opaque { size: 4, tag: \"x\" }".
    [[nodiscard]] std::string text() const;
    // The type of a classic type code 1-11.
    [[nodiscard]] static std::optional<NcType> from_classic_code(std::uint32_t code);
    friend bool operator==(const NcType& a, const NcType& b);
};

struct NcAttrValue {
    using Variant = std::variant<std::vector<std::int8_t>, std::string, std::vector<std::int16_t>,
                                 std::vector<std::int32_t>, std::vector<float>, std::vector<double>,
                                 std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<std::uint32_t>,
                                 std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<std::string>>;
    enum Tag : std::uint8_t {
        Bytes = 0, Chars, Shorts, Ints, Floats, Doubles, UBytes, UShorts, UInts, Int64s, UInt64s, Strings
    };
    Variant value;
    [[nodiscard]] Tag tag() const noexcept { return static_cast<Tag>(value.index()); }
    friend bool operator==(const NcAttrValue&, const NcAttrValue&) = default;
};

struct NcAttribute {
    std::string name;
    NcAttrValue value;
    friend bool operator==(const NcAttribute&, const NcAttribute&) = default;
};

struct NcDimension {
    std::string name;
    std::uint64_t size = 0;
    bool is_unlimited = false;
    friend bool operator==(const NcDimension&, const NcDimension&) = default;
};

struct NcVariable {
    std::string name;
    std::vector<NcDimension> dimensions;
    std::vector<NcAttribute> attributes;
    NcType dtype;
    std::uint64_t data_offset = 0;
    std::uint64_t data_size = 0;
    std::uint64_t record_size = 0;
    bool is_record_var = false;

    // Product of the dimension sizes; overflow is InvalidData.
    [[nodiscard]] Result<std::uint64_t> checked_num_elements() const;
    [[nodiscard]] std::vector<std::uint64_t> shape() const;
};

struct NcGroup {
    std::string name;
    std::vector<NcDimension> dimensions;
    std::vector<NcVariable> variables;
    std::vector<NcAttribute> attributes;
    std::vector<NcGroup> groups;

    // Lookups by path from this group: "a/b/x" names item x of child group b
    // of child group a; leading, trailing and repeated slashes are ignored.
    [[nodiscard]] const NcVariable* variable(std::string_view path) const;
    [[nodiscard]] const NcAttribute* attribute(std::string_view path) const;
    [[nodiscard]] const NcDimension* dimension(std::string_view path) const;
    // The group a slash path names (the empty path is this group).
    [[nodiscard]] const NcGroup* group_at(std::string_view path) const;
};

// Leading and trailing '/' removed.
[[nodiscard]] std::string_view trim_slashes(std::string_view path) noexcept;

}  // namespace nerrit::types
