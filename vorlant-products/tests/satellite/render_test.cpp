// The NetCDF road of the scaled reads beside the direct one, scan-time
// fields against strptime, the band colour scales, the band and composite
// map requests, and per-product rendering on its three roads.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "abi_fixtures.hpp"
#include "talvex/talvex.hpp"
#include "vorlant_products/satellite/abi.hpp"
#include "vorlant_products/satellite/batch_runner.hpp"
#include "vorlant_products/satellite/netcdf.hpp"
#include "vorlant_products/satellite/render.hpp"
#include "vorlant_products/satellite/rgb.hpp"
#include "vorlant_products/satellite/sequence_gif.hpp"
#include "vorlant_render/renderer.hpp"

namespace {

namespace fs = std::filesystem;
namespace sat = vorlant_products::satellite;
namespace nc = vorlant_products::satellite::netcdf;
namespace abi = vorlant_products::satellite::abi;
namespace rgb = vorlant_products::satellite::rgb;
namespace rn = vorlant_products::satellite::render;
namespace batch = vorlant_products::satellite::batch;
using abi_fixtures::expect_same_f32;
using vorlant_render::color::Rgba;

std::string fx(const std::string& name) { return (abi_fixtures::dir() / name).string(); }

const char* const kAllCmip[] = {abi_fixtures::kConus, abi_fixtures::kMeso, abi_fixtures::kFullX, abi_fixtures::kFullY};

nc::SatResult<talvex::File> open(const std::string& path) { return nc::open_goes_netcdf_lossy(path); }

// Binary mode keeps the bytes unchanged on every platform. A file that cannot be opened gives an
// empty vector and not an error.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GoesNetcdfReads, BothRoadsEqualNetcdf4) {
    // The seed is fixed and the generator's sequence is laid down by the standard, so every run
    // tries the same windows and a failure can be repeated.
    std::mt19937 gen(7);
    for (const char* name : kAllCmip) {
        const auto path = fx(name);
        auto file = open(path);
        ASSERT_TRUE(file) << file.error().message;
        auto whole = nc::read_scaled_f32(*file, "CMI");
        ASSERT_TRUE(whole) << whole.error().message;
        EXPECT_EQ(whole->name, "CMI");
        EXPECT_EQ(whole->units, std::optional<std::string>("K"));
        // The unsigned values, fill 65535 and the valid range as netCDF4
        // masks them, the packing in f64 then one rounding.
        expect_same_f32(whole->values, abi_fixtures::read_raw<float>(path + ".CMI.f32"), name);
        // The second road reads the same variable from the path without the opened NetCDF file.
        // The shapes are compared here; its values are compared window by window below.
        auto direct = nc::read_scaled_f32_hdf5(path, "CMI");
        ASSERT_TRUE(direct);
        EXPECT_EQ(whole->shape, direct->shape);
        const std::size_t ny = whole->shape[0], nx = whole->shape[1];
        for (int k = 0; k < 10; ++k) {
            const std::size_t y0 = gen() % ny, x0 = gen() % nx;
            // The start is always inside the grid, but the count runs from 1 to six more than what
            // is left. With 10 rows left it is 1 to 16, so some windows pass the edge and must be
            // cut there.
            const std::size_t yc = 1 + gen() % (ny - y0 + 6), xc = 1 + gen() % (nx - x0 + 6);
            auto w = nc::read_scaled_f32_window(*file, "CMI", y0, yc, x0, xc);
            ASSERT_TRUE(w) << w.error().message;
            auto d = nc::read_scaled_f32_hdf5_window(path, "CMI", y0, yc, x0, xc);
            ASSERT_TRUE(d);
            const std::size_t ry = std::min(yc, ny - y0), rx = std::min(xc, nx - x0);
            ASSERT_EQ(w->shape, (std::vector<std::size_t>{ry, rx}));
            EXPECT_EQ(d->shape, w->shape);
            // The expected window is cut out of the whole read, row by row, with the index row *
            // nx + column. The whole read was compared with the reference values above, so both
            // roads are tied to the same reference.
            std::vector<float> want;
            for (std::size_t r = 0; r < ry; ++r) {
                for (std::size_t c = 0; c < rx; ++c) want.push_back(whole->values[(y0 + r) * nx + x0 + c]);
            }
            expect_same_f32(w->values, want, std::string(name) + " window");
            expect_same_f32(d->values, want, std::string(name) + " direct window");
        }
        // Windows whose end overflows 64 bits read to the edge.
        auto open_end = nc::read_scaled_f32_window(*file, "CMI", ny - 1, UINT64_MAX, nx - 2, UINT64_MAX);
        ASSERT_TRUE(open_end) << open_end.error().message;
        // Start plus count would wrap round to just before the start, so the reader has to compare
        // the count with what is left. From the last row and the last but one column that leaves
        // one row of two values.
        EXPECT_EQ(open_end->shape, (std::vector<std::size_t>{1, 2}));
    }
}

