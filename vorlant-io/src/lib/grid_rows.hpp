#pragma once
// The pieces of the one row order that the field loader's GRIB2 source
// takes from grid_rows.cpp (internal to vorlant-io).

#include <functional>
#include <vector>

#include "tarnwell/grib2/parser.hpp"
#include "vorlant_io/error.hpp"

namespace vorlant_io::detail {

// A longitude above 180 degrees less a turn.
[[nodiscard]] inline double wrap_longitude(double lon) noexcept { return lon > 180.0 ? lon - 360.0 : lon; }

// Whether the rows of a latitude/longitude grid go once round the globe, so
// that a row may start anywhere without parting neighbours.
[[nodiscard]] bool rows_span_full_circle(const tarnwell::grib2::parser::GridDefinition& grid,
                                         const std::vector<double>& lon);

// A message decoded on its own into the one row order: its values (times
// `to_unit`) and the coordinates of its points. InvalidGridShape for a grid
// of no points, `no_coordinates()` for a grid template without
// coordinates, the decoder's error as Grib.
struct WholeMessage {
    std::vector<double> values;
    std::vector<double> lat;
    std::vector<double> lon;
};
[[nodiscard]] Result<WholeMessage, IoError> decode_whole_message(const tarnwell::grib2::parser::Grib2Message& message,
                                                                 double to_unit,
                                                                 const std::function<IoError()>& no_coordinates);

}  // namespace vorlant_io::detail
