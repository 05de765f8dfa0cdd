// The direct HDF5 road of the scaled GOES reads: one HDF5 handle per read,
// packing attributes from the dataset's own attribute messages.

#include <cctype>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "heddle/attribute_api.hpp"
#include "heddle/dataset.hpp"
#include "heddle/file.hpp"
#include "heddle/selection.hpp"
#include "netcdf_internal.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_products/satellite/netcdf.hpp"

namespace vorlant_products::satellite::netcdf {
namespace {

namespace dt = heddle::messages::datatype;

SatelliteError hdf5_error(const heddle::Error& e) { return {SatelliteError::Kind::Hdf5, e.message()}; }
SatelliteError invalid(std::string text) { return {SatelliteError::Kind::InvalidData, std::move(text)}; }

// Returns the first attribute message whose name is equal, case included. An absent name gives
// nothing, which callers take as a normal case and not as an error.
std::optional<heddle::attribute_api::Attribute> find_attribute(const heddle::dataset::Dataset& dataset,
                                                               const std::string& name) {
    for (const auto& message : dataset.attribute_messages) {
        if (message.name == name) {
            return heddle::dataset::attribute_from_message_storage(message, *dataset.context);
        }
    }
    return std::nullopt;
}

// The element type a stored numeric type is read as.
enum class Elem : std::uint8_t { I8, U8, I16, U16, I32, U32, I64, U64, F32, F64 };

// Gives nothing when no branch fits, such as a 2-byte float or a string, and callers turn that
// into the unsupported error. as_unsigned matters for signed integers only: a signed 2-byte type
// gives I16 without it and U16 with it, while floats ignore it.
std::optional<Elem> element_of(const dt::Datatype& type, bool as_unsigned) {
    if (const auto* f = type.get_if<dt::FixedPoint>()) {
        const bool s = f->signed_ && !as_unsigned;
        switch (f->size) {
            case 1: return s ? Elem::I8 : Elem::U8;
            case 2: return s ? Elem::I16 : Elem::U16;
            case 4: return s ? Elem::I32 : Elem::U32;
            case 8: return s ? Elem::I64 : Elem::U64;
            default: return std::nullopt;
        }
    }
    if (const auto* f = type.get_if<dt::FloatingPoint>()) {
        if (f->size == 4) return Elem::F32;
        if (f->size == 8) return Elem::F64;
    }
    return std::nullopt;
}

// Calls f with the C++ type of the element type.
template <class F>
decltype(auto) with_element(Elem elem, F&& f) {
    // Each call of f must return the same type, because decltype(auto) deduces one return type for
    // them all. F64 leaves the switch for the last return, so no path ends without a value.
    switch (elem) {
        case Elem::I8: return f(std::type_identity<std::int8_t>{});
        case Elem::U8: return f(std::type_identity<std::uint8_t>{});
        case Elem::I16: return f(std::type_identity<std::int16_t>{});
        case Elem::U16: return f(std::type_identity<std::uint16_t>{});
        case Elem::I32: return f(std::type_identity<std::int32_t>{});
        case Elem::U32: return f(std::type_identity<std::uint32_t>{});
        case Elem::I64: return f(std::type_identity<std::int64_t>{});
        case Elem::U64: return f(std::type_identity<std::uint64_t>{});
        case Elem::F32: return f(std::type_identity<float>{});
        case Elem::F64: break;
    }
    return f(std::type_identity<double>{});
}

SatelliteError unsupported(const heddle::dataset::Dataset& dataset) {
    return invalid(
        fmt::format("unsupported HDF5 numeric dataset type for {}: {}", dataset.name, dt::structural_text(dataset.datatype)));
}

// Integers of up to 32 bits and floats keep their exact value as doubles. A 64-bit integer above
// 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
template <class T>
std::vector<double> widen(const heddle::NdArray<T>& array) {
    const auto values = array.values();
    std::vector<double> out;
    out.reserve(values.size());
    for (const T v : values) out.push_back(static_cast<double>(v));
    return out;
}

// Reads with `read` (whole or slice) as the element type, widened to f64,
// with the shape of what was read.
template <class Read>
SatResult<std::pair<std::vector<double>, std::vector<std::size_t>>> read_as_f64(
    const heddle::dataset::Dataset& dataset, bool as_unsigned, Read&& read) {
    const auto elem = element_of(dataset.datatype, as_unsigned);
    if (!elem) return vorlant_base::fail(unsupported(dataset));
    // The return type is spelled out because the body returns both a failure and a pair, which
    // could not be deduced as one type.
    auto run = [&]<class T>(std::type_identity<T>) -> SatResult<std::pair<std::vector<double>, std::vector<std::size_t>>> {
        auto array = read(std::type_identity<T>{});
        if (!array) return vorlant_base::fail(hdf5_error(array.error()));
        return std::pair{widen(*array), array->shape()};
    };
    return with_element(*elem, run);
}

// Keeps the file beside the dataset found in it, so the file object lives through the reads.
// Members are destroyed in reverse order, the dataset before the file, so file stays declared
// first.
struct OpenDataset {
    heddle::Hdf5File file;
    heddle::dataset::Dataset dataset;
};

// Follows the chain of source errors to its end, since the not-found error may be wrapped in
// another one. A missing group on the way counts like a missing dataset.
bool is_not_found(const heddle::Error& e) {
    if (e.is<heddle::error::Error::DatasetNotFound>() || e.is<heddle::error::Error::GroupNotFound>()) return true;
    const heddle::Error* inner = e.source();
    return inner != nullptr && is_not_found(*inner);
}

// missing is written only when the lookup in an opened file fails, and is true when the name is
// not there. A file that cannot be opened, or a success, leaves it as it was, so the caller must
// initialise it.
SatResult<OpenDataset> open_dataset(const std::string& path, const std::string& name, bool* missing = nullptr) {
    heddle::OpenOptions options;
    options.chunk_cache_bytes = 67108864;
    options.chunk_cache_slots = 521;
    auto file = heddle::Hdf5File::open_with_options(path, std::move(options));
    if (!file) return vorlant_base::fail(hdf5_error(file.error()));
    auto dataset = file->dataset(name);
    if (!dataset) {
        if (missing != nullptr) *missing = is_not_found(dataset.error());
        return vorlant_base::fail(hdf5_error(dataset.error()));
    }
    return OpenDataset{std::move(*file), std::move(*dataset)};
}

Packing packing_of(const heddle::dataset::Dataset& dataset) { return talvex::packing_of(dataset); }

// An absent units attribute and one that cannot be read as a string give the same empty result, so
// units do not make a read fail.
std::optional<std::string> units_of(const heddle::dataset::Dataset& dataset) {
    const auto attr = find_attribute(dataset, "units");
    if (!attr) return std::nullopt;
    auto text = attr->read_string();
    if (!text) return std::nullopt;
    return std::move(*text);
}

// One packed value unpacked and rounded to f32.
inline float scale_one(double v, const Packing& p) { return static_cast<float>(p.unpack(v)); }

}  // namespace

namespace detail {

// Reads the data as its own element type T and turns each value into a float, with no double array
// between. The packing also chooses T through unsigned_ints, so the type read and the unpacking
// must use the same p.
SatResult<Unpacked> unpack_dataset(const heddle::dataset::Dataset& dataset, const Packing& p,
                                   const std::optional<heddle::dataset::Selection>& selection) {
    const auto elem = element_of(dataset.datatype, p.unsigned_ints);
    if (!elem) return vorlant_base::fail(unsupported(dataset));
    auto run = [&]<class T>(std::type_identity<T>) -> SatResult<Unpacked> {
        auto array = selection ? dataset.read_slice<T>(*selection) : dataset.read_array<T>();
        if (!array) return vorlant_base::fail(hdf5_error(array.error()));
        const auto values = array->values();
        Unpacked out;
        out.shape = array->shape();
        vorlant_base::reserve_large(out.values, values.size());
        out.values.resize(values.size());
        float* to = out.values.data();
        const auto one = [&](T v) { return scale_one(static_cast<double>(v), p); };
        // This has to be if constexpr: make_unsigned_t does not accept float, and for a 64-bit T
        // the shift by 64 is no valid constant.
        if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
            // Every 8- or 16-bit value unpacked once: a full disk holds 29
            // million values of at most 65 536 kinds.
            constexpr std::size_t kinds = std::size_t{1} << (8 * sizeof(T));
            // The table costs one unpack per kind, so it is built only above four values per kind:
            // more than 1024 values for 8 bits, more than 262144 for 16. A 512 by 512 window of
            // 16-bit values has exactly 262144 and still takes the plain loop.
            if (values.size() > 4 * kinds) {
                using U = std::make_unsigned_t<T>;
                std::vector<float> table(kinds);
                // The index is the value's bit pattern taken as unsigned, since a negative value
                // cannot index the table. For int16_t, slot 65535 holds the unpacked -1, and the
                // next loop turns a stored -1 into 65535 again; both loops must use the same cast.
                for (std::size_t k = 0; k < kinds; ++k) table[k] = one(static_cast<T>(static_cast<U>(k)));
                for (std::size_t i = 0; i < values.size(); ++i) to[i] = table[static_cast<U>(values[i])];
                return out;
            }
        }
        for (std::size_t i = 0; i < values.size(); ++i) to[i] = one(values[i]);
        return out;
    };
    return with_element(*elem, run);
}

}  // namespace detail

