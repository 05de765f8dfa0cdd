// Payload form of the hourly records (see hourly_records.hpp), in the
// compact record coder shared by the cache files.

#include "vorlant_products/windowed/hourly_records.hpp"

#include "vorlant_base/compact.hpp"

namespace vorlant_products::windowed_decoder {

namespace {

using vorlant_base::compact::list_size;
using vorlant_base::compact::Reader;
using vorlant_base::compact::Writer;

// The product read of a window: its code, member, derived code, percentile.
constexpr std::size_t kReadProductSize = 1 + 2 + 1 + 1;

// A writer whose buffer holds `head_room` zero bytes and room for `size`
// bytes in all, so that the record is written into one allocation.
Writer sized_writer(std::size_t head_room, std::size_t size) {
    // Reserving comes first: resizing first would allocate for the head room alone, and the
    // record's writes would then force a second allocation and a copy.
    std::vector<std::uint8_t> buffer;
    buffer.reserve(size);
    buffer.resize(head_room, 0);
    return Writer(std::move(buffer));
}

// Writes the window count, then for each window its hours, values and product read, and last the
// grid key. decode_windows reads the same sequence, so a change to one must be made in the other.
std::vector<std::uint8_t> encode_windows(const std::vector<WindowedFieldRecord>& windows, std::uint64_t grid_key,
                                         std::size_t head_room) {
    // The two eights are the window count in front and the grid key at the end; the 2 below is a
    // window's hours.
    std::size_t size = head_room + 8 + 8;
    for (const WindowedFieldRecord& w : windows) size += 2 + list_size<double>(w.values.size()) + kReadProductSize;
    Writer out = sized_writer(head_room, size);
    out.fixed<std::uint64_t>(windows.size());
    for (const WindowedFieldRecord& w : windows) {
        out.fixed(w.window_hours);
        out.list(w.values);
        out.fixed(static_cast<std::uint8_t>(w.read.product));
        out.fixed(w.read.member);
        out.fixed(w.read.derived_code);
        out.fixed(w.read.percentile);
    }
    out.fixed(grid_key);
    return std::move(out).take();
}

// Parses into locals and assigns the outputs only at the end, so a false return leaves the
// caller's record untouched.
bool decode_windows(std::span<const std::uint8_t> bytes, std::vector<WindowedFieldRecord>& out,
                    std::uint64_t& grid_key) {
    Reader in(bytes);
    // A window takes at least 2 + 8 + 5 = 15 bytes: with 100 bytes left, a count of 6 passes and 7
    // is refused. Dividing the remaining bytes, not multiplying the count, keeps a huge count from
    // overflowing. Zero windows are valid.
    const auto count = in.fixed<std::uint64_t>();
    // Each window takes at least its length and its value count: a count the
    // bytes cannot hold is refused before anything is reserved for it.
    if (!count || *count > in.remaining() / (2 + 8 + kReadProductSize)) return false;
    std::vector<WindowedFieldRecord> windows;
    windows.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto hours = in.fixed<std::uint16_t>();
        if (!hours) return false;
        auto values = in.list<double>();
        if (!values) return false;
        const auto product = in.fixed<std::uint8_t>();
        const auto member = in.fixed<std::uint16_t>();
        const auto derived_code = in.fixed<std::uint8_t>();
        const auto percentile = in.fixed<std::uint8_t>();
        // Probability serves as the highest accepted product code. An enumerator placed after it
        // would be written by encode_windows but refused here until this bound moves.
        if (!product || !member || !derived_code || !percentile ||
            *product > static_cast<std::uint8_t>(vorlant_core::FieldIdentity::Product::Probability)) {
            return false;
        }
        windows.push_back({*hours, *std::move(values),
                           {static_cast<vorlant_core::FieldIdentity::Product>(*product), *member, *derived_code,
                            *percentile}});
    }
    const auto key = in.fixed<std::uint64_t>();
    // Leftover bytes mean the payload was not written in this layout, so they fail the decode like
    // missing ones.
    if (!key || in.remaining() != 0) return false;
    out = std::move(windows);
    grid_key = *key;
    return true;
}

}  // namespace

// The three window records share one layout and the payload carries no mark of its type. The
// caller has to decode into the type it encoded.
std::vector<std::uint8_t> encode_payload(const HrrrApcpDecode& record, std::size_t head_room) {
    return encode_windows(record.windows, record.grid_key, head_room);
}
std::vector<std::uint8_t> encode_payload(const HrrrUhDecode& record, std::size_t head_room) {
    return encode_windows(record.windows, record.grid_key, head_room);
}
std::vector<std::uint8_t> encode_payload(const HrrrWind10mMaxDecode& record, std::size_t head_room) {
    return encode_windows(record.windows, record.grid_key, head_room);
}

// Writes the three optional lists in fixed order, then the grid key.
std::vector<std::uint8_t> encode_payload(const HrrrSurfaceSnapshotDecode& record, std::size_t head_room) {
    std::size_t size = head_room + 8;
    // Each list counts one byte for its presence, and an absent list nothing more; an empty but
    // present list still counts its length.
    for (const auto* list : {&record.t2_k, &record.rh2_pct, &record.td2_k}) {
        size += 1 + (*list ? list_size<double>((*list)->size()) : 0);
    }
    Writer out = sized_writer(head_room, size);
    out.optional_list(record.t2_k);
    out.optional_list(record.rh2_pct);
    out.optional_list(record.td2_k);
    out.fixed(record.grid_key);
    return std::move(out).take();
}

bool decode_payload(std::span<const std::uint8_t> bytes, HrrrApcpDecode& out) {
    return decode_windows(bytes, out.windows, out.grid_key);
}
bool decode_payload(std::span<const std::uint8_t> bytes, HrrrUhDecode& out) {
    return decode_windows(bytes, out.windows, out.grid_key);
}
bool decode_payload(std::span<const std::uint8_t> bytes, HrrrWind10mMaxDecode& out) {
    return decode_windows(bytes, out.windows, out.grid_key);
}

bool decode_payload(std::span<const std::uint8_t> bytes, HrrrSurfaceSnapshotDecode& out) {
    Reader in(bytes);
    // Two levels of optional meet here: the outer one is empty when the bytes cannot be read, the
    // inner one when the record simply lacks the field. Only the first is a failure.
    auto t = in.optional_list<double>();
    if (!t) return false;
    auto rh = in.optional_list<double>();
    if (!rh) return false;
    auto td = in.optional_list<double>();
    if (!td) return false;
    const auto key = in.fixed<std::uint64_t>();
    if (!key || in.remaining() != 0) return false;
    // Assigned as a whole after the last check, so a refused payload changes nothing in out.
    out = HrrrSurfaceSnapshotDecode{*std::move(t), *std::move(rh), *std::move(td), *key};
    return true;
}

}  // namespace vorlant_products::windowed_decoder
