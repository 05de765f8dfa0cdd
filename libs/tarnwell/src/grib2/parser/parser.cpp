// The message scan and the section walk.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "parser_internal.hpp"
#include "tarnwell/grib2/parser.hpp"

namespace tarnwell::grib2::parser {

using vorlant_base::fail;
using vorlant_base::Result;

namespace {

// Turns a buffer of concatenated GRIB2 messages into a flat list of fields. scan_messages locates
// messages through next_message and hands their bounds to a callback: parse_buffer walks the
// sections, message_ranges only records the extent. walk_sections dispatches on the section
// number, and the section parsers leave what they read in one MessageState. A field has no end
// marker of its own, so section 4 makes it pending, sections 5 to 7 fill it in, and the next
// section 3 or 4, or the end of the message, pushes it out. The first error replaces the whole
// result.
constexpr std::size_t kSection0Length = 16;

// Everything a message carries from one section to the next.
struct MessageState {
    std::uint8_t discipline = 0;
    DateTime reference_time;
    std::uint16_t centre = kMissingCentre;
    std::uint8_t local_tables_version = 0;
    GridDefinition grid;
    std::optional<ProductDefinition> product;  // pending until the field completes
    DataRepresentation data_representation;
    std::optional<std::vector<bool>> bitmap;
    std::optional<std::vector<bool>> previous_bitmap;  // reused by indicator 254
    std::vector<std::uint8_t> data;
    // False: bitmaps and data sections are walked over, not kept.
    bool keep_payload = true;

