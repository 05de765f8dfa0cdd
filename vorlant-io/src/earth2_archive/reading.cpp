// The archive grid and the plane reads of local AIFS archive files, on the
// HDF5 road (memory-mapped, with a per-thread cache of files opened by path)
// and on the NetCDF road (the access layer).

#include "vorlant_io/earth2_archive/reading.hpp"

#include "internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "heddle/storage.hpp"
#include "vorlant_base/longitude.hpp"

namespace vorlant_io::earth2_archive {

namespace {

namespace fs = std::filesystem;
using heddle::dataset::Dataset;
using heddle::dataset::Selection;
using heddle::dataset::Slice;
using vorlant_base::fail;

using detail::archive_error;
using detail::shape_text;
using detail::total_order_key;

// Only 4- and 8-byte floats pass, since the readers further down know just float and double as
// element types. A 2-byte float gives false here and ends as an unsupported dtype in check_dtype.
bool is_float_dataset(const Dataset& dataset) {
    const auto* fp = dataset.datatype.get_if<heddle::messages::datatype::FloatingPoint>();
    return fp != nullptr && (fp->size == 4 || fp->size == 8);
}

// Integers of up to 32 bits: the stored numbers of a packed variable.
bool is_integer_dataset(const Dataset& dataset) {
    // Each integer of up to 32 bits has an exact double, so widening the stored numbers loses
    // nothing; an 8-byte integer is refused.
    const auto* x = dataset.datatype.get_if<heddle::messages::datatype::FixedPoint>();
    return x != nullptr && (x->size == 1 || x->size == 2 || x->size == 4);
}

// Dereferences the datatype without a null check, so the dataset must already be known to be
// floating point. Callers run check_dtype and handle the integer case first; what is left is float
// or double.
bool is_f32(const Dataset& dataset) {
    return dataset.datatype.get_if<heddle::messages::datatype::FloatingPoint>()->size == 4;
}

// Has to come before every typed read: it is what makes the later choice between integer, float
// and double exhaustive.
Result<void, IoError> check_dtype(const Dataset& dataset) {
    if (!is_float_dataset(dataset) && !is_integer_dataset(dataset)) {
        return fail(archive_error(fmt::format("unsupported Earth2 HDF5 dtype for {}: {}", dataset.name,
                                              heddle::messages::datatype::structural_text(dataset.datatype))));
    }
    return {};
}

// Takes the array as an rvalue so that a double array gives up its buffer without a copy; other
// element types are converted into a new vector.
template <class T>
std::vector<double> widen(heddle::NdArray<T>&& array) {
    if constexpr (std::is_same_v<T, double>) {
        return std::move(array).into_vec();
    } else {
        const auto values = array.values();
        return std::vector<double>(values.begin(), values.end());
    }
}

// Fits only a three-dimensional dataset with the member dimension first. It fixes that index and
// takes the other two dimensions whole, so a [50, 721, 1440] variable yields 721 * 1440 = 1038240
// values.
Selection member_selection(std::uint64_t member) {
    return Selection{heddle::dataset::Index{member}, Slice{}, Slice{}};
}

// --- the per-thread cache of files opened by path --------------------------

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Empty when stat fails for whatever reason; cached_open then neither trusts an old entry nor
// stores a new one.
std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds are joined into one integer so that two writes within the same
    // second still differ: 2 s and 5 ns become 2000000005. The cast comes before the
    // multiplication to keep the product in 64 bits.
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct CacheEntry {
    std::string path;
    FileIdentity identity;
    heddle::Hdf5File file;
};

// Most recently used first. A file changed since it was mapped (rewritten in
// place or replaced) no longer matches its entry and is opened afresh; the
// least recently used entry leaves when the cache is full, so a thread
// keeps at most kHdf5PathCacheEntries files mapped through it.
thread_local std::vector<CacheEntry> tls_path_cache;

// Looks the path up in this thread's cache and maps the file only on a miss or when its identity
// has changed. The cache is thread_local, so no lock is needed, and each thread has its own
// entries.
Result<heddle::Hdf5File, IoError> cached_open(const std::string& path) {
    // Taken before the file is opened on purpose. If the file is replaced between the two steps,
    // the new content is stored under the old identity, the next call sees a mismatch and opens it
    // again; the other order could keep old content under the new identity.
    const std::optional<FileIdentity> identity = identity_of(path);
    auto& cache = tls_path_cache;
    const auto hit = std::find_if(cache.begin(), cache.end(), [&](const CacheEntry& e) { return e.path == path; });
    if (hit != cache.end()) {
        if (identity && hit->identity == *identity) {
            // Moves the hit to the front and shifts those before it back by one, which keeps the
            // order of use: with A, B, C cached, a hit on C gives C, A, B.
            std::rotate(cache.begin(), hit, hit + 1);
            return cache.front().file;
        }
        // The outdated entry goes before the new open, so a failed open leaves nothing behind for
        // this path and a successful one cannot make a second entry for it.
        cache.erase(hit);
    }
    heddle::Hdf5File file = VORLANT_TRY(open_hdf5_mmap(path));
    if (!identity) return file;  // the file vanished under us: read it, keep nothing
    // Makes room before the insertion, so the size never passes the limit. The last entry is the
    // least recently used because hits and new entries both go to the front.
    if (cache.size() >= kHdf5PathCacheEntries) cache.pop_back();
    cache.insert(cache.begin(), CacheEntry{path, *identity, file});
    return file;
}

// Values of a plane widened and put in grid order in one pass.
template <class T>
void reorder_into(std::span<const T> values, const Earth2Grid& grid, double* out) {
    // The spans are not checked here: values and out must both hold ny * nx elements, and
    // lon_order must hold nx column numbers below nx. Source and target must not overlap, as
    // columns are read after others have been written.
    const std::size_t nx = grid.nx;
    const std::size_t* order = grid.lon_order.data();
    for (std::size_t j = 0; j < grid.ny; ++j) {
        const T* row = values.data() + j * nx;
        double* dst = out + j * nx;
        // The order maps output to source: lon_order of 1, 2, 0 turns a row a, b, c into b, c, a.
        for (std::size_t p = 0; p < nx; ++p) dst[p] = static_cast<double>(row[order[p]]);
    }
}

// The same into a plane of its own (one allocation), or none when the count
// is not ny * nx.
template <class T>
std::optional<std::vector<double>> reordered_plane(std::span<const T> values, const Earth2Grid& grid) {
    static_assert(std::is_arithmetic_v<T>);
    // Guards the unchecked indexing in reorder_into. Only the total count is compared, not the
    // shape it came from.
    if (values.size() != grid.points()) return std::nullopt;
    std::vector<double> out(values.size());
    reorder_into(values, grid, out.data());
    return out;
}

// Reads the whole dataset (no selection) or a selection as its own element
// type and hands back the plane in grid order; the count check's text names
// the variable.
Result<std::optional<std::vector<double>>, IoError> read_plane(const Dataset& dataset, const Earth2Grid& grid,
                                                               std::string_view name,
                                                               const std::optional<Selection>& selection) {
    VORLANT_TRY(check_dtype(dataset));
    // Shared by the float and double reads, whose arrays differ in type. A failed whole read gets
    // the dataset's name added to its error, while a failed selection passes its error on as it
    // is.
    const auto finish = [&](auto&& array) -> Result<std::optional<std::vector<double>>, IoError> {
        if (!array) {
            if (selection) return fail(hdf5_read_error(std::move(array.error())));
            return fail(hdf5_read_error(heddle::Error::with_context(std::move(array.error()), dataset.name)));
        }
        const auto& values = *array;
        std::optional<std::vector<double>> plane = reordered_plane(std::span(values.values()), grid);
        if (!plane) {
            return fail(archive_error(
                fmt::format("variable {} had {} values, expected {}", name, array->values().size(), grid.points())));
        }
        return plane;
    };
    // Packed integers are read through talvex, which hands back doubles. They are still the stored
    // numbers at this point; hdf5_plane applies the packing afterwards.
    if (is_integer_dataset(dataset)) {
        auto array = talvex::read_hdf5_dataset_as_f64(dataset, selection);
        if (!array) return fail(archive_error(fmt::format("{}: {}", dataset.name, array.error().message())));
        std::optional<std::vector<double>> plane = reordered_plane(std::span<const double>(array->values), grid);
        if (!plane) {
            return fail(archive_error(
                fmt::format("variable {} had {} values, expected {}", name, array->values.size(), grid.points())));
        }
        return plane;
    }
    // Reads floats as floats and widens them during the reordering, which spares a second
    // full-size buffer of doubles.
    if (is_f32(dataset)) return finish(selection ? dataset.read_slice<float>(*selection) : dataset.read_array<float>());
    return finish(selection ? dataset.read_slice<double>(*selection) : dataset.read_array<double>());
}

// The plane steps shared by the HDF5 plane reads, before unpacking.
Result<std::optional<std::vector<double>>, IoError> stored_plane(const Dataset& dataset, const Earth2Grid& grid,
                                                                 std::string_view name,
                                                                 std::optional<std::uint64_t> member) {
    // Chooses what to read from the rank of the dataset. Without a member, an unsuitable layout
    // gives an empty optional so that the caller can try another way or report it; with a member,
    // each mismatch is an error, since the caller asked for something definite.
    const std::vector<std::uint64_t> shape = hdf5_dataset_shape(dataset);
    const std::uint64_t points = grid.points();
    if (!member) {
        // A one-dimensional variable counts as a plane only if its length is that of the grid,
        // otherwise the result is empty. A two-dimensional one is accepted by rank, and a wrong
        // count becomes an error in read_plane. On a 721 x 1440 grid, 721 values in one dimension
        // give empty, while a 10 x 10 variable fails.
        if ((shape.size() == 1 && shape[0] == points) || shape.size() == 2) return read_plane(dataset, grid, name, {});
        if (shape.size() == 3) {
            // Member 0 stands in when none was named, so there must be at least one; checking here
            // gives a clearer error than selecting an index that does not exist.
            if (shape[0] == 0) return fail(archive_error(fmt::format("variable {} has an empty member dimension", name)));
            return read_plane(dataset, grid, name, member_selection(0));
        }
        return std::optional<std::vector<double>>{};
    }
    if (shape.size() != 3) {
        return fail(archive_error(
            fmt::format("member {} selector requested for variable {} with unsupported shape {}; expected [member, {}, {}]",
                        *member, name, shape_text(shape), grid.ny, grid.nx)));
    }
    // Members count from zero: a file with 50 of them accepts 0 to 49. This also rejects every
    // member when the dimension is empty.
    if (*member >= shape[0]) {
        return fail(archive_error(
            fmt::format("member {} requested for variable {}, but file has {} members", *member, name, shape[0])));
    }
    return read_plane(dataset, grid, name, member_selection(*member));
}

// Completes a plane read: values arrive already in grid order and leave unpacked. Callers must not
// unpack or reorder the result again.
Result<std::optional<std::vector<double>>, IoError> hdf5_plane(const Dataset& dataset, const Earth2Grid& grid,
                                                               std::string_view name,
                                                               std::optional<std::uint64_t> member) {
    std::optional<std::vector<double>> plane = VORLANT_TRY(stored_plane(dataset, grid, name, member));
    if (plane) detail::unpack(*plane, talvex::packing_of(dataset));
    return plane;
}

}  // namespace

void detail::unpack(std::span<double> values, const talvex::Packing& packing) noexcept {
    if (!packing.trivial()) packing.unpack_all(values);
}

// Finds the packing on whichever road the file was opened. A variable that cannot be found gives a
// default Packing and no error, so callers should have read the variable successfully first.
talvex::Packing detail::variable_packing(const Earth2DataFile& file, std::string_view name) {
    if (const auto* h = file.hdf5()) {
        if (auto dataset = nerrit::nc4::open_variable_dataset(*h, name)) return talvex::packing_of(*dataset);
        return {};
    }
    const talvex::File& nc = *file.netcdf();
    if (const auto variable = nc.variable(name)) return talvex::packing_of(*variable);
    // Second attempt for a variable the access layer does not list, made only when the file has an
    // HDF5 handle beneath it.
    if (nc.hdf5) {
        if (auto dataset = nerrit::nc4::open_variable_dataset(*nc.hdf5, name)) return talvex::packing_of(*dataset);
    }
    return {};
}

// Counts the entries of the calling thread only; other threads' caches are not visible from here.
std::size_t hdf5_path_cache_entries() noexcept { return tls_path_cache.size(); }

std::optional<std::size_t> bounded_count(std::initializer_list<std::size_t> extents) noexcept {
    std::size_t count = 1;
    for (const std::size_t e : extents) {
        // Dividing the limit avoids an overflowing product. With a limit of 100, a count of 30 and
        // an extent of 4, 30 > 100 / 4 = 25 stops before 120 is formed. The test for zero prevents
        // a division by zero; once an extent is zero the count stays zero.
        if (e != 0 && count > kMaxArchiveValues / e) return std::nullopt;
        count *= e;
    }
    return count;
}

double wrap_longitude(double lon) noexcept {
    // A positive NaN, which sorts after every column: the remainder of an
    // infinity (or of a NaN) may carry either sign.
    if (!std::isfinite(lon)) return std::numeric_limits<double>::quiet_NaN();
    return vorlant_base::normalize_longitude(lon);
}

// Takes the plane by value, so a caller that moves it in pays for no copy. It must hold ny * nx
// values, which is not checked here; read_2d compares the count beforehand.
std::vector<double> reorder_lon(std::vector<double> plane, const Earth2Grid& grid) {
    // Row by row in place through one row's copy.
    const std::size_t nx = grid.nx;
    // The copy is needed because writing a column in place would destroy a value that a later
    // column may still have to read.
    std::vector<double> row(nx);
    for (std::size_t j = 0; j < grid.ny; ++j) {
        double* at = plane.data() + j * nx;
        std::copy(at, at + nx, row.begin());
        for (std::size_t p = 0; p < nx; ++p) at[p] = row[grid.lon_order[p]];
    }
    return plane;
}

// Reads the one-dimensional lat and lon axes and expands them to full planes. Rows keep the order
// of the file; columns are sorted by wrapped longitude, and lon_order records the permutation that
// each plane read must apply to match.
Result<Earth2Grid, IoError> Earth2Grid::from_data_file(const Earth2DataFile& file) {
    std::vector<double> lat;
    std::vector<double> lon;
    if (const auto* h = file.hdf5()) {
        lat = VORLANT_TRY(read_hdf5_named_values_f64(*h, "lat"));
        lon = VORLANT_TRY(read_hdf5_named_values_f64(*h, "lon"));
    } else {
        const talvex::File& nc = *file.netcdf();
        auto lat_array = nc.read_array_f64("lat");
        if (!lat_array) return fail(archive_error(fmt::format("failed to read lat: {}", lat_array.error().message())));
        auto lon_array = nc.read_array_f64("lon");
        if (!lon_array) return fail(archive_error(fmt::format("failed to read lon: {}", lon_array.error().message())));
        lat = std::move(lat_array->values);
        lon = std::move(lon_array->values);
    }
    if (lat.empty() || lon.empty()) return fail(archive_error("lat/lon coordinates are empty"));
    Earth2Grid grid;
    grid.ny = lat.size();
    grid.nx = lon.size();
    // Checked before the planes are allocated, so that oversized axes end in an error instead of a
    // huge allocation.
    const auto points = bounded_count({grid.ny, grid.nx});
    if (!points) {
        return fail(archive_error(fmt::format("archive grid of {} x {} points exceeds the limit of {} points", grid.ny,
                                              grid.nx, kMaxArchiveValues)));
    }
    std::vector<std::pair<std::int64_t, std::size_t>> keyed(grid.nx);
    std::vector<double> wrapped(grid.nx);
    for (std::size_t i = 0; i < grid.nx; ++i) {
        wrapped[i] = wrap_longitude(lon[i]);
        keyed[i] = {total_order_key(wrapped[i]), i};
    }
    // Stable, so columns that wrap to the same longitude keep their order in the file and the
    // permutation is the same on each read. Integer keys also give NaN a fixed place, which
    // comparing doubles with < would not.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    grid.lon_order.resize(grid.nx);
    std::vector<double> row(grid.nx);
    for (std::size_t p = 0; p < grid.nx; ++p) {
        // Wrapped longitudes 30, 10, 20 give lon_order 1, 2, 0 and the sorted row 10, 20, 30.
        grid.lon_order[p] = keyed[p].second;
        row[p] = wrapped[keyed[p].second];
    }
    grid.lat.resize(*points);
    grid.lon.resize(*points);
    for (std::size_t j = 0; j < grid.ny; ++j) {
        // Both planes are row-major: point (j, p) lies at j * nx + p. A row repeats one latitude,
        // and each row has the same sorted longitudes.
        std::fill_n(grid.lat.begin() + static_cast<std::ptrdiff_t>(j * grid.nx), grid.nx, lat[j]);
        std::copy(row.begin(), row.end(), grid.lon.begin() + static_cast<std::ptrdiff_t>(j * grid.nx));
    }
    return grid;
}

// Maps the file anew on each call; reads that come back to the same path go through cached_open
// instead. The three failures, opening, mapping and parsing as HDF5, each have their own message.
Result<heddle::Hdf5File, IoError> open_hdf5_mmap(const fs::path& path) {
    const std::string text = path.string();
    // The open is tried first so that an unreadable file and a failed map
    // are told apart; heddle's map opens the file again.
    const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(archive_error(fmt::format("failed to open {} for HDF5 mmap: {}", text, std::strerror(errno))));
    }
    ::close(fd);
    auto map = heddle::storage::MemoryMap::open(text);
    if (!map) return fail(archive_error(fmt::format("failed to mmap {}: {}", text, map.error().message())));
    heddle::OpenOptions options;
    // 64 MiB, that is 64 * 1024 * 1024 bytes.
    options.chunk_cache_bytes = 67108864;
    options.chunk_cache_slots = 521;
    auto file = heddle::Hdf5File::from_mmap_with_options(std::move(*map), std::move(options));
    if (!file) {
        return fail(archive_error(fmt::format("failed to open Earth2 HDF5 path {}: {}", text, file.error().message())));
    }
    return std::move(*file);
}

