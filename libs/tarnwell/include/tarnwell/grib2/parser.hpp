#pragma once
// GRIB edition 2 messages: the section walk and the header templates. A
// buffer holding any number of messages (a whole file, or messages fetched
// by byte ranges and joined) becomes one Grib2Message per field; the values
// themselves are unpacked by grib2/unpack.hpp and the coordinates computed by
// grib2/grid.hpp.
//
// Octet numbers in the comments are 1-based within their section, as in the
// WMO templates. Multi-octet integers are big-endian; signed quantities are
// sign and magnitude.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarnwell/error.hpp"
#include "vorlant_base/result.hpp"

namespace tarnwell::grib2::parser {

using Bytes = std::span<const std::uint8_t>;

// A calendar date and time to the second, without a zone (UTC by convention).
struct DateTime {
    std::uint16_t year = 2000;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;

    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Section 3. Numbers a template does not set stay 0.
struct GridDefinition {
    std::uint16_t template_number = 0;  // octets 13-14
    std::uint32_t num_points = 0;       // octets 7-10
    std::uint8_t shape_of_earth = 0;    // octet 15, code table 3.2
    // Semi-axes of the earth in metres as octets 15-30 describe it (equal for
    // a sphere); 0 when the section does not reach octet 30.
    double earth_semi_major = 0.0;
    double earth_semi_minor = 0.0;
    std::uint32_t nx = 0;
    std::uint32_t ny = 0;
    double lat1 = 0.0;
    double lon1 = 0.0;
    double lat2 = 0.0;
    double lon2 = 0.0;
    double dx = 0.0;
    double dy = 0.0;
    double latin1 = 0.0;
    double latin2 = 0.0;
    double lov = 0.0;
    double lad = 0.0;
    double south_pole_lat = 0.0;
    double south_pole_lon = 0.0;
    double rotation_angle = 0.0;
    double sub_satellite_lat = 0.0;
    double sub_satellite_lon = 0.0;
    double xp = 0.0;
    double yp = 0.0;
    double camera_altitude = 0.0;
    std::uint32_t n_parallels = 0;
    // Flag table 3.3, raw octet (octet 55 of templates 0, 1 and 40, octet 47
    // of 10, 20, 30 and 90). Bit 5 (0x08): vector components run along the
    // grid's x and y axes instead of east and north.
    std::uint8_t resolution_flags = 0;
    std::uint8_t scanning_mode = 0;      // flag table 3.4, raw octet
    std::uint8_t projection_centre = 0;  // flag table 3.5, raw octet
    bool is_reduced = false;
    std::optional<std::vector<std::uint32_t>> points_per_row;

    friend bool operator==(const GridDefinition&, const GridDefinition&) = default;
};

// Flag table 3.3 bit 5: u and v relative to the grid's axes.
inline constexpr std::uint8_t kUvRelativeToGrid = 0x08;

// Section 4.
struct ProductDefinition {
    std::uint16_t template_number = 0;  // octets 8-9
    std::uint8_t parameter_category = 0;
    std::uint8_t parameter_number = 0;
    std::uint8_t generating_process = 0;
    std::uint8_t time_unit = 0;
    std::uint32_t forecast_time = 0;
    std::uint8_t first_surface_type = 0;
    double first_surface_value = 0.0;
    // Octet 29, code table 4.5; 255 (missing) when there is no second
    // surface. A column from the ground (1) to the top of the atmosphere (8)
    // is how some centres give what others call the entire atmosphere.
    std::uint8_t second_surface_type = 255;
    std::optional<std::uint8_t> ensemble_type;
    std::optional<std::uint8_t> perturbation_number;
    std::optional<std::uint8_t> ensemble_size;
    std::optional<std::uint8_t> derived_forecast;
    std::optional<std::uint8_t> percentile;
    std::optional<std::uint8_t> probability_number;
    std::optional<std::uint8_t> probability_count;
    std::optional<std::uint8_t> probability_type;
    std::optional<double> lower_limit;
    std::optional<double> upper_limit;
    std::optional<std::uint8_t> statistical_process;
    std::optional<std::uint8_t> range_time_unit;
    std::optional<std::uint32_t> range_length;
    std::optional<DateTime> interval_end;

    friend bool operator==(const ProductDefinition&, const ProductDefinition&) = default;
};

// Section 5. Everything is 0 unless the template sets it.
struct DataRepresentation {
    std::uint16_t template_number = 0;  // octets 10-11
    std::uint32_t num_points = 0;       // octets 6-9, values that are packed
    float reference_value = 0.0f;       // R
    std::int16_t binary_scale = 0;      // E
    std::int16_t decimal_scale = 0;     // D
    // Bits per packed value; for IEEE packing (5.4) the float width, 32 or
    // 64, taken from the precision code.
    std::uint8_t bits_per_value = 0;
    std::uint32_t num_groups = 0;
    std::uint8_t group_width_reference = 0;
    std::uint8_t group_width_bits = 0;
    std::uint32_t group_length_reference = 0;
    std::uint8_t group_length_increment = 0;
    std::uint32_t last_group_length = 0;
    std::uint8_t group_length_bits = 0;
    // 5.2, 5.3 octet 23: 1 when the groups code missing values as their
    // all-ones value, 2 when all-ones-minus-one codes a second kind too.
    std::uint8_t missing_value_management = 0;
    std::uint8_t spatial_order = 0;
    std::uint8_t spatial_octets = 0;
    std::uint8_t ccsds_flags = 0;
    std::uint16_t ccsds_block_size = 0;
    std::uint16_t ccsds_rsi = 0;
    float preprocessing_parameter = 0.0f;  // 5.61: B of x = exp(y) - B
    float real_part_00 = 0.0f;             // 5.50: the unpacked (0,0) coefficient

