// The derived field computation with counting fake kernels on hand-made
// records: which members each recipe list fills, each kernel called once,
// the intermediates built only for what reads them, the dependency texts,
// the error order, unit conversions, cropping and the 10 m barb wind.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/grid_spacing.hpp"
#include "vorlant_products/derived/shared_fields.hpp"
#include "loaded_pair.hpp"
#include "vorlant_base/testing/replaced_allocation.hpp"

namespace {
// Allocations of at least g_volume_bytes while g_watch is set: the volumes
// (pressure, height above ground) a computation builds.
std::atomic<bool> g_watch{false};
// The largest possible size is the starting threshold, so no ordinary allocation is counted until
// volumes_built lowers it.
std::atomic<std::size_t> g_volume_bytes{SIZE_MAX};
std::atomic<int> g_volume_allocations{0};
}  // namespace

// Sees the size in bytes of each reported allocation and counts the large ones while watching is
// on. It touches atomics alone: it may run on several threads at once, and allocating in here
// would call it again. Relaxed order is enough for a plain count that is read after the
// computation has returned.
void vorlant_base::testing::observe_allocation(std::size_t n) noexcept {
    if (g_watch.load(std::memory_order_relaxed) && n >= g_volume_bytes.load(std::memory_order_relaxed)) {
        g_volume_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

namespace {

using namespace vorlant_products;
using namespace vorlant_products::derived;
using gridded::PressureFields;
using gridded::SurfaceFields;
using R = DerivedRecipe;
using vorlant_calc::error::CalcError;
using Grid = std::vector<double>;

// Small unequal sides, so that swapped axes show up: 4 x 3 = 12 points per plane and 12 * 5 = 60
// values per volume. The error texts below quote these numbers.
constexpr std::size_t kNx = 4, kNy = 3, kN = kNx * kNy, kNz = 5;

// A consistent 4 x 3 surface record with constant fields. It leaves native_projection unset, so
// the advection treats it as a projected grid; the spacing test sets the geographic projection
// itself.
SurfaceFields surface() {
    SurfaceFields s;
    s.nx = kNx;
    s.ny = kNy;
    for (std::size_t y = 0; y < kNy; ++y) {
        for (std::size_t x = 0; x < kNx; ++x) {
            s.lat.push_back(40.0 - 0.1 * static_cast<double>(y));  // rows north to south
            s.lon.push_back(-100.0 + 0.1 * static_cast<double>(x));
        }
    }
    // Each field gets exactly kN values. Tests that need a damaged record start from this one and
    // change a single part, so the error they see comes from that part.
    s.psfc_pa.assign(kN, 98000);
    s.orography_m.assign(kN, 250);
    s.t2_k.assign(kN, 300);
    s.q2_kgkg.assign(kN, 0.012);
    s.u10_ms.assign(kN, 3);
    s.v10_ms.assign(kN, 5);
    return s;
}

// A matching five-level record whose values differ by level but not within one. A slice taken from
// the wrong level is therefore visible: the u wind is 0, 5, 10, 15 and 20 m/s upwards, so the 850
// hPa plane holds 5.
PressureFields pressure() {
    PressureFields p;
    p.levels_hpa = {1000, 850, 700, 500, 300};
    const double gh[] = {110, 1450, 3000, 5600, 9200};
    const double t[] = {25, 15, 5, -10, -40};
    // Levels are the outer loop because volumes are stored level by level: the value of point j on
    // level k is at k * kN + j. The slice tests below rely on this when they shorten a volume from
    // its end.
    for (std::size_t k = 0; k < kNz; ++k) {
        for (std::size_t j = 0; j < kN; ++j) {
            p.gh_m_3d.push_back(gh[k]);
            p.temperature_c_3d.push_back(t[k]);
            p.qvapor_kgkg_3d.push_back(0.01 / static_cast<double>(k + 1));
            p.u_ms_3d.push_back(5.0 * static_cast<double>(k));
            p.v_ms_3d.push_back(2.0);
        }
    }
    return p;
}

// Fake kernels that count their calls, remember what they were handed and
// return constant grids; safe to call from several threads at once.
struct Fakes {
    // Guards the members below, since calculations may run side by side. Each fake takes it for
    // its whole body; tests read the members without it, after the computation has returned.
    std::mutex mutex;
    std::map<std::string, int> calls;
    std::vector<std::string> parcels;
    std::size_t last_pressure_size = 0;
    // Copies of what the composite kernels were handed, kept so that a test can compare them after
    // the call.
    Grid ehi_cape, ehi_srh, stp_shear, scp_cape;
    vorlant_calc::AdvectionInputs last_advection{};
    Grid last_advection_u;
    DerivedKernels kernels;

    // One plane with the same value everywhere, the size filled() expects of a computed member.
    static Grid grid(double v) { return Grid(kN, v); }

    // Installs a fake for each kernel. The lambdas hold a pointer to this object, so it has to
    // outlive each computation that uses its kernels. The return values differ between kernels, so
    // that a result stored in the wrong member is noticed.
    Fakes() {
        // One kernel serves three parcels, so the result depends on the parcel's name: "sb" gives
        // 1000, -10 and 500, "ml" gives 2000, -20 and 1000, and anything else 3000, -30 and 1500.
        // The third grid is the one the STP fake later expects as its LCL.
        kernels.compute_cape_cin = [this](std::size_t, std::size_t, const vorlant_calc::VolumeInputs& v,
                                          const vorlant_calc::SurfaceInputs&, std::string_view parcel,
                                          std::optional<double> cap) -> DerivedKernels::R<vorlant_calc::severe::CapeCinOutputs> {
            const std::lock_guard lock(mutex);
            ++calls["cape_cin"];
            parcels.emplace_back(parcel);
            last_pressure_size = v.pressure_pa.size();
            // The derived computation is expected to pass no cap for any of the parcels.
            EXPECT_FALSE(cap.has_value());
            const double base = parcel == "sb" ? 1000 : parcel == "ml" ? 2000 : 3000;
            return vorlant_calc::severe::CapeCinOutputs{grid(base), grid(-base / 100), grid(base / 2), grid(NAN)};
        };
        kernels.compute_dcape = [this](auto, auto, const auto&, const auto&) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["dcape"];
            return grid(700);
        };
        kernels.compute_surface_thermo_state = [this](auto, auto, const auto&)
            -> DerivedKernels::R<vorlant_calc::derived::SurfaceThermoState> {
            const std::lock_guard lock(mutex);
            ++calls["surface_state"];
            // Ten different constants, one for each grid of the state, so the test of all recipes
            // can tell from a member's value which grid it was taken from.
            return vorlant_calc::derived::SurfaceThermoState{grid(1), grid(2), grid(3), grid(4), grid(5),
                                                             grid(6), grid(7), grid(8), grid(9), grid(10)};
        };
        kernels.compute_2m_apparent_temperature = [this](auto, auto, const auto&) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["apparent_temperature"];
            return grid(11);
        };
        kernels.compute_lifted_index = [this](auto, auto, const auto&, const auto&) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["lifted_index"];
            return grid(-3);
        };
        kernels.compute_lapse_rate_700_500 = [this](auto, auto, const auto&, const auto&) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["lapse_rate_700_500"];
            return grid(7);
        };
        kernels.compute_lapse_rate_0_3km = [this](auto, auto, const auto&, const auto&) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["lapse_rate_0_3km"];
            return grid(8);
        };
        kernels.compute_shear_01km = [this](const auto&) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["shear_01km"];
            // Shears are returned in m/s, while the stored members are in knots; the composites
            // must still receive the m/s values.
            return grid(10);  // m/s
        };
        kernels.compute_shear_06km = [this](const auto&) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["shear_06km"];
            return grid(20);
        };
        kernels.compute_srh_01km_hemispheric = [this](const auto&, auto lat) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["srh_01km"];
            // The hemispheric form needs one latitude for each point, not one for each row.
            EXPECT_EQ(lat.size(), kN);
            return grid(150);
        };
        kernels.compute_srh_03km_hemispheric = [this](const auto&, auto) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["srh_03km"];
            return grid(250);
        };
        // Inputs are copied out during the call, because the buffers behind them belong to the
        // caller and need not exist once it has finished.
        kernels.compute_ehi_01km = [this](auto, auto, auto cape, auto srh) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["ehi_01km"];
            ehi_cape.assign(cape.begin(), cape.end());
            ehi_srh.assign(srh.begin(), srh.end());
            return grid(0.9);
        };
        kernels.compute_ehi_03km = [this](auto, auto, auto, auto srh) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["ehi_03km"];
            ehi_srh.assign(srh.begin(), srh.end());
            return grid(1.6);
        };
        // Checks its inputs where they arrive: the constants of the other fakes make 500 the
        // surface parcel's third grid and 150 the 0-1 km SRH. A mixed-up argument fails here and
        // not in some later comparison.
        kernels.compute_stp_fixed = [this](const vorlant_calc::StpFixedInputs& in) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["stp_fixed"];
            stp_shear.assign(in.shear_6km_ms.begin(), in.shear_6km_ms.end());
            EXPECT_EQ(in.lcl_m[0], 500.0);       // the surface parcel's LCL
            EXPECT_EQ(in.srh_1km_m2s2[0], 150.0);
            return grid(2.5);
        };
        // The proxy fills the effective-layer inputs with fixed layers, so the expected numbers
        // are those of the 0-3 km SRH fake and the 0-6 km shear fake.
        kernels.compute_scp_effective = [this](const vorlant_calc::ScpEffectiveInputs& in) -> DerivedKernels::R<Grid> {
            const std::lock_guard lock(mutex);
            ++calls["scp"];
            scp_cape.assign(in.mucape_jkg.begin(), in.mucape_jkg.end());
            EXPECT_EQ(in.effective_srh_m2s2[0], 250.0);           // 0-3 km SRH
            EXPECT_EQ(in.effective_bulk_wind_difference_ms[0], 20.0);  // 0-6 km shear in m/s
            return grid(4);
        };
        // Both levels share one body; the name given here decides which counter rises. The
        // captured name is a plain pointer, which is fine for the string literals passed below.
        const auto advection = [this](const char* name) {
            return [this, name](const vorlant_calc::AdvectionInputs& in) -> DerivedKernels::R<Grid> {
                const std::lock_guard lock(mutex);
                ++calls[name];
                last_advection = in;
                // The wind is copied into a grid of its own, so that tests can read it after the
                // computation's slice is gone. From last_advection itself they read just dx and
                // dy.
                last_advection_u.assign(in.u_2d_ms.begin(), in.u_2d_ms.end());
                // The kernel's result is per second: 1/3600 becomes 1 per hour, an easy value to
                // check after the conversion.
                return grid(1.0 / 3600.0);
            };
        };
        kernels.compute_temperature_advection_700mb = advection("advection_700mb");
        kernels.compute_temperature_advection_850mb = advection("advection_850mb");
    }
};

