// Classic data: the big-endian decoders, whole reads, selections, block
// plans and hyperslab reads. Every byte range is checked against the file
// length before memory is reserved for it, since a header can claim far more
// data than the file holds.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "nerrit/classic.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_base/wide_vectors.hpp"

namespace nerrit::classic {

namespace data {

namespace {
template <class T>
constexpr const char* word() {
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else return "f64";
}
}  // namespace

template <class T>
const char* const NcReadType<T>::name = word<T>();

template <class T>
Result<std::vector<T>> NcReadType<T>::decode_bulk_be(std::span<const std::uint8_t> bytes, std::uint64_t count) {
    const std::uint64_t needed = count * sizeof(T);
    if (bytes.size() < needed) {
        return std::unexpected(Error::invalid_data(
            fmt::format("need {} bytes for {} elements of {}, got {}", needed, count, name, bytes.size())));
    }
    std::vector<T> out(static_cast<std::size_t>(count));
    if (count == 0) return out;
    std::memcpy(out.data(), bytes.data(), static_cast<std::size_t>(needed));
    if constexpr (sizeof(T) > 1) {
        using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                     std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
        for (auto& v : out) v = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(v)));
    }
    return out;
}

template struct NcReadType<std::int8_t>;
template struct NcReadType<std::uint8_t>;
template struct NcReadType<std::int16_t>;
template struct NcReadType<std::uint16_t>;
template struct NcReadType<std::int32_t>;
template struct NcReadType<std::uint32_t>;
template struct NcReadType<std::int64_t>;
template struct NcReadType<std::uint64_t>;
template struct NcReadType<float>;
template struct NcReadType<double>;

}  // namespace data

namespace {

Error invalid(std::string text) { return Error::invalid_data(std::move(text)); }

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

template <class T>
double to_f64(T v) {
    return static_cast<double>(v);  // nearest, ties to even, for the 64-bit integers
}

template <class T>
heddle::NdArray<double> widen(heddle::NdArray<T>&& a) {
    if constexpr (std::is_same_v<T, double>) {
        return std::move(a);
    } else {
        return a.map([](T v) { return to_f64(v); });
    }
}

template <class T>
Result<heddle::NdArray<T>> make_array(std::vector<std::uint64_t> shape, std::vector<T> values) {
    std::vector<std::size_t> s(shape.begin(), shape.end());
    auto made = heddle::NdArray<T>::from_shape_vec(std::move(s), std::move(values));
    if (!made) return std::unexpected(invalid(fmt::format("failed to create array: {}", made.error().text)));
    return std::move(*made);
}

// Records may overlap (a stride below the slab, even 0), so a header can
// describe a result far larger than the file: such reads stop at the same
// 4 GiB of result that the HDF5 reader allows, before any room is reserved.
Result<void> check_result_size(std::uint64_t elements) {
    if (elements > heddle::dataset::kMaxReadBytes / sizeof(double)) {
        return std::unexpected(invalid(fmt::format("classic read of {} elements exceeds the read limit of {} bytes",
                                                   elements, heddle::dataset::kMaxReadBytes)));
    }
    return {};
}

// Calls f.template operator()<T>() for the element type of `dtype`, or
// returns the refusal of a non-numeric type.
template <class F>
auto dispatch(const types::NcType& dtype, F&& f) -> decltype(f.template operator()<double>()) {
    using R = decltype(f.template operator()<double>());
    switch (dtype.kind()) {
        case 0: return f.template operator()<std::int8_t>();
        case 2: return f.template operator()<std::int16_t>();
        case 3: return f.template operator()<std::int32_t>();
        case 4: return f.template operator()<float>();
        case 5: return f.template operator()<double>();
        case 6: return f.template operator()<std::uint8_t>();
        case 7: return f.template operator()<std::uint16_t>();
        case 8: return f.template operator()<std::uint32_t>();
        case 9: return f.template operator()<std::int64_t>();
        case 10: return f.template operator()<std::uint64_t>();
        default: return R(std::unexpected(Error(Error::TypeMismatch{"numeric type", dtype.text()})));
    }
}

}  // namespace

