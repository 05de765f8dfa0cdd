/*
 * Turns a model, cycle, forecast hour and bundle kind into a request for selected messages of a
 * model file, and runs it through a fetcher the caller can replace. The bundle kind picks the
 * message patterns, the forecast hour is checked, and the request is returned with the fetched
 * result because decoding needs both. load_surface_geometry_from_latest carries this on through
 * decoding the surface record to its grid, timing the two stages apart. resolve_thermo_pair_run
 * comes earlier in the chain: it settles which cycle to fetch when the caller gives no hour.
 */
#include "vorlant_products/plans/model_fetch.hpp"

#include <utility>

#include "vorlant_io/cached_fetch.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/fetch_plan.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace vorlant_products::gridded {

namespace fs = std::filesystem;
using vorlant_base::fail;
using vorlant_core::ModelId;
using B = vorlant_core::CanonicalBundleDescriptor;
using M = vorlant_core::ModelId;

namespace {

using Patterns = std::vector<std::string>;

// What the surface record reads, as the field loader fetches its wants.
Patterns surface_patterns(ModelId model) {
    return vorlant_io::fetch_patterns(surface_record_wants(), model);
}

// What the pressure record reads, as the field loader fetches its wants
// (the wind's frame picks no other message: both components are read). The
// optional volumes are fetched of HRRR's files alone, as they always were:
// no map is drawn from them, and every level of seven more fields of a
// global model's file would multiply its fetch for nothing.
Patterns pressure_patterns(ModelId model, const vorlant_base::Environment& env) {
    // The model test comes first, so the environment is not consulted for other models.
    const bool optional = (model == M::Hrrr || model == M::HrrrAk) && pressure_optional_decode_enabled(env);
    return vorlant_io::fetch_patterns(pressure_record_wants(vorlant_io::WindFrame::Stated, optional), model);
}

}  // namespace

namespace {

// Maps a bundle and model to the patterns its decoder needs. A model not listed under a bundle
// gets an empty list and no error: Rap, Rtma, Urma and Nbm have surface patterns but none for
// pressure. A new model therefore has to be added to each list it should serve. Each inner switch
// returns on every branch, so one bundle's case cannot run on into the next.
std::vector<std::string> bundle_patterns(ModelId model, CanonicalBundleDescriptor descriptor,
                                         const vorlant_base::Environment& env) {
    switch (descriptor) {
        case B::SurfaceAnalysis:
            switch (model) {
                case M::Hrrr:
                case M::HrrrAk:
                case M::Gfs:
                case M::Gdas:
                case M::Gefs:
                case M::Aigfs:
                case M::Aigefs:
                case M::Rap:
                case M::Nam:
                case M::Hiresw:
                case M::Sref:
                case M::Rtma:
                case M::Urma:
                case M::Nbm:
                case M::RrfsA:
                case M::EcmwfOpenData:
                case M::Aifs: return surface_patterns(model);
                default: return {};
            }
        case B::PressureAnalysis:
            switch (model) {
                case M::Gfs:
                case M::Gdas:
                case M::Gefs:
                case M::Aigfs:
                case M::Aigefs:
                case M::Nam:
                case M::Hiresw:
                case M::Sref:
                case M::Hrrr:
                case M::HrrrAk:
                case M::RrfsA:
                case M::EcmwfOpenData:
                case M::Aifs: return pressure_patterns(model, env);
                default: return {};
            }
        case B::NativeAnalysis:
            // Each lane that plans a native file brings the loader's patterns
            // of what it reads with its requirement (the direct maps' fields,
            // the windowed hours' inputs, the model's own diagnostics).
            return {};
    }
    // Reached only by a descriptor that matches none of the three cases.
    return {};
}

}  // namespace

// The product argument is unnamed because it has no influence on the patterns; model, bundle and
// environment decide them.
std::vector<std::string> bundle_fetch_variable_patterns(ModelId model, CanonicalBundleDescriptor descriptor,
                                                        std::string_view, const vorlant_base::Environment& env) {
    // A wind the model's files carry as speed and direction is fetched so.
    return vorlant_models::with_wind_speed_direction(bundle_patterns(model, descriptor, env), model);
}

