/*
 * Gathers the attributes that describe how a variable's numbers are packed and turns stored values
 * into physical ones. The two packing_of overloads read the same attributes, one from the NetCDF
 * view and one from an HDF5 dataset, into one intermediate struct, and packing_from applies
 * defaults and precedence to it. Fill, missing value and valid range are compared with the stored
 * number, before scale and offset. For `_Unsigned` integers these limits are shifted when the
 * packing is built, so data must be shifted the same way first, as unpack_all does.
 */
#include "talvex/packing.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "heddle/attribute_api.hpp"
#include "heddle/dataset.hpp"
#include "talvex/talvex.hpp"

namespace talvex {

namespace {

namespace dt = heddle::messages::datatype;

// `_Unsigned` is a text attribute; netCDF writes "true" or "false".
bool says_true(std::string_view text) {
    // Whitespace is dropped wherever it stands and case is folded, so " True" counts as true. The
    // casts to unsigned char matter because isspace and tolower are undefined for negative char
    // values.
    std::string lower;
    for (const char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return lower == "true";
}

// Bits of a signed integer type of the NetCDF view (its type index); 0
// for any other type.
int signed_bits(std::uint8_t data_type) {
    switch (data_type) {
        case 0: return 8;   // byte
        case 2: return 16;  // short
        case 3: return 32;  // int
        case 9: return 64;  // int64
        default: return 0;
    }
}

// The same width from an HDF5 type, whose size is in bytes: a signed 2-byte integer gives 16.
// Unsigned and non-integer types give 0, which makes packing_from ignore the `_Unsigned` marker.
int signed_bits(const dt::Datatype& type) {
    const auto* f = type.get_if<dt::FixedPoint>();
    return f != nullptr && f->signed_ && f->size >= 1 && f->size <= 8 ? 8 * static_cast<int>(f->size) : 0;
}

// The attributes as the packing reads them, whichever view they come from.
struct Attributes {
    // An empty optional means the attribute gave no number, which packing_from must tell apart
    // from a stored 0.
    std::optional<double> scale_factor, add_offset, fill, missing_value, valid_min, valid_max;
    std::optional<std::vector<double>> valid_range;
    bool unsigned_marker = false;
};

// The attributes of one value each, through `first` (a name -> the
// attribute's first number, if any).
template <class First>
void read_numbers(Attributes& a, First&& first) {
    a.scale_factor = first("scale_factor");
    a.add_offset = first("add_offset");
    a.fill = first("_FillValue");
    a.missing_value = first("missing_value");
    a.valid_min = first("valid_min");
    a.valid_max = first("valid_max");
}

Packing packing_from(const Attributes& a, int signed_width) {
    Packing p;
    p.scale_factor = a.scale_factor.value_or(1.0);
    p.add_offset = a.add_offset.value_or(0.0);
    p.fill = a.fill;
    p.missing_value = a.missing_value;
    // A valid_range of two values wins over valid_min and valid_max; a shorter one is ignored and
    // these are consulted instead.
    if (a.valid_range && a.valid_range->size() >= 2) {
        p.valid_range = std::pair{(*a.valid_range)[0], (*a.valid_range)[1]};
    } else if (a.valid_min || a.valid_max) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        // A missing side becomes infinite: valid_min 0 alone gives the range 0 to infinity.
        p.valid_range = std::pair{a.valid_min.value_or(-inf), a.valid_max.value_or(inf)};
    }
    if (signed_width != 0 && a.unsigned_marker) {
        p.unsigned_ints = true;
        p.stored_bits = signed_width;
        // The attributes hold signed numbers while the data will be compared as unsigned, so a
        // byte fill of -1 becomes 255 here.
        for (auto* v : {&p.fill, &p.missing_value}) {
            if (*v) *v = unsigned_value(**v, signed_width);
        }
        if (p.valid_range) {
            // Each end is shifted on its own: the signed byte pair 0, -2 becomes 0 to 254. An
            // infinite end stays infinite.
            p.valid_range = std::pair{unsigned_value(p.valid_range->first, signed_width),
                                      unsigned_value(p.valid_range->second, signed_width)};
        }
    }
    return p;
}

std::optional<heddle::attribute_api::Attribute> find_attribute(const heddle::dataset::Dataset& dataset,
                                                               std::string_view name) {
    for (const auto& message : dataset.attribute_messages) {
        if (message.name == name) return heddle::dataset::attribute_from_message_storage(message, *dataset.context);
    }
    return std::nullopt;
}

// Every value of a numeric attribute, in its own element type widened.
std::optional<std::vector<double>> numbers(const heddle::attribute_api::Attribute& attr) {
    // Reads with an element type of the stored size and sign, then converts to double. 64-bit
    // integers beyond 2^53 may be rounded.
    auto widen = [&]<class T>() -> std::optional<std::vector<double>> {
        auto values = attr.read_1d<T>();
        if (!values) return std::nullopt;
        return std::vector<double>(values->begin(), values->end());
    };
    if (const auto* f = attr.datatype.get_if<dt::FloatingPoint>()) {
        if (f->size == 4) return widen.template operator()<float>();
        if (f->size == 8) return widen.template operator()<double>();
        return std::nullopt;
    }
    if (const auto* x = attr.datatype.get_if<dt::FixedPoint>()) {
        switch (x->size) {
            case 1: return x->signed_ ? widen.template operator()<std::int8_t>() : widen.template operator()<std::uint8_t>();
            case 2: return x->signed_ ? widen.template operator()<std::int16_t>() : widen.template operator()<std::uint16_t>();
            case 4: return x->signed_ ? widen.template operator()<std::int32_t>() : widen.template operator()<std::uint32_t>();
            case 8: return x->signed_ ? widen.template operator()<std::int64_t>() : widen.template operator()<std::uint64_t>();
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// Reads a negative two's complement value as unsigned by adding 2^bits: -1 in 8 bits gives 255.
// Values from 0 up pass unchanged, and so does NaN, since its comparison is false.
double unsigned_value(double v, int bits) noexcept { return v < 0.0 ? v + std::ldexp(1.0, bits) : v; }

// A NaN fill or missing value does not count as packing, because no comparison in unpack can match
// it.
bool Packing::trivial() const noexcept {
    return !unsigned_ints && scale_factor == 1.0 && add_offset == 0.0 && (!fill || std::isnan(*fill)) &&
           (!missing_value || std::isnan(*missing_value)) && !valid_range;
}

// Expects v already shifted if the integers are unsigned. Anything less than 0.5 from the fill or
// missing value becomes NaN; the range ends themselves are valid. With scale 0.5 and offset 10, a
// stored 100 gives 60.
double Packing::unpack(double v) const noexcept {
    if (!std::isfinite(v) || (fill && std::fabs(v - *fill) < 0.5) ||
        (missing_value && std::fabs(v - *missing_value) < 0.5) ||
        (valid_range && (v < valid_range->first || v > valid_range->second))) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Kept apart so that the compiler cannot fuse them.
    volatile double product = v * scale_factor;
    return product + add_offset;
}

void Packing::unpack_all(std::span<double> values) const noexcept {
    if (unsigned_ints && stored_bits != 0) {
        // The shift comes before unpack because the fill and range were shifted too. A stored byte
        // -2 becomes 254 and, with scale 0.5 and no offset, 127.
        for (double& v : values) v = unpack(unsigned_value(v, stored_bits));
        return;
    }
    for (double& v : values) v = unpack(v);
}

Packing packing_of(const Variable& variable) {
    Attributes a;
    const auto first = [&](std::string_view name) -> std::optional<double> {
        const auto* attr = variable.attribute(name);
        return attr == nullptr ? std::nullopt : attr->value.as_f64();
    };
    read_numbers(a, first);
    if (const auto* attr = variable.attribute("valid_range")) a.valid_range = attr->value.as_f64_vec();
    if (const auto* attr = variable.attribute("_Unsigned")) {
        if (const auto text = attr->as_string()) a.unsigned_marker = says_true(*text);
    }
    return packing_from(a, signed_bits(variable.data_type));
}

Packing packing_of(const heddle::dataset::Dataset& dataset) {
    Attributes a;
    const auto first = [&](std::string_view name) -> std::optional<double> {
        const auto attr = find_attribute(dataset, name);
        if (!attr) return std::nullopt;
        // A value that cannot be read as a number is treated like an absent attribute, so the
        // defaults apply and no error reaches the caller.
        auto value = attr->read_as_f64();
        if (!value) return std::nullopt;
        return *value;
    };
    read_numbers(a, first);
    if (const auto attr = find_attribute(dataset, "valid_range")) a.valid_range = numbers(*attr);
    if (const auto attr = find_attribute(dataset, "_Unsigned")) {
        if (auto text = attr->read_string()) a.unsigned_marker = says_true(*text);
    }
    return packing_from(a, signed_bits(dataset.datatype));
}

}  // namespace talvex
