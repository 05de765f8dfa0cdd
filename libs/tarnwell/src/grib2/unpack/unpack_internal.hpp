#pragma once
// The unpacking methods behind unpack_message, each capped at the number of
// values the field can use.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tarnwell/grib2/unpack.hpp"

namespace tarnwell::grib2::unpack::detail {

using parser::Bytes;
using parser::DataRepresentation;

// The factors of (R + X * 2^E) * 10^-D, computed once per field.
struct Scaling {
    double reference;
    double binary;
    double decimal;

    explicit Scaling(const DataRepresentation& drs)
        : reference(static_cast<double>(drs.reference_value)),
          binary(std::ldexp(1.0, drs.binary_scale)),
          decimal(std::pow(10.0, -static_cast<double>(drs.decimal_scale))) {}

    [[nodiscard]] double operator()(double x) const { return (reference + x * binary) * decimal; }
};

// The value of a constant field (no bits a value): R itself. Encoders write
// the constant there unscaled (NCEP's g2c and ecCodes alike) and both decode
// it so, whatever D says, in every packing; scaling it by 10^-D would make
// a constant 280 K of D = 2 come out 2.8 K.
[[nodiscard]] inline double constant_value(const DataRepresentation& drs) {
    return static_cast<double>(drs.reference_value);
}

template <class Int>
void scale_into(const Int* integers, std::size_t count, const Scaling& s, double* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = s(static_cast<double>(integers[i]));
}

// The fill_ forms write into `out`, reusing its storage; every entry of the
// result is written.
using Filled = vorlant_base::Result<void, GribError>;
Filled fill_simple(Bytes data, const DataRepresentation& drs, std::size_t limit, Values& out);
Filled fill_complex(Bytes data, const DataRepresentation& drs, std::size_t limit, Values& out);
Filled fill_spatial(Bytes data, const DataRepresentation& drs, std::size_t limit, Values& out);

ValuesResult unpack_simple_capped(Bytes data, const DataRepresentation& drs, std::size_t limit);
ValuesResult unpack_complex_capped(Bytes data, const DataRepresentation& drs, std::size_t limit);
ValuesResult unpack_spatial(Bytes data, const DataRepresentation& drs, std::size_t limit);
ValuesResult unpack_jpeg2000(Bytes data, const DataRepresentation& drs, std::size_t limit);
// The message itself, to name it when its image cannot hold its values.
ValuesResult unpack_png(const parser::Grib2Message& message, std::size_t limit);
ValuesResult unpack_ccsds(Bytes data, const DataRepresentation& drs, std::size_t limit);

}  // namespace tarnwell::grib2::unpack::detail
