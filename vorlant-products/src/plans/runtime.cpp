/*
 * Turns an execution plan into a LoadedBundleSet: the files its bundles need are fetched, then
 * decoded into surface and pressure records. Bundles that share a fetch key share one fetch, so
 * files and fetch errors are held by key, while records and failures are held by bundle id.
 * Fetching must come before decoding, which reads the fetched files and copies fetch errors into
 * the failures. A bundle that cannot be fetched or decoded gets a text in the set and the others
 * go on, so callers must look there and not just at the returned Result.
 */
#include "vorlant_products/plans/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "decode_internal.hpp"
#include "fetch_waves.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace vorlant_products::runtime {

namespace fs = std::filesystem;
using vorlant_base::fail;
using vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::SourceId;
using B = vorlant_core::CanonicalBundleDescriptor;

namespace {

constexpr std::string_view kWorkerPanicked = "planner fetch worker panicked";
constexpr std::string_view kThermoNativePrefix = "thermo-native:";

void append_unique(std::vector<std::string>& list, const std::string& pattern) {
    if (std::find(list.begin(), list.end(), pattern) == list.end()) list.push_back(pattern);
}

// A bundle that only needs the model's native thermodynamic fields reads
// them all, so its file is fetched whole.
bool wants_whole_file(const PlannedBundle& bundle) {
    // One such alias is enough, whatever patterns the bundle's other aliases name. An alias with
    // extra patterns of its own does not count here.
    return std::any_of(bundle.aliases.begin(), bundle.aliases.end(), [](const planner::PlannedFamilyAlias& a) {
        return a.extra_patterns.empty() && a.logical_family && a.logical_family->starts_with(kThermoNativePrefix);
    });
}

// Merges the patterns of the bundles that share this key, in order of first appearance: [a, b] and
// [b, c] give [a, b, c]. An empty list asks for the whole file, so one bundle that needs
// everything, or has no patterns, empties the result even after earlier bundles have added theirs;
// a partial list would leave that bundle short of fields.
std::vector<std::string> key_patterns(std::span<const PlannedBundle> bundles, const BundleFetchKey& key) {
    std::vector<std::string> patterns;
    if (key.source == SourceId::Nomads) return patterns;  // NOMADS serves whole files only
    for (const PlannedBundle& bundle : bundles) {
        if (bundle.fetch_key() != key) continue;
        if (wants_whole_file(bundle)) return {};
        std::vector<std::string> own =
            gridded::bundle_fetch_variable_patterns(bundle.id.model, bundle.id.descriptor, bundle.fetch_product);
        for (const planner::PlannedFamilyAlias& alias : bundle.aliases) {
            for (const std::string& p : alias.extra_patterns) append_unique(own, p);
        }
        if (own.empty()) return {};
        for (const std::string& p : own) append_unique(patterns, p);
    }
    return patterns;
}

// Runs fetch_one and turns anything it throws into the worker text: no
// exception leaves a worker (it would end the host process).
Result<FetchedBundleBytes, std::string> guarded_fetch(std::span<const PlannedBundle> bundles, const BundleFetchKey& key,
                                                      const PlanLoadOptions& options,
                                                      const ModelFileFetcher& fetcher) noexcept {
    // Errors that fetch_one returns keep their own text; only a thrown exception is replaced by
    // the fixed one, and what it said is lost.
    try {
        return fetch_one(bundles, key, options.cache_root, options.use_cache, options.earth2_ensemble, fetcher);
    } catch (...) {
        try {
            return fail(std::string(kWorkerPanicked));
        } catch (...) {
            std::terminate();  // not even a short text could be made: out of memory
        }
    }
}

// The first surface bundle of the hour that has a record.
const CachedDecode<SurfaceFields>* surface_record_of_hour(const LoadedBundleSet& set, std::uint16_t hour) {
    for (const PlannedBundle& b : set.plan.bundles) {
        if (b.id.descriptor != B::SurfaceAnalysis || b.id.forecast_hour != hour) continue;
        auto it = set.surface.find(b.id);
        return it == set.surface.end() ? nullptr : &it->second;
    }
    return nullptr;
}

// WRF's output is NetCDF, which this build does not decode: its bundles say
// so, as its direct maps do, instead of reading the file as GRIB.
Result<void, ProductsError> decodable(const FetchedModelFile& file) {
    if (file.request.request.model != vorlant_core::ModelId::WrfGdex) return {};
    return fail(ProductsError(vorlant_io::IoError::Wrf{std::string(vorlant_io::IoError::kWrfNetcdfUnsupported)}));
}

Result<CachedDecode<SurfaceFields>, ProductsError> surface_step(const FetchedModelFile& file,
                                                                const fs::path& cache_root, bool use_cache) {
    VORLANT_TRY(decodable(file));
    const gridded::RecordLoad how{cache_root, std::nullopt, use_cache};
    return gridded::load_surface_record(vorlant_io::ModelFile{&file.request, &file.fetched}, how);
}

// The pressure record of a file, its winds in the frame of the surface
// record of its hour when there is one (the derived fields combine the two),
// else in the frame the file states.
Result<std::pair<CachedDecode<PressureFields>, gridded::GridShape>, ProductsError> pressure_step(
    const FetchedModelFile& file, const fs::path& cache_root, bool use_cache, const SurfaceFields* surface) {
    VORLANT_TRY(decodable(file));
    const gridded::RecordLoad how{cache_root, std::nullopt, use_cache};
    std::optional<vorlant_io::WindFrame> frame;
    if (surface != nullptr) frame = gridded::pressure_wind_frame_of(*surface);
    return gridded::load_pressure_record(vorlant_io::ModelFile{&file.request, &file.fetched}, how, frame);
}

}  // namespace

