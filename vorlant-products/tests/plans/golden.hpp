#pragma once
// Golden files of the plans tests: a text is compared with a reviewed file
// beside the tests; VORLANT_UPDATE_GOLDEN=1 rewrites the file (to be reviewed
// again before it is committed).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace plans_test {

inline void expect_golden(const std::string& text, const std::filesystem::path& golden) {
    if (const char* update = std::getenv("VORLANT_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream(golden, std::ios::binary) << text;
    }
    std::ifstream in(golden, std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << "golden file " << golden << " (VORLANT_UPDATE_GOLDEN=1 rewrites it)";
}

}  // namespace plans_test