// The word is what runtime_info reports as the planned family; a descriptor outside the three
// cases reads as "surface".
std::string_view planned_family_word(CanonicalBundleDescriptor descriptor) {
    switch (descriptor) {
        case B::SurfaceAnalysis: return "surface";
        case B::PressureAnalysis: return "pressure";
        case B::NativeAnalysis: return "native";
    }
    return "surface";
}

FetchRuntimeInfo FetchedModelFile::runtime_info(std::string_view planned_product,
                                                CanonicalBundleDescriptor descriptor) const {
    // The values fill the struct by position, and several neighbours share a type, so a swapped
    // pair would still compile. The planned product is given twice, as planned and as resolved
    // native product, while the fetched product comes from the request. Without a source override
    // the requested source is reported as the one that answered, so the two sources are then
    // equal.
    return FetchRuntimeInfo{descriptor,
                            std::string(planned_family_word(descriptor)),
                            std::string(planned_product),
                            std::string(planned_product),
                            request.request.product,
                            request.source_override.value_or(fetched.result.source),
                            fetched.result.source,
                            fetched.result.url};
}

const ModelFileFetcher& default_model_file_fetcher() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid for callers that hold it.
    static const ModelFileFetcher fetcher = [](const vorlant_io::FetchRequest& request, const fs::path& root,
                                               bool use_cache) {
        return vorlant_io::fetch_bytes_with_cache(request, root, use_cache);
    };
    return fetcher;
}

// The error carries the refused hour; the bounds themselves belong to the model catalog.
vorlant_base::Result<void, vorlant_core::VorlantError> check_fetch_forecast_hour(ModelId model, std::uint16_t hour) {
    if (!vorlant_models::forecast_hour_in_bounds(model, hour)) {
        return fail(vorlant_core::VorlantError::InvalidForecastHour{hour});
    }
    return {};
}

// The step that the other fetch functions here end in. The hour is checked first, so an hour
// outside the model's bounds costs no fetch.
Result<FetchedModelFile, ProductsError> fetch_family_file_with_patterns(
    ModelId model, const CycleSpec& run, std::uint16_t forecast_hour, std::optional<SourceId> source,
    std::string product, std::vector<std::string> patterns, const fs::path& cache_root, bool use_cache,
    const ModelFileFetcher& fetcher) {
    VORLANT_TRY(check_fetch_forecast_hour(model, forecast_hour));
    // An empty source leaves the override unset, which runtime_info later reads as "no particular
    // source requested".
    vorlant_io::FetchRequest request{{model, run, forecast_hour, std::move(product)}, std::move(patterns),
                                     std::nullopt, source};
    auto fetched = VORLANT_TRY(fetcher(request, cache_root, use_cache));
    // The request moves into the result only after the fetcher, which reads it by reference, has
    // returned.
    return FetchedModelFile{std::move(request), std::move(fetched)};
}

vorlant_io::FetchRequest family_fetch_request(ModelId model, const CycleSpec& run, std::uint16_t forecast_hour,
                                              std::optional<SourceId> source, std::string product,
                                              CanonicalBundleDescriptor descriptor) {
    // Must run before product is moved into the request on the next statement.
    auto patterns = bundle_fetch_variable_patterns(model, descriptor, product);
    return vorlant_io::FetchRequest{{model, run, forecast_hour, std::move(product)}, std::move(patterns), std::nullopt,
                                    source};
}

Result<FetchedModelFile, ProductsError> fetch_family_file(ModelId model, const CycleSpec& run,
                                                          std::uint16_t forecast_hour, std::optional<SourceId> source,
                                                          std::string product, CanonicalBundleDescriptor descriptor,
                                                          const fs::path& cache_root, bool use_cache,
                                                          const ModelFileFetcher& fetcher) {
    // Built here just for its product and patterns: fetch_family_file_with_patterns assembles a
    // fresh request from them and applies the hour check.
    vorlant_io::FetchRequest request = family_fetch_request(model, run, forecast_hour, source, std::move(product),
                                                            descriptor);
    return fetch_family_file_with_patterns(model, run, forecast_hour, source, std::move(request.request.product),
                                           std::move(request.variable_patterns), cache_root, use_cache, fetcher);
}