    friend bool operator==(const DataRepresentation&, const DataRepresentation&) = default;
};

// The originating centre (common code table C-11) of a message, and the
// version of its local tables (0: none used), from section 1: a parameter
// number from 192 to 254 means what the local table of that centre says.
inline constexpr std::uint16_t kMissingCentre = 65535;

// One field, owned by value.
struct Grib2Message {
    std::uint8_t discipline = 0;
    DateTime reference_time;
    GridDefinition grid;
    ProductDefinition product;
    DataRepresentation data_representation;
    // One entry per grid point in section order; absent when every point has
    // a value.
    std::optional<std::vector<bool>> bitmap;
    // Section 7 without its 5-octet header.
    std::vector<std::uint8_t> data;
    std::uint16_t centre = kMissingCentre;  // section 1 octets 6-7
    std::uint8_t local_tables_version = 0;   // section 1 octet 11
};

struct Grib2File {
    // In the order in which the fields were completed: file order, and within
    // one message the order of its repeated product sections.
    std::vector<Grib2Message> messages;

    // Parses the whole buffer; any error discards what was parsed before it.
    [[nodiscard]] static vorlant_base::Result<Grib2File, GribError> from_bytes(Bytes bytes);

    // The same walk with the same checks and errors, keeping every field's
    // headers but neither its bitmap nor its data: for a look at what a
    // buffer holds without copying its data sections.
    [[nodiscard]] static vorlant_base::Result<Grib2File, GribError> headers_from_bytes(Bytes bytes);

    // The bytes of each message in the order from_bytes walks them; parsing
    // each range on its own gives the messages of the whole buffer. Only the
    // message headers are read, so a section error shows only when a range
    // is parsed; a header error is the one from_bytes gives unless an earlier
    // message's sections fail first.
    [[nodiscard]] static vorlant_base::Result<std::vector<Bytes>, GribError> message_ranges(Bytes bytes);
};

// Checked big-endian readers; the error names the reader, the offset and the
// slice length.
[[nodiscard]] vorlant_base::Result<std::uint8_t, GribError> read_u8(Bytes bytes, std::size_t offset);
[[nodiscard]] vorlant_base::Result<std::uint16_t, GribError> read_u16(Bytes bytes, std::size_t offset);
[[nodiscard]] vorlant_base::Result<std::uint32_t, GribError> read_u32(Bytes bytes, std::size_t offset);
[[nodiscard]] vorlant_base::Result<std::uint64_t, GribError> read_u64(Bytes bytes, std::size_t offset);
// Sign and magnitude: 0x80000005 is -5.
[[nodiscard]] vorlant_base::Result<std::int32_t, GribError> read_signed_u32(Bytes bytes, std::size_t offset);

// Grid definition templates; each takes the whole section 3.
using GridResult = vorlant_base::Result<void, GribError>;
[[nodiscard]] GridResult parse_grid_template_0(Bytes section, GridDefinition& grid);
[[nodiscard]] GridResult parse_grid_template_1(Bytes section, GridDefinition& grid);
[[nodiscard]] GridResult parse_grid_template_10(Bytes section, GridDefinition& grid);
[[nodiscard]] GridResult parse_grid_template_20(Bytes section, GridDefinition& grid);
[[nodiscard]] GridResult parse_grid_template_30(Bytes section, GridDefinition& grid);
[[nodiscard]] GridResult parse_grid_template_40(Bytes section, GridDefinition& grid);
[[nodiscard]] GridResult parse_grid_template_90(Bytes section, GridDefinition& grid);

// Product definition extras; each takes the whole section 4 and skips what
// the section is too short for.
void parse_pdt_probability_fields(Bytes section, ProductDefinition& product);
// `start_octet` is the 1-based octet where the statistical block starts.
void parse_pdt_statistical_fields(Bytes section, ProductDefinition& product, std::size_t start_octet);

// Data representation templates; each takes the whole section 5.
using DrsResult = vorlant_base::Result<void, GribError>;
[[nodiscard]] DrsResult parse_drtemplate_simple(Bytes section, DataRepresentation& drs);
[[nodiscard]] DrsResult parse_drtemplate_complex(Bytes section, DataRepresentation& drs);
[[nodiscard]] DrsResult parse_drtemplate_complex_spatial(Bytes section, DataRepresentation& drs);
[[nodiscard]] DrsResult parse_drtemplate_ccsds(Bytes section, DataRepresentation& drs);

}  // namespace tarnwell::grib2::parser
