// Checked big-endian readers and the template readers of sections 3, 4 and 5.

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "../gaussian.hpp"
#include "parser_internal.hpp"
#include "tarnwell/grib2/parser.hpp"

namespace tarnwell::grib2::parser {

using vorlant_base::fail;

namespace {

// Decodes big-endian numbers and the template-specific parts of sections 3, 4 and 5 into the grid,
// product and data representation. Two kinds of access are used: the read_ functions check every
// access and take offsets from 0, while o8, o16, o32 and angle check nothing and take octet
// numbers from 1. A template reader therefore tests the section length before it touches an octet.
// Grid and packing readers report a short section as an error, whereas the product readers leave
// their fields unset. Readers for extended templates first call the reader of the part they share.
vorlant_base::Result<std::uint64_t, GribError> read_be(Bytes bytes, std::size_t offset, std::size_t width,
                                                       const char* name) {
    // The offset is compared first so that the subtraction cannot wrap; writing offset + width >
    // size could overflow for a huge offset.
    if (offset > bytes.size() || bytes.size() - offset < width) {
        return fail(GribError::parse(fmt::format("{}: offset {} out of range (len={})", name, offset, bytes.size())));
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes[offset + i];
    return v;
}

}  // namespace

vorlant_base::Result<std::uint8_t, GribError> read_u8(Bytes bytes, std::size_t offset) {
    return static_cast<std::uint8_t>(VORLANT_TRY(read_be(bytes, offset, 1, "read_u8")));
}

vorlant_base::Result<std::uint16_t, GribError> read_u16(Bytes bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(VORLANT_TRY(read_be(bytes, offset, 2, "read_u16")));
}

vorlant_base::Result<std::uint32_t, GribError> read_u32(Bytes bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(VORLANT_TRY(read_be(bytes, offset, 4, "read_u32")));
}

vorlant_base::Result<std::uint64_t, GribError> read_u64(Bytes bytes, std::size_t offset) {
    return read_be(bytes, offset, 8, "read_u64");
}

// The sign is the top bit, not two's complement: 0x80000005 reads as -5.
vorlant_base::Result<std::int32_t, GribError> read_signed_u32(Bytes bytes, std::size_t offset) {
    return detail::sign_magnitude_32(VORLANT_TRY(read_be(bytes, offset, 4, "read_u32")));
}

namespace detail {

// Masking off the sign bit keeps the magnitude at or below 2^31 - 1, so the negation cannot
// overflow. 0x80000000, a negative zero, gives 0.
std::int32_t sign_magnitude_32(std::uint64_t raw) {
    const auto magnitude = static_cast<std::int32_t>(raw & 0x7FFFFFFFu);
    return (raw & 0x80000000u) ? -magnitude : magnitude;
}

// The same rule in 16 bits, used for the binary and decimal scales: 0x8003 gives -3. The negation
// is done in int, hence the cast back.
std::int16_t sign_magnitude_16(std::uint16_t raw) {
    const auto magnitude = static_cast<std::int16_t>(raw & 0x7FFFu);
    return (raw & 0x8000u) ? static_cast<std::int16_t>(-magnitude) : magnitude;
}

// The caller has already assembled the bits from big-endian octets, so the result does not depend
// on the host's byte order: 0x3F800000 is 1.0.
float ieee_float(std::uint32_t bits) { return std::bit_cast<float>(bits); }

double scaled_value(std::uint8_t scale_factor, std::uint32_t value) {
    const int f = static_cast<std::int8_t>(scale_factor);
    // Both branches raise 10 to a non-negative power. Factor 2 with value 1250 gives 12.5; factor
    // 254 is -2, so value 3 gives 300.
    return f >= 0 ? static_cast<double>(value) / std::pow(10.0, f) : static_cast<double>(value) * std::pow(10.0, -f);
}

bool valid_date(unsigned year, unsigned month, unsigned day) {
    using namespace std::chrono;
    // ok() knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 does not.
    return year_month_day{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                          std::chrono::day{day}}
        .ok();
}

// Hour 24 and second 60 are refused, so midnight has to be given as hour 0.
bool valid_time(unsigned hour, unsigned minute, unsigned second) { return hour <= 23 && minute <= 59 && second <= 59; }

}  // namespace detail

namespace {

using detail::ieee_float;
using detail::sign_magnitude_16;
using detail::sign_magnitude_32;

// Octet `n` (1-based) of a section whose length has been checked.
std::uint8_t o8(Bytes s, std::size_t n) { return s[n - 1]; }
std::uint16_t o16(Bytes s, std::size_t n) { return static_cast<std::uint16_t>((s[n - 1] << 8) | s[n]); }
std::uint32_t o32(Bytes s, std::size_t n) {
    // Each octet is widened before the shift; a plain octet would be promoted to int, and shifting
    // it by 24 could reach the sign bit.
    return (std::uint32_t{s[n - 1]} << 24) | (std::uint32_t{s[n]} << 16) | (std::uint32_t{s[n + 1]} << 8) |
           std::uint32_t{s[n + 2]};
}
// For a unit of 1e-6, a stored 45500000 gives 45.5, and the same number with the top bit set gives
// -45.5.
double angle(Bytes s, std::size_t n, double unit) { return sign_magnitude_32(o32(s, n)) * unit; }

GribError too_short(const char* text) { return GribError::parse(text); }

// All bits set marks a 32-bit value as missing.
constexpr std::uint32_t kMissing32 = 0xFFFFFFFFu;

// Templates 0, 1 and 40 give angles in units of basic angle / subdivisions
// degrees; a zero (or missing) pair means micro-degrees.
double lat_lon_unit(Bytes s) {
    const std::uint32_t basic = o32(s, 39);
    const std::uint32_t subdivisions = o32(s, 43);
    // The zero test also keeps the division below from dividing by zero.
    if (basic == 0 || subdivisions == 0 || basic == kMissing32 || subdivisions == kMissing32) return 1e-6;
    // A basic angle of 1 with 1000 subdivisions gives 0.001, so a stored latitude of 45500 means
    // 45.5 degrees.
    return static_cast<double>(basic) / static_cast<double>(subdivisions);
}

// The fields that templates 0, 1 and 40 share.
void read_lat_lon_block(Bytes s, GridDefinition& g) {
    const double unit = lat_lon_unit(s);
    g.nx = o32(s, 31);
    g.ny = o32(s, 35);
    g.lat1 = angle(s, 47, unit);
    g.lon1 = angle(s, 51, unit);
    g.resolution_flags = o8(s, 55);
    g.lat2 = angle(s, 56, unit);
    g.lon2 = angle(s, 60, unit);
    // The increments are unsigned, so they are scaled directly instead of going through angle. For
    // template 40 the value at octet 68 is N, not an increment, and its reader replaces dy
    // afterwards.
    g.dx = o32(s, 64) * unit;
    g.dy = o32(s, 68) * unit;
    g.scanning_mode = o8(s, 72);
}

// A quasi-regular grid has Ni missing and lists the points of each row after
// the template, in entries of as many octets as octet 11 says (WAFS grids
// use 1, most others 2); 0 means there is no list.
void read_row_list(Bytes s, GridDefinition& g) {
    // This relies on nx and ny, so read_lat_lon_block has to run first. An ordinary nx leaves the
    // grid regular.
    if (g.nx != 0xFFFFFFFEu && g.nx != kMissing32) return;
    g.is_reduced = true;
    const unsigned width = o8(s, 11);
    // The product is formed in 64 bits since ny can be any 32-bit value. The test also bounds the
    // allocation below by the size of the section: 94 rows of 2 octets need 260 octets. If the
    // list is absent or cut short, the grid stays marked as reduced with points_per_row untouched.
    if (width == 0 || width > 4 || s.size() < 72 + width * static_cast<std::uint64_t>(g.ny)) return;
    std::vector<std::uint32_t> rows(g.ny);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::uint32_t count = 0;
        // The list starts at octet 73, which is s[72]. Entries are big-endian: with a width of 2,
        // octets 0x01 0x40 give 320 points.
        for (std::size_t k = 0; k < width; ++k) count = (count << 8) | s[72 + width * i + k];
        rows[i] = count;
    }
    g.points_per_row = std::move(rows);
}

}  // namespace

GridResult parse_grid_template_0(Bytes s, GridDefinition& g) {
    // Octet 72, the scanning mode, is the last one the shared block reads.
    if (s.size() < 72) return fail(too_short("Section 3 template 0 too short"));
    read_lat_lon_block(s, g);
    // Reduced latitude/longitude grids share the row list of Gaussian ones.
    read_row_list(s, g);
    return {};
}

GridResult parse_grid_template_1(Bytes s, GridDefinition& g) {
    if (s.size() < 84) return fail(too_short("Section 3 template 1 (Rotated Lat/Lon) too short"));
    read_lat_lon_block(s, g);
    // The pole is read in micro-degrees even when the corner coordinates use another unit from
    // lat_lon_unit.
    g.south_pole_lat = angle(s, 73, 1e-6);
    g.south_pole_lon = angle(s, 77, 1e-6);
    g.rotation_angle = ieee_float(o32(s, 81));
    return {};
}

GridResult parse_grid_template_10(Bytes s, GridDefinition& g) {
    if (s.size() < 72) return fail(too_short("Section 3 template 10 (Mercator) too short"));
    g.nx = o32(s, 31);
    g.ny = o32(s, 35);
    g.lat1 = angle(s, 39, 1e-6);
    g.lon1 = angle(s, 43, 1e-6);
    g.resolution_flags = o8(s, 47);
    g.lad = angle(s, 48, 1e-6);
    g.lat2 = angle(s, 52, 1e-6);
    g.lon2 = angle(s, 56, 1e-6);
    g.scanning_mode = o8(s, 60);
    // Increments are stored in millimetres and kept in metres: 25000000 becomes 25000.0.
    g.dx = o32(s, 65) / 1000.0;
    g.dy = o32(s, 69) / 1000.0;
    return {};
}

GridResult parse_grid_template_20(Bytes s, GridDefinition& g) {
    // Octet 65, the scanning mode, is the last one read, so the section may be shorter than in the
    // other templates.
    if (s.size() < 65) return fail(too_short("Section 3 template 20 (Polar Stereographic) too short"));
    g.nx = o32(s, 31);
    g.ny = o32(s, 35);
    g.lat1 = angle(s, 39, 1e-6);
    g.lon1 = angle(s, 43, 1e-6);
    g.resolution_flags = o8(s, 47);
    g.lad = angle(s, 48, 1e-6);
    g.lov = angle(s, 52, 1e-6);
    g.dx = o32(s, 56) / 1000.0;
    g.dy = o32(s, 60) / 1000.0;
    g.projection_centre = o8(s, 64);
    g.scanning_mode = o8(s, 65);
    return {};
}

GridResult parse_grid_template_30(Bytes s, GridDefinition& g) {
    if (s.size() < 81) return fail(too_short("Section 3 template 30 too short"));
    g.nx = o32(s, 31);
    g.ny = o32(s, 35);
    g.lat1 = angle(s, 39, 1e-6);
    g.lon1 = angle(s, 43, 1e-6);
    g.resolution_flags = o8(s, 47);
    g.lov = angle(s, 52, 1e-6);
    g.dx = o32(s, 56) / 1000.0;
    g.dy = o32(s, 60) / 1000.0;
    g.scanning_mode = o8(s, 65);
    // The two secant latitudes come after the scanning mode, followed by the southern pole, whose
    // longitude ends at octet 81 and sets the length limit above.
    g.latin1 = angle(s, 66, 1e-6);
    g.latin2 = angle(s, 70, 1e-6);
    g.south_pole_lat = angle(s, 74, 1e-6);
    g.south_pole_lon = angle(s, 78, 1e-6);
    return {};
}

GridResult parse_grid_template_40(Bytes s, GridDefinition& g) {
    if (s.size() < 72) return fail(too_short("Section 3 template 40 (Gaussian) too short"));
    read_lat_lon_block(s, g);
    g.n_parallels = o32(s, 68);
    // Rows that are not latitudes of the grid's N would silently get equally
    // spaced latitudes: the N or the row count is wrong, and the field
    // cannot be placed.
    const std::uint32_t n = g.n_parallels;
    // The fit is tested only where it can be decided: N must be given and within kMaxN, there must
    // be rows, and several rows must not share one first and last latitude.
    if (n != 0 && n <= gaussian::kMaxN && g.ny != 0 && !(g.ny > 1 && g.lat2 == g.lat1) &&
        !gaussian::row_span(n, g.lat1, g.lat2, g.ny)) {
        return fail(GribError::parse(fmt::format(
            "Section 3 template 40 (Gaussian): N = {} does not fit its {} rows from latitude {:.6f}", n, g.ny, g.lat1)));
    }
    if (g.n_parallels != 0) {
        // N counts the rows between a pole and the equator, so this is the mean spacing: N = 320
        // gives 0.28125 degrees. Without N the spacing comes from the first and last rows, and a
        // single row gets 0, which avoids dividing by ny - 1 = 0.
        g.dy = 90.0 / g.n_parallels;
    } else if (g.ny >= 2) {
        g.dy = std::fabs(g.lat2 - g.lat1) / (g.ny - 1);
    } else {
        g.dy = 0.0;
    }
    read_row_list(s, g);
    return {};
}

GridResult parse_grid_template_90(Bytes s, GridDefinition& g) {
    if (s.size() < 72) return fail(too_short("Section 3 template 90 (Space View) too short"));
    g.nx = o32(s, 31);
    g.ny = o32(s, 35);
    g.sub_satellite_lat = angle(s, 39, 1e-6);
    g.sub_satellite_lon = angle(s, 43, 1e-6);
    g.resolution_flags = o8(s, 47);
    g.dx = o32(s, 48);
    g.dy = o32(s, 52);
    g.xp = o32(s, 56) / 1000.0;
    g.yp = o32(s, 60) / 1000.0;
    g.scanning_mode = o8(s, 64);
    // Nr is the camera's distance from the earth's centre in equatorial
    // radii, times 10^6.
    const double radius = g.earth_semi_major > 0.0 ? g.earth_semi_major : detail::kDefaultEarthRadius;
    // Subtracting 1 turns a distance from the centre into a height above the surface. With Nr =
    // 6610700 and a radius of 6378137 m, 5.6107 radii give about 35785813 m. The radius comes from
    // read_earth_shape, which has to run before this, or else from the default sphere.
    g.camera_altitude = (o32(s, 69) / 1e6 - 1.0) * radius;
    return {};
}

void parse_pdt_probability_fields(Bytes s, ProductDefinition& p) {
    // The two limits end at octet 47; a shorter section leaves all of these fields unset, not just
    // the limits.
    if (s.size() < 47) return;
    p.probability_number = o8(s, 35);
    p.probability_count = o8(s, 36);
    p.probability_type = o8(s, 37);
    const auto limit = [&](std::size_t n) -> std::optional<double> {
        const std::uint8_t factor = o8(s, n);
        const std::uint32_t value = o32(s, n + 1);
        // A factor of 0xFF means missing here and is not passed on to scaled_value, which would
        // read it as -1. Either part missing drops the limit.
        if (factor == 0xFF || value == kMissing32) return std::nullopt;
        return detail::scaled_value(factor, value);
    };
    p.lower_limit = limit(38);
    p.upper_limit = limit(43);
}

// b is the 1-based octet of the end year, which differs between templates. The end time and the
// time range are tested separately, so a section can supply the first without the second.
void parse_pdt_statistical_fields(Bytes s, ProductDefinition& p, std::size_t b) {
    if (s.size() >= b + 6) {
        const unsigned year = o16(s, b), month = o8(s, b + 2), day = o8(s, b + 3);
        const unsigned hour = o8(s, b + 4), minute = o8(s, b + 5), second = o8(s, b + 6);
        // Unlike the reference time, a wrong end of interval is dropped, not
        // an error: it only labels accumulations.
        if (detail::valid_date(year, month, day) && detail::valid_time(hour, minute, second)) {
            p.interval_end = DateTime{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                                      static_cast<std::uint8_t>(day),  static_cast<std::uint8_t>(hour),
                                      static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second)};
        }
    }
    // Only the first time range is read, and it must be present in full: with b = 35 the process
    // is octet 47, the unit octet 49, the length octets 50 to 53, and the range ends at octet 58.
    if (s.size() >= b + 23) {
        p.statistical_process = o8(s, b + 12);
        p.range_time_unit = o8(s, b + 14);
        p.range_length = o32(s, b + 15);
    }
}

