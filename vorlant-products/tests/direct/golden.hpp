#pragma once
// Golden files of the direct tests: a text is compared with a reviewed file
// beside the tests; VORLANT_UPDATE_GOLDEN=1 rewrites the file (to be reviewed
// again before it is committed).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace direct_test {

inline std::filesystem::path fixture_path(const std::string& name) {
    return std::filesystem::path(VORLANT_DIRECT_TEST_DIR) / "fixtures" / name;
}

inline void expect_golden(const std::string& text, const std::string& name) {
    const std::filesystem::path golden = fixture_path(name);
    if (const char* update = std::getenv("VORLANT_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream(golden, std::ios::binary) << text;
    }
    std::ifstream in(golden, std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << "golden file " << golden << " (VORLANT_UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace direct_test
