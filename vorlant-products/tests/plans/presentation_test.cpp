// Presentation projections, frame bounds, the projected maps of products with
// their frame source, padding, basemap detail and inverse rasters, the mesh
// tests, the maps per output size, and labels projected as the map is.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/loopback.hpp"
#include "vorlant_products/places/place_labels.hpp"
#include "vorlant_io/wind_assembly.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_render/features.hpp"

namespace {

using namespace vorlant_products::direct;
using vorlant_base::MapEnvironment;
using vorlant_render::projected_map::BasemapDetail;
using P = ProjectionSpec;
using G = GeographicBounds;
using N = NativeGridProjection;
using V = PresentationProjectionVariant;

const G kConus{-125, -66, 24, 50};
const G kGlobe{-180, 180, -90, 90};
const std::optional<N> kGeographic = N{N::Geographic{}};
const std::optional<N> kLambert = N{N::LambertConformal{38.5, 38.5, -97.5}};

// Projections compared with their values rounded to 1e-9.
std::string text(const P& p) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, P::Geographic>) return "Geographic";
            if constexpr (std::is_same_v<T, P::Robinson>) return fmt::format("Robinson({:.9g})", v.central_longitude);
            if constexpr (std::is_same_v<T, P::AlbersEqualArea>) {
                return fmt::format("Albers({:.9g},{:.9g},{:.9g},{:.9g})", v.standard_parallel_1, v.standard_parallel_2,
                                   v.central_longitude, v.reference_latitude);
            }
            if constexpr (std::is_same_v<T, P::LambertConformal>) {
                return fmt::format("Lambert({:.6g},{:.6g},{:.9g})", v.true_latitude_1, v.true_latitude_2,
                                   v.central_longitude);
            }
            if constexpr (std::is_same_v<T, P::PolarStereographic>) {
                return fmt::format("Polar({},{:.9g},{:.9g})", v.south_pole ? "south" : "north", v.true_scale_latitude,
                                   v.central_longitude);
            }
            if constexpr (std::is_same_v<T, P::Mercator>) {
                return fmt::format("Mercator({:.9g},{:.9g})", v.true_scale_latitude, v.central_longitude);
            }
            if constexpr (std::is_same_v<T, P::UnsupportedTemplate>) return fmt::format("Unsupported({})", v.template_number);
            return "?";
        },
        p.value);
}

std::string text(const G& b) { return fmt::format("{:.9g},{:.9g},{:.9g},{:.9g}", b.west, b.east, b.south, b.north); }

TEST(PresentationProjection, TheOperatorsVariant) {
    const std::vector<std::pair<std::optional<std::string>, V>> rows = {
        {std::nullopt, V::Default},         {"", V::Default},
        {" Albers-Equal_Area ", V::AlbersEqualArea}, {"AEA", V::AlbersEqualArea},
        {"Web-Mercator", V::Mercator},      {"webmap", V::Mercator},
        {"lambert", V::Default},            {"Plate_Carree", V::Geographic},
        {"crop", V::Geographic},            {"rectangular", V::Geographic},
        {"TESSALY-lambert", V::TessalyLambert}, {"atlas", V::Robinson},
        {"robinson ", V::Robinson},         {"mercator!", V::Default},
    };
    for (const auto& [value, want] : rows) {
        MapEnvironment env;
        if (value) env.set("VORLANT_PROJECTION_VARIANT", *value);
        EXPECT_EQ(projection_presentation_variant(env), want) << value.value_or("(unset)");
    }
}

