// A full disk at its real size (5424 x 5424, deflate + shuffle), written by
// netCDF4 before these tests run: the NetCDF road and the direct road read
// what netCDF4 reads, windows agree with the whole read, and the native
// road draws it. Read times are printed for the record.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "abi_fixtures.hpp"
#include "talvex/talvex.hpp"
#include "vorlant_products/satellite/netcdf.hpp"
#include "vorlant_products/satellite/render.hpp"

namespace {

namespace nc = vorlant_products::satellite::netcdf;
namespace sat = vorlant_products::satellite;
using Clock = std::chrono::steady_clock;

std::string disk() {
    const char* dir = std::getenv("VORLANT_ABI_FULL_DISK");
    return std::string(dir != nullptr ? dir : ".") +
           "/OR_ABI-L2-CMIPF-M6C13_G16_s20241231200206_e20241231209514_c20241231209580.nc";
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void expect_rows(const nc::ScaledVariable& v, const std::string& what) {
    ASSERT_EQ(v.shape, (std::vector<std::size_t>{5424, 5424})) << what;
    const auto rows = abi_fixtures::read_raw<float>(disk() + ".rows61.f32");
    std::vector<float> got;
    for (std::size_t r = 0; r < 5424; r += 61) got.insert(got.end(), v.values.begin() + r * 5424, v.values.begin() + (r + 1) * 5424);
    abi_fixtures::expect_same_f32(got, rows, what);
    std::size_t masked = 0;
    for (const float x : v.values) masked += std::isnan(x) ? 1 : 0;
    std::ifstream in(disk() + ".masked");
    std::size_t want = 0;
    in >> want;
    EXPECT_EQ(masked, want) << what;
}

TEST(FullDisk, BothRoadsReadWhatNetcdf4Reads) {
    auto t = Clock::now();
    auto file = nc::open_goes_netcdf_lossy(disk());
    ASSERT_TRUE(file) << file.error().message;
    auto whole = nc::read_scaled_f32(*file, "CMI");
    ASSERT_TRUE(whole) << whole.error().message;
    const double netcdf_ms = ms_since(t);
    expect_rows(*whole, "NetCDF road");
    t = Clock::now();
    auto direct = nc::read_scaled_f32_hdf5(disk(), "CMI");
    ASSERT_TRUE(direct) << direct.error().message;
    const double direct_ms = ms_since(t);
    expect_rows(*direct, "direct road");
    std::printf("full disk whole read: NetCDF road %.0f ms, direct road %.0f ms\n", netcdf_ms, direct_ms);

    // Windows across chunk edges, one clipped at the corner.
    const std::array<std::array<std::uint64_t, 4>, 3> windows{{{0, 500, 0, 500}, {2600, 300, 4000, 700}, {5300, 200, 5200, 400}}};
    for (const auto& [y0, yc, x0, xc] : windows) {
        auto w = nc::read_scaled_f32_window(*file, "CMI", y0, yc, x0, xc);
        ASSERT_TRUE(w) << w.error().message;
        const std::size_t ry = std::min<std::uint64_t>(yc, 5424 - y0), rx = std::min<std::uint64_t>(xc, 5424 - x0);
        ASSERT_EQ(w->shape, (std::vector<std::size_t>{ry, rx}));
        std::vector<float> want;
        for (std::size_t r = 0; r < ry; ++r) {
            want.insert(want.end(), whole->values.begin() + (y0 + r) * 5424 + x0,
                        whole->values.begin() + (y0 + r) * 5424 + x0 + rx);
        }
        abi_fixtures::expect_same_f32(w->values, want, fmt::format("window {} {}", y0, x0));
    }

    // The native road: the disk squeezed into the 1100 x 1100 square.
    t = Clock::now();
    auto image = sat::batch::render_native_band(13, 5424, 5424, whole->values, 1400, 1100);
    ASSERT_TRUE(image);
    std::printf("native 1400 x 1100: %.0f ms\n", ms_since(t));
    const auto& px = image->bytes();
    const auto at = [&](std::size_t x, std::size_t y) { return &px[(y * 1400 + x) * 4]; };
    // Centre of the square: a finite value, coloured; the corners of the
    // square look past the disk (fill) and stay black, as do the sides.
    EXPECT_NE(at(700, 550)[0] | at(700, 550)[1] | at(700, 550)[2], 0);
    for (const auto& [x, y] : {std::pair{150, 0}, std::pair{1249, 1099}, std::pair{149, 550}, std::pair{1250, 550}}) {
        EXPECT_EQ(std::vector<std::uint8_t>(at(x, y), at(x, y) + 4), (std::vector<std::uint8_t>{0, 0, 0, 255})) << x << "," << y;
    }
}

}  // namespace