// --- opening ------------------------------------------------------------------

ClassicData ClassicData::owned(std::vector<std::uint8_t> bytes) {
    ClassicData d;
    d.owned_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    d.view_ = *d.owned_;
    return d;
}

ClassicData ClassicData::mapped(std::shared_ptr<const heddle::storage::MemoryMap> map) {
    ClassicData d;
    d.map_ = std::move(map);
    if (d.map_ && d.map_->len() > 0) d.view_ = {d.map_->data(), static_cast<std::size_t>(d.map_->len())};
    return d;
}

Result<ClassicFile> ClassicFile::build(ClassicData data, NcFormat format) {
    auto header = VORLANT_TRY(header::parse_header(data.bytes(), format));
    ClassicFile f;
    f.root_group.name = "/";
    f.root_group.dimensions = std::move(header.dimensions);
    f.root_group.variables = std::move(header.variables);
    f.root_group.attributes = std::move(header.global_attributes);
    f.numrecs = header.numrecs;
    f.format = format;
    f.data = std::move(data);
    return f;
}

Result<ClassicFile> ClassicFile::from_bytes(std::span<const std::uint8_t> bytes, NcFormat format) {
    // Parse first so that a bad header costs no copy.
    VORLANT_TRY(header::parse_header(bytes, format));
    return build(ClassicData::owned(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), format);
}

Result<ClassicFile> ClassicFile::from_mmap(std::shared_ptr<const heddle::storage::MemoryMap> map, NcFormat format,
                                           std::string name) {
    auto file = VORLANT_TRY(build(ClassicData::mapped(std::move(map)), format));
    file.name = std::move(name);
    return file;
}

const types::NcVariable* ClassicFile::find(std::string_view name) const {
    for (const auto& v : root_group.variables) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

std::uint64_t ClassicFile::record_stride() const noexcept {
    const types::NcVariable* lone = nullptr;
    std::size_t record_vars = 0;
    std::uint64_t stride = 0;
    for (const auto& v : root_group.variables) {
        if (!v.is_record_var) continue;
        ++record_vars;
        lone = &v;
        stride += (v.record_size + 3) & ~std::uint64_t{3};
    }
    if (record_vars == 1) {
        // A file with one record variable stores its records back to back
        // without the fill to 4 bytes that vsize counts (byte b(time, 3):
        // records 3 bytes apart).
        std::uint64_t slab = lone->dtype.size();
        for (std::size_t i = 1; i < lone->dimensions.size(); ++i) {
            if (!mul(slab, lone->dimensions[i].size, slab)) return stride;
        }
        return slab;
    }
    return stride;
}

// --- whole reads ------------------------------------------------------------------

namespace {

// Maps a large source range in one call instead of a page fault per few
// pages (memory-mapped files); a kernel without the request just faults.
void prefault(std::span<const std::uint8_t> range) {
#if defined(__linux__)
    constexpr std::size_t kPopulateRead = 22;  // MADV_POPULATE_READ, Linux 5.14
    if (range.size() < (std::size_t{4} << 20)) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(range.data()) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(range.data()) + range.size();
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, static_cast<int>(kPopulateRead));
#else
    (void)range;
#endif
}

// The n big-endian values of T at `src`, converted to Out (the whole read
// widens to f64 in the same pass): a plain load, byte swap and conversion
// per value, which the compiler turns into vector shuffles and conversions.
template <class T, class Out>
VORLANT_WIDE_VECTORS void decode_be(const std::uint8_t* src, std::size_t n, Out* dst) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    for (std::size_t i = 0; i < n; ++i) {
        U bits;
        std::memcpy(&bits, src + i * sizeof(T), sizeof(T));
        if constexpr (sizeof(T) > 1) bits = std::byteswap(bits);
        dst[i] = static_cast<Out>(std::bit_cast<T>(bits));
    }
}

