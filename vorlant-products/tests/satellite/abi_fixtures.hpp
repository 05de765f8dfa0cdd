/*
 * Gives the tests one shared directory of generated reference files and the means to compare
 * results with them. The first call of dir() runs the Python script and later calls return the
 * same path, so tests can run in whatever order. read_raw turns a file of plain numbers into a
 * vector, and expect_same_f32 holds computed values against such a vector. The constants are ABI
 * file names to be joined to that path.
 */
#pragma once
// ABI and GLM files written once per test process by make_abi_glm.py
// (netCDF4, h5py, pyproj) into a fresh directory, with the values those
// tools read from them.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace abi_fixtures {

// Removes the directory when the test process ends.
struct FixtureDir {
    std::filesystem::path path;
    ~FixtureDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline const std::filesystem::path& dir() {
    static const FixtureDir fixture{[] {
        std::string templ = (std::filesystem::temp_directory_path() / "vorlant-abi-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        const std::string cmd = std::string(ABI_FIXTURE_PYTHON) + " " + ABI_FIXTURE_SCRIPT + " " + templ +
                                " > " + templ + "/make.log 2>&1";
        // A throw here leaves the static unset, so the next call tries again in a new directory.
        // The old one stays, with make.log in it, because no FixtureDir exists yet to remove it.
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture script failed; see " + templ);
        return std::filesystem::path(templ);
    }()};
    return fixture.path;
}

// Bytes past the last whole T are dropped, and a file that cannot be opened gives an empty vector,
// not an exception. The bytes are taken in the host's order.
template <class T>
std::vector<T> read_raw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// Bit for bit, NaN included.
inline void expect_same_f32(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            ASSERT_TRUE(std::isnan(got[i])) << what << " at " << i << ": " << got[i];
        } else {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
                << what << " at " << i << ": " << got[i] << " vs " << want[i];
        }
    }
}

inline const char* const kConus = "OR_ABI-L2-CMIPC-M6C13_G16_s20241231201171_e20241231203544_c20241231204012.nc";
inline const char* const kMeso = "OR_ABI-L2-CMIPM1-M6C02_G18_s20241231201171_e20241231201228_c20241231201300.nc";
inline const char* const kFullX = "OR_ABI-L2-CMIPF-M6C13_G16_s20241231200206_e20241231209514_c20241231209580.nc";
inline const char* const kFullY = "OR_ABI-L2-CMIPF-M6C13_G17_s20241231200206_e20241231209514_c20241231209580.nc";
inline const char* const kSpace = "OR_ABI-L2-CMIPF-M6C13_G16_s20241231210206_e20241231219514_c20241231219580.nc";

}  // namespace abi_fixtures