TEST(GoesNetcdfReads, HiddenDatasetsAndErrors) {
    const auto roads = fx("roads.nc");
    auto file = open(roads);
    ASSERT_TRUE(file) << file.error().message;
    // Not a variable of the NetCDF view, read directly from the path.
    ASSERT_FALSE(file->variable("hidden"));
    auto hidden = nc::read_scaled_f32(*file, "hidden");
    ASSERT_TRUE(hidden) << hidden.error().message;
    EXPECT_EQ(hidden->shape, (std::vector<std::size_t>{3, 4}));
    EXPECT_EQ(hidden->units, std::optional<std::string>("W m-2"));
    expect_same_f32(hidden->values, abi_fixtures::read_raw<float>(roads + ".hidden.f32"), "hidden");
    // Rows 1 and 2, columns 1 and 2. The stored numbers 8, 9, 1 and 2 are unpacked with scale 0.25
    // and offset -3 to -1, -0.75, -2.75 and -2.5. All are exact in binary, so plain equality is
    // good enough.
    auto hidden_window = nc::read_scaled_f32_window(*file, "hidden", 1, 2, 1, 2);
    ASSERT_TRUE(hidden_window) << hidden_window.error().message;
    EXPECT_EQ(hidden_window->values, (std::vector<float>{8 * 0.25f - 3, 9 * 0.25f - 3, 0.25f - 3, 2 * 0.25f - 3}));

    // The same file from memory has no path to fall back on.
    const auto bytes = file_bytes(roads);
    auto memory = talvex::File::from_bytes_with_options(bytes, talvex::default_open_options());
    ASSERT_TRUE(memory);
    // The CONUS file is opened twice, from its path and from memory. The same bad window then
    // shows the error without a path to fall back on, and further down the one that joins both
    // roads' messages.
    const auto cmip = fx(abi_fixtures::kConus);
    auto conus = open(cmip);
    ASSERT_TRUE(conus);
    const auto conus_bytes = file_bytes(cmip);
    auto conus_memory = talvex::File::from_bytes_with_options(conus_bytes, talvex::default_open_options());
    ASSERT_TRUE(conus_memory);

    // The file is a plain pointer to one of the locals above, which outlive the table. The texts
    // are compared whole, so any change of wording in the readers shows up here.
    struct Case {
        const talvex::File* file;
        std::function<nc::SatResult<nc::ScaledVariable>(const talvex::File&)> read;
        std::string text;
    };
    const std::vector<Case> cases = {
        {&*memory, [](auto& f) { return nc::read_scaled_f32(f, "hidden"); }, "variable not found: hidden"},
        {&*memory, [](auto& f) { return nc::read_scaled_f32_window(f, "hidden", 0, 1, 0, 1); },
         "variable not found: hidden"},
        // A zero count is refused before the name is looked up.
        {&*file, [](auto& f) { return nc::read_scaled_f32_window(f, "nowhere", 0, 3, 0, 0); },
         "empty NetCDF window requested for nowhere: y_count=3 x_count=0"},
        {&*file, [](auto& f) { return nc::read_scaled_f32_window(f, "cube", 0, 1, 0, 1); },
         "window reads require a 2D variable; cube has shape [2, 3, 4]"},
        {&*conus_memory, [](auto& f) { return nc::read_scaled_f32_window(f, "CMI", 400, 1, 0, 1); },
         "failed to read CMI slice and file path is unavailable"},
        {&*file, [](auto& f) { return nc::read_scaled_f32(f, "nowhere"); },
         "nowhere: dataset not found: nowhere"},
    };
    // Each read has to fail. The row start of 400 in the CMI case lies past the 150 rows of the
    // CONUS grid, and the plain read of an unknown name reports the direct road's text, since that
    // road was the last one tried.
    for (const Case& c : cases) {
        auto got = c.read(*c.file);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message, c.text);
    }
    // A start past the rows fails on both roads; the text carries both.
    auto both = nc::read_scaled_f32_window(*conus, "CMI", 400, 1, 0, 1);
    ASSERT_FALSE(both);
    EXPECT_TRUE(both.error().message.starts_with("failed to read CMI slice through talvex (NetCDF read error: "))
        << both.error().message;
    EXPECT_NE(both.error().message.find("); HDF5 fallback failed: "), std::string::npos) << both.error().message;
    // A text variable is the reader's type mismatch, not a fallback.
    auto text = nc::read_scaled_f32(*file, "label");
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().message.starts_with("NetCDF read error: ")) << text.error().message;
    // A plain text file is refused when it is opened, with the same prefix that a failed read
    // carries.
    auto not_netcdf = open(fx("timestamps.txt"));
    ASSERT_FALSE(not_netcdf);
    EXPECT_TRUE(not_netcdf.error().message.starts_with("NetCDF read error: ")) << not_netcdf.error().message;
}

TEST(GoesFileNames, TimestampsEqualStrptime) {
    std::ifstream in(abi_fixtures::dir() / "timestamps.txt");
    std::string field;
    std::int64_t ns = 0;
    int n = 0;
    // Each line holds a time field and the expected nanoseconds since the epoch. The loop ends at
    // the first line that does not parse, or at once if the file is missing.
    while (in >> field >> ns) {
        auto got = sat::goes::parse_goes_timestamp(field);
        ASSERT_TRUE(got) << field << ": " << got.error().message;
        EXPECT_EQ(got->time_since_epoch().count(), ns) << field;
        ++n;
    }
    // Without this count a missing or cut-off list would pass, because the loop would simply have
    // less to compare.
    EXPECT_EQ(n, 400);
}

TEST(GoesFileNames, ProductParseAndSlugRoundTrip) {
    using P = batch::GoesSatelliteProduct;
    // Case, spaces, hyphens and underscores do not matter, nor do the goes prefix and the rgb
    // ending. A band may be written with or without a leading zero, and the slug has two digits in
    // every case. The number may even carry a plus sign.
    const std::pair<const char*, const char*> texts[] = {
        {"GeoColor", "goes_geocolor"},           {" natural-color ", "goes_natural_color_rgb"},
        {"Air Mass", "goes_airmass_rgb"},        {"GLM-GeoColor", "goes_glm_fed_geocolor"},
        {"day_cloud_phase", "goes_day_night_cloud_micro_combo_rgb"},
        {"fire_temp", "goes_fire_temperature_rgb"}, {"SANDWICH", "goes_sandwich_rgb"},
        {"dust_rgb", "goes_dust_rgb"},           {"goes_abi_band_7", "goes_abi_band_07"},
        {"abi_band_16", "goes_abi_band_16"},     {"band_01", "goes_abi_band_01"},
        {"band13", "goes_abi_band_13"},          {"C+9", "goes_abi_band_09"},
    };
    for (const auto& [text, slug] : texts) {
        auto p = P::parse(text);
        ASSERT_TRUE(p) << text;
        // The natural-colour alias is GeoColor itself.
        EXPECT_EQ(p->slug(), std::string_view(slug) == "goes_natural_color_rgb" ? "goes_geocolor" : slug) << text;
    }
    // Bands stop at 1 and 16, and 256 does not fit the eight-bit band number. The rest lack a
    // number, have one that is not whole, or misspell a name. The message repeats the text as it
    // was given.
    for (const char* bad : {"c0", "c17", "band_", "band_x", "abi_band_256", "", "goes_abi_band_1.5", "airmas"}) {
        auto p = P::parse(bad);
        ASSERT_FALSE(p) << bad;
        EXPECT_EQ(p.error().message(), fmt::format("unknown GOES satellite product: {}", bad));
    }
    // Seven composites and sixteen bands. The composites are made by casting 0 to 6 to the
    // enumeration, so its values must stay contiguous from 0, and a new kind is only covered once
    // the bound is raised.
    std::vector<P> all;
    for (int k = 0; k < 7; ++k) all.push_back(P::of(static_cast<P::Kind>(k)));
    for (int b = 1; b <= 16; ++b) all.push_back(P::band(static_cast<std::uint8_t>(b)));
    for (const P& p : all) {
        auto back = P::parse(p.slug());
        ASSERT_TRUE(back) << p.slug();
        EXPECT_EQ(*back, p) << p.slug();
    }
}