// --- The set -------------------------------------------------------------------

const FetchedBundleBytes* LoadedBundleSet::fetched_for(const PlannedBundle& bundle) const {
    auto it = fetched.find(bundle.fetch_key());
    return it == fetched.end() ? nullptr : &it->second;
}

// Fetch errors show up here only after decode_loaded_execution_plan has copied them over; right
// after fetching they are in fetch_errors alone. The pointer refers into the map, so it must not
// be kept across a new decode, which clears it.
const std::string* LoadedBundleSet::bundle_failure(const PlannedBundle& bundle) const {
    auto it = failures.find(bundle.id);
    return it == failures.end() ? nullptr : &it->second;
}

vorlant_base::Result<SurfacePressurePair, std::string> LoadedBundleSet::require_surface_pressure_pair() const {
    // Takes the first planned bundle of the kind at the set's own hour; a later one of the same
    // kind and hour is not tried, even if only that one has a record.
    const auto first_of = [&](CanonicalBundleDescriptor d) -> const PlannedBundle* {
        for (const PlannedBundle& b : plan.bundles) {
            if (b.id.descriptor == d && b.id.forecast_hour == forecast_hour) return &b;
        }
        return nullptr;
    };
    const PlannedBundle* sb = first_of(B::SurfaceAnalysis);
    const PlannedBundle* pb = first_of(B::PressureAnalysis);
    const CachedDecode<SurfaceFields>* sd = nullptr;
    const CachedDecode<PressureFields>* pd = nullptr;
    if (sb) {
        if (auto it = surface.find(sb->id); it != surface.end()) sd = &it->second;
    }
    if (pb) {
        if (auto it = pressure.find(pb->id); it != pressure.end()) pd = &it->second;
    }
    if (sd && pd) return SurfacePressurePair{sb, sd, pb, pd};

    // The error reports both halves, even when just one is absent. With a decoded surface record
    // and no pressure bundle planned at hour 6, the surface half says decoded=true and the
    // pressure half says not planned for f006, so the flag shows which half to look into.
    const auto message = [&](std::string_view word, const PlannedBundle* b, bool decoded) {
        if (!b) return fmt::format("{} bundle not planned for f{:03}", word, forecast_hour);
        if (const std::string* failure = bundle_failure(*b)) return fmt::format("{} bundle failed: {}", word, *failure);
        return fmt::format("{} bundle missing decoded payload (fetched={}, decoded={}, fetch_key={})", word,
                           fetched_for(*b) != nullptr, decoded, b->fetch_key().product);
    };
    return fail(message("surface", sb, sd != nullptr) + "; " + message("pressure", pb, pd != nullptr));
}