// Values converted at a time: 16 KiB of f64, which stay in the first-level
// cache on their way into the result.
constexpr std::size_t kStageValues = 2048;
// Bytes per positioned read: few calls, and a buffer that stays in cache.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

// Appends the n values at `src` to `out`, a stage at a time: the result is
// reserved, not zero-filled, so each of its values is written once.
template <class T, class Out>
void append_decoded(const std::uint8_t* src, std::size_t n, std::vector<Out>& out) {
    Out stage[kStageValues];
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min(kStageValues, n - done);
        decode_be<T, Out>(src + done * sizeof(T), k, stage);
        out.insert(out.end(), stage, stage + k);
        done += k;
    }
}

// Where a read takes its bytes: the bytes in memory, and the map when its
// file is kept open for positioned reads, with the names its errors give.
struct Source {
    std::span<const std::uint8_t> bytes;
    const heddle::storage::MemoryMap* file = nullptr;
    std::vector<std::uint8_t> chunk;  // the positioned reads' buffer
    std::string_view file_name;
    std::string_view variable;

    // The error of a positioned read, naming the file and the variable.
    [[nodiscard]] Error read_error(heddle::Error e) const {
        std::error_code code = std::make_error_code(std::errc::io_error);
        std::string why;
        if (const auto* io = e.get_if<heddle::Error::Io>()) {
            code = io->code;
            why = io->text;
        } else {
            why = e.message();
        }
        return Error::Io{code, fmt::format("reading variable '{}' of {}: {}", variable,
                                           file_name.empty() ? std::string_view("the file") : file_name, why)};
    }

    // The `size` bytes at `offset` (a range checked against the file): in
    // place from memory, or copied by a positioned read of the kept file
    // into `chunk`.
    [[nodiscard]] Result<std::span<const std::uint8_t>> range(std::uint64_t offset, std::uint64_t size) {
        if (file == nullptr) return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
        chunk.resize(static_cast<std::size_t>(size));
        if (auto read = file->read_at(offset, chunk); !read) return std::unexpected(read_error(std::move(read).error()));
        return std::span<const std::uint8_t>(chunk);
    }
};

// Appends the n values of T stored at `offset` (a range checked against the
// file) to `out`. A file kept open is read by positioned reads, a chunk at a
// time, whatever the size of the range: its pages are never touched through
// the map, which ends the process when the file has shrunk since it was
// mapped; a large range is also copied faster than faulted in page by page
// (one system call per chunk against a fault per page).
template <class T, class Out>
Result<void> append_range(Source& src, std::uint64_t offset, std::uint64_t n, std::vector<Out>& out) {
    if (src.file == nullptr) {
        const auto range = src.bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(n * sizeof(T)));
        prefault(range);
        append_decoded<T, Out>(range.data(), static_cast<std::size_t>(n), out);
        return {};
    }
    constexpr std::uint64_t per_chunk = kChunkBytes / sizeof(T);
    for (std::uint64_t done = 0; done < n;) {
        const std::uint64_t k = std::min(per_chunk, n - done);
        const auto bytes = VORLANT_TRY(src.range(offset + done * sizeof(T), k * sizeof(T)));
        append_decoded<T, Out>(bytes.data(), static_cast<std::size_t>(k), out);
        done += k;
    }
    return {};
}

