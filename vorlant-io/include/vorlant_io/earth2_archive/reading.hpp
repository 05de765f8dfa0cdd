#pragma once
// Reading local AIFS archive files: one forecast lead of one run in a
// NetCDF-4 (HDF5) or classic NetCDF file, with one-dimensional "lat" and
// "lon" coordinates and per field a variable [ny, nx], [ny * nx] or
// [member, ny, nx], ensemble aggregates beside it named "{name}_{stat}".
//
// Every plane returned here holds ny * nx values on the file's archive grid:
// rows in the file's latitude order (never flipped), columns sorted by
// longitude wrapped into (-180, 180].
//
// Two roads read a file: the HDF5 reader over a memory map of it (NetCDF-4
// files only), and the NetCDF access layer (talvex), which also reads classic
// files. A NetCDF-4 file opened by path reads through a per-thread cache of
// memory-mapped files; a file the HDF5 reader cannot open (a classic file)
// is read through the access layer instead.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "heddle/dataset.hpp"
#include "heddle/error.hpp"
#include "heddle/file.hpp"
#include "talvex/talvex.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_io/error.hpp"
#include "vorlant_io/grib_decode.hpp"

namespace vorlant_io::earth2_archive {

// An opened archive file: the HDF5 reader over a memory map, or a NetCDF
// file of the access layer (with its path when it was opened from one).
struct Earth2DataFile {
    std::variant<heddle::Hdf5File, talvex::File> file;

    [[nodiscard]] const heddle::Hdf5File* hdf5() const noexcept { return std::get_if<0>(&file); }
    [[nodiscard]] const talvex::File* netcdf() const noexcept { return std::get_if<1>(&file); }
};

// The grid of one archive file. Row j of `lat` repeats the file's j-th
// latitude nx times; every row of `lon` holds the wrapped longitudes in
// ascending order; `lon_order[p]` is the file column shown in column p.
struct Earth2Grid {
    std::vector<double> lat;
    std::vector<double> lon;
    std::vector<std::size_t> lon_order;
    std::size_t nx = 0;
    std::size_t ny = 0;

