/*
 * Type descriptions, variables and groups get their behaviour here: deep equality, byte size,
 * printed text, and lookup by slash-separated path. An element type can hold further types through
 * shared pointers, so equality, size and text recurse through the tree and treat a null link as a
 * legal state. Path lookup first strips outer slashes, then walks the groups down from the one it
 * was called on, and finally scans one member list by name. Results of a lookup are pointers into
 * the group tree, so they hold good just as long as the tree is neither changed nor destroyed.
 */
#include "nerrit/types.hpp"

#include <fmt/format.h>

#include "vorlant_base/overload.hpp"

namespace nerrit::types {

namespace {

// Compares by content, not by pointer: two separately built Int types are equal. Two nulls are
// equal through the first test, and a null never equals a type; the second test also keeps the
// dereference below from touching a null.
bool same_type(const std::shared_ptr<const NcType>& a, const std::shared_ptr<const NcType>& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        // Where plain char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the
        // control-character test below; the cast keeps it at 195, so it is copied through
        // unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string type_text(const std::shared_ptr<const NcType>& t) { return t ? t->text() : std::string("?"); }

}  // namespace

bool operator==(const NcCompoundField& a, const NcCompoundField& b) {
    return a.name == b.name && a.offset == b.offset && same_type(a.dtype, b.dtype);
}

bool operator==(const NcType& a, const NcType& b) {
    // Equal indices mean both sides hold the same alternative, so the std::get calls on b below
    // cannot throw.
    if (a.value.index() != b.value.index()) return false;
    if (const auto* x = std::get_if<NcType::Compound>(&a.value)) {
        const auto& y = std::get<NcType::Compound>(b.value);
        return x->size == y.size && x->fields == y.fields;
    }
    if (const auto* x = std::get_if<NcType::Opaque>(&a.value)) {
        const auto& y = std::get<NcType::Opaque>(b.value);
        return x->size == y.size && x->tag == y.tag;
    }
    if (const auto* x = std::get_if<NcType::Array>(&a.value)) {
        const auto& y = std::get<NcType::Array>(b.value);
        return same_type(x->base, y.base) && x->dims == y.dims;
    }
    if (const auto* x = std::get_if<NcType::VLen>(&a.value)) {
        return same_type(x->base, std::get<NcType::VLen>(b.value).base);
    }
    // The alternatives left over are compared by kind alone, so a matching index is enough.
    return true;
}

std::uint64_t NcType::size() const noexcept {
    // Cases are positions in the variant, in the order of the names table in text() for 0 to 11.
    // Reordering the alternatives means changing this switch and that table together.
    switch (value.index()) {
        case 0: case 1: case 6: return 1;
        case 2: case 7: return 2;
        case 3: case 4: case 8: return 4;
        case 5: case 9: case 10: case 11: case 15: return 8;
        case 12: return std::get<Compound>(value).size;
        case 13: return std::get<Opaque>(value).size;
        case 14: {
            const auto& a = std::get<Array>(value);
            // A null base makes the whole array size 0. With no dimensions the loop is skipped and
            // the size is that of one element.
            std::uint64_t s = a.base ? a.base->size() : 0;
            for (const auto d : a.dims) s *= d;  // wraps, as documented
            return s;
        }
        default: return 0;
    }
}

std::string NcType::text() const {
    static constexpr const char* names[] = {"Byte",  "Char",   "Short", "Int",   "Float", "Double",
                                            "UByte", "UShort", "UInt",  "Int64", "UInt64", "String"};
    // The first twelve alternatives print as a bare name taken by index; the visit below then
    // handles the composite ones, whose nested types are printed through type_text, with "?" for a
    // null.
    if (value.index() < 12) return names[value.index()];
    return std::visit(
        vorlant_base::Overload{
            [](const Compound& c) {
                std::string fields;
                for (std::size_t i = 0; i < c.fields.size(); ++i) {
                    if (i) fields += ", ";
                    fields += fmt::format("NcCompoundField {{ name: {}, offset: {}, dtype: {} }}",
                                          quoted(c.fields[i].name), c.fields[i].offset, type_text(c.fields[i].dtype));
                }
                return fmt::format("Compound {{ size: {}, fields: [{}] }}", c.size, fields);
            },
            [](const Opaque& o) { return fmt::format("Opaque {{ size: {}, tag: {} }}", o.size, quoted(o.tag)); },
            [](const Array& a) {
                return fmt::format("Array {{ base: {}, dims: [{}] }}", type_text(a.base), fmt::join(a.dims, ", "));
            },
            [](const VLen& v) { return fmt::format("VLen {{ base: {} }}", type_text(v.base)); },
            [](const auto&) { return std::string(); },
        },
        value);
}

// Each accepted code is one above its alternative's index: 1 gives Byte at 0, 11 gives UInt64 at
// 10. Code 0 and codes from 12 up yield nullopt, so String and the composite types cannot come
// from here.
std::optional<NcType> NcType::from_classic_code(std::uint32_t code) {
    switch (code) {
        case 1: return NcType{Byte{}};
        case 2: return NcType{Char{}};
        case 3: return NcType{Short{}};
        case 4: return NcType{Int{}};
        case 5: return NcType{Float{}};
        case 6: return NcType{Double{}};
        case 7: return NcType{UByte{}};
        case 8: return NcType{UShort{}};
        case 9: return NcType{UInt{}};
        case 10: return NcType{Int64{}};
        case 11: return NcType{UInt64{}};
        default: return std::nullopt;
    }
}

Result<std::uint64_t> NcVariable::checked_num_elements() const {
    std::uint64_t n = 1;
    for (const auto& d : dimensions) {
        // The check runs at each step, in dimension order, so an overflow is reported even if a
        // later dimension is 0. With no dimensions the count is 1, a scalar.
        if (__builtin_mul_overflow(n, d.size, &n)) return std::unexpected(Error::overflow("variable element count"));
    }
    return n;
}

std::vector<std::uint64_t> NcVariable::shape() const {
    std::vector<std::uint64_t> s;
    s.reserve(dimensions.size());
    for (const auto& d : dimensions) s.push_back(d.size);
    return s;
}

std::string_view trim_slashes(std::string_view path) noexcept {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

// Walks one component at a time and skips empty ones, so "a//b" equals "a/b" and an empty path
// returns this group. A missing component gives null.
const NcGroup* NcGroup::group_at(std::string_view path) const {
    const NcGroup* g = this;
    std::size_t at = 0;
    // Equality is allowed because after "a/" the position is 2, the length of the path; find then
    // returns npos, the component is empty, and the loop ends.
    while (at <= path.size()) {
        const auto slash = path.find('/', at);
        const auto comp = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (!comp.empty()) {
            const NcGroup* next = nullptr;
            for (const auto& c : g->groups) {
                if (c.name == comp) {
                    next = &c;
                    break;
                }
            }
            if (!next) return nullptr;
            g = next;
        }
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return g;
}

namespace {

// Splits at the last slash: "/a/b/x" is trimmed to "a/b/x", then group "a/b" is searched for item
// "x". The member pointer picks which list is scanned, and with duplicate names the first one
// wins.
template <class Item, class Member>
const Item* lookup(const NcGroup& root, std::string_view path, Member member) {
    path = trim_slashes(path);
    if (path.empty()) return nullptr;
    const auto slash = path.rfind('/');
    std::string_view item = path;
    const NcGroup* g = &root;
    if (slash != std::string_view::npos) {
        item = path.substr(slash + 1);
        g = root.group_at(trim_slashes(path.substr(0, slash)));
        if (!g) return nullptr;
    }
    for (const auto& x : g->*member) {
        if (x.name == item) return &x;
    }
    return nullptr;
}

}  // namespace

const NcVariable* NcGroup::variable(std::string_view path) const {
    return lookup<NcVariable>(*this, path, &NcGroup::variables);
}
const NcAttribute* NcGroup::attribute(std::string_view path) const {
    return lookup<NcAttribute>(*this, path, &NcGroup::attributes);
}
const NcDimension* NcGroup::dimension(std::string_view path) const {
    return lookup<NcDimension>(*this, path, &NcGroup::dimensions);
}

}  // namespace nerrit::types
