#pragma once
// The 10 m wind of a point request as east and north components. Models on
// projected grids (HRRR's Lambert, HRRR-Alaska's polar stereographic) store
// their components along the grid's axes (GRIB2 flag table 3.3, bit 5); the
// maps turn them as they draw, and a point value is turned the same way
// (vorlant_products::direct::EarthRelativeWinds). A component along a grid's
// axes is left out when the other one cannot be had on the same grid.
// Internal to the point series.

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_io/shared_grid_field.hpp"

namespace vorlant_products::point_timeseries {

// u or v wind at 10 m above ground of the default product.
[[nodiscard]] bool is_wind_component(const vorlant_core::FieldSelector& selector);

// A wind component read at a point: its field, the value, and the grid
// points it was read from with their weights (one point of weight 1 for the
// nearest point).
struct PointWindSample {
    const vorlant_io::SharedGridField* field = nullptr;
    float value = 0;
    std::vector<vorlant_core::FieldPointNeighbor> neighbors;
};

// Enters the components into `values` as east and north (widened); the
// reasons of those left out. Components along a grid's axes are turned at
// each grid point they were read from, then weighted as they were.
[[nodiscard]] std::vector<std::string> earth_relative_point_winds(
    std::span<const PointWindSample> samples, std::unordered_map<vorlant_core::FieldSelector, double>& values);

// The store's lists of the components at its points (latitudes and
// longitudes in degrees), turned to east and north in place; `u` and `v` are
// the fields they were taken from (either may be absent, with its list). A
// list that cannot be turned is emptied; the reasons are returned with the
// key of the selector they concern.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> earth_relative_store_winds(
    const vorlant_io::SharedGridField* u, std::vector<float>* u_values, const vorlant_io::SharedGridField* v,
    std::vector<float>* v_values, std::span<const float> lats, std::span<const float> lons);

}  // namespace vorlant_products::point_timeseries
