#pragma once
// The result of a derived batch for one domain: what was drawn from which
// model files, what was blocked, and where the time went; and its JSON form.
// The lane of the multi-domain run writes it without `model`; the
// stand-alone (heavy) batch writes it with `model`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_products/derived/recipe_render.hpp"
#include "vorlant_products/derived/severe_pair.hpp"
#include "vorlant_products/derived/source_routes.hpp"
#include "vorlant_products/plans/domain_spec.hpp"
#include "vorlant_products/plans/manifest.hpp"
#include "vorlant_products/plans/records.hpp"
#include "vorlant_products/plans/runtime.hpp"

namespace vorlant_products::derived {

enum class HeavyCropKind : std::uint8_t { Full, Crop, Empty };

// "full", "crop", "empty".
[[nodiscard]] std::string_view slug(HeavyCropKind kind);

// The timing of one heavy ECAPE render run.
struct DerivedHeavyTiming {
    std::uint64_t full_cells = 0;
    std::uint64_t cropped_cells = 0;
    std::uint64_t pressure_levels = 0;
    HeavyCropKind crop_kind = HeavyCropKind::Full;
    std::uint64_t crop_ms = 0;
    std::uint64_t prepare_height_agl_ms = 0;
    std::uint64_t broadcast_pressure_ms = 0;  // 0: the heavy path never builds the 3-D pressure
    std::uint64_t pressure_3d_bytes = 0;      // 0 likewise
    std::uint64_t ecape_triplet_ms = 0;
    std::uint64_t severe_fields_ms = 0;  // always 0
    std::uint64_t render_ms = 0;
    std::uint64_t total_ms = 0;
};

// Memory estimates of an RRFS-A run on a cropped pair (bytes unless named).
struct DerivedMemoryProfile {
    std::uint64_t source_grid_nx = 0;
    std::uint64_t source_grid_ny = 0;
    std::uint64_t cropped_grid_nx = 0;
    std::uint64_t cropped_grid_ny = 0;
    std::uint64_t crop_x_start = 0;
    std::uint64_t crop_x_end = 0;
    std::uint64_t crop_y_start = 0;
    std::uint64_t crop_y_end = 0;
    std::uint64_t surface_fetch_bytes_len = 0;
    std::uint64_t pressure_fetch_bytes_len = 0;
    std::uint64_t cropped_surface_decoded_bytes_estimate = 0;
    std::uint64_t cropped_pressure_decoded_bytes_estimate = 0;
    std::uint64_t cropped_decoded_total_bytes_estimate = 0;
    std::uint64_t pressure_level_count = 0;
    std::uint64_t thermo_volume_points = 0;
    std::uint64_t compute_recipe_count = 0;
    bool needs_volume = false;
    bool needs_height_agl = false;
    std::uint64_t canonical_pressure_3d_pa_bytes_estimate = 0;
    std::uint64_t canonical_height_agl_3d_bytes_estimate = 0;
    std::uint64_t canonical_shared_volume_work_bytes_estimate = 0;

    friend bool operator==(const DerivedMemoryProfile&, const DerivedMemoryProfile&) = default;
};

// The profile of a cropped pair's decoded records and the compute list.
[[nodiscard]] DerivedMemoryProfile derived_memory_profile(const runtime::RrfsCropMetadata& crop,
                                                          const gridded::SurfaceFields& surface,
                                                          const gridded::PressureFields& pressure,
                                                          std::span<const DerivedRecipe> compute_recipes);

struct DerivedSharedTiming {
    std::optional<gridded::SharedTiming> fetch_decode;
    std::uint64_t compute_ms = 0;
    std::uint64_t project_ms = 0;
    std::uint64_t native_extract_ms = 0;
    std::uint64_t native_compare_ms = 0;  // always 0
    std::optional<DerivedMemoryProfile> memory_profile;
    std::optional<DerivedHeavyTiming> heavy_timing;
};

struct NativeThermoArtifactReport {
    std::string recipe_slug;
    DerivedSourceRoute source_route = DerivedSourceRoute::NativeExact;
    std::string semantics;  // "exact_equivalent" or "proxy_equivalent"
    bool auto_eligible = false;
    std::string native_label;
    std::string native_detail;
    std::string native_fetch_product;
};

struct HrrrDerivedBatchReport {
    vorlant_core::ModelId model;
    std::string date_yyyymmdd;
    std::uint8_t cycle_utc = 0;
    std::uint16_t forecast_hour = 0;
    // The source of the loaded plan, else the one that served its files;
    // absent (null) only when nothing was fetched.
    std::optional<vorlant_core::SourceId> source;
    shared_context::DomainSpec domain;
    std::vector<publication::PublishedFetchIdentity> input_fetches;
    DerivedSharedTiming shared_timing;
    std::vector<DerivedRenderedRecipe> recipes;
    DerivedSourceMode source_mode = DerivedSourceMode::Canonical;
    std::vector<DerivedRecipeBlocker> blockers;                   // left out of the JSON when empty
    std::vector<NativeThermoArtifactReport> native_thermo_artifacts;  // likewise
    std::uint64_t total_ms = 0;
};

using DerivedBatchReport = HrrrDerivedBatchReport;

// The pretty-printed JSON document, with or without the leading `model`.
[[nodiscard]] std::string derived_batch_report_json(const HrrrDerivedBatchReport& report, bool with_model);
void write_derived_batch_report(vorlant_base::json::Writer& w, const HrrrDerivedBatchReport& report, bool with_model);

}  // namespace vorlant_products::derived

namespace vorlant_base::json {

template <>
struct Codec<vorlant_products::gridded::SharedTiming> {
    static void encode(Writer& w, const vorlant_products::gridded::SharedTiming& t);
};
template <>
struct Codec<vorlant_products::derived::DerivedHeavyTiming> {
    static void encode(Writer& w, const vorlant_products::derived::DerivedHeavyTiming& t);
};
template <>
struct Codec<vorlant_products::derived::DerivedMemoryProfile> {
    static void encode(Writer& w, const vorlant_products::derived::DerivedMemoryProfile& m);
};
template <>
struct Codec<vorlant_products::derived::DerivedSharedTiming> {
    static void encode(Writer& w, const vorlant_products::derived::DerivedSharedTiming& t);
};
template <>
struct Codec<vorlant_products::derived::DerivedRecipeBlocker> {
    static void encode(Writer& w, const vorlant_products::derived::DerivedRecipeBlocker& b);
};
template <>
struct Codec<vorlant_products::derived::NativeThermoArtifactReport> {
    static void encode(Writer& w, const vorlant_products::derived::NativeThermoArtifactReport& a);
};
template <>
struct Codec<vorlant_products::derived::DerivedRecipeTiming> {
    static void encode(Writer& w, const vorlant_products::derived::DerivedRecipeTiming& t);
};
template <>
struct Codec<vorlant_products::derived::DerivedRenderedRecipe> {
    static void encode(Writer& w, const vorlant_products::derived::DerivedRenderedRecipe& r);
};
// With `model`; the lane writes the report through
// write_derived_batch_report(w, report, false).
template <>
struct Codec<vorlant_products::derived::HrrrDerivedBatchReport> {
    static void encode(Writer& w, const vorlant_products::derived::HrrrDerivedBatchReport& r);
};

}  // namespace vorlant_base::json
