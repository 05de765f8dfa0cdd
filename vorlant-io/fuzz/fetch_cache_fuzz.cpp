// libFuzzer target: what the fetch cache and the field loader's decoded
// cache read back from disk. The first byte chooses the document: a
// fetch_meta.json text; a want record's payload or a grid record's payload
// under a head that attests it (so that the payload's decoding is reached,
// not only the digest check); or a whole want record file, head included. Files live under a folder of /dev/shm
// made for the process. Built by scripts/fuzz with clang,
// AddressSanitizer and UndefinedBehaviorSanitizer.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "allocation_bound.hpp"
#include "grib_builder.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/cache/record_file.hpp"
#include "vorlant_io/field_loader.hpp"

namespace fs = std::filesystem;
using namespace vorlant_io::cache;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::LatLonGrid;
using vorlant_core::ModelId;
using vorlant_core::SelectedField2D;
using vorlant_core::VerticalSelector;

namespace {

const vorlant_io::FieldWant kT2m =
    vorlant_io::FieldWant::of(FieldSelector{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}});
// A 3 x 2 latitude/longitude message of 2 m temperature at the request's
// run and hour, from which the want is loaded.
const std::vector<std::uint8_t> kFetched = [] {
    namespace g = tarnwell_test;
    g::Octets grid = g::latlon_grid(3, 2, 40000000, 260000000, 39000000, 262000000);
    g::set32(grid, 64, 1000000);  // Di, Dj: one degree
    g::set32(grid, 68, 1000000);
    g::Octets product = g::product(0, 34);
    g::set8(product, 18, 1);  // hours
    g::set32(product, 19, 1);
    g::set8(product, 23, 103);  // 2 m above ground
    g::set32(product, 25, 2);
    g::set8(product, 29, 255);
    return g::message({g::identification(2024, 1, 15, 12), grid, product, g::simple_packing(6, 280.0f, 0, 0, 0),
                       g::bitmap_indicator(255), g::data({})});
}();

const fs::path& root() {
    static const fs::path dir = [] {
        fs::path d = fs::path("/dev/shm") / ("vorlant-fetch-cache-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

const vorlant_io::FetchRequest& request() {
    static const vorlant_io::FetchRequest r{{ModelId::Hrrr, {"20240115", 12}, 1, "sfc"}, {}, std::nullopt, std::nullopt};
    return r;
}

const vorlant_io::cache::CachedFetchResult& fetched() {
    static const vorlant_io::cache::CachedFetchResult r{{"https://example.test/f001", kFetched, vorlant_core::SourceId::Aws},
                                                        {}, {}, true};
    return r;
}

vorlant_io::LoadOptions cached() {
    vorlant_io::LoadOptions o;
    o.cache_root = root();
    return o;
}

// The want loaded once the cache's own way: its file and its grid's file.
std::pair<fs::path, fs::path> store_field() {
    if (!vorlant_io::load_fields<float>({&request(), &fetched()}, {&kT2m, 1}, cached())) std::abort();
    std::pair<fs::path, fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(vorlant_io::loaded_cache_dir(root(), request()))) {
        if (!e.is_regular_file()) continue;
        (e.path().parent_path().filename() == "grids" ? out.second : out.first) = e.path();
    }
    return out;
}

// Writes `payload` as a record of `version` at `path`, its head attesting it.
void write_attested(const fs::path& path, std::uint32_t version, const std::string& digest,
                    std::span<const std::uint8_t> payload) {
    const RecordSource source = record_source(root(), path, digest);
    std::vector<std::uint8_t> buffer(record_head_size(source));
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    if (!write_record(path, version, source, std::move(buffer))) std::abort();
}

}  // namespace

// The folder is removed when the run ends (libFuzzer leaves through exit):
// registered after the folder's name is made, the removal runs before the
// name is destroyed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)root();
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(root(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A record holds its payload once in memory and decodes it into lists
    // no longer than the payload says in counts it holds bytes for.
    const vorlant_fuzz::AllocationBound bound(64 * size + (1 << 20), size);
    const std::uint8_t mode = data[0] % 4;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string digest = sha256_hex(kFetched);
    if (mode == 0) {
        const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        (void)load_cached_fetch_metadata(text, kFetched, "sfc");
        return 0;
    }
    fs::remove_all(root() / "hrrr");
    const auto [field, grid] = store_field();
    // The record version of the loader's files.
    constexpr std::uint32_t kVersion = 1;
    if (mode == 1) {
        write_attested(field, kVersion, digest, rest);
    } else if (mode == 2) {
        write_attested(grid, kVersion, digest, rest);
    } else {
        std::ofstream(field, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
    }
    (void)vorlant_io::load_fields<float>({&request(), &fetched()}, {&kT2m, 1}, cached());
    return 0;
}