TEST(BandScales, LevelCountsAndBinColours) {
    // Indexed by band number; entry 0 is a filler, as there is no band 0.
    const std::size_t counts[] = {0, 82, 82, 82, 82, 82, 82, 96, 85, 89, 91, 93, 88, 95, 96, 96, 86};
    for (std::uint8_t band = 1; band <= 16; ++band) {
        const auto s = rn::band_scale(band);
        EXPECT_EQ(s.levels.size(), counts[band]) << int(band);
        // N levels bound N - 1 bins, each with one colour. Values outside the range are handled by
        // extending both ends, not by extra colours in this list. The sort check accepts equal
        // neighbours, which the reflective scale has at its end.
        EXPECT_EQ(s.colors.size(), s.levels.size() - 1) << int(band);
        EXPECT_EQ(s.extend, vorlant_render::request::ExtendMode::Both);
        EXPECT_FALSE(s.mask_below);
        EXPECT_TRUE(std::is_sorted(s.levels.begin(), s.levels.end())) << int(band);
    }
    // The levels go up by 0.0125 and are rounded to three places, so 0.0125 is held as 0.013 and
    // 0.0375 as 0.038. Step 80 already reaches 1.0, and the end of the range is added after it,
    // which gives the 82 levels counted above.
    const auto vis = rn::band_scale(3);
    EXPECT_EQ(std::vector<double>(vis.levels.begin(), vis.levels.begin() + 4),
              (std::vector<double>{0, 0.013, 0.025, 0.038}));
    EXPECT_EQ(vis.levels[80], 1.0);
    EXPECT_EQ(vis.levels[81], 1.0);
    EXPECT_EQ(vis.colors.front(), (Rgba{4, 6, 9, 255}));
    EXPECT_EQ(vis.colors[79], (Rgba{250, 251, 253, 255}));
    EXPECT_EQ(vis.colors[80], (Rgba{252, 253, 254, 255}));
    // Steps of 1.5 from 188 reach 327.5 at step 93. The next would pass the end, so the end
    // itself, 328, closes the scale with a shorter bin: 94 steps' levels and the end make 95.
    const auto ir = rn::band_scale(13);
    EXPECT_EQ(std::vector<double>(ir.levels.end() - 3, ir.levels.end()), (std::vector<double>{326, 327.5, 328}));
    // The first bin of band 13 (188..189.5) lies between the first two stops.
    EXPECT_EQ(ir.colors.front(), (Rgba{253, 254, 255, 255}));

    // Two stops make the arithmetic easy to follow: a bin takes the colour at its midpoint, and a
    // midpoint outside the stops takes the nearest end's colour. For 20 to 30 that is 25, past the
    // last stop.
    const std::vector<rn::BandColorStop> stops = {{10, {0, 0, 0, 255}}, {20, {200, 100, 50, 255}}};
    const auto below = rn::smooth_scale(stops, 0, 10, 5);  // midpoints 2.5, 7.5: the first colour
    EXPECT_EQ(below.colors, (std::vector<Rgba>{{0, 0, 0, 255}, {0, 0, 0, 255}}));
    const auto above = rn::smooth_scale(stops, 20, 30, 10);
    EXPECT_EQ(above.colors, (std::vector<Rgba>{{200, 100, 50, 255}}));
    const auto mid = rn::smooth_scale(stops, 10, 20, 10);  // midpoint 15: halfway, 0.5 rounds up
    EXPECT_EQ(mid.colors, (std::vector<Rgba>{{100, 50, 25, 255}}));
    // An empty, reversed or undefined range has no bins. The scale then holds only the upper end
    // and no colours, and the step is never used to walk the range.
    for (const auto& [lo, hi] : {std::pair{5.0, 5.0}, std::pair{6.0, 5.0}, std::pair{std::nan(""), 5.0}}) {
        const auto one = rn::smooth_scale(stops, lo, hi, 1);
        EXPECT_EQ(one.levels, (std::vector<double>{5.0}));
        EXPECT_TRUE(one.colors.empty());
    }
}

TEST(BandRequests, CentralLongitudes) {
    // Each case is west, east and the expected centre. When east is less than west the box crosses
    // the antimeridian and east counts as 360 more: 170 to -170 is 170 to 190, centred on 180. The
    // result is brought back into range, so 350 to 370 gives 0 and not 360.
    const std::array<double, 3> cases[] = {
        {-130, -100, -115}, {170, -170, 180}, {-10, 10, 0}, {350, 10, 0}, {0, 90, 45}, {10, 10, 10},
        // The whole circle is centred on 0, not on the antimeridian.
        {-180, 180, 0}, {0, 360, 0}, {-75, 285, 0},
    };
    for (const auto& [w, e, want] : cases) EXPECT_DOUBLE_EQ(rn::band_center_lon(w, e), want) << w << " " << e;
}

// A request over the CONUS fixture whatever the band, so the band number alone decides the title,
// scale and units. The bounds are in the order west, east, south, north.
rn::GoesAbiBandMapRequest conus_band(std::uint8_t band) {
    return {fx(abi_fixtures::kConus), "CMI", "Central Plains", {-110, -80, 28, 48}, 900, 700, band, true};
}

