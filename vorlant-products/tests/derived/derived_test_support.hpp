#pragma once
// Helpers shared by the derived products' tests: golden files.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace derived_test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares `text` with tests/derived/fixtures/<name> (tests run from
// vorlant-products/), or rewrites the file when VORLANT_REGENERATE_GOLDEN=1;
// read the diff before committing a rewritten file.
inline void check_golden(const std::string& name, const std::string& text) {
    const std::string path = "tests/derived/fixtures/" + name;
    if (const char* regen = std::getenv("VORLANT_REGENERATE_GOLDEN"); regen != nullptr && *regen == '1') {
        std::ofstream(path, std::ios::binary) << text;
        GTEST_SKIP() << "rewrote " << path;
    }
    const std::string expected = read_file(path);
    ASSERT_FALSE(expected.empty()) << "missing golden file " << path;
    if (expected == text) return;
    std::istringstream a(expected), b(text);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool ha = static_cast<bool>(std::getline(a, la));
        const bool hb = static_cast<bool>(std::getline(b, lb));
        if (!ha && !hb) break;
        if (!ha || !hb || la != lb) {
            FAIL() << path << " differs at line " << line << "\n  golden: " << (ha ? la : "<end>")
                   << "\n  actual: " << (hb ? lb : "<end>");
        }
    }
    FAIL() << path << " differs";
}

}  // namespace derived_test