// Turns a result into the set of indices of its present members, so a test can state in one
// comparison both what must be there and what must not. Each present member is also checked for a
// full plane of kN values.
std::set<std::size_t> filled(const DerivedComputedFields& f) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < DerivedComputedFields::kMemberCount; ++i) {
        if (f.member(i)) {
            out.insert(i);
            EXPECT_EQ(f.member(i)->size(), kN) << DerivedComputedFields::member_name(i);
        }
    }
    return out;
}

// The table pins down the dependencies of the recipes. A change that makes a recipe compute more
// than it needs fails here as well as one that makes it compute less, because members and calls
// are compared for equality.
TEST(DerivedFields, EachRecipeListFillsItsMembersAndCallsEachKernelOnce) {
    struct Case {
        std::vector<DerivedRecipe> recipes;
        std::set<std::size_t> members;
        std::map<std::string, int> calls;
    };
    // The numbers are member indices. One parcel call fills several members: any surface-based
    // recipe brings 0, 1 and 2, while the mixed-layer and most-unstable parcels keep two each. The
    // list with Sbcape twice shows that a duplicate costs no second call.
    const std::vector<Case> cases = {
        {{}, {}, {}},
        {{R::Sbecape, R::EcapeStp}, {}, {}},  // the heavy family switches on nothing
        {{R::Sbcape, R::Sbcin, R::Sbcape}, {0, 1, 2}, {{"cape_cin", 1}}},
        {{R::Mlcin}, {3, 4}, {{"cape_cin", 1}}},
        {{R::Mucape}, {5, 6}, {{"cape_cin", 1}}},
        {{R::Dcape}, {7}, {{"dcape", 1}}},
        {{R::ApparentTemperature2m}, {13}, {{"surface_state", 1}, {"apparent_temperature", 1}}},
        {{R::ThetaE2m10mWinds}, {8, 16, 17}, {{"surface_state", 1}}},
        {{R::Vpd2m, R::WindChill2m, R::FireWeatherComposite}, {9, 12, 15}, {{"surface_state", 1}}},
        {{R::LiftedIndex}, {18}, {{"lifted_index", 1}}},
        {{R::LapseRate700500, R::LapseRate03km}, {19, 20}, {{"lapse_rate_700_500", 1}, {"lapse_rate_0_3km", 1}}},
        {{R::BulkShear01km}, {21}, {{"shear_01km", 1}}},
        {{R::BulkShear06km}, {22}, {{"shear_06km", 1}}},
        {{R::Srh01km, R::Srh03km}, {23, 24}, {{"srh_01km", 1}, {"srh_03km", 1}}},
        {{R::Ehi01km}, {0, 1, 2, 23, 25}, {{"cape_cin", 1}, {"srh_01km", 1}, {"ehi_01km", 1}}},
        {{R::Ehi03km}, {0, 1, 2, 24, 26}, {{"cape_cin", 1}, {"srh_03km", 1}, {"ehi_03km", 1}}},
        {{R::StpFixed},
         {0, 1, 2, 22, 23, 27},
         {{"cape_cin", 1}, {"srh_01km", 1}, {"shear_06km", 1}, {"stp_fixed", 1}}},
        {{R::ScpMu03km06kmProxy},
         {5, 6, 22, 24, 28},
         {{"cape_cin", 1}, {"srh_03km", 1}, {"shear_06km", 1}, {"scp", 1}}},
        // The composites together: one surface parcel, one SRH per layer,
        // one shear.
        {{R::Ehi01km, R::Ehi03km, R::StpFixed, R::ScpMu03km06kmProxy, R::Srh01km, R::BulkShear06km, R::Sbcin},
         {0, 1, 2, 5, 6, 22, 23, 24, 25, 26, 27, 28},
         {{"cape_cin", 2},
          {"srh_01km", 1},
          {"srh_03km", 1},
          {"shear_06km", 1},
          {"ehi_01km", 1},
          {"ehi_03km", 1},
          {"stp_fixed", 1},
          {"scp", 1}}},
        {{R::TemperatureAdvection700mb, R::TemperatureAdvection850mb},
         {29, 30},
         {{"advection_700mb", 1}, {"advection_850mb", 1}}},
    };
    for (const Case& c : cases) {
        // Fresh fakes for each case, otherwise the counts of the earlier cases would be added to
        // this one.
        Fakes fakes;
        const auto fields = compute_derived_fields_generic(surface(), pressure(), c.recipes, fakes.kernels);
        ASSERT_TRUE(fields.has_value()) << fields.error().message();
        std::vector<std::string_view> names;
        // The slugs are joined into the failure text, since the table's rows have no names of
        // their own.
        for (DerivedRecipe r : c.recipes) names.push_back(r.slug());
        const std::string what = fmt::format("{}", fmt::join(names, ","));
        EXPECT_EQ(filled(*fields), c.members) << what;
        EXPECT_EQ(fakes.calls, c.calls) << what;
    }
}