// --- Fetching --------------------------------------------------------------------

vorlant_base::Result<vorlant_io::FetchRequest, std::string> planned_fetch_request(
    std::span<const PlannedBundle> bundles, const BundleFetchKey& key,
    const std::optional<Earth2EnsembleSelector>& ensemble) {
    if (auto ok = gridded::check_fetch_forecast_hour(key.model, key.forecast_hour); !ok) {
        return fail(ok.error().message());
    }
    return vorlant_io::FetchRequest{{key.model, key.cycle, key.forecast_hour, key.product},
                                    key_patterns(bundles, key),
                                    ensemble,
                                    key.source};
}

vorlant_base::Result<FetchedBundleBytes, std::string> fetch_one(std::span<const PlannedBundle> bundles,
                                                                BundleFetchKey key, const fs::path& cache_root,
                                                                bool use_cache,
                                                                const std::optional<Earth2EnsembleSelector>& ensemble,
                                                                const ModelFileFetcher& fetcher) {
    vorlant_io::FetchRequest request = VORLANT_TRY(planned_fetch_request(bundles, key, ensemble));
    // The clock covers the fetcher call alone, cache hits included. Key and request are moved into
    // the result only after the request has been built from the key and the fetcher has read the
    // request; moving either sooner could hand on emptied values.
    const auto started = std::chrono::steady_clock::now();
    auto fetched = fetcher(request, cache_root, use_cache);
    const std::uint64_t ms = gridded::elapsed_ms(started);
    if (!fetched) return fail(fetched.error().message());
    return FetchedBundleBytes{std::move(key), FetchedModelFile{std::move(request), *std::move(fetched)}, ms};
}

Result<LoadedBundleSet, ProductsError> fetch_execution_plan(ExecutionPlan plan, const PlanLoadOptions& options,
                                                            const ModelFileFetcher& fetcher) {
    LoadedBundleSet set;
    // These are read before the plan is moved, since the move may leave it empty. The span below
    // is taken from set.plan for the same reason, and set.plan.bundles must not change while
    // workers read through it.
    set.cycle = plan.cycle;
    set.source = plan.source;
    set.model = plan.model;
    set.forecast_hour = plan.forecast_hour;
    set.plan = std::move(plan);

    const std::vector<BundleFetchKey> keys = set.plan.fetch_keys();
    const std::size_t n = keys.size();
    // NOMADS is held to 3 fetches at a time; other sources may run all at once. Seven keys give 3
    // for NOMADS and 7 elsewhere, and a single key gives 1.
    const std::size_t concurrency = set.plan.source == SourceId::Nomads && n > 1 ? std::min<std::size_t>(n, 3) : n;
    const std::span<const PlannedBundle> bundles = set.plan.bundles;

    // One slot per key, sized before any worker starts: a worker writes only its own index, so the
    // slots need no lock as long as the vector is not resized.
    std::vector<std::optional<vorlant_base::Result<FetchedBundleBytes, std::string>>> results(n);
    if (concurrency < 2 || n < 2) {
        for (std::size_t i = 0; i < n; ++i) results[i] = guarded_fetch(bundles, keys[i], options, fetcher);
    } else {
        runtime::detail::run_in_waves(
            n, concurrency, [&](std::size_t i) { results[i] = guarded_fetch(bundles, keys[i], options, fetcher); });
    }
    // The maps are filled here, after the workers are done, and in key order. fetch_total_ms adds
    // up the single fetch times, so parallel fetches of 200, 300 and 400 ms count as 900 though
    // the wait may be shorter.
    for (std::size_t i = 0; i < n; ++i) {
        auto& r = results[i];
        if (!r) {
            set.fetch_errors.emplace(keys[i], std::string(kWorkerPanicked));
        } else if (!*r) {
            set.fetch_errors.emplace(keys[i], std::move(*r).error());
        } else {
            set.fetch_total_ms += (*r)->fetch_ms;
            set.fetched.emplace(keys[i], **std::move(r));
        }
    }
    return set;
}

