// Direct HDF5 reads, ABI scenes and navigation against netCDF4, h5py and
// pyproj; the pixel recipes.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "abi_fixtures.hpp"
#include "vorlant_products/satellite/abi.hpp"
#include "vorlant_products/satellite/netcdf.hpp"
#include "vorlant_products/satellite/rgb.hpp"

namespace {

namespace nc = vorlant_products::satellite::netcdf;
namespace abi = vorlant_products::satellite::abi;
namespace rgb = vorlant_products::satellite::rgb;
using vorlant_products::satellite::batch::GoesSatelliteProduct;

// Full path of a fixture. The first use in the process also generates the files, through dir().
std::string fx(const std::string& name) { return (abi_fixtures::dir() / name).string(); }

using abi_fixtures::expect_same_f32;

const char* const kAllCmip[] = {abi_fixtures::kConus, abi_fixtures::kMeso, abi_fixtures::kFullX, abi_fixtures::kFullY};

TEST(GoesDirectReads, WholeVariablesEqualNetcdf4MaskAndScale) {
    for (const char* name : kAllCmip) {
        const auto path = fx(name);
        auto v = nc::read_scaled_f32_hdf5(path, "CMI");
        ASSERT_TRUE(v) << v.error().message;
        EXPECT_EQ(v->name, "CMI");
        EXPECT_EQ(v->units, std::optional<std::string>("K"));
        ASSERT_EQ(v->shape.size(), 2u);
        // The packing applied in f64 then rounded, with netCDF4's mask
        // (unsigned values, fill 65535, valid range) bit for bit ...
        expect_same_f32(v->values, abi_fixtures::read_raw<float>(path + ".CMI.f32"), name);
        // ... and within one f32 step of netCDF4's own f32 unpacking.
        const auto nc4 = abi_fixtures::read_raw<float>(path + ".CMI.nc4.f32");
        ASSERT_EQ(nc4.size(), v->values.size());
        for (std::size_t i = 0; i < nc4.size(); ++i) {
            // The masks are compared first because ASSERT_NEAR cannot pass when a value is NaN.
            // The allowance below grows with the value: at 300 K it is 9e-5.
            ASSERT_EQ(std::isnan(nc4[i]), std::isnan(v->values[i])) << i;
            if (!std::isnan(nc4[i])) {
                ASSERT_NEAR(v->values[i], nc4[i], std::abs(nc4[i]) * 3e-7f) << i;
            }
        }
    }
}

TEST(GoesDirectReads, RandomWindowsEqualTheWholeRead) {
    // A fixed seed gives the same windows on each run, so a failure can be repeated.
    std::mt19937 gen(31);
    for (const char* name : kAllCmip) {
        const auto path = fx(name);
        auto whole = nc::read_scaled_f32_hdf5(path, "CMI");
        ASSERT_TRUE(whole);
        const std::size_t ny = whole->shape[0], nx = whole->shape[1];
        for (int k = 0; k < 12; ++k) {
            const std::size_t y0 = gen() % ny, x0 = gen() % nx;
            // Some windows run past the edge: they are clipped, and the
            // shape says what was read.
            const std::size_t yc = 1 + gen() % (ny - y0 + 8), xc = 1 + gen() % (nx - x0 + 8);
            auto w = nc::read_scaled_f32_hdf5_window(path, "CMI", y0, yc, x0, xc);
            ASSERT_TRUE(w) << w.error().message;
            // The counts drawn above run from 1 to 8 past what is left of the axis. With ny 150
            // and y0 148, yc is 1 to 10, and a yc of 10 must come back as 2 rows.
            const std::size_t ry = std::min(yc, ny - y0), rx = std::min(xc, nx - x0);
            ASSERT_EQ(w->shape, (std::vector<std::size_t>{ry, rx}));
            std::vector<float> want;
            for (std::size_t r = 0; r < ry; ++r) {
                // Row-major index into the whole read: with nx 250, y0 2, x0 3, r 1 and c 4 it is
                // 3 * 250 + 7 = 757.
                for (std::size_t c = 0; c < rx; ++c) want.push_back(whole->values[(y0 + r) * nx + x0 + c]);
            }
            expect_same_f32(w->values, want, std::string(name) + " window");
        }
    }
}

TEST(GoesDirectReads, StorageCasesAndErrors) {
    const auto path = fx("direct.h5");
    const float nan = NAN;
    struct Case {
        const char* name;
        std::vector<float> want;
    };
    // The u16 and i16 rows differ only in how 16 bits are read: 65535 turns into -1 and 40000 into
    // -25536. In ranged, the packed bounds themselves survive, 20 as 10 and 40 as 20, so the range
    // is inclusive and is tested before scaling.
    const Case cases[] = {
        {"u16", {0, 1, 65535, 40000, 2, 3}},
        {"i16", {0, 1, -1, 40000 - 65536, 2, 3}},
        {"ranged", {nan, 10, 15, 20, nan}},  // range 20..40 on the packed values, then x0.5
        {"ranged_text", {10, 20, 30}},       // text range and text scale factor are ignored
    };
    for (const auto& c : cases) {
        auto v = nc::read_scaled_f32_hdf5(path, c.name);
        ASSERT_TRUE(v) << c.name << ": " << v.error().message;
        expect_same_f32(v->values, c.want, c.name);
    }
    for (const char* name : {"many_i16", "many_i8"}) {
        auto v = nc::read_scaled_f32_hdf5(path, name);
        ASSERT_TRUE(v) << name << ": " << v.error().message;
        expect_same_f32(v->values, abi_fixtures::read_raw<float>(path + "." + name + ".f32"), name);
    }
    auto le = nc::read_scaled_f32_hdf5(path, "f32_le");
    auto be = nc::read_scaled_f32_hdf5(path, "f32_be");
    ASSERT_TRUE(le && be);
    // Both datasets must give the same f32 bits, so the stored byte order may not show in the
    // values.
    expect_same_f32(be->values, le->values, "big-endian twin");

    auto sparse = nc::read_scaled_f32_hdf5(path, "sparse");
    ASSERT_TRUE(sparse);
    ASSERT_EQ(sparse->values.size(), 64u * 64u);
    EXPECT_EQ(sparse->values[0], 7.0f);
    // Row 63, column 40 of the 64 x 64 grid, in its last row; a chunk placed at the wrong offset
    // would miss it.
    EXPECT_EQ(sparse->values[63 * 64 + 40], 9.0f);
    EXPECT_TRUE(std::isnan(sparse->values[20 * 64 + 20]));  // chunk never written: fill, then NaN
    auto unwritten = nc::read_scaled_f32_hdf5(path, "unwritten");
    ASSERT_TRUE(unwritten);
    // Here 2.5 must come back as an ordinary value, unlike the unwritten chunk of sparse, which
    // turns into NaN.
    expect_same_f32(unwritten->values, std::vector<float>(20, 2.5f), "unwritten");

    // One refused read: window picks the reader, y0 is used by window reads only, and starts is
    // the beginning of the expected message.
    struct Err {
        const char* name;
        bool window;
        std::uint64_t y0;
        std::string starts;
    };
    // text stands here twice. The whole read objects to its type, the window read to its rank, so
    // the rank has to be checked before the type.
    const Err errors[] = {
        {"cube", true, 0, "window reads require a 2D HDF5 dataset; cube has shape [2, 3, 4]"},
        {"enum8", false, 0, "unsupported HDF5 numeric dataset type for enum8: "},
        {"text", false, 0, "unsupported HDF5 numeric dataset type for text: "},
        {"text", true, 0, "window reads require a 2D HDF5 dataset; text has shape [2]"},
        {"nothing", false, 0, ""},
        {"u16", true, 5, ""},  // start past the extent: the reader's refusal
    };
    for (const auto& e : errors) {
        // Window arguments go start then count, rows before columns, so this asks for a single
        // value at row y0, column 0.
        auto r = e.window ? nc::read_scaled_f32_hdf5_window(path, e.name, e.y0, 1, 0, 1)
                          : nc::read_scaled_f32_hdf5(path, e.name);
        ASSERT_FALSE(r) << e.name;
        EXPECT_FALSE(r.error().message.empty());
        // Just the beginning is compared, which leaves the type description after the colon free
        // to vary.
        EXPECT_TRUE(r.error().message.starts_with(e.starts)) << r.error().message;
    }
    EXPECT_FALSE(nc::read_scaled_f32_hdf5(fx("missing.nc"), "CMI"));
}

TEST(GoesDirectReads, ScaleValuesRules) {
    const float nan = NAN;
    const double inf = INFINITY;
    // Fill 10, packed range 20 to 30, scale 2, offset 1. Masking comes first and the survivors are
    // scaled: 20 gives 20 * 2 + 1 = 41, 30 gives 61 and 25 gives 51, while 30.01 is dropped
    // although it nearly equals the bound. Infinities and NaN come out as NaN.
    auto out = nc::scale_values({10.5, 10.51, 9.5, 20, 30, 30.01, inf, -inf, NAN, 25}, 10.0,
                                std::pair{20.0, 30.0}, 2.0, 1.0);
    // 0.5 from the fill is kept but then out of range; the bounds are inclusive
    // and compare the packed value.
    expect_same_f32(out, {nan, nan, nan, 41, 61, nan, nan, nan, nan, 51}, "scale");
    // Without a range, only the distance to the fill decides. 10.49 is 0.49 away and is masked;
    // 10.5 and 9.5 are exactly 0.5 away and are kept, so the comparison is strict.
    auto kept = nc::scale_values({10.5, 9.5, 10.49}, 10.0, std::nullopt, 1.0, 0.0);
    expect_same_f32(kept, {10.5f, 9.5f, nan}, "fill distance");
    // expect_same_f32 accepts whatever NaN it meets, so the exact bits of the masked value, the
    // usual quiet NaN, are pinned here.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(kept[2]), 0x7fc00000u);
    EXPECT_TRUE(nc::scale_values({}, std::nullopt, std::nullopt, 1.0, 0.0).empty());
}

TEST(AbiScenes, ReadLabelsAndShapes) {
    auto conus = abi::read_goes_abi_scene(fx(abi_fixtures::kConus));
    ASSERT_TRUE(conus) << conus.error().message;
    EXPECT_EQ(conus->product, "ABI-L2-CMIPC");
    EXPECT_EQ(conus->nx, 250u);
    EXPECT_EQ(conus->ny, 150u);
    EXPECT_EQ(conus->sector.kind, abi::AbiSector::Kind::Conus);
    EXPECT_EQ(conus->satellite.as_str(), "G16");
    EXPECT_EQ(conus->channel, std::optional<std::uint8_t>(13));
    EXPECT_DOUBLE_EQ(conus->longitude_of_projection_origin, -75.0);
    EXPECT_EQ(conus->sweep_angle_axis, abi::SweepAngleAxis::X);
    auto g17 = abi::read_goes_abi_scene(fx(abi_fixtures::kFullY));
    ASSERT_TRUE(g17);
    // The axis has to follow the file: the CONUS scene above gives X and this one Y, so a reader
    // that assumed one of them would fail.
    EXPECT_EQ(g17->sweep_angle_axis, abi::SweepAngleAxis::Y);
    EXPECT_EQ(g17->sector.kind, abi::AbiSector::Kind::FullDisk);

    auto field = abi::read_goes_abi_field(fx(abi_fixtures::kMeso), "CMI");
    ASSERT_TRUE(field) << field.error().message;
    EXPECT_EQ(field->scene.sector.kind, abi::AbiSector::Kind::Meso1);
    // The values are one flat array of the grid's size, here 120 * 100 = 12000.
    EXPECT_EQ(field->values.size(), 120u * 100u);

    // direct.h5 is readable HDF5, as the tests above show, but it is no ABI scene, so the refusal
    // must come from the scene reader and not from opening the file.
    auto not_goes = abi::read_goes_abi_scene(fx("direct.h5"));
    ASSERT_FALSE(not_goes);
    // The field's variable must exist and fit the grid.
    EXPECT_FALSE(abi::read_goes_abi_field(fx(abi_fixtures::kMeso), "DQF"));
}

TEST(AbiScenes, DamagedFilesEndInErrors) {
    // Files cut short or with bytes overwritten, as a broken download leaves
    // them: an error text or (for harmless damage) values, never a crash.
    const auto good = fx(abi_fixtures::kConus);
    const auto size = std::filesystem::file_size(good);
    std::ifstream in(good, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto dir = abi_fixtures::dir() / "damaged";
    std::filesystem::create_directories(dir);
    // The damaged copy keeps the good file's name, so an error can come only from its bytes and
    // not from a name the reader does not know.
    const auto path = dir / abi_fixtures::kConus;
    // From an empty file to one just 64 bytes short. Unlike the overwritten copies below, each of
    // these must be refused.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{8}, std::size_t{600}, size / 3, size / 2, size - 64}) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reader opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(keep));
        auto r = abi::read_goes_abi_field(path, "CMI");
        ASSERT_FALSE(r) << keep;
        EXPECT_FALSE(r.error().message.empty());
    }
    std::mt19937 gen(7);
    for (int k = 0; k < 40; ++k) {
        auto copy = bytes;
        // Up to 16 bytes change, fewer when a position repeats or a byte is drawn equal to the old
        // one. The right side of the assignment is evaluated first, so the sequence of draws is
        // fixed and the seed reproduces each damaged file.
        for (int j = 0; j < 16; ++j) copy[gen() % copy.size()] = static_cast<char>(gen());
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(copy.data(), static_cast<std::streamsize>(copy.size()));
        auto r = abi::read_goes_abi_field(path, "CMI");
        // Success is allowed, since the damage may fall where the reader does not look; the loop
        // mainly shows that the process survives.
        if (!r) {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
}

TEST(AbiScenes, SectorsAndShapeChecks) {
    using K = abi::AbiSector::Kind;
    // Matching ignores case, and a bare M1 is enough for Meso1. CMIPM without a number stays the
    // general Mesoscale, and an unknown letter gives Other.
    const std::pair<const char*, K> sectors[] = {
        {"ABI-L2-CMIPF", K::FullDisk}, {"ABI-L2-CMIPC", K::Conus}, {"ABI-L2-CMIPM1", K::Meso1},
        {"abi-l2-cmipm2", K::Meso2},   {"ABI-L2-CMIPM", K::Mesoscale}, {"ABI-L2-CMIPX", K::Other},
        {"", K::Other},                {"M1", K::Meso1}};
    for (const auto& [id, kind] : sectors) EXPECT_EQ(abi::sector_from_product(id).kind, kind) << id;
    // An unknown product keeps its text as given, with the lower-case x, even though matching
    // ignores case.
    EXPECT_EQ(abi::sector_from_product("ABI-L2-CMIPx").other, "ABI-L2-CMIPx");

    abi::GoesAbiScene scene;
    scene.nx = 3;
    scene.ny = 2;
    struct Case {
        std::vector<std::size_t> shape;
        std::size_t n;
        std::string error;
    };
    // Shapes are rows then columns, so the grid of nx 3 and ny 2 needs [2, 3], while the messages
    // print it as 3x2. A flat [6] passes too. [3, 2] holds the right number of values but is
    // transposed and must fail. The last row is wrong in both shape and length and reports the
    // length, so that check comes first.
    const Case cases[] = {
        {{2, 3}, 6, ""},
        {{6}, 6, ""},
        {{3, 2}, 6, "GOES ABI variable CMI shape [3, 2] does not match grid 3x2"},
        {{1, 2, 3}, 6, "GOES ABI variable CMI shape [1, 2, 3] does not match grid 3x2"},
        {{3, 2}, 5, "GOES ABI variable CMI length 5 does not match grid 3x2"},
    };
    for (const auto& c : cases) {
        nc::ScaledVariable v{"CMI", c.shape, std::vector<float>(c.n), std::nullopt};
        auto r = abi::validate_field_shape(scene, v);
        EXPECT_EQ(r ? std::string() : r.error().message, c.error);
        auto w = abi::validate_window_shape("CMI", v, 3, 2);
        std::string want_w = c.error;
        // Makes "CMI shape" into "CMI window shape". The guard is needed because find on an empty
        // text returns npos; adding 4 wraps that to 3, past the end, and replace would throw.
        if (!want_w.empty()) want_w.replace(want_w.find("CMI ") + 4, 0, "window ");
        EXPECT_EQ(w ? std::string() : w.error().message, want_w);
    }
}

// Shortest distance around the circle, in degrees. For 179.999 and -179.999 the plain difference
// is 359.998, and the result is 0.002, so the two sides of the date line count as neighbours.
double lon_diff(double a, double b) {
    double d = std::fmod(std::abs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

TEST(AbiNavigation, MeshEqualsPyprojGeos) {
    for (const char* name : kAllCmip) {
        auto scene = abi::read_goes_abi_scene(fx(name));
        ASSERT_TRUE(scene);
        const auto mesh = scene->lat_lon_mesh();
        const auto lat = abi_fixtures::read_raw<float>(fx(name) + ".lat.f32");
        const auto lon = abi_fixtures::read_raw<float>(fx(name) + ".lon.f32");
        ASSERT_EQ(mesh.latitudes.size(), lat.size());
        std::size_t off_earth = 0;
        for (std::size_t i = 0; i < lat.size(); ++i) {
            ASSERT_EQ(std::isnan(mesh.latitudes[i]), std::isnan(lat[i])) << name << " at " << i;
            // Longitude is held to the latitude's mask on purpose: a pixel off the earth must have
            // both coordinates NaN, never just one.
            ASSERT_EQ(std::isnan(mesh.longitudes[i]), std::isnan(lat[i]));
            if (std::isnan(lat[i])) {
                ++off_earth;
                continue;
            }
            ASSERT_NEAR(mesh.latitudes[i], lat[i], 1e-5) << name << " at " << i;
            // From 128 degrees up, neighbouring f32 values lie 2^-16 apart, about 1.5e-5, so this
            // limit does not allow even one step of difference there.
            ASSERT_LT(lon_diff(mesh.longitudes[i], lon[i]), 1e-5) << name << " at " << i;
            // The range is open at -180 and closed at 180, so the date line has a single value.
            ASSERT_GT(mesh.longitudes[i], -180.0f);
            ASSERT_LE(mesh.longitudes[i], 180.0f);
        }
        // A full disk image has corners beyond the earth's edge, so its first and last pixels are
        // NaN. The count proves that the NaN branch above was really taken.
        if (scene->sector.kind == abi::AbiSector::Kind::FullDisk) {
            EXPECT_GT(off_earth, 0u);
            EXPECT_TRUE(std::isnan(mesh.latitudes.front()) && std::isnan(mesh.latitudes.back()));
        }
    }
}

// A small scene built without a file. x rises from -0.05 to 0.05 and y falls from 0.08 to 0.03, so
// 5 x 3 gives x steps of 0.025 and y values 0.08, 0.055 and 0.03. The max keeps an axis of one
// point from dividing by zero.
abi::GoesAbiScene tiny_scene(std::size_t nx, std::size_t ny) {
    abi::GoesAbiScene s;
    s.nx = nx;
    s.ny = ny;
    for (std::size_t i = 0; i < nx; ++i) s.x.push_back(-0.05 + 0.1 * i / std::max<std::size_t>(nx - 1, 1));
    for (std::size_t i = 0; i < ny; ++i) s.y.push_back(0.08 - 0.05 * i / std::max<std::size_t>(ny - 1, 1));
    s.perspective_point_height = 35786023.0;
    s.semi_major_axis = 6378137.0;
    s.semi_minor_axis = 6356752.31414;
    s.longitude_of_projection_origin = -75.0;
    return s;
}

TEST(AbiNavigation, EdgesAndBounds) {
    auto s = tiny_scene(5, 3);
    // Scan angles of zero look straight down, at the equator and the projection's own longitude.
    const auto [lat0, lon0] = abi::navigate(s, 0.0, 0.0);
    EXPECT_EQ(lat0, 0.0);
    EXPECT_DOUBLE_EQ(lon0, -75.0);
    s.longitude_of_projection_origin = 180.0 + 360.0;
    EXPECT_DOUBLE_EQ(abi::navigate(s, 0.0, 0.0).second, 180.0);  // wrapped into (-180, 180]
    // Put back before the checks that follow, which use the same scene.
    s.longitude_of_projection_origin = -75.0;
    // The distance to the earth's centre is 35786023 + 6378137 = 42164160, so the earth's edge is
    // seen at asin(6378137 / 42164160), about 0.152, and a ray at 0.2 misses it.
    EXPECT_TRUE(std::isnan(abi::navigate(s, 0.2, 0.0).first));  // beyond the limb
    EXPECT_TRUE(std::isnan(abi::navigate(s, NAN, 0.0).second));

    // Every row and column sampled: the bounds are the mesh's extremes.
    const auto mesh = s.lat_lon_mesh();
    auto b = s.approximate_lat_lon_bounds(96);
    ASSERT_TRUE(b);
    // The bounds run west, east, south, north. min_element and max_element are usable here only
    // because the mesh has no NaN: its farthest corner, (0.05, 0.08), is about 0.094 from the
    // centre, inside the edge at 0.152.
    EXPECT_EQ((*b)[0], *std::min_element(mesh.longitudes.begin(), mesh.longitudes.end()));
    EXPECT_EQ((*b)[1], *std::max_element(mesh.longitudes.begin(), mesh.longitudes.end()));
    EXPECT_EQ((*b)[2], *std::min_element(mesh.latitudes.begin(), mesh.latitudes.end()));
    EXPECT_EQ((*b)[3], *std::max_element(mesh.latitudes.begin(), mesh.latitudes.end()));
    // A request for one sample per axis must act like two, as one sample cannot span an axis.
    EXPECT_EQ(s.approximate_lat_lon_bounds(1), s.approximate_lat_lon_bounds(2));

    // Unusable projections navigate nothing.
    for (auto spoil : {+[](abi::GoesAbiScene& t) { t.semi_minor_axis = 0; },
                       +[](abi::GoesAbiScene& t) { t.perspective_point_height = -t.semi_major_axis; },
                       +[](abi::GoesAbiScene& t) { t.longitude_of_projection_origin = NAN; }}) {
        // A fresh scene each round, so exactly one field is spoiled. The second case puts the
        // viewpoint at the earth's centre, since height plus semi-major axis is then 0. The unary
        // plus turns the lambdas into plain function pointers, which gives the braced list a
        // single type.
        auto t = tiny_scene(5, 3);
        spoil(t);
        const auto m = t.lat_lon_mesh();
        // The mesh keeps its full size of 5 * 3 even when nothing can be navigated, so pixel
        // indexes stay valid; the bounds are absent instead.
        ASSERT_EQ(m.latitudes.size(), 15u);
        for (float v : m.latitudes) EXPECT_TRUE(std::isnan(v));
        EXPECT_FALSE(t.approximate_lat_lon_bounds(96));
    }
    // Blanks around the letter are ignored, and text that is not recognised, such as z, falls back
    // to X instead of failing.
    EXPECT_EQ(vorlant_products::satellite::geostationary::parse_sweep_angle_axis(" Y "), abi::SweepAngleAxis::Y);
    for (const char* t : {"x", "z", ""}) {
        EXPECT_EQ(vorlant_products::satellite::geostationary::parse_sweep_angle_axis(t), abi::SweepAngleAxis::X);
    }
}

TEST(AbiNavigation, ScanBoundsContainTheSampledMesh) {
    auto scene = abi::read_goes_abi_scene(fx(abi_fixtures::kConus));
    ASSERT_TRUE(scene);
    auto b = scene->approximate_lat_lon_bounds(96);
    ASSERT_TRUE(b);
    const auto mesh = scene->lat_lon_mesh();
    float lo = INFINITY, hi = -INFINITY;
    for (float v : mesh.longitudes) {
        if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    }
    // Sampling can step over the extreme pixel but cannot go beyond it, so the bounds lie on or
    // inside the mesh's extremes: west not below lo, east not above hi.
    EXPECT_GE((*b)[0], lo);
    EXPECT_LE((*b)[1], hi);
    EXPECT_NEAR((*b)[0], lo, 1.0);  // the edges are sampled every 2 or 3 pixels
    EXPECT_NEAR((*b)[1], hi, 1.0);
}

// Sets samples by channel number. Channels left out keep their default, which the recipes take as
// missing.
rgb::ChannelSamples samples(std::initializer_list<std::pair<int, float>> values) {
    rgb::ChannelSamples s;
    for (auto [c, v] : values) s.c[c] = v;
    return s;
}

TEST(PixelRecipes, WorkedValues) {
    const auto band = [](int b) { return GoesSatelliteProduct::band(static_cast<std::uint8_t>(b)); };
    using C = rgb::Rgba;
    struct Case {
        GoesSatelliteProduct product;
        rgb::ChannelSamples s;
        C want;
    };
    const auto geo = GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::GeoColor);
    const auto fire = GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::FireTemperature);
    const auto air = GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::AirMass);
    const auto dnc = GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::DayNightCloudMicroCombo);
    // A channel the recipe needs but does not get makes the pixel transparent, {0, 0, 0, 0}: the
    // second fire row lacks C5, the air row C12, the geo row C3 and the dnc row C13. Values out of
    // range are clamped and stay opaque, so -0.2 in band 2 is black with alpha 255. In the first
    // row 0.5 * 255 = 127.5 rounds up to 128.
    const Case cases[] = {
        {band(2), samples({{2, 0.5f}}), {128, 128, 128, 255}},
        {band(2), samples({{2, 1.3f}}), {255, 255, 255, 255}},
        {band(2), samples({{2, -0.2f}}), {0, 0, 0, 255}},
        {band(2), samples({}), {0, 0, 0, 0}},
        {band(13), samples({{13, 188.0f}}), {255, 255, 255, 255}},
        {band(13), samples({{13, 195.0f}}), {237, 247, 255, 255}},
        {band(13), samples({{13, 330.0f}}), {4, 4, 4, 255}},
        {band(9), samples({{9, 100.0f}}), {255, 255, 255, 255}},
        {fire, samples({{7, 303.15f}, {6, 0.0f}, {5, 0.0f}}), {45, 0, 0, 255}},
        {fire, samples({{7, 303.15f}, {6, 0.0f}}), {0, 0, 0, 0}},
        {air, samples({{8, 226.2f}, {10, 226.2f}, {13, 250}}), {0, 0, 0, 0}},
        {geo, samples({{1, 0.2f}, {2, 0.2f}}), {0, 0, 0, 0}},
        {dnc, samples({{2, 0.1f}}), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rgb::native_color(c.product, rgb::recipe_value(c.product), c.s), c.want) << c.product.slug();
    }
    // AirMass red from C8 - C10 in f32: -26.2 gives 0, +0.6 gives 255.
    auto am = [&](float d) {
        // C10 is set to 230 - d so that C8 - C10 gives d back, to f32 rounding: for -26.2 it is
        // 256.2. Index 0 is red.
        return rgb::native_color(air, 2, samples({{8, 230.0f}, {10, 230.0f - d}, {12, 250.0f}, {13, 250.0f}}))[0];
    };
    EXPECT_EQ(am(-26.2f), 0);
    EXPECT_EQ(am(0.6f), 255);
    // GLM FED GeoColor colours like GeoColor.
    const auto fed = GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::GlmFedGeoColor);
    const auto s = samples({{1, 0.3f}, {2, 0.4f}, {3, 0.1f}});
    EXPECT_EQ(rgb::native_color(fed, rgb::recipe_value(fed), s), rgb::native_color(geo, 0, s));
    // Without this, the equality above could also hold between two transparent pixels.
    EXPECT_EQ(rgb::native_color(geo, 0, s)[3], 255);
    // Day-night: only C13 is indispensable.
    EXPECT_EQ(rgb::native_color(dnc, 6, samples({{13, 260.0f}}))[3], 255);
    EXPECT_EQ(rgb::native_color(dnc, 6, samples({{13, 260.0f}}))[1], 0);
}