TEST(DerivedFields, EveryRecipeRunsEveryKernelExactlyOnce) {
    Fakes fakes;
    const std::vector<DerivedRecipe> all(DerivedRecipe::all().begin(), DerivedRecipe::all().end());
    const auto fields = compute_derived_fields_generic(surface(), pressure(), all, fakes.kernels).value();
    EXPECT_EQ(filled(fields).size(), DerivedComputedFields::kMemberCount);
    // The parcels are compared as an ordered list: surface-based, mixed-layer, most-unstable.
    // Running them in another order, or side by side, would break this check even if the values
    // stayed right.
    EXPECT_EQ(fakes.parcels, (std::vector<std::string>{"sb", "ml", "mu"}));
    // The parcel kernel runs three times, once for each parcel; the others run once although
    // several composites share their results.
    for (const auto& [name, count] : fakes.calls) EXPECT_EQ(count, name == "cape_cin" ? 3 : 1) << name;
    EXPECT_EQ(fakes.calls.size(), 17u);
    // The composites read the held results, in m/s where the member is in knots.
    EXPECT_EQ(fakes.ehi_cape, Fakes::grid(1000));
    // The shear fake returned 20 m/s, so 20 here and 20 * 1.9438445 in the member below prove that
    // the conversion is applied to the stored copy and not to what the composites read.
    EXPECT_EQ(fakes.stp_shear, Fakes::grid(20));
    EXPECT_EQ(fakes.scp_cape, Fakes::grid(3000));
    // Units: knots for the shears, per hour for the advection.
    EXPECT_EQ((*fields.shear_01km_kt)[0], 19.438445);
    // Knots are m/s times 1.9438445; for the shallow layer above, 10 m/s gives 19.438445.
    EXPECT_EQ((*fields.shear_06km_kt)[0], 20 * 1.9438445);
    // 1/3600 times 3600 may be off by a rounding step, hence the tolerant comparison here beside
    // the exact ones.
    EXPECT_DOUBLE_EQ((*fields.temperature_advection_850mb_cph)[0], 1.0);
    EXPECT_EQ(*fields.surface_u10_ms, Grid(kN, 3));  // m/s as decoded
    // The 2 m members come from the matching grids of the surface state.
    EXPECT_EQ((*fields.theta_e_2m_k)[0], 3);
    EXPECT_EQ((*fields.wetbulb_2m_c)[0], 4);
    EXPECT_EQ((*fields.dewpoint_depression_2m_c)[0], 5);
    EXPECT_EQ((*fields.vpd_2m_hpa)[0], 6);
    EXPECT_EQ((*fields.fire_weather_composite)[0], 7);
    EXPECT_EQ((*fields.heat_index_2m_c)[0], 8);
    EXPECT_EQ((*fields.wind_chill_2m_c)[0], 9);
    // The surface state's own grids hold 1 to 10, so 11 can come from the separate kernel alone.
    EXPECT_EQ((*fields.apparent_temperature_2m_c)[0], 11);  // from its own call
    EXPECT_EQ(fakes.last_pressure_size, kNz * kN);  // the levels broadcast to every point
}

