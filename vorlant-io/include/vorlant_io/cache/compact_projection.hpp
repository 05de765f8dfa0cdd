#pragma once
// The native projection of a grid in the compact record form of the caches
// (vorlant_base/compact.hpp): a u32 variant index in the declaration order of
// vorlant_core::NativeGridProjection, then the variant's values in order
// (f64 degrees, the south-pole flag as one byte, the template number as u16),
// then the grid-relative winds flag as one byte. The field loader's cache and
// the decode caches of gridded bundles store it alike; records written before
// the flag existed are not read as this form (their formats say so).

#include <optional>

#include "vorlant_base/compact.hpp"
#include "vorlant_core/grid.hpp"

namespace vorlant_io::cache {

void encode_native_projection(vorlant_base::compact::Writer& out, const vorlant_core::NativeGridProjection& p);

// Bytes of a projection in the compact form.
[[nodiscard]] std::size_t native_projection_size(const vorlant_core::NativeGridProjection& p) noexcept;

// Fails on a short read, a variant index above 4 or a flag byte above 1.
[[nodiscard]] std::optional<vorlant_core::NativeGridProjection> decode_native_projection(
    vorlant_base::compact::Reader& in);

// A field's identity (vorlant_core::FieldIdentity), or its absence: a
// presence byte, then its members in declaration order (u8 codes, the level
// as f64, the range as two i64 seconds, optionals as a presence byte and the
// value, the product as u8, the member as u16).
void encode_field_identity(vorlant_base::compact::Writer& out,
                           const std::optional<vorlant_core::FieldIdentity>& identity);

// Nothing on a short read or a product beyond the enumeration; an absent
// identity is an empty optional inside.
[[nodiscard]] std::optional<std::optional<vorlant_core::FieldIdentity>> decode_field_identity(
    vorlant_base::compact::Reader& in);

}  // namespace vorlant_io::cache
