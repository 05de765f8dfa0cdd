#pragma once
// Latitude/longitude grids, 2-D fields on them, and point sampling.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_core/field_identity.hpp"

namespace vorlant_core {

// A curvilinear grid in row-major order (index j * nx + i) with the latitude
// and longitude of every point. Longitudes keep the source's convention.
struct LatLonGrid {
    std::vector<float> lat;
    std::vector<float> lon;
    std::size_t nx = 0;
    std::size_t ny = 0;

    // Fails with InvalidGridShape unless lat has nx * ny values and lon as many.
    [[nodiscard]] static Result<LatLonGrid, VorlantError> make(std::size_t nx, std::size_t ny,
                                                               std::vector<float> lat, std::vector<float> lon);

    [[nodiscard]] std::size_t size() const noexcept { return lat.size(); }
    friend bool operator==(const LatLonGrid&, const LatLonGrid&) = default;
};

// A named field on a grid.
struct Field2D {
    std::string name;
    std::string units;
    LatLonGrid grid;
    std::vector<float> values;

    // Fails with InvalidGridShape (the grid's nx, ny) unless values has nx * ny entries.
    [[nodiscard]] static Result<Field2D, VorlantError> make(std::string name, std::string_view units,
                                                            LatLonGrid grid, std::vector<float> values);
};

// The projection of the grid a field came from. The variant order and the
// order of the values are what the grid cache stores. Angles in degrees,
// longitudes in (-180, 180].
struct NativeGridProjection {
    struct Geographic {
        friend bool operator==(const Geographic&, const Geographic&) = default;
    };
    struct LambertConformal {
        double standard_parallel_1_deg;
        double standard_parallel_2_deg;
        double central_meridian_deg;
        friend bool operator==(const LambertConformal&, const LambertConformal&) = default;
    };
    struct PolarStereographic {
        double true_latitude_deg;
        double central_meridian_deg;
        bool south_pole;  // the projection plane touches the south pole
        friend bool operator==(const PolarStereographic&, const PolarStereographic&) = default;
    };
    struct Mercator {
        double true_latitude_deg;
        double central_meridian_deg;
        friend bool operator==(const Mercator&, const Mercator&) = default;
    };
    struct Other {
        std::uint16_t grid_template;  // the GRIB2 grid definition template number
        friend bool operator==(const Other&, const Other&) = default;
    };

    std::variant<Geographic, LambertConformal, PolarStereographic, Mercator, Other> value;
    // The u and v components of winds on this grid run along its x and y
    // axes (GRIB2 flag table 3.3, bit 5), not east and north: on a Lambert or
    // polar grid they are turned by the meridian's angle at every point.
    bool uv_relative_to_grid = false;

    friend bool operator==(const NativeGridProjection&, const NativeGridProjection&) = default;
};

// Another window of an accumulation that the field's file holds at the same
// hour on the same grid (the 11-12 h hour beside 6-12 h): what its message
// states it is, and its values in the field's unit and point order.
struct OtherWindow {
    FieldIdentity identity;
    std::vector<float> values;

    friend bool operator==(const OtherWindow&, const OtherWindow&) = default;
};

// The field extracted for one selector; missing points are NaN.
struct SelectedField2D {
    FieldSelector selector;
    std::string units;
    LatLonGrid grid;
    std::vector<float> values;
    std::optional<NativeGridProjection> native_projection;
    // What the message read states it is; absent for fields not read from
    // one message (computed fields, archives that do not say).
    std::optional<FieldIdentity> identity;
    // For an accumulation, the file's other windows, each once: the amount
    // over a window wanted is then made from every window the file holds.
    std::vector<OtherWindow> other_windows;

    // Leaves the projection and the identity absent; fails with InvalidFieldDataLength
    // (expected nx * ny, actual the number of values).
    [[nodiscard]] static Result<SelectedField2D, VorlantError> make(FieldSelector selector, std::string_view units,
                                                                    LatLonGrid grid, std::vector<float> values);
};

struct FieldPointNeighbor {
    std::size_t index = 0;        // row-major grid index
    double lat = 0;
    double lon = 0;
    std::optional<float> value;   // absent when the index lies beyond the values
    double weight = 0;
};

struct FieldPointSample {
    double lat = 0;
    double lon = 0;
    bool interpolate = false;
    std::optional<float> value;  // absent when no usable value was found
    std::vector<FieldPointNeighbor> neighbors;  // nearest first
};

// The nearest grid point, or with `interpolate` the inverse-distance weighted
// mean of the four nearest; longitudes are compared across the date line and
// scaled by the cosine of the latitude (at least 0.2). Never fails.
[[nodiscard]] FieldPointSample sample_field_point(const LatLonGrid& grid, const std::vector<float>& values,
                                                  double lat, double lon, bool interpolate);

}  // namespace vorlant_core