template <class T, class Out>
Result<heddle::NdArray<Out>> read_whole(const ClassicFile& file, const types::NcVariable& v, Source src) {
    const auto numrecs = file.numrecs;
    constexpr std::uint64_t s = sizeof(T);
    const std::uint64_t file_len = src.bytes.size();
    if (!v.is_record_var) {
        const auto n = VORLANT_TRY(v.checked_num_elements());
        std::uint64_t size = 0, end = 0;
        if (!mul(n, s, size)) {
            return std::unexpected(invalid(fmt::format("variable '{}' size in bytes exceeds platform usize", v.name)));
        }
        if (!add(v.data_offset, size, end)) {
            return std::unexpected(invalid(fmt::format("variable '{}' byte range exceeds platform usize", v.name)));
        }
        if (end > file_len) {
            return std::unexpected(
                invalid(fmt::format("variable '{}' data extends beyond file: offset={}, size={}, file_len={}", v.name,
                                    v.data_offset, size, file_len)));
        }
        std::vector<Out> values;
        vorlant_base::reserve_large(values, static_cast<std::size_t>(n));
        VORLANT_TRY((append_range<T, Out>(src, v.data_offset, n, values)));
        return make_array<Out>(v.shape(), std::move(values));
    }

    const std::uint64_t S = file.record_stride();
    auto shape = v.shape();
    const std::uint64_t R = numrecs;
    shape[0] = R;
    std::uint64_t E = 1, B = 0, total = 0;
    for (std::size_t i = 1; i < shape.size(); ++i) {
        if (!mul(E, shape[i], E)) {
            return std::unexpected(
                invalid(fmt::format("record variable '{}' bytes per record exceed platform usize", v.name)));
        }
    }
    if (!mul(E, s, B)) {
        return std::unexpected(
            invalid(fmt::format("record variable '{}' bytes per record exceed platform usize", v.name)));
    }
    if (!mul(R, E, total)) {
        return std::unexpected(
            invalid(fmt::format("record variable '{}' element count exceeds platform usize", v.name)));
    }
    if (total == 0) return make_array<Out>(std::move(shape), {});
    VORLANT_TRY(check_result_size(total));

    // The first record that does not fit, found before any room is reserved
    // (records lie at increasing offsets, so it is the first failure the
    // record-by-record walk would meet).
    auto record_range = [&](std::uint64_t r, std::uint64_t& start) -> Result<bool> {
        std::uint64_t off = 0, end = 0;
        if (!mul(r, S, off) || !add(off, v.data_offset, off)) {
            return std::unexpected(
                invalid(fmt::format("record variable '{}' byte offset exceeds platform usize", v.name)));
        }
        if (!add(off, B, end)) {
            return std::unexpected(
                invalid(fmt::format("record variable '{}' record range exceeds platform usize", v.name)));
        }
        start = off;
        return end <= file_len;
    };
    std::uint64_t start = 0;
    if (!VORLANT_TRY(record_range(R - 1, start))) {
        std::uint64_t first_bad = 0;
        if (v.data_offset <= file_len && B <= file_len - v.data_offset && S > 0) {
            first_bad = (file_len - v.data_offset - B) / S + 1;
        }
        for (std::uint64_t r = 0; r < first_bad; ++r) VORLANT_TRY(record_range(r, start));  // overflow texts first
        return std::unexpected(invalid(fmt::format("record {} for variable '{}' extends beyond file", first_bad, v.name)));
    }
    std::vector<Out> values;
    vorlant_base::reserve_large(values, static_cast<std::size_t>(total));
    for (std::uint64_t r = 0; r < R; ++r) {
        VORLANT_TRY(record_range(r, start));
        VORLANT_TRY((append_range<T, Out>(src, start, E, values)));
    }
    return make_array<Out>(std::move(shape), std::move(values));
}

}  // namespace

namespace {

// The source of a read of this file's own bytes: the kept file when there
// is one.
Source kept_file_source(const ClassicFile& file, const types::NcVariable& v) {
    const auto* map = file.data.map();
    return Source{file.data.bytes(), map && map->has_descriptor() ? map : nullptr, {}, file.name, v.name};
}

}  // namespace

template <class T>
Result<heddle::NdArray<T>> ClassicFile::read_typed_variable(const types::NcVariable& v,
                                                            std::span<const std::uint8_t> bytes) const {
    return read_whole<T, T>(*this, v, Source{bytes, nullptr, {}, name, v.name});
}