// How many volume-sized buffers (pressure, height above ground) a call builds.
int volumes_built(std::vector<DerivedRecipe> recipes) {
    // The fakes and both input records are built before watching starts, because the input volumes
    // are as large as the ones to be counted and would be counted too.
    Fakes fakes;
    const SurfaceFields s = surface();
    const PressureFields p = pressure();
    // 60 values of 8 bytes are 480 bytes, while a single plane takes 12 * 8 = 96. Planes, slices
    // and kernel results thus stay below the threshold and whole volumes reach it.
    g_volume_bytes = kNz * kN * sizeof(double);
    g_volume_allocations = 0;
    // Watching covers the computation alone. The counter is shared by the whole program, so it is
    // reset first, and nothing else that allocates large blocks should run meanwhile.
    g_watch = true;
    const auto fields = compute_derived_fields_generic(s, p, recipes, fakes.kernels);
    g_watch = false;
    EXPECT_TRUE(fields.has_value());
    return g_volume_allocations.load();
}

TEST(DerivedFields, VolumesAreBuiltOnlyForWhatReadsThem) {
    EXPECT_EQ(volumes_built({R::Sbcape}), 2);                          // pressure and height above ground
    EXPECT_EQ(volumes_built({R::Sbcape, R::Dcape, R::LiftedIndex}), 2);  // once each
    EXPECT_EQ(volumes_built({R::BulkShear06km}), 1);                   // height only
    EXPECT_EQ(volumes_built({R::Srh01km, R::Srh03km}), 1);
    EXPECT_EQ(volumes_built({R::TemperatureAdvection850mb}), 0);
    EXPECT_EQ(volumes_built({R::Vpd2m}), 0);
    // A height volume of the wrong length is never read by advection alone.
    Fakes fakes;
    PressureFields p = pressure();
    // Leaves 59 of the 60 heights. The shear recipe needs the height volume and must refuse it;
    // the advection recipe does not, so it must succeed with the same record.
    p.gh_m_3d.pop_back();
    const std::vector<DerivedRecipe> advection = {R::TemperatureAdvection700mb};
    EXPECT_TRUE(compute_derived_fields_generic(surface(), p, advection, fakes.kernels).has_value());
    const std::vector<DerivedRecipe> shear = {R::BulkShear01km};
    EXPECT_EQ(compute_derived_fields_generic(surface(), p, shear, fakes.kernels).error().message(),
              "length mismatch for gh_m_3d: expected 60, got 59");
}

TEST(DerivedFields, DependencyTextsInOrder) {
    const std::string prefix = "derived compute missing required dependency: ";
    struct Case {
        DerivedCalculations calculations;
        std::string missing;
    };
    // Each name lists the switches that are on. The variables build on one another, adding one
    // input at a time, so each leaves exactly the next dependency missing: stp lacks the parcel,
    // stp_sb the SRH and stp_sb_srh the shear.
    DerivedCalculations ehi1, ehi1_sb, ehi3, ehi3_sb, stp, stp_sb, stp_sb_srh, scp, scp_mu, scp_mu_srh;
    ehi1.ehi_0_1km = true;
    ehi1_sb = ehi1;
    ehi1_sb.surface_based_parcel = true;
    ehi3.ehi_0_3km = true;
    ehi3_sb = ehi3;
    ehi3_sb.surface_based_parcel = true;
    stp.stp_fixed = true;
    stp_sb = stp;
    stp_sb.surface_based_parcel = true;
    stp_sb_srh = stp_sb;
    stp_sb_srh.srh_0_1km = true;
    scp.scp_proxy = true;
    scp_mu = scp;
    scp_mu.most_unstable_parcel = true;
    scp_mu_srh = scp_mu;
    scp_mu_srh.srh_0_3km = true;
    const std::vector<Case> cases = {
        {ehi1, "surface-based CAPE/CIN outputs for EHI 0-1 km"},
        {ehi1_sb, "0-1 km SRH for EHI 0-1 km"},
        {ehi3, "surface-based CAPE/CIN outputs for EHI 0-3 km"},
        {ehi3_sb, "0-3 km SRH for EHI 0-3 km"},
        {stp, "surface-based CAPE/CIN outputs for STP fixed"},
        {stp_sb, "0-1 km SRH for STP fixed"},
        {stp_sb_srh, "0-6 km shear for STP fixed"},
        {scp, "most-unstable CAPE/CIN outputs for SCP proxy"},
        {scp_mu, "0-3 km SRH for SCP proxy"},
        {scp_mu_srh, "0-6 km shear for SCP proxy"},
    };
    for (const Case& c : cases) {
        Fakes fakes;
        // Goes in below the recipe lists with hand-set switches. The recipes turn on a composite's
        // inputs along with it, so these errors cannot be reached through them, as the loop at the
        // end confirms.
        const auto result =
            compute_derived_fields_with_calculations(surface(), pressure(), {}, c.calculations, fakes.kernels);
        ASSERT_FALSE(result.has_value()) << c.missing;
        EXPECT_EQ(result.error().message(), prefix + c.missing);
    }
    // The switches of the recipe lists never leave a composite without its
    // inputs.
    for (DerivedRecipe r : DerivedRecipe::all()) {
        // Each recipe is tried alone, because in a longer list another recipe might switch on the
        // input that this one forgot.
        Fakes fakes;
        const std::vector<DerivedRecipe> one = {r};
        EXPECT_TRUE(compute_derived_fields_generic(surface(), pressure(), one, fakes.kernels).has_value()) << r.slug();
    }
}

