#pragma once
// Shared by the tests of loading and publication: small GRIB2 messages made
// by hand (a latitude/longitude grid, product template 4.0, values packed as
// 64-bit IEEE floats so that every value comes back exactly), and files.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grib_builder.hpp"
#include "vorlant_io/cache/record_file.hpp"

namespace plans_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A regular latitude/longitude grid in whole degrees: the first point at
// (lat1, lon1), steps of `step` degrees, rows south to north when `scan`
// has 0x40.
struct LatLonGridSpec {
    std::uint32_t nx = 4;
    std::uint32_t ny = 3;
    double lat1 = 50;
    double lon1 = 10;
    double step = 1;
    std::uint8_t scan = 0;
};

// Discipline, parameter and first fixed surface: the value is
// scaled_value / 10^scale_factor in the surface type's unit.
struct FieldSpec {
    std::uint8_t discipline = 0;
    std::uint8_t category = 0;
    std::uint8_t number = 0;
    std::uint8_t level_type = 1;
    std::int8_t scale_factor = 0;
    std::uint32_t scaled_value = 0;
};

inline FieldSpec isobaric(std::uint8_t category, std::uint8_t number, double pa) {
    // Tenths of a pascal, so that levels such as 85000.2 Pa can be written.
    return FieldSpec{0, category, number, 100, 1, static_cast<std::uint32_t>(std::llround(pa * 10))};
}
inline FieldSpec above_ground(std::uint8_t category, std::uint8_t number, double metres) {
    return FieldSpec{0, category, number, 103, 1, static_cast<std::uint32_t>(std::llround(metres * 10))};
}
inline FieldSpec at_surface(std::uint8_t category, std::uint8_t number, std::uint32_t value = 0) {
    return FieldSpec{0, category, number, 1, 0, value};
}

inline tarnwell_test::Octets grid_section(const LatLonGridSpec& g) {
    const auto micro = [](double deg) { return static_cast<std::int32_t>(std::llround(deg * 1e6)); };
    const double lat2 = (g.scan & 0x40) ? g.lat1 + g.step * (g.ny - 1) : g.lat1 - g.step * (g.ny - 1);
    tarnwell_test::Octets s = tarnwell_test::latlon_grid(g.nx, g.ny, micro(g.lat1), micro(g.lon1), micro(lat2),
                                                         micro(g.lon1 + g.step * (g.nx - 1)), g.scan);
    tarnwell_test::set32(s, 64, static_cast<std::uint32_t>(std::llround(g.step * 1e6)));  // Di
    tarnwell_test::set32(s, 68, static_cast<std::uint32_t>(std::llround(g.step * 1e6)));  // Dj
    return s;
}

// The run and forecast hour of a message: by default those the tests' plans
// ask for (2024-06-15 12z, hour 6), as the decodes read only messages of the
// run and hour they load.
struct MessageTime {
    std::uint32_t year = 2024, month = 6, day = 15, hour = 12;
    std::uint32_t forecast_hour = 6;
};

// One message; NaN values are written as missing through a bitmap. `stored`
// values are taken in storage order; a shorter list than the grid makes a
// data section that holds fewer values.
inline Bytes message(const LatLonGridSpec& g, const FieldSpec& f, std::span<const double> stored,
                     const MessageTime& t = {}) {
    using namespace tarnwell_test;
    Octets pdt = product(0, 34);
    set8(pdt, 18, 1);  // time unit: hour
    set32(pdt, 19, t.forecast_hour);
    set8(pdt, 10, f.category);
    set8(pdt, 11, f.number);
    set8(pdt, 23, f.level_type);
    set8(pdt, 24, static_cast<std::uint8_t>(f.scale_factor));
    set32(pdt, 25, f.scaled_value);
    std::vector<double> present;
    std::vector<int> bits;
    bool any_missing = false;
    for (double v : stored) {
        bits.push_back(std::isnan(v) ? 0 : 1);
        any_missing |= std::isnan(v);
        if (!std::isnan(v)) present.push_back(v);
    }
    Octets drs = section(5, 12);
    set32(drs, 6, static_cast<std::uint32_t>(present.size()));
    set16(drs, 10, 4);
    set8(drs, 12, 2);  // 64-bit IEEE
    Octets bitmap_section;
    if (any_missing) {
        bitmap_section = section(6, 6 + (bits.size() + 7) / 8);
        for (std::size_t i = 0; i < bits.size(); ++i) {
            if (bits[i]) bitmap_section[6 + i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
        }
    } else {
        bitmap_section = bitmap_indicator(255);
    }
    Octets data = section(7, 5 + 8 * present.size());
    for (std::size_t i = 0; i < present.size(); ++i) {
        const auto bitsv = std::bit_cast<std::uint64_t>(present[i]);
        for (int b = 0; b < 8; ++b) data[5 + 8 * i + b] = static_cast<std::uint8_t>(bitsv >> (56 - 8 * b));
    }
    // From NCEP with its local tables, whose numbers (3/196 ...) the tests use.
    Octets id = identification(t.year, t.month, t.day, t.hour);
    set16(id, 6, 7);
    set8(id, 11, 1);
    return tarnwell_test::message({id, grid_section(g), pdt, drs, bitmap_section, data}, 2, f.discipline);
}

inline Bytes message(const LatLonGridSpec& g, const FieldSpec& f, std::initializer_list<double> stored) {
    return message(g, f, std::span<const double>(stored.begin(), stored.size()));
}

// n values a + i * b.
inline std::vector<double> ramp(std::size_t n, double a, double b) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = a + b * static_cast<double>(i);
    return v;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

inline Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes out(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

inline void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Same values bit for bit (NaN equal to NaN).
inline bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 8 * a.size()) == 0);
}

// The names of the files in a directory (not recursive), sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace plans_test
