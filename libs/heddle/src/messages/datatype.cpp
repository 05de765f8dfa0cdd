/*
 * Parses a binary datatype description into a tree of Datatype values and renders such a tree as
 * text. Both entry points go through parse_nested, which reads an 8-byte header, switches on the
 * class and calls itself for compound members and for enum, variable-length and array bases. Each
 * level returns its type together with the size from its header. The cursor is shared by the whole
 * recursion, so a branch must consume exactly its own properties or the sibling after it is read
 * from the wrong place. structural_text walks the finished tree the same way.
 */
#include "heddle/messages/datatype.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vorlant_base/overload.hpp"
#include "vorlant_base/text.hpp"

namespace heddle::messages::datatype {

using vorlant_base::fail;
using vorlant_base::Overload;

namespace {

const char* name_of(ByteOrder o) { return o == ByteOrder::BigEndian ? "BigEndian" : "LittleEndian"; }
const char* name_of(StringEncoding e) { return e == StringEncoding::Utf8 ? "Utf8" : "Ascii"; }
const char* name_of(StringPadding p) {
    switch (p) {
        case StringPadding::NullPad: return "NullPad";
        case StringPadding::SpacePad: return "SpacePad";
        default: return "NullTerminate";
    }
}
const char* name_of(ReferenceType r) { return r == ReferenceType::DatasetRegion ? "DatasetRegion" : "Object"; }

// Joins the items as [a, b, c]; an empty vector gives []. The callback turns one item into text
// and may itself recurse.
template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& item_text) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += item_text(items[i]);
    }
    return out + "]";
}

// The bytes a name field takes in the padded forms: the name and its NUL,
// rounded up to a multiple of 8.
Result<std::string> read_padded_name(io::Cursor& c) {
    const std::size_t start = c.pos;
    auto name = VORLANT_TRY(c.read_null_terminated_string());
    // The count includes the NUL, since the read stops after it. The name "abc" uses 4 bytes and
    // skips 4, while a 7-character name uses 8 and skips none.
    const std::size_t used = c.pos - start;
    const std::size_t padded = (used + 7) / 8 * 8;
    VORLANT_TRY(c.skip(padded - used));
    return name;
}