TEST(DerivedFields, ErrorsAndTheirOrder) {
    Fakes fakes;
    // Gives the error's text or "ok", so that success and failure are compared in the same way.
    // The fakes are captured by reference: a kernel replaced further down is used by the later
    // calls.
    const auto run = [&](const SurfaceFields& s, const PressureFields& p, std::vector<DerivedRecipe> recipes) {
        auto r = compute_derived_fields_generic(s, p, recipes, fakes.kernels);
        return r ? std::string("ok") : r.error().message();
    };
    SurfaceFields empty = surface();
    empty.nx = 0;
    PressureFields no_levels = pressure();
    no_levels.levels_hpa.clear();
    // The grid first, then the levels.
    EXPECT_EQ(run(empty, no_levels, {R::Sbcape}), "invalid grid shape: nx=0, ny=3");
    EXPECT_EQ(run(surface(), no_levels, {R::Sbcape}), "length mismatch for nz: expected 1, got 0");
    EXPECT_EQ(run(surface(), no_levels, {R::BulkShear01km}), "length mismatch for nz: expected 1, got 0");
    // This recipe reads surface fields alone, so the missing levels do not matter to it.
    EXPECT_EQ(run(surface(), no_levels, {R::ThetaE2m10mWinds}), "ok");
    // The grid's shape is checked even when nothing is asked for.
    EXPECT_EQ(run(empty, pressure(), {}), "invalid grid shape: nx=0, ny=3");

    // Slices the advection cannot form.
    PressureFields no_850 = pressure();
    // Renames the 850 level and leaves its data in place. The slice is looked up by level, so 700
    // is still found and 850 is not.
    no_850.levels_hpa[1] = 800;
    EXPECT_EQ(run(surface(), no_850, {R::TemperatureAdvection700mb}), "ok");
    EXPECT_EQ(run(surface(), no_850, {R::TemperatureAdvection850mb}),
              "missing 850 mb temperature slice in HRRR pressure bundle");
    PressureFields short_u = pressure();
    // 24 values cover level indices 0 and 1. The 850 plane, values 12 to 23, is complete; the 700
    // plane would need 24 to 35.
    short_u.u_ms_3d.resize(2 * kN);  // 1000 and 850 only
    EXPECT_EQ(run(surface(), short_u, {R::TemperatureAdvection850mb}), "ok");
    EXPECT_EQ(run(surface(), short_u, {R::TemperatureAdvection700mb}),
              "missing 700 mb u-wind slice in HRRR pressure bundle");
    PressureFields short_v = pressure();
    // Only the 1000 hPa plane is left. Temperature and u are intact, so the refusal names the v
    // wind.
    short_v.v_ms_3d.resize(kN);
    EXPECT_EQ(run(surface(), short_v, {R::TemperatureAdvection850mb}),
              "missing 850 mb v-wind slice in HRRR pressure bundle");
    // A grid without spacing.
    SurfaceFields one_row = surface();
    // A single row has no neighbour to the north or south, so no spacing in y can be formed. The
    // surface fields are shortened to 4 values as well, to keep that record consistent with its
    // new shape.
    one_row.ny = 1;
    one_row.lat.resize(kNx);
    one_row.lon.resize(kNx);
    for (auto* v : {&one_row.psfc_pa, &one_row.orography_m, &one_row.t2_k, &one_row.q2_kgkg, &one_row.u10_ms,
                    &one_row.v10_ms}) {
        v->resize(kNx);
    }
    EXPECT_EQ(run(one_row, pressure(), {R::TemperatureAdvection850mb}),
              "length mismatch for grid_spacing: expected 4, got 4");

    // A kernel's error passes unchanged; what was computed before is dropped.
    fakes.kernels.compute_lifted_index = [](auto, auto, const auto&, const auto&) -> DerivedKernels::R<Grid> {
        return vorlant_base::fail(CalcError(CalcError::LengthMismatch{"t2_k", 12, 11}));
    };
    // The parcel asked for first succeeds, yet the caller gets the lifted index's error and no
    // partial result.
    EXPECT_EQ(run(surface(), pressure(), {R::Sbcape, R::LiftedIndex, R::LapseRate03km}),
              "length mismatch for t2_k: expected 12, got 11");
}

// Several kernels fail at once: the error is the one of the earliest
// calculation, whichever finished first (1 parcels, 4 dcape, 6 lifted index,
// 7 and 8 lapse rates, 9 shear, 12 SRH, then the composites' dependencies,
// then 17 advection).
TEST(DerivedFields, TheEarliestCalculationsErrorWins) {
    // Makes a kernel that fails with its own name in the text, so the message tells which failure
    // was reported. It accepts any arguments and so fits each kernel returning a single grid; the
    // parcel kernel returns another type and could not use it.
    const auto failing = [](const char* what) {
        return [what](auto&&...) -> DerivedKernels::R<Grid> {
            return vorlant_base::fail(CalcError(CalcError::LengthMismatch{what, 1, 0}));
        };
    };
    struct Case {
        std::vector<std::string> failing;
        std::string first;
    };
    // The names in a row are deliberately not all in calculation order. In the second row the
    // shear is listed first, but the lapse rate is the earlier calculation and must win.
    const std::vector<Case> cases = {
        {{"dcape", "lifted_index", "shear_01km"}, "dcape"},
        {{"shear_01km", "lapse_rate_0_3km"}, "lapse_rate_0_3km"},
        {{"srh_03km", "lapse_rate_700_500", "advection"}, "lapse_rate_700_500"},
        {{"advection", "srh_03km"}, "srh_03km"},
        {{"advection"}, "advection"},
    };
    // All recipes are requested, so each kernel made to fail is really called.
    const std::vector<DerivedRecipe> all(DerivedRecipe::all().begin(), DerivedRecipe::all().end());
    for (const Case& c : cases) {
        Fakes fakes;
        for (const std::string& k : c.failing) {
            if (k == "dcape") fakes.kernels.compute_dcape = failing("dcape");
            if (k == "lifted_index") fakes.kernels.compute_lifted_index = failing("lifted_index");
            if (k == "lapse_rate_700_500") fakes.kernels.compute_lapse_rate_700_500 = failing("lapse_rate_700_500");
            if (k == "lapse_rate_0_3km") fakes.kernels.compute_lapse_rate_0_3km = failing("lapse_rate_0_3km");
            if (k == "shear_01km") fakes.kernels.compute_shear_01km = failing("shear_01km");
            if (k == "srh_03km") fakes.kernels.compute_srh_03km_hemispheric = failing("srh_03km");
            if (k == "advection") fakes.kernels.compute_temperature_advection_850mb = failing("advection");
        }
        // The outcome must not depend on which thread finishes first. The errors therefore have to
        // be looked at in calculation order after the parallel part, not taken as they arrive.
        const auto fields = compute_derived_fields_generic(surface(), pressure(), all, fakes.kernels);
        ASSERT_FALSE(fields.has_value()) << c.first;
        EXPECT_EQ(fields.error().message(), "length mismatch for " + c.first + ": expected 1, got 0");
    }
}