IoError hdf5_read_error(heddle::Error error) { return archive_error(error.message()); }

std::vector<std::uint64_t> hdf5_dataset_shape(const Dataset& dataset) { return dataset.dataspace.dims; }

// Returns the whole dataset in file order, without reordering, a count check or an unpacking step;
// the plane reads use read_plane instead.
Result<std::vector<double>, IoError> read_hdf5_values_f64(const Dataset& dataset) {
    VORLANT_TRY(check_dtype(dataset));
    if (is_integer_dataset(dataset)) {
        auto array = talvex::read_hdf5_dataset_as_f64(dataset, std::nullopt);
        if (!array) return fail(archive_error(fmt::format("{}: {}", dataset.name, array.error().message())));
        return std::move(array->values);
    }
    if (is_f32(dataset)) {
        auto array = dataset.read_array<float>();
        if (!array) return fail(hdf5_read_error(heddle::Error::with_context(std::move(array.error()), dataset.name)));
        return widen(std::move(*array));
    }
    auto array = dataset.read_array<double>();
    if (!array) return fail(hdf5_read_error(heddle::Error::with_context(std::move(array.error()), dataset.name)));
    return widen(std::move(*array));
}

// Same choice of element type as the whole read, for a selection. Errors from the read itself come
// without the dataset's name, so a caller that needs it has to add it.
Result<std::vector<double>, IoError> read_hdf5_values_f64_slice(const Dataset& dataset, const Selection& selection) {
    VORLANT_TRY(check_dtype(dataset));
    if (is_integer_dataset(dataset)) {
        auto array = talvex::read_hdf5_dataset_as_f64(dataset, selection);
        if (!array) return fail(archive_error(array.error().message()));
        return std::move(array->values);
    }
    if (is_f32(dataset)) {
        auto array = dataset.read_slice<float>(selection);
        if (!array) return fail(hdf5_read_error(std::move(array.error())));
        return widen(std::move(*array));
    }
    auto array = dataset.read_slice<double>(selection);
    if (!array) return fail(hdf5_read_error(std::move(array.error())));
    return widen(std::move(*array));
}