// Finds one cycle that serves both the surface and the pressure product. With an hour given, the
// cycle is made from date and hour with no search, so the result does not say that the files
// exist; a date or hour that CycleSpec::make refuses is returned as an error.
Result<LatestAvailableRun, ProductsError> resolve_thermo_pair_run(
    ModelId model, std::string_view date_yyyymmdd, std::optional<std::uint8_t> cycle_hour,
    std::uint16_t forecast_hour, std::optional<SourceId> source, const std::optional<std::string>& surface_product,
    const std::optional<std::string>& pressure_product, const LatestRunSearch& search) {
    if (cycle_hour) {
        auto cycle = VORLANT_TRY(CycleSpec::make(std::string(date_yyyymmdd), *cycle_hour));
        return LatestAvailableRun{model, std::move(cycle), source};
    }
    // Both products go into one search, so that the pair comes from a single run and not from two
    // different cycles. Each falls back to the model's default product for its bundle.
    const std::vector<std::string> products{
        surface_product.value_or(std::string(vorlant_models::default_canonical_bundle_product(model, B::SurfaceAnalysis))),
        pressure_product.value_or(
            std::string(vorlant_models::default_canonical_bundle_product(model, B::PressureAnalysis)))};
    // A search passed in by the caller replaces the catalog's own lookup; an empty function means
    // use the catalog.
    if (search) return VORLANT_TRY(search(model, source, date_yyyymmdd, products, forecast_hour));
    return VORLANT_TRY(vorlant_models::latest_available_run_for_products_at_forecast_hour(model, source, date_yyyymmdd,
                                                                                          products, forecast_hour));
}

// Rounds down to whole milliseconds, so 1.9 ms counts as 1. A start later than now gives 0, where
// the unsigned cast would give a huge number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

Result<SurfaceGeometryLoad, ProductsError> load_surface_geometry_from_latest(const LatestAvailableRun& run,
                                                                             std::uint16_t forecast_hour,
                                                                             const std::optional<std::string>& product,
                                                                             const fs::path& cache_root, bool use_cache,
                                                                             const ModelFileFetcher& fetcher) {
    // Copied into the fetch below and not moved, because the result reports it too.
    const std::string chosen =
        product.value_or(std::string(vorlant_models::default_canonical_bundle_product(run.model, B::SurfaceAnalysis)));
    auto fetch_started = std::chrono::steady_clock::now();
    auto fetched = VORLANT_TRY(fetch_family_file(run.model, run.cycle, forecast_hour, run.source, chosen,
                                                 B::SurfaceAnalysis, cache_root, use_cache, fetcher));
    const std::uint64_t fetch_ms = elapsed_ms(fetch_started);
    const auto decode_started = std::chrono::steady_clock::now();
    const RecordLoad how{cache_root, std::nullopt, use_cache};
    // ModelFile holds pointers to the request and result inside fetched, so fetched must stay in
    // place until decoding has ended; it is moved out only in the return.
    auto decoded = VORLANT_TRY(load_surface_record(vorlant_io::ModelFile{&fetched.request, &fetched.fetched}, how));
    const std::uint64_t decode_ms = elapsed_ms(decode_started);
    // Taken from the decoded record before that record is moved into the result. Its cost is in
    // neither timing, since decode_ms is already fixed.
    auto grid = VORLANT_TRY(decoded.value.core_grid());
    return SurfaceGeometryLoad{chosen,   std::move(grid),     fetch_ms, decode_ms, run,
                               std::move(fetched), std::move(decoded), run.model};
}

}  // namespace vorlant_products::gridded

namespace vorlant_base::json {

// Every key is written on each call; there are no nulls, because runtime_info has already filled
// in a missing requested source.
void Codec<vorlant_products::gridded::FetchRuntimeInfo>::encode(Writer& w,
                                                                const vorlant_products::gridded::FetchRuntimeInfo& info) {
    w.begin_object();
    w.key("planned_bundle").string(info.planned_bundle.display());
    w.key("planned_family").string(info.planned_family);
    w.key("planned_product").string(info.planned_product);
    w.key("resolved_native_product").string(info.resolved_native_product);
    w.key("fetched_product").string(info.fetched_product);
    w.key("requested_source").write(info.requested_source);
    w.key("resolved_source").write(info.resolved_source);
    w.key("resolved_url").string(info.resolved_url);
    w.end_object();
}

}  // namespace vorlant_base::json