// The column calculations do not wait for each other: the lifted index waits
// until the lapse rate has started. One after the other it would wait in vain.
TEST(DerivedFields, ColumnCalculationsRunSideBySide) {
    // With a single thread the two calculations cannot overlap: the lifted index would wait out
    // its full minute and the test would fail without showing anything about the code.
    if (tbb::this_task_arena::max_concurrency() < 2 ||
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < 2) {
        GTEST_SKIP() << "one thread only";
    }
    Fakes fakes;
    // These are captured by reference in both kernels below and outlive the computation, which
    // returns before they go out of scope.
    std::mutex m;
    std::condition_variable cv;
    bool lapse_started = false;
    bool met = false;
    fakes.kernels.compute_lapse_rate_700_500 = [&](auto, auto, const auto&, const auto&) -> DerivedKernels::R<Grid> {
        {
            // The flag is set under the lock, so the waiting side cannot test it and fall asleep
            // between the change and the wake-up. The inner block releases the lock before
            // notifying.
            const std::lock_guard lock(m);
            lapse_started = true;
        }
        cv.notify_all();
        return Fakes::grid(6.5);
    };
    fakes.kernels.compute_lifted_index = [&](auto, auto, const auto&, const auto&) -> DerivedKernels::R<Grid> {
        std::unique_lock lock(m);
        // The predicate covers both orders: if the lapse rate has already started, the wait ends
        // at once. The limit of 60 seconds turns a sequential run into a failed check instead of a
        // hang.
        met = cv.wait_for(lock, std::chrono::seconds(60), [&] { return lapse_started; });
        return Fakes::grid(-2);
    };
    const std::vector<DerivedRecipe> recipes = {R::LiftedIndex, R::LapseRate700500};
    const auto fields = compute_derived_fields_generic(surface(), pressure(), recipes, fakes.kernels).value();
    EXPECT_TRUE(met);
    EXPECT_EQ((*fields.lifted_index_c)[0], -2);
    EXPECT_EQ((*fields.lapse_rate_700_500_cpkm)[0], 6.5);
}

TEST(DerivedFields, SurfaceOnlyComputation) {
    Fakes fakes;
    const std::vector<DerivedRecipe> both = {R::Vpd2m, R::LiftedIndex};
    SurfaceFields empty = surface();
    // The grid is invalid as well, so the first check shows which of the two errors comes first,
    // and the next one shows that the grid is still examined once the recipes are acceptable.
    empty.ny = 0;
    // The refusal comes before anything else.
    EXPECT_EQ(compute_surface_only_derived_fields(empty, both, fakes.kernels).error().message(),
              "surface-only derived compute received a pressure-dependent recipe");
    // The heavy recipe in the list is not refused as pressure-dependent: it switches on nothing
    // here and is passed over.
    const std::vector<DerivedRecipe> two_m = {R::Vpd2m, R::Sbecape, R::ThetaE2m10mWinds};
    EXPECT_EQ(compute_surface_only_derived_fields(empty, two_m, fakes.kernels).error().message(),
              "invalid grid shape: nx=4, ny=0");
    const auto fields = compute_surface_only_derived_fields(surface(), two_m, fakes.kernels).value();
    EXPECT_EQ(filled(fields), (std::set<std::size_t>{8, 9, 16, 17}));
    EXPECT_EQ(fakes.calls, (std::map<std::string, int>{{"surface_state", 1}}));
    const std::vector<DerivedRecipe> heavy = {R::Sbecape};
    // A list with nothing to compute is a success with no members, not an error.
    EXPECT_TRUE(filled(compute_surface_only_derived_fields(surface(), heavy, fakes.kernels).value()).empty());
}

TEST(DerivedFields, BarbWindAndCropping) {
    Fakes fakes;
    const std::vector<DerivedRecipe> theta = {R::ThetaE2m10mWinds};
    const auto fields = compute_derived_fields_generic(surface(), pressure(), theta, fakes.kernels).value();
    const auto v10 = computed_surface_v10(fields).value();
    ASSERT_EQ(v10.size(), kN);
    // The record keeps v10 in m/s, and the barb wind is converted on the way out: 5 m/s becomes
    // 9.7192225 knots, narrowed to float.
    EXPECT_EQ(v10[0], static_cast<float>(5 * 1.9438445));
    // An empty record has no wind to convert; the error names both the absent member and the
    // recipe that should have filled it.
    EXPECT_EQ(computed_surface_v10(DerivedComputedFields{}).error().message(),
              "derived field 'surface_v10_ms' was not computed for requested recipe 'theta_e_2m_10m_winds'");

    // The window x 10..20, y 5..8 of a grid with 100 columns: rows 5, 6, 7,
    // columns 10 to 19.
    DerivedComputedFields big;
    // Each of the 900 values is its own index, so a cropped value tells where it came from: row 5,
    // column 10 is 5 * 100 + 10 = 510.
    big.sbcape_jkg.emplace();
    for (int i = 0; i < 100 * 9; ++i) big.sbcape_jkg->push_back(i);
    big.srh_03km_m2s2 = Grid(900, 1.5);
    // The window's ends are excluded: 10 columns by 3 rows leave 30 values, the last from row 7,
    // column 19, which is 719. The tenth value is followed by 610, a jump to the next row.
    const auto cut = crop_computed_fields(big, 100, gridded::GridWindow{10, 20, 5, 8});
    ASSERT_EQ(cut.sbcape_jkg->size(), 30u);
    EXPECT_EQ(cut.sbcape_jkg->front(), 510);
    EXPECT_EQ((*cut.sbcape_jkg)[9], 519);
    EXPECT_EQ((*cut.sbcape_jkg)[10], 610);
    EXPECT_EQ(cut.sbcape_jkg->back(), 719);
    EXPECT_EQ(cut.srh_03km_m2s2, Grid(30, 1.5));
    EXPECT_FALSE(cut.mlcape_jkg);
    // Cropping must leave absent members absent; just the two that were set may be present
    // afterwards.
    std::size_t present = 0;
    for (std::size_t i = 0; i < DerivedComputedFields::kMemberCount; ++i) present += cut.member(i).has_value();
    EXPECT_EQ(present, 2u);
}