Result<std::vector<double>, IoError> read_hdf5_named_values_f64(const heddle::Hdf5File& file, std::string_view name) {
    auto dataset = nerrit::nc4::open_variable_dataset(file, name);
    if (!dataset) return fail(archive_error(fmt::format("failed to open {}: {}", name, dataset.error().message())));
    return read_hdf5_values_f64(*dataset);
}

// A variable that cannot be opened gives an empty optional, not an error, whatever the cause.
// Errors are left for a variable that opens but cannot be read as a plane.
Result<std::optional<std::vector<double>>, IoError> read_hdf5_2d(const heddle::Hdf5File& file, const Earth2Grid& grid,
                                                                std::string_view name,
                                                                std::optional<std::uint64_t> member) {
    auto dataset = nerrit::nc4::open_variable_dataset(file, name);
    if (!dataset) return std::optional<std::vector<double>>{};
    return hdf5_plane(*dataset, grid, name, member);
}

// No path gives an empty result, but a path whose file cannot be opened is an error, unlike in
// netcdf_hdf5_road, which has a fallback.
Result<std::optional<std::vector<double>>, IoError> read_hdf5_path_2d(const std::optional<std::string>& path,
                                                                     const Earth2Grid& grid, std::string_view name,
                                                                     std::optional<std::uint64_t> member) {
    if (!path) return std::optional<std::vector<double>>{};
    const heddle::Hdf5File file = VORLANT_TRY(cached_open(*path));
    return read_hdf5_2d(file, grid, name, member);
}