TEST(PresentationProjection, ProjectionsAndReferenceLatitudesForBounds) {
    struct Row {
        const char* name;
        std::optional<N> native;
        G bounds;
        V variant;
        std::string projection;
        std::optional<double> reference_latitude;
    };
    const G north_america{-170, -50, 10, 80};
    const std::vector<Row> rows = {
        {"CONUS from a geographic grid: the regional Lambert (o = 26/6)", kGeographic, kConus, V::Default,
         "Lambert(28.3333,45.6667,-95.5)", 39.0},
        {"no native projection: the same", std::nullopt, kConus, V::Default, "Lambert(28.3333,45.6667,-95.5)", 39.0},
        {"the globe: Robinson at 0 whatever the native projection", kLambert, kGlobe, V::Mercator, "Robinson(0)",
         std::nullopt},
        {"the globe under another variant", std::nullopt, kGlobe, V::Geographic, "Robinson(0)", std::nullopt},
        {"north at -60: south polar even for Mercator", kGeographic, G{-80, -20, -80, -60}, V::Mercator,
         "Polar(south,-71,-50)", std::nullopt},
        {"south at 60: north polar", kGeographic, G{-20, 40, 60, 85}, V::Default, "Polar(north,71,10)", std::nullopt},
        {"80 degrees tall outside CONUS: geographic", kGeographic, G{-30, 60, -40, 40}, V::Default, "Geographic",
         std::nullopt},
        {"50 degrees tall: geographic", kGeographic, G{100, 140, -20, 30}, V::Default, "Geographic", std::nullopt},
        {"30 degrees tall: Lambert -5/15 (o = 5)", kGeographic, G{100, 140, -10, 20}, V::Default,
         "Lambert(-5,15,120)", std::nullopt},
        {"a standard parallel just south of the equator becomes -10", kGeographic, G{100, 140, -5, 20}, V::Default,
         "Lambert(-10,15.8333,120)", std::nullopt},
        {"one exactly on the equator becomes +10", kGeographic, G{100, 140, -5, 25}, V::Default, "Lambert(10,20,120)",
         std::nullopt},
        {"parallels under 0.25 apart merge", kGeographic, G{-100, -90, 40, 44.2}, V::Default, "Lambert(42,42,-95)",
         std::nullopt},
        {"a box across 180 is centred across it", kGeographic, G{170, -170, 40, 60}, V::Default, "Lambert(43.3333,56.6667,180)",
         std::nullopt},
        {"a native Lambert grid keeps its cone for any variant", kLambert, kConus, V::AlbersEqualArea,
         "Lambert(38.5,38.5,-97.5)", std::nullopt},
        {"a native template the renderer cannot draw", N{N::Other{1}}, kConus, V::Default, "Unsupported(1)",
         std::nullopt},
        {"Albers", kGeographic, kConus, V::AlbersEqualArea, "Albers(29.5,45.5,-96,23)", 39.0},
        {"geographic", kGeographic, kConus, V::Geographic, "Geographic", 39.0},
        {"Mercator", kGeographic, kConus, V::Mercator, "Mercator(37,-95.5)", 39.0},
        {"Mercator near a pole: the regional projection", kGeographic, G{-20, 40, 60, 85}, V::Mercator,
         "Polar(north,71,10)", std::nullopt},
        {"Tessaly over CONUS", kGeographic, kConus, V::TessalyLambert, "Lambert(33,45,-96)", 39.0},
        {"Tessaly over North America", kGeographic, north_america, V::TessalyLambert, "Lambert(25,60,-100)", 45.0},
        {"Tessaly elsewhere: the regional projection", kGeographic, G{100, 140, -10, 20}, V::TessalyLambert,
         "Lambert(-5,15,120)", std::nullopt},
        {"Robinson", kGeographic, kConus, V::Robinson, "Robinson(-95.5)", 39.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(text(presentation_projection_for_bounds(r.native, r.bounds, r.variant)), r.projection);
        EXPECT_EQ(reference_latitude_for_projection_variant(r.native, r.bounds), r.reference_latitude);
    }
    EXPECT_TRUE(is_conus_lambert_candidate(kConus));
    EXPECT_FALSE(is_conus_lambert_candidate(G{-133, -66, 24, 50}));
    EXPECT_TRUE(is_north_america_box(north_america));
}

TEST(PresentationProjection, FrameBoundsFillTheFrameOfAPlateCarreeMap) {
    struct Row {
        const char* name;
        G bounds;
        std::optional<P> projection;
        double aspect;
        std::string want;
    };
    const std::vector<Row> rows = {
        {"too tall: widened around the centre", G{0, 10, 0, 10}, P::Geographic{}, 2, "-5,15,0,10"},
        {"too wide: heightened around the middle", G{0, 10, 0, 10}, P::Geographic{}, 0.5, "0,10,-5,15"},
        {"across 180: the east edge kept above 180", G{170, 190, 0, 10}, P::Geographic{}, 3, "165,195,0,10"},
        {"a pole limit moves the other edge", G{0, 100, 80, 89}, P::Geographic{}, 0.5, "0,100,-89.5,89.5"},
        {"a frame all the way round spans every longitude", G{-10, 10, -60, 60}, P::Geographic{}, 4, "-180,180,-60,60"},
        {"south above north is put in order", G{0, 10, 10, 0}, P::Geographic{}, 1, "0,10,0,10"},
        {"a box of no height is opened by a degree", G{0, 2, 10, 10}, P::Geographic{}, 2, "0,2,9.5,10.5"},
        {"aspect 0 counts as 1e-6", G{0, 10, 0, 10}, P::Geographic{}, 0, "0,10,-89.5,89.5"},
        {"another projection: unchanged", G{0, 10, 0, 10}, P::LambertConformal{30, 60, 0}, 2, "0,10,0,10"},
        {"no projection: unchanged", G{0, 10, 0, 10}, std::nullopt, 2, "0,10,0,10"},
        {"near-global: unchanged", kGlobe, P::Geographic{}, 2, "-180,180,-90,90"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const G got = presentation_frame_bounds_for_projection(r.bounds, r.projection, r.aspect);
        EXPECT_EQ(text(got), r.want);
    }
    // The full-width frame reads as every longitude to the map builder.
    EXPECT_EQ(presentation_frame_bounds_for_projection(G{-10, 10, -60, 60}, P::Geographic{}, 4).longitude_span(), 360.0);

    // A direct field's frame: the frame aspect of its canvas under the
    // environment's chrome scale and projection variant.
    vorlant_core::SelectedField2D field;
    field.native_projection = kGeographic;
    EXPECT_EQ(text(render_bounds_for_direct_field(field, kConus, vorlant_render::presentation::ProductVisualMode::FilledMeteorology,
                                                  1100, 850, MapEnvironment{})),
              text(kConus));
    const G widened = render_bounds_for_direct_field(field, kConus,
                                                     vorlant_render::presentation::ProductVisualMode::FilledMeteorology,
                                                     1100, 850, MapEnvironment{{"VORLANT_PROJECTION_VARIANT", "geographic"}});
    // CONUS is wider than the frame: the frame grows in latitude.
    EXPECT_EQ(widened.west, kConus.west);
    EXPECT_EQ(widened.east, kConus.east);
    EXPECT_LT(widened.south, kConus.south);
    EXPECT_NEAR(widened.north - 37.0, 37.0 - widened.south, 1e-9);
}

// --- Product maps ----------------------------------------------------------------

struct Mesh {
    std::vector<float> lat, lon;
};

// A regular latitude/longitude mesh, rows north to south.
Mesh latlon_mesh(double west, double north, double step, std::size_t nx, std::size_t ny) {
    Mesh m;
    for (std::size_t r = 0; r < ny; ++r) {
        for (std::size_t c = 0; c < nx; ++c) {
            m.lat.push_back(static_cast<float>(north - step * double(r)));
            m.lon.push_back(static_cast<float>(vorlant_render::projection::normalize_longitude(west + step * double(c))));
        }
    }
    return m;
}

// An HRRR-sized domain as a coarse curvilinear mesh (what a Lambert grid's
// coordinates look like): rows bend, columns converge.
Mesh lambert_like_mesh() {
    Mesh m;
    for (int r = 0; r < 20; ++r) {
        for (int c = 0; c < 30; ++c) {
            const double u = (c - 14.5) / 14.5;
            m.lat.push_back(static_cast<float>(52.0 - 30.0 * r / 19.0 - 4.0 * u * u));
            m.lon.push_back(static_cast<float>(-97.5 + 33.0 * u * (1.0 + 0.3 * r / 19.0)));
        }
    }
    return m;
}

TEST(ProductMap, FrameSourcePaddingDetailAndInverseRaster) {
    const Mesh global = latlon_mesh(0, 90, 0.25, 1440, 721);
    const Mesh lambert = lambert_like_mesh();
    struct Row {
        const char* name;
        const Mesh* mesh;
        std::optional<N> native;
        G bounds;
        MapEnvironment env;
        FrameSource source;
        std::string projection;  // "-" for none
        double pad;
        BasemapDetail detail;
        std::optional<double> reference_latitude;
        bool crop;
        std::string inverse;  // "-" for none, else "projection|central|clip|reference"
    };
    const std::vector<Row> rows = {
        {"a native Lambert grid frames its own domain", &lambert, kLambert, kConus, {}, FrameSource::NativeDomain,
         "Lambert(38.5,38.5,-97.5)", 0.02, BasemapDetail::Broad, std::nullopt, false, "-"},
        {"... or the domain's bounds when told so", &lambert, kLambert, kConus,
         {{"VORLANT_PROJECTED_FRAME_SOURCE", "bounds"}}, FrameSource::RequestedBounds, "Lambert(38.5,38.5,-97.5)",
         0.025, BasemapDetail::Conus, std::nullopt, true, "-"},
        {"a global mesh for the globe: Robinson", &global, std::nullopt, kGlobe, {}, FrameSource::RequestedBounds,
         "Robinson(0)", 0.06, BasemapDetail::World, std::nullopt, true, "Robinson(0)|-|-|-"},
        {"a global mesh for CONUS: the regional Lambert with its reference latitude", &global, kGeographic, kConus, {},
         FrameSource::RequestedBounds, "Lambert(28.3333,45.6667,-95.5)", 0.025, BasemapDetail::Conus, 39.0, true,
         "Lambert(28.3333,45.6667,-95.5)|-|-|39"},
        {"a geographic variant: the inverse raster centred and clipped to the frame", &global, kGeographic, kConus,
         {{"VORLANT_PROJECTION_VARIANT", "geographic"}}, FrameSource::RequestedBounds, "Geographic", 0.025,
         BasemapDetail::Conus, std::nullopt, true, "Geographic|-95.5|frame|-"},
        {"... without the clip when it is turned off", &global, kGeographic, kConus,
         {{"VORLANT_PROJECTION_VARIANT", "geographic"}, {"VORLANT_INVERSE_RASTER_GEO_CLIP", "0"}},
         FrameSource::RequestedBounds, "Geographic", 0.025, BasemapDetail::Conus, std::nullopt, true,
         "Geographic|-95.5|-|-"},
        {"a broad box", &global, kGeographic, G{-170, -50, 10, 80}, {}, FrameSource::RequestedBounds,
         "Geographic", 0.045, BasemapDetail::Broad, 45.0, true, "Geographic|-110|frame|45"},
        {"polar bounds: no inverse raster", &global, kGeographic, G{-20, 40, 60, 85}, {}, FrameSource::RequestedBounds,
         "Polar(north,71,10)", 0.025, BasemapDetail::Conus, std::nullopt, true, "-"},
        {"pad 1 is held at 0.25", &global, kGeographic, kConus, {{"VORLANT_PRESENTATION_PAD_FRACTION", " 1 "}},
         FrameSource::RequestedBounds, "Lambert(28.3333,45.6667,-95.5)", 0.25, BasemapDetail::Conus, 39.0, true,
         "Lambert(28.3333,45.6667,-95.5)|-|-|39"},
        {"pad -0.3 is held at 0", &global, kGeographic, kConus, {{"VORLANT_PRESENTATION_PAD_FRACTION", "-0.3"}},
         FrameSource::RequestedBounds, "Lambert(28.3333,45.6667,-95.5)", 0.0, BasemapDetail::Conus, 39.0, true,
         "Lambert(28.3333,45.6667,-95.5)|-|-|39"},
        {"pad abc falls back to the size's default", &global, kGeographic, kConus,
         {{"VORLANT_PRESENTATION_PAD_FRACTION", "abc"}}, FrameSource::RequestedBounds,
         "Lambert(28.3333,45.6667,-95.5)", 0.025, BasemapDetail::Conus, 39.0, true,
         "Lambert(28.3333,45.6667,-95.5)|-|-|39"},
        {"pad nan counts as 0", &global, kGeographic, kConus, {{"VORLANT_PRESENTATION_PAD_FRACTION", "nan"}},
         FrameSource::RequestedBounds, "Lambert(28.3333,45.6667,-95.5)", 0.0, BasemapDetail::Conus, 39.0, true,
         "Lambert(28.3333,45.6667,-95.5)|-|-|39"},
        {"a native frame pad of -0.3 falls back to 0.02, not 0", &lambert, kLambert, kConus,
         {{"VORLANT_PROJECTED_FRAME_PAD_FRACTION", "-0.3"}}, FrameSource::NativeDomain, "Lambert(38.5,38.5,-97.5)",
         0.02, BasemapDetail::Broad, std::nullopt, false, "-"},
        {"a native frame pad of 1 is held at 0.25", &lambert, kLambert, kConus,
         {{"VORLANT_PROJECTED_FRAME_PAD_FRACTION", "1"}}, FrameSource::NativeDomain, "Lambert(38.5,38.5,-97.5)",
         0.25, BasemapDetail::Broad, std::nullopt, false, "-"},
        {"a geographic grid framed natively when told: projection inferred", &global, std::nullopt, kConus,
         {{"VORLANT_PROJECTED_FRAME_SOURCE", "Native_Domain"}}, FrameSource::NativeDomain, "-", 0.02,
         BasemapDetail::World, std::nullopt, false, "Robinson(0)|-|-|-"},
        {"a rotated grid (template 1, decoded as Other) gets no inverse raster", &global, N{N::Other{1}}, kConus,
         {{"VORLANT_PROJECTED_FRAME_SOURCE", "bounds"}}, FrameSource::RequestedBounds, "Unsupported(1)", 0.025,
         BasemapDetail::Conus, std::nullopt, true, "-"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ProductMapPlan plan = product_map_plan(r.mesh->lat, r.mesh->lon, r.native, r.bounds, 1.4, r.env);
        EXPECT_EQ(plan.frame_source, r.source);
        EXPECT_EQ(plan.options.projection ? text(*plan.options.projection) : "-", r.projection);
        EXPECT_DOUBLE_EQ(plan.options.pad_fraction, r.pad);
        EXPECT_EQ(plan.options.detail, r.detail);
        EXPECT_EQ(plan.options.reference_latitude, r.reference_latitude);
        EXPECT_EQ(plan.options.crop_bounds.has_value(), r.crop);
        EXPECT_EQ(plan.options.style, vorlant_render::projected_map::BasemapStyle::Filled);
        EXPECT_EQ(plan.options.polygon_margin, 0.5);
        EXPECT_EQ(plan.options.line_margin, 0.1);
        EXPECT_EQ(plan.options.target_aspect, 1.4);
        const auto inverse = inverse_raster_projection_for_latlon_mesh(r.native, plan.frame_bounds, r.mesh->lat,
                                                                       r.mesh->lon, r.env);
        std::string got = "-";
        if (inverse) {
            const bool frame_clip = inverse->geographic_clip &&
                                    inverse->geographic_clip->west == plan.frame_bounds.west &&
                                    inverse->geographic_clip->east == plan.frame_bounds.east &&
                                    inverse->geographic_clip->south == plan.frame_bounds.south &&
                                    inverse->geographic_clip->north == plan.frame_bounds.north;
            got = fmt::format("{}|{}|{}|{}", text(inverse->projection),
                              inverse->central_longitude ? fmt::format("{:.9g}", *inverse->central_longitude) : "-",
                              frame_clip ? "frame" : inverse->geographic_clip ? "other" : "-",
                              inverse->reference_latitude ? fmt::format("{:.9g}", *inverse->reference_latitude) : "-");
        }
        EXPECT_EQ(got, r.inverse);
    }
    // The native frame is the grid's own extent.
    const ProductMapPlan native = product_map_plan(lambert.lat, lambert.lon, kLambert, kConus, 1.4, MapEnvironment{});
    EXPECT_EQ(native.frame_bounds.north, *std::max_element(lambert.lat.begin(), lambert.lat.end()));
    EXPECT_FLOAT_EQ(native.frame_bounds.west, *std::min_element(lambert.lon.begin(), lambert.lon.end()));
}

// A native frame is the extent of the points whose two coordinates are
// finite, wherever in a large grid its extremes and the non-finite points lie.
TEST(ProductMap, NativeFrameOfALargeGridSkipsNonFinitePoints) {
    constexpr std::size_t kPoints = 700 * 300;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    Mesh m;
    for (std::size_t k = 0; k < kPoints; ++k) {
        m.lat.push_back(30.0f + static_cast<float>(k % 100) * 0.1f);
        m.lon.push_back(-100.0f + static_cast<float>(k % 77) * 0.1f);
    }
    const auto put = [&](std::size_t k, float lat, float lon) {
        m.lat[k] = lat;
        m.lon[k] = lon;
    };
    put(3, nan, -200.0f);            // would be the west edge
    put(40000, 80.0f, inf);          // would be the north edge
    put(70001, 55.0f, -95.0f);       // north
    put(120000, 35.0f, -130.0f);     // west
    put(150000, -inf, -98.0f);       // would be the south edge
    put(160000, 36.0f, -60.0f);      // east
    put(kPoints - 1, 10.0f, -99.0f);  // south, the very last point
    const ProductMapPlan plan = product_map_plan(m.lat, m.lon, kLambert, kConus, 1.4, MapEnvironment{});
    EXPECT_EQ(plan.frame_bounds, (G{-130.0, -60.0, 10.0, 55.0}));

    // No point with both coordinates finite: the requested bounds.
    Mesh none;
    for (std::size_t k = 0; k < kPoints; ++k) {
        none.lat.push_back(k % 2 == 0 ? nan : 40.0f);
        none.lon.push_back(k % 2 == 0 ? -90.0f : inf);
    }
    EXPECT_EQ(product_map_plan(none.lat, none.lon, kLambert, kConus, 1.4, MapEnvironment{}).frame_bounds, kConus);

    // Extremes that are zeros of both signs keep the sign met first, as a
    // pass point by point does: read abreast, a later +0 in an earlier lane
    // made the north edge +0 where the first point's -0 stood.
    for (const bool negative_first : {true, false}) {
        Mesh z;
        for (std::size_t k = 0; k < kPoints; ++k) {
            z.lat.push_back(-10.0f - static_cast<float>(k % 50) * 0.1f);
            z.lon.push_back(-100.0f + static_cast<float>(k % 77) * 0.1f);
        }
        z.lat[1005] = negative_first ? -0.0f : 0.0f;
        z.lat[1008] = negative_first ? 0.0f : -0.0f;
        const G got = product_map_plan(z.lat, z.lon, kLambert, kConus, 1.4, MapEnvironment{}).frame_bounds;
        EXPECT_EQ(got.north, 0.0);
        EXPECT_EQ(std::signbit(got.north), negative_first) << "negative first: " << negative_first;
    }
}

TEST(ProductMap, FrameSourceSettings) {
    for (const auto& [value, native_grid, want] : std::vector<std::tuple<std::optional<std::string>, bool, FrameSource>>{
             {std::nullopt, true, FrameSource::NativeDomain},   {std::nullopt, false, FrameSource::RequestedBounds},
             {"auto", true, FrameSource::NativeDomain},         {"", false, FrameSource::RequestedBounds},
             {" YES ", false, FrameSource::NativeDomain},       {"full-domain", false, FrameSource::NativeDomain},
             {"native_domain", false, FrameSource::NativeDomain}, {"map_bounds", true, FrameSource::RequestedBounds},
             {"nonsense", true, FrameSource::RequestedBounds}}) {
        MapEnvironment env;
        if (value) env.set("VORLANT_PROJECTED_FRAME_SOURCE", *value);
        EXPECT_EQ(projected_frame_source(native_grid ? kLambert : kGeographic, env), want) << value.value_or("(unset)");
    }
}

TEST(ProductMap, MeshTests) {
    const auto field = [](std::vector<float> lat, std::vector<float> lon, std::size_t nx, std::optional<N> native) {
        vorlant_core::SelectedField2D f;
        f.grid.nx = nx;
        f.grid.ny = lat.size() / nx;
        f.grid.lat = std::move(lat);
        f.grid.lon = std::move(lon);
        f.native_projection = native;
        return f;
    };
    const auto periodic = [&](double step, std::size_t nx, std::optional<N> native = kGeographic) {
        const Mesh m = latlon_mesh(0, 10, step, nx, 2);
        return direct_field_has_periodic_geographic_axis(field(m.lat, m.lon, nx, native));
    };
    EXPECT_TRUE(periodic(0.25, 1440));
    EXPECT_TRUE(periodic(1, 360));
    EXPECT_TRUE(periodic(1, 359));  // 359 within 1.5 of 360
    EXPECT_FALSE(periodic(1, 301));
    EXPECT_FALSE(periodic(0.25, 1440, kLambert));
    EXPECT_TRUE(periodic(0.25, 1440, std::nullopt));  // no projection: the mesh test decides

    const Mesh m = latlon_mesh(-100, 40, 1, 6, 4);
    EXPECT_TRUE(rectilinear_latlon_mesh_for_inverse(m.lat, m.lon));
    // Column-major order: the first two latitudes already differ.
    std::vector<float> lat_t, lon_t;
    for (std::size_t c = 0; c < 6; ++c) {
        for (std::size_t r = 0; r < 4; ++r) {
            lat_t.push_back(m.lat[r * 6 + c]);
            lon_t.push_back(m.lon[r * 6 + c]);
        }
    }
    EXPECT_FALSE(rectilinear_latlon_mesh_for_inverse(lat_t, lon_t));
    EXPECT_FALSE(inverse_raster_projection_for_latlon_mesh(std::nullopt, kConus, lat_t, lon_t, MapEnvironment{}));
    // A grid that calls itself geographic but is not a lattice (rotated)
    // gets no inverse raster either: it would be drawn in the wrong place.
    EXPECT_FALSE(inverse_raster_projection_for_latlon_mesh(kGeographic, kConus, lat_t, lon_t, MapEnvironment{}));
    EXPECT_TRUE(inverse_raster_projection_for_latlon_mesh(kGeographic, kConus, m.lat, m.lon, MapEnvironment{}));
    // A column at 179.9995 in row 0 and -180 below counts as constant.
    Mesh wrap = latlon_mesh(170, 40, 1, 10, 3);
    for (std::size_t i = 9; i < wrap.lon.size(); i += 10) wrap.lon[i] = -180.0f;
    wrap.lon[9] = 179.9995f;
    EXPECT_TRUE(rectilinear_latlon_mesh_for_inverse(wrap.lat, wrap.lon));
    // Eight points or fewer, or arrays of different lengths: not a mesh.
    const Mesh small = latlon_mesh(0, 10, 1, 4, 2);
    EXPECT_FALSE(rectilinear_latlon_mesh_for_inverse(small.lat, small.lon));
    EXPECT_FALSE(rectilinear_latlon_mesh_for_inverse(m.lat, std::span<const float>(m.lon).first(20)));
}

// A basemap catalogue that finds nothing: maps without basemap lines.
const vorlant_render::features::BasemapCatalog& empty_basemap() {
    static kelvane_test::TempDir dir;
    static const MapEnvironment env;
    static const vorlant_render::features::BasemapCatalog catalog(vorlant_render::features::BasemapLocator(env, dir.path()));
    return catalog;
}

TEST(ProductMap, BuiltMapsCarryTheirInverseRasterAndRefuseWhatCannotBeDrawn) {
    const Mesh global = latlon_mesh(0, 90, 1, 360, 181);
    const MapEnvironment env;
    auto map = build_projected_map_with_projection(global.lat, global.lon, kGeographic, kConus, 1.4, empty_basemap(), env);
    ASSERT_TRUE(map) << map.error().message();
    ASSERT_TRUE(map->inverse_raster.has_value());
    EXPECT_EQ(text(map->inverse_raster->projection), "Lambert(28.3333,45.6667,-95.5)");
    EXPECT_EQ(map->x.size(), global.lat.size());
    const Mesh lambert = lambert_like_mesh();
    auto refused = build_projected_map_with_projection(lambert.lat, lambert.lon, N{N::Other{32769}}, kConus, 1.4,
                                                       empty_basemap(), env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "projection template is not supported by vorlant-render");
}

TEST(ProductMap, TheFieldIsSampledInTheProjectionTheMapIsDrawnIn) {
    // Boxes over 300 degrees wide and under 100 tall are drawn in plate
    // carrée, and their frame, widened to the frame's shape, is near-global:
    // the inverse raster took the frame's own projection (Robinson) and
    // sampled the plate carrée map as Robinson, one value over the frame.
    const Mesh global = latlon_mesh(0, 90, 1, 360, 181);
    const MapEnvironment env;
    // The boxes: round the world from 35 E to 33 E, 340 degrees without the
    // date line, 200 degrees across it, and a small box across it (Lambert).
    const std::pair<G, const char*> cases[] = {{G{35, 33, 20, 70}, "Geographic"},
                                               {G{-170, 170, 20, 70}, "Geographic"},
                                               {G{100, -60, 20, 70}, "Geographic"},
                                               {G{170, -170, 10, 30}, "Lambert(13.3333,26.6667,180)"}};
    for (const auto& [box, projection] : cases) {
        SCOPED_TRACE(text(box));
        auto map = build_projected_map_with_projection(global.lat, global.lon, kGeographic, box, 1.3, empty_basemap(),
                                                       env);
        ASSERT_TRUE(map) << map.error().message();
        ASSERT_TRUE(map->projection && map->inverse_raster);
        EXPECT_EQ(text(map->inverse_raster->projection), projection);
        // The projector's variants are the projection's, in the same order.
        EXPECT_EQ(map->projection->value.index(), map->inverse_raster->projection.value.index());
        if (const auto* drawn =
                std::get_if<vorlant_render::projection::ProjectionProjector::Geographic>(&map->projection->value)) {
            EXPECT_EQ(map->inverse_raster->central_longitude, drawn->central_longitude);
        }
    }
}

TEST(ProductMap, LabelsLandWhereAGeographicGridIsDrawn) {
    // A GFS-like grid shown on a CONUS map in the regional Lambert
    // projection: a place at a grid point must be projected onto that grid
    // point's position on the map, not into the grid's own plate carrée.
    const Mesh global = latlon_mesh(0, 90, 1, 360, 181);
    const MapEnvironment env;
    const ProductMapPlan plan = product_map_plan(global.lat, global.lon, kGeographic, kConus, 1.4, env);
    auto map = vorlant_render::projected_map::build_projected_map_with_options(global.lat, global.lon, plan.options,
                                                                              empty_basemap(), env);
    ASSERT_TRUE(map) << map.error().message();
    const std::size_t chicago_ish = (90 - 42) * 360 + (360 - 88);  // 42 N, 88 W
    const std::pair<double, double> place{global.lat[chicago_ish], global.lon[chicago_ish]};
    auto on_map = project_points_on_product_map(std::span(&place, 1), global.lat, global.lon, plan);
    ASSERT_TRUE(on_map);
    EXPECT_NEAR((*on_map)[0].first, map->x[chicago_ish], 1e-6);
    EXPECT_NEAR((*on_map)[0].second, map->y[chicago_ish], 1e-6);
    // The places' own path with the map's options agrees; with the native
    // projection alone it would be the plate carrée, metres against degrees.
    auto with_options = vorlant_products::custom_poi::project_geographic_points(std::span(&place, 1), global.lat,
                                                                               global.lon, plan.options);
    ASSERT_TRUE(with_options);
    EXPECT_EQ((*with_options)[0], (*on_map)[0]);
    auto native_only = vorlant_products::custom_poi::project_geographic_points(std::span(&place, 1), global.lat,
                                                                              global.lon, kGeographic);
    ASSERT_TRUE(native_only);
    EXPECT_GT(std::abs((*native_only)[0].first - map->x[chicago_ish]), 1000.0);
}

TEST(ProductMap, MapsPerOutputSize) {
    vorlant_products::gridded::SurfaceFields s;
    const Mesh global = latlon_mesh(0, 90, 2, 180, 91);
    s.lat.assign(global.lat.begin(), global.lat.end());
    s.lon.assign(global.lon.begin(), global.lon.end());
    s.nx = 180;
    s.ny = 91;
    s.native_projection = kGeographic;
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{{1200, 900}, {1200, 900}, {0, 900}, {800, 0}, {800, 600}};
    auto context = vorlant_products::gridded::build_projected_maps_for_sizes(s, kConus, sizes);
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(context->size(), 2u);
    ASSERT_NE(context->find(1200, 900), nullptr);
    EXPECT_NE(context->find(800, 600), nullptr);
    EXPECT_EQ(context->find(0, 900), nullptr);
    EXPECT_TRUE(context->find(1200, 900)->inverse_raster.has_value());
    // Inserting again under a size replaces the map.
    auto replaced = *context;
    vorlant_render::projected_map::ProjectedMap blank;
    replaced.insert(1200, 900, blank);
    EXPECT_TRUE(replaced.find(1200, 900)->x.empty());
    EXPECT_EQ(replaced.size(), 2u);
    // A grid the renderer cannot draw fails the whole call.
    s.native_projection = N{N::Other{1}};
    EXPECT_FALSE(vorlant_products::gridded::build_projected_maps_for_sizes(
        s, kConus, std::vector<std::pair<std::uint32_t, std::uint32_t>>{{800, 600}}));
}

}  // namespace

namespace {

// Whether a geographic box (west, east may cross the antimeridian or read
// as every longitude) holds a point.
bool box_holds(const G& b, double lat, double lon) {
    if (lat < std::min(b.south, b.north) - 1e-9 || lat > std::max(b.south, b.north) + 1e-9) return false;
    if (b.longitude_span() >= 359.0) return true;
    const double w = vorlant_render::projection::normalize_longitude(b.west);
    double d = std::fmod(vorlant_render::projection::normalize_longitude(lon) - w, 360.0);
    if (d < 0) d += 360.0;
    return d <= b.longitude_span() + 1e-9;
}

}  // namespace

TEST(FrameCover, EveryPointTheFrameShowsLiesInTheBox) {
    // Before, every lane cut its grid to the requested box: a polar map's
    // corners reach far beyond it in longitude and latitude, and the cells
    // there were cut away (the frame's corners stayed white).
    const Mesh global = latlon_mesh(-180, 90, 2.5, 144, 73);
    struct Row {
        const char* name;
        G bounds;
        MapEnvironment env;
        bool every_longitude;
    };
    const Row rows[] = {
        {"a polar box to 81 N: its corners reach far beyond 9 W and 33 E", G{-9, 33, 57, 81}, {}, false},
        {"round the north pole", G{-180, 180, 60, 90}, {}, true},
        {"a polar box 5..30 E, 58..72 N", G{5, 30, 58, 72}, {}, false},
        {"Iceland", G{-25, -13, 62.9, 67.1}, {}, false},
        {"round the south pole", G{-180, 180, -90, -60}, {}, true},
        {"CONUS in Lambert", kConus, {}, false},
        {"across the date line", G{160, -150, 40, 65}, {}, false},
        {"a plate carrée frame widened to its aspect", G{5, 30, 58, 72},
         {{"VORLANT_PROJECTION_VARIANT", "geographic"}}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const G box = frame_geographic_bounds(global.lat, global.lon, kGeographic, r.bounds, 1.4, r.env);
        EXPECT_EQ(box.longitude_span() >= 359.0, r.every_longitude) << text(box);
        // The frame as the map draws it, and points over the whole sphere.
        const ProductMapPlan plan = product_map_plan(global.lat, global.lon, kGeographic, r.bounds, 1.4, r.env);
        const auto frame = vorlant_render::projected_map::build_projected_domain(global.lat, global.lon, plan.options);
        ASSERT_TRUE(frame) << frame.error().text;
        const auto [x_min, x_max, y_min, y_max] = frame->extent;
        const auto projector = vorlant_render::projected_map::resolved_projector(global.lat, global.lon, plan.options);
        ASSERT_TRUE(projector);
        int shown = 0;
        for (double lat = -89.75; lat < 90.0; lat += 0.5) {
            for (double lon = -179.75; lon < 180.0; lon += 0.5) {
                const auto [x, y] = projector->project(lat, lon);
                if (!(x >= x_min && x <= x_max && y >= y_min && y <= y_max)) continue;
                ++shown;
                ASSERT_TRUE(box_holds(box, lat, lon)) << lat << "," << lon << " outside " << text(box);
            }
        }
        EXPECT_GT(shown, 0);
        // And the box holds the requested bounds.
        EXPECT_TRUE(box_holds(box, r.bounds.south, r.bounds.west));
        EXPECT_TRUE(box_holds(box, r.bounds.north, r.bounds.east));
    }
    // A native projected grid frames its own extent: its bounds are kept.
    const Mesh lambert = lambert_like_mesh();
    EXPECT_EQ(text(frame_geographic_bounds(lambert.lat, lambert.lon, kLambert, kConus, 1.4, MapEnvironment{})),
              text(kConus));
}

TEST(FrameCoverage, ShareOfTheFrameAndTheBlocker) {
    // A map in plain degrees (x longitude, y latitude) framing 0..10 E,
    // 0..10 N, and grids of 2.5 degree cells reaching into it more or less.
    const auto map_of = [](double west, double south, std::size_t nx, std::size_t ny) {
        vorlant_render::projected_map::ProjectedMap m;
        vorlant_core::LatLonGrid g;
        g.nx = nx;
        g.ny = ny;
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                g.lat.push_back(static_cast<float>(south + 2.5 * double(j)));
                g.lon.push_back(static_cast<float>(west + 2.5 * double(i)));
                m.x.push_back(g.lon.back());
                m.y.push_back(g.lat.back());
            }
        }
        m.x_min = 0;
        m.x_max = 10;
        m.y_min = 0;
        m.y_max = 10;
        return std::pair{m, g};
    };
    struct Row {
        const char* name;
        double west, south;
        std::size_t nx, ny;
        double share;
        std::optional<std::string> blocker;
    };
    const Row rows[] = {
        {"over the whole frame", -5, -5, 9, 9, 1.0, std::nullopt},
        {"over its western half", -5, -5, 5, 9, 0.5, std::nullopt},
        {"one cell over a corner", 8.75, 8.75, 2, 2, 0.015625,
         "the field covers 1.6 % of the map frame (grid spacing 2.5 deg)"},
        {"beside the frame", 20, 20, 3, 3, 0.0, "the field covers 0 % of the map frame (grid spacing 2.5 deg)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto [map, grid] = map_of(r.west, r.south, r.nx, r.ny);
        EXPECT_NEAR(frame_share_of_grid(map, grid.nx, grid.ny), r.share, 1e-9);
        EXPECT_EQ(frame_coverage_blocker(map, grid, kGeographic), r.blocker);
    }
    // Cells with a corner that does not project cover nothing.
    auto [holed, grid] = map_of(-5, -5, 9, 9);
    for (std::size_t i = 0; i < 9; ++i) holed.x[4 * 9 + i] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NEAR(frame_share_of_grid(holed, 9, 9), 0.5, 1e-9);
    EXPECT_EQ(frame_share_of_grid(holed, 9, 10), 0.0);  // the grid does not fit the map

    // The spacing of a grid in kilometres where its rows are not one latitude.
    vorlant_core::LatLonGrid curved;
    curved.nx = 3;
    curved.ny = 3;
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            curved.lat.push_back(static_cast<float>(40.0 + 0.027 * j + 0.001 * i));
            curved.lon.push_back(static_cast<float>(-100.0 + 0.0353 * i));
        }
    }
    EXPECT_EQ(grid_spacing_text(curved, kLambert), "3 km");
    EXPECT_EQ(grid_spacing_text(grid, kGeographic), "2.5 deg");
    EXPECT_EQ(grid_spacing_text(vorlant_core::LatLonGrid{}, kGeographic), "unknown");
}

