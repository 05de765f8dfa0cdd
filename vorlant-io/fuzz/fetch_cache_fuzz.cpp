// libFuzzer target: what the fetch cache reads back from disk. The first
// byte chooses the document: a fetch_meta.json text; a field record's
// payload or a grid record's payload under a head that attests it (so that
// the payload's decoding is reached, not only the digest check); or a whole
// field record file, head included. Files live under a folder of /dev/shm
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
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/cache/field_cache.hpp"
#include "vorlant_io/cache/record_file.hpp"

namespace fs = std::filesystem;
using namespace vorlant_io::cache;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::LatLonGrid;
using vorlant_core::ModelId;
using vorlant_core::SelectedField2D;
using vorlant_core::VerticalSelector;

namespace {

const FieldSelector kT2m{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}};
const std::vector<std::uint8_t> kFetched{'G', 'R', 'I', 'B'};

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

// A field of 3 x 2 points stored the cache's own way: its grid key.
std::string store_field(const std::string& digest) {
    const std::vector<float> lat{40, 40, 40, 39, 39, 39}, lon{-100, -99, -98, -100, -99, -98};
    SelectedField2D f =
        SelectedField2D::make(kT2m, "K", LatLonGrid::make(3, 2, lat, lon).value(), {1, 2, 3, 4, 5, 6}).value();
    if (!store_cached_selected_field(root(), request(), f, digest)) std::abort();
    return grid_cache_key(f.grid);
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
    const std::string key = store_field(digest);
    const fs::path field = field_cache_path(root(), request(), kT2m);
    if (mode == 1) {
        write_attested(field, kFieldFileFormat, digest, rest);
    } else if (mode == 2) {
        write_attested(grid_cache_path(root(), request(), key), kGridFileFormat, digest, rest);
    } else {
        std::ofstream(field, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
    }
    (void)load_cached_selected_field(root(), request(), kT2m, digest);
    SharedGrids grids;
    (void)load_cached_shared_grid_field(root(), request(), kT2m, grids, digest);
    return 0;
}
