/*
 * Turns a grid projection and an optional field identity into a compact binary form and back. A
 * projection is a 32-bit tag holding the variant's index, the values of that alternative, then one
 * flag; an identity is a presence flag followed by its members. Encoder and decoder must agree on
 * order and width, since the values carry no names or types of their own. The decoders answer a
 * failed read or a refused value with an empty optional.
 */
#include "vorlant_io/cache/compact_projection.hpp"

#include <type_traits>

#include "vorlant_base/overload.hpp"

namespace vorlant_io::cache {

using vorlant_core::NativeGridProjection;

void encode_native_projection(vorlant_base::compact::Writer& e, const NativeGridProjection& p) {
    // The tag is the position in the variant, so reordering the alternatives would change the
    // meaning of stored data; kValueBytes and the decoder's switch rely on the same positions.
    e.fixed<std::uint32_t>(static_cast<std::uint32_t>(p.value.index()));
    std::visit(vorlant_base::Overload{
                   [](const NativeGridProjection::Geographic&) {},
                   [&](const NativeGridProjection::LambertConformal& l) {
                       e.fixed(l.standard_parallel_1_deg);
                       e.fixed(l.standard_parallel_2_deg);
                       e.fixed(l.central_meridian_deg);
                   },
                   [&](const NativeGridProjection::PolarStereographic& s) {
                       e.fixed(s.true_latitude_deg);
                       e.fixed(s.central_meridian_deg);
                       e.boolean(s.south_pole);
                   },
                   [&](const NativeGridProjection::Mercator& m) {
                       e.fixed(m.true_latitude_deg);
                       e.fixed(m.central_meridian_deg);
                   },
                   [&](const NativeGridProjection::Other& o) { e.fixed<std::uint16_t>(o.grid_template); },
               },
               p.value);
    e.boolean(p.uv_relative_to_grid);
}

std::size_t native_projection_size(const NativeGridProjection& p) noexcept {
    // Bytes per alternative, in variant order: three doubles are 24, two doubles and a flag 17,
    // two doubles 16, one 16-bit number 2. A Lambert projection thus takes 4 + 24 + 1 = 29.
    static constexpr std::size_t kValueBytes[] = {0, 24, 17, 16, 2};
    return 4 + kValueBytes[p.value.index()] + 1;
}

namespace {

std::optional<NativeGridProjection> decode_projection_kind(vorlant_base::compact::Reader& d) {
    const auto index = d.fixed<std::uint32_t>();
    if (!index) return std::nullopt;
    const auto f64 = [&] { return d.fixed<double>(); };
    switch (*index) {
        case 0: return NativeGridProjection{NativeGridProjection::Geographic{}};
        case 1: {
            // Each read happens only if the one before it succeeded, so a value in c proves that a
            // and b hold one too.
            const auto a = f64(), b = a ? f64() : std::nullopt, c = b ? f64() : std::nullopt;
            if (!c) return std::nullopt;
            return NativeGridProjection{NativeGridProjection::LambertConformal{*a, *b, *c}};
        }
        case 2: {
            const auto a = f64(), b = a ? f64() : std::nullopt;
            const auto south = b ? d.boolean() : std::nullopt;
            if (!south) return std::nullopt;
            return NativeGridProjection{NativeGridProjection::PolarStereographic{*a, *b, *south}};
        }
        case 3: {
            const auto a = f64(), b = a ? f64() : std::nullopt;
            if (!b) return std::nullopt;
            return NativeGridProjection{NativeGridProjection::Mercator{*a, *b}};
        }
        case 4: {
            const auto t = d.fixed<std::uint16_t>();
            if (!t) return std::nullopt;
            return NativeGridProjection{NativeGridProjection::Other{*t}};
        }
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<NativeGridProjection> decode_native_projection(vorlant_base::compact::Reader& d) {
    std::optional<NativeGridProjection> p = decode_projection_kind(d);
    if (!p) return std::nullopt;
    // The flag follows the values of every kind, so it is read once here rather than in each case.
    const auto grid_relative = d.boolean();
    if (!grid_relative) return std::nullopt;
    p->uv_relative_to_grid = *grid_relative;
    return p;
}

using vorlant_core::FieldIdentity;

namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The members of an identity in their stored order.
template <class Id, class F>
void each_member(Id& id, F&& f) {
    // Encoder and decoder both walk this list, which keeps their orders the same; moving, adding
    // or dropping a line changes the stored layout.
    f(id.discipline);
    f(id.category);
    f(id.number);
    f(id.level_type);
    f(id.level_value);
    f(id.start_seconds);
    f(id.end_seconds);
    f(id.statistic);
    f(id.product);
    f(id.member);
    f(id.derived_code);
    f(id.percentile);
    f(id.probability_type);
    f(id.lower_limit);
    f(id.upper_limit);
}

}  // namespace

void encode_field_identity(vorlant_base::compact::Writer& e, const std::optional<FieldIdentity>& identity) {
    e.boolean(identity.has_value());
    if (!identity) return;
    each_member(*identity, [&](const auto& member) {
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (IsOptional<T>::value) e.option(member);
        else if constexpr (std::is_enum_v<T>) e.fixed(static_cast<std::uint8_t>(member));
        else e.fixed(member);
    });
}

// The outer optional tells whether decoding worked, the inner one whether an identity was stored:
// a false presence flag gives a filled outer with an empty inner.
std::optional<std::optional<FieldIdentity>> decode_field_identity(vorlant_base::compact::Reader& d) {
    const auto present = d.boolean();
    if (!present) return std::nullopt;
    if (!*present) return std::optional<FieldIdentity>();
    FieldIdentity id;
    bool ok = true;
    each_member(id, [&](auto& member) {
        using T = std::remove_cvref_t<decltype(member)>;
        // The walk cannot be left early, so after a failed member the remaining ones are skipped
        // without reading.
        if (!ok) return;
        if constexpr (IsOptional<T>::value) {
            const auto read = d.option<typename T::value_type>();
            ok = read.has_value();
            if (ok) member = *read;
        } else if constexpr (std::is_enum_v<T>) {
            const auto read = d.fixed<std::uint8_t>();
            // A byte above Product::Probability is refused before the cast, so damaged data cannot
            // yield a number beyond that bound.
            ok = read && *read <= static_cast<std::uint8_t>(FieldIdentity::Product::Probability);
            if (ok) member = static_cast<T>(*read);
        } else {
            const auto read = d.fixed<T>();
            ok = read.has_value();
            if (ok) member = *read;
        }
    });
    if (!ok) return std::nullopt;
    return std::optional<FieldIdentity>(id);
}

}  // namespace vorlant_io::cache
