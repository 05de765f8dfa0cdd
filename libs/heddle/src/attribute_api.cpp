/*
 * Gathers the attributes of an object and decodes their values into numbers and text.
 * collect_attribute_messages_storage joins the messages held in the object header with those kept
 * in a fractal heap and found through a version 2 B-tree. attribute_from_message then turns one
 * message into an Attribute, resolving a lone variable-length string while the storage is still at
 * hand. The read methods work afterwards on raw_data, datatype and shape alone, so what raw_data
 * holds was settled in that earlier step. Text passes a UTF-8 check before it is returned.
 */
#include "heddle/attribute_api.hpp"

#include <algorithm>

#include "heddle/btree_v2.hpp"
#include "heddle/fractal_heap.hpp"
#include "heddle/io.hpp"

namespace heddle::attribute_api {

using namespace messages::datatype;
using messages::AttributeMessage;
using vorlant_base::fail;

namespace {

// The base type decides: a variable-length type over one-byte integers counts as text, whatever
// their sign, and one over wider integers or other types does not. attribute_from_message and
// Attribute::read_string both rely on this test, so they must keep agreeing on it.
bool is_vlen_string(const Datatype& dt) {
    const auto* v = dt.get_if<VarLen>();
    if (v == nullptr) return false;
    const auto* base = v->base->get_if<FixedPoint>();
    return base != nullptr && base->size == 1;
}

// Without a NUL, find returns the end and the whole input is kept. The result is a view into the
// caller's bytes and lives no longer than they do.
std::span<const std::uint8_t> before_nul(std::span<const std::uint8_t> bytes) {
    const auto it = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes.first(static_cast<std::size_t>(it - bytes.begin()));
}

// An empty message from utf8_error means valid text; otherwise the message becomes part of the
// error. The bytes are copied, so the string does not depend on the input span.
Result<std::string> utf8_text(std::span<const std::uint8_t> bytes) {
    if (auto why = io::utf8_error(bytes); !why.empty()) {
        return fail(Error::invalid_data("invalid string data: " + why));
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Valid UTF-8 without control characters other than tab, line feed and
// carriage return (code points 0-8, 11, 12, 14-31 and 127-159 disqualify).
bool clean_text(std::span<const std::uint8_t> bytes) {
    // The loop below relies on this check: in valid UTF-8 the byte C2 occurs only as the first of
    // a two-byte sequence, so looking at one following byte is enough to find the upper control
    // characters.
    if (!io::utf8_error(bytes).empty()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t b = bytes[i];
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
        if (b == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < bytes.size() && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9F) return false;
    }
    return true;
}

// The dense attributes through one index: its records, or an error.
Result<std::vector<btree_v2::BTreeV2Record>> index_records(const storage::Storage& storage, std::uint64_t address,
                                                           std::uint8_t o, std::uint8_t l) {
    // Empty dimensions and no bounds switch off the chunk filter of the B-tree reader, so each
    // record comes back.
    const auto header = VORLANT_TRY(btree_v2::BTreeV2Header::parse_at_storage(storage, address, o, l));
    return btree_v2::collect_btree_v2_records_storage(storage, header, o, l, {}, std::nullopt);
}

}  // namespace

// The product of the dimensions, held at UINT64_MAX instead of wrapping. An empty shape gives 1,
// the single element of a scalar, and {3, 4} gives 12. A zero returns 0 even after the product has
// saturated, because the loop goes on through the remaining dimensions.
std::uint64_t Attribute::element_count() const noexcept {
    std::uint64_t n = 1;
    for (const auto d : shape) {
        if (d == 0) return 0;
        n = n > UINT64_MAX / d ? UINT64_MAX : n * d;
    }
    return n;
}

// Null-terminated text ends at its first NUL, and what follows is neither returned nor checked.
// The other paddings lose only their trailing fill bytes: null-padded "a\0b\0\0" keeps its inner
// NUL and becomes three bytes long. The UTF-8 check comes after the cut, so stale bytes behind a
// terminator cannot make it fail.
Result<std::string> decode_string(std::span<const std::uint8_t> bytes, StringPadding padding) {
    std::span<const std::uint8_t> text = bytes;
    if (padding == StringPadding::NullTerminate) {
        text = before_nul(bytes);
    } else {
        const std::uint8_t strip = padding == StringPadding::NullPad ? 0 : ' ';
        std::size_t n = bytes.size();
        while (n > 0 && bytes[n - 1] == strip) --n;
        text = bytes.first(n);
    }
    return utf8_text(text);
}

// The stored size and sign choose the C++ type, and the value is widened to double from there. A
// double holds integers exactly up to 2^53, so larger 64-bit values may be rounded. Other integer
// and float sizes, and other classes of datatype, give a TypeMismatch.
Result<double> Attribute::read_as_f64() const {
    const std::span<const std::uint8_t> bytes(raw_data);
    if (const auto* f = datatype.get_if<FixedPoint>()) {
        switch (f->size) {
            case 1: return f->signed_ ? double(VORLANT_TRY(datatype_api::H5Type<std::int8_t>::from_bytes(bytes, datatype)))
                                      : double(VORLANT_TRY(datatype_api::H5Type<std::uint8_t>::from_bytes(bytes, datatype)));
            case 2: return f->signed_ ? double(VORLANT_TRY(datatype_api::H5Type<std::int16_t>::from_bytes(bytes, datatype)))
                                      : double(VORLANT_TRY(datatype_api::H5Type<std::uint16_t>::from_bytes(bytes, datatype)));
            case 4: return f->signed_ ? double(VORLANT_TRY(datatype_api::H5Type<std::int32_t>::from_bytes(bytes, datatype)))
                                      : double(VORLANT_TRY(datatype_api::H5Type<std::uint32_t>::from_bytes(bytes, datatype)));
            case 8: return f->signed_ ? double(VORLANT_TRY(datatype_api::H5Type<std::int64_t>::from_bytes(bytes, datatype)))
                                      : double(VORLANT_TRY(datatype_api::H5Type<std::uint64_t>::from_bytes(bytes, datatype)));
            default:
                return fail(Error(Error::TypeMismatch{"numeric", fmt::format("FixedPoint(size={})", f->size)}));
        }
    }
    if (const auto* f = datatype.get_if<FloatingPoint>()) {
        if (f->size == 4) return double(VORLANT_TRY(datatype_api::H5Type<float>::from_bytes(bytes, datatype)));
        if (f->size == 8) return VORLANT_TRY(datatype_api::H5Type<double>::from_bytes(bytes, datatype));
        return fail(Error(Error::TypeMismatch{"f32 or f64", fmt::format("FloatingPoint(size={})", f->size)}));
    }
    return fail(Error(Error::TypeMismatch{"numeric", structural_text(datatype)}));
}

// Three cases by datatype: a fixed-size string is cut to its declared size, a String without fixed
// size is tried as plain text first, and a variable-length string is read from the bytes that
// attribute_from_message resolved. Anything else is a TypeMismatch.
Result<std::string> Attribute::read_string() const {
    const std::span<const std::uint8_t> bytes(raw_data);
    if (const auto* s = datatype.get_if<String>()) {
        if (s->size.is_fixed()) {
            // The minimum guards the call to first, which requires a count no larger than the
            // span, when raw_data is shorter than the declared size.
            return decode_string(bytes.first(std::min<std::size_t>(s->size.fixed, bytes.size())), s->padding);
        }
        if (bytes.size() < 12) return decode_string(bytes, s->padding);
        const auto candidate = s->padding == StringPadding::NullTerminate ? before_nul(bytes) : bytes;
        // clean_text refuses NUL bytes, so a null-padded value with fill left in it does not
        // return here but goes on to decode_string, which strips the fill.
        if (clean_text(candidate)) return std::string(reinterpret_cast<const char*>(candidate.data()), candidate.size());
        return decode_string(bytes, s->padding);
    }
    if (is_vlen_string(datatype)) {
        // Only a single string is resolved from the global heap; several
        // are descriptors, whose first byte is a length, not text.
        if (const std::uint64_t n = element_count(); n != 1) {
            return fail(Error(Error::TypeMismatch{"one string", fmt::format("{} variable-length strings", n)}));
        }
        return utf8_text(before_nul(bytes));
    }
    return fail(Error(Error::TypeMismatch{"String", structural_text(datatype)}));
}

// Splits raw_data into slots of the declared size and decodes each on its own; one slot with
// invalid UTF-8 fails the whole call. With size 4 and 10 bytes for three elements, the slots are
// 0-4, 4-8 and 8-10, the last one short.
Result<std::vector<std::string>> Attribute::read_strings() const {
    const auto* s = datatype.get_if<String>();
    if (s == nullptr || !s->size.is_fixed()) {
        return fail(Error(Error::TypeMismatch{"String array", structural_text(datatype)}));
    }
    const std::uint64_t n = element_count();
    const std::size_t size = s->size.fixed;
    std::vector<std::string> out;
    if (size == 0) {
        // Slots of size zero cannot be counted from the data, so the shape gives the number of
        // empty strings. The cap keeps a huge shape from allocating at will: 3 bytes of data allow
        // at most 4 strings.
        if (!raw_data.empty()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, raw_data.size() + 1)));
        return out;
    }
    // Both limits matter: the shape bounds the number of strings, and the data bounds the offset,
    // so missing elements are left out rather than returned as empty strings.
    for (std::uint64_t k = 0; k < n && k * size < raw_data.size(); ++k) {
        const std::size_t from = static_cast<std::size_t>(k * size);
        const std::size_t to = std::min(from + size, raw_data.size());
        out.push_back(VORLANT_TRY(decode_string(std::span<const std::uint8_t>(raw_data).subspan(from, to - from), s->padding)));
    }
    return out;
}

// Header attributes come first in the result, followed by the dense ones in the order of the index
// used. A heap that cannot be parsed or is not supported fails the call, while an index that
// cannot be read, or a single unreadable object, only leaves attributes out.
Result<std::vector<AttributeMessage>> collect_attribute_messages_storage(
    std::span<const messages::HdfMessage> header_messages, const storage::Storage& storage, std::uint8_t o,
    std::uint8_t l) {
    std::vector<AttributeMessage> out;
    const messages::AttributeInfoMessage* info = nullptr;
    for (const auto& m : header_messages) {
        if (const auto* a = m.get_if<AttributeMessage>()) out.push_back(*a);
        // With several info messages the last one counts. The pointer refers into header_messages,
        // which must stay alive through the call.
        if (const auto* i = m.get_if<messages::AttributeInfoMessage>()) info = i;
    }
    if (info == nullptr || io::is_undefined_address(info->fractal_heap_address, o)) return out;
    const auto heap = VORLANT_TRY(fractal_heap::FractalHeap::parse_at_storage(storage, info->fractal_heap_address, o, l));
    VORLANT_TRY(fractal_heap::FractalHeap::check_supported(heap));

    std::optional<std::vector<btree_v2::BTreeV2Record>> records;
    if (!io::is_undefined_address(info->name_index_address, o)) {
        // The error of a failed index is dropped and records stays empty, which lets the
        // creation-order index below take over. An index that reads well but holds no records is a
        // success and prevents that second try.
        if (auto r = index_records(storage, info->name_index_address, o, l)) records = std::move(*r);
    }
    if (!records && info->creation_order_index_address &&
        !io::is_undefined_address(*info->creation_order_index_address, o)) {
        if (auto r = index_records(storage, *info->creation_order_index_address, o, l)) records = std::move(*r);
    }
    if (!records) return out;
    fractal_heap::HeapObjectReader objects(heap, storage, o, l);
    for (const auto& record : *records) {
        const std::vector<std::uint8_t>* id = nullptr;
        if (const auto* r = std::get_if<btree_v2::AttributeName>(&record)) id = &r->heap_id;
        else if (const auto* c = std::get_if<btree_v2::AttributeCreationOrder>(&record)) id = &c->heap_id;
        // Records of other types carry no attribute heap id.
        if (id == nullptr) continue;
        // Managed objects, and huge ones (attributes larger than the heap's
        // largest managed object) through the heap's own B-tree.
        auto bytes = objects.get(*id);
        if (!bytes) continue;
        io::Cursor c(*bytes);
        auto message = messages::attribute::parse(c, l, bytes->size());
        if (!message) continue;
        out.push_back(std::move(*message));
    }
    return out;
}

// A null dataspace gets shape {0}, so element_count is 0, and a scalar gets an empty shape, so it
// is 1.
Attribute attribute_from_message(const AttributeMessage& message, const storage::Storage& storage, std::uint8_t o,
                                 std::uint8_t l) {
    Attribute a;
    a.name = message.name;
    a.datatype = message.datatype;
    const auto& space = message.dataspace;
    if (space.kind == messages::dataspace::DataspaceKind::Null) a.shape = {0};
    else if (space.kind == messages::dataspace::DataspaceKind::Scalar) a.shape = {};
    else a.shape = space.dims;
    bool single = false;
    if (space.kind == messages::dataspace::DataspaceKind::Scalar) {
        single = true;
    } else if (space.kind == messages::dataspace::DataspaceKind::Simple && !space.dims.empty()) {
        // all_of is true for an empty list, hence the test for empty dims before it. Shapes such
        // as {1} and {1, 1} count as single, like a scalar.
        single = std::all_of(space.dims.begin(), space.dims.end(), [](std::uint64_t d) { return d == 1; });
    }
    if (single && is_vlen_string(message.datatype)) {
        if (auto resolved = resolve_vlen_bytes_storage(message.raw_data, storage, o, l)) {
            a.raw_data = std::move(*resolved);
            return a;
        }
    }
    // Reached for all other values, and also when the heap lookup fails: the attribute then keeps
    // the bytes of its message, and the error is not passed on.
    a.raw_data = message.raw_data;
    return a;
}

}  // namespace heddle::attribute_api