// The depth limit bounds the recursion, so crafted or damaged input can't exhaust the stack. The
// outermost type has depth 0 and depth kMaxNesting is still accepted.
Result<std::pair<Datatype, std::uint32_t>> parse_nested(io::Cursor& c, int depth) {
    if (depth > kMaxNesting) {
        return fail(Error::invalid_data(fmt::format("datatype nesting exceeds {} levels", kMaxNesting)));
    }
    const std::uint32_t word = VORLANT_TRY(c.read_u32_le());
    // The first word packs the class in bits 0 to 3, the version in bits 4 to 7 and class-specific
    // flags above them. For 0x00000810 that gives class 0, version 1 and bits 0x08, a signed
    // little-endian integer.
    const auto class_ = static_cast<std::uint8_t>(word & 0x0F);
    const auto version = static_cast<std::uint8_t>((word >> 4) & 0x0F);
    const std::uint32_t bits = word >> 8;
    const std::uint32_t size = VORLANT_TRY(c.read_u32_le());
    // This check lets the switch treat its default label as class 10.
    if (class_ > 10) return fail(Error(Error::UnsupportedDatatypeClass{class_}));
    const auto size8 = static_cast<std::uint8_t>(size & 0xFF);
    auto order = [](std::uint32_t b) { return (b & 1) ? ByteOrder::BigEndian : ByteOrder::LittleEndian; };
    switch (class_) {
        case 0: {
            FixedPoint f{size8, (bits & 0x08) != 0, order(bits)};
            const std::uint16_t offset = VORLANT_TRY(c.read_u16_le());
            const std::uint16_t precision = VORLANT_TRY(c.read_u16_le());
            // Kept only when the value does not fill its container.
            if (offset != 0 || precision < 8u * size8) {
                // A 12-bit value in a 2-byte container has precision 12 < 16, so both fields are
                // recorded; a full 16-bit value at offset 0 leaves them at their defaults.
                f.bit_offset = offset;
                f.precision = precision;
            }
            return std::pair{Datatype(f), size};
        }
        case 1: {
            // Bits 0 and 6 together are the VAX byte order, whose floats are
            // not IEEE patterns in either byte order: refused rather than
            // read as little-endian values.
            if ((bits & 0x01) && (bits & 0x40)) {
                return fail(Error::invalid_data("VAX-order floating-point datatype is not supported"));
            }
            // The twelve property bytes are not interpreted, but they must be consumed so that a
            // following sibling starts in the right place.
            VORLANT_TRY(c.skip(12));
            const auto o = ((bits & 0x01) && !(bits & 0x40)) ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
            return std::pair{Datatype(FloatingPoint{size8, o}), size};
        }
        case 2: {
            // Time values are kept as opaque bytes under a fixed tag, with the two property bytes
            // dropped.
            VORLANT_TRY(c.skip(2));
            return std::pair{Datatype(Opaque{size, "HDF5_TIME"}), size};
        }
        case 3: {
            String s;
            const std::uint32_t pad = bits & 0x0F;
            // Padding codes other than 1 and 2 fall back to NullTerminate instead of failing, just
            // as unknown encodings below fall back to Ascii.
            s.padding = pad == 1 ? StringPadding::NullPad : pad == 2 ? StringPadding::SpacePad : StringPadding::NullTerminate;
            s.encoding = ((bits >> 4) & 0x0F) == 1 ? StringEncoding::Utf8 : StringEncoding::Ascii;
            // A stored size of 0 stands for a variable-length string; the pair still returns that
            // 0 as the size.
            s.size = size == 0 ? StringSize::variable() : StringSize::make_fixed(size);
            return std::pair{Datatype(s), size};
        }
        case 4: {
            VORLANT_TRY(c.skip(4));
            return std::pair{Datatype(Bitfield{size8, order(bits)}), size};
        }
        case 5: {
            const std::uint32_t tag_len = bits & 0xFF;
            auto raw = VORLANT_TRY(c.read_bytes(tag_len));
            std::size_t n = raw.size();
            while (n > 0 && raw[n - 1] == 0) --n;
            // A tag that isn't valid UTF-8 is repaired rather than refused, unlike member names,
            // whose bad text fails the parse.
            std::string tag = io::lossy_utf8(raw.first(n));
            // The length counts the tag without its padding: a 5-byte tag is followed by 3 bytes
            // to skip, an 8-byte tag by none.
            VORLANT_TRY(c.skip((tag_len + 7) / 8 * 8 - tag_len));
            return std::pair{Datatype(Opaque{size, std::move(tag)}), size};
        }
        case 6: {
            const std::uint32_t count = bits & 0xFFFF;
            Compound comp;
            comp.size = size;
            // A member takes at least a one-byte name and an 8-byte
            // datatype header.
            comp.fields.reserve(std::min<std::size_t>(count, c.remaining() / 9));
            // From version 3 on, a member offset takes only as many bytes as the compound's size
            // needs: 1 for size 255, 2 for 256, 3 for 65536.
            const std::size_t offset_width = size < (1u << 8) ? 1 : size < (1u << 16) ? 2 : size < (1u << 24) ? 3 : 4;
            for (std::uint32_t i = 0; i < count; ++i) {
                CompoundField field;
                if (version >= 3) {
                    field.name = VORLANT_TRY(c.read_null_terminated_string());
                    field.byte_offset = static_cast<std::uint32_t>(VORLANT_TRY(c.read_uvar(offset_width)));
                } else {
                    field.name = VORLANT_TRY(read_padded_name(c));
                    field.byte_offset = VORLANT_TRY(c.read_u32_le());
                    // Version 1 has 28 further bytes between the member's offset and its datatype;
                    // later versions go straight on to the datatype.
                    if (version == 1) VORLANT_TRY(c.skip(28));
                }
                // Only the type is kept; the member's size from the pair is dropped. A failure at
                // any depth abandons the whole compound.
                field.datatype = VORLANT_TRY(parse_nested(c, depth + 1)).first;
                comp.fields.push_back(std::move(field));
            }
            return std::pair{Datatype(std::move(comp)), size};
        }
        case 7: {
            const auto ref = (bits & 0x0F) == 1 ? ReferenceType::DatasetRegion : ReferenceType::Object;
            return std::pair{Datatype(Reference{ref, size8}), size};
        }
        case 8: {
            const std::uint32_t count = bits & 0xFFFF;
            Enum e;
            // The base type comes first, then all the names, then all the values, which is why
            // names are gathered in their own vector and paired with values in a second loop.
            e.base = VORLANT_TRY(parse_nested(c, depth + 1)).first;
            std::vector<std::string> names;
            // A name takes at least its NUL byte, so there can't be more names than bytes left.
            names.reserve(std::min<std::size_t>(count, c.remaining()));
            for (std::uint32_t i = 0; i < count; ++i) {
                names.push_back(version >= 3 ? VORLANT_TRY(c.read_null_terminated_string())
                                             : VORLANT_TRY(read_padded_name(c)));
            }
            e.members.reserve(names.size());
            for (std::uint32_t i = 0; i < count; ++i) {
                // A value is as wide as the size in the enum's own header, not the one in its
                // base. Its bytes are stored in file order, so a reader needs the base's byte
                // order to interpret them.
                const auto v = VORLANT_TRY(c.read_bytes(size));
                e.members.push_back(EnumMember{std::move(names[i]), {v.begin(), v.end()}});
            }
            return std::pair{Datatype(std::move(e)), size};
        }
        case 9: {
            VarLen v;
            v.base = VORLANT_TRY(parse_nested(c, depth + 1)).first;
            v.size = size;
            return std::pair{Datatype(std::move(v)), size};
        }
        default: {  // 10, array
            Array a;
            const std::uint8_t rank = VORLANT_TRY(c.read_u8());
            // Versions before 3 put 3 bytes after the rank and another 4 per dimension after the
            // extents. With rank 2 that is 1 + 3 + 8 + 8 = 20 bytes before the base type.
            if (version < 3) VORLANT_TRY(c.skip(3));
            a.dims.reserve(rank);
            for (std::uint8_t i = 0; i < rank; ++i) a.dims.push_back(VORLANT_TRY(c.read_u32_le()));
            if (version < 3) VORLANT_TRY(c.skip(4 * std::uint64_t{rank}));
            // The base must be read last, because its description starts only after the dimension
            // data.
            a.base = VORLANT_TRY(parse_nested(c, depth + 1)).first;
            return std::pair{Datatype(std::move(a)), size};
        }
    }
}

}  // namespace

