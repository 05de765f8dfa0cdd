#pragma once
// ecCodes' reading of a GRIB2 file, written out in the system's row order,
// and the comparisons the decode tests make with it.
//
// ecCodes gives values (missing points as its missing value) and
// coordinates in storage order. The system's row order is written out again
// here: rows flipped to run north to south, longitudes above 180 less 360,
// and only the rows of global latitude/longitude grids (template 0) rotated
// to start at their westernmost point; projected rows stay whole.

#include <eccodes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <tuple>
#include <vector>

namespace plans_test {

namespace fs = std::filesystem;

inline constexpr double kMissing = -1.2345e33;

// discipline, category, number, type of first surface, level value
using Key = std::tuple<long, long, long, long, long>;

struct Reference {
    std::size_t nx = 0, ny = 0;
    std::map<Key, std::vector<double>> values;  // in the system's row order
    std::vector<double> lat, lon;
};

inline long get_long(codes_handle* h, const char* key) {
    long v = 0;
    codes_get_long(h, key, &v);
    return v;
}

inline void flip(std::vector<double>& v, std::size_t nx, std::size_t ny) {
    for (std::size_t r = 0; r < ny / 2; ++r) {
        std::swap_ranges(v.begin() + r * nx, v.begin() + (r + 1) * nx, v.begin() + (ny - 1 - r) * nx);
    }
}

inline Reference read_with_eccodes(const fs::path& file, bool coordinates) {
    Reference ref;
    FILE* f = std::fopen(file.c_str(), "rb");
    EXPECT_NE(f, nullptr) << file;
    if (!f) return ref;
    int err = 0;
    bool rotate = false;
    std::vector<std::size_t> shift;  // per row: where the row's westernmost point is
    while (codes_handle* h = codes_handle_new_from_file(nullptr, f, PRODUCT_GRIB, &err)) {
        ref.nx = static_cast<std::size_t>(get_long(h, "Nx") > 0 ? get_long(h, "Nx") : get_long(h, "Ni"));
        ref.ny = static_cast<std::size_t>(get_long(h, "Ny") > 0 ? get_long(h, "Ny") : get_long(h, "Nj"));
        const std::size_t n = ref.nx * ref.ny;
        const bool south_to_north = get_long(h, "jScansPositively") == 1;
        codes_set_double(h, "missingValue", kMissing);
        std::vector<double> values(n);
        std::size_t count = n;
        EXPECT_EQ(codes_get_double_array(h, "values", values.data(), &count), 0);
        for (double& v : values) v = v == kMissing ? std::nan("") : v;
        if (south_to_north) flip(values, ref.nx, ref.ny);
        if (shift.empty()) {
            shift.assign(ref.ny, 0);
            rotate = get_long(h, "gridDefinitionTemplateNumber") == 0;
        }
        if (coordinates && ref.lat.empty()) {
            ref.lat.resize(n);
            ref.lon.resize(n);
            std::vector<double> scratch(n);
            EXPECT_EQ(codes_grib_get_data(h, ref.lat.data(), ref.lon.data(), scratch.data()), 0);
            if (south_to_north) {
                flip(ref.lat, ref.nx, ref.ny);
                flip(ref.lon, ref.nx, ref.ny);
            }
            for (double& l : ref.lon) l = l > 180 ? l - 360 : l;
            for (std::size_t r = 0; rotate && r < ref.ny; ++r) {
                const double* row = ref.lon.data() + r * ref.nx;
                for (std::size_t k = 1; k < ref.nx; ++k) {
                    if (row[k] < row[k - 1]) {
                        shift[r] = k;
                        break;
                    }
                }
                std::rotate(ref.lat.begin() + r * ref.nx, ref.lat.begin() + r * ref.nx + shift[r],
                            ref.lat.begin() + (r + 1) * ref.nx);
                std::rotate(ref.lon.begin() + r * ref.nx, ref.lon.begin() + r * ref.nx + shift[r],
                            ref.lon.begin() + (r + 1) * ref.nx);
            }
        }
        for (std::size_t r = 0; rotate && r < ref.ny; ++r) {
            std::rotate(values.begin() + r * ref.nx, values.begin() + r * ref.nx + shift[r],
                        values.begin() + (r + 1) * ref.nx);
        }
        const Key key{get_long(h, "discipline"), get_long(h, "parameterCategory"), get_long(h, "parameterNumber"),
                      get_long(h, "typeOfFirstFixedSurface"), get_long(h, "scaledValueOfFirstFixedSurface")};
        ref.values[key] = std::move(values);
        codes_handle_delete(h);
    }
    std::fclose(f);
    return ref;
}

// Exactly equal, NaN where the reference is NaN.
inline void expect_values(std::span<const double> got, std::span<const double> want, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(got.size(), want.size());
    std::size_t bad = 0, missing = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        missing += std::isnan(want[i]);
        const bool ok = std::isnan(want[i]) ? std::isnan(got[i]) : got[i] == want[i];
        if (!ok && bad++ < 3) ADD_FAILURE() << "point " << i << ": " << got[i] << " vs " << want[i];
    }
    EXPECT_EQ(bad, 0u);
}

inline void expect_coordinates(const std::vector<double>& lat, const std::vector<double>& lon, const Reference& ref) {
    ASSERT_EQ(lat.size(), ref.lat.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < lat.size(); ++i) {
        double dlon = std::fabs(lon[i] - ref.lon[i]);
        dlon = std::min(dlon, 360 - dlon);
        if ((std::fabs(lat[i] - ref.lat[i]) > 1e-6 || dlon > 1e-6) && bad++ < 3) {
            ADD_FAILURE() << "point " << i << ": (" << lat[i] << ", " << lon[i] << ") vs (" << ref.lat[i] << ", "
                          << ref.lon[i] << ")";
        }
    }
    EXPECT_EQ(bad, 0u);
}

inline std::vector<double> mixing_ratio(std::vector<double> q) {
    for (double& x : q) x = std::max(x / std::max(1.0 - x, 1e-12), 1e-10);
    return q;
}

}  // namespace plans_test
