// Every operation checks each of its arrays by name, in its record's order,
// before any work.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_calc/derived.hpp"
#include "vorlant_calc/ecape.hpp"
#include "vorlant_calc/severe.hpp"
#include "vorlant_calc/windowed.hpp"

using namespace vorlant_calc;
using error::CalcError;

namespace {

// Gives 6 points per plane and 24 per volume. Pressure may also hold one value per level, so the
// three valid lengths 4, 6 and 24 must stay distinct, and the wrong lengths tried below (5, 8, 23
// and 26) must equal none of them. Check this again before changing the shape.
constexpr std::size_t kNx = 3, kNy = 2, kNz = 4, kPlane = kNx * kNy, kVolume = kPlane * kNz;

// Plausible values for every named array of every record.
struct Bundle {
    // Keyed by the same names that the errors report, so a test can damage an array by the very
    // string it then expects in the message.
    std::map<std::string, std::vector<double>> a;

    Bundle() {
        // Fills level by level, repeating one value over the whole plane, so point n of level k
        // sits at k * 6 + n.
        auto volume = [&](const char* name, auto value) {
            auto& x = a[name];
            for (std::size_t k = 0; k < kNz; ++k)
                for (std::size_t n = 0; n < kPlane; ++n) x.push_back(value(k));
        };
        // Gives 95000, 75000, 55000 and 35000 Pa from the ground up: falling with height and still
        // positive at the top. The same four values serve as the per-level pressure in a later
        // test.
        volume("pressure_pa", [](std::size_t k) { return 95000.0 - 20000.0 * static_cast<double>(k); });
        volume("temperature_c", [](std::size_t k) { return 20.0 - 12.0 * static_cast<double>(k); });
        volume("qvapor_kgkg", [](std::size_t k) { return 0.012 / (1.0 + static_cast<double>(k)); });
        // Heights are 500, 2500, 4500 and 6500 m, so the top level lies above the 6 km that the
        // deepest shear layer needs.
        volume("height_agl_m", [](std::size_t k) { return 500.0 + 2000.0 * static_cast<double>(k); });
        for (const char* n : {"u_ms", "v_ms", "u_3d_ms", "v_3d_ms"}) volume(n, [](std::size_t k) { return 3.0 * k; });
        // A copy under its own name: resizing one height array leaves the other at its valid
        // length. Pressure has no such twin, and the column and wind records both read the one
        // array.
        a["height_agl_3d_m"] = a["height_agl_m"];
        const std::pair<const char*, double> surface[] = {
            {"psfc_pa", 100000}, {"t2_k", 295}, {"q2_kgkg", 0.012}, {"u10_ms", 2}, {"v10_ms", -1}, {"lat_deg", 35},
            {"cape_jkg", 1500}, {"srh", 150}, {"temperature_2d", 5}, {"u_2d_ms", 10}, {"v_2d_ms", 5},
            {"sbcape_jkg", 1500}, {"lcl_m", 900}, {"srh_1km_m2s2", 100}, {"shear_6km_ms", 20}, {"mucape_jkg", 2000},
            {"effective_srh_m2s2", 120}, {"effective_bulk_wind_difference_ms", 18}, {"mlcape_jkg", 1200},
            {"mlcin_jkg", -30}, {"ml_lcl_m", 1100}, {"scp_cape_jkg", 2000}, {"scp_srh_m2s2", 150},
            {"scp_bulk_wind_difference_ms", 20}, {"ehi_cape_jkg", 1500}, {"ehi_srh_m2s2", 100},
            {"window_field", 1}};
        // The parentheses matter: they make six copies of the value, where braces would make a
        // two-element list of 6 and the value.
        for (const auto& [name, value] : surface) a[name] = std::vector<double>(kPlane, value);
    }

