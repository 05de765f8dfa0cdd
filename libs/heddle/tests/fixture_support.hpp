/*
 * Paths, JSON lookups and byte decoding that tests use to hold the reader to recorded results. The
 * expected document is parsed on the first call of expected() and shared afterwards; lookups hand
 * out references into it, and the converters turn its leaves into numbers or bytes.
 */
#pragma once
// Access to the generated fixtures (HEDDLE_FIXTURES, written by
// tests/fixtures/make_hdf5_fixtures.py) and to what libhdf5 said about them.

#include <cstdint>
#include <string>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_base/testing/generated_fixtures.hpp"

namespace heddle_test {

inline std::string fixture(const std::string& name) {
    return vorlant_base::testing::generated_fixture("HEDDLE_FIXTURES", "", name);
}

using vorlant_base::testing::read_file;

inline const vorlant_base::json::Value& expected() {
    static const vorlant_base::json::Value doc = vorlant_base::testing::read_json_file(fixture("expected.json"));
    return doc;
}

inline const vorlant_base::json::Value& at(const vorlant_base::json::Value& v, std::string_view key) {
    return vorlant_base::testing::expected_member(v, key);
}

// Parses the value's text, so a 64-bit address keeps every digit instead of passing through a
// double.
inline std::uint64_t u64(const vorlant_base::json::Value& v) { return std::stoull(v.text()); }
inline std::int64_t i64(const vorlant_base::json::Value& v) { return std::stoll(v.text()); }
inline double f64(const vorlant_base::json::Value& v) { return std::stod(v.text()); }

inline std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    // Two digits make a byte: "0aff" gives 0x0a, 0xff. An unpaired last digit is dropped.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace heddle_test