// Builds the text recursively, with nested types appearing inside their parent's braces. Doubled
// braces are fmt's escape for literal ones. Overload needs a handler for every alternative of the
// variant, so adding a datatype without one fails to compile.
std::string structural_text(const Datatype& datatype) {
    return std::visit(
        Overload{
            [](const FixedPoint& t) {
                // The two extra fields appear only for narrow integers, so an ordinary integer
                // prints in the shorter form.
                if (t.narrow()) {
                    return fmt::format(
                        "FixedPoint {{ size: {}, signed: {}, byte_order: {}, bit_offset: {}, precision: {} }}", t.size,
                        t.signed_, name_of(t.byte_order), t.bit_offset, t.precision);
                }
                return fmt::format("FixedPoint {{ size: {}, signed: {}, byte_order: {} }}", t.size, t.signed_,
                                   name_of(t.byte_order));
            },
            [](const FloatingPoint& t) {
                return fmt::format("FloatingPoint {{ size: {}, byte_order: {} }}", t.size, name_of(t.byte_order));
            },
            [](const String& t) {
                const std::string size = t.size.is_fixed() ? fmt::format("Fixed({})", t.size.fixed) : "Variable";
                return fmt::format("String {{ size: {}, encoding: {}, padding: {} }}", size, name_of(t.encoding),
                                   name_of(t.padding));
            },
            [](const Compound& t) {
                return fmt::format("Compound {{ size: {}, fields: {} }}", t.size,
                                   list_text(t.fields, [](const CompoundField& f) {
                                       return fmt::format(
                                           "CompoundField {{ name: {}, byte_offset: {}, datatype: {} }}",
                                           vorlant_base::debug_quoted(f.name), f.byte_offset,
                                           structural_text(*f.datatype));
                                   }));
            },
            [](const Array& t) {
                return fmt::format("Array {{ base: {}, dims: {} }}", structural_text(*t.base),
                                   list_text(t.dims, [](std::uint64_t d) { return std::to_string(d); }));
            },
            [](const Enum& t) {
                return fmt::format(
                    "Enum {{ base: {}, members: {} }}", structural_text(*t.base),
                    list_text(t.members, [](const EnumMember& m) {
                        return fmt::format("EnumMember {{ name: {}, value: {} }}", vorlant_base::debug_quoted(m.name),
                                           list_text(m.value, [](std::uint8_t b) { return std::to_string(b); }));
                    }));
            },
            [](const VarLen& t) { return fmt::format("VarLen {{ base: {}, size: {} }}", structural_text(*t.base), t.size); },
            [](const Opaque& t) {
                return fmt::format("Opaque {{ size: {}, tag: {} }}", t.size, vorlant_base::debug_quoted(t.tag));
            },
            [](const Reference& t) {
                return fmt::format("Reference {{ ref_type: {}, size: {} }}", name_of(t.ref_type), t.size);
            },
            [](const Bitfield& t) {
                return fmt::format("Bitfield {{ size: {}, byte_order: {} }}", t.size, name_of(t.byte_order));
            },
        },
        datatype.value);
}

// Leaves the cursor directly after the description, for callers that have no enclosing size to
// skip to.
Result<std::pair<Datatype, std::uint32_t>> parse_datatype_description(io::Cursor& cursor) {
    return parse_nested(cursor, 0);
}

Result<std::pair<Datatype, std::uint32_t>> parse(io::Cursor& cursor, std::uint64_t size) {
    const std::size_t start = cursor.pos;
    auto result = VORLANT_TRY(parse_nested(cursor, 0));
    const std::size_t used = cursor.pos - start;
    // Steps over padding or unread bytes up to the given size: a description of 12 bytes in a
    // 16-byte field skips 4. If parsing used `size` bytes or more, the cursor stays where it
    // ended.
    if (used < size) VORLANT_TRY(cursor.skip(size - used));
    return result;
}

}  // namespace heddle::messages::datatype