// --- Decoding --------------------------------------------------------------------

Result<LoadedBundleSet, ProductsError> decode_loaded_execution_plan(LoadedBundleSet set,
                                                                    const PlanLoadOptions& options) {
    // Results of an earlier decode go, so a set can be decoded again, for instance with other
    // options. The fetched files and fetch errors stay, being the input.
    set.surface.clear();
    set.pressure.clear();
    set.failures.clear();
    set.surface_decode_ms = 0;
    set.pressure_decode_ms = 0;

    // The surface records first: the winds aloft are asked for in the frame
    // of the 10 m winds of their hour, before anything combines the two.
    for (const bool surfaces : {true, false}) {
        for (const PlannedBundle& bundle : set.plan.bundles) {
            const bool is_surface = bundle.id.descriptor == B::SurfaceAnalysis;
            if (is_surface != surfaces) continue;
            const FetchedBundleBytes* fetched = set.fetched_for(bundle);
            // One failed fetch is reported under each bundle that shares the key, native ones
            // included. The fallback text is for a key that has neither a file nor an error.
            if (!fetched) {
                auto err = set.fetch_errors.find(bundle.fetch_key());
                set.failures.insert_or_assign(
                    bundle.id, err != set.fetch_errors.end() ? err->second
                                                             : fmt::format("planner missed fetch for bundle {}", bundle.id));
                continue;
            }
            const FetchedModelFile& file = fetched->file;
            if (is_surface) {
                const auto started = std::chrono::steady_clock::now();
                auto record = surface_step(file, options.cache_root, options.use_cache);
                set.surface_decode_ms += gridded::elapsed_ms(started);
                if (!record) {
                    set.failures.insert_or_assign(bundle.id, record.error().message());
                    continue;
                }
                set.surface.insert_or_assign(bundle.id, *std::move(record));
            } else if (bundle.id.descriptor == B::PressureAnalysis) {
                // Null when the hour's surface bundle failed or was not planned. The pressure
                // record is then still decoded, in the wind frame its file states, and stored
                // without the shape check below.
                const CachedDecode<SurfaceFields>* surface = surface_record_of_hour(set, bundle.id.forecast_hour);
                const auto started = std::chrono::steady_clock::now();
                auto record = pressure_step(file, options.cache_root, options.use_cache,
                                            surface ? &surface->value : nullptr);
                set.pressure_decode_ms += gridded::elapsed_ms(started);
                if (!record) {
                    set.failures.insert_or_assign(bundle.id, record.error().message());
                    continue;
                }
                // A pressure record that does not fit the nx by ny of its surface record is listed
                // as a failure and kept out of the set, since the derived fields combine the two.
                // The check has to run before the record is moved into the map.
                if (surface != nullptr) {
                    auto valid = gridded::validate_pressure_decode_against_surface(
                        record->first.value, record->second, surface->value.nx, surface->value.ny);
                    if (!valid) {
                        set.failures.insert_or_assign(bundle.id, valid.error().message());
                        continue;
                    }
                }
                set.pressure.insert_or_assign(bundle.id, std::move(record->first));
            }
            // A fetched native bundle is not decoded here: its family reads the file.
        }
    }
    return set;
}

Result<LoadedBundleSet, ProductsError> load_execution_plan(ExecutionPlan plan, const PlanLoadOptions& options,
                                                           const ModelFileFetcher& fetcher) {
    // A failed fetch does not stop this: decoding runs on what did arrive and lists the rest as
    // failures. Both stages get the same options, so cache root and cache use agree.
    auto set = VORLANT_TRY(fetch_execution_plan(std::move(plan), options, fetcher));
    return decode_loaded_execution_plan(std::move(set), options);
}

}  // namespace vorlant_products::runtime
