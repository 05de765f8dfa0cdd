/*
 * Compares array lengths with the grid's dimensions before any calculation indexes them. Each
 * check stops at the first mismatch and returns it with the expected and actual lengths, so the
 * order of the lists decides which field is reported. The record checks get their expected lengths
 * from element_count and pass their lists to check_lengths.
 */
#include "length_rule.hpp"

#include <cstdint>

namespace vorlant_calc::detail {

std::size_t element_count(std::size_t a, std::size_t b, std::size_t c) {
    std::size_t ab, abc;
    // On a 64-bit size_t, 2^32 * 2^32 would wrap to 0 and match an empty array. The || skips the
    // second product once the first overflows, so ab is not used then.
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return SIZE_MAX;
    return abc;
}

Result<void, CalcError> check_lengths(std::initializer_list<Named> arrays, std::size_t expected) {
    for (const Named& a : arrays) {
        if (a.values.size() != expected) {
            return vorlant_base::fail(CalcError::LengthMismatch{a.field, expected, a.values.size()});
        }
    }
    return {};
}

// Pressure is checked ahead of the other arrays. For a 3 x 2 x 4 grid 24 values are expected, and
// PerPointOrLevel also accepts 4.
Result<void, CalcError> check_volume(const VolumeInputs& v, std::size_t nx, std::size_t ny, Pressure pressure) {
    const std::size_t expected = element_count(nx, ny, v.nz);
    const std::size_t p = v.pressure_pa.size();
    if (p != expected && !(pressure == Pressure::PerPointOrLevel && p == v.nz)) {
        return vorlant_base::fail(CalcError::LengthMismatch{"pressure_pa", expected, p});
    }
    return check_lengths({{"temperature_c", v.temperature_c},
                          {"qvapor_kgkg", v.qvapor_kgkg},
                          {"height_agl_m", v.height_agl_m},
                          {"u_ms", v.u_ms},
                          {"v_ms", v.v_ms}},
                         expected);
}

Result<void, CalcError> check_surface(const SurfaceInputs& s, std::size_t nx, std::size_t ny) {
    return check_lengths({{"psfc_pa", s.psfc_pa},
                          {"t2_k", s.t2_k},
                          {"q2_kgkg", s.q2_kgkg},
                          {"u10_ms", s.u10_ms},
                          {"v10_ms", s.v10_ms}},
                         element_count(nx, ny));
}

// Here the pressure comes after the three volumes, so a wrong wind or height array is reported
// before it.
Result<void, CalcError> check_wind_volume(const WindVolumeInputs& w) {
    const std::size_t expected = element_count(w.nx, w.ny, w.nz);
    VORLANT_TRY(check_lengths(
        {{"u_3d_ms", w.u_3d_ms}, {"v_3d_ms", w.v_3d_ms}, {"height_agl_3d_m", w.height_agl_3d_m}}, expected));
    if (w.pressure_pa.size() != expected && w.pressure_pa.size() != w.nz) {
        return vorlant_base::fail(CalcError::LengthMismatch{"pressure_pa", expected, w.pressure_pa.size()});
    }
    return check_lengths({{"psfc_pa", w.psfc_pa}, {"u10_ms", w.u10_ms}, {"v10_ms", w.v10_ms}},
                         element_count(w.nx, w.ny));
}

}  // namespace vorlant_calc::detail
