/*
 * Opens NetCDF files and serves their metadata and their data as doubles. An open file holds the
 * NetCDF view and, where the same data also open as HDF5, a second direct handle. Both ways of
 * opening end in finish, which infers lengths for root dimensions the view reports as 0; lookups
 * then apply these overrides to the dimensions they hand out. Whole-array reads through File try
 * the view first and fall back to the direct handle, while first-record reads use that handle only
 * for variables the view does not list or through the whole-array path.
 */
#include "talvex/talvex.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "heddle/group.hpp"
#include "heddle/storage.hpp"
#include "vorlant_base/overload.hpp"

namespace talvex {

namespace {

nerrit::Error io_error(int err) { return nerrit::Error::io(std::error_code(err, std::system_category())); }

heddle::OpenOptions direct_options() {
    heddle::OpenOptions o;
    // The direct handle gets a fixed cache of 64 MiB whatever the caller's options say. The filter
    // registry is left at its default, so this handle can decode data that a view opened with a
    // reduced registry cannot.
    o.chunk_cache_bytes = 67108864;
    o.chunk_cache_slots = 521;
    return o;
}

// Closes a descriptor on every way out.
struct Fd {
    // Owned by this object, with -1 for none. Copying an Fd would close the same descriptor twice.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

nerrit::NcOpenOptions default_open_options() { return nerrit::NcOpenOptions{}; }

std::string Error::message() const {
    return std::visit(vorlant_base::Overload{
                          [](const Netcdf& e) { return fmt::format("NetCDF read error: {}", e.error.message()); },
                          [](const Hdf5& e) { return fmt::format("HDF5 read error: {}", e.text); },
                          [](const VariableNotFound& e) { return fmt::format("variable not found: {}", e.name); },
                          [](const DimensionTooLarge& e) {
                              return fmt::format("dimension size for {} exceeds usize: {}", e.name, e.size);
                          },
                      },
                      value);
}

// The pointer refers into this Error and is valid only as long as it lives. The other alternatives
// carry no reader error and give null.
const nerrit::Error* Error::source() const noexcept {
    if (const auto* e = get_if<Netcdf>()) return &e->error;
    return nullptr;
}

DataArray DataArray::from_array(heddle::NdArray<double>&& array) {
    DataArray out;
    // The shape is copied first, because into_vec consumes the array.
    out.shape = array.shape();
    out.values = std::move(array).into_vec();
    return out;
}

// --- attributes and dimensions --------------------------------------------------

std::optional<double> AttributeValue::as_f64() const {
    return std::visit(
        [](const auto& v) -> std::optional<double> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<std::string>>) {
                // Text is not parsed: the string "1.5" has no numeric value here.
                return std::nullopt;
            } else {
                if (v.empty()) return std::nullopt;
                return static_cast<double>(v.front());
            }
        },
        value);
}

// Unlike as_f64, an empty numeric list gives an empty vector and not nullopt, so callers must
// check the size before indexing.
std::optional<std::vector<double>> AttributeValue::as_f64_vec() const {
    return std::visit(
        [](const auto& v) -> std::optional<std::vector<double>> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<std::string>>) {
                return std::nullopt;
            } else {
                std::vector<double> out;
                out.reserve(v.size());
                for (const auto x : v) out.push_back(static_cast<double>(x));
                return out;
            }
        },
        value);
}

// A list holding exactly one string counts as text; a longer list does not. The view points into
// this attribute, which must outlive it.
std::optional<std::string_view> Attribute::as_string() const {
    if (const auto* s = std::get_if<std::string>(&value.value)) return std::string_view(*s);
    if (const auto* v = std::get_if<std::vector<std::string>>(&value.value); v && v->size() == 1) {
        return std::string_view(v->front());
    }
    return std::nullopt;
}

Result<Dimension> Dimension::try_from(const nerrit::types::NcDimension& d, const DimensionOverrides& overrides) {
    Dimension out;
    out.name = d.name;
    out.is_unlimited = d.is_unlimited;
    // An override replaces the reported size without looking at it, so the range check below
    // applies only to sizes taken from the file.
    if (const auto it = overrides.find(d.name); it != overrides.end()) {
        out.size = it->second;
    } else {
        if (d.size > SIZE_MAX) return std::unexpected(Error(Error::DimensionTooLarge{d.name, d.size}));
        out.size = static_cast<std::size_t>(d.size);
    }
    return out;
}