Result<talvex::File, IoError> open_file(std::span<const std::uint8_t> bytes, std::optional<std::string_view> path) {
    std::error_code ec;
    // The bytes are used only when there is no path or it does not name a regular file. The error
    // code overload keeps a failed status query from throwing; it simply counts as not a regular
    // file.
    auto opened = path && fs::is_regular_file(fs::path(*path), ec)
                      ? talvex::File::open_with_options(std::string(*path), talvex::default_open_options())
                      : talvex::File::from_bytes_with_options(bytes, talvex::default_open_options());
    if (!opened) return fail(archive_error(opened.error().message()));
    return std::move(*opened);
}

bool has_variable(const Earth2DataFile& file, std::string_view name) {
    if (const auto* h = file.hdf5()) return nerrit::nc4::open_variable_dataset(*h, name).has_value();
    return file.netcdf()->variable(name).has_value();
}

// A file the HDF5 reader cannot open after all (replaced by a classic one
// since it was opened) is read through the access layer instead of failing.
Result<std::optional<std::vector<double>>, IoError> detail::netcdf_hdf5_road(const talvex::File& nc, const Earth2Grid& grid,
                                                                     std::string_view name,
                                                                     std::optional<std::uint64_t> member) {
    // This road needs a path to map and a reader of the netCDF-4 kind; files opened from bytes or
    // in a classic format return empty and stay with the access layer.
    if (!nc.path || nc.reader == nullptr || nc.reader->nc4() == nullptr) return std::optional<std::vector<double>>{};
    const auto file = cached_open(*nc.path);
    if (!file) return std::optional<std::vector<double>>{};
    // Once the file is open, a read error is passed on and does not lead to the fallback; only an
    // empty result does.
    return read_hdf5_2d(*file, grid, name, member);
}