Result<heddle::NdArray<double>> ClassicFile::read_variable_as_f64(std::string_view name) const {
    const auto* v = find(name);
    if (!v) return std::unexpected(Error(Error::VariableNotFound{std::string(name)}));
    return dispatch(v->dtype, [&]<class T>() -> Result<heddle::NdArray<double>> {
        return read_whole<T, double>(*this, *v, kept_file_source(*this, *v));
    });
}

// --- selections and plans --------------------------------------------------------

namespace variable {

Result<ResolvedClassicSelection> resolve_classic_selection(const types::NcVariable& v, const NcSelection& selection,
                                                           std::uint64_t record_count) {
    auto shape = v.shape();
    if (v.is_record_var && !shape.empty()) shape[0] = record_count;
    if (selection.size() != shape.size()) {
        return std::unexpected(invalid(fmt::format("selection has {} dimensions but variable '{}' has {}",
                                                   selection.size(), v.name, shape.size())));
    }
    ResolvedClassicSelection out;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const auto n = shape[i];
        if (const auto* ix = std::get_if<heddle::dataset::Index>(&selection[i])) {
            if (ix->position >= n) {
                return std::unexpected(
                    invalid(fmt::format("index {} out of bounds for dimension {} (size {})", ix->position, i, n)));
            }
            out.dims.emplace_back(ResolvedIndex{ix->position});
            continue;
        }
        const auto& sl = std::get<heddle::dataset::Slice>(selection[i]);
        if (sl.step == 0) return std::unexpected(invalid("slice step cannot be 0"));
        if (sl.start > n) {
            return std::unexpected(
                invalid(fmt::format("slice start {} out of bounds for dimension {} (size {})", sl.start, i, n)));
        }
        const auto e = std::min(sl.end, n);
        const std::uint64_t count = e <= sl.start ? 0 : (e - sl.start - 1) / sl.step + 1;
        out.result_shape.push_back(count);
        if (!mul(out.element_count, count, out.element_count)) {
            return std::unexpected(invalid("classic slice result element count exceeds platform usize"));
        }
        out.dims.emplace_back(ResolvedSlice{sl.start, sl.step, count, sl.start == 0 && e == n && sl.step == 1});
    }
    return out;
}

std::vector<std::uint64_t> selection_result_shape(std::span<const ResolvedClassicDim> dims) {
    std::vector<std::uint64_t> out;
    for (const auto& d : dims) {
        if (const auto* s = std::get_if<ResolvedSlice>(&d)) out.push_back(s->count);
    }
    return out;
}

Result<std::vector<std::uint64_t>> row_major_strides(std::span<const std::uint64_t> shape, std::string_view label) {
    std::vector<std::uint64_t> s(shape.size(), 1);
    for (std::size_t i = shape.size(); i > 1; --i) {
        if (!mul(s[i - 1], shape[i - 1], s[i - 2])) return std::unexpected(Error::overflow(label));
    }
    return s;
}

Result<ContiguousSelectionPlan> build_contiguous_selection_plan(std::span<const std::uint64_t> shape,
                                                                std::span<const ResolvedClassicDim> dims,
                                                                std::uint64_t element_size) {
    ContiguousSelectionPlan p;
    p.strides = VORLANT_TRY(row_major_strides(shape, "classic slice stride"));
    p.outer_dims = dims.size();
    while (p.outer_dims > 0) {
        const auto* s = std::get_if<ResolvedSlice>(&dims[p.outer_dims - 1]);
        if (!s || !s->full_extent) break;
        --p.outer_dims;
    }
    for (std::size_t i = p.outer_dims; i < shape.size(); ++i) {
        if (!mul(p.block_elements, shape[i], p.block_elements)) {
            return std::unexpected(Error::overflow("classic slice contiguous block element count"));
        }
    }
    if (!mul(p.block_elements, element_size, p.block_bytes)) {
        return std::unexpected(Error::overflow("classic slice contiguous block size in bytes"));
    }
    p.dims.assign(dims.begin(), dims.end());
    p.element_size = element_size;
    return p;
}

