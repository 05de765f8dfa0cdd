#pragma once
// The fixtures written at test time by tests/fixtures/make_nc_fixtures.py
// (NERRIT_FIXTURES) and what netCDF4 read from them.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "heddle/selection.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_base/testing/generated_fixtures.hpp"

namespace nerrit_test {

inline std::string fixture(const std::string& name) {
    return vorlant_base::testing::generated_fixture("NERRIT_FIXTURES", ".", name);
}

using vorlant_base::testing::read_file;

inline const vorlant_base::json::Value& expected() {
    static const vorlant_base::json::Value doc = vorlant_base::testing::read_json_file(fixture("expected.json"));
    return doc;
}

inline const vorlant_base::json::Value& at(const vorlant_base::json::Value& v, std::string_view key) {
    return vorlant_base::testing::expected_member(v, key);
}

inline std::uint64_t num(const vorlant_base::json::Value& v) {
    return std::stoull(v.text());
}

// The selection as the generator wrote it: [0, k] or [1, start, end, step]
// (end -1 stands for the extent).
inline heddle::dataset::Selection selection(const vorlant_base::json::Value& v) {
    heddle::dataset::Selection s;
    for (const auto& item : v.items()) {
        const auto& f = item.items();
        if (std::stoll(f[0].text()) == 0) {
            s.emplace_back(heddle::dataset::Index{std::stoull(f[1].text())});
        } else {
            const auto end = std::stoll(f[2].text());
            s.emplace_back(heddle::dataset::Slice{std::stoull(f[1].text()),
                                                  end < 0 ? heddle::dataset::kToEnd : static_cast<std::uint64_t>(end),
                                                  std::stoull(f[3].text())});
        }
    }
    return s;
}

// Raw f64 bit patterns of a values file.
inline std::vector<std::uint64_t> bits_file(const std::string& rel) {
    const auto bytes = read_file(fixture(rel));
    std::vector<std::uint64_t> out(bytes.size() / 8);
    // An empty values file leaves no buffer, and memcpy wants one even for no bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 8);
    return out;
}

inline std::vector<std::uint64_t> bits(std::span<const double> values) {
    std::vector<std::uint64_t> out;
    out.reserve(values.size());
    for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
}

}  // namespace nerrit_test