TEST(BandRequests, BuildsTheMapOfTheFile) {
    auto r = rn::build_goes_abi_band_render_request(conus_band(13));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->title, std::optional<std::string>("Band 13"));
    EXPECT_EQ(r->subtitle_left, std::optional<std::string>("Central Plains | 2024-05-02 12:01Z"));
    EXPECT_EQ(r->subtitle_right, std::optional<std::string>("G16 ABI-L2-CMIPC"));
    EXPECT_FALSE(r->subtitle_center);
    EXPECT_EQ(r->field.name, "goes_abi_band_13");
    EXPECT_EQ(r->field.units, "K");
    // The map names the units of its band's scale: brightness temperature,
    // or reflectance factor for the reflective bands, whatever the file says
    // ("1" for a reflectance, which names nothing).
    EXPECT_EQ(vorlant_render::request::map_units_label(*r).value_or("-"), "K");
    // The same file drawn as band 2. Its values are still in kelvin, which shows that the label
    // follows the band and not the file.
    auto visible = rn::build_goes_abi_band_render_request(conus_band(2));
    ASSERT_TRUE(visible) << visible.error().message;
    EXPECT_EQ(vorlant_render::request::map_units_label(*visible).value_or("-"), "reflectance");
    EXPECT_EQ(r->field.grid.nx, 250u);
    EXPECT_EQ(r->field.grid.ny, 150u);
    expect_same_f32(r->field.values, abi_fixtures::read_raw<float>(fx(abi_fixtures::kConus) + ".CMI.f32"), "values");
    // The render grid is the scene's navigation, found point by point: the
    // request holds no coordinates.
    const auto mesh = abi::read_goes_abi_scene(fx(abi_fixtures::kConus))->lat_lon_mesh();
    ASSERT_TRUE(r->located_grid);
    EXPECT_TRUE(r->field.grid.lat.empty());
    EXPECT_EQ(r->located_grid->nx(), 250u);
    EXPECT_EQ(r->located_grid->ny(), 150u);
    EXPECT_FALSE(r->located_grid->colored());
    // Both arrays start as NaN, and a scan position that sees no ground yields no point and keeps
    // it. The mesh must be undefined in the same places. The index runs along rows of 250, so 251
    // is column 1 of row 1.
    std::vector<float> lat(mesh.latitudes.size(), NAN), lon(lat.size(), NAN);
    for (std::size_t k = 0; k < lat.size(); ++k) {
        if (const auto p = r->located_grid->point(k % 250, k / 250)) std::tie(lat[k], lon[k]) = *p;
    }
    expect_same_f32(lat, mesh.latitudes, "lat");
    expect_same_f32(lon, mesh.longitudes, "lon");
    const auto* scale = std::get_if<vorlant_render::request::DiscreteColorScale>(&r->scale.value);
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(*scale, rn::band_scale(13));
    EXPECT_TRUE(r->colorbar);
    EXPECT_EQ(r->supersample, 2u);
    EXPECT_EQ(r->width, 900u);
    EXPECT_EQ(r->height, 700u);
    EXPECT_EQ(r->fill_density, 4u);
    EXPECT_EQ(r->fill_density_min_levels, 6u);
    EXPECT_EQ(r->palette_density, 16u);
    ASSERT_TRUE(r->domain_frame);
    EXPECT_EQ(r->domain_frame->inset_px, 5);
    ASSERT_TRUE(r->projected_domain);
    // The frame is known but no projected coordinates are stored, in keeping with the empty
    // latitudes above: a located map finds them pixel by pixel while drawing.
    EXPECT_TRUE(r->projected_domain->x.empty());
    EXPECT_FALSE(r->projected_lines.empty());

    // South and north in either order frame the same map.
    auto flipped = conus_band(13);
    std::swap(flipped.bounds[2], flipped.bounds[3]);
    auto f = rn::build_goes_abi_band_render_request(flipped);
    ASSERT_TRUE(f);
    // The extents are compared exactly. Swapped latitudes must be put in order before the
    // projection, not merely give a similar frame.
    EXPECT_EQ(f->projected_domain->extent, r->projected_domain->extent);

    for (const std::uint8_t band : {0, 17}) {
        auto bad = rn::build_goes_abi_band_render_request(conus_band(band));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, fmt::format("GOES ABI channel out of range: {}", band));
    }
    auto missing = conus_band(13);
    missing.path = fx("nothing.nc");
    EXPECT_FALSE(rn::build_goes_abi_band_render_request(missing));
    // Start again from a good request, so that the bad path does not hide the error of the unknown
    // variable.
    missing = conus_band(13);
    missing.variable = "nowhere";
    auto no_var = rn::build_goes_abi_band_render_request(missing);
    ASSERT_FALSE(no_var);
    EXPECT_EQ(no_var.error().message, "nowhere: dataset not found: nowhere");
}

// Copies a fixture file under another channel's name (same grid and values).
fs::path as_channel(const fs::path& dir, const char* fixture, int channel) {
    // The new number has two digits, so four characters replace four and the rest of the name,
    // with its satellite and times, stays as it was. The fixture's name must contain C13_; without
    // it the position is npos and replace throws.
    std::string name = fixture;
    const auto at = name.find("C13_");
    name.replace(at, 4, fmt::format("C{:02}_", channel));
    fs::create_directories(dir);
    // The copies stay on disk between runs, so an existing one has to be overwritten and not
    // treated as an error.
    fs::copy_file(fx(fixture), dir / name, fs::copy_options::overwrite_existing);
    return dir / name;
}

// Creates the directory but does not clear it, so files from an earlier run are still there. A
// test that needs an empty one must either never write to it or remove its contents itself.
fs::path scratch(const std::string& leaf) {
    const auto d = abi_fixtures::dir() / "render" / leaf;
    fs::create_directories(d);
    return d;
}