namespace {

// The logical offset of the last element the plan touches (the selection
// has at least one element).
Result<std::uint64_t> last_logical_offset(const ContiguousSelectionPlan& p) {
    std::uint64_t off = 0;
    for (std::size_t d = 0; d < p.outer_dims; ++d) {
        std::uint64_t coord = 0;
        if (const auto* ix = std::get_if<ResolvedIndex>(&p.dims[d])) {
            coord = ix->position;
        } else {
            const auto& s = std::get<ResolvedSlice>(p.dims[d]);
            if (s.count == 0) return std::uint64_t{0};  // nothing is read at all
            if (!mul(s.count - 1, s.step, coord)) return std::unexpected(Error::overflow("classic slice coordinate"));
            if (!add(s.start, coord, coord)) return std::unexpected(invalid("classic slice coordinate exceeds u64"));
        }
        std::uint64_t term = 0;
        if (!mul(coord, p.strides[d], term)) {
            return std::unexpected(Error::overflow("classic slice logical element offset"));
        }
        if (!add(off, term, off)) return std::unexpected(invalid("classic slice logical element offset exceeds u64"));
    }
    return off;
}

}  // namespace

Result<void> check_last_block(std::span<const std::uint8_t> data, std::string_view name, std::uint64_t base_offset,
                              const ContiguousSelectionPlan& p) {
    const auto logical = VORLANT_TRY(last_logical_offset(p));
    std::uint64_t byte_off = 0, start = 0, end = 0;
    if (!mul(logical, p.element_size, byte_off)) {
        return std::unexpected(Error::overflow("classic slice element byte offset"));
    }
    if (!add(base_offset, byte_off, start)) {
        return std::unexpected(invalid("classic slice byte offset exceeds platform usize"));
    }
    if (!add(start, p.block_bytes, end)) {
        return std::unexpected(invalid("classic slice byte range exceeds platform usize"));
    }
    if (end > data.size()) {
        return std::unexpected(invalid(fmt::format("variable '{}' slice data extends beyond file", name)));
    }
    return {};
}

namespace {

// The selection's values, each block's bytes taken from `block(start,
// size)` after its range has been checked against `data` (the file).
template <class T, class Block>
Result<std::vector<T>> read_selection_blocks(std::span<const std::uint8_t> data, std::string_view name,
                                             std::uint64_t base_offset, const ContiguousSelectionPlan& p,
                                             std::uint64_t expected_count, Block&& block) {
    std::vector<T> out;
    if (expected_count == 0) return out;
    const std::uint64_t es = p.element_size;
    auto block_start = [&](std::uint64_t logical, std::uint64_t& start, std::uint64_t& end) -> Result<void> {
        std::uint64_t byte_off = 0;
        if (!mul(logical, es, byte_off)) return std::unexpected(Error::overflow("classic slice element byte offset"));
        if (!add(base_offset, byte_off, start)) {
            return std::unexpected(invalid("classic slice byte offset exceeds platform usize"));
        }
        if (!add(start, p.block_bytes, end)) {
            return std::unexpected(invalid("classic slice byte range exceeds platform usize"));
        }
        if (end > data.size()) {
            return std::unexpected(invalid(fmt::format("variable '{}' slice data extends beyond file", name)));
        }
        return {};
    };
    // The furthest block first: a selection beyond the file fails before
    // room for it is reserved.
    VORLANT_TRY(check_last_block(data, name, base_offset, p));
    out.reserve(static_cast<std::size_t>(expected_count));

    // Odometer over the outer dimensions: `counter[d]` is the position
    // within the Slice at depth d (Index depths stay at 0).
    const std::size_t depth = p.outer_dims;
    std::vector<std::uint64_t> counter(depth, 0);
    for (std::size_t d = 0; d < depth; ++d) {
        if (const auto* s = std::get_if<ResolvedSlice>(&p.dims[d]); s && s->count == 0) return out;
    }
    while (true) {
        std::uint64_t logical = 0;
        for (std::size_t d = 0; d < depth; ++d) {
            std::uint64_t coord = 0;
            if (const auto* ix = std::get_if<ResolvedIndex>(&p.dims[d])) {
                coord = ix->position;
            } else {
                const auto& s = std::get<ResolvedSlice>(p.dims[d]);
                if (!mul(counter[d], s.step, coord)) return std::unexpected(Error::overflow("classic slice coordinate"));
                if (!add(s.start, coord, coord)) {
                    return std::unexpected(invalid("classic slice coordinate exceeds u64"));
                }
            }
            std::uint64_t term = 0;
            if (!mul(coord, p.strides[d], term)) {
                return std::unexpected(Error::overflow("classic slice logical element offset"));
            }
            if (!add(logical, term, logical)) {
                return std::unexpected(invalid("classic slice logical element offset exceeds u64"));
            }
        }
        std::uint64_t start = 0, end = 0;
        VORLANT_TRY(block_start(logical, start, end));
        const auto bytes = VORLANT_TRY(block(start, p.block_bytes));
        const auto vals = VORLANT_TRY(data::NcReadType<T>::decode_bulk_be(bytes, p.block_elements));
        out.insert(out.end(), vals.begin(), vals.end());
        // Advance the innermost Slice depth; carry outwards.
        std::size_t d = depth;
        while (d > 0) {
            --d;
            if (const auto* s = std::get_if<ResolvedSlice>(&p.dims[d])) {
                if (++counter[d] < s->count) break;
                counter[d] = 0;
            }
            if (d == 0) return out;
        }
        if (depth == 0) return out;
    }
}

}  // namespace