// One dimension that cannot be converted fails the whole variable. The variable shares ownership
// of the reader, so it can still read after its File is gone; the overrides are used up here and
// not kept.
Result<Variable> Variable::try_from_reader(std::shared_ptr<const nerrit::NcFile> reader,
                                           std::shared_ptr<const DimensionOverrides> overrides,
                                           const nerrit::types::NcVariable& v) {
    Variable out;
    out.name = v.name;
    for (const auto& d : v.dimensions) out.dimensions.push_back(VORLANT_TRY(Dimension::try_from(d, *overrides)));
    for (const auto& a : v.attributes) out.attributes.push_back({a.name, AttributeValue::from(a.value)});
    out.reader = std::move(reader);
    // The type's index within the NetCDF types, which signed_bits in the packing code switches on;
    // the two must agree.
    out.data_type = static_cast<std::uint8_t>(v.dtype.kind());
    return out;
}

// Names are compared exactly, case included, and the first match wins. The pointer refers into
// `attributes`, so changing that vector or destroying the variable invalidates it.
const Attribute* Variable::attribute(std::string_view name) const {
    for (const auto& a : attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

namespace {

Result<heddle::NdArray<double>> read_whole(const nerrit::NcFile& reader, std::string_view name) {
    // A null classic() means the file is NetCDF-4, so exactly one of the two readers is used.
    auto r = reader.classic() ? reader.classic()->read_variable_as_f64(name)
                              : reader.nc4()->read_variable_as_f64(name);
    if (!r) return std::unexpected(Error(std::move(r).error()));
    return std::move(*r);
}

}  // namespace

// Reads through the view alone, with no fallback to the direct handle, so it can fail where
// File::read_array_f64 succeeds.
Result<std::vector<double>> Variable::values_f64() const {
    return DataArray::from_array(VORLANT_TRY(read_whole(*reader, name))).values;
}

// --- opening ------------------------------------------------------------------------

DimensionOverrides infer_dimension_overrides(const nerrit::NcFile& reader) {
    DimensionOverrides out;
    const nerrit::types::NcGroup* root = nullptr;
    if (const auto* c = reader.classic()) {
        root = &c->root_group;
    } else {
        auto r = reader.nc4()->root_metadata();
        // Unreadable root metadata is not an error here: no override is made and the reported
        // sizes stand.
        if (!r) return out;
        root = &r->get();
    }
    const auto is_text = [](const nerrit::types::NcVariable& v) {
        return v.dtype.is<nerrit::types::NcType::Char>() || v.dtype.is<nerrit::types::NcType::String>();
    };
    const auto read = [&](const nerrit::types::NcVariable& v) -> std::optional<heddle::NdArray<double>> {
        auto r = reader.classic() ? reader.classic()->read_variable_as_f64(v.name)
                                  : reader.nc4()->read_variable_as_f64(v.name);
        if (!r) return std::nullopt;
        return std::move(*r);
    };
    for (const auto& dim : root->dimensions) {
        // Only a reported length of 0 is in doubt. A dimension for which no read finds a positive
        // extent gets no entry and stays 0.
        if (dim.size != 0) continue;
        const auto& d = dim.name;
        const nerrit::types::NcVariable* coord = nullptr;
        for (const auto& v : root->variables) {
            // The coordinate variable has the dimension's name and that dimension alone, so the
            // length of its data is the length sought. Text is excluded because it cannot be read
            // as doubles.
            if (v.name == d && v.dimensions.size() == 1 && v.dimensions[0].name == d && !is_text(v)) {
                coord = &v;
                break;
            }
        }
        if (coord) {
            // A failed or empty read falls through to the other variables that use the dimension.
            if (const auto a = read(*coord); a && a->ndim() >= 1 && a->shape()[0] != 0) {
                out.insert_or_assign(d, a->shape()[0]);
                continue;
            }
        }
        struct Candidate {
            const nerrit::types::NcVariable* v;
            // Position of the sought dimension within v's dimensions.
            std::size_t j;
            // Product of v's other extents, that is, the number of values per step along the
            // sought dimension.
            std::uint64_t weight;
        };
        std::vector<Candidate> cands;
        for (const auto& v : root->variables) {
            if (v.name == d || is_text(v)) continue;
            const auto it = std::ranges::find(v.dimensions, d, &nerrit::types::NcDimension::name);
            if (it == v.dimensions.end()) continue;
            const auto j = static_cast<std::size_t>(it - v.dimensions.begin());
            std::uint64_t w = 1;
            for (std::size_t k = 0; k < v.dimensions.size(); ++k) {
                if (k == j) continue;
                // An extent of 0 counts as 1, so another dimension of unknown length does not wipe
                // out the product. For time (0), lat (10), lon (20) the weight along time is 200.
                const auto s = std::max<std::uint64_t>(v.dimensions[k].size, 1);
                // On overflow the weight sticks at the maximum, which sorts the variable last
                // instead of letting a wrapped product look small.
                if (__builtin_mul_overflow(w, s, &w)) w = UINT64_MAX;
            }
            cands.push_back({&v, j, w});
        }
        // Each try reads a whole variable, so the lightest go first. The stable sort keeps the
        // file's order among equal weights, which makes the choice repeatable.
        std::ranges::stable_sort(cands, {}, &Candidate::weight);
        for (const auto& c : cands) {
            // The first candidate with a nonzero extent decides, and heavier ones are not read.
            // The rank check guards the index into the shape.
            if (const auto a = read(*c.v); a && a->ndim() > c.j && a->shape()[c.j] != 0) {
                out.insert_or_assign(d, a->shape()[c.j]);
                break;
            }
        }
    }
    return out;
}

namespace {

Result<File> finish(nerrit::NcFile&& nc, std::shared_ptr<const heddle::Hdf5File> direct, std::optional<std::string> path) {
    File f;
    auto reader = std::make_shared<const nerrit::NcFile>(std::move(nc));
    // Inference needs the reader, so it runs before the pointer is moved into the File.
    f.dimension_overrides = std::make_shared<const DimensionOverrides>(infer_dimension_overrides(*reader));
    f.reader = std::move(reader);
    f.hdf5 = std::move(direct);
    f.path = std::move(path);
    return f;
}

}  // namespace

Result<File> File::open_with_options(const std::string& path, nerrit::NcOpenOptions options) {
    std::array<std::uint8_t, 8> head{};
    std::size_t have = 0;
    {
        Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (fd.fd < 0) return std::unexpected(Error(io_error(errno)));
        // read may return fewer bytes than asked, so it is repeated until 8 bytes or the end of
        // the file. A shorter file is no error yet: the sniffer gets the count in `have`.
        while (have < head.size()) {
            const auto n = ::read(fd.fd, head.data() + have, head.size() - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                // The error is built from errno before the return destroys fd, whose close could
                // overwrite it.
                return std::unexpected(Error(io_error(errno)));
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
    }
    auto sniffed = nerrit::sniff_format(head, have);
    if (!sniffed) return std::unexpected(Error(std::move(sniffed).error()));
    std::optional<nerrit::NcFile> nc;
    if (*sniffed != nerrit::NcFormat::Nc4) {
        // The file stays open beside the map: whole variables are copied
        // from it by positioned reads.
        auto map = heddle::storage::MemoryMap::open_with_descriptor(path);
        if (!map) {
            const auto& e = map.error();
            // A mapping error without a system code is reported as EIO, since the I/O error needs
            // some code.
            const auto code = e.io_source().value_or(std::error_code(EIO, std::system_category()));
            return std::unexpected(Error(nerrit::Error(nerrit::Error::Io{code, e.message()})));
        }
        auto file = nerrit::classic::ClassicFile::from_mmap(std::move(*map), *sniffed, path);
        if (!file) return std::unexpected(Error(std::move(file).error()));
        // Alternative 0 of Inner holds the classic reader and alternative 1, used below, the
        // NetCDF-4 one.
        nc.emplace(nerrit::NcFile{nerrit::NcFile::Inner(std::in_place_index<0>, std::move(*file)), *sniffed});
    } else {
        heddle::OpenOptions h;
        h.chunk_cache_bytes = static_cast<std::size_t>(options.chunk_cache_bytes);
        h.chunk_cache_slots = static_cast<std::size_t>(options.chunk_cache_slots);
        h.filter_registry = std::move(options.filter_registry);
        auto hdf5 = heddle::Hdf5File::open_with_options(path, std::move(h));
        if (!hdf5) return std::unexpected(Error(nerrit::Error(std::move(hdf5).error())));
        nerrit::nc4::Nc4File file(std::move(*hdf5), options.metadata_mode);
        // Must be asked before `file` is moved into the NcFile on the next step.
        const auto fmt = file.is_classic_model() ? nerrit::NcFormat::Nc4Classic : nerrit::NcFormat::Nc4;
        nc.emplace(nerrit::NcFile{nerrit::NcFile::Inner(std::in_place_index<1>, std::move(file)), fmt});
    }
    std::shared_ptr<const heddle::Hdf5File> direct;
    // A second, independent open of the same path. Its failure is ignored, as it is normal for a
    // classic file: hdf5 stays null and reads have no fallback.
    if (auto d = heddle::Hdf5File::open_with_options(path, direct_options())) {
        direct = std::make_shared<const heddle::Hdf5File>(std::move(*d));
    }
    return finish(std::move(*nc), std::move(direct), path);
}

Result<File> File::from_bytes_with_options(std::span<const std::uint8_t> bytes, nerrit::NcOpenOptions options) {
    auto nc = nerrit::NcFile::from_bytes_with_options(bytes, std::move(options));
    if (!nc) return std::unexpected(Error(std::move(nc).error()));
    std::shared_ptr<const heddle::Hdf5File> direct;
    // The direct handle gets its own copy of the bytes, so it does not depend on the caller's
    // buffer.
    if (auto d = heddle::Hdf5File::from_vec_with_options(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                         direct_options())) {
        direct = std::make_shared<const heddle::Hdf5File>(std::move(*d));
    }
    return finish(std::move(*nc), std::move(direct), std::nullopt);
}

// --- lookups ----------------------------------------------------------------------

std::optional<Variable> File::variable(std::string_view name) const {
    auto v = reader->variable(name);
    if (!v) return std::nullopt;
    auto h = Variable::try_from_reader(reader, dimension_overrides, v->get());
    // A variable that exists but cannot be converted looks the same to the caller as one that is
    // missing.
    if (!h) return std::nullopt;
    return std::move(*h);
}

std::optional<Attribute> File::attribute(std::string_view name) const {
    auto a = reader->global_attribute(name);
    if (!a) return std::nullopt;
    return Attribute{a->get().name, AttributeValue::from(a->get().value)};
}

std::optional<Dimension> File::dimension(std::string_view name) const {
    auto d = reader->dimension(name);
    if (!d) return std::nullopt;
    // Applies the same overrides as Variable does, so a dimension has one size whether looked up
    // here or through a variable.
    auto out = Dimension::try_from(d->get(), *dimension_overrides);
    if (!out) return std::nullopt;
    return std::move(*out);
}

// --- reads ---------------------------------------------------------------------------

namespace {

namespace dt = heddle::messages::datatype;

template <class T>
heddle::Result<heddle::NdArray<T>> attempt(const heddle::dataset::Dataset& ds,
                                           const std::optional<heddle::dataset::Selection>& sel) {
    return sel ? ds.read_slice<T>(*sel) : ds.read_array<T>();
}

// Precondition: r holds a value, as it is dereferenced unchecked. Doubles are moved through; the
// float and the integers of up to 32 bits used here convert exactly.
template <class T>
Result<DataArray> convert(heddle::Result<heddle::NdArray<T>>&& r) {
    if constexpr (std::is_same_v<T, double>) {
        return DataArray::from_array(std::move(*r));
    } else {
        return DataArray::from_array(r->map([](T v) { return static_cast<double>(v); }));
    }
}

// The rank must be at least 1, because the leading index is added regardless. An index drops its
// dimension while a slice keeps it: shape 3, 6, 7 selects a result of shape 6, 7.
heddle::dataset::Selection first_record_selection(std::size_t rank) {
    heddle::dataset::Selection s;
    s.emplace_back(heddle::dataset::Index{0});
    for (std::size_t i = 1; i < rank; ++i) s.emplace_back(heddle::dataset::Slice{0, heddle::dataset::kToEnd, 1});
    return s;
}

}  // namespace

// Takes 4- and 8-byte floats and integers of 1, 2 or 4 bytes. Other types, 64-bit integers among
// them, end in an error and are not converted with loss.
Result<DataArray> read_hdf5_dataset_as_f64(const heddle::dataset::Dataset& ds,
                                           const std::optional<heddle::dataset::Selection>& selection) {
    // The HDF5 reader does not compare the sign of integers, so the element
    // type is chosen here from class, size and sign, and only that one read
    // runs (not up to eight decodes of the same data).
    int kind = -1;  // index into the order f64, f32, i32, i16, u32, u16, u8, i8
    if (const auto* f = ds.datatype.get_if<dt::FloatingPoint>()) {
        kind = f->size == 8 ? 0 : f->size == 4 ? 1 : -1;
    } else if (const auto* x = ds.datatype.get_if<dt::FixedPoint>()) {
        if (x->signed_) {
            kind = x->size == 4 ? 2 : x->size == 2 ? 3 : x->size == 1 ? 7 : -1;
        } else {
            kind = x->size == 4 ? 4 : x->size == 2 ? 5 : x->size == 1 ? 6 : -1;
        }
    }
    // Set only when a matching element type was found and its read failed, which tells that case
    // apart from a datatype with no match.
    std::optional<std::string> matched_error;
    auto run = [&]<class T>() -> std::optional<Result<DataArray>> {
        auto r = attempt<T>(ds, selection);
        if (r) return convert<T>(std::move(r));
        matched_error = r.error().message();
        return std::nullopt;
    };
    std::optional<Result<DataArray>> ok;
    switch (kind) {
        case 0: ok = run.template operator()<double>(); break;
        case 1: ok = run.template operator()<float>(); break;
        case 2: ok = run.template operator()<std::int32_t>(); break;
        case 3: ok = run.template operator()<std::int16_t>(); break;
        case 4: ok = run.template operator()<std::uint32_t>(); break;
        case 5: ok = run.template operator()<std::uint16_t>(); break;
        case 6: ok = run.template operator()<std::uint8_t>(); break;
        case 7: ok = run.template operator()<std::int8_t>(); break;
        default: break;
    }
    if (ok) return std::move(*ok);
    // The read of the matching element type failed: its own cause (a
    // damaged chunk, a filter, a selection out of bounds), not a type
    // mismatch of some other element type.
    if (matched_error) return std::unexpected(Error(Error::Hdf5{*matched_error}));
    // No element type takes the datatype: the unsigned 8-bit attempt's type
    // mismatch names it.
    auto u8 = attempt<std::uint8_t>(ds, selection);
    if (!u8) return std::unexpected(Error(Error::Hdf5{u8.error().message()}));
    // Reached only if the unsigned 8-bit attempt succeeds after all; its data are discarded,
    // because the type was not recognised.
    return std::unexpected(Error(Error::Hdf5{"unreadable dataset"}));
}

// Falls back to the direct handle when the view cannot read the variable, for instance for lack of
// a filter. If the fallback fails at any step, the view's first error is returned, not the later
// one.
Result<DataArray> File::read_array_f64(std::string_view name) const {
    auto first = read_whole(*reader, name);
    if (first) return DataArray::from_array(std::move(*first));
    if (!hdf5) return std::unexpected(std::move(first).error());
    auto ds = nerrit::nc4::open_variable_dataset(*hdf5, name);
    if (!ds) return std::unexpected(std::move(first).error());
    auto direct = read_hdf5_dataset_as_f64(*ds, std::nullopt);
    if (direct) return std::move(*direct);
    return std::unexpected(std::move(first).error());
}

// For rank 3 and up, reads index 0 of the leading dimension and drops that dimension; lower ranks
// are read whole, so a 6 by 7 grid keeps its shape.
Result<DataArray> File::read_array_f64_first_record_or_all(std::string_view name) const {
    if (auto v = reader->variable(name)) {
        const auto rank = v->get().dimensions.size();
        if (rank < 3) return read_array_f64(name);
        const auto sel = first_record_selection(rank);
        // Once the view lists the variable, a failed slice is returned as it is; the direct handle
        // is not tried.
        auto r = reader->classic() ? reader->classic()->read_variable_slice_as_f64(name, sel)
                                   : reader->nc4()->read_variable_slice_as_f64(name, sel);
        if (!r) return std::unexpected(Error(std::move(r).error()));
        return DataArray::from_array(std::move(*r));
    }
    if (!hdf5) return std::unexpected(Error(Error::VariableNotFound{std::string(name)}));
    auto ds = nerrit::nc4::open_variable_dataset(*hdf5, name);
    // Whatever stopped the dataset from opening, the caller sees "variable not found".
    if (!ds) return std::unexpected(Error(Error::VariableNotFound{std::string(name)}));
    // The view has no record of this variable, so the rank comes from the dataset's own dataspace.
    const auto rank = ds->dataspace.dims.size();
    if (rank >= 3) return read_hdf5_dataset_as_f64(*ds, first_record_selection(rank));
    return read_hdf5_dataset_as_f64(*ds, std::nullopt);
}

}  // namespace talvex