// Reads one plane without naming a member, so an HDF5 variable with a member dimension yields
// member 0. Whichever road is taken, the result is unpacked and in grid order.
Result<std::vector<double>, IoError> read_2d(const Earth2DataFile& file, const Earth2Grid& grid, std::string_view name) {
    if (const auto* h = file.hdf5()) {
        auto plane = VORLANT_TRY(read_hdf5_2d(*h, grid, name, std::nullopt));
        // An empty plane also covers a variable that exists with an unsupported rank, so this
        // message does not prove that the name is missing.
        if (!plane) return fail(archive_error(fmt::format("variable {} not found in Earth2 HDF5 file", name)));
        return std::move(*plane);
    }
    const talvex::File& nc = *file.netcdf();
    auto plane = VORLANT_TRY(detail::netcdf_hdf5_road(nc, grid, name, std::nullopt));
    // Already reordered and unpacked by hdf5_plane, hence the return before the steps below, which
    // would otherwise apply both twice.
    if (plane) return std::move(*plane);
    auto array = nc.read_array_f64_first_record_or_all(name);
    if (!array) return fail(archive_error(fmt::format("failed to read {}: {}", name, array.error().message())));
    const std::size_t points = grid.points();
    if (array->values.size() != points) {
        return fail(archive_error(fmt::format("variable {} had {} values, expected {}", name, array->values.size(), points)));
    }
    const auto& shape = array->shape;
    // The count alone would let a transposed plane through: [1440, 721] has as many values as
    // [721, 1440] but its rows would be cut in the wrong places.
    if (!((shape.size() == 1 && shape[0] == points) || (shape.size() == 2 && shape[0] == grid.ny && shape[1] == grid.nx))) {
        return fail(archive_error(fmt::format("variable {} had unsupported shape {}; expected [{}, {}]", name,
                                              shape_text(shape), grid.ny, grid.nx)));
    }
    // The access layer's values still carry their packing here, so it is looked up by name and
    // applied before the columns are put in order.
    detail::unpack(array->values, detail::variable_packing(file, name));
    return reorder_lon(std::move(array->values), grid);
}

}  // namespace vorlant_io::earth2_archive