template <class T>
Result<std::vector<T>> read_contiguous_selection_values_with_plan(std::span<const std::uint8_t> data,
                                                                  std::string_view name, std::uint64_t base_offset,
                                                                  const ContiguousSelectionPlan& p,
                                                                  std::uint64_t expected_count) {
    return read_selection_blocks<T>(data, name, base_offset, p, expected_count,
                                    [&](std::uint64_t start, std::uint64_t size) -> Result<std::span<const std::uint8_t>> {
                                        return data.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(size));
                                    });
}

}  // namespace variable

// --- slice reads --------------------------------------------------------------------

template <class T>
Result<heddle::NdArray<T>> ClassicFile::read_typed_variable_slice(const types::NcVariable& v,
                                                                  const NcSelection& selection) const {
    using namespace variable;
    const auto bytes = data.bytes();
    // Blocks of a kept file are copied by positioned reads (see append_range).
    Source src = kept_file_source(*this, v);
    const auto block = [&](std::uint64_t start, std::uint64_t size) { return src.range(start, size); };
    const auto resolved = VORLANT_TRY(resolve_classic_selection(v, selection, v.is_record_var ? numrecs : 0));
    if (!v.is_record_var) {
        const auto shape = v.shape();
        const auto plan = VORLANT_TRY(build_contiguous_selection_plan(shape, resolved.dims, sizeof(T)));
        auto values = VORLANT_TRY(read_selection_blocks<T>(bytes, v.name, v.data_offset, plan, resolved.element_count,
                                                           block));
        return make_array<T>(resolved.result_shape, std::move(values));
    }
    // One plan for the dimensions after the record dimension, reused for
    // every selected record.
    const auto full_shape = v.shape();
    const std::vector<std::uint64_t> rec_shape(full_shape.begin() + 1, full_shape.end());
    const std::span<const ResolvedClassicDim> rec_dims(resolved.dims.begin() + 1, resolved.dims.end());
    const auto rec_result = selection_result_shape(rec_dims);
    std::uint64_t rec_count = 1;
    for (const auto c : rec_result) {
        if (!mul(rec_count, c, rec_count)) {
            return std::unexpected(invalid("classic slice result element count exceeds platform usize"));
        }
    }
    const auto plan = VORLANT_TRY(build_contiguous_selection_plan(rec_shape, rec_dims, sizeof(T)));
    const std::uint64_t stride = record_stride();
    std::uint64_t first = 0, step = 1, nrec = 1;
    if (const auto* ix = std::get_if<ResolvedIndex>(&resolved.dims[0])) {
        first = ix->position;
    } else {
        const auto& s = std::get<ResolvedSlice>(resolved.dims[0]);
        first = s.start;
        step = s.step;
        nrec = s.count;
    }
    std::vector<T> out;
    if (resolved.element_count == 0) return make_array<T>(resolved.result_shape, std::move(out));
    VORLANT_TRY(check_result_size(resolved.element_count));
    auto record_offset = [&](std::uint64_t j, std::uint64_t& off) -> Result<void> {
        std::uint64_t rec = 0;
        if (!mul(j, step, rec)) return std::unexpected(Error::overflow("classic record slice coordinate"));
        if (!add(first, rec, rec)) return std::unexpected(invalid("classic record slice coordinate exceeds u64"));
        if (!mul(rec, stride, off) || !add(v.data_offset, off, off)) {
            return std::unexpected(invalid("classic record byte offset exceeds platform usize"));
        }
        return {};
    };
    {
        // The last selected record is checked against the file first.
        std::uint64_t off = 0;
        VORLANT_TRY(record_offset(nrec - 1, off));
        VORLANT_TRY(check_last_block(bytes, v.name, off, plan));
    }
    out.reserve(static_cast<std::size_t>(resolved.element_count));
    for (std::uint64_t j = 0; j < nrec; ++j) {
        std::uint64_t off = 0;
        VORLANT_TRY(record_offset(j, off));
        const auto vals = VORLANT_TRY(read_selection_blocks<T>(bytes, v.name, off, plan, rec_count, block));
        out.insert(out.end(), vals.begin(), vals.end());
    }
    return make_array<T>(resolved.result_shape, std::move(out));
}