TEST(CompositeRequests, AirMassOnOneGridWithAndWithoutFlashes) {
    const auto dir = scratch("airmass");
    rgb::GoesAbiRgbCompositeRequest req;
    req.style = rgb::GoesAbiRgbCompositeStyle::AirMass;
    // The grid has 250 * 150 = 37500 points and the map 800 * 600 = 480000 pixels. A grid with
    // fewer points than the map has pixels would otherwise be drawn forward, and there would be no
    // located grid to look into.
    req.always_locate = true;
    for (int ch : {8, 10, 12, 13}) req.channel_paths[static_cast<std::uint8_t>(ch)] = as_channel(dir, abi_fixtures::kConus, ch);
    req.label = "Plains";
    req.bounds = {-110, -80, 24, 48};
    req.width = 800;
    req.height = 600;
    req.glm_max_age_min = 20;
    auto r = rgb::build_goes_abi_rgb_composite_render_request(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->title, std::optional<std::string>("AirMass RGB"));
    EXPECT_EQ(r->subtitle_right, std::optional<std::string>("G16 ABI-L2-CMIPC"));
    EXPECT_EQ(r->field.name, "goes_airmass_rgb");
    EXPECT_EQ(r->field.units, "rgba");
    EXPECT_TRUE(r->point_markers.empty());
    const auto* scale = std::get_if<vorlant_render::request::DiscreteColorScale>(&r->scale.value);
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(*scale, rgb::transparent_scale());
    ASSERT_TRUE(r->located_grid);
    ASSERT_TRUE(r->located_grid->colored());
    // Every channel holds the same values: C08 - C10 = 0 gives red
    // byte(26.2 / 26.8) = 249 and C12 - C13 = 0 green byte(43.2 / 49.9) = 221;
    // blue follows T08. Missing values are transparent.
    const auto values = abi_fixtures::read_raw<float>(fx(abi_fixtures::kConus) + ".CMI.f32");
    ASSERT_EQ(r->located_grid->nx() * r->located_grid->ny(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Rgba c = r->located_grid->color(i % 250, i / 250);
        if (std::isnan(values[i])) {
            ASSERT_EQ(c, (Rgba{0, 0, 0, 0})) << i;
            continue;
        }
        // Blue is the temperature in Celsius scaled from -29.25 down to -64.65, clamped at both
        // ends. For example 217.35 K is -55.8, which gives -26.55 / -35.4 = 0.75 and a byte of
        // 191. Values of 243.9 K or more give 0.
        const double t = std::clamp((values[i] - 273.15 + 29.25) / (-64.65 + 29.25), 0.0, 1.0);
        ASSERT_EQ(c, (Rgba{249, 221, static_cast<std::uint8_t>(std::round(t * 255)), 255})) << i << " " << values[i];
    }

    // The same request with a lightning directory added. The channels are untouched, so only the
    // subtitle and the markers are looked at.
    req.glm_dir = abi_fixtures::dir() / "glm";
    auto with = rgb::build_goes_abi_rgb_composite_render_request(req);
    ASSERT_TRUE(with) << with.error().message;
    // Four of the six flashes lie in the box: one has no latitude, and
    // 200 E is -160, outside.
    EXPECT_EQ(with->subtitle_right, std::optional<std::string>("G16 ABI-L2-CMIPC | GLM 4 flashes <= 20 min"));
    EXPECT_EQ(with->point_markers.size(), 4u);
    // Drawn as the lightning map draws its dots.
    for (const auto& m : with->point_markers) EXPECT_EQ(m.shape, 3);

    // A directory that was asked for but holds no lightning files is an error, not a map without
    // flashes. Nothing else may write to this scratch directory.
    req.glm_dir = scratch("empty-glm");
    auto empty = rgb::build_goes_abi_rgb_composite_render_request(req);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, fmt::format("no .nc GLM files found in {}", req.glm_dir->string()));

    req.glm_dir.reset();
    req.style = rgb::GoesAbiRgbCompositeStyle::GeoColor;
    // Channel 3 is left out on purpose. The check is made against the channels the style needs,
    // and the message names the first that has no path.
    req.channel_paths = {{1, as_channel(dir, abi_fixtures::kConus, 1)}, {2, as_channel(dir, abi_fixtures::kConus, 2)}};
    auto no3 = rgb::build_goes_abi_rgb_composite_render_request(req);
    ASSERT_FALSE(no3);
    EXPECT_EQ(no3.error().message, "missing GOES ABI channel C03 path for goes_geocolor");
}

TEST(CompositeRequests, GeoColorOfMixedResolutionsEqualsNumpy) {
    rgb::GoesAbiRgbCompositeRequest req;
    req.style = rgb::GoesAbiRgbCompositeStyle::GeoColor;
    for (int ch : {1, 2, 3}) {
        req.channel_paths[static_cast<std::uint8_t>(ch)] =
            fx(fmt::format("OR_ABI-L2-CMIPM1-M6C{:02}_G18_s20241231211171_e20241231211228_c20241231211300.nc", ch));
    }
    req.label = "Meso";
    req.bounds = {-120, -100, 25, 45};
    // 500 * 400 = 200000 pixels against 120 * 100 = 12000 grid points. This request does not ask
    // to be located in every case, so the smaller grid takes the forward road, which is the one
    // under test.
    req.width = 500;
    req.height = 400;
    auto r = rgb::build_goes_abi_rgb_composite_render_request(req);
    ASSERT_TRUE(r) << r.error().message;
    // The 0.5 km channel 2 is the grid; channels 1 and 3 (1 km) are
    // resampled onto it.
    // A grid of fewer points than the map has pixels is drawn forward, as
    // coloured points.
    EXPECT_FALSE(r->located_grid);
    ASSERT_TRUE(r->rgba_grid);
    EXPECT_EQ(r->rgba_grid->grid.nx, 120u);
    EXPECT_EQ(r->rgba_grid->grid.ny, 100u);
    EXPECT_EQ(r->subtitle_right, std::optional<std::string>("G18 ABI-L2-CMIPM1"));
    const auto want = abi_fixtures::read_raw<std::uint8_t>(abi_fixtures::dir() / "geocolor_mixed.u8");
    // The reference holds four bytes for each point, in the same row order as the grid. Comparing
    // the sizes first keeps the indexing by 4 * i inside the array.
    ASSERT_EQ(want.size(), r->rgba_grid->rgba.size() * 4);
    for (std::size_t i = 0; i < r->rgba_grid->rgba.size(); ++i) {
        const Rgba c = r->rgba_grid->rgba[i];
        ASSERT_EQ(c, (Rgba{want[4 * i], want[4 * i + 1], want[4 * i + 2], want[4 * i + 3]})) << i;
    }
}

