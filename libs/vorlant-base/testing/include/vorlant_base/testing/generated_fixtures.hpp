#pragma once
// Files a CTest fixture step writes before the tests that need them, found
// through the environment variable the tests' properties set, and the
// "expected.json" in which the generating tool recorded what it read back.
// Header only: test programs of several libraries share it.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/json.hpp"

namespace vorlant_base::testing {

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline json::Value read_json_file(const std::string& path) {
    const auto bytes = read_file(path);
    auto v = json::parse(std::string(bytes.begin(), bytes.end()));
    if (!v) throw std::runtime_error(path + ": " + v.error().to_string());
    return std::move(*v);
}

// `dir_variable` names the directory; `fallback` is used when it is unset.
inline std::string generated_fixture(const char* dir_variable, std::string_view fallback, const std::string& name) {
    const char* dir = std::getenv(dir_variable);
    return (dir != nullptr ? std::string(dir) : std::string(fallback)) + "/" + name;
}

// A member the generator must have written; a missing one fails the test
// with its key instead of dereferencing null.
inline const json::Value& expected_member(const json::Value& v, std::string_view key) {
    const auto* found = v.find(key);
    if (found == nullptr) throw std::runtime_error("expected.json has no key " + std::string(key));
    return *found;
}

}  // namespace vorlant_base::testing