TEST(PixelRecipes, SandwichBlend) {
    EXPECT_EQ(rgb::sandwich_color(std::nullopt, 0.5), (rgb::Rgba{0, 0, 0, 0}));
    EXPECT_EQ(rgb::sandwich_color(100, std::nullopt), (rgb::Rgba{0, 0, 0, 0}));
    EXPECT_EQ(rgb::sandwich_color(100, 0.0), (rgb::Rgba{100, 100, 100, 255}));
    // cold 1: ramp end (235, 250, 255) at weight 0.65.
    EXPECT_EQ(rgb::sandwich_color(0, 1.0), (rgb::Rgba{153, 163, 166, 255}));
    // cold 2 clamps the ramp to its end and the weight to 0.65.
    EXPECT_EQ(rgb::sandwich_color(0, 2.0), rgb::sandwich_color(0, 1.0));
    // 0.33 starts the second segment: ramp (135, 105, 78) at weight 0.2145.
    EXPECT_EQ(rgb::sandwich_color(0, 0.33), (rgb::Rgba{29, 23, 17, 255}));
}

}  // namespace

namespace {

// Each sample is 17 floats, so a channel number 1 to 16 indexes its slot directly; slot 0 belongs
// to no channel.
std::vector<rgb::ChannelSamples> reference_samples() {
    const auto raw = abi_fixtures::read_raw<float>(abi_fixtures::dir() / "rgb" / "samples.f32");
    std::vector<rgb::ChannelSamples> out(raw.size() / 17);
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (std::size_t c = 0; c < 17; ++c) out[i].c[c] = raw[i * 17 + c];
    }
    return out;
}

