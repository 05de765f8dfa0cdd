#pragma once
// The request of a domain's direct maps for one model hour, built by the
// run orchestration and only read by the direct operations (several render
// workers read it at once).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/ids.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/places/custom_poi.hpp"
#include "vorlant_products/places/domain_spec.hpp"
#include "vorlant_products/places/place_tables.hpp"
#include "vorlant_render/png.hpp"

namespace vorlant_products::common {
class MapJobs;
}  // namespace vorlant_products::common

namespace vorlant_products::direct {

using common::ProductsError;
using vorlant_base::Result;

struct DirectBatchRequest {
    std::optional<custom_poi::CustomPoiOverlay> custom_poi;  // drawn on every map
    std::string date_yyyymmdd;                               // run date; file names, titles, report
    shared_context::DomainSpec domain;
    std::filesystem::path output_dir;  // the maps are written into it
    std::filesystem::path cache_root;  // the field loader's decoded cache
    std::vector<std::string> recipe_slugs;  // in request order
    std::optional<places::PlaceLabelOverlay> place_labels;
    std::optional<std::string> output_name_tag;  // file-name suffix
    std::optional<std::string> subtitle_left;    // instead of the model-time subtitle
    std::optional<std::string> source_text;      // instead of "source: {}"
    // A catalogue fetch product and the product to fetch instead. These
    // texts reach URLs and cache paths only through the catalogue's URL
    // builders and the fetch cache's checked paths.
    std::map<std::string, std::string> direct_product_overrides;
    std::uint64_t fill_level_density = 1;
    std::uint32_t width = 1100;
    std::uint32_t height = 850;
    std::uint16_t forecast_hour = 0;
    bool use_cache = true;
    std::uint8_t fill_geometry_mode = 0;  // 3 asks for filled-contour polygons
    vorlant_render::PngEncodeOptions png_encoding = vorlant_render::PngEncodeOptions::Default;
    vorlant_core::ModelId model;
    std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector> ensemble;
    // The workers the maps are drawn on, borrowed from the caller for the
    // call (a multi-domain hour's map workers); null: threads of the lane's own.
    common::MapJobs* map_jobs = nullptr;
};

// The domain slug and the run date become parts of file names: the slug
// must be one plain file-name component (not empty, ".", "..", no "/" or
// NUL) and the date eight ASCII digits. Checked by the lane
// entry points before any directory is made: "invalid domain slug {}:
// expected one plain file name", "invalid run date {}: expected eight ASCII
// digits (YYYYMMDD)".
[[nodiscard]] Result<void, ProductsError> check_direct_request_names(const DirectBatchRequest& request);
// The same check on a slug and a date alone, for every lane that turns them
// into file names.
[[nodiscard]] Result<void, ProductsError> check_output_names(std::string_view domain_slug,
                                                             std::string_view date_yyyymmdd);

// The names checked, then the output directory and, with the cache on, the
// cache root made with every missing parent (never writable by group or
// others).
[[nodiscard]] Result<void, ProductsError> prepare_direct_directories(const DirectBatchRequest& request,
                                                                     bool with_cache_root);

}  // namespace vorlant_products::direct
