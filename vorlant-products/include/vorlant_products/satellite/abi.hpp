#pragma once
// ABI fixed-grid scenes: the scan-angle axes and projection of one Level 2
// imagery file, its data variable, and the navigation of scan angles to
// latitude and longitude.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_products/satellite/goes.hpp"
#include "vorlant_products/satellite/netcdf.hpp"
#include "vorlant_products/satellite/records.hpp"

namespace vorlant_products::satellite::geostationary {

// X: the GOES-R fixed grid; Y: the geometry of instruments sweeping about
// the y axis.
enum class SweepAngleAxis : std::uint8_t { X, Y };

// Trimmed and lower-cased "y" is Y; everything else X.
[[nodiscard]] SweepAngleAxis parse_sweep_angle_axis(std::string_view text);

}  // namespace vorlant_products::satellite::geostationary

namespace vorlant_products::satellite::abi {

using geostationary::SweepAngleAxis;
using netcdf::SatelliteError;
using netcdf::SatResult;
using netcdf::ScaledVariable;

struct AbiSector {
    enum class Kind : std::uint8_t { FullDisk, Conus, Meso1, Meso2, Mesoscale, Other };
    Kind kind = Kind::Other;
    std::string other;  // the product id of Other, unchanged
    friend bool operator==(const AbiSector&, const AbiSector&) = default;
};

struct LatLonMesh {
    std::vector<float> latitudes;
    std::vector<float> longitudes;
};

struct GoesAbiScene {
    std::filesystem::path path;
    std::string product;
    std::vector<double> x;
    std::vector<double> y;
    std::size_t nx = 0;
    std::size_t ny = 0;
    goes::GoesSatellite satellite;
    AbiSector sector;
    double perspective_point_height = 0.0;
    double semi_major_axis = 0.0;
    double semi_minor_axis = 0.0;
    double longitude_of_projection_origin = 0.0;
    SweepAngleAxis sweep_angle_axis = SweepAngleAxis::X;
    UtcTime start{};
    UtcTime end{};
    std::optional<std::uint8_t> channel;

    // Row-major nx*ny latitudes and longitudes in degrees; NaN off the earth.
    [[nodiscard]] LatLonMesh lat_lon_mesh() const;
    // (west, east, south, north) of a sampled subset; absent when no sampled
    // point sees the earth.
    [[nodiscard]] std::optional<Bounds> approximate_lat_lon_bounds(std::size_t samples_per_axis) const;
};

struct GoesAbiField {
    GoesAbiScene scene;
    std::string variable;
    std::vector<float> values;  // nx*ny, row-major
    std::optional<std::string> units;
};

// The scan angles of one pixel navigated with the scene's projection:
// (latitude, longitude) in degrees, NaN for both off the earth.
[[nodiscard]] std::pair<double, double> navigate(const GoesAbiScene& scene, double x, double y);

// The satellite's line of sight to a point of the earth's surface: its scan
// angles (radians, as the scene's x and y axes hold them), whether the
// satellite sees the point (not hidden behind the earth), and how far the
// line of sight lies inside the earth's disk: about the angle (radians)
// between it and the nearest line of sight that only grazes the earth (0
// at the limb).
struct LineOfSight {
    double x = 0;
    double y = 0;
    bool visible = false;
    double inside_limb = 0;
};

// The navigation of a scene's grid points and its inverse, with the scene's
// constants and the sines and cosines of its scan angles taken once.
class GridNavigation {
public:
    explicit GridNavigation(const GoesAbiScene& scene);

    // Whether the projection's constants can be navigated at all.
    [[nodiscard]] bool usable() const noexcept;
    // Latitude and longitude of grid point (column, row) in single
    // precision, exactly as lat_lon_mesh holds them; none off the earth.
    [[nodiscard]] std::optional<std::pair<float, float>> point(std::size_t column, std::size_t row) const noexcept;
    // The line of sight to (lat, lon) in degrees; none for a point the
    // scene's geometry cannot aim at (behind the satellite, not finite).
    [[nodiscard]] std::optional<LineOfSight> line_of_sight(double lat, double lon) const noexcept;

private:
    double a_ = 0, b_ = 0, h_ = 0, lon0_deg_ = 0, lon0_ = 0, a2b2_ = 0;
    bool usable_ = false;
    bool sweep_y_ = false;
    std::vector<double> cos_x_, sin_x_, cos_y_, sin_y_;
    std::vector<bool> finite_x_, finite_y_;
};

[[nodiscard]] AbiSector sector_from_product(std::string_view product);
[[nodiscard]] SatResult<GoesAbiScene> read_goes_abi_scene(const std::filesystem::path& path);
[[nodiscard]] SatResult<GoesAbiField> read_goes_abi_field(const std::filesystem::path& path,
                                                          const std::string& variable);
[[nodiscard]] vorlant_base::Result<void, SatelliteError> validate_field_shape(const GoesAbiScene& scene,
                                                                             const ScaledVariable& variable);
[[nodiscard]] vorlant_base::Result<void, SatelliteError> validate_window_shape(const std::string& name,
                                                                              const ScaledVariable& variable,
                                                                              std::size_t width, std::size_t height);

}  // namespace vorlant_products::satellite::abi