DrsResult parse_drtemplate_simple(Bytes s, DataRepresentation& d) {
    if (s.size() < 20) return fail(too_short("Section 5 simple packing too short"));
    d.reference_value = ieee_float(o32(s, 12));
    // Both scales are signed and are negative in ordinary messages; reading 0x8002 as two's
    // complement would give -32766 instead of -2.
    d.binary_scale = sign_magnitude_16(o16(s, 16));
    d.decimal_scale = sign_magnitude_16(o16(s, 18));
    d.bits_per_value = o8(s, 20);
    return {};
}

DrsResult parse_drtemplate_complex(Bytes s, DataRepresentation& d) {
    // The shared 20 octets are read and checked first, so a very short section is reported as a
    // simple packing error.
    VORLANT_TRY(parse_drtemplate_simple(s, d));
    if (s.size() < 47) return fail(too_short("Section 5 complex packing too short"));
    d.missing_value_management = o8(s, 23);
    d.num_groups = o32(s, 32);
    d.group_width_reference = o8(s, 36);
    d.group_width_bits = o8(s, 37);
    d.group_length_reference = o32(s, 38);
    d.group_length_increment = o8(s, 42);
    d.last_group_length = o32(s, 43);
    d.group_length_bits = o8(s, 47);
    return {};
}