// A map placed by its grid's lattice is read by grid index: the share is the
// one the pass over every cell finds (the same map without its lattice), for
// a lattice turned on the plane as a cone's grid is on a map centred on
// another meridian, over frames it covers wholly, in part, at a corner or
// not at all.
TEST(FrameCoverage, ALatticeGridIsReadByIndex) {
    vorlant_render::projected_map::GridLattice l;
    l.nx = 181;
    l.ny = 121;
    l.ic = 90.0;
    l.jc = 60.0;
    const double turn = 0.2;  // radians
    l.xi = 3.0 * std::cos(turn);
    l.yi = 3.0 * std::sin(turn);
    l.xj = -3.0 * std::sin(turn);
    l.yj = 3.0 * std::cos(turn);
    vorlant_render::projected_map::ProjectedMap placed;
    for (std::size_t j = 0; j < l.ny; ++j) {
        for (std::size_t i = 0; i < l.nx; ++i) {
            const auto [x, y] = l.at(i, j);
            placed.x.push_back(x);
            placed.y.push_back(y);
        }
    }
    placed.lattice = l;
    struct Frame {
        const char* name;
        double x_min, x_max, y_min, y_max;
    };
    const Frame frames[] = {
        {"inside the grid", -100, 100, -80, 80},
        {"the grid inside it", -400, 400, -300, 300},
        {"over one side", 150, 450, -100, 100},
        {"over a corner", 200, 500, 150, 400},
        {"beside the grid", 1000, 1200, 1000, 1100},
    };
    std::vector<double> shares;
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        placed.x_min = f.x_min;
        placed.x_max = f.x_max;
        placed.y_min = f.y_min;
        placed.y_max = f.y_max;
        vorlant_render::projected_map::ProjectedMap walked = placed;
        walked.lattice.reset();
        const double by_index = frame_share_of_grid(placed, l.nx, l.ny);
        EXPECT_EQ(by_index, frame_share_of_grid(walked, l.nx, l.ny));
        shares.push_back(by_index);
    }
    // The frames are the cases they claim to be.
    EXPECT_EQ(shares[0], 1.0);
    EXPECT_GT(shares[1], 0.1);
    EXPECT_LT(shares[1], 0.9);
    EXPECT_GT(shares[2], 0.1);
    EXPECT_LT(shares[2], 0.9);
    EXPECT_GT(shares[3], 0.0);
    EXPECT_LT(shares[3], shares[2]);
    EXPECT_EQ(shares[4], 0.0);
    // A lattice of another grid's size is not used: the cells are read.
    placed.x_min = -100;
    placed.x_max = 100;
    placed.y_min = -80;
    placed.y_max = 80;
    placed.lattice->nx = 121;
    placed.lattice->ny = 181;
    EXPECT_EQ(frame_share_of_grid(placed, l.nx, l.ny), 1.0);
    placed.lattice->nx = l.nx;
    placed.lattice->ny = l.ny;
    // A lattice of steps that span no plane covers nothing.
    placed.lattice->xj = placed.lattice->xi;
    placed.lattice->yj = placed.lattice->yi;
    EXPECT_EQ(frame_share_of_grid(placed, l.nx, l.ny), 0.0);
}