Result<heddle::NdArray<double>> ClassicFile::read_variable_slice_as_f64(std::string_view name,
                                                                        const NcSelection& selection) const {
    const auto* v = find(name);
    if (!v) return std::unexpected(Error(Error::VariableNotFound{std::string(name)}));
    return dispatch(v->dtype, [&]<class T>() -> Result<heddle::NdArray<double>> {
        return widen(VORLANT_TRY(read_typed_variable_slice<T>(*v, selection)));
    });
}

#define NERRIT_CLASSIC_INSTANTIATE(T)                                                                              \
    template Result<heddle::NdArray<T>> ClassicFile::read_typed_variable<T>(const types::NcVariable&,             \
                                                                            std::span<const std::uint8_t>) const;  \
    template Result<heddle::NdArray<T>> ClassicFile::read_typed_variable_slice<T>(const types::NcVariable&,       \
                                                                                  const NcSelection&) const;       \
    template Result<std::vector<T>> variable::read_contiguous_selection_values_with_plan<T>(                      \
        std::span<const std::uint8_t>, std::string_view, std::uint64_t, const variable::ContiguousSelectionPlan&, \
        std::uint64_t);
NERRIT_CLASSIC_INSTANTIATE(std::int8_t)
NERRIT_CLASSIC_INSTANTIATE(std::uint8_t)
NERRIT_CLASSIC_INSTANTIATE(std::int16_t)
NERRIT_CLASSIC_INSTANTIATE(std::uint16_t)
NERRIT_CLASSIC_INSTANTIATE(std::int32_t)
NERRIT_CLASSIC_INSTANTIATE(std::uint32_t)
NERRIT_CLASSIC_INSTANTIATE(std::int64_t)
NERRIT_CLASSIC_INSTANTIATE(std::uint64_t)
NERRIT_CLASSIC_INSTANTIATE(float)
NERRIT_CLASSIC_INSTANTIATE(double)

}  // namespace nerrit::classic
