/*
 * Turns parsed message structures back into the octets of a GRIB2 file and checks them by parsing
 * the file again. message_bytes copies each message; the grid and product writers put its values
 * into octets and overwrite the copy with what those octets hold after rounding. The parse is
 * compared with these copies, not with the messages passed in, so a writer that rounds a value
 * must also set that field of the copy. Octet arguments count from 1, as in the GRIB2 tables,
 * while direct indexing counts from 0. A mismatch fails the running test, but the bytes are still
 * returned.
 */
#pragma once
// The bytes of messages the tests build as parsed structures, for the field
// loader, which reads bytes: each message written as one GRIB2 message of
// the templates the tests use (grids 3.0, 3.10, 3.20, 3.30; products 4.0,
// 4.1, 4.2, 4.5, 4.6, 4.8, 4.9, 4.11; constant (5.0, no bits) or IEEE (5.4)
// values). Each file is parsed again and every message must read back as it
// was meant, with its angles at the micro-degree (grid lengths at the
// millimetre) the octets hold: a header the writer cannot carry fails the
// test instead of testing another message.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "grib_builder.hpp"
#include "tarnwell/grib2/parser.hpp"

namespace vorlant_io_test {

namespace message_bytes_detail {

namespace g = tarnwell_test;
using tarnwell::grib2::parser::Grib2Message;

// An angle in micro-degrees, sign and magnitude; the value read back.
inline double put_micro(g::Octets& s, std::size_t octet, double degrees) {
    const auto n = static_cast<std::int32_t>(std::lround(degrees * 1e6));
    g::set_signed32(s, octet, n);
    // Returns the rounded angle, so 56.1234567 is expected back as 56.123457. A product with 1e-6
    // and a division by 1e6 can differ in the last bit, which matters if the grids are compared
    // exactly.
    return n * 1e-6;
}
// A grid length of a projected grid in millimetres.
inline double put_mm(g::Octets& s, std::size_t octet, double metres) {
    // Four unsigned octets of millimetres reach 4294967.295 m. A length of 2539.7034 m is stored
    // as 2539703 and expected back as 2539.703.
    const auto n = static_cast<std::uint32_t>(std::lround(metres * 1000.0));
    g::set32(s, octet, n);
    return n / 1000.0;
}
// A scaled value (scale factor, then the value): the fewest decimals that
// hold it; the value read back.
inline double put_scaled(g::Octets& s, std::size_t octet, double v) {
    // Tries 0 to 6 decimals until the scaled value is whole to within 1e-9. 0.254 gives 0.254,
    // 2.54, 25.4 and then 254, so the octets hold factor 3 and value 254; 50000 stops at factor 0.
    // A value needing more than six decimals is rounded to six.
    int f = 0;
    while (f < 6 && std::fabs(v * std::pow(10.0, f) - std::round(v * std::pow(10.0, f))) > 1e-9) ++f;
    // The number is written unsigned, so the value must be zero or more and stay below 2^32 once
    // scaled.
    const auto n = static_cast<std::uint32_t>(std::llround(v * std::pow(10.0, f)));
    g::set8(s, octet, static_cast<std::uint8_t>(f));
    g::set32(s, octet + 1, n);
    return static_cast<double>(n) / std::pow(10.0, f);
}

// Section 3; `read` takes what the octets give back.
inline g::Octets grid_section(const Grib2Message& m, tarnwell::grib2::parser::GridDefinition& read) {
    const auto& grid = m.grid;
    const std::size_t length = grid.template_number == 30 ? 81 : grid.template_number == 20 ? 65 : 72;
    g::Octets s = g::section(3, length);
    g::set32(s, 7, grid.num_points);
    g::set16(s, 13, grid.template_number);
    g::set8(s, 15, grid.shape_of_earth);
    g::set32(s, 31, grid.nx);
    g::set32(s, 35, grid.ny);
    // Only the shape code is written, no radius, so the expected axes are those the standard fixes
    // for the code: 6371229 m for 6 and 6367470 m for 0. Any other code is expected with the
    // radius of code 0.
    read.earth_semi_major = read.earth_semi_minor = grid.shape_of_earth == 6 ? 6371229.0 : 6367470.0;
    switch (grid.template_number) {
        case 0:
            read.lat1 = put_micro(s, 47, grid.lat1);
            read.lon1 = put_micro(s, 51, grid.lon1);
            g::set8(s, 55, grid.resolution_flags);
            read.lat2 = put_micro(s, 56, grid.lat2);
            read.lon2 = put_micro(s, 60, grid.lon2);
            read.dx = put_micro(s, 64, grid.dx);
            read.dy = put_micro(s, 68, grid.dy);
            g::set8(s, 72, grid.scanning_mode);
            break;
        // These three templates agree up to octet 51. From octet 52 on, 3.10 has its last point
        // where 3.20 and 3.30 have the orientation longitude, so it finishes in its own branch and
        // leaves the switch there.
        case 10:
        case 20:
        case 30:
            read.lat1 = put_micro(s, 39, grid.lat1);
            read.lon1 = put_micro(s, 43, grid.lon1);
            g::set8(s, 47, grid.resolution_flags);
            read.lad = put_micro(s, 48, grid.lad);
            if (grid.template_number == 10) {
                read.lat2 = put_micro(s, 52, grid.lat2);
                read.lon2 = put_micro(s, 56, grid.lon2);
                g::set8(s, 60, grid.scanning_mode);
                read.dx = put_mm(s, 65, grid.dx);
                read.dy = put_mm(s, 69, grid.dy);
                break;
            }
            read.lov = put_micro(s, 52, grid.lov);
            read.dx = put_mm(s, 56, grid.dx);
            read.dy = put_mm(s, 60, grid.dy);
            g::set8(s, 64, grid.projection_centre);
            g::set8(s, 65, grid.scanning_mode);
            if (grid.template_number == 30) {
                read.lad = 0;  // 3.30 states no latitude of its grid length
                read.projection_centre = 0;
                read.latin1 = put_micro(s, 66, grid.latin1);
                read.latin2 = put_micro(s, 70, grid.latin2);
                read.south_pole_lat = put_micro(s, 74, grid.south_pole_lat);
                read.south_pole_lon = put_micro(s, 78, grid.south_pole_lon);
            }
            break;
        // The failure does not stop the function: a section with only the common octets is still
        // returned, and the test is already marked as failed.
        default: ADD_FAILURE() << "no writer for grid template 3." << grid.template_number; break;
    }
    return s;
}

// Where the statistical block of a product template starts; 0: none.
inline std::size_t statistics_at(std::uint16_t number) {
    switch (number) {
        // The block follows the template's own octets: 4.8 adds none after octet 34, 4.9 has its
        // probability in 35-47, and 4.11 its ensemble in 35-37.
        case 8: return 35;
        case 9: return 48;
        case 11: return 38;
        default: return 0;
    }
}

// Section 4; `read` takes what the octets give back (a missing octet of the
// template as 255).
inline g::Octets product_section(const Grib2Message& m, tarnwell::grib2::parser::ProductDefinition& read) {
    const auto& p = m.product;
    const std::size_t stats = statistics_at(p.template_number);
    // One of the three is enough to write the whole time range; those not given are then filled
    // with 255, or 0 for the length.
    const bool ranged = p.range_length || p.statistical_process || p.range_time_unit;
    std::size_t length = 34;
    if (p.template_number == 1) length = 37;
    if (p.template_number == 2) length = 36;
    if (p.template_number == 6) length = 35;
    if (p.template_number == 5 || p.template_number == 9) length = 47;
    if (p.template_number == 11) length = 37;
    // A statistic has three possible lengths. For 4.8 they are 58 octets with a time range, 41
    // when only the interval end is stated, and 34 with neither, where the section stops before
    // the block.
    if (stats && ranged) length = stats + 23;
    else if (stats && p.interval_end) length = stats + 6;
    g::Octets s = g::section(4, length);
    g::set16(s, 8, p.template_number);
    g::set8(s, 10, p.parameter_category);
    g::set8(s, 11, p.parameter_number);
    g::set8(s, 12, p.generating_process);
    g::set8(s, 18, p.time_unit);
    g::set32(s, 19, p.forecast_time);
    g::set8(s, 23, p.first_surface_type);
    read.first_surface_value = put_scaled(s, 24, p.first_surface_value);
    g::set8(s, 29, p.second_surface_type);
    switch (p.template_number) {
        case 0:
        case 8: break;
        case 1:
        case 11:
            // The copy is set first because the octets are written from it. A control of type 1
            // and perturbation 0 without a size writes 1, 0, 255, and its size is expected back as
            // 255, not as empty.
            read.ensemble_type = p.ensemble_type.value_or(255);
            read.perturbation_number = p.perturbation_number.value_or(255);
            read.ensemble_size = p.ensemble_size.value_or(255);
            g::set8(s, 35, *read.ensemble_type);
            g::set8(s, 36, *read.perturbation_number);
            g::set8(s, 37, *read.ensemble_size);
            break;
        case 2:
            read.derived_forecast = p.derived_forecast.value_or(255);
            read.ensemble_size = p.ensemble_size.value_or(255);
            g::set8(s, 35, *read.derived_forecast);
            g::set8(s, 36, *read.ensemble_size);
            break;
        case 6:
            read.percentile = p.percentile.value_or(255);
            g::set8(s, 35, *read.percentile);
            break;
        case 5:
        case 9: {
            read.probability_number = p.probability_number.value_or(255);
            read.probability_count = p.probability_count.value_or(255);
            read.probability_type = p.probability_type.value_or(255);
            g::set8(s, 35, *read.probability_number);
            g::set8(s, 36, *read.probability_count);
            g::set8(s, 37, *read.probability_type);
            // Each limit takes five octets, a scale factor and a value. For more than 0.254, octet
            // 38 holds 3 and octets 39-42 hold 254, while the absent upper limit fills 43-47 with
            // ones, the standard's mark for missing, and stays empty in the copy.
            for (const auto& [octet, limit, back] : {std::tuple{std::size_t{38}, p.lower_limit, &read.lower_limit},
                                                     std::tuple{std::size_t{43}, p.upper_limit, &read.upper_limit}}) {
                if (limit) {
                    *back = put_scaled(s, octet, *limit);
                } else {
                    g::set8(s, octet, 0xFF);
                    g::set32(s, octet + 1, 0xFFFFFFFFu);
                }
            }
            break;
        }
        default: ADD_FAILURE() << "no writer for product template 4." << p.template_number; break;
    }
    // Must match the conditions that lengthened the section above; otherwise these writes would
    // run past its end.
    if (stats && (ranged || p.interval_end)) {
        if (p.interval_end) {
            const auto& e = *p.interval_end;
            g::set16(s, stats, e.year);
            g::set8(s, stats + 2, e.month);
            g::set8(s, stats + 3, e.day);
            g::set8(s, stats + 4, e.hour);
            g::set8(s, stats + 5, e.minute);
            g::set8(s, stats + 6, e.second);
        }
        if (ranged) {
            // Exactly one time range is written. In 4.8 the count is octet 42, the process 47, the
            // unit 49 and the length 50-53.
            g::set8(s, stats + 7, 1);
            g::set8(s, stats + 12, p.statistical_process.value_or(255));
            g::set8(s, stats + 14, p.range_time_unit.value_or(255));
            g::set32(s, stats + 15, p.range_length.value_or(0));
        }
    }
    return s;
}

// Section 5.
inline g::Octets representation_section(const Grib2Message& m) {
    const auto& d = m.data_representation;
    if (d.template_number == 4) {
        g::Octets s = g::section(5, 12);
        g::set32(s, 6, d.num_points);
        g::set16(s, 10, 4);
        // Code 1 is 32-bit and 2 is 64-bit IEEE; every width other than 64 is written as 32-bit.
        g::set8(s, 12, d.bits_per_value == 64 ? 2 : 1);
        return s;
    }
    // An unknown template fails the test and is then written as simple packing, so the caller
    // still gets a section.
    if (d.template_number != 0) ADD_FAILURE() << "no writer for data template 5." << d.template_number;
    return g::simple_packing(d.num_points, d.reference_value, d.binary_scale, d.decimal_scale, d.bits_per_value);
}

// Section 6. Indicator 255 says that no bitmap applies, so every point has a value.
inline g::Octets bitmap_section(const Grib2Message& m) {
    if (!m.bitmap) return g::bitmap_indicator(255);
    // Five header octets and the indicator, then one bit per point rounded up to whole octets: 10
    // points take 2, a section of 8.
    g::Octets s = g::section(6, 6 + (m.bitmap->size() + 7) / 8);
    for (std::size_t i = 0; i < m.bitmap->size(); ++i) {
        // The first point is the highest bit, so point 9 sets 0x40 in s[7]. This needs a section
        // that starts zeroed, as does the indicator, where 0 means that the bitmap follows.
        if ((*m.bitmap)[i]) s[6 + i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    }
    return s;
}

}  // namespace message_bytes_detail

// One GRIB2 file holding the messages in order.
inline std::vector<std::uint8_t> message_bytes(std::span<const tarnwell::grib2::parser::Grib2Message> messages) {
    namespace d = message_bytes_detail;
    namespace g = tarnwell_test;
    std::vector<std::uint8_t> out;
    std::vector<tarnwell::grib2::parser::Grib2Message> meant;
    for (const auto& m : messages) {
        // Starts as a full copy, so a field that no writer adjusts is expected back exactly as the
        // test gave it.
        auto read = m;
        g::Octets identification = g::identification(m.reference_time.year, m.reference_time.month,
                                                     m.reference_time.day, m.reference_time.hour,
                                                     m.reference_time.minute, m.reference_time.second);
        g::set16(identification, 6, m.centre);
        g::set8(identification, 11, m.local_tables_version);
        // The packed values are copied unchanged behind the five header octets; a constant field
        // without data leaves just the header.
        g::Octets data = g::section(7, 5 + m.data.size());
        std::copy(m.data.begin(), m.data.end(), data.begin() + 5);
        const g::Octets bytes = g::message({identification, d::grid_section(m, read.grid), d::product_section(m, read.product),
                                            d::representation_section(m), d::bitmap_section(m), data},
                                           2, m.discipline);
        out.insert(out.end(), bytes.begin(), bytes.end());
        // Only after the section writers have run does the copy hold the expected values, so it is
        // stored last.
        meant.push_back(std::move(read));
    }
    const auto parsed = tarnwell::grib2::parser::Grib2File::from_bytes(out);
    if (!parsed) {
        ADD_FAILURE() << "written messages do not parse: " << parsed.error().message();
        return out;
    }
    EXPECT_EQ(parsed->messages.size(), meant.size());
    // The count check above does not end the function, and gtest's fatal assertions cannot be used
    // in one that returns a value, so the loop stops at the shorter list.
    for (std::size_t i = 0; i < std::min(parsed->messages.size(), meant.size()); ++i) {
        const auto& got = parsed->messages[i];
        const auto& want = meant[i];
        EXPECT_TRUE(got.grid == want.grid) << "message " << i << ": its grid reads back otherwise";
        EXPECT_TRUE(got.product == want.product) << "message " << i << ": its product reads back otherwise";
        EXPECT_TRUE(got.data_representation == want.data_representation) << "message " << i << ": its packing";
        EXPECT_EQ(got.bitmap, want.bitmap) << "message " << i;
        EXPECT_EQ(got.data, want.data) << "message " << i;
        EXPECT_EQ(got.centre, want.centre) << "message " << i;
        EXPECT_EQ(got.local_tables_version, want.local_tables_version) << "message " << i;
        EXPECT_EQ(got.discipline, want.discipline) << "message " << i;
    }
    return out;
}

}  // namespace vorlant_io_test
