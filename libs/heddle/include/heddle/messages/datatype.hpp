#pragma once
// The datatype message: how each element of a dataset or attribute is
// encoded. Variants, their order and their field names are public: the
// NetCDF layer and the satellite readers inspect them.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "heddle/box.hpp"
#include "heddle/error.hpp"
#include "heddle/io.hpp"

namespace heddle::messages::datatype {

enum class ByteOrder : std::uint8_t { LittleEndian = 0, BigEndian = 1 };
enum class StringPadding : std::uint8_t { NullTerminate = 0, NullPad = 1, SpacePad = 2 };
enum class StringEncoding : std::uint8_t { Ascii = 0, Utf8 = 1 };
enum class ReferenceType : std::uint8_t { Object = 0, DatasetRegion = 1 };

struct StringSize {
    enum class Kind : std::uint8_t { Fixed, Variable };
    Kind kind = Kind::Variable;
    std::uint32_t fixed = 0;  // the byte length of a Fixed size

    [[nodiscard]] static StringSize make_fixed(std::uint32_t n) { return {Kind::Fixed, n}; }
    [[nodiscard]] static StringSize variable() { return {Kind::Variable, 0}; }
    [[nodiscard]] bool is_fixed() const noexcept { return kind == Kind::Fixed; }
    friend bool operator==(const StringSize&, const StringSize&) = default;
};

struct Datatype;

struct CompoundField {
    std::string name;
    std::uint32_t byte_offset = 0;
    Box<Datatype> datatype;
    friend bool operator==(const CompoundField&, const CompoundField&) = default;
};

struct EnumMember {
    std::string name;
    std::vector<std::uint8_t> value;
    friend bool operator==(const EnumMember&, const EnumMember&) = default;
};

struct FixedPoint {
    std::uint8_t size = 0;
    bool signed_ = false;
    ByteOrder byte_order = ByteOrder::LittleEndian;
    // A value narrower than its container: `precision` bits from bit
    // `bit_offset` of the element (what the n-bit filter packs). Both 0 when
    // the value fills the container, which is what nearly every file has.
    std::uint16_t bit_offset = 0;
    std::uint16_t precision = 0;
    [[nodiscard]] bool narrow() const noexcept { return precision != 0 || bit_offset != 0; }
    friend bool operator==(const FixedPoint&, const FixedPoint&) = default;
};
struct FloatingPoint {
    std::uint8_t size = 0;
    ByteOrder byte_order = ByteOrder::LittleEndian;
    friend bool operator==(const FloatingPoint&, const FloatingPoint&) = default;
};
struct String {
    StringSize size;
    StringEncoding encoding = StringEncoding::Ascii;
    StringPadding padding = StringPadding::NullTerminate;
    friend bool operator==(const String&, const String&) = default;
};
struct Compound {
    std::uint32_t size = 0;
    std::vector<CompoundField> fields;
    friend bool operator==(const Compound&, const Compound&) = default;
};
struct Array {
    Box<Datatype> base;
    std::vector<std::uint64_t> dims;
    friend bool operator==(const Array&, const Array&) = default;
};
struct Enum {
    Box<Datatype> base;
    std::vector<EnumMember> members;
    friend bool operator==(const Enum&, const Enum&) = default;
};
// A variable-length sequence (or string, whose base is the character type).
// `size` is the stored size of one element's descriptor: 4 + the file's
// offset width + 4 (16 with 8-byte offsets, 12 with 4-byte offsets).
struct VarLen {
    Box<Datatype> base;
    std::uint32_t size = 16;
    friend bool operator==(const VarLen&, const VarLen&) = default;
};
struct Opaque {
    std::uint32_t size = 0;
    std::string tag;
    friend bool operator==(const Opaque&, const Opaque&) = default;
};
struct Reference {
    ReferenceType ref_type = ReferenceType::Object;
    std::uint8_t size = 0;
    friend bool operator==(const Reference&, const Reference&) = default;
};
struct Bitfield {
    std::uint8_t size = 0;
    ByteOrder byte_order = ByteOrder::LittleEndian;
    friend bool operator==(const Bitfield&, const Bitfield&) = default;
};

struct Datatype {
    using Variant =
        std::variant<FixedPoint, FloatingPoint, String, Compound, Array, Enum, VarLen, Opaque, Reference, Bitfield>;

    Datatype() = default;
    // One converting constructor per variant (a constrained template would
    // ask itself whether a Datatype makes a Datatype).
    Datatype(FixedPoint v) : value(std::move(v)) {}
    Datatype(FloatingPoint v) : value(std::move(v)) {}
    Datatype(String v) : value(std::move(v)) {}
    Datatype(Compound v) : value(std::move(v)) {}
    Datatype(Array v) : value(std::move(v)) {}
    Datatype(Enum v) : value(std::move(v)) {}
    Datatype(VarLen v) : value(std::move(v)) {}
    Datatype(Opaque v) : value(std::move(v)) {}
    Datatype(Reference v) : value(std::move(v)) {}
    Datatype(Bitfield v) : value(std::move(v)) {}

    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }
    template <class V>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }

    Variant value;
    friend bool operator==(const Datatype&, const Datatype&) = default;
};

// The datatype as text for mismatch errors, e.g.
// FloatingPoint { size: 8, byte_order: LittleEndian }.
[[nodiscard]] std::string structural_text(const Datatype& datatype);

// Descriptions nest (compound members, array, enumeration and
// variable-length bases) at most this deep.
inline constexpr int kMaxNesting = 32;

// One complete description from the cursor's position, with the stored
// 32-bit size.
[[nodiscard]] Result<std::pair<Datatype, std::uint32_t>> parse_datatype_description(io::Cursor& cursor);
// The body of a datatype message of `size` bytes.
[[nodiscard]] Result<std::pair<Datatype, std::uint32_t>> parse(io::Cursor& cursor, std::uint64_t size);

}  // namespace heddle::messages::datatype