namespace {

// The field loader turns a wind along a grid's axes by the angle the maps'
// projection gives the grid's north (vorlant-io cannot reach the renderer):
// the two agree to the last bit, so a wind turned as it loads and one
// turned as it is drawn are the same wind.
TEST(WindTurn, TheLoadersNorthIsTheMaps) {
    using P = vorlant_core::NativeGridProjection;
    const P grids[] = {
        P{P::LambertConformal{38.5, 38.5, -97.5}},   // HRRR
        P{P::LambertConformal{25.0, 25.0, -95.0}},   // NBM, NAM 218
        P{P::LambertConformal{30.0, 60.0, -96.0}},   // secant
        P{P::LambertConformal{-30.0, 30.0, 10.0}},   // parallels symmetric about the equator
        P{P::LambertConformal{0.5, 0.2, 0.0}},       // parallels within a degree of the equator
        P{P::PolarStereographic{60.0, -135.0, false}},  // HRRR-Alaska
        P{P::PolarStereographic{-71.0, 0.0, true}},
        P{P::Mercator{20.0, -100.0}},
        P{P::Geographic{}},
    };
    const std::pair<double, double> points[] = {{45.5, -125.6}, {21.1, -122.7}, {52.0, 170.0}, {-33.0, 151.0},
                                                {0.0, 179.9}, {89.0, -10.0}, {60.0, -135.0}};
    for (const P& p : grids) {
        const auto map = vorlant_products::direct::projection_spec_of_native(p).build_projector(0.0, 0.0, {}, {});
        ASSERT_TRUE(map);
        for (const auto& [lat, lon] : points) {
            const auto loader = vorlant_io::grid_north_angle(p, lat, lon);
            ASSERT_TRUE(loader);
            EXPECT_EQ(*loader, map->north_angle(lat, lon)) << lat << ", " << lon << " on variant " << p.value.index();
        }
    }
    EXPECT_FALSE(vorlant_io::grid_north_angle(P{P::Other{90}}, 40.0, -100.0));
}

}  // namespace