// Only these four parts of the Packing are set and the others keep their defaults. Moving raw on
// avoids a second copy of the doubles.
std::vector<float> scale_values(std::vector<double> raw, std::optional<double> fill,
                                std::optional<std::pair<double, double>> valid_range, double scale_factor,
                                double add_offset) {
    Packing p;
    p.scale_factor = scale_factor;
    p.add_offset = add_offset;
    p.fill = fill;
    p.valid_range = valid_range;
    return scale_values(std::move(raw), p);
}

std::vector<float> scale_values(std::vector<double> raw, const Packing& p) {
    std::vector<float> out(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) out[i] = scale_one(raw[i], p);
    // Swapping with an empty vector gives back the 8 bytes per value here; clear() would keep the
    // capacity.
    std::vector<double>().swap(raw);
    return out;
}

// The values come back as stored, with no scale, offset or fill applied, and the shape is dropped.
SatResult<std::vector<double>> hdf5_dataset_values_f64(const heddle::dataset::Dataset& dataset, bool as_unsigned) {
    auto read = read_as_f64(dataset, as_unsigned, [&]<class T>(std::type_identity<T>) {
        return dataset.read_array<T>();
    });
    if (!read) return vorlant_base::fail(std::move(read.error()));
    return std::move(read->first);
}