    // Does nothing unless a section 4 has been read since the last field, so callers may call it
    // at every point where a field could end.
    void complete_field(std::vector<Grib2Message>& out) {
        if (!product) return;
        // The grid is copied, not moved, because later fields of the message may rely on it
        // without a new section 3. The product, packing, bitmap and data belong to this field
        // alone.
        out.push_back(Grib2Message{discipline, reference_time, grid, std::move(*product),
                                   std::move(data_representation), std::move(bitmap), std::move(data), centre,
                                   local_tables_version});
        // A moved-from optional still holds a value, so without this reset the next call would
        // push the same field again.
        product.reset();
        data_representation = DataRepresentation{};
        // As with the product, moving the bitmap out does not empty the optional; a following
        // field without a section 6 would otherwise seem to have one. previous_bitmap is left
        // alone so that indicator 254 can still reach it.
        bitmap.reset();
        data.clear();
    }
};

// Offsets here count from 0 while the GRIB2 tables count octets from 1: the year at offset 12 is
// octets 13 and 14. The state is written only once the date and time have passed their checks.
Result<void, GribError> parse_section1(Bytes s, MessageState& m) {
    if (s.size() < 19) return fail(GribError::parse("Section 1 too short"));
    const unsigned year = VORLANT_TRY(read_u16(s, 12));
    const unsigned month = VORLANT_TRY(read_u8(s, 14));
    const unsigned day = VORLANT_TRY(read_u8(s, 15));
    const unsigned hour = VORLANT_TRY(read_u8(s, 16));
    const unsigned minute = VORLANT_TRY(read_u8(s, 17));
    const unsigned second = VORLANT_TRY(read_u8(s, 18));
    if (!detail::valid_date(year, month, day)) {
        return fail(GribError::parse(fmt::format("Invalid date: {}-{}-{}", year, month, day)));
    }
    if (!detail::valid_time(hour, minute, second)) {
        return fail(GribError::parse(fmt::format("Invalid time: {}:{}:{}", hour, minute, second)));
    }
    m.centre = VORLANT_TRY(read_u16(s, 5));
    m.local_tables_version = VORLANT_TRY(read_u8(s, 10));
    m.reference_time = DateTime{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                                static_cast<std::uint8_t>(day),  static_cast<std::uint8_t>(hour),
                                static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second)};
    return {};
}

// Reads the size and template number, then lets the template's reader fill the rest of a local
// grid. The grid replaces the one in the state only when all of that has succeeded.
Result<void, GribError> parse_section3(Bytes s, MessageState& m, std::vector<Grib2Message>& out) {
    // A grid applies to the fields that follow it: a message that changes
    // its grid between fields completes the pending field on the old one.
    m.complete_field(out);
    if (s.size() < 14) return fail(GribError::parse("Section 3 too short"));
    GridDefinition g;
    g.num_points = VORLANT_TRY(read_u32(s, 6));
    g.template_number = VORLANT_TRY(read_u16(s, 12));
    if (s.size() > 14) g.shape_of_earth = VORLANT_TRY(read_u8(s, 14));
    // This has to run before the template switch, since template 90 scales its camera distance by
    // the semi-major axis set here. The call reads up to octet 30, hence the length test.
    if (s.size() >= 30) detail::read_earth_shape(s, g);
    switch (g.template_number) {
        case 0: VORLANT_TRY(parse_grid_template_0(s, g)); break;
        case 1: VORLANT_TRY(parse_grid_template_1(s, g)); break;
        case 10: VORLANT_TRY(parse_grid_template_10(s, g)); break;
        case 20: VORLANT_TRY(parse_grid_template_20(s, g)); break;
        case 30: VORLANT_TRY(parse_grid_template_30(s, g)); break;
        case 40: VORLANT_TRY(parse_grid_template_40(s, g)); break;
        case 90: VORLANT_TRY(parse_grid_template_90(s, g)); break;
        default:
            // Other grids keep only their size; they have no coordinates here.
            if (s.size() >= 38) {
                g.nx = VORLANT_TRY(read_u32(s, 30));
                g.ny = VORLANT_TRY(read_u32(s, 34));
            }
            break;
    }
    m.grid = std::move(g);
    return {};
}

Result<void, GribError> parse_section4(Bytes s, MessageState& m, std::vector<Grib2Message>& out) {
    // A message that repeats sections 4 to 7 holds one field per repetition.
    m.complete_field(out);
    if (s.size() < 11) return fail(GribError::parse("Section 4 too short"));
    ProductDefinition p;
    p.template_number = VORLANT_TRY(read_u16(s, 7));
    // A shorter section leaves these fields at their defaults instead of failing, so the field is
    // still delivered with its template number.
    if (s.size() >= 28) {
        p.parameter_category = s[9];
        p.parameter_number = s[10];
        p.generating_process = s[11];
        p.time_unit = s[17];
        p.forecast_time = VORLANT_TRY(read_u32(s, 18));
        p.first_surface_type = s[22];
        // The surface value is a scale factor octet followed by a 32-bit integer: factor 1 and
        // value 20 give 2.0.
        p.first_surface_value = detail::scaled_value(s[23], VORLANT_TRY(read_u32(s, 24)));
    }
    if (s.size() >= 29) p.second_surface_type = s[28];
    // Counts from 1 like the GRIB2 tables, unlike the plain indexing above: octet(35) is s[34]. It
    // checks nothing, so each use needs its own length test.
    const auto octet = [&](std::size_t n) { return s[n - 1]; };
    switch (p.template_number) {
        case 1:
        case 11:
            if (s.size() >= 37) {
                p.ensemble_type = octet(35);
                p.perturbation_number = octet(36);
                p.ensemble_size = octet(37);
            }
            // The last argument is the octet where the end of the interval starts. It is 35 in
            // template 8 and moves back by what the template inserts before it: three ensemble
            // octets here give 38, two in template 12 give 37, one percentile octet in template 10
            // gives 36.
            if (p.template_number == 11) parse_pdt_statistical_fields(s, p, 38);
            break;
        case 2:
        case 12:
            if (s.size() >= 36) {
                p.derived_forecast = octet(35);
                p.ensemble_size = octet(36);
            }
            if (p.template_number == 12) parse_pdt_statistical_fields(s, p, 37);
            break;
        case 5: parse_pdt_probability_fields(s, p); break;
        case 6:
        case 10:
            if (s.size() >= 35) p.percentile = octet(35);
            if (p.template_number == 10) parse_pdt_statistical_fields(s, p, 36);
            break;
        case 8: parse_pdt_statistical_fields(s, p, 35); break;
        case 9:
            parse_pdt_probability_fields(s, p);
            // The probability block fills octets 35 to 47, so the interval starts at 48.
            parse_pdt_statistical_fields(s, p, 48);
            break;
        default: break;
    }
    // From here the field is pending. It is pushed out only after sections 5 to 7 have had their
    // chance to add to the state.
    m.product = std::move(p);
    return {};
}

Result<void, GribError> parse_section5(Bytes s, MessageState& m) {
    if (s.size() < 12) return fail(GribError::parse("Section 5 too short"));
    DataRepresentation d;
    d.num_points = VORLANT_TRY(read_u32(s, 5));
    d.template_number = VORLANT_TRY(read_u16(s, 9));
    // Templates 0, 40, 41 and 51 are read alike because only their common first 20 octets are
    // used; the others add fields after those, except 4, which has a layout of its own.
    switch (d.template_number) {
        case 0:
        case 40:
        case 41:
        case 51: VORLANT_TRY(parse_drtemplate_simple(s, d)); break;
        case 2: VORLANT_TRY(parse_drtemplate_complex(s, d)); break;
        case 3: VORLANT_TRY(parse_drtemplate_complex_spatial(s, d)); break;
        case 4: VORLANT_TRY(detail::parse_drtemplate_ieee(s, d)); break;
        case 42: VORLANT_TRY(parse_drtemplate_ccsds(s, d)); break;
        case 50:
            // The member pointer names the field that receives the extra float, so templates 50
            // and 61 share one reader.
            VORLANT_TRY(detail::parse_drtemplate_trailing_float(s, d, &DataRepresentation::real_part_00));
            break;
        case 61:
            VORLANT_TRY(detail::parse_drtemplate_trailing_float(s, d, &DataRepresentation::preprocessing_parameter));
            break;
        default:
            // Unknown templates are refused when unpacked, not here. (Run
            // length packing, 5.200, is one of them: its section is shorter
            // than 20 octets when it lists few levels.)
            if (s.size() >= 20) VORLANT_TRY(parse_drtemplate_simple(s, d));
            break;
    }
    m.data_representation = d;
    return {};
}

Result<void, GribError> parse_section6(Bytes s, MessageState& m) {
    // walk_sections has already refused lengths below 5, so 5 is the one length left at which the
    // indicator in s[5] would lie outside the section.
    if (s.size() == 5) return fail(GribError::parse("Section 6 too short"));
    switch (s[5]) {
        case 0: {
            // The size is a whole number of octets, so the bitmap can be longer than the grid: 10
            // points take 2 octets and give 16 flags, the last 6 being padding.
            std::vector<bool> bits((s.size() - 6) * 8);
            std::size_t k = 0;
            for (std::size_t i = 6; i < s.size(); ++i) {
                const std::uint8_t octet = s[i];
                // The highest bit comes first: 0xA0 gives 1, 0, 1 and then five zeros.
                for (int b = 7; b >= 0; --b) bits[k++] = (octet >> b) & 1u;
            }
            // This is a copy because complete_field moves the bitmap into the finished field,
            // while a later section 6 may ask for it again.
            m.previous_bitmap = bits;
            m.bitmap = std::move(bits);
            break;
        }
        case 254: m.bitmap = m.previous_bitmap; break;
        default: m.bitmap.reset(); break;
    }
    return {};
}

// Walks the sections of the message in [start + 16, end).
Result<void, GribError> walk_sections(Bytes buffer, std::size_t start, std::size_t end, MessageState& m,
                                      std::vector<Grib2Message>& out) {
    std::size_t p = start + kSection0Length;
    while (p < end) {
        if (p + 4 <= end && std::memcmp(buffer.data() + p, "7777", 4) == 0) {
            // A length that runs past the end section swallows what follows
            // (the next message, whose fields would vanish without a word).
            if (p + 4 != end) {
                return fail(GribError::parse(fmt::format(
                    "Message at offset {} states a length of {} bytes, but its end section closes it after {}", start,
                    end - start, p + 4 - start)));
            }
            break;
        }
        // A section header is a 4-octet length and a 1-octet number. The test is against the end
        // of the message, not of the buffer, so a header cannot borrow octets from the next
        // message.
        if (p + 5 > end) return fail(GribError::parse("Truncated section header"));
        const std::uint32_t length = VORLANT_TRY(read_u32(buffer, p));
        const std::uint8_t number = VORLANT_TRY(read_u8(buffer, p + 4));
        // The length includes the 5 header octets. A length of 0 would keep p in place for ever,
        // and end - p cannot wrap because the loop runs only while p < end.
        if (length < 5 || length > end - p) {
            return fail(GribError::parse(fmt::format("Invalid section {} length: {} at offset {}", number, length, p)));
        }
        const Bytes s = buffer.subspan(p, length);
        switch (number) {
            case 1: VORLANT_TRY(parse_section1(s, m)); break;
            case 3: VORLANT_TRY(parse_section3(s, m, out)); break;
            case 4: VORLANT_TRY(parse_section4(s, m, out)); break;
            case 5: VORLANT_TRY(parse_section5(s, m)); break;
            case 6:
                if (m.keep_payload) VORLANT_TRY(parse_section6(s, m));
                else if (s.size() == 5) return fail(GribError::parse("Section 6 too short"));
                break;
            case 7:
                // The copy skips the 5 header octets and is left packed; the packing parameters
                // from section 5 travel with it in the finished field.
                if (m.keep_payload) m.data.assign(s.begin() + 5, s.end());
                break;
            default: break;
        }
        p += length;
    }
    // The last field has no later section 3 or 4 to complete it.
    m.complete_field(out);
    return {};
}

struct MessageAt {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The next message that starts at or after `pos`: nothing when no "GRIB"
// follows, else its bounds, or the error of a header that cannot be walked.
Result<std::optional<MessageAt>, GribError> next_message(Bytes bytes, std::size_t pos) {
    static constexpr std::uint8_t kMagic[4] = {'G', 'R', 'I', 'B'};
    // Searching, rather than expecting a message exactly at pos, steps over padding or bulletin
    // headers between messages.
    const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end(), kMagic, kMagic + 4);
    if (it == bytes.end()) return std::optional<MessageAt>{};
    const std::size_t start = static_cast<std::size_t>(it - bytes.begin());
    VORLANT_TRY(read_u8(bytes, start + 6));  // the discipline
    const std::uint8_t edition = VORLANT_TRY(read_u8(bytes, start + 7));
    if (edition != 2) return fail(GribError::parse(fmt::format("Unsupported GRIB edition: {}", edition)));
    const std::uint64_t total = VORLANT_TRY(read_u64(bytes, start + 8));
    // A length that cannot even hold section 0 would make the scan stand
    // still on this message.
    if (total < kSection0Length) {
        return fail(GribError::parse(fmt::format("Invalid message length: {} at offset {}", total, start)));
    }
    // The sum is taken in 128 bits because the length is a full 64-bit value from the message:
    // with a start of 16, a length of 2^64 - 1 would wrap to 15 and pass the test below.
    const unsigned __int128 end = static_cast<unsigned __int128>(start) + total;
    if (end > bytes.size()) {
        return fail(
            GribError::parse(fmt::format("Message extends beyond file: msg_end={}, file_len={}", end, bytes.size())));
    }
    return std::optional<MessageAt>{MessageAt{start, static_cast<std::size_t>(end)}};
}

// Calls `each` with every message of the buffer in order, as far as the
// first header error (returned) or the first error of `each`.
template <class F>
Result<void, GribError> scan_messages(Bytes bytes, F&& each) {
    // A buffer too small for section 0, an empty one included, yields no messages and no error.
    if (bytes.size() < kSection0Length) return {};
    std::size_t pos = 0;
    while (pos + 4 <= bytes.size()) {
        const std::optional<MessageAt> at = VORLANT_TRY(next_message(bytes, pos));
        if (!at) break;
        VORLANT_TRY(each(*at));
        pos = at->end;
        // Fewer than 16 octets after a message are taken as trailing bytes and ignored, even if
        // they begin with "GRIB".
        if (pos + kSection0Length > bytes.size()) break;
    }
    return {};
}

}  // namespace