// Compares pixels with a reference file of four bytes each, in the order red, green, blue, alpha.
void expect_pixels(const std::vector<rgb::Rgba>& got, const std::string& file) {
    const auto want = abi_fixtures::read_raw<std::uint8_t>(abi_fixtures::dir() / "rgb" / file);
    ASSERT_EQ(want.size(), got.size() * 4) << file;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const rgb::Rgba w{want[4 * i], want[4 * i + 1], want[4 * i + 2], want[4 * i + 3]};
        // The count goes up only for a mismatch, since && stops at equal pixels. All mismatches
        // are counted but only the first three are printed, which keeps a broken recipe from
        // flooding the log.
        if (got[i] != w && wrong++ < 3) {
            ADD_FAILURE() << file << " pixel " << i << ": " << int(got[i][0]) << "," << int(got[i][1]) << ","
                          << int(got[i][2]) << "," << int(got[i][3]) << " vs " << int(w[0]) << "," << int(w[1]) << ","
                          << int(w[2]) << "," << int(w[3]);
        }
    }
    EXPECT_EQ(wrong, 0u) << file;
}

TEST(PixelRecipes, EqualNumpyTransliteration) {
    const auto samples = reference_samples();
    ASSERT_FALSE(samples.empty());
    // The composite's recipes, from channel arrays.
    std::map<std::uint8_t, std::vector<float>> table;
    // Turns the samples around, from one record per pixel to one array per channel, the form
    // compose_rgb_pixels takes.
    for (std::uint8_t c = 1; c <= 16; ++c) {
        for (const auto& s : samples) table[c].push_back(s[c]);
    }
    // The enum's number picks the reference file, so reordering the styles would compare them with
    // the wrong pictures. The native recipes below are tied to their files in the same way.
    for (int style = 0; style < 8; ++style) {
        auto px = rgb::compose_rgb_pixels(static_cast<rgb::GoesAbiRgbCompositeStyle>(style), table, samples.size());
        ASSERT_TRUE(px);
        expect_pixels(*px, "compose_" + std::to_string(style) + ".u8");
    }
    // The native frames' recipes and band colouring.
    const GoesSatelliteProduct recipe_products[] = {
        GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::GeoColor),
        GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::FireTemperature),
        GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::AirMass),
        GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::Dust),
        GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::Sandwich),
        GoesSatelliteProduct::of(GoesSatelliteProduct::Kind::DayNightCloudMicroCombo)};
    for (const auto& product : recipe_products) {
        const auto recipe = rgb::recipe_value(product);
        std::vector<rgb::Rgba> px;
        for (const auto& s : samples) px.push_back(rgb::native_color(product, recipe, s));
        expect_pixels(px, "native_" + std::to_string(recipe) + ".u8");
    }
    for (int band = 1; band <= 16; ++band) {
        const auto product = GoesSatelliteProduct::band(static_cast<std::uint8_t>(band));
        std::vector<rgb::Rgba> px;
        for (const auto& s : samples) px.push_back(rgb::native_color(product, rgb::kNoRecipe, s));
        expect_pixels(px, "band_" + std::to_string(band) + ".u8");
    }
    // A channel short of the grid names itself and the first index it lacks.
    table[13].resize(10);
    auto short13 = rgb::compose_rgb_pixels(rgb::GoesAbiRgbCompositeStyle::Sandwich, table, samples.size());
    ASSERT_FALSE(short13);
    // Ten values fill indexes 0 to 9, so 10 is the first one lacking.
    EXPECT_EQ(short13.error().message, "missing C13 value at index 10");
    // A channel that is absent altogether lacks index 0 already, and its number is printed with
    // two digits.
    table.erase(3);
    auto no3 = rgb::compose_rgb_pixels(rgb::GoesAbiRgbCompositeStyle::GeoColor, table, 4);
    ASSERT_FALSE(no3);
    EXPECT_EQ(no3.error().message, "missing C03 value at index 0");
}