// The map as every scan pixel navigated, projected and drawn forward
// makes it: the located request with the grid's coordinates (and its
// colours) filled in and framed from all of them.
vorlant_render::request::MapRenderRequest drawn_forward(vorlant_render::request::MapRenderRequest r,
                                                        const abi::GoesAbiScene& scene, const sat::Bounds& bounds,
                                                        double lon0, bool colorbar, std::uint32_t w, std::uint32_t h) {
    // Taken out before the request's own is cleared, because the colours are still read from it
    // below. Clearing it is what sends the renderer down the forward road.
    const auto grid = r.located_grid;
    r.located_grid = nullptr;
    auto mesh = scene.lat_lon_mesh();
    auto map = rn::lambert_map(mesh.latitudes, mesh.longitudes, bounds, lon0, colorbar, w, h);
    EXPECT_TRUE(map) << map.error().message;
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
    // above and the request goes back unfinished.
    if (!map) return r;
    // The located frame is the one all points frame.
    EXPECT_EQ((std::array<double, 4>{map->x_min, map->x_max, map->y_min, map->y_max}), r.projected_domain->extent);
    // The projection above reads the coordinates, so they may be moved into the request only after
    // it.
    r.field.grid.lat = std::move(mesh.latitudes);
    r.field.grid.lon = std::move(mesh.longitudes);
    // A band map keeps its values and its scale. A composite has only colours, so they are copied
    // out point by point and attached to the grid, which must already have its latitudes and
    // longitudes.
    if (grid->colored()) {
        std::vector<Rgba> colors(grid->nx() * grid->ny());
        for (std::size_t k = 0; k < colors.size(); ++k) colors[k] = grid->color(k % grid->nx(), k / grid->nx());
        r.set_rgba_grid(*vorlant_render::request::RgbaGridField::make(r.field.grid, std::move(colors)));
    }
    rn::apply_map_moving_coordinates(r, std::move(*map));
    return r;
}

// Pixels (of any channel) that differ between two maps of one size.
std::size_t differing_pixels(const vorlant_render::RgbaImage& a, const vorlant_render::RgbaImage& b) {
    EXPECT_EQ(a.width(), b.width());
    EXPECT_EQ(a.height(), b.height());
    // Images of different size cannot be compared byte by byte. The largest possible count is
    // returned so that a caller expecting 0 fails.
    if (a.bytes().size() != b.bytes().size()) return SIZE_MAX;
    std::size_t n = 0;
    // Steps over whole RGBA pixels: a pixel counts once, however many of its four bytes differ.
    for (std::size_t i = 0; i < a.bytes().size(); i += 4) n += std::memcmp(&a.bytes()[i], &b.bytes()[i], 4) != 0;
    return n;
}

// Band and composite maps take each pixel back to its place on the scan
// grid instead of drawing every scan pixel forward; they draw what the
// forward drawing draws, pixel for pixel, over the disk's limb, over
// missing values and noisy fields, with either sweep axis.
TEST(LocatedMaps, DrawWhatTheForwardDrawingDraws) {
    struct Case {
        const char* name;
        // A full path for the band cases but the bare fixture name for the composites, since
        // as_channel looks the name up in the fixture directory itself.
        std::string file;
        std::uint8_t band;  // 0: an AirMass composite of the file as its four channels
        sat::Bounds bounds;
        std::uint32_t w, h;
    };
    // The boxes are chosen for their edges: one reaches past the limb, where pixels have no scan
    // position, and one starts at -200 and so crosses the antimeridian. The two full disks differ
    // in their sweep axis.
    const Case cases[] = {
        {"CONUS band 13", fx(abi_fixtures::kConus), 13, {-110, -80, 28, 48}, 900, 700},
        {"mesoscale band 2", fx(abi_fixtures::kMeso), 2, {-120, -100, 25, 45}, 500, 400},
        {"full disk sweep x", fx(abi_fixtures::kFullX), 13, {-140, -10, -50, 60}, 700, 560},
        {"full disk sweep y", fx(abi_fixtures::kFullY), 13, {-200, -70, -60, 60}, 700, 560},
        {"full disk, a box across the limb", fx(abi_fixtures::kFullX), 13, {-170, -100, 20, 75}, 600, 500},
        {"CONUS AirMass", abi_fixtures::kConus, 0, {-110, -80, 24, 48}, 800, 600},
        {"full disk AirMass", abi_fixtures::kFullX, 0, {-140, -10, -50, 60}, 700, 560},
    };
    const vorlant_render::OrdaneRenderer renderer;
    for (const Case& c : cases) {
        std::optional<vorlant_render::request::MapRenderRequest> found;
        abi::GoesAbiScene scene;
        double lon0 = 0;
        if (c.band != 0) {
            auto r = rn::build_goes_abi_band_render_request({c.file, "CMI", "Test", c.bounds, c.w, c.h, c.band, true});
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            found = std::move(*r);
            scene = *abi::read_goes_abi_scene(c.file);
            // The central longitude has to come from the same function the request builder of that
            // road uses, here and in the composite branch. Another centre would give another
            // projection, and the frames would not agree.
            lon0 = rn::band_center_lon(c.bounds[0], c.bounds[1]);
        } else {
            const auto dir = scratch(fmt::format("located-{}", c.file.substr(0, 22)));
            rgb::GoesAbiRgbCompositeRequest req;
            req.style = rgb::GoesAbiRgbCompositeStyle::AirMass;
            req.always_locate = true;
            for (int ch : {8, 10, 12, 13}) req.channel_paths[static_cast<std::uint8_t>(ch)] = as_channel(dir, c.file.c_str(), ch);
            req.label = "Test";
            req.bounds = c.bounds;
            req.width = c.w;
            req.height = c.h;
            auto r = rgb::build_goes_abi_rgb_composite_render_request(req);
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            found = std::move(*r);
            // The channel copies share the grid of the original file, so its scene stands for all
            // four.
            scene = *abi::read_goes_abi_scene(fx(c.file));
            lon0 = rgb::bounds_center_lon(c.bounds[0], c.bounds[1]);
        }
        const auto& located = *found;
        ASSERT_TRUE(located.located_grid) << c.name;
        // Band maps have a colour bar and composites have none. The bar changes the room left for
        // the map, so the forward frame has to be told.
        const auto forward = drawn_forward(located, scene, c.bounds, lon0, c.band != 0, c.w, c.h);
        ASSERT_FALSE(forward.located_grid) << c.name;
        const auto got = renderer.render_image(located);
        const auto want = renderer.render_image(forward);
        ASSERT_TRUE(got && want) << c.name;
        EXPECT_EQ(differing_pixels(*got, *want), 0u) << c.name;
    }
}