namespace {

Result<Grib2File, GribError> parse_buffer(Bytes bytes, bool keep_payload) {
    Grib2File file;
    VORLANT_TRY(scan_messages(bytes, [&](const MessageAt& at) -> Result<void, GribError> {
        // The state is new for each message, so a grid or bitmap cannot carry over from the one
        // before.
        MessageState m;
        // Plain indexing is enough here: next_message has checked that the message holds at least
        // 16 octets and ends inside the buffer.
        m.discipline = bytes[at.start + 6];
        m.keep_payload = keep_payload;
        return walk_sections(bytes, at.start, at.end, m, file.messages);
    }));
    return file;
}

}  // namespace

Result<Grib2File, GribError> Grib2File::from_bytes(Bytes bytes) { return parse_buffer(bytes, true); }

// Fields come back with their grid, product and packing parameters but with no bitmap and no data.
Result<Grib2File, GribError> Grib2File::headers_from_bytes(Bytes bytes) { return parse_buffer(bytes, false); }

// The sections are not walked, so a message with a malformed section is still listed. The ranges
// are views into the given buffer, which has to outlive them.
Result<std::vector<Bytes>, GribError> Grib2File::message_ranges(Bytes bytes) {
    std::vector<Bytes> out;
    VORLANT_TRY(scan_messages(bytes, [&](const MessageAt& at) -> Result<void, GribError> {
        out.push_back(bytes.subspan(at.start, at.end - at.start));
        return {};
    }));
    return out;
}

}  // namespace tarnwell::grib2::parser
