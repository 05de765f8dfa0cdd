#pragma once
// Scaled reads of GOES variables: the packed integers (or floats) of a
// variable unpacked to 32-bit floats with fill and out-of-range values as NaN.
// The NetCDF view of a file is the normal road; the direct road through the
// HDF5 reader (GOES files are NetCDF-4, HDF5 underneath) reads by dataset
// name what that view does not know, or a window it failed to read.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvex/packing.hpp"
#include "vorlant_base/result.hpp"

namespace heddle::dataset {
class Dataset;
}
namespace talvex {
class File;
}

namespace vorlant_products::satellite::netcdf {

// The owned error of the satellite readers: a kind and its display text.
struct SatelliteError {
    enum class Kind : std::uint8_t { InvalidData, Hdf5, NetCdf, Render };
    Kind kind = Kind::InvalidData;
    std::string message;
};

template <class T>
using SatResult = vorlant_base::Result<T, SatelliteError>;

struct ScaledVariable {
    std::string name;                 // the caller's text
    std::vector<std::size_t> shape;   // extents of `values`, row-major
    std::vector<float> values;        // unpacked; NaN = missing
    std::optional<std::string> units;
};

// Packing of one variable: the NetCDF access layer's, shared with the
// archive reader.
using Packing = talvex::Packing;

// NaN for non-finite values, values within 0.5 of the fill and values
// outside the inclusive range (all on the packed numbers); else
// v * scale + offset rounded to f32.
[[nodiscard]] std::vector<float> scale_values(std::vector<double> raw, std::optional<double> fill,
                                              std::optional<std::pair<double, double>> valid_range,
                                              double scale_factor, double add_offset);
// The same with every rule of the packing (missing_value included).
[[nodiscard]] std::vector<float> scale_values(std::vector<double> raw, const Packing& packing);

// Every element in row-major order; `as_unsigned` reads signed integer
// storage as the unsigned integers of the same width.
[[nodiscard]] SatResult<std::vector<double>> hdf5_dataset_values_f64(const heddle::dataset::Dataset& dataset,
                                                                     bool as_unsigned = false);

// A dataset's stored values as f64 (unsigned when marked so) with its
// packing, extents and units, before any unpacking.
struct RawVariable {
    std::vector<double> values;
    std::vector<std::size_t> shape;
    Packing packing;
    std::optional<std::string> units;
};
// `missing` is set when the file has no dataset of that name (the error is
// then the reader's own).
[[nodiscard]] SatResult<RawVariable> read_hdf5_raw(const std::string& path, const std::string& name,
                                                   bool* missing = nullptr);

// The whole dataset `name` of the file at `path`.
[[nodiscard]] SatResult<ScaledVariable> read_scaled_f32_hdf5(const std::string& path, const std::string& name);
// Rows y_start .. y_start+y_count, columns x_start .. x_start+x_count of a
// two-dimensional dataset. A window reaching past the extents is clipped and
// `shape` reports the extents actually read.
[[nodiscard]] SatResult<ScaledVariable> read_scaled_f32_hdf5_window(const std::string& path, const std::string& name,
                                                                    std::uint64_t y_start, std::uint64_t y_count,
                                                                    std::uint64_t x_start, std::uint64_t x_count);

// The NetCDF road. Every GOES file is opened with a 64 MiB / 521-slot chunk
// cache, the built-in filters and the Lossy metadata mode.
[[nodiscard]] SatResult<talvex::File> open_goes_netcdf_lossy(const std::string& path);
// The whole variable through the NetCDF view; a variable that view does not
// know is read directly from the file's path ("variable not found: {}"
// without one).
[[nodiscard]] SatResult<ScaledVariable> read_scaled_f32(const talvex::File& file, const std::string& name);
// A window of a two-dimensional variable; when the NetCDF read fails, the
// same window read directly from the path.
[[nodiscard]] SatResult<ScaledVariable> read_scaled_f32_window(const talvex::File& file, const std::string& name,
                                                               std::uint64_t y_start, std::uint64_t y_count,
                                                               std::uint64_t x_start, std::uint64_t x_count);

}  // namespace vorlant_products::satellite::netcdf
