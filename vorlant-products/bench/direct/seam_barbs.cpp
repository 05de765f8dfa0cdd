// Barbs on either side of 180 degrees: the GFS example's 500 hPa heights and
// winds on three 20 x 15 degree boxes at 30-45 N (150-170 E, 170 E-170 W,
// 170-150 W), cut and framed as the direct lane does it; prints the barbs on
// each map (thinned points with a wind that land inside the map's frame) and
// draws the three maps into OUT_DIR.
//
//   vorlant_products_direct_seam_barbs GFS_GRIB2 OUT_DIR

#include <cmath>
#include <cstdio>
#include <fstream>

#include "vorlant_products/direct/batch.hpp"
#include "vorlant_products/direct/default_services.hpp"
#include "vorlant_products/direct/prepare.hpp"
#include "vorlant_products/direct/recipe_render.hpp"
#include "vorlant_products/direct/spec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products::direct;

// Gives back 1 so that main can report and leave with a failing exit code in one return statement.
int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

// Thinned points with a finite wind whose projected place lies in the frame.
std::size_t barbs_on_map(const vorlant_render::request::MapRenderRequest& r,
                         const vorlant_render::projected_map::ProjectedMap& map, std::size_t nx) {
    // Adds up over every barb layer of the request. Points are matched by index alone, so nx must
    // be the row length of the cut field from which both the request and the map were built; the
    // source grid's nx would pair winds with the wrong places.
    std::size_t n = 0;
    for (const auto& layer : r.wind_barbs) {
        const auto u = layer.us();
        // A stride of 0 would keep the loops below from advancing, so it counts as 1.
        const std::size_t sx = std::max<std::size_t>(layer.style.stride_x, 1);
        const std::size_t sy = std::max<std::size_t>(layer.style.stride_y, 1);
        for (std::size_t j = 0; j * nx < u.size(); j += sy) {
            for (std::size_t i = 0; i < nx; i += sx) {
                // Row by row: with nx = 5 and strides of 2 across and 3 down, the second row
                // visited is j = 3, and its last point, i = 4, is k = 19.
                const std::size_t k = j * nx + i;
                if (k >= map.x.size() || !std::isfinite(u[k])) continue;
                const double x = map.x[k], y = map.y[k];
                // The frame's edges count as inside. A point whose projected x or y is NaN fails
                // these comparisons and is left out.
                if (x >= map.x_min && x <= map.x_max && y >= map.y_min && y <= map.y_max) ++n;
            }
        }
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: vorlant_products_direct_seam_barbs GFS_GRIB2 OUT_DIR");
    const fs::path gfs = argv[1], out = argv[2];
    std::ifstream in(gfs, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // A file that cannot be opened also ends up here, since its stream yields no bytes. The test
    // has to come before the bytes are moved into result.
    if (bytes.empty()) return fail("the GFS example is missing");
    fs::create_directories(out);
    const DirectMapServices services = default_direct_map_services();
    const DirectMapRenderer renderer(services);
    const vorlant_io::FetchRequest fetch{
        {vorlant_core::ModelId::Gfs, {"20110110", 12}, 120, "pgrb2.0p25"}, {}, std::nullopt, std::nullopt};
    vorlant_io::cache::CachedFetchResult result;
    result.result = {"file://" + gfs.string(), std::move(bytes), vorlant_core::SourceId::Nomads};
    // Holds pointers to fetch and result, so both must outlive the loop; all three boxes are
    // prepared from this one copy of the file.
    const DirectLoadedInputs inputs{
        {"20110110", 12}, vorlant_core::SourceId::Nomads, vorlant_core::ModelId::Gfs, {{"pgrb2.0p25", &fetch, &result, 0}}, {}};
    struct Box {
        const char* slug;
        std::array<double, 4> bounds;
    };
    // Bounds run west, east, south, north. The middle box has its west edge (170) above its east
    // edge (-170): going east across 180 that is 190 - 170 = 20 degrees, as wide as its
    // neighbours, so the three counts can be compared.
    for (const Box& box : {Box{"west_of_180", {150, 170, 30, 45}}, Box{"across_180", {170, -170, 30, 45}},
                           Box{"east_of_180", {-170, -150, 30, 45}}}) {
        DirectBatchRequest q;
        q.model = vorlant_core::ModelId::Gfs;
        // Day and forecast hour agree with those in fetch and inputs.
        q.date_yyyymmdd = "20110110";
        q.forecast_hour = 120;
        q.domain = {box.slug, box.bounds};
        q.output_dir = out;
        q.cache_root = out / "cache";
        q.use_cache = false;
        q.width = 900;
        q.height = 700;
        q.recipe_slugs = {"500mb_height_winds"};
        auto prepared = prepare_direct_batch_from_inputs(q, inputs, q.cache_root, false);
        if (!prepared) return fail(prepared.error().message());
        if (prepared->recipes.empty()) return fail("500mb_height_winds was not planned");
        const PlannedDirectRecipe& p = prepared->recipes.front();
        // From here to the printed counts the steps of a drawing are done one by one, because the
        // strides and the projected points are needed; the cut, map and request made here serve
        // only that line.
        auto cut = cut_direct_fields(q, prepared->recipes, prepared->fields, renderer);
        if (!cut) return fail(cut.error().message());
        const auto* selector = &*p.recipe->filled->selector;
        const vorlant_core::SelectedField2D* field = cut->find(*selector);
        if (field == nullptr) return fail("no filled field");
        const auto mode = visual_mode_for_direct_recipe(*p.recipe, selector->vertical.kind, is_overlay_recipe(*p.recipe));
        // Without an aspect from the renderer the frame is taken as square.
        const double aspect = renderer.frame_aspect(q, mode).value_or(1.0);
        const MapBounds bounds = services.render_bounds(q.domain.bounds, *field, mode, q.width, q.height);
        auto map = services.build_projected_map(*field, q.domain.bounds, aspect);
        if (!map) return fail(map.error().message());
        auto built = build_render_request(*p.recipe, *field, *cut, *map, bounds, q.width, q.height,
                                          DirectRenderCaches{}, q.fill_geometry_mode, q.fill_level_density,
                                          std::nullopt, services.style);
        if (!built) return fail(built.error().message());
        const auto& barbs = built->request.wind_barbs;
        // The strides are those of the first layer, while the count covers all layers; with no
        // layer all three print as 0.
        std::printf("%s: cut %zu x %zu, strides %zu x %zu, %zu barbs\n", box.slug, field->grid.nx, field->grid.ny,
                    barbs.empty() ? 0 : barbs.front().style.stride_x, barbs.empty() ? 0 : barbs.front().style.stride_y,
                    barbs_on_map(built->request, *map, field->grid.nx));
        // Draws from the prepared fields again, not from the cut above.
        auto report = run_direct_batch_from_prepared_with_total_start(q, *prepared, std::chrono::steady_clock::now(),
                                                                      renderer);
        if (!report) return fail(report.error().message());
        for (const auto& r : report->recipes) std::printf("  %s\n", r.output_path.c_str());
        // A blocked recipe is only listed: the loop goes on and the exit code stays 0.
        for (const auto& b : report->blockers) std::printf("  blocked %s: %s\n", b.recipe_slug.c_str(), b.reason.c_str());
    }
    return 0;
}