// Stands for a finished download. The key always names the full-disk product, whatever the file
// is: drawing opens the local path, and the key is only carried through to the artifact's list of
// sources.
sat::DownloadedObject download(const fs::path& p) {
    sat::DownloadedObject d;
    d.key = "ABI-L2-CMIPF/2024/123/12/" + p.filename().string();
    d.local_path = p;
    return d;
}

sat::GoesSatelliteBatchRequest batch_request() {
    sat::GoesSatelliteBatchRequest r;
    r.domain = "plains";
    r.label = "Plains";
    r.bounds = {-110, -80, 28, 48};
    r.width = 640;
    r.height = 480;
    r.glm_max_age_min = 15;
    return r;
}

// Reads the written file back, so it proves a complete PNG of the right size, not just that a file
// exists.
void expect_png_size(const fs::path& png, std::uint32_t w, std::uint32_t h) {
    auto img = sat::read_png_frame(png);
    ASSERT_TRUE(img) << png << ": " << img.error().message();
    EXPECT_EQ(img->width(), w) << png;
    EXPECT_EQ(img->height(), h) << png;
}

TEST(RenderProduct, BoundsFromScenes) {
    auto req = batch_request();
    // Without automatic bounds the request's are returned unread.
    auto fixed = batch::render_bounds_for_path(req, "/nonexistent.nc");
    // The path does not exist, so success shows that the scene is not opened when the bounds are
    // fixed.
    ASSERT_TRUE(fixed);
    EXPECT_EQ(*fixed, req.bounds);
    req.auto_bounds = true;
    for (const char* name : {abi_fixtures::kConus, abi_fixtures::kMeso, abi_fixtures::kFullX, abi_fixtures::kFullY}) {
        auto scene = abi::read_goes_abi_scene(fx(name));
        ASSERT_TRUE(scene);
        const auto raw = *scene->approximate_lat_lon_bounds(96);
        // Each side is widened by 2 percent of the span, but by at least 0.1 degree. A box 30
        // degrees wide gains 0.6 on each side, and one of 3 degrees gains 0.1 and not 0.06. The
        // result is then held within the globe.
        const double dx = std::max((raw[1] - raw[0]) * 0.02, 0.1), dy = std::max((raw[3] - raw[2]) * 0.02, 0.1);
        auto b = batch::render_bounds_for_path(req, fx(name));
        ASSERT_TRUE(b) << b.error().message();
        EXPECT_EQ(*b, (sat::Bounds{std::max(raw[0] - dx, -180.0), std::min(raw[1] + dx, 180.0),
                                   std::max(raw[2] - dy, -90.0), std::min(raw[3] + dy, 90.0)}))
            << name;
    }
    // The G17 disk straddles the antimeridian: its widened sides stop at
    // +-180.
    auto g17 = batch::render_bounds_for_path(req, fx(abi_fixtures::kFullY));
    EXPECT_EQ((*g17)[0], -180.0);
    EXPECT_EQ((*g17)[1], 180.0);
    // A scene that sees no ground has no bounds to widen. The error names the file.
    auto space = batch::render_bounds_for_path(req, fx(abi_fixtures::kSpace));
    ASSERT_FALSE(space);
    EXPECT_EQ(space.error().message(), fmt::format("could not infer GOES scene bounds from {}", fx(abi_fixtures::kSpace)));
}

