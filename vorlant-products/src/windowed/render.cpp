// Rendering a prepared windowed batch for one domain: the crop window, one
// projected map, and one map per product on the bounded pool.

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <sys/stat.h>

#include "directories.hpp"
#include "vorlant_io/cache/atomic_file.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/common/field_title.hpp"
#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/derived/render_workers.hpp"
#include "vorlant_products/direct/request.hpp"
#include "vorlant_products/direct/settings.hpp"
#include "vorlant_products/places/place_labels.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/plans/shared_context.hpp"
#include "vorlant_products/windowed/render.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/renderer.hpp"
#include "worker_pool.hpp"

namespace vorlant_products::windowed {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using gridded::elapsed_ms;
using vorlant_base::fail;
using vorlant_render::request::MapRenderRequest;

Result<void, ProductsError> check_windowed_request_names(const HrrrWindowedBatchRequest& request) {
    return direct::check_output_names(request.domain.slug, request.date_yyyymmdd);
}

namespace detail {

Result<void, ProductsError> make_private_directories(const fs::path& dir) {
    if (auto made = vorlant_io::cache::create_directories_private(dir); !made) return fail(ProductsError(made.error()));
    return {};
}

}  // namespace detail

WindowedGridCut windowed_grid_cut(const vorlant_core::LatLonGrid& grid,
                                  const std::optional<vorlant_core::NativeGridProjection>& native,
                                  const DomainSpec& domain, std::uint32_t width, std::uint32_t height,
                                  const vorlant_base::Environment& env) {
    constexpr auto mode = vorlant_render::presentation::ProductVisualMode::FilledMeteorology;
    const vorlant_render::projected_map::GeographicBounds bounds{domain.west(), domain.east(), domain.south(),
                                                                 domain.north()};
    const double aspect = direct::product_frame_aspect(mode, width, height, env);
    const auto frame = direct::product_frame_bounds(native, bounds, mode, width, height, env);
    // The part of the grid the frame shows, which reaches beyond the domain
    // at the frame's corners and sides.
    const auto cover = direct::frame_geographic_bounds(grid.lat, grid.lon, native, bounds, aspect, env);
    WindowedGridCut out;
    out.frame = direct::crop_frame(frame.west, frame.east, frame.south, frame.north);
    const bool inverse =
        direct::inverse_raster_projection_for_latlon_mesh(native, frame, grid.lat, grid.lon, env).has_value();
    out.periodic = direct::has_periodic_geographic_axis(grid, native);
    const bool lambert =
        direct::projection_presentation_variant(env) == direct::PresentationProjectionVariant::TessalyLambert;
    const std::size_t pad =
        direct::direct_crop_pad_cells(grid, native, direct::field_crop_settings(lambert, env), inverse);
    out.window = direct::domain_crop_window(grid, native,
                                            direct::crop_frame(cover.west, cover.east, cover.south, cover.north), pad,
                                            inverse, out.periodic, aspect);
    return out;
}

std::string windowed_output_file_name(vorlant_core::ModelId model, std::string_view date_yyyymmdd,
                                      std::uint8_t cycle_utc, std::uint16_t forecast_hour,
                                      std::string_view domain_slug, HrrrWindowedProduct product) {
    std::string model_slug(model.slug());
    std::replace(model_slug.begin(), model_slug.end(), '-', '_');
    return fmt::format("vorlant_{}_{}_{}z_f{:03}_{}_{}.png", model_slug, date_yyyymmdd, cycle_utc, forecast_hour,
                       domain_slug, slug(product));
}

std::string windowed_lead_label(HrrrWindowedProduct product, std::uint16_t forecast_hour,
                                const HrrrWindowedProductMetadata& metadata) {
    if (const auto parts = snapshot_parts(product)) {
        const auto [first, last] = day_window_bounds(parts->window);
        return fmt::format("F{:03}-F{:03}", first, last);
    }
    // The run's total is over the run's window, whichever files it was
    // made of (F000-F012 + F012-F013 is F000-F013, not its last file's).
    if (product == HrrrWindowedProduct::QpfTotal) return common::window_text({0, forecast_hour});
    const auto& hours = metadata.contributing_forecast_hours;
    if (hours.empty()) return fmt::format("F{:03}", forecast_hour);
    if (hours.size() == 1) {
        const std::uint16_t w = metadata.window_hours.value_or(1);
        if (w > 1) {
            const std::uint32_t f1 = static_cast<std::uint32_t>(forecast_hour) + 1;
            const std::uint32_t start = f1 > w ? f1 - w : 0;
            return fmt::format("F{:03}-F{:03}", start, forecast_hour);
        }
        return fmt::format("F{:03}", hours.front());
    }
    if (hours.front() == hours.back()) return fmt::format("F{:03}", hours.back());
    return fmt::format("F{:03}-F{:03}", hours.front(), hours.back());
}

namespace {

bool is_uh(HrrrWindowedProduct p) {
    return p == HrrrWindowedProduct::Uh25km1h || p == HrrrWindowedProduct::Uh25km3h ||
           p == HrrrWindowedProduct::Uh25kmRunMax;
}

bool is_dewpoint(HrrrWindowedProduct p) {
    const auto parts = snapshot_parts(p);
    return parts && parts->variable == SnapshotVariable::Dewpoint;
}

struct DomainContext {
    const HrrrWindowedBatchRequest& request;
    const PreparedWindowedBatch& prepared;
    const std::optional<direct::DirectCropWindow>& window;
    const vorlant_core::LatLonGrid& grid;  // cropped (or whole)
    const vorlant_render::projected_map::ProjectedMap& projected;
    std::optional<vorlant_render::projected_map::ProjectedMapOptions> map_options;
};

Result<HrrrWindowedRenderedProduct, ProductsError> render_one(const DomainContext& ctx,
                                                              const PreparedWindowedProduct& prepared_product) {
    const vorlant_core::Field2D& full = prepared_product.computed.field;
    std::vector<float> values;
    if (ctx.window) {
        auto cut = direct::crop_values_f32_for_direct(full.values, full.grid.nx, *ctx.window);
        if (cut) values = std::move(*cut);
        if (!cut || values.size() != ctx.grid.nx * ctx.grid.ny) {
            return fail(derived::thread_render_error(
                ProductsError(vorlant_core::VorlantError::InvalidGridShape{ctx.grid.nx, ctx.grid.ny})));
        }
    } else {
        values = full.values;
    }
    const HrrrWindowedProduct product = prepared_product.product;
    const fs::path output_path =
        ctx.request.output_dir / windowed_output_file_name(ctx.prepared.model, ctx.request.date_yyyymmdd,
                                                           ctx.prepared.cycle_utc, ctx.request.forecast_hour,
                                                           ctx.request.domain.slug, product);
    const auto start = Clock::now();
    auto render_grid =
        VORLANT_TRY(vorlant_render::request::LatLonGrid::make(ctx.grid.nx, ctx.grid.ny, ctx.grid.lat, ctx.grid.lon));
    auto field = VORLANT_TRY(
        vorlant_render::request::Field2D::make(full.name, full.units, std::move(render_grid), std::move(values)));
    std::optional<MapRenderRequest> built;
    if (is_uh(product)) {
        built.emplace(MapRenderRequest::for_weather_product(std::move(field), vorlant_render::request::WeatherProduct::Uh));
    } else {
        built.emplace(MapRenderRequest::for_palette_fill(std::move(field), vorlant_render::weather::WeatherPalette::Cape, {0, 1},
                                                         vorlant_render::request::ExtendMode::Neither));
        built->scale = prepared_product.computed.color_scale;
        built->tick_step.reset();
    }
    MapRenderRequest& request = *built;
    const std::string named = common::field_title(ctx.prepared.model, prepared_product.computed.title,
                                                  prepared_product.computed.identity,
                                                  prepared_product.computed.field.units);
    const std::string lead = windowed_lead_label(product, ctx.request.forecast_hour, prepared_product.computed.metadata);
    request.title = shared_context::static_title_with_suffix(named);
    // The report has no subtitle: it names the window of the run's total,
    // whose title ("Total QPF") says none.
    std::string report_title = product == HrrrWindowedProduct::QpfTotal
                                   ? shared_context::static_title_with_suffix(fmt::format("{} {}", named, lead))
                                   : *request.title;
    request.width = ctx.request.width;
    request.height = ctx.request.height;
    request.subtitle_left = shared_context::model_time_subtitle_with_lead_label(
        ctx.prepared.model, ctx.request.date_yyyymmdd, ctx.prepared.cycle_utc, ctx.request.forecast_hour, lead);
    request.subtitle_right = fmt::format("source: {}", ctx.prepared.source.slug());
    request.chrome_scale = shared_context::static_chrome_scale();
    request.supersample = shared_context::static_supersample_factor();
    request.supersample_sharpen = shared_context::static_supersample_sharpen();
    request.visual_mode = is_uh(product) ? vorlant_render::presentation::ProductVisualMode::SevereDiagnostic
                                         : vorlant_render::presentation::ProductVisualMode::FilledMeteorology;
    // The settings every product map shares; windowed maps are always filled.
    direct::apply_map_request_settings(
        request, direct::MapRequestSettings{ctx.projected.near_global_frame, false, is_dewpoint(product)});
    vorlant_render::request::apply_projected_map(request, ctx.projected);
    if (ctx.request.place_label_overlay) {
        custom_poi::MapPointProjection projection(ctx.prepared.grid_projection);
        if (ctx.map_options) projection = custom_poi::MapPointProjection(*ctx.map_options);
        auto labels = apply_place_label_overlay_with_density_styling(request, *ctx.request.place_label_overlay,
                                                                     ctx.request.domain, ctx.grid.lat, ctx.grid.lon,
                                                                     projection);
        if (!labels) return fail(derived::thread_render_error(ProductsError::message(labels.error().message())));
    }
    const vorlant_render::OrdaneRenderer renderer;
    auto saved = renderer.save_png_profile_with_options_and_style(
        request, output_path, ctx.request.png_options, vorlant_render::presentation::StaticPlotStyle::from_env());
    if (!saved) return fail(ProductsError::message(saved.error().message()));
    const std::uint64_t render_ms = elapsed_ms(start);
    return HrrrWindowedRenderedProduct{product, output_path, {0, render_ms, render_ms, saved->image_timing},
                                       prepared_product.computed.metadata, std::move(report_title),
                                       prepared_product.notes};
}

}  // namespace

Result<HrrrWindowedBatchReport, ProductsError> run_hrrr_windowed_batch_from_prepared_with_total_start(
    const HrrrWindowedBatchRequest& request, const PreparedWindowedBatch& prepared, Clock::time_point total_start) {
    VORLANT_TRY(check_windowed_request_names(request));
    VORLANT_TRY(detail::make_private_directories(request.output_dir));
    if (request.use_cache) VORLANT_TRY(detail::make_private_directories(request.cache_root));
    const double aspect = direct::product_frame_aspect(vorlant_render::presentation::ProductVisualMode::FilledMeteorology,
                                                      request.width, request.height);
    const vorlant_render::projected_map::GeographicBounds bounds{request.domain.west(), request.domain.east(),
                                                                 request.domain.south(), request.domain.north()};
    const WindowedGridCut cut =
        windowed_grid_cut(prepared.grid, prepared.grid_projection, request.domain, request.width, request.height);
    const std::optional<direct::DirectCropWindow>& window = cut.window;
    vorlant_core::LatLonGrid grid =
        window ? VORLANT_TRY(direct::cut_grid_to(prepared.grid, cut.frame, *window, cut.periodic)) : prepared.grid;

    const auto project_start = Clock::now();
    auto projected = direct::build_projected_map_with_projection(grid.lat, grid.lon, prepared.grid_projection, bounds,
                                                                 aspect);
    if (!projected) return fail(ProductsError::message(projected.error().message()));
    const std::uint64_t project_ms = elapsed_ms(project_start);
    const auto plan = direct::product_map_plan(grid.lat, grid.lon, prepared.grid_projection, bounds, aspect);

    const DomainContext ctx{request, prepared, window, grid, *projected, plan.options};
    // A map whose field covers almost none of its frame is blocked, not drawn.
    const std::optional<std::string> uncovered =
        direct::frame_coverage_blocker(*projected, grid, prepared.grid_projection);
    // Every product is drawn whatever the others met; one that fails is
    // blocked alone, naming why.
    const std::size_t n = uncovered ? 0 : prepared.products.size();
    std::vector<std::optional<Result<HrrrWindowedRenderedProduct, ProductsError>>> results(n);
    const auto thrown = common::run_map_jobs(request.map_jobs, n, request.map_jobs ? request.map_jobs->size()
                                                                                   : windowed_parallelism(n),
                                             [&](std::size_t i) { results[i].emplace(render_one(ctx, prepared.products[i])); });
    std::vector<HrrrWindowedRenderedProduct> rendered;
    std::vector<HrrrWindowedBlocker> failed;
    if (uncovered) {
        for (const PreparedWindowedProduct& p : prepared.products) failed.push_back({*uncovered, p.product});
    }
    for (std::size_t i = 0; i < n; ++i) {
        const HrrrWindowedProduct product = prepared.products[i].product;
        if (auto panic = common::render_job_panic(thrown[i], results[i].has_value(), "windowed")) {
            failed.push_back({std::move(*panic), product});
        } else if (!*results[i]) {
            failed.push_back({results[i]->error().message(), product});
        } else {
            rendered.push_back(std::move(**results[i]));
        }
    }

    HrrrWindowedBatchReport report;
    report.model = prepared.model;
    report.date_yyyymmdd = request.date_yyyymmdd;
    report.cycle_utc = prepared.cycle_utc;
    report.forecast_hour = request.forecast_hour;
    report.source = prepared.source;
    report.domain = request.domain;
    report.shared_timing = prepared.shared_timing;
    report.shared_timing.project_ms = project_ms;
    report.products = std::move(rendered);
    report.blockers = prepared.blockers;
    for (auto& b : failed) report.blockers.push_back(std::move(b));
    report.total_ms = elapsed_ms(total_start);
    return report;
}

}  // namespace vorlant_products::windowed
