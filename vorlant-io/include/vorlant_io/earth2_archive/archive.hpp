#pragma once
// The services of the local AIFS archive reader that data acquisition relies
// on: requests for the sources `aifs-inference` and `earth2-archive` are
// answered from NetCDF-4 or classic NetCDF files on local disk instead of
// downloads.
//
// The archive reader itself (archive roots and layout, NetCDF and HDF5
// reading) is not part of this build yet. Until it replaces these functions,
// requests are checked and refused with the reader's own texts, no archive
// path can be built, and no archive data can be read; only the recognition
// of archive bytes is complete.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlant_io/extract.hpp"
#include "vorlant_io/fetch.hpp"

namespace vorlant_io::earth2_archive {

// The archive file that holds the request's run, cycle, lead hour and
// ensemble view. Refuses a request without a local source ("{model} local
// AIFS NetCDF reads require --source aifs-inference or --source
// earth2-archive") or with another source ("{model} is local-archive only;
// requested source {source}"); otherwise "no archive path candidates could be
// built for {model}" until the archive reader is built.
[[nodiscard]] Result<std::filesystem::path, IoError> archive_path_for_fetch(const FetchRequest& request);

// The fetch answer of a local archive: url "file://{path}", no bytes (the
// file is read through its path), the source of the request.
[[nodiscard]] Result<FetchResult, IoError> fetch_archive_bytes(const FetchRequest& request);

// The probe answer of a local archive: whether the archive file exists.
[[nodiscard]] Result<ProbeResult, IoError> probe_archive(const FetchRequest& request);

// Whether bytes are a local archive file: the HDF5 signature or "CDF" with
// version byte 1, 2 or 5 at the start, and the texts "lat", "lon" and one of
// "t2m", "t1000", "member" anywhere.
[[nodiscard]] bool looks_like_earth2_archive(std::span<const std::uint8_t> bytes) noexcept;

// The surface set of one archive file: every list holds ny * nx values in
// the archive grid's order; the archive has no terrain, so `orography_m` is
// all zeros, and the 2 m humidity is computed from "d2m" and "sp".
struct Earth2SurfaceDecode {
    std::vector<double> lat;
    std::vector<double> lon;
    std::vector<double> psfc_pa;
    std::vector<double> orography_m;
    std::vector<double> t2_k;
    std::vector<double> q2_kgkg;
    std::vector<double> u10_ms;
    std::vector<double> v10_ms;
    std::size_t nx = 0;
    std::size_t ny = 0;
};

// The surface set read from the bytes of an archive file (classic NetCDF or
// NetCDF-4); refused with the reader's unavailability text until the archive
// reader is built.
[[nodiscard]] Result<Earth2SurfaceDecode, IoError> decode_surface_from_bytes(std::span<const std::uint8_t> bytes);

// The same read from an archive file on disk.
[[nodiscard]] Result<Earth2SurfaceDecode, IoError> decode_surface_from_path(const std::filesystem::path& path);

// The pressure-level volume of one archive file: the levels that have every
// core field, and per field one level-major volume of levels * ny * nx
// values; the vertical velocity only when every level has it.
struct Earth2PressureDecode {
    std::vector<double> levels_hpa;
    std::vector<double> temperature_c;
    std::vector<double> q_kgkg;
    std::vector<double> u_ms;
    std::vector<double> v_ms;
    std::vector<double> gh_m;
    std::optional<std::vector<double>> omega_pa_s;
    std::size_t nx = 0;
    std::size_t ny = 0;
};

// The pressure volume read from an archive file's bytes or from its path;
// refused with the reader's unavailability text until the archive reader is
// built.
[[nodiscard]] Result<Earth2PressureDecode, IoError> decode_pressure_from_bytes(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<Earth2PressureDecode, IoError> decode_pressure_from_path(const std::filesystem::path& path);

// The selected fields of one archive file for an ensemble view.
[[nodiscard]] Result<PartialExtraction, IoError> extract_fields_partial_from_bytes_with_selector(
    std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    const std::vector<vorlant_core::FieldSelector>& selectors, Earth2EnsembleSelector ensemble);

}  // namespace vorlant_io::earth2_archive