TEST(DerivedFields, AdvectionSpacingHandedToTheKernel) {
    Fakes fakes;
    const std::vector<DerivedRecipe> adv = {R::TemperatureAdvection850mb};
    // A projected grid (no geographic projection): one mean dx and dy, the y
    // derivative northwards (rows run north to south: dy negative), u as is.
    ASSERT_TRUE(compute_derived_fields_generic(surface(), pressure(), adv, fakes.kernels));
    const auto spacing = estimate_grid_spacing_m(surface()).value();
    EXPECT_EQ(fakes.last_advection.dx, spacing.first);
    // With row 0 the northernmost, the row index grows southwards. The negative dy turns the
    // difference along the index into a derivative towards the north, the direction in which v is
    // positive.
    EXPECT_EQ(fakes.last_advection.dy, -spacing.second);
    EXPECT_EQ(fakes.last_advection_u, Grid(kN, 5.0));  // the 850 hPa plane
    // Rows stored south to north keep a positive dy.
    SurfaceFields upwards = surface();
    // Mirrors the latitudes about 40 degrees: 40, 39.9, 39.8 become 40, 40.1, 40.2. The rows now
    // run northwards with the same step.
    for (double& lat : upwards.lat) lat = 80.0 - lat;
    ASSERT_TRUE(compute_derived_fields_generic(upwards, pressure(), adv, fakes.kernels));
    EXPECT_GT(fakes.last_advection.dy, 0.0);
    // A latitude/longitude grid: each row's u scaled by dx / dx_row.
    SurfaceFields geographic = surface();
    geographic.native_projection = vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
    ASSERT_TRUE(compute_derived_fields_generic(geographic, pressure(), adv, fakes.kernels));
    const auto rows = row_spacings_m(geographic.lat, geographic.lon, kNx, kNy);
    for (std::size_t y = 0; y < kNy; ++y) {
        // The kernel divides by one dx for the whole grid. Scaling u by dx / dx_row beforehand
        // makes the quotient u / dx_row, the row's own spacing, without changing the kernel.
        EXPECT_DOUBLE_EQ(fakes.last_advection_u[y * kNx], 5.0 * spacing.first / *rows[y]) << y;
    }
    // Guards against a trivial pass: the rows lie at different latitudes, so their scaled winds
    // must differ.
    EXPECT_NE(fakes.last_advection_u[0], fakes.last_advection_u[kN - 1]);
}

// --- The hour's shared preparation ------------------------------------------

DerivedBatchRequest hour_request(vorlant_core::ModelId model,
                                 DerivedSourceMode mode = DerivedSourceMode::Canonical) {
    // Forecast hour 6 has to match the plan of the loaded pair, since bundles are looked up by
    // hour; a later test changes it to 7 and gets the missing-bundle error.
    DerivedBatchRequest r;
    r.model = model;
    r.source_mode = mode;
    r.forecast_hour = 6;
    return r;
}

std::vector<DerivedRecipe> light_recipes() {
    // Heavy recipes are left out because they have their own path and switch on nothing in this
    // computation.
    std::vector<DerivedRecipe> out;
    for (DerivedRecipe r : DerivedRecipe::all()) {
        if (!r.is_heavy()) out.push_back(r);
    }
    return out;
}

// The hour computes every kernel once on the full grid; each domain then
// only cuts its window, calling none.
TEST(SharedDerivedFields, TheHourComputesOnceAndTheDomainsOnlyCrop) {
    Fakes fakes;
    const auto pair = derived_test::loaded_pair(vorlant_core::ModelId::Hrrr, surface(), pressure());
    const auto recipes = light_recipes();
    const auto shared =
        prepare_shared_derived_fields(hour_request(vorlant_core::ModelId::Hrrr), recipes, pair.set, fakes.kernels)
            .value();
    ASSERT_TRUE(shared);
    for (const auto& [name, count] : fakes.calls) EXPECT_EQ(count, name == "cape_cin" ? 3 : 1) << name;
    // Leaving out the heavy recipes does not reduce the work here: the light ones alone still need
    // all 17 kernels.
    EXPECT_EQ(fakes.calls.size(), 17u);
    EXPECT_EQ(shared->grid.nx, kNx);
    EXPECT_EQ(shared->grid.ny, kNy);
    // Index kNx is the first point of the second row, where the latitude changes from 40 to 39.9.
    // The shared grid holds floats, so the expected value is narrowed too.
    EXPECT_EQ(shared->grid.lat[kNx], static_cast<float>(surface().lat[kNx]));
    // A second set of fakes computes the reference, so the counts in the first set still belong to
    // the shared preparation alone.
    Fakes direct;
    EXPECT_EQ(shared->fields, compute_derived_fields_generic(surface(), pressure(), recipes, direct.kernels).value());
    // The pair's flags and fetch descriptions are kept, its times are not.
    ASSERT_TRUE(shared->shared_timing);
    const auto& t = *shared->shared_timing;
    // The four times are unsigned, so a sum of zero means that each is zero.
    EXPECT_EQ(t.fetch_surface_ms + t.fetch_pressure_ms + t.decode_surface_ms + t.decode_pressure_ms, 0u);
    EXPECT_TRUE(t.fetch_pressure_cache_hit);
    EXPECT_TRUE(t.decode_pressure_cache_hit);
    EXPECT_FALSE(t.fetch_surface_cache_hit);
    EXPECT_EQ(t.surface_fetch.planned_product, "sfc");

    const auto calls = fakes.calls;
    // The windows overlap and have different shapes, 2 x 2 and 3 x 2 points. Each is cut from the
    // same full record, so neither depends on the other.
    for (const gridded::GridWindow window : {gridded::GridWindow{0, 2, 0, 2}, gridded::GridWindow{1, 4, 1, 3}}) {
        const auto domain = crop_computed_fields(shared->fields, shared->grid.nx, window);
        EXPECT_EQ((*domain.sbcape_jkg).size(), (window.x1 - window.x0) * (window.y1 - window.y0));
    }
    // The counts taken before the loop must be unchanged: a domain that computed anything again
    // would raise one of them.
    EXPECT_EQ(fakes.calls, calls);
}

