// The NetCDF-4 side: HDF5 datatypes and attributes mapped onto the NetCDF
// model, dimension scales, variables, the group tree, and the reads.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "heddle/global_heap.hpp"
#include "heddle/io.hpp"
#include "nerrit/nc4.hpp"
#include "vorlant_base/overload.hpp"

namespace nerrit::nc4 {

namespace dt = heddle::messages::datatype;
using types::NcAttribute;
using types::NcAttrValue;
using types::NcDimension;
using types::NcGroup;
using types::NcType;
using types::NcVariable;

namespace {

// Metadata that cannot be mapped is reported as invalid data. Size overflows, missing groups or
// variables and reads of non-numeric types use error kinds of their own, so a caller can tell
// these cases apart.
Error invalid(std::string text) { return Error::invalid_data(std::move(text)); }

// The result points into the dataset's own message list, so it holds only while that dataset lives
// and its list is unchanged. With duplicate names the first message wins.
const heddle::messages::AttributeMessage* find_message(const heddle::dataset::Dataset& ds, std::string_view name) {
    for (const auto& m : ds.attribute_messages) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// HDF5 text of variable length arrives here as a variable-length sequence of one-byte unsigned
// integers. A sequence of signed bytes or of wider integers is not text and stays a real VLen
// type.
bool is_text_vlen(const dt::Datatype& t) {
    const auto* v = t.get_if<dt::VarLen>();
    if (!v) return false;
    const auto* f = v->base->get_if<dt::FixedPoint>();
    return f && f->size == 1 && !f->signed_;
}

}  // namespace

// Recurses through the nested types, and a part without a NetCDF-4 counterpart fails the whole
// type: a compound with one unsupported field is an error, not a compound with a gap. The generic
// lambda at the end catches the datatype classes that have no lambda of their own, because
// overload resolution prefers the exact non-template match wherever it stands.
Result<NcType> hdf5_to_nc_type(const dt::Datatype& datatype) {
    return std::visit(
        vorlant_base::Overload{
            [](const dt::FixedPoint& f) -> Result<NcType> {
                switch (f.size) {
                    case 1: return f.signed_ ? NcType{NcType::Byte{}} : NcType{NcType::UByte{}};
                    case 2: return f.signed_ ? NcType{NcType::Short{}} : NcType{NcType::UShort{}};
                    case 4: return f.signed_ ? NcType{NcType::Int{}} : NcType{NcType::UInt{}};
                    case 8: return f.signed_ ? NcType{NcType::Int64{}} : NcType{NcType::UInt64{}};
                    default:
                        return std::unexpected(
                            invalid(fmt::format("unsupported HDF5 integer size {} for NetCDF-4", f.size)));
                }
            },
            [](const dt::FloatingPoint& f) -> Result<NcType> {
                if (f.size == 4) return NcType{NcType::Float{}};
                if (f.size == 8) return NcType{NcType::Double{}};
                return std::unexpected(invalid(fmt::format("unsupported HDF5 float size {} for NetCDF-4", f.size)));
            },
            [](const dt::String&) -> Result<NcType> { return NcType{NcType::String{}}; },
            [](const dt::Enum& e) -> Result<NcType> { return hdf5_to_nc_type(*e.base); },
            [&](const dt::VarLen& v) -> Result<NcType> {
                // The text test has to come before the recursion, which would otherwise turn a
                // string into a VLen of UByte.
                if (is_text_vlen(datatype)) return NcType{NcType::String{}};
                auto base = VORLANT_TRY(hdf5_to_nc_type(*v.base));
                return NcType{NcType::VLen{std::make_shared<const NcType>(std::move(base))}};
            },
            [](const dt::Compound& c) -> Result<NcType> {
                NcType::Compound out;
                out.size = c.size;
                for (const auto& f : c.fields) {
                    auto t = VORLANT_TRY(hdf5_to_nc_type(*f.datatype));
                    // Offsets and total size are taken over as stored instead of being added up
                    // from the fields, so padding survives. An Int at offset 0 followed by a
                    // Double at offset 8 keeps its size of 16, not 12.
                    out.fields.push_back({f.name, f.byte_offset, std::make_shared<const NcType>(std::move(t))});
                }
                return NcType{std::move(out)};
            },
            [](const dt::Array& a) -> Result<NcType> {
                auto base = VORLANT_TRY(hdf5_to_nc_type(*a.base));
                return NcType{NcType::Array{std::make_shared<const NcType>(std::move(base)), a.dims}};
            },
            [](const dt::Opaque& o) -> Result<NcType> { return NcType{NcType::Opaque{o.size, o.tag}}; },
            [&](const auto&) -> Result<NcType> {
                return std::unexpected(invalid(
                    fmt::format("HDF5 datatype {} has no NetCDF-4 equivalent", dt::structural_text(datatype))));
            },
        },
        datatype.value);
}

// Does the same mapping as hdf5_to_nc_type, but puts the dataset's name into the error, since the
// nested datatype alone does not tell which variable failed.
Result<NcType> dataset_nc_type(const heddle::dataset::Dataset& dataset) {
    auto t = hdf5_to_nc_type(dataset.datatype);
    if (!t) {
        return std::unexpected(invalid(fmt::format("dataset '{}' cannot be mapped to a NetCDF-4 type: {}",
                                                   dataset.name, t.error().message())));
    }
    return t;
}

// --- attributes ---------------------------------------------------------------

namespace attributes {

// Matches the full name exactly, upper and lower case included, and looks at nothing else. A user
// attribute that happens to be called NAME or CLASS is therefore hidden as well.
bool is_internal_attribute(std::string_view name) noexcept {
    static constexpr std::string_view hidden[] = {"NAME",          "CLASS",          "_nc3_strict",
                                                  "_NCProperties", "_Netcdf4Dimid",  "DIMENSION_LIST",
                                                  "REFERENCE_LIST", "_Netcdf4Coordinates"};
    return std::ranges::find(hidden, name) != std::end(hidden);
}

namespace {

enum class Outcome { Ok, Unsupported, Undecodable };

template <class T>
heddle::Result<NcAttrValue> numeric(const heddle::attribute_api::Attribute& a) {
    return NcAttrValue{VORLANT_TRY(a.read_1d<T>())};
}

// Has three outcomes that collect_visible_attributes treats differently: an error when the value
// could not be read, an empty optional when the datatype is not supported, and the value itself.
// Keep the last two apart, because Strict mode reports them with different messages.
heddle::Result<std::optional<NcAttrValue>> decode(const heddle::attribute_api::Attribute& a) {
    const auto n = a.element_count();
    const auto& t = a.datatype;
    // Lifts a numeric read into the optional result, so that a failed read stays an error and does
    // not become the empty optional that means an unsupported type.
    auto wrap = [](heddle::Result<NcAttrValue> r) -> heddle::Result<std::optional<NcAttrValue>> {
        if (!r) return std::unexpected(std::move(r).error());
        return std::optional<NcAttrValue>(std::move(*r));
    };
    if (const auto* f = t.get_if<dt::FixedPoint>()) {
        switch (f->size) {
            case 1: return wrap(f->signed_ ? numeric<std::int8_t>(a) : numeric<std::uint8_t>(a));
            case 2: return wrap(f->signed_ ? numeric<std::int16_t>(a) : numeric<std::uint16_t>(a));
            case 4: return wrap(f->signed_ ? numeric<std::int32_t>(a) : numeric<std::uint32_t>(a));
            case 8: return wrap(f->signed_ ? numeric<std::int64_t>(a) : numeric<std::uint64_t>(a));
            default: return std::optional<NcAttrValue>();
        }
    }
    if (const auto* f = t.get_if<dt::FloatingPoint>()) {
        if (f->size == 4) return wrap(numeric<float>(a));
        if (f->size == 8) return wrap(numeric<double>(a));
        return std::optional<NcAttrValue>();
    }
    // Strings of HDF5's string class are taken with any element count, variable-length text only
    // with exactly one element. An array of variable-length text falls through to the empty
    // optional and counts as unsupported.
    if (t.is<dt::String>() || (is_text_vlen(t) && n == 1)) {
        if (n == 1) return std::optional<NcAttrValue>(NcAttrValue{VORLANT_TRY(a.read_string())});
        return std::optional<NcAttrValue>(NcAttrValue{VORLANT_TRY(a.read_strings())});
    }
    return std::optional<NcAttrValue>();
}

}  // namespace

// Strict mode stops at the first visible attribute that cannot be represented, while Lossy mode
// leaves it out and goes on. The order of the input list is kept.
Result<std::vector<NcAttribute>> collect_visible_attributes(const std::vector<heddle::attribute_api::Attribute>& list,
                                                            NcMetadataMode mode) {
    const bool strict = mode == NcMetadataMode::Strict;
    std::vector<NcAttribute> out;
    for (const auto& a : list) {
        // This test must stay ahead of the decoding. DIMENSION_LIST, for one, is a sequence of
        // object references that decode does not support, so without the skip a Strict read would
        // fail on ordinary variables that carry it.
        if (is_internal_attribute(a.name)) continue;
        auto value = decode(a);
        if (!value) {
            if (strict) {
                return std::unexpected(
                    invalid(fmt::format("attribute '{}' could not be decoded: {}", a.name, value.error().message())));
            }
            continue;
        }
        if (!*value) {
            if (strict) {
                return std::unexpected(invalid(fmt::format("attribute '{}' uses unsupported NetCDF-4 datatype {}",
                                                           a.name, dt::structural_text(a.datatype))));
            }
            continue;
        }
        out.push_back({a.name, std::move(**value)});
    }
    return out;
}

Result<std::vector<NcAttribute>> extract_group_attributes(const heddle::group::Group& group, NcMetadataMode mode) {
    auto list = group.attributes();
    if (!list) return std::unexpected(Error(std::move(list).error()));
    return collect_visible_attributes(*list, mode);
}

Result<std::vector<NcAttribute>> extract_variable_attributes(const heddle::dataset::Dataset& dataset,
                                                             NcMetadataMode mode) {
    return collect_visible_attributes(dataset.attributes(), mode);
}

}  // namespace attributes

// --- dimension scales -----------------------------------------------------------

namespace {

// The text of attribute message `name`: none when absent, else the read.
std::optional<heddle::Result<std::string>> read_text_attribute(const heddle::dataset::Dataset& ds,
                                                               std::string_view name) {
    const auto* m = find_message(ds, name);
    if (!m) return std::nullopt;
    return heddle::dataset::attribute_from_message_storage(*m, *ds.context).read_string();
}

// For "/a/b/lat" this gives "lat". A name without a slash comes back whole, and a name that ends
// in a slash gives an empty string.
std::string last_component(std::string_view name) {
    const auto slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Whether the dataset carries the dimension-scale mark; an unreadable mark
// is an error in Strict mode and "no" in Lossy mode.
Result<bool> is_dimension_scale(const heddle::dataset::Dataset& ds, NcMetadataMode mode) {
    // The value has two layers: the outer optional says whether the attribute exists, the inner
    // result whether its text could be read. A missing CLASS is plainly "no" in both modes, and
    // only the unreadable one depends on the mode.
    auto cls = read_text_attribute(ds, "CLASS");
    if (!cls) return false;
    if (!*cls) {
        if (mode == NcMetadataMode::Strict) {
            return std::unexpected(invalid(
                fmt::format("dataset '{}' has unreadable CLASS attribute: {}", ds.name, cls->error().message())));
        }
        return false;
    }
    return **cls == "DIMENSION_SCALE";
}

// netCDF-4 names a dimension scale that is no variable with this text (and
// its length after it).
constexpr std::string_view kBareDimensionMarker = "This is a netCDF dimension but not a netCDF variable";

// Compares the beginning only, because the marker text is followed by the length of the dimension.
bool names_bare_dimension(std::string_view name) { return name.starts_with(kBareDimensionMarker); }

}  // namespace

// Needs both marks: CLASS must say DIMENSION_SCALE and NAME must begin with the marker text. An
// absent or unreadable attribute gives false without an error, so the dataset is then treated as
// one that holds real values.
bool is_bare_dimension_scale(const heddle::dataset::Dataset& dataset) {
    const auto cls = read_text_attribute(dataset, "CLASS");
    if (!cls || !*cls || **cls != "DIMENSION_SCALE") return false;
    const auto name = read_text_attribute(dataset, "NAME");
    return name && *name && names_bare_dimension(**name);
}

namespace {

// netCDF-C stores a variable that has a dimension's name without being its
// coordinate variable (lat(y, x) beside the dimension lat) under this prefix;
// netCDF4 lists and reads it by its own name.
constexpr std::string_view kNonCoordPrefix = "_nc4_non_coord_";

std::string variable_name_of(std::string_view dataset_name) {
    auto name = last_component(dataset_name);
    // The size test demands at least one character after the prefix. "_nc4_non_coord_lat" becomes
    // "lat", but a dataset named exactly like the prefix keeps its name, as it would otherwise end
    // up with an empty one.
    if (name.size() > kNonCoordPrefix.size() && name.starts_with(kNonCoordPrefix)) {
        name.erase(0, kNonCoordPrefix.size());
    }
    return name;
}

// Walks down the chain of sources, because the reader may wrap the original error in context.
// Looking at the outermost error alone would miss a wrapped DatasetNotFound, and
// open_variable_dataset would then not try the prefixed name.
bool not_found(const heddle::Error& e) {
    if (e.is<heddle::Error::DatasetNotFound>()) return true;
    const heddle::Error* inner = e.source();
    return inner != nullptr && not_found(*inner);
}

}  // namespace

// Opens a variable by the name that netCDF shows, which can differ from the stored one. The
// dataset at the path wins unless it is absent or a bare dimension scale, and then the prefixed
// sibling is tried: "g/lat" leads to "g/_nc4_non_coord_lat". An error other than "not found" is
// returned as it is, without a second attempt.
heddle::Result<heddle::dataset::Dataset> open_variable_dataset(const heddle::Hdf5File& file, std::string_view path) {
    const auto trimmed = types::trim_slashes(path);
    auto dataset = file.dataset(path);
    const bool bare = dataset && is_bare_dimension_scale(*dataset);
    if ((bare || (!dataset && not_found(dataset.error()))) && !trimmed.empty()) {
        // The variable of that name stored beside its dimension's scale.
        const auto slash = trimmed.rfind('/');
        // The parent keeps its trailing slash, so that the prefix lands directly in front of the
        // last component. At the root the parent is empty and "lat" becomes "_nc4_non_coord_lat".
        const auto parent = slash == std::string_view::npos ? std::string_view{} : trimmed.substr(0, slash + 1);
        const auto leaf = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
        auto stored = file.dataset(fmt::format("{}{}{}", parent, kNonCoordPrefix, leaf));
        if (stored) {
            // The caller asked for the unprefixed name, so the handle carries it too and later
            // error messages show the name that was requested.
            stored->name = std::string(leaf);
            return stored;
        }
    }
    // A bare scale is a dataset in HDF5 but no variable in netCDF. Returning it would hand out
    // placeholder contents as data, so the path is reported as not found.
    if (bare) {
        // What the same path gives when nothing is there.
        return std::unexpected(heddle::Error::with_context(
            heddle::Error(heddle::Error::DatasetNotFound{last_component(trimmed)}), path));
    }
    return dataset;
}

namespace dimensions {

// Turns the scales among the datasets into dimensions. The result holds them twice: as a list in
// dimension id order, and as a map from the scale's object address, which is what the
// DIMENSION_LIST of a variable refers to. The counts may be null, and the stored lengths are then
// used unchanged.
Result<ExtractedDimensions> extract_dimensions_from_datasets(const std::vector<heddle::dataset::Dataset>& datasets,
                                                             NcMetadataMode mode, const RecordCounts* counts) {
    const bool strict = mode == NcMetadataMode::Strict;
    struct Record {
        std::int64_t key;
        NcDimension dim;
        std::uint64_t address;
    };
    std::vector<Record> records;
    for (const auto& ds : datasets) {
        if (!VORLANT_TRY(is_dimension_scale(ds, mode))) continue;
        NcDimension d;
        d.name = last_component(ds.name);
        if (auto nm = read_text_attribute(ds, "NAME")) {
            if (*nm) {
                // The NAME text overrides the dataset's name unless it is the bare-dimension
                // marker, which is no usable name. The last component of the path then stays in
                // place.
                if (!names_bare_dimension(**nm)) d.name = **nm;
            } else if (strict) {
                return std::unexpected(invalid(fmt::format("dimension scale '{}' has unreadable NAME attribute: {}",
                                                           ds.name, nm->error().message())));
            }
        }
        // A scale is expected to have one axis, so the first extent is the length. A scalar scale
        // gives length 0 instead of reading past the empty list.
        d.size = ds.dataspace.dims.empty() ? 0 : ds.dataspace.dims[0];
        // HDF5 marks an axis without limit by a maximum extent with all bits set. A dataset
        // without maximum extents is fixed at its current size.
        d.is_unlimited = ds.dataspace.max_dims && !ds.dataspace.max_dims->empty() &&
                         ds.dataspace.max_dims->front() == UINT64_MAX;
        if (d.is_unlimited && counts != nullptr) {
            // netCDF-C never extends the scale of an unlimited dimension
            // without coordinate variable; its length is the most records
            // a variable holds.
            if (const auto it = counts->find(ds.address); it != counts->end()) d.size = std::max(d.size, it->second);
        }
        // Scales without a readable id get the largest key and so come after the numbered ones.
        // The stable sort below leaves them in the order in which the datasets were listed.
        std::int64_t key = INT64_MAX;
        if (const auto* m = find_message(ds, "_Netcdf4Dimid")) {
            const auto a = heddle::dataset::attribute_from_message_storage(*m, *ds.context);
            auto id = heddle::datatype_api::H5Type<std::int32_t>::from_bytes(a.raw_data, a.datatype);
            if (id) {
                key = *id;
            } else if (strict) {
                return std::unexpected(
                    invalid(fmt::format("dimension scale '{}' has unreadable _Netcdf4Dimid attribute: {}", ds.name,
                                        id.error().message())));
            }
        }
        records.push_back({key, std::move(d), ds.address});
    }
    // Variables refer to scales by address, not by position, so the order matters for what is
    // listed and for the guess by size in extract_variable, which takes the first dimension that
    // fits.
    std::ranges::stable_sort(records, {}, &Record::key);
    ExtractedDimensions out;
    for (auto& r : records) {
        // The map takes its copy first, because the next line moves the dimension out of the
        // record. With the two lines swapped the map would hold moved-from names.
        out.map.insert_or_assign(r.address, r.dim);
        out.dimensions.push_back(std::move(r.dim));
    }
    return out;
}

}  // namespace dimensions

// --- variables ---------------------------------------------------------------------

namespace variables {

// Follows the references from a variable to its scales and returns one object address per axis, in
// axis order. The attribute holds one variable-length entry per axis: a four-byte count, a heap
// address as wide as the file's offsets and a four-byte index. That entry leads to an object in
// the global heap, which holds the references themselves. A failure comes back as plain text, and
// the caller decides whether it is fatal.
vorlant_base::Result<std::vector<std::uint64_t>, std::string> resolve_dimension_scale_addresses(
    const heddle::dataset::Dataset& ds, const heddle::group::Group& group) {
    const auto fail = [&](std::string text) { return vorlant_base::fail(std::move(text)); };
    const auto* m = find_message(ds, "DIMENSION_LIST");
    if (!m) return fail(fmt::format("dataset '{}' is missing required DIMENSION_LIST metadata", ds.name));
    const std::size_t rank = ds.dataspace.dims.size();
    if (rank == 0) return std::vector<std::uint64_t>{};
    const auto attr = heddle::dataset::attribute_from_message_storage(*m, *ds.context);
    const auto& raw = attr.raw_data;
    const auto& ctx = *group.context;
    const std::uint8_t O = ctx.offset_size();
    if (raw.empty()) return fail(fmt::format("dataset '{}' has empty DIMENSION_LIST metadata", ds.name));
    // One entry takes O + 8 bytes. With eight-byte offsets that is 16, so a variable of rank 3
    // needs at least 48 bytes. Dividing the size, instead of multiplying the rank, keeps the test
    // free of overflow.
    if (raw.size() / (O + 8u) < rank) {
        return fail(fmt::format("dataset '{}' has truncated DIMENSION_LIST metadata", ds.name));
    }
    // The undefined address has all bits set in the file's own offset width: 0xFFFFFFFF with
    // four-byte offsets. The case of eight bytes is split off because shifting a 64-bit value by
    // 64 is undefined in C++.
    const std::uint64_t undefined = O >= 8 ? UINT64_MAX : ((std::uint64_t{1} << (8 * O)) - 1);
    heddle::io::Cursor cur(raw);
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < rank; ++i) {
        // The three reads advance one shared cursor, so their order is the layout of the entry.
        // All three must happen before the checks that use them.
        const auto count = cur.read_u32_le();
        if (!count) {
            return fail(fmt::format("dataset '{}' has invalid DIMENSION_LIST entry count: {}", ds.name,
                                    count.error().message()));
        }
        const auto addr = cur.read_offset(O);
        if (!addr) {
            return fail(fmt::format("dataset '{}' has invalid DIMENSION_LIST heap address: {}", ds.name,
                                    addr.error().message()));
        }
        const auto index = cur.read_u32_le();
        if (!index) {
            return fail(fmt::format("dataset '{}' has invalid DIMENSION_LIST heap index: {}", ds.name,
                                    index.error().message()));
        }
        // An axis that has no scale attached has an empty entry. It is an error here, since the
        // result must line up with the axes and has no way to leave one out.
        if (*count == 0 || *addr == undefined) {
            return fail(fmt::format("dataset '{}' has an unresolved DIMENSION_LIST reference", ds.name));
        }
        auto coll = heddle::global_heap::GlobalHeapCollection::parse_at_storage(*ctx.storage, *addr, O,
                                                                                ctx.length_size());
        if (!coll) {
            return fail(fmt::format("dataset '{}' has unreadable DIMENSION_LIST heap object: {}", ds.name,
                                    coll.error().message()));
        }
        // Objects in a heap collection are numbered with 16 bits, while the entry stores the index
        // in 32, so the upper half is cut off before the comparison.
        const auto want = static_cast<std::uint16_t>(*index & 0xFFFF);
        const auto obj = std::ranges::find(coll->objects, want, &heddle::global_heap::GlobalHeapObject::index);
        if (obj == coll->objects.end()) {
            return fail(fmt::format("dataset '{}' references missing DIMENSION_LIST heap object {}", ds.name, want));
        }
        const auto refs = heddle::reference::read_object_references(obj->data, O);
        if (!refs) {
            return fail(fmt::format("dataset '{}' has invalid DIMENSION_LIST references: {}", ds.name,
                                    refs.error().message()));
        }
        if (refs->empty()) return fail(fmt::format("dataset '{}' has empty DIMENSION_LIST references", ds.name));
        // HDF5 allows several scales on one axis. The first one is taken as the dimension and the
        // others are ignored, which keeps exactly one address per axis.
        out.push_back(refs->front());
    }
    return out;
}

// Builds one variable, or an empty optional for a dataset that is not listed as one: a dimension
// scale in both modes, and in Lossy mode also a dataset whose type has no NetCDF-4 counterpart.
// Overflowing sizes are errors in both modes.
Result<std::optional<NcVariable>> extract_variable(const heddle::dataset::Dataset& ds, const heddle::group::Group& group,
                                                   const std::vector<NcDimension>& visible, const DimAddrMap& map,
                                                   NcMetadataMode mode) {
    const bool strict = mode == NcMetadataMode::Strict;
    // Dimension scales are dimensions, never variables (their values stay
    // readable by path).
    {
        auto cls = read_text_attribute(ds, "CLASS");
        if (cls) {
            if (!*cls) {
                if (strict) {
                    return std::unexpected(invalid(fmt::format("dataset '{}' has unreadable CLASS attribute: {}",
                                                               ds.name, cls->error().message())));
                }
            } else if (**cls == "DIMENSION_SCALE") {
                return std::optional<NcVariable>();
            }
        }
    }
    auto type = hdf5_to_nc_type(ds.datatype);
    if (!type) {
        if (strict) {
            return std::unexpected(invalid(
                fmt::format("dataset '{}' uses unsupported NetCDF-4 type: {}", ds.name, type.error().message())));
        }
        return std::optional<NcVariable>();
    }
    NcVariable v;
    v.dtype = std::move(*type);
    const auto& extents = ds.dataspace.dims;
    // A scalar has no dimensions to list; netCDF-C writes no DIMENSION_LIST
    // for it, so its absence is no fault there.
    if (!extents.empty()) {
        auto addresses = resolve_dimension_scale_addresses(ds, group);
        std::string failure;
        if (addresses) {
            for (const auto a : *addresses) {
                const auto it = map.find(a);
                if (it == map.end()) {
                    failure = fmt::format("dataset '{}' references unknown dimension scale address {:#x}", ds.name, a);
                    // Axes that were already resolved are thrown away, so that the guess below
                    // starts over and a variable never mixes resolved dimensions with guessed
                    // ones.
                    v.dimensions.clear();
                    break;
                }
                v.dimensions.push_back(it->second);
            }
        } else {
            failure = std::move(addresses).error();
        }
        if (!failure.empty()) {
            if (strict) return std::unexpected(invalid(std::move(failure)));
            // Lossy mode matches the axes to visible dimensions by length, using each dimension
            // once. With visible x = 3 and y = 3, a variable of shape (3, 3) gets x and y, where
            // without the marks it would get x twice. An axis of length 7 that matches nothing
            // becomes a made-up "dim_7".
            std::vector<bool> used(visible.size(), false);
            v.dimensions.clear();
            for (const auto e : extents) {
                bool found = false;
                for (std::size_t k = 0; k < visible.size(); ++k) {
                    if (!used[k] && visible[k].size == e) {
                        used[k] = true;
                        v.dimensions.push_back(visible[k]);
                        found = true;
                        break;
                    }
                }
                if (!found) v.dimensions.push_back({fmt::format("dim_{}", e), e, false});
            }
        }
    }
    // The variable's own maximum extents can mark its copies of the dimensions as unlimited, which
    // a made-up dimension could not know otherwise. The flag is only ever set here, never cleared,
    // and the shared list of dimensions is not touched.
    if (const auto& maxd = ds.dataspace.max_dims) {
        for (std::size_t i = 0; i < v.dimensions.size() && i < maxd->size(); ++i) {
            if ((*maxd)[i] == UINT64_MAX) v.dimensions[i].is_unlimited = true;
        }
    }
    // This has to follow the loop above, because an axis may have been marked as unlimited just
    // there.
    v.is_record_var = std::ranges::any_of(v.dimensions, &NcDimension::is_unlimited);
    const auto s = v.dtype.size();
    std::uint64_t count = 1, rec = 1;
    // The byte sizes come from the stored extents, not from the dimension lengths, which may have
    // been raised to the record count of another variable. A Double variable stored as (10, 4, 5)
    // has 200 elements and a data_size of 1600.
    for (const auto e : extents) {
        if (__builtin_mul_overflow(count, e, &count)) {
            return std::unexpected(Error::overflow("NetCDF-4 variable element count"));
        }
    }
    if (__builtin_mul_overflow(count, s, &v.data_size)) {
        return std::unexpected(Error::overflow("NetCDF-4 variable size in bytes"));
    }
    // The first axis is left out of the product, so the same (10, 4, 5) Double variable has
    // records of 20 elements, 160 bytes. For one axis, or without an unlimited dimension, rec
    // stays 1 and record_size is the size of one element.
    if (v.is_record_var && extents.size() >= 2) {
        for (std::size_t i = 1; i < extents.size(); ++i) {
            if (__builtin_mul_overflow(rec, extents[i], &rec)) {
                return std::unexpected(Error::overflow("NetCDF-4 record element count"));
            }
        }
    }
    if (__builtin_mul_overflow(rec, s, &v.record_size)) {
        return std::unexpected(Error::overflow("NetCDF-4 record size in bytes"));
    }
    v.attributes = VORLANT_TRY(attributes::extract_variable_attributes(ds, mode));
    v.name = variable_name_of(ds.name);
    v.data_offset = ds.address;
    return std::optional<NcVariable>(std::move(v));
}

Result<std::vector<NcVariable>> extract_variables_from_datasets(const std::vector<heddle::dataset::Dataset>& datasets,
                                                                const heddle::group::Group& group,
                                                                const std::vector<NcDimension>& visible,
                                                                const DimAddrMap& map, NcMetadataMode mode) {
    std::vector<NcVariable> out;
    for (const auto& ds : datasets) {
        auto v = VORLANT_TRY(extract_variable(ds, group, visible, map, mode));
        if (v) out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace variables

// --- groups ---------------------------------------------------------------------

namespace groups {

// The group's own dimensions come first, and an inherited one is added only if its name is not
// taken. With own x = 4 and inherited x = 10 and t = 2 the result is x = 4, t = 2, as an inner
// definition hides the outer one.
std::vector<NcDimension> visible_dimensions(const std::vector<NcDimension>& own,
                                            const std::vector<NcDimension>& inherited) {
    std::vector<NcDimension> out = own;
    for (const auto& d : inherited) {
        if (std::ranges::none_of(own, [&](const NcDimension& o) { return o.name == d.name; })) out.push_back(d);
    }
    return out;
}

// Merges by address, not by name, so a dimension of an outer group that is hidden by an inner one
// of the same name can still be found by a variable that refers to its scale.
DimAddrMap visible_dim_addr_map(DimAddrMap own, const DimAddrMap& inherited) {
    DimAddrMap out = inherited;
    for (auto& [k, v] : own) out.insert_or_assign(k, std::move(v));
    return out;
}

namespace {

struct Members {
    std::vector<heddle::group::Group> groups;
    std::vector<heddle::dataset::Dataset> datasets;
};

// NetCDF-4 user types are committed datatypes, objects whose header holds
// a datatype message and no group message; the HDF5 reader's member
// listing counts them among the groups, but they are no NetCDF groups.
bool is_committed_datatype(const heddle::group::Group& g) {
    auto header = g.context->get_or_parse_header(g.address);
    // An object whose header cannot be read stays among the groups, so that it is not silently
    // dropped as a type.
    if (!header) return false;
    bool datatype = false;
    for (const auto& m : (*header)->messages) {
        if (m.is<heddle::messages::LinkMessage>() || m.is<heddle::messages::LinkInfoMessage>() ||
            m.is<heddle::messages::GroupInfoMessage>() || m.is<heddle::messages::SymbolTable>()) {
            // One group message settles the matter wherever it stands in the header, so the loop
            // may leave early here, while a datatype message alone has to wait until the whole
            // header has been seen.
            return false;
        }
        datatype = datatype || m.is<dt::Datatype>();
    }
    return datatype;
}

// Gives the children of one group in their two kinds and leaves the committed datatypes out. The
// walks over the group tree go through here, so they agree on what counts as a NetCDF group.
Result<Members> members_of(const heddle::group::Group& g) {
    auto m = g.resolve_member_objects();
    if (!m) return std::unexpected(Error(std::move(m).error()));
    Members out;
    for (auto& child : m->first) {
        if (!is_committed_datatype(child)) out.groups.push_back(std::move(child));
    }
    out.datasets = std::move(m->second);
    return out;
}

bool has_unlimited_axis(const heddle::dataset::Dataset& ds) {
    const auto& max = ds.dataspace.max_dims;
    return max && std::ranges::find(*max, UINT64_MAX) != max->end();
}

}  // namespace

// Walks the whole file once, before dimensions are built, and maps the address of each scale found
// in use to the largest number of records along it. This has to cover the entire tree, because a
// variable in a child group can extend a dimension that an outer group defines. If the root cannot
// be read the result is empty, and the dimensions keep their stored lengths.
RecordCounts record_counts(const heddle::Hdf5File& file) {
    RecordCounts out;
    auto root = file.root_group();
    if (!root) return out;
    const auto note = [&](std::uint64_t scale, std::uint64_t records) {
        // A scale that is seen for the first time starts at 0, as the map creates the entry, so
        // the maximum is right from the first note on.
        auto& n = out[scale];
        n = std::max(n, records);
    };
    // Every group once, whatever links lead back to it; a group or a
    // dimension list that cannot be read counts no records (the tree build
    // reports it).
    std::vector<heddle::group::Group> pending{std::move(*root)};
    // The set is keyed by object address, so links that form a loop end the walk instead of
    // repeating it for ever.
    std::unordered_set<std::uint64_t> seen;
    while (!pending.empty()) {
        heddle::group::Group g = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(g.address).second) continue;
        auto members = members_of(g);
        if (!members) continue;
        for (const auto& ds : members->datasets) {
            // A bare scale is passed over because its extent says nothing about records, and its
            // own length is already the starting point in extract_dimensions_from_datasets.
            if (!has_unlimited_axis(ds) || is_bare_dimension_scale(ds)) continue;
            const auto& dims = ds.dataspace.dims;
            const auto& max = *ds.dataspace.max_dims;
            // A coordinate variable is the scale of its own dimension.
            if (is_dimension_scale(ds, NcMetadataMode::Lossy).value_or(false)) {
                if (!dims.empty() && !max.empty() && max[0] == UINT64_MAX) note(ds.address, dims[0]);
                continue;
            }
            const auto scales = variables::resolve_dimension_scale_addresses(ds, g);
            if (!scales) continue;
            // The bounds on all three lists guard against metadata of different lengths. For a
            // variable of shape (8, 3) with an unlimited first axis only the scale of axis 0 gets
            // a note, of 8 records.
            for (std::size_t i = 0; i < dims.size() && i < max.size() && i < scales->size(); ++i) {
                if (max[i] == UINT64_MAX) note((*scales)[i], dims[i]);
            }
        }
        for (auto& child : members->groups) pending.push_back(std::move(child));
    }
    return out;
}

// Builds a group and then its children, passing down the dimensions and addresses visible so far.
// Dimensions must be extracted before variables, which look their scales up in the merged map. The
// list of ancestors holds the addresses from the root down to the current group and must not
// contain the group itself on entry.
Result<NcGroup> build_group_recursive(const heddle::group::Group& group, std::string name,
                                      const std::vector<NcDimension>& inherited, const DimAddrMap& inherited_map,
                                      NcMetadataMode mode, std::vector<std::uint64_t>& ancestors,
                                      const RecordCounts& records) {
    // Only a link back to an enclosing group is refused, in both modes, since following it would
    // never end. A group linked from two siblings is no loop and is built once under each of them.
    if (std::ranges::find(ancestors, group.address) != ancestors.end()) {
        return std::unexpected(invalid(
            fmt::format("group '{}' at address {:#x} links back to an enclosing group", name, group.address)));
    }
    ancestors.push_back(group.address);
    auto members = VORLANT_TRY(members_of(group));
    auto own = VORLANT_TRY(dimensions::extract_dimensions_from_datasets(members.datasets, mode, &records));
    NcGroup out;
    out.name = std::move(name);
    out.dimensions = visible_dimensions(own.dimensions, inherited);
    const auto map = visible_dim_addr_map(std::move(own.map), inherited_map);
    out.variables =
        VORLANT_TRY(variables::extract_variables_from_datasets(members.datasets, group, out.dimensions, map, mode));
    out.attributes = VORLANT_TRY(attributes::extract_group_attributes(group, mode));
    for (const auto& child : members.groups) {
        out.groups.push_back(VORLANT_TRY(
            build_group_recursive(child, last_component(child.name), out.dimensions, map, mode, ancestors, records)));
    }
    // The address is removed once the children are done, or a second link to this group from a
    // sibling would be taken for a loop.
    ancestors.pop_back();
    return out;
}

// Goes down the path one component at a time and collects the dimensions on the way. For "a/b" the
// first step takes those of the root and the second those of "a", so "b" is built with what both
// make visible. Without the recursive flag the group is returned with its list of child groups
// empty.
Result<NcGroup> build_group_at_path(const heddle::Hdf5File& file, std::string_view path, NcMetadataMode mode,
                                    bool recursive) {
    const auto trimmed = types::trim_slashes(path);
    auto root = file.root_group();
    if (!root) return std::unexpected(Error(std::move(root).error()));
    heddle::group::Group g = std::move(*root);
    // The record counts cover the whole file even when one group is asked for, because variables
    // outside it may decide how long its unlimited dimensions are.
    const RecordCounts records = record_counts(file);
    std::vector<NcDimension> inherited;
    DimAddrMap inherited_map;
    std::vector<std::uint64_t> ancestors;
    std::string last;
    std::size_t at = 0;
    while (at <= trimmed.size() && !trimmed.empty()) {
        const auto slash = trimmed.find('/', at);
        const auto comp = trimmed.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        // Doubled slashes give empty components, which are skipped, so "a//b" reaches the same
        // group as "a/b".
        if (!comp.empty()) {
            auto members = VORLANT_TRY(members_of(g));
            auto own = VORLANT_TRY(dimensions::extract_dimensions_from_datasets(members.datasets, mode, &records));
            inherited = visible_dimensions(own.dimensions, inherited);
            inherited_map = visible_dim_addr_map(std::move(own.map), inherited_map);
            // The address is noted before stepping down, so the list holds the groups above the
            // target and not the target itself, which build_group_recursive adds on its own.
            ancestors.push_back(g.address);
            auto next = g.group(comp);
            if (!next) return std::unexpected(Error(Error::GroupNotFound{std::string(path)}));
            g = std::move(*next);
            last = std::string(comp);
        }
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    std::string name = trimmed.empty() ? std::string("/") : last;
    if (recursive) return build_group_recursive(g, std::move(name), inherited, inherited_map, mode, ancestors, records);
    auto members = VORLANT_TRY(members_of(g));
    auto own = VORLANT_TRY(dimensions::extract_dimensions_from_datasets(members.datasets, mode, &records));
    NcGroup out;
    out.name = std::move(name);
    out.dimensions = visible_dimensions(own.dimensions, inherited);
    const auto map = visible_dim_addr_map(std::move(own.map), inherited_map);
    out.variables = VORLANT_TRY(variables::extract_variables_from_datasets(members.datasets, g, out.dimensions, map, mode));
    out.attributes = VORLANT_TRY(attributes::extract_group_attributes(g, mode));
    return out;
}

}  // namespace groups

// --- the file -----------------------------------------------------------------------

GroupCell::~GroupCell() { delete slot_.load(std::memory_order_acquire); }

// Stores the group only while the slot is empty and returns the pointer that is in the slot
// afterwards, so threads that race all receive the same object. The unique_ptr gives up ownership
// only after the exchange has succeeded, so the losing thread's group is freed on return.
const NcGroup* GroupCell::set(std::unique_ptr<NcGroup> group) {
    const NcGroup* expected = nullptr;
    if (slot_.compare_exchange_strong(expected, group.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        return group.release();
    }
    return expected;  // another thread stored first; ours is dropped
}

Nc4File::Nc4File(heddle::Hdf5File file, NcMetadataMode mode) : hdf5(std::move(file)), metadata_mode(mode) {}

namespace {

// Two threads may both find the cell empty and build the group, and set then keeps one of the
// results. A failed build is not stored, so the next call tries again. The cell does not remember
// the mode or the recursion it was filled with, so one cell must serve one kind of request.
Result<std::reference_wrapper<const NcGroup>> cached_group(GroupCell& cell, const heddle::Hdf5File& file,
                                                           NcMetadataMode mode, bool recursive) {
    if (const auto* g = cell.get()) return std::cref(*g);
    auto built = VORLANT_TRY(groups::build_group_at_path(file, "/", mode, recursive));
    return std::cref(*cell.set(std::make_unique<NcGroup>(std::move(built))));
}

// Looks at the lowest bit alone: an odd value gives Lossy and an even one Strict. The code that
// follows therefore sees one of the two named modes.
NcMetadataMode effective(NcMetadataMode m) {
    return (static_cast<std::uint8_t>(m) & 1) ? NcMetadataMode::Lossy : NcMetadataMode::Strict;
}

// The HDF5 reader decodes only plain numbers; an enumeration's values are
// its base integers, so its handle is read as one of the base type.
heddle::dataset::Dataset without_enum(heddle::dataset::Dataset ds) {
    while (const auto* e = ds.datatype.get_if<dt::Enum>()) {
        // The base is copied out before the assignment, because e points into the very datatype
        // that is being replaced. Assigning from it directly would destroy the source while it is
        // read.
        dt::Datatype base = *e->base;
        ds.datatype = std::move(base);
    }
    return ds;
}

// Picks the element type that matches the stored one, calls the reader with it and widens the
// values to double. Integers beyond 2^53 are rounded: 9007199254740993 reads as 9007199254740992.
// Strings, compounds and other kinds without a case give a TypeMismatch.
template <class F>
Result<heddle::NdArray<double>> read_numeric(const heddle::dataset::Dataset& ds, F&& read) {
    const auto type = VORLANT_TRY(dataset_nc_type(ds));
    auto go = [&]<class T>() -> Result<heddle::NdArray<double>> {
        auto arr = read.template operator()<T>();
        if (!arr) return std::unexpected(Error(std::move(arr).error()));
        if constexpr (std::is_same_v<T, double>) {
            return std::move(*arr);
        } else {
            return arr->map([](T v) { return static_cast<double>(v); });
        }
    };
    // The pairing of kind numbers and C++ types is repeated in default_fill and record_fill, so a
    // change here must be made in those two as well.
    switch (type.kind()) {
        case 0: return go.template operator()<std::int8_t>();
        case 2: return go.template operator()<std::int16_t>();
        case 3: return go.template operator()<std::int32_t>();
        case 4: return go.template operator()<float>();
        case 5: return go.template operator()<double>();
        case 6: return go.template operator()<std::uint8_t>();
        case 7: return go.template operator()<std::uint16_t>();
        case 8: return go.template operator()<std::uint32_t>();
        case 9: return go.template operator()<std::int64_t>();
        case 10: return go.template operator()<std::uint64_t>();
        default: return std::unexpected(Error(Error::TypeMismatch{"numeric type", type.text()}));
    }
}

// netCDF's fill value of a type without one of its own (netcdf.h, NC_FILL_*).
double default_fill(const NcType& type) {
    switch (type.kind()) {
        case 0: return -127.0;
        case 2: return -32767.0;
        case 3: return -2147483647.0;
        case 4: return static_cast<double>(9.9692099683868690e+36f);
        case 5: return 9.9692099683868690e+36;
        case 6: return 255.0;
        case 7: return 65535.0;
        case 8: return 4294967295.0;
        // The 64-bit defaults cannot be held exactly by a double. This one rounds to
        // -9223372036854775808 and the unsigned one to 18446744073709551616, which is also what
        // read_numeric makes of stored elements with these values.
        case 9: return static_cast<double>(std::int64_t{-9223372036854775806});
        case 10: return static_cast<double>(std::uint64_t{18446744073709551614u});
        default: return 0.0;
    }
}

// An absent fill value and one that cannot be decoded as T both give none, so record_fill then
// falls back to the default of the type and does not fail the read.
template <class T>
std::optional<double> stored_fill(const heddle::dataset::Dataset& ds) {
    if (!ds.fill_value) return std::nullopt;
    const auto v = heddle::datatype_api::H5Type<T>::from_bytes(*ds.fill_value, ds.datatype);
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
}

// What netCDF-C reads where a variable has no records: the dataset's fill
// value, else netCDF's default for the type. The type check of the reads.
Result<double> record_fill(const heddle::dataset::Dataset& ds) {
    const auto type = VORLANT_TRY(dataset_nc_type(ds));
    std::optional<double> fill;
    switch (type.kind()) {
        case 0: fill = stored_fill<std::int8_t>(ds); break;
        case 2: fill = stored_fill<std::int16_t>(ds); break;
        case 3: fill = stored_fill<std::int32_t>(ds); break;
        case 4: fill = stored_fill<float>(ds); break;
        case 5: fill = stored_fill<double>(ds); break;
        case 6: fill = stored_fill<std::uint8_t>(ds); break;
        case 7: fill = stored_fill<std::uint16_t>(ds); break;
        case 8: fill = stored_fill<std::uint32_t>(ds); break;
        case 9: fill = stored_fill<std::int64_t>(ds); break;
        case 10: fill = stored_fill<std::uint64_t>(ds); break;
        default: return std::unexpected(Error(Error::TypeMismatch{"numeric type", type.text()}));
    }
    return fill.value_or(default_fill(type));
}

// The shape netCDF gives the dataset at `path`: along an unlimited axis the
// dimension's length, which the metadata tree holds (the most records of
// any variable of the dimension). None when that is the stored shape, or
// when the tree cannot say (the reads then give what is stored).
std::optional<std::vector<std::uint64_t>> netcdf_extents(const Nc4File& file, const heddle::dataset::Dataset& ds,
                                                         std::string_view path) {
    // This cheap test comes first, so a variable without an unlimited axis is read without
    // building the metadata tree of the whole file.
    if (!groups::has_unlimited_axis(ds)) return std::nullopt;
    const auto tree = file.root_group();
    if (!tree) return std::nullopt;
    const auto slash = path.rfind('/');
    const NcGroup* group = slash == std::string_view::npos ? &tree->get() : tree->get().group_at(path.substr(0, slash));
    if (group == nullptr) return std::nullopt;
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::vector<NcDimension> dims;
    // Variables are searched before dimensions, because a variable such as lat(y, x) may share its
    // name with the dimension lat. Taking the dimension first would give it one axis instead of
    // two.
    const auto variable = std::ranges::find(group->variables, name, &NcVariable::name);
    if (variable != group->variables.end()) {
        dims = variable->dimensions;
    } else if (const auto scale = std::ranges::find(group->dimensions, name, &NcDimension::name);
               scale != group->dimensions.end()) {
        dims = {*scale};  // a coordinate variable: the scale of its own dimension
    }
    const auto& stored = ds.dataspace.dims;
    const auto& max = *ds.dataspace.max_dims;
    // The axes are compared by position below, so a different rank means that the tree entry does
    // not describe this dataset, and the stored shape is used instead.
    if (dims.size() != stored.size() || max.size() < stored.size()) return std::nullopt;
    std::vector<std::uint64_t> out = stored;
    bool longer = false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // Only an unlimited axis can grow, and it never shrinks. A variable stored as (5, 3) over
        // a time dimension of length 8 gets (8, 3), while one that already holds 8 records gets
        // none and is read directly.
        if (max[i] == UINT64_MAX && dims[i].size > stored[i]) {
            out[i] = dims[i].size;
            longer = true;
        }
    }
    if (!longer) return std::nullopt;
    return out;
}

// Copies a block into the origin corner of a larger row-major array.
void place_at_origin(std::span<const double> block, std::span<const std::uint64_t> block_shape,
                     std::span<double> out, std::span<const std::uint64_t> out_shape) {
    const std::size_t rank = out_shape.size();
    // A selection by index along all axes has no dimensions left but still holds one value.
    if (rank == 0) {
        if (!block.empty() && !out.empty()) out[0] = block[0];
        return;
    }
    const std::uint64_t row = block_shape[rank - 1];
    // An empty last axis has nothing to copy, and without this return the loop below would never
    // advance past offset 0 for a non-empty block.
    if (row == 0) return;
    std::vector<std::uint64_t> at(rank - 1, 0);  // the block row's position in the leading dimensions
    for (std::size_t r = 0; r * row < block.size(); ++r) {
        std::uint64_t offset = 0;
        // Folds the leading positions into a row number by the output's shape, which the line
        // after the loop scales by the length of an output row. With leading shape (3, 4) and
        // position (1, 2) the row number is 1 * 4 + 2 = 6.
        for (std::size_t d = 0; d + 1 < rank; ++d) offset = offset * out_shape[d] + at[d];
        offset *= out_shape[rank - 1];
        std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(r * row), row,
                    out.begin() + static_cast<std::ptrdiff_t>(offset));
        // Counts up like an odometer within the block's shape: the last leading axis moves first,
        // and on reaching its end it returns to 0 and carries into the one before it.
        for (std::size_t d = rank - 1; d-- > 0;) {
            if (++at[d] < block_shape[d]) break;
            at[d] = 0;
        }
    }
}

// A selection of a dataset whose netCDF shape (`extents`) reaches past its
// stored records: the selected positions inside the stored shape are read
// (a corner of the result, since positions only grow along each axis), the
// others read as the record fill value.
Result<heddle::NdArray<double>> read_with_records_filled(const heddle::dataset::Dataset& ds,
                                                         const std::vector<std::uint64_t>& extents,
                                                         const NcSelection& selection) {
    namespace hd = heddle::dataset;
    const double fill = VORLANT_TRY(record_fill(ds));
    // The selection is resolved against the netCDF shape, not the stored one, so positions past
    // the stored records are accepted and open ends reach the full length of the dimension.
    const auto resolved = hd::normalize_selection(selection, extents);
    if (!resolved) return std::unexpected(Error(resolved.error()));
    // The size is checked before the result vector is allocated, since the netCDF shape can be far
    // larger than what is stored.
    VORLANT_TRY(hd::checked_read_size(resolved->total, sizeof(double), "NetCDF-4 read result"));
    const auto& stored = ds.dataspace.dims;
    hd::Selection inside;
    std::vector<std::uint64_t> inside_shape;
    bool any = true;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const hd::ResolvedDim& r = resolved->dims[i];
        // Counts the selected positions that lie inside the stored extent, rounding up. With 5
        // stored records out of 10, start 1 and step 2, the selection is 1, 3, 5, 7, 9 and n is (5
        // - 1 + 2 - 1) / 2 = 2, for positions 1 and 3. The first test keeps the unsigned
        // subtraction from wrapping.
        const std::uint64_t n =
            r.start >= stored[i] ? 0 : std::min(r.count, (stored[i] - r.start + r.step - 1) / r.step);
        // One axis without a stored position is enough to leave the whole block empty. The dataset
        // is then not read at all and the result is fill values throughout.
        any = any && n > 0;
        if (std::holds_alternative<hd::Index>(selection[i])) {
            inside.emplace_back(hd::Index{r.start});
        } else {
            // The end is one past the last position that is read: start 1, step 2 and n = 2 give 1
            // + 2 + 1 = 4. An axis selected by index adds no entry to inside_shape, because it
            // does not appear in the result either.
            inside.emplace_back(hd::Slice{r.start, n > 0 ? r.start + (n - 1) * r.step + 1 : r.start, r.step});
            inside_shape.push_back(n);
        }
    }
    // The vector starts out full of the fill value, so the copy of the stored block is all that
    // remains to be done.
    std::vector<double> values(static_cast<std::size_t>(resolved->total), fill);
    if (any) {
        const auto block = VORLANT_TRY(read_numeric(ds, [&]<class T>() { return ds.read_slice<T>(inside); }));
        place_at_origin(block.values(), inside_shape, values, resolved->result_shape);
    }
    std::vector<std::size_t> shape(resolved->result_shape.begin(), resolved->result_shape.end());
    auto out = heddle::NdArray<double>::from_shape_vec(std::move(shape), std::move(values));
    if (!out) return std::unexpected(Error::invalid_data(out.error().text));
    return std::move(*out);
}

}  // namespace

// Uses a cell of its own, apart from that of root_metadata, because this tree includes the child
// groups. The first call pays for the walk over the file, and later ones return the stored tree.
Result<std::reference_wrapper<const NcGroup>> Nc4File::root_group() const {
    return cached_group(*metadata_tree_, hdf5, effective(metadata_mode), true);
}

// Gives the root group with an empty list of child groups. It still counts records across the
// whole file, so its dimension lengths agree with those of the full tree.
Result<std::reference_wrapper<const NcGroup>> Nc4File::root_metadata() const {
    return cached_group(*root_metadata_group_, hdf5, effective(metadata_mode), false);
}

// The presence of the attribute decides, not its value. A root group that cannot be opened gives
// false, so this answer cannot be told apart from a file without the mark.
bool Nc4File::is_classic_model() const {
    auto root = hdf5.root_group();
    if (!root) return false;
    return root->attribute("_nc3_strict").has_value();
}

// The variable's values in the shape that netCDF reports. The trimmed path is used from here on,
// because netcdf_extents splits it at the last slash to find the group in the tree. When the
// dimension is longer than the stored records, the missing ones are filled in, and otherwise the
// dataset is read directly.
Result<heddle::NdArray<double>> Nc4File::read_variable_as_f64(std::string_view path) const {
    const auto trimmed = types::trim_slashes(path);
    if (trimmed.empty()) return std::unexpected(Error(Error::VariableNotFound{std::string(path)}));
    auto opened = open_variable_dataset(hdf5, trimmed);
    if (!opened) return std::unexpected(Error(std::move(opened).error()));
    const auto ds = without_enum(std::move(*opened));
    if (const auto extents = netcdf_extents(*this, ds, trimmed)) {
        // One default slice for each axis asks for the whole variable.
        return read_with_records_filled(ds, *extents, NcSelection(extents->size(), heddle::dataset::Slice{}));
    }
    return read_numeric(ds, [&]<class T>() { return ds.read_array<T>(); });
}

// Takes the same steps as read_variable_as_f64, so a slice agrees with the corresponding part of
// the full read. With a longer netCDF shape the selection may reach past the stored records, while
// otherwise it goes to the dataset unchanged and is subject to the stored shape.
Result<heddle::NdArray<double>> Nc4File::read_variable_slice_as_f64(std::string_view path,
                                                                    const NcSelection& selection) const {
    const auto trimmed = types::trim_slashes(path);
    if (trimmed.empty()) return std::unexpected(Error(Error::VariableNotFound{std::string(path)}));
    auto opened = open_variable_dataset(hdf5, trimmed);
    if (!opened) return std::unexpected(Error(std::move(opened).error()));
    const auto ds = without_enum(std::move(*opened));
    if (const auto extents = netcdf_extents(*this, ds, trimmed)) return read_with_records_filled(ds, *extents, selection);
    return read_numeric(ds, [&]<class T>() { return ds.read_slice<T>(selection); });
}

}  // namespace nerrit::nc4
