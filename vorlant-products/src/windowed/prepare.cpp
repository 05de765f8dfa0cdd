// Preparing the windowed batch of one model hour: admission, the hourly
// plan and loaders, the APCP fallback hours, the geometry and the
// computation.

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "directories.hpp"
#include "products.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/plans/surface_decode.hpp"
#include "vorlant_products/windowed/hourly_load.hpp"
#include "vorlant_render/layout.hpp"

namespace vorlant_products::windowed {

namespace {

using Clock = std::chrono::steady_clock;
using gridded::elapsed_ms;
using vorlant_base::fail;

// What the batch needs to know of its map: the grid, its projection, and how the file behind them
// was obtained. primary_geometry or fallback_geometry fills it, and the preparation copies the
// times, cache hits and fetch identities into the shared timing before it moves the grid out.
struct Geometry {
    vorlant_core::LatLonGrid grid;
    std::optional<vorlant_core::NativeGridProjection> projection;
    std::uint64_t fetch_ms = 0;
    std::uint64_t decode_ms = 0;
    bool fetch_cache_hit = false;
    bool decode_cache_hit = false;
    hrrr::HrrrFetchRuntimeInfo fetch;
    PublishedFetchIdentity input_fetch;
};

// Positional: west and east come before south and north.
vorlant_render::projected_map::GeographicBounds bounds_of(const DomainSpec& domain) {
    return {domain.west(), domain.east(), domain.south(), domain.north()};
}

// Fills only what the fetched file itself tells: the cache hit and the two fetch descriptions.
// Both geometry paths call it, so they report alike; the grid, projection and times are left to
// the caller.
Geometry geometry_of_file(const gridded::FetchedModelFile& file, const std::string& product) {
    Geometry g;
    g.fetch_cache_hit = file.fetched.cache_hit;
    g.fetch = hrrr_fetch_runtime_info_from_bundle(
        file.runtime_info(product, vorlant_core::CanonicalBundleDescriptor::SurfaceAnalysis));
    g.input_fetch = publication::fetch_identity_from_cached_result_with_aliases(product, {}, file.request, file.fetched);
    return g;
}

// The run's surface bundle, decoded through the "surface" cache, checked by
// building the domain's projected map of the request's size.
Result<Geometry, std::string> primary_geometry(const HrrrWindowedBatchRequest& request, const LatestAvailableRun& run,
                                               const std::string& product, const gridded::ModelFileFetcher& fetcher) {
    auto load = gridded::load_surface_geometry_from_latest(run, request.forecast_hour, product, request.cache_root,
                                                           request.use_cache, fetcher);
    if (!load) return fail(load.error().message());
    const std::pair<std::uint32_t, std::uint32_t> size{request.width, request.height};
    // The maps are built only as a test and are not kept. A domain or size that cannot be
    // projected thus fails here, while the fallback can still be tried.
    auto maps = gridded::build_projected_maps_for_sizes(load->decoded.value, bounds_of(request.domain), {&size, 1});
    if (!maps) return fail(maps.error().message());
    if (!maps->find(request.width, request.height)) return fail(std::string("missing projected map for windowed batch"));
    Geometry g = geometry_of_file(load->fetched, product);
    // The grid is moved out of the load result, while the projection is copied from the decoded
    // surface.
    g.grid = std::move(load->grid);
    g.projection = load->decoded.value.native_projection;
    g.fetch_ms = load->fetch_ms;
    g.decode_ms = load->decode_ms;
    g.decode_cache_hit = load->decoded.from_cache;
    return g;
}

// The grid of the hour's surface file as the field loader places the
// surface record (its surface pressure's, on the grid the record's fields
// choose together), else that of its 2 m temperature, for when the record
// cannot be made: the windowed maps need its grid alone.
Result<gridded::SurfaceGrid, std::string> surface_file_grid(const vorlant_io::ModelFile& file) {
    // Three outcomes are told apart: an error ends the search, a grid is returned, and an empty
    // result means the record cannot be made, which leads on to the 2 m temperature.
    auto record = gridded::surface_record_grid(file);
    if (!record) return fail(record.error().message());
    if (*record) return **std::move(record);
    const vorlant_io::FieldWant t2 = vorlant_io::FieldWant::of(vorlant_io::Read::Temperature2m);
    auto points = vorlant_io::load_grid_points64(file, {&t2, 1}, t2);
    if (!points) return fail(points.error().message());
    if (!*points) {
        return fail(std::string("the surface file holds neither surface pressure nor 2 m temperature to place the map's grid"));
    }
    vorlant_io::GridPoints64& p = **points;
    return gridded::SurfaceGrid{std::move(p.lat), std::move(p.lon), p.nx, p.ny, std::move(p.projection)};
}

// Second way to a geometry, used when the primary one fails: it fetches only the fields that can
// place the grid and decodes the grid alone. It checks the shape and the projection itself and
// returns its error as text, so that the caller can join it with the primary's.
Result<Geometry, std::string> fallback_geometry(const HrrrWindowedBatchRequest& request,
                                                const LatestAvailableRun& run, const std::string& product,
                                                const gridded::ModelFileFetcher& fetcher) {
    const auto fetch_start = Clock::now();
    // Only the patterns are taken from this request; the run, hour, product and source are passed
    // again separately.
    vorlant_io::FetchRequest wanted = windowed_grid_fetch_request(request, run);
    auto file = gridded::fetch_family_file_with_patterns(run.model, run.cycle, request.forecast_hour, run.source,
                                                         product, std::move(wanted.variable_patterns),
                                                         request.cache_root, request.use_cache, fetcher);
    // Read before the error check and before decoding starts, so the fetch and decode times do not
    // overlap.
    const std::uint64_t fetch_ms = elapsed_ms(fetch_start);
    if (!file) return fail(file.error().message());
    const auto decode_start = Clock::now();
    auto grid = surface_file_grid(vorlant_io::ModelFile{&file->request, &file->fetched});
    const std::uint64_t decode_ms = elapsed_ms(decode_start);
    if (!grid) return fail(grid.error());
    Geometry g = geometry_of_file(*file, product);
    g.grid.nx = grid->nx;
    g.grid.ny = grid->ny;
    g.grid.lat.assign(grid->lat.begin(), grid->lat.end());
    g.grid.lon.assign(grid->lon.begin(), grid->lon.end());
    // Both coordinate lists must hold one value per grid point: a 4 by 3 grid needs 12 latitudes
    // and 12 longitudes. This comes before the projected map, which is built from these lists.
    if (g.grid.lat.size() != grid->nx * grid->ny || g.grid.lon.size() != grid->nx * grid->ny) {
        return fail(vorlant_core::VorlantError(vorlant_core::VorlantError::InvalidGridShape{grid->nx, grid->ny}).message());
    }
    const double aspect = direct::product_frame_aspect(vorlant_render::presentation::ProductVisualMode::FilledMeteorology,
                                                      request.width, request.height);
    // As in the primary path, the map is only a test that the domain can be drawn on this grid;
    // its result is dropped.
    auto map = direct::build_projected_map_with_projection(g.grid.lat, g.grid.lon, grid->native_projection,
                                                           bounds_of(request.domain), aspect);
    if (!map) return fail(map.error().message());
    // decode_cache_hit keeps its default of false here, since this path sets no decode cache
    // result.
    g.projection = grid->native_projection;
    g.fetch_ms = fetch_ms;
    g.decode_ms = decode_ms;
    return g;
}

// Does no sorting of its own: the order of the list is the iteration order of the set.
std::vector<std::uint16_t> sorted(const HourSet& set) { return {set.begin(), set.end()}; }

// An hour whose messages lie on other points than the map's grid cannot be
// drawn on it: its entry becomes that failure, which blocks the products
// that need the hour.
template <class T>
void refuse_other_grids(DecodedHours<T>& decodes, std::uint64_t map_key, std::string_view what) {
    for (auto& [hour, entry] : decodes) {
        // An entry that already failed keeps its own reason, and testing it first also guards the
        // access to grid_key.
        if (entry && entry->grid_key != map_key) {
            entry = fail(fmt::format("the {} of hour {} lies on another grid than the map's", what, hour));
        }
    }
}

}  // namespace

// Builds the request for the smallest file that can still place the map's grid. fallback_geometry
// fetches by its patterns.
vorlant_io::FetchRequest windowed_grid_fetch_request(const HrrrWindowedBatchRequest& request,
                                                     const LatestAvailableRun& run) {
    // The surface pressure and the 2 m fields the grid is chosen by.
    std::vector<vorlant_io::FieldWant> wants{vorlant_io::FieldWant::of(vorlant_io::Read::SurfacePressure)};
    // The 2 m fields go in as well because surface_file_grid turns to the 2 m temperature when the
    // surface record cannot be made.
    for (const vorlant_io::FieldWant& w : windowed_decoder::hourly_wants(WindowedInputKind::Snapshot)) wants.push_back(w);
    return vorlant_io::FetchRequest{{run.model, run.cycle, request.forecast_hour, windowed_product_file(run.model)},
                                    vorlant_io::fetch_patterns(wants, run.model),
                                    std::nullopt,
                                    run.source};
}

// Names the earlier hours whose files could close the gaps in the accepted precipitation windows.
// It loads nothing itself: it plans each window from the accumulations already decoded and, where
// that fails, collects the closing hours. The widen flag is handed to closing_hours to choose its
// wider answer.
HourSet windowed_apcp_fallback_hours(vorlant_core::ModelId model, std::uint8_t cycle_hour, std::uint16_t forecast_hour,
                                     std::span<const HrrrWindowedProduct> accepted,
                                     const DecodedHours<HrrrApcpDecode>& decodes, const HourSet& tried, bool widen) {
    HourSet out;
    const auto at_hour = decodes.find(forecast_hour);
    // A failed or missing hour H asks for nothing: its products report it.
    if (at_hour == decodes.end() || !at_hour->second) return out;
    const std::vector<std::uint16_t> model_hours = vorlant_models::supported_forecast_hours(model, cycle_hour);
    // Leaves out hour 0, the forecast hour and later ones, hours already tried or decoded, and
    // hours the model does not supply. An entry in decodes counts even if it is a failure. The
    // range test stands first, so the casts to 16 bits cannot lose anything: h is then below a
    // 16-bit hour. The binary search needs model_hours in ascending order.
    const auto worth_asking = [&](std::uint32_t h) {
        return h > 0 && h < forecast_hour && !tried.contains(static_cast<std::uint16_t>(h)) &&
               !decodes.contains(static_cast<std::uint16_t>(h)) &&
               std::binary_search(model_hours.begin(), model_hours.end(), static_cast<std::uint16_t>(h));
    };
    const detail::HeldApcp held = detail::held_apcp(decodes);
    for (const HrrrWindowedProduct p : accepted) {
        if (input_kind(p) != WindowedInputKind::Apcp) continue;
        common::MissingWindow missing;
        // A window that can already be put together from the held accumulations needs no further
        // hour. missing is read only when no plan was found.
        if (common::plan_accumulation(detail::qpf_window(p, forecast_hour), held.windows, &missing)) continue;
        for (const std::uint32_t h : common::closing_hours(missing, widen)) {
            if (worth_asking(h)) out.insert(static_cast<std::uint16_t>(h));
        }
    }
    return out;
}

// Lists, as text, the precipitation windows that still cannot be put together. It uses the same
// test as windowed_apcp_fallback_hours, but returns one text per affected product, so equal texts
// may repeat. A missing or failed forecast hour gives an empty list.
std::vector<std::string> windowed_missing_windows(std::uint16_t forecast_hour,
                                                  std::span<const HrrrWindowedProduct> accepted,
                                                  const DecodedHours<HrrrApcpDecode>& decodes) {
    std::vector<std::string> out;
    const auto at_hour = decodes.find(forecast_hour);
    if (at_hour == decodes.end() || !at_hour->second) return out;
    const detail::HeldApcp held = detail::held_apcp(decodes);
    for (const HrrrWindowedProduct p : accepted) {
        if (input_kind(p) != WindowedInputKind::Apcp) continue;
        common::MissingWindow missing;
        if (!common::plan_accumulation(detail::qpf_window(p, forecast_hour), held.windows, &missing)) {
            out.push_back(missing.text());
        }
    }
    return out;
}

// Works in at most three rounds: find the hours that would close the gaps, load them into decodes,
// and look again with what they brought. Returns the hours asked for beyond those in tried,
// whether or not their files proved usable. An error from the loader ends it at once.
Result<HourSet, ProductsError> close_windowed_apcp_gaps(vorlant_core::ModelId model, std::uint8_t cycle_hour,
                                                        std::uint16_t forecast_hour,
                                                        std::span<const HrrrWindowedProduct> accepted,
                                                        DecodedHours<HrrrApcpDecode>& decodes, const HourSet& tried,
                                                        const ApcpHoursLoader& load) {
    HourSet asked;
    // Starts from the hours already tried and grows each round, so no hour is asked for twice;
    // asked stays apart because it is the result.
    HourSet seen = tried;
    for (int round = 0; round < 3; ++round) {
        HourSet more = windowed_apcp_fallback_hours(model, cycle_hour, forecast_hour, accepted, decodes, seen, false);
        // The first round keeps to the narrow choice unless that is empty; later rounds add the
        // wider one. For example, round 0 asks for hour 6 alone; if its file leaves a gap and the
        // narrow choice is now empty, round 1 may ask for hours 3 and 4 from the wider choice.
        if (more.empty() || round > 0) {
            const HourSet within =
                windowed_apcp_fallback_hours(model, cycle_hour, forecast_hour, accepted, decodes, seen, true);
            more.insert(within.begin(), within.end());
        }
        if (more.empty()) break;
        // The loader must put its results into decodes before the next round, which plans from
        // them. An hour that brought nothing is still marked as seen below.
        VORLANT_TRY(load(more, decodes));
        seen.insert(more.begin(), more.end());
        asked.insert(more.begin(), more.end());
    }
    return asked;
}

// Runs the whole batch in order: geometry, admission, the shared plan, precipitation with its
// extra hours, the other inputs, the computation, and last the assembly of the result. Failures of
// a single hour or product travel as entries and blockers; an error is returned when a whole step
// fails.
Result<PreparedWindowedBatch, ProductsError> prepare_hrrr_windowed_batch_with_context(
    const HrrrWindowedBatchRequest& request, const LatestAvailableRun& run, const gridded::ModelFileFetcher& fetcher) {
    // The names are checked before any directory is made, so a refused request creates none.
    VORLANT_TRY(check_windowed_request_names(request));
    VORLANT_TRY(detail::make_private_directories(request.output_dir));
    if (request.use_cache) VORLANT_TRY(detail::make_private_directories(request.cache_root));
    const std::uint16_t hour = request.forecast_hour;
    const std::string product = windowed_product_file(run.model);

    // The fallback runs only after the primary path has failed, and its message reports both
    // causes when neither works.
    auto geometry = primary_geometry(request, run, product, fetcher);
    if (!geometry) {
        auto fallback = fallback_geometry(request, run, product, fetcher);
        if (!fallback) {
            return fail(ProductsError::message(
                fmt::format("windowed geometry unavailable: surface-bundle decode failed ({}); minimal GRIB grid "
                            "decode failed ({})",
                            geometry.error(), fallback.error())));
        }
        geometry = std::move(fallback);
    }

    // Admission: first occurrence of a slug counts; too early is a blocker.
    WindowedAdmission admitted = admit_windowed_products(request.products, hour);
    // These names refer into admitted, which lives to the end of the function. The blockers are
    // moved out only when the result is assembled.
    const std::vector<HrrrWindowedProduct>& accepted = admitted.accepted;
    std::vector<HrrrWindowedBlocker>& blockers = admitted.blockers;
    const HourSet& uh_hours = admitted.hours.uh;
    const HourSet& wind_hours = admitted.hours.wind;
    const HourSet& snapshot_hours = admitted.hours.snapshot;
    // Trailing QPF windows come from hour H's own accumulations when its
    // file has them; their other hours only through the fallback below.
    const HourSet& apcp_plan_hours = admitted.hours.apcp;

    // One load serves all four kinds; the per-kind loaders below read from this set, so it has to
    // stay alive through the fallback and the later decodes.
    const auto loaded = VORLANT_TRY(
        load_windowed_plan_for_hours(request, run, apcp_plan_hours, uh_hours, wind_hours, snapshot_hours, fetcher));
    const vorlant_core::LatLonGrid& map_grid = geometry->grid;
    // The key of the map's own points, compared with each decoded hour's grid_key. map_grid refers
    // into geometry, so it must be read before the grid is moved into the result.
    const std::uint64_t map_key = vorlant_io::grid_points_key(map_grid.nx, map_grid.ny, map_grid.lat, map_grid.lon);
    auto apcp = load_apcp_hours_from_plan(loaded, request, apcp_plan_hours);
    // Must come before the gaps are closed: a refused forecast hour is then a failure, and
    // windowed_apcp_fallback_hours asks for no further files.
    refuse_other_grids(apcp.decodes, map_key, "APCP");

    // The hours a window's amount needs beyond hour H's file.
    HourSet surface_hours = apcp_plan_hours;
    const HourSet asked = VORLANT_TRY(close_windowed_apcp_gaps(
        run.model, run.cycle.hour_utc, hour, accepted, apcp.decodes, surface_hours,
        [&](const HourSet& more, DecodedHours<HrrrApcpDecode>& decodes) -> Result<void, ProductsError> {
            auto extra = VORLANT_TRY(load_apcp_fallback_hours(loaded, request, run, more, fetcher));
            // Extra hours pass the same grid test before they join the others, so that no window
            // is added up from points that do not match. The merge would keep an existing entry
            // for an hour, but the search asks only for hours not yet in decodes.
            refuse_other_grids(extra.decodes, map_key, "APCP");
            decodes.merge(extra.decodes);
            apcp.notes.merge(extra.notes);
            for (auto& f : extra.hour_fetches) apcp.hour_fetches.push_back(std::move(f));
            apcp.fetch_ms += extra.fetch_ms;
            apcp.decode_ms += extra.decode_ms;
            return {};
        }));
    // Done only after the call, which reads surface_hours as the hours already tried. From here on
    // the set also names the fallback hours, as the timing reports them.
    surface_hours.insert(asked.begin(), asked.end());
    auto uh = load_hours_from_plan<HrrrUhDecode>(loaded, request, uh_hours);
    auto wind = load_wind10m_hours_from_plan(loaded, request, wind_hours);
    auto snapshot = load_surface_snapshot_hours_from_plan(loaded, request, snapshot_hours);
    // All three kinds are tested before the computation, so a product needing an hour on another
    // grid meets a failed entry, not values that would be drawn in the wrong place.
    refuse_other_grids(uh.decodes, map_key, "2-5 km updraft helicity maximum");
    refuse_other_grids(wind.decodes, map_key, "10 m wind speed maximum");
    refuse_other_grids(snapshot.decodes, map_key, "2 m temperature, humidity and dew point");

    const auto compute_start = Clock::now();
    auto computed = VORLANT_TRY(compute_prepared_windowed_products(
        accepted, hour, geometry->grid, WindowedDecodes{apcp.decodes, uh.decodes, wind.decodes, snapshot.decodes}));
    const std::uint64_t compute_ms = elapsed_ms(compute_start);
    // Each product notes the fields its hours' files list twice.
    for (PreparedWindowedProduct& p : computed.products) {
        // Points at the notes of the product's input kind, starting from precipitation, which is
        // why that case has nothing to do.
        const std::map<std::uint16_t, std::vector<std::string>>* notes = &apcp.notes;
        switch (input_kind(p.product)) {
            case WindowedInputKind::Apcp: break;
            case WindowedInputKind::Uh: notes = &uh.notes; break;
            case WindowedInputKind::Wind: notes = &wind.notes; break;
            case WindowedInputKind::Snapshot: notes = &snapshot.notes; break;
        }
        // Only hours inside the product's window count: if it reads hours 4, 5 and 6, a note on
        // hour 5 is added and one on hour 9 is not.
        const std::vector<std::uint16_t> read = window_hours(p.product, hour);
        for (const auto& [h, texts] : *notes) {
            if (std::find(read.begin(), read.end(), h) != read.end()) p.notes.insert(p.notes.end(), texts.begin(), texts.end());
        }
    }

    PreparedWindowedBatch out;
    // The reference lets the timing be filled in place inside the result.
    HrrrWindowedSharedTiming& t = out.shared_timing;
    t.fetch_geometry_ms = geometry->fetch_ms;
    t.decode_geometry_ms = geometry->decode_ms;
    // The field names follow the file families, not the input kinds: surface holds the
    // precipitation, nat the updraft helicity and temp the 2 m snapshot. A file shared by several
    // kinds counts its fetch time in each of them.
    t.fetch_surface_ms = apcp.fetch_ms;
    t.decode_surface_ms = apcp.decode_ms;
    t.fetch_nat_ms = uh.fetch_ms;
    t.decode_nat_ms = uh.decode_ms;
    t.fetch_wind_ms = wind.fetch_ms;
    t.decode_wind_ms = wind.decode_ms;
    t.fetch_temp_ms = snapshot.fetch_ms;
    t.decode_temp_ms = snapshot.decode_ms;
    t.compute_products_ms = compute_ms;
    t.geometry_fetch_cache_hit = geometry->fetch_cache_hit;
    t.geometry_decode_cache_hit = geometry->decode_cache_hit;
    // Includes the fallback hours, and also those that failed; the other three lists are the
    // admitted hours.
    t.surface_hours_loaded = sorted(surface_hours);
    t.nat_hours_loaded = sorted(uh_hours);
    t.wind_hours_loaded = sorted(wind_hours);
    t.temp_hours_loaded = sorted(snapshot_hours);
    t.geometry_fetch = geometry->fetch;
    t.geometry_input_fetch = geometry->input_fetch;
    t.surface_hour_fetches = std::move(apcp.hour_fetches);
    t.uh_hour_fetches = std::move(uh.hour_fetches);
    t.wind_hour_fetches = std::move(wind.hour_fetches);
    t.temp_hour_fetches = std::move(snapshot.hour_fetches);
    // The move comes after the computation and the key, the last readers of the grid; map_grid
    // must not be used below.
    out.grid = std::move(geometry->grid);
    out.grid_projection = geometry->projection;
    out.date_yyyymmdd = run.cycle.date_yyyymmdd;
    out.cycle_utc = run.cycle.hour_utc;
    // Without a source fixed by the run, the source that delivered the geometry file is given for
    // the whole batch.
    out.source = run.source.value_or(geometry->fetch.resolved_source);
    out.model = run.model;
    out.products = std::move(computed.products);
    // Blockers from admission come first, then those found in the computation, so an early refusal
    // stays ahead of a missing input.
    out.blockers = std::move(blockers);
    for (auto& b : computed.blockers) out.blockers.push_back(std::move(b));
    return out;
}

}  // namespace vorlant_products::windowed