DrsResult parse_drtemplate_complex_spatial(Bytes s, DataRepresentation& d) {
    // Spatial differencing only adds two octets to complex packing: the order of the differences
    // and the octets used for each extra descriptor.
    VORLANT_TRY(parse_drtemplate_complex(s, d));
    if (s.size() < 49) return fail(too_short("Section 5 complex+spatial too short"));
    d.spatial_order = o8(s, 48);
    d.spatial_octets = o8(s, 49);
    return {};
}

DrsResult parse_drtemplate_ccsds(Bytes s, DataRepresentation& d) {
    VORLANT_TRY(parse_drtemplate_simple(s, d));
    if (s.size() < 25) return fail(too_short("Section 5 CCSDS packing too short"));
    d.ccsds_flags = o8(s, 22);
    d.ccsds_block_size = o8(s, 23);
    d.ccsds_rsi = o16(s, 24);
    return {};
}

namespace detail {

DrsResult parse_drtemplate_ieee(Bytes s, DataRepresentation& d) {
    // A 12-octet template: only the precision code (1: 32 bits, 2: 64 bits,
    // 3: 128 bits) follows the template number.
    switch (o8(s, 12)) {
        case 1: d.bits_per_value = 32; break;
        case 2: d.bits_per_value = 64; break;
        case 3: d.bits_per_value = 128; break;
        default: d.bits_per_value = 0; break;
    }
    return {};
}

DrsResult parse_drtemplate_trailing_float(Bytes s, DataRepresentation& d, float DataRepresentation::*field) {
    VORLANT_TRY(parse_drtemplate_simple(s, d));
    // A section of 20 to 23 octets is accepted and leaves the field at its earlier value.
    if (s.size() >= 24) d.*field = ieee_float(o32(s, 21));
    return {};
}

// Returns 0.0 for an axis that is missing or zero, which read_earth_shape takes as not given. The
// five octets from n on must lie inside the section.
double earth_axis(Bytes s, std::size_t n) {
    const std::uint8_t factor = o8(s, n);
    const std::uint32_t value = o32(s, n + 1);
    if (factor == 0xFF || value == kMissing32 || value == 0) return 0.0;
    return scaled_value(factor, value);
}

void read_earth_shape(Bytes s, GridDefinition& g) {
    double a = 0.0, b = 0.0;
    switch (g.shape_of_earth) {
        case 0: a = b = 6367470.0; break;
        case 1: a = b = earth_axis(s, 16); break;
        case 2: a = 6378160.0; b = 6356775.0; break;
        // Code 3 gives its axes in kilometres and code 7 in metres: factor 3 with value 6378137 is
        // 6378.137 km, hence 6378137 m.
        case 3: a = earth_axis(s, 21) * 1000.0; b = earth_axis(s, 26) * 1000.0; break;
        // The minor axis follows from the flattening f as a * (1 - f). Codes 4 and 5 share a and
        // differ only in f, which moves b by about a tenth of a millimetre.
        case 4: a = 6378137.0; b = a * (1.0 - 1.0 / 298.257222101); break;
        case 5: a = 6378137.0; b = a * (1.0 - 1.0 / 298.257223563); break;
        case 6: a = b = 6371229.0; break;
        case 7: a = earth_axis(s, 21); b = earth_axis(s, 26); break;
        case 8: a = b = 6371200.0; break;
        case 9: a = 6377563.396; b = 6356256.909; break;
        default: break;
    }
    // Both axes are set or neither is, so an unknown code or a missing axis leaves the grid's
    // earlier values in place.
    if (a > 0.0 && b > 0.0) {
        g.earth_semi_major = a;
        g.earth_semi_minor = b;
    }
}

}  // namespace detail

}  // namespace tarnwell::grib2::parser