TEST(SharedDerivedFields, RoutesDecideWhatIsComputed) {
    using vorlant_core::ModelId;
    Fakes fakes;
    const auto hrrr = derived_test::loaded_pair(ModelId::Hrrr, surface(), pressure());
    const auto gfs = derived_test::loaded_pair(ModelId::Gfs, surface(), pressure());
    // Served entirely by the models' own fields (or the heavy path): nothing
    // to compute, no record and no error.
    const std::vector<DerivedRecipe> gfs_native = {R::Sbcape, R::Sbcin, R::LiftedIndex, R::Sbecape};
    // The result is a success holding an empty pointer. Callers must therefore test the pointer as
    // well as the error before using the record.
    EXPECT_FALSE(prepare_shared_derived_fields(hour_request(ModelId::Gfs), gfs_native, gfs.set, fakes.kernels).value());
    const std::vector<DerivedRecipe> fast = {R::Sbcape, R::Dcape};
    EXPECT_FALSE(prepare_shared_derived_fields(hour_request(ModelId::Hrrr, DerivedSourceMode::Fastest), fast,
                                               hrrr.set, fakes.kernels)
                     .value());
    // One set of fakes serves the calls above, and it must still be untouched before the mixed
    // list starts counting.
    EXPECT_TRUE(fakes.calls.empty());
    // gfs reads sbcape natively and computes mlcape only.
    const std::vector<DerivedRecipe> mixed = {R::Sbcape, R::Mlcape};
    const auto some = prepare_shared_derived_fields(hour_request(ModelId::Gfs), mixed, gfs.set, fakes.kernels).value();
    ASSERT_TRUE(some);
    // Just the two mixed-layer members are filled. The surface parcel is not computed along with
    // them, as the list of parcels below confirms.
    EXPECT_EQ(filled(some->fields), (std::set<std::size_t>{3, 4}));
    EXPECT_EQ(fakes.parcels, std::vector<std::string>{"ml"});
}

TEST(SharedDerivedFields, SurfaceOnlyHoursAndTheirTexts) {
    using vorlant_core::ModelId;
    Fakes fakes;
    const std::vector<DerivedRecipe> two_m = {R::Vpd2m, R::Sbecape};
    // 2 m recipes read the surface bundle alone: no pressure record needed,
    // no pair timing kept.
    auto pair = derived_test::loaded_pair(ModelId::Hrrr, surface(), std::nullopt);
    const auto shared = prepare_shared_derived_fields(hour_request(ModelId::Hrrr), two_m, pair.set, fakes.kernels).value();
    ASSERT_TRUE(shared);
    // The timing belongs to a surface and pressure pair, and this hour read no pair.
    EXPECT_FALSE(shared->shared_timing);
    EXPECT_EQ(filled(shared->fields), std::set<std::size_t>{9});
    EXPECT_EQ(shared->grid.nx, kNx);

    // Expects a failure and returns its text. The checks below share one pair and damage it step
    // by step, so their order matters.
    const auto text = [&](const DerivedBatchRequest& request, std::vector<DerivedRecipe> recipes,
                          const runtime::LoadedBundleSet& set) {
        return prepare_shared_derived_fields(request, recipes, set, fakes.kernels).error().message();
    };
    // A recipe that needs the isobaric bundle without a decoded one.
    EXPECT_EQ(text(hour_request(ModelId::Hrrr), {R::Vpd2m, R::Srh01km}, pair.set),
              "derived surface/pressure pair unavailable: " + pair.set.require_surface_pressure_pair().error());
    DerivedBatchRequest other_hour = hour_request(ModelId::Hrrr);
    // The plan has no surface bundle for hour 7. This text speaks of a planned bundle, unlike the
    // next one, where the bundle is planned but its decoded record has been removed.
    other_hour.forecast_hour = 7;
    EXPECT_EQ(text(other_hour, two_m, pair.set), "derived surface-only shared prepare missing planned surface bundle");
    pair.set.surface.clear();
    EXPECT_EQ(text(hour_request(ModelId::Hrrr), two_m, pair.set),
              "derived surface-only shared prepare missing decoded surface bundle");
    // A surface decode that failed names what it missed (before, the text
    // left it out).
    for (const auto& b : pair.set.plan.bundles) {
        if (b.id.descriptor == vorlant_core::CanonicalBundleDescriptor::SurfaceAnalysis) {
            // The failure is filed under the planned bundle's own id, which is how the preparation
            // finds the reason to add to its text.
            pair.set.failures.insert_or_assign(b.id, "missing GRIB message for requested candidates: 10 m u wind");
        }
    }
    EXPECT_EQ(text(hour_request(ModelId::Hrrr), two_m, pair.set),
              "derived surface-only shared prepare missing decoded surface bundle: missing GRIB message for requested "
              "candidates: 10 m u wind");
    // The computation's own errors pass on.
    auto empty = derived_test::loaded_pair(ModelId::Hrrr, SurfaceFields{}, pressure());
    EXPECT_EQ(text(hour_request(ModelId::Hrrr), {R::Sbcape}, empty.set), "invalid grid shape: nx=0, ny=0");
}

}  // namespace
