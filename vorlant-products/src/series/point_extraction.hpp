#pragma once
// How a point request takes its fields out of fetched GRIB2 bytes (internal to
// the point series; the tests include it).

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::point_timeseries {

// The fields of a point request's selectors in one file, and the selectors
// the file could not serve, in request order.
struct PointFields {
    std::vector<vorlant_io::SharedGridField> fields;
    std::vector<vorlant_core::FieldSelector> missing;
};

// The fields of the selectors, through the field loader (which parses the
// bytes and chooses every message as every lane does: the run total of
// precipitation before any shorter window, whatever their order; winds east
// and north), at the run and hour of `at` (those of the fetch request),
// without its cache. Fields on one grid share it.
[[nodiscard]] vorlant_base::Result<PointFields, common::ProductsError> extract_point_fields(
    vorlant_core::ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    const std::vector<vorlant_core::FieldSelector>& selectors, const vorlant_io::ReadAt& at,
    vorlant_io::RunDecoding* prepared = nullptr);

// How many times this process has handed fetched bytes to the GRIB2 decoder
// for a point request; the tests count the decodes a request causes.
[[nodiscard]] std::uint64_t point_grib_decode_count() noexcept;

}  // namespace vorlant_products::point_timeseries