// Returns the values still packed, with the packing beside them, so the caller has to apply it.
// missing goes to open_dataset and tells an absent variable from other failures.
SatResult<RawVariable> read_hdf5_raw(const std::string& path, const std::string& name, bool* missing) {
    auto open = open_dataset(path, name, missing);
    if (!open) return vorlant_base::fail(std::move(open.error()));
    const auto& dataset = open->dataset;
    RawVariable out;
    out.packing = packing_of(dataset);
    // The packing takes an attribute it cannot read as a number for absent:
    // a scale_factor written as text would leave the values unscaled and
    // look right (a GLM flash 0.5 s into its file dated 4 h later).
    for (const char* packing_name : {"scale_factor", "add_offset"}) {
        const auto attr = find_attribute(dataset, packing_name);
        // An absent attribute passes; only one that is present but unreadable is refused. The
        // check covers just these two names, and the fill value and valid range stay as packing_of
        // gives them.
        if (attr && !attr->read_as_f64()) {
            return vorlant_base::fail(invalid(fmt::format(
                "attribute {} of {} in {} is not a number, so its values cannot be unpacked", packing_name, name, path)));
        }
    }
    for (const auto d : dataset.dataspace.dims) {
        // Where size_t has 32 bits an extent of 4294967296 would narrow to 0, so it is refused
        // rather than giving a wrong shape.
        if (d > std::numeric_limits<std::size_t>::max()) {
            return vorlant_base::fail(hdf5_error(heddle::Error::overflow("dataset extent")));
        }
        out.shape.push_back(static_cast<std::size_t>(d));
    }
    auto values = hdf5_dataset_values_f64(dataset, out.packing.unsigned_ints);
    if (!values) return vorlant_base::fail(std::move(values.error()));
    out.values = std::move(*values);
    out.units = units_of(dataset);
    return out;
}

SatResult<ScaledVariable> read_scaled_f32_hdf5(const std::string& path, const std::string& name) {
    auto open = open_dataset(path, name);
    if (!open) return vorlant_base::fail(std::move(open.error()));
    auto read = detail::unpack_dataset(open->dataset, packing_of(open->dataset), std::nullopt);
    if (!read) return vorlant_base::fail(std::move(read.error()));
    ScaledVariable out;
    out.name = name;
    out.shape = std::move(read->shape);
    out.values = std::move(read->values);
    out.units = units_of(open->dataset);
    return out;
}

SatResult<ScaledVariable> read_scaled_f32_hdf5_window(const std::string& path, const std::string& name,
                                                      std::uint64_t y_start, std::uint64_t y_count,
                                                      std::uint64_t x_start, std::uint64_t x_count) {
    auto open = open_dataset(path, name);
    if (!open) return vorlant_base::fail(std::move(open.error()));
    const auto& dataset = open->dataset;
    const auto& dims = dataset.dataspace.dims;
    // The selection below has one slice for y and one for x, in that order, so any other number of
    // dimensions is refused.
    if (dims.size() != 2) {
        return vorlant_base::fail(
            invalid(fmt::format("window reads require a 2D HDF5 dataset; {} has shape [{}]", name, fmt::join(dims, ", "))));
    }
    const Packing p = packing_of(dataset);
    // Tests by subtraction, so the sum is formed only when it stays within kToEnd. Start 100 and
    // count 50 give 150; a count larger than the room left gives kToEnd.
    auto end_of = [](std::uint64_t start, std::uint64_t count) {
        return count > heddle::dataset::kToEnd - start ? heddle::dataset::kToEnd : start + count;
    };
    const heddle::dataset::Selection selection{heddle::dataset::Slice{y_start, end_of(y_start, y_count), 1},
                                               heddle::dataset::Slice{x_start, end_of(x_start, x_count), 1}};
    auto read = detail::unpack_dataset(dataset, p, selection);
    if (!read) return vorlant_base::fail(std::move(read.error()));
    ScaledVariable out;
    out.name = name;
    // The extents read: a window clipped at the grid's edge says so, and the
    // callers' length checks see a consistent record.
    out.shape = std::move(read->shape);
    out.values = std::move(read->values);
    out.units = units_of(dataset);
    return out;
}

}  // namespace vorlant_products::satellite::netcdf