TEST(PixelRecipes, AxisResampleEqualsNumpy) {
    for (const char* name : {"asc1", "asc05", "desc1", "one"}) {
        const auto dir = abi_fixtures::dir() / "rgb";
        const auto src = abi_fixtures::read_raw<double>(dir / fmt::format("axis_{}.src.f64", name));
        const auto tgt = abi_fixtures::read_raw<double>(dir / fmt::format("axis_{}.tgt.f64", name));
        const auto idx = abi_fixtures::read_raw<std::uint64_t>(dir / fmt::format("axis_{}.idx.u64", name));
        const auto frac = abi_fixtures::read_raw<float>(dir / fmt::format("axis_{}.frac.f32", name));
        const auto got = rgb::build_axis_resample(src, tgt);
        ASSERT_EQ(got.size(), tgt.size());
        std::size_t valid = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The index file holds three numbers per target, a valid flag and two source indexes;
            // the fraction comes from its own file. The comparison is exact, fraction included.
            const rgb::AxisSample want{idx[3 * i] != 0, idx[3 * i + 1], idx[3 * i + 2], frac[i]};
            ASSERT_EQ(got[i], want) << name << " target " << i;
            valid += want.valid;
        }
        // Guards against a case in which no target falls inside the source axis, where the loop
        // would prove little.
        EXPECT_GT(valid, 0u) << name;
    }
    // With an empty source axis each target still gets an entry, the default one.
    EXPECT_TRUE(rgb::build_axis_resample(std::vector<double>{}, std::vector<double>{0.0})[0] == rgb::AxisSample{});
}