TEST(RenderProduct, NativeSquareOfAFullDisk) {
    const auto dir = scratch("native");
    auto req = batch_request();
    req.auto_bounds = true;
    req.width = 1400;
    req.height = 1100;
    const std::map<std::uint8_t, sat::DownloadedObject> downloads{{13, download(fx(abi_fixtures::kFullX))}};
    sat::AbiScan scan;
    scan.start = sat::UtcTime(std::chrono::seconds(1714651217));
    auto a = batch::render_product(batch::GoesSatelliteProduct::band(13), req, dir, downloads, std::nullopt,
                                   sat::goes::GoesSatellite::parse("G16"), scan);
    ASSERT_TRUE(a) << a.error().message();
    // With automatic bounds a full-disk band is not put on a map: the scan's own square is drawn.
    // The bounds are still worked out and reported, though nothing is projected with them.
    EXPECT_EQ(a->kind, "abi_native_fixed_grid");
    EXPECT_EQ(a->band, std::optional<std::uint8_t>(13));
    EXPECT_EQ(a->resolution, "2 km ABI native");
    EXPECT_EQ(a->png_path, dir / "goes_abi_band_13.png");
    EXPECT_EQ(a->bounds, *batch::render_bounds_for_path(req, fx(abi_fixtures::kFullX)));
    // Pillow reads the square at column 150 and the black sides, numpy
    // samples and colours the same pixels.
    const std::string cmd = fmt::format("{} {} {} {} 181 181 1400 1100 13", ABI_FIXTURE_PYTHON, CHECK_NATIVE_SCRIPT,
                                        a->png_path.string(), fx(abi_fixtures::kFullX) + ".CMI.f32");
    // The square takes the full height of 1100, so (1400 - 1100) / 2 = 150 columns on each side
    // stay black. The script exits with 0 only if its checks pass, and the command is printed so
    // that it can be run by hand.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // The native canvas is bounded like the renderer's.
    auto huge = batch::render_native_band(13, 2, 2, {1, 2, 3, 4}, 100000, 100000);
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().message().find("100000"), std::string::npos) << huge.error().message();
    // A mesoscale band is native too; reflectance rounds to grey.
    auto tiny = batch::render_native_band(2, 2, 1, {0.5f, NAN}, 4, 2);
    ASSERT_TRUE(tiny);
    const auto& px = tiny->bytes();
    // The first row of a canvas four wide and two high. The square is two wide and starts at
    // column 1: 0.5 becomes 127.5, rounded to 128, and the missing value beside it is opaque black
    // like the two outer columns.
    EXPECT_EQ(std::vector<std::uint8_t>(px.begin(), px.begin() + 16),
              (std::vector<std::uint8_t>{0, 0, 0, 255, 128, 128, 128, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
}

TEST(RenderProduct, MapRoadsAndArtifacts) {
    const auto files = scratch("map-files");
    const auto out = scratch("map-out");
    std::map<std::uint8_t, sat::DownloadedObject> downloads;
    // The channels that the products below need between them. Channel 7 is left out, which the
    // last part of the test uses.
    for (int ch : {1, 2, 3, 8, 10, 12, 13}) {
        downloads[static_cast<std::uint8_t>(ch)] = download(as_channel(files, abi_fixtures::kConus, ch));
    }
    sat::AbiScan scan;
    scan.start = sat::UtcTime(std::chrono::seconds(1714651277));
    const auto g16 = sat::goes::GoesSatellite::parse("G16");
    auto req = batch_request();
    req.auto_bounds = true;

    struct Case {
        batch::GoesSatelliteProduct product;
        std::string kind;
        std::optional<std::uint8_t> band;
        std::string resolution;
        // The channels whose keys the artifact must list as its sources, in this order.
        std::vector<int> keys;
    };
    const Case cases[] = {
        // A CONUS band with automatic bounds is a map, not native.
        {batch::GoesSatelliteProduct::band(13), "abi_single_band", 13, "2 km ABI native", {13}},
        {batch::GoesSatelliteProduct::band(2), "abi_single_band", 2, "0.5 km ABI native", {2}},
        {batch::GoesSatelliteProduct::of(batch::GoesSatelliteProduct::Kind::AirMass), "abi_rgb_composite", {},
         "mixed ABI native channels", {8, 10, 12, 13}},
        {batch::GoesSatelliteProduct::of(batch::GoesSatelliteProduct::Kind::GeoColor), "abi_rgb_composite", {},
         "mixed ABI native channels", {1, 2, 3}},
        // Without GLM data the GLM product still says what it is.
        {batch::GoesSatelliteProduct::of(batch::GoesSatelliteProduct::Kind::GlmFedGeoColor), "glm_overlay_rgb", {},
         "mixed ABI native channels", {1, 2, 3}},
    };
    // All products share one output directory. Each file is named after its product's slug, so
    // none overwrites another.
    for (const Case& c : cases) {
        auto a = batch::render_product(c.product, req, out, downloads, std::nullopt, g16, scan);
        ASSERT_TRUE(a) << c.product.slug() << ": " << a.error().message();
        EXPECT_EQ(a->product, c.product.slug());
        EXPECT_EQ(a->title, c.product.title());
        EXPECT_EQ(a->kind, c.kind);
        EXPECT_EQ(a->band, c.band);
        EXPECT_EQ(a->resolution, c.resolution);
        EXPECT_EQ(a->satellite, "G16");
        EXPECT_EQ(a->scan_time_utc, scan.start);
        EXPECT_EQ(a->product_time_utc, scan.start);
        EXPECT_EQ(a->domain, "plains");
        EXPECT_EQ(a->domain_label, "Plains");
        std::vector<std::string> keys;
        for (int k : c.keys) keys.push_back(downloads.at(static_cast<std::uint8_t>(k)).key);
        EXPECT_EQ(a->source_keys, keys);
        const auto bounds = *batch::render_bounds_for_path(req, fx(abi_fixtures::kConus));
        EXPECT_EQ(a->bounds, bounds);
        EXPECT_EQ(a->mapbox_overlay.bounds, bounds);
        // The overlay's corners run clockwise from the north-west, as Mapbox image sources expect.
        // The first is west and north and the third east and south; the bounds are stored west,
        // east, south, north.
        EXPECT_EQ(a->mapbox_overlay.coordinates[0], (std::array<double, 2>{bounds[0], bounds[3]}));
        EXPECT_EQ(a->mapbox_overlay.coordinates[2], (std::array<double, 2>{bounds[1], bounds[2]}));
        EXPECT_EQ(a->mapbox_overlay.opacity, std::optional<double>(0.78));
        EXPECT_EQ(a->mapbox_overlay.timestamp, scan.start);
        // The creation time is read from the clock, so it can only be given a lower limit.
        EXPECT_GE(a->generated_at_utc, scan.start);
        EXPECT_EQ(a->png_path, out / (c.product.slug() + ".png"));
        expect_png_size(a->png_path, 640, 480);
    }
    // Fixed bounds are the request's, unchanged.
    req.auto_bounds = false;
    auto fixed = batch::render_product(batch::GoesSatelliteProduct::band(13), req, out, downloads, std::nullopt, g16, scan);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->bounds, req.bounds);

    // What is missing is named before anything is drawn.
    fs::remove_all(out);
    fs::create_directories(out);
    // A copy, so the full set stays intact. Only channel 3 is removed; channel 7 was never in it.
    auto partial = downloads;
    partial.erase(3);
    auto no3 = batch::render_product(batch::GoesSatelliteProduct::of(batch::GoesSatelliteProduct::Kind::GeoColor), req,
                                     out, partial, std::nullopt, g16, scan);
    ASSERT_FALSE(no3);
    EXPECT_EQ(no3.error().message(), "missing downloaded ABI C03");
    auto no7 = batch::render_product(batch::GoesSatelliteProduct::band(7), req, out, partial, std::nullopt, g16, scan);
    ASSERT_FALSE(no7);
    EXPECT_EQ(no7.error().message(), "missing downloaded ABI C07");
    // The directory was emptied before these two calls, so this shows that a product with a
    // missing channel fails before any file is written.
    EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
