#pragma once
// Access to the generated fixtures (HEDDLE_FIXTURES, written by
// tests/fixtures/make_hdf5_fixtures.py) and to what libhdf5 said about them.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorlant_base/json.hpp"

namespace heddle_test {

inline std::string fixture_dir() {
    const char* dir = std::getenv("HEDDLE_FIXTURES");
    return dir != nullptr ? dir : "";
}

inline std::string fixture(const std::string& name) { return fixture_dir() + "/" + name; }

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline const vorlant_base::json::Value& expected() {
    static const vorlant_base::json::Value doc = [] {
        const auto bytes = read_file(fixture("expected.json"));
        auto v = vorlant_base::json::parse(std::string(bytes.begin(), bytes.end()));
        if (!v) throw std::runtime_error(v.error().to_string());
        return std::move(*v);
    }();
    return doc;
}

inline const vorlant_base::json::Value& at(const vorlant_base::json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    if (found == nullptr) throw std::runtime_error("expected.json has no key " + std::string(key));
    return *found;
}

inline std::uint64_t u64(const vorlant_base::json::Value& v) { return std::stoull(v.text()); }
inline std::int64_t i64(const vorlant_base::json::Value& v) { return std::stoll(v.text()); }
inline double f64(const vorlant_base::json::Value& v) { return std::stod(v.text()); }

inline std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace heddle_test
