#pragma once
// The local archive files make_archive_fixtures.py writes (run by CTest
// before the archive tests) and the references it takes with netCDF4 and
// h5py: raw little-endian float64 under ref/<file>/<name>.f64.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace archive_test {

inline std::filesystem::path fixtures() {
    const char* dir = std::getenv("VORLANT_ARCHIVE_FIXTURES");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("archive_fixtures");
}

// Empty when the reference is missing.
inline std::vector<double> reference(std::string_view file, std::string_view name) {
    std::ifstream in(fixtures() / "ref" / std::string(file) / (std::string(name) + ".f64"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> out(bytes.size() / sizeof(double));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
    return out;
}

}  // namespace archive_test