TEST(PixelRecipes, ChannelAlignmentAndCentres) {
    // A 2x2 channel at twice the spacing of a 3x3 reference: the centre is
    // the mean; a missing corner gives the first finite one.
    const std::vector<double> rx{0.0, 0.5, 1.0}, ry{1.0, 0.5, 0.0}, x{0.0, 1.0}, y{1.0, 0.0};
    const std::vector<float> v{0, 2, 4, 6};
    auto out = rgb::align_to_reference(rx, ry, x, y, v);
    ASSERT_EQ(out.size(), 9u);
    // Index 4 is the middle of the 3 x 3 grid, at (0.5, 0.5): (0 + 2 + 4 + 6) / 4 = 3. Indexes 0
    // and 8 fall exactly on the channel's first and last pixels and take their values.
    EXPECT_FLOAT_EQ(out[4], 3.0f);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[8], 6.0f);
    const std::vector<float> holey{NAN, 2, 4, 6};
    // The first corner is NaN, so the result is 2, the next in row order, and not the mean of the
    // three that are left.
    EXPECT_FLOAT_EQ(rgb::align_to_reference(rx, ry, x, y, holey)[4], 2.0f);
    // Outside the channel's axes: NaN. Matching axes: unchanged.
    const std::vector<double> wide{-1.0, 0.5, 1.0};
    EXPECT_TRUE(std::isnan(rgb::align_to_reference(wide, ry, x, y, v)[0]));
    EXPECT_EQ(rgb::align_to_reference(x, y, x, y, v), v);

    // West greater than east means the box crosses the date line: 170 to -170 is 170 to 190, with
    // centre 180. A box 359.5 degrees wide counts as the whole globe and is centred on 0, not on
    // its midpoint 179.75.
    const std::pair<std::pair<double, double>, double> centres[] = {
        {{170, -170}, 180}, {{-10, 10}, 0}, {{0, 359.5}, 0}, {{-130, -60}, -95}, {{-180, 180}, 0}};
    for (const auto& [we, c] : centres) EXPECT_DOUBLE_EQ(rgb::bounds_center_lon(we.first, we.second), c);
    EXPECT_EQ(rgb::product_slug(rgb::GoesAbiRgbCompositeStyle::DayNightCloudMicroCombo),
              "goes_day_night_cloud_micro_combo_rgb");
    EXPECT_EQ(rgb::reference_channel(rgb::GoesAbiRgbCompositeStyle::Dust), 13);
    EXPECT_EQ(rgb::channels(rgb::GoesAbiRgbCompositeStyle::AirMass).size(), 4u);
}

}  // namespace
