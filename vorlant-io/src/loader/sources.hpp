#pragma once
// The field loader's sources, one per kind of file (internal to vorlant-io):
// each serves a list of wants from one file, uncached.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwell/grib2/unpack.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_io/field_loader.hpp"

namespace vorlant_io {

// What a file loads across the hours of a run: the grids met (with their
// coordinates, or cut to a window, or only their point order) and value
// lists handed back to be filled again.
struct RunDecoding::Kept {
    struct Prepared;  // a grid definition with its normalised coordinates and order
    struct Cut;       // a grid cut to a window, or without coordinates

    std::vector<std::shared_ptr<const Prepared>> grids;  // most recently used last
    std::vector<std::shared_ptr<const Cut>> cuts;        // most recently used last
    tarnwell::grib2::unpack::Values unpacked;            // the values of the message being decoded
    std::vector<std::vector<float>> spare;               // value lists given back
};

namespace detail {

struct RunAccess {
    [[nodiscard]] static RunDecoding::Kept& of(RunDecoding& run) noexcept { return *run.kept_; }
};

// How the fields of one load are laid out.
struct Layout {
    std::optional<GridWindow> window;
    bool coordinates = true;
    bool one_grid = false;
    LevelVolumes* volumes = nullptr;

    [[nodiscard]] static Layout of(const LoadOptions& options) {
        return Layout{options.window, options.coordinates, options.one_grid, options.level_volumes};
    }
};

// The unit a want's values come in, and the kind of water vapour they are.
struct WantUnits {
    std::string units;
    std::optional<vorlant_core::MoistureKind> moisture;
};
[[nodiscard]] WantUnits units_of(const FieldWant& want);

// The loader's sources. `run` keeps grids and storage across files (none:
// this file's own).
template <class T>
[[nodiscard]] Result<BasicLoadedFile<T>, IoError> load_from_grib(std::span<const Grib2Message> messages,
                                                                std::span<const FieldWant> wants, const ReadAt& at,
                                                                const Layout& layout, RunDecoding* run);

template <class T>
[[nodiscard]] Result<BasicLoadedFile<T>, IoError> load_from_archive(
    std::span<const std::uint8_t> bytes, std::optional<std::string_view> path, std::span<const FieldWant> wants,
    earth2_archive::Earth2EnsembleSelector ensemble, std::optional<std::uint32_t> lead_hour, const Layout& layout);

// The 64-bit points of the grid `want` is loaded on (load_grid_points64).
[[nodiscard]] Result<std::optional<GridPoints64>, IoError> grid_points_from_grib(std::span<const Grib2Message> messages,
                                                                                std::span<const FieldWant> wants,
                                                                                const FieldWant& want,
                                                                                const ReadAt& at, const Layout& layout);
[[nodiscard]] Result<std::optional<GridPoints64>, IoError> grid_points_from_archive(
    std::span<const std::uint8_t> bytes, std::optional<std::string_view> path, const Layout& layout);

// Whether bytes (or the file at `path`) of `model` are a local AIFS archive.
[[nodiscard]] bool is_local_archive(vorlant_core::ModelId model, std::span<const std::uint8_t> bytes,
                                    std::optional<std::string_view> path);

// The whole road from bytes, uncached: the archive source for a local
// archive, model wrf refused, GRIB2 otherwise (parsed once).
template <class T>
[[nodiscard]] Result<BasicLoadedFile<T>, IoError> load_from_bytes(vorlant_core::ModelId model,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 std::optional<std::string_view> path,
                                                                 std::span<const FieldWant> wants, const ReadAt& at,
                                                                 std::optional<earth2_archive::Earth2EnsembleSelector> ensemble,
                                                                 const Layout& layout, RunDecoding* run);

}  // namespace detail

}  // namespace vorlant_io
