#pragma once
// The request of one derived batch: one model run and forecast hour, one
// domain, the recipes as the user named them, and how to fetch, compute and
// draw them. Built by the front door and by the multi-domain orchestration;
// read by planning, computation, rendering and the report.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_products/derived/source_routes.hpp"
#include "vorlant_products/places/custom_poi.hpp"
#include "vorlant_products/places/place_tables.hpp"
#include "vorlant_products/plans/domain_spec.hpp"
#include "vorlant_render/png.hpp"

namespace vorlant_products::common {
class MapJobs;
}  // namespace vorlant_products::common

namespace vorlant_products::derived {

struct DerivedBatchRequest {
    std::optional<custom_poi::CustomPoiOverlay> custom_poi;
    std::string date_yyyymmdd;  // run date, YYYYMMDD
    shared_context::DomainSpec domain;
    std::filesystem::path out_dir;
    std::filesystem::path cache_root;
    std::vector<std::string> recipe_slugs;  // as the user gave them
    std::optional<std::string> surface_product_override;
    std::optional<std::string> pressure_product_override;
    std::optional<places::PlaceLabelOverlay> place_labels;
    // Handed to the native contour pass; 1 keeps discrete colour scales as
    // defined.
    std::size_t discrete_scale_density = 1;
    std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector> ensemble;
    std::uint32_t output_width = 0;  // canvas, pixels
    std::uint32_t output_height = 0;
    std::optional<std::uint8_t> cycle_utc;  // absent: the latest available run
    std::uint16_t forecast_hour = 0;
    bool use_cache = true;  // read and write the fetch and decode caches
    DerivedSourceMode source_mode = DerivedSourceMode::Canonical;
    bool allow_large_heavy_domain = false;  // lifts the heavy path's cell limit
    vorlant_render::PngEncodeOptions png_encoding = vorlant_render::PngEncodeOptions::Default;
    std::uint8_t render_mode = 0;  // 0..3, the native contour pass's mode
    std::optional<vorlant_core::SourceId> source;  // absent: any source
    vorlant_core::ModelId model;
    // The workers the maps are drawn on, borrowed from the caller for the
    // call (a multi-domain hour's map workers); null: threads of the lane's own.
    common::MapJobs* map_jobs = nullptr;
    // Where the settings of the maps' frames (their source and projection)
    // and of the lane's worker count are read; null: the process environment.
    const vorlant_base::Environment* env = nullptr;

    [[nodiscard]] const vorlant_base::Environment& environment() const {
        return env != nullptr ? *env : vorlant_base::Environment::process();
    }
};

}  // namespace vorlant_products::derived
