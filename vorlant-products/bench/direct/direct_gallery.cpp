// Review maps of the direct lane, under the names the batch gives them.
//
//   vorlant_products_direct_gallery DATA_DIR OUT_DIR
//
// DATA_DIR as for the benchmark (an HRRR-size Lambert grid with the 2 m
// temperature and sea-level pressure of Debian's GFS example). Writes
//   2m_temperature_10m_winds over CONUS (1100 x 850),
//   850mb_temperature_height_winds with the ground below 850 hPa masked (a
//     surface pressure made from a ridge over the Rockies),
//   2m_temperature_10m_winds over a wide, short southern-plains domain (filled to its
//     frame),
//   precipitation_type alone at 1600 x 900 from the GFS example itself
//     (its categorical flags at forecast hour 120), a 1200 x 900 image.

#include <cstdio>

#include "bench_services.hpp"
#include "vorlant_products/direct/default_services.hpp"
#include "vorlant_products/direct/prepare.hpp"

namespace {

using namespace direct_bench;

constexpr const char* kGfs = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2";

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

DirectBatchRequest conus_request(const fs::path& out, vorlant_core::ModelId model, std::vector<std::string> slugs) {
    DirectBatchRequest q;
    q.model = model;
    q.date_yyyymmdd = "20240101";
    q.forecast_hour = 6;
    q.domain = {"conus", {-127, -65, 22, 52}};
    q.output_dir = out;
    q.cache_root = out / "cache";
    q.use_cache = false;
    q.recipe_slugs = std::move(slugs);
    return q;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: vorlant_products_direct_gallery DATA_DIR OUT_DIR");
    const fs::path data = argv[1], out = argv[2];
    const auto lat = read_f32(data / "lat.f32"), lon = read_f32(data / "lon.f32");
    const auto t = read_f32(data / "fill.f32"), p = read_f32(data / "contour.f32");
    const std::size_t nx = 1799, ny = 1059;
    if (lat.size() != nx * ny) return fail("unexpected grid size");
    // The maps as users get them: the default presentation services.
    const DirectMapRenderer renderer(default_direct_map_services());

    // HRRR-like maps from the interpolated fields.
    DirectBatchRequest q = conus_request(out, vorlant_core::ModelId::Hrrr,
                                         {"2m_temperature_10m_winds", "850mb_temperature_height_winds"});
    auto planned = plan_direct_recipes(q.model, q.recipe_slugs);
    if (!planned) return fail(planned.error().message());
    PreparedDirectBatch prepared;
    prepared.cycle = {"20240101", 0};
    prepared.source = vorlant_core::SourceId::Aws;
    prepared.model = q.model;
    prepared.recipes = *planned;
    const vorlant_core::LatLonGrid grid{lat, lon, nx, ny};
    const auto add = [&](const vorlant_core::FieldSelector& s, std::vector<float> values) {
        vorlant_core::SelectedField2D f;
        f.selector = s;
        f.grid = grid;
        f.values = std::move(values);
        f.native_projection =
            vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}};
        prepared.fields.insert_or_assign(s, std::move(f));
    };
    for (const auto& r : prepared.recipes) {
        for (const auto& s : plan_selectors(r.fetch_plan)) add(s, values_for(s, t, p));
    }
    // Surface pressure over a ridge along 108 W rising to about 3 km.
    std::vector<float> ps(nx * ny);
    for (std::size_t k = 0; k < ps.size(); ++k) {
        const double ridge = 3200.0 * std::exp(-std::pow((lon[k] + 108.0) / 4.0, 2)) *
                             std::exp(-std::pow((lat[k] - 40.0) / 9.0, 2));
        ps[k] = static_cast<float>(101325.0 * std::exp(-ridge / 8000.0));
    }
    add({CanonicalField::Pressure, vorlant_core::VerticalSelector::surface(), {}}, ps);
    for (const char* product : {"sfc", "prs"}) {
        DirectFetchRuntimeInfo info;
        info.fetch_key = fmt::format("hrrr:20240101:00z:f006:{0}->{0}", product);
        info.planned_product = info.fetched_product = product;
        prepared.fetch_runtime[product] = info;
    }
    auto report = run_direct_batch_from_prepared_with_total_start(q, prepared, std::chrono::steady_clock::now(), renderer);
    if (!report) return fail(report.error().message());
    for (const auto& r : report->recipes) std::printf("%s\n", r.output_path.c_str());

    // A domain much wider than tall inside the HRRR grid: the map's frame
    // takes the canvas's shape around the cut, and the cut is widened to it,
    // so the fill reaches the frame on every side.
    DirectBatchRequest plains = conus_request(out, vorlant_core::ModelId::Hrrr, {"2m_temperature"});
    plains.domain = {"southern_plains", {-106, -88, 30, 37}};
    auto wide = run_direct_batch_from_prepared_with_total_start(plains, prepared, std::chrono::steady_clock::now(), renderer);
    if (!wide) return fail(wide.error().message());
    std::printf("%s\n", wide->recipes.front().output_path.c_str());

    // precipitation_type from the GFS example, through the preparation.
    DirectBatchRequest g = conus_request(out, vorlant_core::ModelId::Gfs, {"precipitation_type"});
    g.forecast_hour = 120;
    g.width = 1600;
    g.height = 900;
    // The example's own run: only its messages serve it.
    g.date_yyyymmdd = "20110110";
    const vorlant_io::FetchRequest fetch{
        {vorlant_core::ModelId::Gfs, {"20110110", 12}, 120, "pgrb2.0p25"}, {}, std::nullopt, std::nullopt};
    vorlant_io::cache::CachedFetchResult result;
    result.result = {"file://" + std::string(kGfs), read_bytes(kGfs), vorlant_core::SourceId::Nomads};
    if (result.result.bytes.empty()) return fail("the GFS example is missing (python-grib-doc)");
    DirectLoadedInputs inputs;
    inputs.cycle = {"20110110", 12};
    inputs.source = vorlant_core::SourceId::Nomads;
    inputs.model = vorlant_core::ModelId::Gfs;
    inputs.fetched = {{"pgrb2.0p25", &fetch, &result, 0}};
    auto gfs = prepare_direct_batch_from_inputs(g, inputs, g.cache_root, false);
    if (!gfs) return fail(gfs.error().message());
    for (const auto& b : gfs->blockers) std::fprintf(stderr, "blocker %s: %s\n", b.recipe_slug.c_str(), b.reason.c_str());
    auto composite = run_direct_batch_from_prepared_with_total_start(g, *gfs, std::chrono::steady_clock::now(), renderer);
    if (!composite) return fail(composite.error().message());
    for (const auto& r : composite->recipes) std::printf("%s\n", r.output_path.c_str());
    return 0;
}