    [[nodiscard]] static Result<Earth2Grid, IoError> from_data_file(const Earth2DataFile& file);
    [[nodiscard]] std::size_t points() const noexcept { return nx * ny; }
};

// The most points of a grid and the most values of one read of a member
// array: the 4 GiB read limit of the HDF5 reader in 64-bit values. The
// extents come from the file, so a small file can declare any grid; a
// larger one is refused before anything is reserved.
inline constexpr std::size_t kMaxArchiveValues = std::size_t{1} << 29;

// ny * nx (or m * ny * nx) when it neither overflows nor exceeds
// kMaxArchiveValues.
[[nodiscard]] std::optional<std::size_t> bounded_count(std::initializer_list<std::size_t> extents) noexcept;

// A longitude in (-180, 180]: 180 stays 180, -180 becomes 180, 360 becomes
// 0. Magnitudes of any size wrap by their remainder modulo 360; infinite
// values and NaN become a positive NaN, which sorts after every column.
[[nodiscard]] double wrap_longitude(double lon) noexcept;

// The plane's columns put in the grid's order; `plane` holds ny * nx values.
[[nodiscard]] std::vector<double> reorder_lon(std::vector<double> plane, const Earth2Grid& grid);

// --- the HDF5 road -------------------------------------------------------

[[nodiscard]] Result<heddle::Hdf5File, IoError> open_hdf5_mmap(const std::filesystem::path& path);
[[nodiscard]] IoError hdf5_read_error(heddle::Error error);
[[nodiscard]] std::vector<std::uint64_t> hdf5_dataset_shape(const heddle::dataset::Dataset& dataset);
// Whole or selected values of a 4- or 8-byte float dataset, row-major.
[[nodiscard]] Result<std::vector<double>, IoError> read_hdf5_values_f64(const heddle::dataset::Dataset& dataset);
[[nodiscard]] Result<std::vector<double>, IoError> read_hdf5_values_f64_slice(const heddle::dataset::Dataset& dataset,
                                                                              const heddle::dataset::Selection& selection);
[[nodiscard]] Result<std::vector<double>, IoError> read_hdf5_named_values_f64(const heddle::Hdf5File& file,
                                                                              std::string_view name);

// One plane of a variable; none when the file lacks it or (without a
// member) its shape is not [ny * nx], [ny, nx] or [m, ny, nx]. A variable
// [m, ny, nx] read without a member gives member 0.
[[nodiscard]] Result<std::optional<std::vector<double>>, IoError> read_hdf5_2d(const heddle::Hdf5File& file,
                                                                              const Earth2Grid& grid,
                                                                              std::string_view name,
                                                                              std::optional<std::uint64_t> member);
// The same through the calling thread's cache of files opened by path; none
// without a path. Errors of the open are returned.
[[nodiscard]] Result<std::optional<std::vector<double>>, IoError> read_hdf5_path_2d(
    const std::optional<std::string>& path, const Earth2Grid& grid, std::string_view name,
    std::optional<std::uint64_t> member);

// The per-thread cache of files opened by path holds at most this many
// files. An entry is keyed by the path and the file's device, inode, size
// and modification time, so a file rewritten or replaced since it was mapped
// is opened again.
inline constexpr std::size_t kHdf5PathCacheEntries = 8;
// The number of files the calling thread's cache holds.
[[nodiscard]] std::size_t hdf5_path_cache_entries() noexcept;

// --- the NetCDF road -----------------------------------------------------

// By path when it names a regular file, else from the bytes; options 64 MiB
// chunk cache, 521 slots, built-in filters, lossy metadata.
[[nodiscard]] Result<talvex::File, IoError> open_file(std::span<const std::uint8_t> bytes,
                                                      std::optional<std::string_view> path);

// Whether the file has a variable (HDF5: the dataset opens; NetCDF: the
// access layer lists it).
[[nodiscard]] bool has_variable(const Earth2DataFile& file, std::string_view name);

// The deterministic plane of a variable (member 0 of a member variable).
[[nodiscard]] Result<std::vector<double>, IoError> read_2d(const Earth2DataFile& file, const Earth2Grid& grid,
                                                           std::string_view name);

// --- members and statistics ----------------------------------------------

enum class Earth2ValueTransform : std::uint8_t {
    Unchanged = 0,
    FractionToPercent = 1,     // x * 100
    GeopotentialToHeight = 2,  // x / 9.80665
    KelvinToCelsius = 3,       // x - 273.15
    MetresToMillimetres = 4,   // x * 1000
};
[[nodiscard]] double apply_transform(Earth2ValueTransform transform, double x) noexcept;

// 1 / standard gravity (9.80665 m s^-2, CGPM 1901): geopotential to height.
inline constexpr double kInverseGravity = 0.10197162129779283;

[[nodiscard]] Result<std::vector<double>, IoError> member_values(std::string_view name, std::span<const double> values,
                                                                 std::uint64_t member, std::size_t plane_size,
                                                                 const Earth2Grid& grid);
[[nodiscard]] Result<std::vector<double>, IoError> read_member_shaped_values(std::string_view name,
                                                                             std::vector<double> values,
                                                                             std::size_t members, std::size_t plane_size,
                                                                             const Earth2Grid& grid,
                                                                             Earth2EnsembleSelector selector);
// A statistic over member-major values (member k's plane at k * P), in file
// column order: mean and population std in member order, min and max with
// NaN members ignored (NaN when every member is NaN), percentiles by
// nearest rank of the IEEE total order.
[[nodiscard]] std::vector<double> ensemble_statistic(std::span<const double> values, std::size_t members,
                                                     std::size_t plane_size, Earth2EnsembleStat stat);
[[nodiscard]] Result<std::vector<double>, IoError> read_member_2d_slice(const Earth2DataFile& file,
                                                                        const Earth2Grid& grid, std::string_view name,
                                                                        std::uint64_t member);
[[nodiscard]] Result<std::vector<double>, IoError> read_2d_selected(const Earth2DataFile& file, const Earth2Grid& grid,
                                                                    std::string_view name,
                                                                    Earth2EnsembleSelector selector);
// Whether the variable holds one plane per member ([member, ny, nx] on the grid).
[[nodiscard]] bool has_member_planes(const Earth2DataFile& file, const Earth2Grid& grid, std::string_view name);
[[nodiscard]] Result<std::optional<std::vector<double>>, IoError> read_optional_transformed(
    const Earth2DataFile& file, const Earth2Grid& grid, std::string_view name, Earth2ValueTransform transform,
    Earth2EnsembleSelector selector);

// --- field extraction and decoding ---------------------------------------

// An opened file, by the HDF5 reader over a memory map of `path` when it
// names a NetCDF-4 file, else through the NetCDF access layer (from the
// path, or from the bytes).
[[nodiscard]] Result<Earth2DataFile, IoError> open_data_file(std::span<const std::uint8_t> bytes,
                                                             std::optional<std::string_view> path);

// The grid of a file, refused (InvalidGridShape) when it holds no point or
// its coordinates do not fill it.
[[nodiscard]] Result<Earth2Grid, IoError> checked_grid(const Earth2DataFile& file);

// One field selector's plane of an opened file under an ensemble view: its
// values, unit and what it is (a view of an ensemble names its member or
// statistic, the precipitation its window at a known lead hour), and the
// kind of a humidity; nothing when the file does not hold it, or no
// variable of the archive stands for the selector.
struct ArchivePlane {
    std::vector<double> values;
    std::string_view units;
    std::optional<vorlant_core::FieldIdentity> identity;
    std::optional<vorlant_core::MoistureKind> moisture;
};
[[nodiscard]] Result<std::optional<ArchivePlane>, IoError> read_selector_plane(
    const Earth2DataFile& file, const Earth2Grid& grid, const vorlant_core::FieldSelector& selector,
    Earth2EnsembleSelector ensemble, std::optional<std::uint32_t> lead_hour);

}  // namespace vorlant_io::earth2_archive