    // Uses at() so that a misspelt name throws instead of quietly adding an empty array. The
    // result views the stored vector, so it holds only while this bundle lives and that array is
    // not resized.
    Values operator[](const char* name) const { return a.at(name); }
    // Carries the level count but not nx and ny, which the column operations take as separate
    // arguments.
    VolumeInputs volume() const {
        const Bundle& b = *this;
        return {b["pressure_pa"], b["temperature_c"], b["qvapor_kgkg"], b["height_agl_m"], b["u_ms"], b["v_ms"], kNz};
    }
    SurfaceInputs surface() const {
        const Bundle& b = *this;
        return {b["psfc_pa"], b["t2_k"], b["q2_kgkg"], b["u10_ms"], b["v10_ms"]};
    }
    // Unlike the column record, this one holds its whole shape, so the wind operations need no
    // separate nx and ny.
    WindVolumeInputs wind() const {
        const Bundle& b = *this;
        return {b["u_3d_ms"], b["v_3d_ms"], b["height_agl_3d_m"], b["pressure_pa"], b["psfc_pa"], b["u10_ms"],
                b["v10_ms"],  kNx,          kNy,                 kNz};
    }
    AdvectionInputs advection() const {
        const Bundle& b = *this;
        return {b["temperature_2d"], b["u_2d_ms"], b["v_2d_ms"], kNx, kNy, 3000.0, 3000.0};
    }
};

// Drops the value type, so that operations returning different results all fit the one Run
// signature. Empty means success; otherwise the error is copied out, since the result it came from
// is usually a temporary.
template <class T>
std::optional<CalcError> error_of(const vorlant_base::Result<T, CalcError>& r) {
    if (r) return std::nullopt;
    return r.error();
}

using Run = std::function<std::optional<CalcError>(const Bundle&)>;

struct Operation {
    const char* name;
    Run run;
    // The order is part of the test: every field after the one under test is damaged as well, so a
    // list that disagrees with the operation's own order makes the wrong name come back.
    std::vector<const char*> fields;  // in check order
};

const std::vector<const char*> kVolume3d = {"pressure_pa", "temperature_c", "qvapor_kgkg",
                                            "height_agl_m", "u_ms", "v_ms"};
const std::vector<const char*> kSurface = {"psfc_pa", "t2_k", "q2_kgkg", "u10_ms", "v10_ms"};

// Takes the first list by value and extends that copy, so the shared constant lists stay as they
// are.
std::vector<const char*> join(std::vector<const char*> a, const std::vector<const char*>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each entry pairs a call with the arrays it must check. The lambdas build their records from the
// bundle at call time, so they see whatever lengths the test has just set. A new operation is
// covered by adding an entry whose names all exist in the bundle.
std::vector<Operation> operations() {
    const auto column_fields = join(kVolume3d, kSurface);
    const std::vector<const char*> wind = {"u_3d_ms", "v_3d_ms", "height_agl_3d_m", "pressure_pa",
                                           "psfc_pa", "u10_ms",  "v10_ms"};
    return {
        {"compute_cape_cin",
         [](const Bundle& b) { return error_of(severe::compute_cape_cin(kNx, kNy, b.volume(), b.surface(), "ml")); },
         column_fields},
        {"compute_ecape_triplet_with_failure_mask_from_parts",
         [](const Bundle& b) {
             return error_of(ecape::compute_ecape_triplet_with_failure_mask_from_parts(kNx, kNy, b.volume(),
                                                                                       b.surface(), {}));
         },
         column_fields},
        {"compute_wind_diagnostics_bundle",
         [](const Bundle& b) { return error_of(severe::compute_wind_diagnostics_bundle(b.wind(), b["lat_deg"])); },
         join(wind, {"lat_deg"})},
        {"compute_dcape", [](const Bundle& b) { return error_of(derived::compute_dcape(kNx, kNy, b.volume(), b.surface())); },
         column_fields},
        {"compute_lifted_index",
         [](const Bundle& b) { return error_of(derived::compute_lifted_index(kNx, kNy, b.volume(), b.surface())); },
         column_fields},
        {"compute_lapse_rate_0_3km",
         [](const Bundle& b) { return error_of(derived::compute_lapse_rate_0_3km(kNx, kNy, b.volume(), b.surface())); },
         column_fields},
        {"compute_lapse_rate_700_500",
         [](const Bundle& b) { return error_of(derived::compute_lapse_rate_700_500(kNx, kNy, b.volume(), b.surface())); },
         column_fields},
        {"compute_surface_thermo_state",
         [](const Bundle& b) { return error_of(derived::compute_surface_thermo_state(kNx, kNy, b.surface())); }, kSurface},
        {"compute_surface_thermo",
         [](const Bundle& b) { return error_of(derived::compute_surface_thermo(kNx, kNy, b.surface())); }, kSurface},
        {"compute_2m_apparent_temperature",
         [](const Bundle& b) { return error_of(derived::compute_2m_apparent_temperature(kNx, kNy, b.surface())); },
         kSurface},
        {"compute_shear_01km", [](const Bundle& b) { return error_of(derived::compute_shear_01km(b.wind())); }, wind},
        {"compute_shear_06km", [](const Bundle& b) { return error_of(derived::compute_shear_06km(b.wind())); }, wind},
        {"compute_srh_01km_hemispheric",
         [](const Bundle& b) { return error_of(derived::compute_srh_01km_hemispheric(b.wind(), b["lat_deg"])); },
         join(wind, {"lat_deg"})},
        {"compute_srh_03km_hemispheric",
         [](const Bundle& b) { return error_of(derived::compute_srh_03km_hemispheric(b.wind(), b["lat_deg"])); },
         join(wind, {"lat_deg"})},
        {"compute_ehi_01km",
         [](const Bundle& b) { return error_of(derived::compute_ehi_01km(kNx, kNy, b["cape_jkg"], b["srh"])); },
         {"cape_jkg", "srh"}},
        {"compute_ehi_03km",
         [](const Bundle& b) { return error_of(derived::compute_ehi_03km(kNx, kNy, b["cape_jkg"], b["srh"])); },
         {"cape_jkg", "srh"}},
        {"compute_temperature_advection_700mb",
         [](const Bundle& b) { return error_of(derived::compute_temperature_advection_700mb(b.advection())); },
         {"temperature_2d", "u_2d_ms", "v_2d_ms"}},
        {"compute_temperature_advection_850mb",
         [](const Bundle& b) { return error_of(derived::compute_temperature_advection_850mb(b.advection())); },
         {"temperature_2d", "u_2d_ms", "v_2d_ms"}},
        {"compute_stp_fixed",
         [](const Bundle& b) {
             return error_of(severe::compute_stp_fixed(
                 {b["sbcape_jkg"], b["lcl_m"], b["srh_1km_m2s2"], b["shear_6km_ms"], kNx, kNy}));
         },
         {"sbcape_jkg", "lcl_m", "srh_1km_m2s2", "shear_6km_ms"}},
        {"compute_stp_effective",
         [](const Bundle& b) {
             return error_of(severe::compute_stp_effective({b["mlcape_jkg"], b["mlcin_jkg"], b["ml_lcl_m"],
                                                            b["effective_srh_m2s2"],
                                                            b["effective_bulk_wind_difference_ms"], kNx, kNy}));
         },
         {"mlcape_jkg", "mlcin_jkg", "ml_lcl_m", "effective_srh_m2s2", "effective_bulk_wind_difference_ms"}},
        {"compute_scp_effective",
         [](const Bundle& b) {
             return error_of(severe::compute_scp_effective(
                 {b["mucape_jkg"], b["effective_srh_m2s2"], b["effective_bulk_wind_difference_ms"], kNx, kNy}));
         },
         {"mucape_jkg", "effective_srh_m2s2", "effective_bulk_wind_difference_ms"}},
        {"compute_scp_ehi",
         [](const Bundle& b) {
             return error_of(severe::compute_scp_ehi({b["scp_cape_jkg"], b["scp_srh_m2s2"],
                                                      b["scp_bulk_wind_difference_ms"], b["ehi_cape_jkg"],
                                                      b["ehi_srh_m2s2"], kNx, kNy}));
         },
         {"scp_cape_jkg", "scp_srh_m2s2", "scp_bulk_wind_difference_ms", "ehi_cape_jkg", "ehi_srh_m2s2"}},
        {"max_window_fields",
         [](const Bundle& b) {
             const std::vector<double> zeros(kPlane, 0.0);  // outlives the spans below
             // The first grid is always valid and the damaged one comes second, so a check that
             // looked only at the first field would miss the error.
             const Values fields[] = {zeros, b["window_field"]};
             return error_of(windowed::max_window_fields(kNx, kNy, fields));
         },
         {"window_field"}},
        {"sum_window_fields",
         [](const Bundle& b) {
             const std::vector<double> zeros(kPlane, 0.0);  // outlives the spans below
             const Values fields[] = {zeros, b["window_field"]};
             return error_of(windowed::sum_window_fields(kNx, kNy, fields));
         },
         {"window_field"}},
    };
}

// Gives the length that the error message must name. For pressure that is the full 24, even for
// the operations that also accept 4. A name not listed here counts as a plane of 6, so a new 3-D
// array has to be added to the comparison.
std::size_t expected_length(const char* field) {
    // Converted to a string so that == compares the text; on two const char pointers it would
    // compare addresses.
    const std::string f = field;
    const bool three_d = f == "pressure_pa" || f == "temperature_c" || f == "qvapor_kgkg" || f == "height_agl_m" ||
                         f == "u_ms" || f == "v_ms" || f == "u_3d_ms" || f == "v_3d_ms" || f == "height_agl_3d_m";
    return three_d ? kVolume : kPlane;
}

}  // namespace

// Runs each operation on valid arrays first, so that a later error can only come from the lengths
// changed here. Then each field in turn is made wrong together with all those after it, while
// those before it stay valid, which pins both the check itself and its order.
TEST(LengthRule, EveryArrayIsCheckedByNameAndTheFirstWrongOneIsReported) {
    const Bundle valid;
    for (const Operation& op : operations()) {
        // The streamed message is evaluated only when the expectation fails, so the empty optional
        // of a successful run is never dereferenced.
        EXPECT_FALSE(op.run(valid).has_value()) << op.name << ": " << op.run(valid)->message();
        for (std::size_t f = 0; f < op.fields.size(); ++f) {
            const char* field = op.fields[f];
            // One too short and two too long: 5 and 8 for a plane, 23 and 26 for a volume. Both
            // sides are tried because a check for "at least this long" would let the longer one
            // through.
            for (const std::size_t wrong : {expected_length(field) - 1, expected_length(field) + 2}) {
                Bundle b = valid;
                // Starts from a fresh copy of the valid bundle each time, so damage from the
                // previous round does not carry over.
                b.a[field].resize(wrong, 1.0);
                // Every later array is wrong too: only the first is named.
                for (std::size_t later = f + 1; later < op.fields.size(); ++later) b.a[op.fields[later]].resize(1);
                // The views are made inside this call, after all the resizing, so none of them
                // points into storage that a resize has given up.
                const auto e = op.run(b);
                // An ASSERT, not an EXPECT, because the next statement dereferences the optional.
                ASSERT_TRUE(e.has_value()) << op.name << " " << field;
                EXPECT_EQ(e->message(), fmt::format("length mismatch for {}: expected {}, got {}", field,
                                                    expected_length(field), wrong))
                    << op.name;
            }
        }
    }
}

// Separates the operations that accept one pressure per level from those that need one per point,
// using the same bundle for both.
TEST(LengthRule, PressurePerLevelOnlyWhereAllowed) {
    Bundle b;
    b.a["pressure_pa"] = {95000, 75000, 55000, 35000};  // nz values
    EXPECT_TRUE(severe::compute_cape_cin(kNx, kNy, b.volume(), b.surface(), "sb").has_value());
    EXPECT_TRUE(ecape::compute_ecape_triplet_with_failure_mask_from_parts(kNx, kNy, b.volume(), b.surface(), {}));
    EXPECT_TRUE(severe::compute_wind_diagnostics_bundle(b.wind(), b["lat_deg"]).has_value());
    EXPECT_TRUE(derived::compute_shear_06km(b.wind()).has_value());
    // DCAPE, the lifted index and both lapse rates need pressure at every point, so the 4 values
    // just accepted above are refused here, with 24 as the expected length.
    const auto dcape = derived::compute_dcape(kNx, kNy, b.volume(), b.surface());
    ASSERT_FALSE(dcape);
    EXPECT_EQ(dcape.error().message(), "length mismatch for pressure_pa: expected 24, got 4");
    EXPECT_FALSE(derived::compute_lifted_index(kNx, kNy, b.volume(), b.surface()));
    EXPECT_FALSE(derived::compute_lapse_rate_0_3km(kNx, kNy, b.volume(), b.surface()));
    EXPECT_FALSE(derived::compute_lapse_rate_700_500(kNx, kNy, b.volume(), b.surface()));
    // Neither nz nor nx*ny*nz: the error names nx*ny*nz.
    b.a["pressure_pa"].resize(5, 1.0);
    EXPECT_EQ(severe::compute_cape_cin(kNx, kNy, b.volume(), b.surface(), "sb").error().message(),
              "length mismatch for pressure_pa: expected 24, got 5");
    EXPECT_EQ(ecape::compute_ecape_triplet_with_failure_mask_from_parts(kNx, kNy, b.volume(), b.surface(), {})
                  .error()
                  .message(),
              "length mismatch for pressure_pa: expected 24, got 5");
    // The wind record follows the same rule as the column record: 5 values match neither 4 nor 24,
    // and the message names the larger.
    EXPECT_EQ(derived::compute_srh_01km_hemispheric(b.wind(), b["lat_deg"]).error().message(),
              "length mismatch for pressure_pa: expected 24, got 5");
}

TEST(LengthRule, AShapeWhoseSizeOverflowsMatchesNoArray) {
    const Bundle b;
    // 2^33 * 2^31 * 4 wraps to 0 in 64 bits; the empty arrays must not pass.
    VolumeInputs empty{};
    // Without a level count the size would truly be 0 and the empty arrays would fit it. With 4
    // levels, only the wrapped product could make them seem to fit.
    empty.nz = 4;
    // The shifts start from a std::size_t because a plain int 1 cannot be shifted by 33 or 31
    // places to give these sizes.
    const auto r = severe::compute_cape_cin(std::size_t{1} << 33, std::size_t{1} << 31, empty, SurfaceInputs{}, "sb");
    ASSERT_FALSE(r);
    // Pressure is first in check order, so its name shows that the very first empty array was
    // refused.
    EXPECT_EQ(r.error().get_if<CalcError::LengthMismatch>()->field, "pressure_pa");
}
