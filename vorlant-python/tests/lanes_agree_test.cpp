// Every quantity that more than one lane computes, over every column of a
// real model hour, agrees between the lanes: the light derived grids, the
// heavy ECAPE grids, the sounding page and the point series.
//
// The hour is the GFS example of Debian's python-grib-doc (2011-01-10 12z +
// 120 h, 2.5 degrees, 144 x 73 columns, 26 isobaric levels), decoded as the
// maps decode it. The light and heavy lanes run on the whole grid; the page
// runs on each column as a sounding from the ground up (the surface, then the
// isobaric levels above it); the point series samples each grid point. A
// column is compared where both lanes give a number; where one gives a number
// and the other none, that is a disagreement too.
//
// The tolerance of each quantity stands beside it with the method
// difference that it allows for. The lanes take different parcel programs
// (the light grid integrates its moist adiabat in pressure, the page follows
// the Wobus saturated adiabat, the heavy grid lifts with ice above the
// freezing level in 20 m steps), so parcel energies agree within a share of
// their value; the rules the lanes share (the wet bulb, the mixed-layer
// parcel, the supercell motion of each hemisphere, missing values) leave no
// room beyond that.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "kelvane_math/composite.hpp"
#include "support/soundings.hpp"
#include "corvane/calc/severe/grid.hpp"
#include "vorlant_calc/ecape.hpp"
#include "vorlant_calc/derived.hpp"
#include "vorlant_calc/severe.hpp"
#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/heavy_ecape.hpp"
#include "vorlant_products/plans/heavy_volume.hpp"
#include "vorlant_products/plans/height_agl.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/shared_context.hpp"
#include "vorlant_products/plans/surface_decode.hpp"
#include "vorlant_products/series/derived_values.hpp"
#include "vorlant_products/series/variables.hpp"
#include "vorlant_sounding/bridge.hpp"
#include "../../vorlant-products/src/series/point_extraction.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products;
using Grid = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kKnotsPerMs = 1.9438444924406046;

const fs::path kGfsFile = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2";

double crossing_slack(const pellorin::profile::Profile& prof, const pellorin::params::cape::ParcelResult& r);

// The numbers of one lane over the grid, NaN where it gives none.
struct Lanes {
    std::size_t nx = 0, ny = 0;
    Grid lat, lon, psfc_hpa;
    // light grid
    Grid l_sbcape, l_sbcin, l_sblcl, l_sblfc, l_mlcape, l_mlcin, l_mllcl, l_mllfc, l_mucape, l_mucin, l_mulfc;
    Grid l_dcape, l_li, l_lr_700_500, l_lr_0_3km, l_shear_0_1km_kt, l_shear_0_6km_kt, l_srh_0_1km, l_srh_0_3km;
    Grid l_ehi_0_1km, l_ehi_0_3km, l_stp, l_scp, l_dewpoint, l_wetbulb;
    // heavy grid
    // How far the page's surface-parcel EL moves for a buoyancy off by the
    // lanes' parcel spread (m): the crossing's own tolerance.
    Grid p_sbel_slack;
    Grid h_sbcape, h_sbcin, h_sblfc, h_sbel, h_mlcape, h_mlcin, h_mucape, h_mucin, h_sbecape, h_mlecape, h_muecape;
    Grid h_srh_0_1km, h_srh_0_3km, h_shear_0_6km_kt, h_storm_u, h_storm_v, h_stp, h_scp, h_ehi_0_1km;
    // page
    Grid p_sbcape, p_sbcin, p_sblcl, p_sblfc, p_sbel, p_mlcape, p_mlcin, p_mllcl, p_mllfc, p_mucape, p_mucin,
        p_mulfc;
    Grid p_dcape, p_li, p_lr_700_500, p_lr_0_3km, p_shear_0_1km_kt, p_shear_0_6km_kt, p_srh_0_1km, p_srh_0_3km;
    Grid p_storm_u, p_storm_v, p_ehi_0_1km, p_ehi_0_3km, p_stp, p_stp_floored, p_sbecape, p_mlecape, p_muecape,
        p_wetbulb;
    std::vector<std::string> p_error;
    // point series
    Grid s_dewpoint, s_wetbulb, s_vpd;
    Grid l_vpd;
};

Grid nan_grid(std::size_t n) { return Grid(n, kNaN); }

using V = point_timeseries::PointVariable;
const std::vector<V> kSeriesVariables = {V::Dewpoint2mC, V::Wetbulb2mC, V::Vpd2mHpa};

const Grid& get(const std::optional<Grid>& g) {
    if (!g) throw std::runtime_error("a light field was not computed");
    return *g;
}

// The fields the point series samples at grid point i: its selectors' values.
using SeriesSamples = std::function<point_timeseries::HourSamples(std::size_t i)>;

// Every lane over the columns of one model hour.
Lanes lanes_of(const gridded::SurfaceFields& s, const gridded::PressureFields& p, const SeriesSamples& series) {
    Lanes x;
    x.nx = s.nx;
    x.ny = s.ny;
    const std::size_t n = s.nx * s.ny, nz = p.levels_hpa.size();
    x.lat = s.lat;
    x.lon = s.lon;
    x.psfc_hpa.resize(n);
    for (std::size_t i = 0; i < n; ++i) x.psfc_hpa[i] = s.psfc_pa[i] / 100.0;

    // ---- light grid: the derived maps' computation, and its parcel kernel's LFC ----
    using R = derived::DerivedRecipe;
    const std::vector<R> recipes = {R::Sbcape,        R::Sbcin,         R::Sblcl,     R::Mlcape,  R::Mlcin,
                                    R::Mucape,        R::Mucin,         R::Dcape,     R::LiftedIndex,
                                    R::LapseRate700500, R::LapseRate03km, R::BulkShear01km, R::BulkShear06km,
                                    R::Srh01km,       R::Srh03km,       R::Ehi01km,   R::Ehi03km, R::StpFixed,
                                    R::ScpMu03km06kmProxy, R::Wetbulb2m, R::Vpd2m};
    auto light = derived::compute_derived_fields_generic(s, p, recipes);
    if (!light) throw std::runtime_error(light.error().message());
    x.l_sbcape = get(light->sbcape_jkg);
    x.l_sbcin = get(light->sbcin_jkg);
    x.l_sblcl = get(light->sblcl_m);
    x.l_mlcape = get(light->mlcape_jkg);
    x.l_mlcin = get(light->mlcin_jkg);
    x.l_mucape = get(light->mucape_jkg);
    x.l_mucin = get(light->mucin_jkg);
    x.l_dcape = get(light->dcape_jkg);
    x.l_li = get(light->lifted_index_c);
    x.l_lr_700_500 = get(light->lapse_rate_700_500_cpkm);
    x.l_lr_0_3km = get(light->lapse_rate_0_3km_cpkm);
    x.l_shear_0_1km_kt = get(light->shear_01km_kt);
    x.l_shear_0_6km_kt = get(light->shear_06km_kt);
    x.l_srh_0_1km = get(light->srh_01km_m2s2);
    x.l_srh_0_3km = get(light->srh_03km_m2s2);
    x.l_ehi_0_1km = get(light->ehi_01km);
    x.l_ehi_0_3km = get(light->ehi_03km);
    x.l_stp = get(light->stp_fixed);
    x.l_scp = get(light->scp_mu_03km_06km_proxy);
    x.l_wetbulb = get(light->wetbulb_2m_c);
    x.l_vpd = get(light->vpd_2m_hpa);
    const vorlant_calc::SurfaceInputs sfc{s.psfc_pa, s.t2_k, s.q2_kgkg, s.u10_ms, s.v10_ms};
    auto thermo = vorlant_calc::derived::compute_surface_thermo(s.nx, s.ny, sfc);
    if (!thermo) throw std::runtime_error(thermo.error().message());
    x.l_dewpoint = thermo->dewpoint_c;
    const Grid height_agl = gridded::height_agl_over_terrain(p.gh_m_3d, s.orography_m, n, nz).value();
    const Grid pressure_volume = gridded::broadcast_levels_pa(p.levels_hpa, n);
    const vorlant_calc::VolumeInputs volume{pressure_volume, p.temperature_c_3d, p.qvapor_kgkg_3d,
                                            height_agl,      p.u_ms_3d,          p.v_ms_3d,
                                            nz};
    for (const auto& [kind, lcl, lfc] : {std::tuple{"sb", &x.l_sblcl, &x.l_sblfc}, {"ml", &x.l_mllcl, &x.l_mllfc},
                                         {"mu", static_cast<Grid*>(nullptr), &x.l_mulfc}}) {
        auto r = vorlant_calc::severe::compute_cape_cin(s.nx, s.ny, volume, sfc, kind);
        if (!r) throw std::runtime_error(r.error().message());
        if (lcl) *lcl = r->lcl_m;
        *lfc = r->lfc_m;
    }

    // ---- heavy grid: the ECAPE maps' computation, and its kernels' parcels and winds ----
    const auto prepared = gridded::prepare_heavy_volume_timed(s, p, false);
    if (!prepared) throw std::runtime_error(prepared.error().message());
    const gridded::PreparedHeavyVolume& hv = prepared->first;
    auto panels = ecape::compute_ecape_map_fields_with_prepared_volume(s, p, hv);
    if (!panels) throw std::runtime_error(panels.error().message());
    const auto panel = [&](std::string_view slug) {
        for (const auto& f : *panels) {
            if (shared_context::weather_product_slug(f.product) == slug) return f.values;
        }
        throw std::runtime_error("no heavy panel " + std::string(slug));
    };
    x.h_sbecape = panel("sbecape");
    x.h_mlecape = panel("mlecape");
    x.h_muecape = panel("muecape");
    x.h_stp = panel("ecape_stp");
    x.h_scp = panel("ecape_scp");
    x.h_ehi_0_1km = panel("ecape_ehi_0_1km");
    const vorlant_calc::VolumeInputs heavy_volume{hv.pressure_levels_pa, p.temperature_c_3d, p.qvapor_kgkg_3d,
                                                  hv.height_agl_m,       p.u_ms_3d,          p.v_ms_3d,
                                                  nz};
    vorlant_calc::ecape::EcapeTripletOptions options;
    options.lat_deg = s.lat;
    auto triplet = vorlant_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(s.nx, s.ny, heavy_volume,
                                                                                           sfc, options);
    if (!triplet) throw std::runtime_error(triplet.error().message());
    x.h_sbcape = triplet->surface_based.cape_jkg;
    x.h_sbcin = triplet->surface_based.cin_jkg;
    x.h_sblfc = triplet->surface_based.lfc_m;
    x.h_sbel = triplet->surface_based.el_m;
    x.h_mlcape = triplet->mixed_layer.cape_jkg;
    x.h_mlcin = triplet->mixed_layer.cin_jkg;
    x.h_mucape = triplet->most_unstable.cape_jkg;
    x.h_mucin = triplet->most_unstable.cin_jkg;
    const vorlant_calc::WindVolumeInputs wind{p.u_ms_3d, p.v_ms_3d, hv.height_agl_m, hv.pressure_levels_pa,
                                              s.psfc_pa, s.u10_ms,  s.v10_ms,        s.nx,
                                              s.ny,      nz};
    auto winds = vorlant_calc::severe::compute_wind_diagnostics_bundle(wind, s.lat);
    if (!winds) throw std::runtime_error(winds.error().message());
    x.h_srh_0_1km = winds->srh_0_1km_m2s2;
    x.h_srh_0_3km = winds->srh_0_3km_m2s2;
    x.h_shear_0_6km_kt = winds->shear_0_6km_ms;
    for (double& v : x.h_shear_0_6km_kt) v *= kKnotsPerMs;
    // The storm the heavy grid's entraining parcels take their inflow from.
    x.h_storm_u = nan_grid(n);
    x.h_storm_v = nan_grid(n);
    {
        namespace grid = corvane::calc::severe::grid;
        const grid::EcapeGridInputs in{hv.pressure_levels_pa, p.temperature_c_3d, p.qvapor_kgkg_3d, hv.height_agl_m,
                                       p.u_ms_3d,             p.v_ms_3d,          s.psfc_pa,        s.t2_k,
                                       s.q2_kgkg,             s.u10_ms,           s.v10_ms,         s.nx,
                                       s.ny,                  nz};
        const grid::EcapeGridOptions o;
        tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
            grid::EcapeColumn c;
            grid::build_surface_augmented_ecape_column_levels(in, i, true, c);
            if (c.size() < 2 || c.missing) return;
            const bool mirrored = kelvane_math::composite::supercell_storm(s.lat[i]).left_mover;
            const auto m = grid::resolve_grid_storm_motion(c, o, lofton::StormMotionType::RightMoving, mirrored);
            x.h_storm_u[i] = m.u_ms;
            x.h_storm_v[i] = m.v_ms;
        });
    }

    // ---- the page: each column as a sounding from the ground up ----
    for (Grid* g : {&x.p_sbel_slack, &x.p_stp_floored, &x.p_sbcape, &x.p_sbcin, &x.p_sblcl, &x.p_sblfc, &x.p_sbel, &x.p_mlcape, &x.p_mlcin, &x.p_mllcl,
                    &x.p_mllfc, &x.p_mucape, &x.p_mucin, &x.p_mulfc, &x.p_dcape, &x.p_li, &x.p_lr_700_500,
                    &x.p_lr_0_3km, &x.p_shear_0_1km_kt, &x.p_shear_0_6km_kt, &x.p_srh_0_1km, &x.p_srh_0_3km,
                    &x.p_storm_u, &x.p_storm_v, &x.p_ehi_0_1km, &x.p_ehi_0_3km, &x.p_stp, &x.p_sbecape,
                    &x.p_mlecape, &x.p_muecape, &x.p_wetbulb}) {
        *g = nan_grid(n);
    }
    x.p_error.assign(n, "");
    const auto opt = [](const std::optional<double>& v) { return v ? *v : kNaN; };
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        namespace bridge = vorlant_sounding::bridge;
        bridge::SoundingColumn c;
        const double psfc = s.psfc_pa[i] / 100.0, t2 = s.t2_k[i] - 273.15;
        const auto push = [&](double pk, double zk, double tk, double tdk, double uk, double vk) {
            c.pressure_hpa.push_back(pk);
            c.height_m_msl.push_back(zk);
            c.temperature_c.push_back(tk);
            c.dewpoint_c.push_back(std::min(tdk, tk));
            c.u_ms.push_back(uk);
            c.v_ms.push_back(vk);
        };
        push(psfc, s.orography_m[i], t2, kelvane_math::composite::dewpoint_from_mixing_ratio(psfc, s.q2_kgkg[i]),
             s.u10_ms[i], s.v10_ms[i]);
        double p_last = psfc, h_last = 0.0;
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t at3 = k * n + i;
            const double pk = p.levels_hpa[k], hk = height_agl[at3];
            if (!kelvane_math::composite::level_above(p_last, h_last, pk, hk)) continue;
            p_last = pk;
            h_last = hk;
            push(pk, s.orography_m[i] + hk, p.temperature_c_3d[at3],
                 kelvane_math::composite::dewpoint_from_mixing_ratio(pk, p.qvapor_kgkg_3d[at3]), p.u_ms_3d[at3],
                 p.v_ms_3d[at3]);
        }
        c.metadata.station_id = fmt::format("GFS {} {}", s.lat[i], s.lon[i]);
        c.metadata.latitude_deg = s.lat[i];
        c.metadata.longitude_deg = s.lon[i];
        auto page = bridge::NativeSounding::from_column(c);
        if (!page) {
            x.p_error[i] = page.error().message();
            return;
        }
        const auto& pp = page->params;
        x.p_sbcape[i] = pp.sb_parcel.cape;
        x.p_sbcin[i] = pp.sb_parcel.cin;
        x.p_sblcl[i] = pp.sb_parcel.lcl_hght;
        x.p_sblfc[i] = pp.sb_parcel.lfc_hght;
        x.p_sbel[i] = pp.sb_parcel.el_hght;
        x.p_sbel_slack[i] = crossing_slack(page->profile, pp.sb_parcel);
        x.p_mlcape[i] = pp.ml_parcel.cape;
        x.p_mlcin[i] = pp.ml_parcel.cin;
        x.p_mllcl[i] = pp.ml_parcel.lcl_hght;
        x.p_mllfc[i] = pp.ml_parcel.lfc_hght;
        x.p_mucape[i] = pp.mu_parcel.cape;
        x.p_mucin[i] = pp.mu_parcel.cin;
        x.p_mulfc[i] = pp.mu_parcel.lfc_hght;
        x.p_dcape[i] = pp.dcape.dcape;
        x.p_li[i] = pp.sb_parcel.li_500;
        x.p_lr_700_500[i] = opt(pp.lr_700_500);
        x.p_lr_0_3km[i] = opt(pp.lr_0_3km);
        x.p_shear_0_1km_kt[i] = std::hypot(pp.shear_0_1km.first, pp.shear_0_1km.second);
        x.p_shear_0_6km_kt[i] = std::hypot(pp.shear_0_6km.first, pp.shear_0_6km.second);
        x.p_srh_0_1km[i] = pp.srh_0_1km.total;
        x.p_srh_0_3km[i] = pp.srh_0_3km.total;
        x.p_storm_u[i] = pp.storm_motion.first / kKnotsPerMs;
        x.p_storm_v[i] = pp.storm_motion.second / kKnotsPerMs;
        x.p_ehi_0_1km[i] = opt(pp.ehi_0_1km);
        x.p_ehi_0_3km[i] = opt(pp.ehi_0_3km);
        x.p_stp[i] = opt(pp.stp_fixed);
        x.p_stp_floored[i] = std::max(x.p_stp[i], 0.0);  // NaN stays NaN
        x.p_sbecape[i] = page->sb_ecape.ecape;
        x.p_mlecape[i] = page->ml_ecape.ecape;
        x.p_muecape[i] = page->mu_ecape.ecape;
        x.p_wetbulb[i] = page->profile.wetbulb[page->profile.sfc];
    });

    // ---- the point series: every grid point sampled ----
    x.s_dewpoint = nan_grid(n);
    x.s_wetbulb = nan_grid(n);
    x.s_vpd = nan_grid(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto hour = point_timeseries::build_report_hour(series(i), nullptr, kSeriesVariables);
        const auto value = [&](std::string_view slug) {
            const auto it = hour.values.find(std::string(slug));
            return it != hour.values.end() && it->second ? *it->second : kNaN;
        };
        x.s_dewpoint[i] = value("dewpoint_2m_c");
        x.s_wetbulb[i] = value("wetbulb_2m_c");
        x.s_vpd[i] = value("vpd_2m_hpa");
    }
    return x;
}

// The GFS example decoded as the maps decode it, its point series sampled
// from the fields the series extracts.
Lanes compute_lanes() {
    std::ifstream in(kGfsFile, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.empty()) throw std::runtime_error("cannot read " + kGfsFile.string());
    const vorlant_io::ReadAt at{};
    auto surface = gridded::decode_surface(vorlant_core::ModelId::Gfs, bytes, at);
    if (!surface) throw std::runtime_error(surface.error().message());
    auto decoded = gridded::decode_pressure_with_shape(bytes, at);
    if (!decoded) throw std::runtime_error(decoded.error().message());
    const auto selectors = point_timeseries::selectors_for_variables(kSeriesVariables);
    auto fields = point_timeseries::extract_point_fields(vorlant_core::ModelId::Gfs, bytes, std::nullopt, selectors,
                                                         at);
    if (!fields) throw std::runtime_error(fields.error().message());
    return lanes_of(*surface, decoded->first, [&](std::size_t i) {
        point_timeseries::HourSamples samples;
        for (const auto& f : fields->fields) {
            if (i < f.values.size() && std::isfinite(f.values[i])) samples.values[f.selector] = f.values[i];
        }
        return samples;
    });
}

const Lanes& lanes() {
    static const Lanes x = compute_lanes();
    return x;
}

// How far a parcel's EL moves (m) for a buoyancy off by kElSpreadK: that
// spread over the slope of the buoyancy (K/m) in the trace's layer holding
// the EL; 0 without one.
constexpr double kElSpreadK = 2.5;
double crossing_slack(const pellorin::profile::Profile& prof, const pellorin::params::cape::ParcelResult& r) {
    const auto& p = r.pres_trace;
    const auto at = [&](const std::vector<double>& v, double q) {
        return pellorin::profile::Profile::interp_by_pressure(prof.pres, v, q);
    };
    for (std::size_t k = 1; k < p.size(); ++k) {
        if (!(p[k - 1] >= r.el_pres && r.el_pres >= p[k])) continue;
        const double b0 = r.vtmp_trace[k - 1] - at(prof.vtmp, p[k - 1]), b1 = r.vtmp_trace[k] - at(prof.vtmp, p[k]);
        const double slope = (b1 - b0) / (at(prof.hght, p[k]) - at(prof.hght, p[k - 1]));
        if (std::isfinite(slope) && slope != 0.0) return std::min(kElSpreadK / std::fabs(slope), 3000.0);
    }
    return 0.0;
}

// Two lanes agree on a column when both are missing, or both give numbers
// within abs + rel * the larger magnitude (+ the column's own slack).
struct Tolerance {
    double abs = 0.0, rel = 0.0;
    const Grid* slack = nullptr;
};

struct Disagreement {
    std::size_t count = 0, compared = 0, worst = 0;
    double worst_excess = -1.0;
    std::vector<double> differences;
};

Disagreement compare(const Lanes& x, const Grid& a, const Grid& b, Tolerance tol,
                     const std::function<bool(std::size_t)>& where) {
    Disagreement d;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (where && !where(i)) continue;
        const bool fa = std::isfinite(a[i]), fb = std::isfinite(b[i]);
        if (!fa && !fb) continue;
        ++d.compared;
        double excess;
        if (fa != fb) {
            excess = std::numeric_limits<double>::infinity();
        } else {
            const double diff = std::fabs(a[i] - b[i]);
            d.differences.push_back(b[i] - a[i]);
            excess = diff - (tol.abs + tol.rel * std::max(std::fabs(a[i]), std::fabs(b[i])) +
                             (tol.slack ? (*tol.slack)[i] : 0.0));
        }
        if (excess > 0.0) ++d.count;
        if (excess > d.worst_excess) {
            d.worst_excess = excess;
            d.worst = i;
        }
    }
    (void)x;
    return d;
}

double median(std::vector<double> v) {
    if (v.empty()) return kNaN;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Row {
    std::string quantity;
    const Grid* a;
    std::string lane_a;
    const Grid* b;
    std::string lane_b;
    Tolerance tol;
    // The share of the columns compared that may lie outside the tolerance:
    // near ties of a choice the lanes make each their own way (which of two
    // buoyant layers holds the LFC, which 100 hPa layer starts the
    // downdraft, which level is the most unstable), where a hair's
    // difference moves the number far. 0 where the lanes share the rule.
    double near_ties = 0.0;
    std::function<bool(std::size_t)> where;  // the columns compared (all when empty)
};

void check_rows(const std::vector<Row>& rows) {
    const Lanes& x = lanes();
    for (const Row& r : rows) {
        const Disagreement d = compare(x, *r.a, *r.b, r.tol, r.where);
        const std::size_t w = d.worst;
        std::vector<double> ad;
        std::size_t one_sided = 0;
        for (std::size_t i = 0; i < r.a->size(); ++i) {
            const double a = (*r.a)[i], b = (*r.b)[i];
            if (std::isfinite(a) != std::isfinite(b)) ++one_sided;
            if (std::isfinite(a) && std::isfinite(b)) ad.push_back(std::fabs(a - b));
        }
        std::sort(ad.begin(), ad.end());
        const auto q = [&](double f) { return ad.empty() ? kNaN : ad[std::min(ad.size() - 1, std::size_t(f * ad.size()))]; };
        std::printf("%-16s %-5s/%-6s n %5zu out %5zu 1side %5zu med %+8.3f |d| p50 %8.3f p90 %8.3f p99 %8.3f max %8.3f"
                    " worst %.1fN %.1fE (%.0f hPa): %.3f vs %.3f\n",
                    r.quantity.c_str(), r.lane_a.c_str(), r.lane_b.c_str(), d.compared, d.count, one_sided,
                    median(d.differences), q(0.5), q(0.9), q(0.99), ad.empty() ? kNaN : ad.back(), x.lat[w], x.lon[w], x.psfc_hpa[w], (*r.a)[w], (*r.b)[w]);
        const auto allowed = static_cast<std::size_t>(r.near_ties * static_cast<double>(d.compared));
        EXPECT_LE(d.count, allowed) << r.quantity << ": " << r.lane_a << " against " << r.lane_b << ", " << d.count
                                    << " of " << d.compared << " columns outside; worst at " << x.lat[w] << "N "
                                    << x.lon[w] << "E: " << (*r.a)[w] << " against " << (*r.b)[w];
    }
}

class LanesAgree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(kGfsFile)) return;
        (void)lanes();
    }
    void SetUp() override {
        if (!fs::exists(kGfsFile)) GTEST_SKIP() << kGfsFile << " is not installed (python-grib-doc)";
    }
};

// Where both lanes lift a parcel with at least 100 J/kg of CAPE: under
// that, a sliver of buoyancy that one lift finds and the other does not
// (2 J/kg at 7.4 km on the page over 27.5S 62.5W, none on the maps) moves
// the LFC and EL across the column and the CIN from 0 to the whole negative
// area beneath.
std::function<bool(std::size_t)> both_buoyant(const Grid& a, const Grid& b) {
    return [&a, &b](std::size_t i) { return a[i] >= 100.0 && b[i] >= 100.0; };
}

// Where either lane lifts a parcel with CAPE.
std::function<bool(std::size_t)> either_buoyant(const Grid& a, const Grid& b) {
    return [&a, &b](std::size_t i) { return a[i] > 0.0 || b[i] > 0.0; };
}

// Where the 0-6 km bulk shear is at least 10 m/s (19.4 kt).
std::function<bool(std::size_t)> strong_shear(const Lanes& x) {
    return [&x](std::size_t i) { return x.l_shear_0_6km_kt[i] >= 10.0 * kKnotsPerMs; };
}

TEST_F(LanesAgree, EveryQuantityAgreesBetweenItsLanes) {
    const Lanes& x = lanes();
    std::size_t refused = 0;
    for (const auto& e : x.p_error) refused += !e.empty();
    EXPECT_EQ(refused, 0u) << "the page refused columns of the model";
    check_rows({
        // The parcel lifts. Each lane has its own program: the maps integrate
        // their saturated adiabat (fourth-order Runge-Kutta in pressure), the
        // page follows the Wobus adiabat (within 0.7 K of it aloft), the heavy
        // grid lifts in 20 m steps with ice above the freezing level and its
        // own constants (more buoyancy aloft: up to twice the CAPE where a
        // few hundred J/kg lie mostly above the freezing level). Their
        // parcels are one: the surface, the grids' pressure-weighted mixed
        // layer; the most unstable level each finds by its own θe, which
        // near a tie between two levels chooses another parcel.
        {"sb cape", &x.l_sbcape, "light", &x.p_sbcape, "page", {200.0, 0.2}, 0.005, either_buoyant(x.l_sbcape, x.p_sbcape)},
        {"sb cape", &x.l_sbcape, "light", &x.h_sbcape, "heavy", {400.0, 0.3}, 0.01, either_buoyant(x.l_sbcape, x.h_sbcape)},
        {"ml cape", &x.l_mlcape, "light", &x.p_mlcape, "page", {200.0, 0.2}, 0.005, either_buoyant(x.l_mlcape, x.p_mlcape)},
        {"ml cape", &x.l_mlcape, "light", &x.h_mlcape, "heavy", {400.0, 0.3}, 0.01, either_buoyant(x.l_mlcape, x.h_mlcape)},
        {"mu cape", &x.l_mucape, "light", &x.p_mucape, "page", {200.0, 0.2}, 0.005, either_buoyant(x.l_mucape, x.p_mucape)},
        {"mu cape", &x.l_mucape, "light", &x.h_mucape, "heavy", {400.0, 0.3}, 0.01, either_buoyant(x.l_mucape, x.h_mucape)},
        {"sb cin", &x.l_sbcin, "light", &x.p_sbcin, "page", {25.0, 0.3}, 0.01, both_buoyant(x.l_sbcape, x.p_sbcape)},
        {"sb cin", &x.l_sbcin, "light", &x.h_sbcin, "heavy", {25.0, 0.3}, 0.04, both_buoyant(x.l_sbcape, x.h_sbcape)},
        {"ml cin", &x.l_mlcin, "light", &x.p_mlcin, "page", {25.0, 0.3}, 0.01, both_buoyant(x.l_mlcape, x.p_mlcape)},
        {"mu cin", &x.l_mucin, "light", &x.p_mucin, "page", {25.0, 0.3}, 0.01, both_buoyant(x.l_mucape, x.p_mucape)},
        // The LCL by one fit; its height linear in pressure on the maps, in
        // ln p on the page.
        {"sb lcl", &x.l_sblcl, "light", &x.p_sblcl, "page", {20.0, 0.01}, 0.0, {}},
        {"ml lcl", &x.l_mllcl, "light", &x.p_mllcl, "page", {20.0, 0.01}, 0.0, {}},
        // The LFC at the base of the lowest layer the parcel rises freely
        // from (one rule, kelvane_math::thermo::FreeConvection, on each
        // lane's own buoyancy): near a tie between two buoyant layers the
        // lanes take different ones, kilometres apart.
        {"sb lfc", &x.l_sblfc, "light", &x.p_sblfc, "page", {300.0, 0.15}, 0.03, both_buoyant(x.l_sbcape, x.p_sbcape)},
        {"sb lfc", &x.l_sblfc, "light", &x.h_sblfc, "heavy", {300.0, 0.15}, 0.05, both_buoyant(x.l_sbcape, x.h_sbcape)},
        {"ml lfc", &x.l_mllfc, "light", &x.p_mllfc, "page", {300.0, 0.15}, 0.06, both_buoyant(x.l_mlcape, x.p_mlcape)},
        {"mu lfc", &x.l_mulfc, "light", &x.p_mulfc, "page", {300.0, 0.15}, 0.03, both_buoyant(x.l_mucape, x.p_mucape)},
        // The EL where the buoyancy crosses zero on both (the page's own
        // interpolated crossing, the heavy grid's between its 20 m steps):
        // apart by the parcels' spread there (the heavy grid's ice, up to
        // 2.5 K aloft) over the buoyancy's slope at the page's crossing, and
        // the interpolation of the page's levels.
        {"sb el", &x.p_sbel, "page", &x.h_sbel, "heavy", {300.0, 0.0, &x.p_sbel_slack}, 0.06, both_buoyant(x.p_sbcape, x.h_sbcape)},
        // The downdraft starts by one rule on both: from the 100 hPa layer of
        // lowest mean θe, at the grids' wet bulb. The page takes the layer
        // means from 1 hPa samples and integrates plain temperatures in
        // height, the maps from their levels, virtual temperatures in ln p;
        // near a tie between two layers they start apart.
        {"dcape", &x.l_dcape, "light", &x.p_dcape, "page", {30.0, 0.2}, 0.01, {}},
        // Of the surface parcel at 500 hPa: the page in virtual
        // temperatures, the maps in plain ones (up to 1.3 K apart in moist
        // air, where the saturated parcel holds more vapour than the air).
        {"lifted index", &x.l_li, "light", &x.p_li, "page", {1.0, 0.2}, 0.0, {}},
        // One rule: virtual temperature, interpolated alike.
        {"lapse 700-500", &x.l_lr_700_500, "light", &x.p_lr_700_500, "page", {0.01, 0.0}, 0.0, {}},
        {"lapse 0-3 km", &x.l_lr_0_3km, "light", &x.p_lr_0_3km, "page", {0.01, 0.0}, 0.0, {}},
        {"shear 0-1 km", &x.l_shear_0_1km_kt, "light", &x.p_shear_0_1km_kt, "page", {0.01, 0.0}, 0.0, {}},
        {"shear 0-6 km", &x.l_shear_0_6km_kt, "light", &x.p_shear_0_6km_kt, "page", {0.01, 0.0}, 0.0, {}},
        {"shear 0-6 km", &x.l_shear_0_6km_kt, "light", &x.h_shear_0_6km_kt, "heavy", {0.01, 0.0}, 0.0, {}},
        // The storm of each hemisphere on every lane. The grids share one
        // helicity kernel; the page takes its Bunkers mean wind and its
        // helicity from 1 hPa samples of its winds.
        {"srh 0-1 km", &x.l_srh_0_1km, "light", &x.h_srh_0_1km, "heavy", {0.01, 0.0}, 0.0, {}},
        {"srh 0-3 km", &x.l_srh_0_3km, "light", &x.h_srh_0_3km, "heavy", {0.01, 0.0}, 0.0, {}},
        {"srh 0-1 km", &x.l_srh_0_1km, "light", &x.p_srh_0_1km, "page", {25.0, 0.25}, 0.0, {}},
        {"srh 0-3 km", &x.l_srh_0_3km, "light", &x.p_srh_0_3km, "page", {25.0, 0.25}, 0.0, {}},
        // Bunkers: 7.5 m/s off the pressure-weighted 0-6 km mean wind,
        // across a shear that the heavy grid takes between its 0-0.5 km and
        // 5.5-6 km mean winds (Bunkers et al. 2000) and the page between the
        // winds at the ground and at 6 km: up to 6 m/s apart where the wind
        // turns inside those layers, 15 m/s for a storm on the other side.
        // Where the 0-6 km shear is weak its direction, and with it the side
        // the storm turns to, is defined by neither: compared where it is
        // 10 m/s or more.
        {"storm u", &x.h_storm_u, "heavy", &x.p_storm_u, "page", {6.0, 0.0}, 0.0, strong_shear(x)},
        {"storm v", &x.h_storm_v, "heavy", &x.p_storm_v, "page", {6.0, 0.0}, 0.0, strong_shear(x)},
        // The composites of the same fixed layers. The page does not floor
        // its STP at 0 (a negative helicity gives a negative STP), the maps
        // do: compared floored.
        {"stp", &x.l_stp, "light", &x.p_stp_floored, "page", {0.05, 0.25}, 0.0, {}},
        {"ehi 0-1 km", &x.l_ehi_0_1km, "light", &x.p_ehi_0_1km, "page", {0.05, 0.25}, 0.0, {}},
        {"ehi 0-3 km", &x.l_ehi_0_3km, "light", &x.p_ehi_0_3km, "page", {0.05, 0.25}, 0.0, {}},
        // The analytic ECAPE of each parcel: the heavy grid's own lift beside
        // the page's CAPE (see the CAPE rows).
        {"sb ecape", &x.h_sbecape, "heavy", &x.p_sbecape, "page", {200.0, 0.3}, 0.005, either_buoyant(x.h_sbecape, x.p_sbecape)},
        {"ml ecape", &x.h_mlecape, "heavy", &x.p_mlecape, "page", {200.0, 0.3}, 0.005, either_buoyant(x.h_mlecape, x.p_mlecape)},
        {"mu ecape", &x.h_muecape, "heavy", &x.p_muecape, "page", {200.0, 0.3}, 0.005, either_buoyant(x.h_muecape, x.p_muecape)},
        // One dewpoint, one wet bulb, one deficit: the same numbers (the
        // series samples its fields as 32-bit floats, the maps decode them
        // to 64 bits: a few millionths of a degree).
        {"2 m dewpoint", &x.l_dewpoint, "light", &x.s_dewpoint, "series", {0.001, 0.0}, 0.0, {}},
        {"2 m wet bulb", &x.l_wetbulb, "light", &x.s_wetbulb, "series", {0.001, 0.0}, 0.0, {}},
        {"2 m wet bulb", &x.l_wetbulb, "light", &x.p_wetbulb, "page", {0.001, 0.0}, 0.0, {}},
        {"2 m vpd", &x.l_vpd, "light", &x.s_vpd, "series", {0.001, 0.0}, 0.0, {}},
    });
}

}  // namespace

namespace constructed {

// A column from the ground up by its profiles over height above the ground
// (m): temperature and dewpoint (°C), wind (m/s); hydrostatic from the surface
// pressure in 20 m steps, the virtual temperature of the dewpoint.
struct Profile {
    double psfc_hpa, lat;
    std::function<double(double)> t, td, u, v;
};

struct Level {
    double z, p, t, td, u, v;
};

std::vector<Level> integrate(const Profile& c) {
    std::vector<Level> out;
    double z = 0.0, p = c.psfc_hpa;
    const auto tv = [&](double zz, double pp) {
        const double td = c.td(zz), e = 6.112 * std::exp(17.67 * td / (td + 243.5)), w = 0.622 * e / (pp - e);
        return (c.t(zz) + 273.15) * (1.0 + 0.61 * w);
    };
    while (p > 90.0) {
        out.push_back({z, p, c.t(z), c.td(z), c.u(z), c.v(z)});
        const double dz = 20.0, t0 = tv(z, p);
        const double p1 = p * std::exp(-9.80665 * dz / (287.04749097718457 * t0));
        p *= std::exp(-9.80665 * dz / (287.04749097718457 * 0.5 * (t0 + tv(z + dz, p1))));
        z += dz;
    }
    return out;
}

// The value of the column at pressure x, linear in ln p; beyond the ground
// the lowest layer's, extrapolated (a model's levels under the terrain).
Level at_pressure(const std::vector<Level>& c, double x) {
    std::size_t i = 1;
    while (i + 1 < c.size() && c[i].p > x) ++i;
    const double f = std::log(x / c[i - 1].p) / std::log(c[i].p / c[i - 1].p);
    const auto at = [&](double Level::*m) { return c[i - 1].*m + f * (c[i].*m - c[i - 1].*m); };
    return {at(&Level::z), x, at(&Level::t), at(&Level::td), at(&Level::u), at(&Level::v)};
}

double mixing_ratio(double p_hpa, double td_c) {
    const double e = 6.112 * std::exp(17.67 * td_c / (td_c + 243.5));
    return 0.622 * e / (p_hpa - e);
}

// The columns as one model hour (nx columns, one row), on the isobaric
// levels from 1100 to 100 hPa every 25 hPa, as the maps decode a file: the
// levels under a column's ground extrapolated there.
std::pair<gridded::SurfaceFields, gridded::PressureFields> hour_of(const std::vector<Profile>& columns) {
    gridded::SurfaceFields s;
    gridded::PressureFields p;
    const std::size_t n = columns.size();
    s.nx = n;
    s.ny = 1;
    for (double level = 1100.0; level >= 100.0; level -= 25.0) p.levels_hpa.push_back(level);
    const std::size_t nz = p.levels_hpa.size();
    for (auto* v : {&p.temperature_c_3d, &p.qvapor_kgkg_3d, &p.u_ms_3d, &p.v_ms_3d, &p.gh_m_3d}) v->resize(n * nz);
    for (std::size_t i = 0; i < n; ++i) {
        const Profile& c = columns[i];
        const std::vector<Level> col = integrate(c);
        s.lat.push_back(c.lat);
        s.lon.push_back(-97.0 + static_cast<double>(i));
        s.psfc_pa.push_back(c.psfc_hpa * 100.0);
        s.orography_m.push_back(0.0);
        s.t2_k.push_back(c.t(0.0) + 273.15);
        s.q2_kgkg.push_back(mixing_ratio(c.psfc_hpa, c.td(0.0)));
        s.u10_ms.push_back(c.u(0.0));
        s.v10_ms.push_back(c.v(0.0));
        for (std::size_t k = 0; k < nz; ++k) {
            const Level l = at_pressure(col, p.levels_hpa[k]);
            const std::size_t at = k * n + i;
            p.temperature_c_3d[at] = l.t;
            p.qvapor_kgkg_3d[at] = mixing_ratio(l.p, l.td);
            p.u_ms_3d[at] = l.u;
            p.v_ms_3d[at] = l.v;
            p.gh_m_3d[at] = l.z;
        }
    }
    return {s, p};
}

// Weisman and Klemp's (1982) thermodynamics (from 1000 hPa), through the
// kelvane-math tests' generator.
struct WeismanKlemp {
    test_soundings::Sounding s = test_soundings::weisman_klemp(16000.0, 100.0);
    double t(double z) const { return interp(s.t_k, z) - 273.15; }
    double td(double z) const {
        const double p = interp(s.p_pa, z) / 100.0;
        return kelvane_math::composite::dewpoint_from_mixing_ratio(p, interp(s.q_kgkg, z));
    }
    double interp(const std::vector<double>& x, double z) const {
        const double f = std::clamp(z / 100.0, 0.0, static_cast<double>(s.size() - 1));
        const std::size_t i = std::min(static_cast<std::size_t>(f), s.size() - 2);
        return x[i] + (f - static_cast<double>(i)) * (x[i + 1] - x[i]);
    }
};

// The supercell hodograph of the sounding pages' review column: a clockwise
// quarter circle of 15 m/s to 3 km, then westerly shear.
std::pair<double, double> supercell_wind(double z) {
    if (z <= 3000.0) {
        const double a = (1.0 - z / 3000.0) * std::numbers::pi / 2.0;
        return {15.0 * std::cos(a) - 5.0, 15.0 * std::sin(a)};
    }
    return {10.0 + 20.0 * std::min(z - 3000.0, 9000.0) / 9000.0, 0.0};
}

enum Column : std::size_t {
    kSupercellNorth,  // 35 N
    kSupercellSouth,  // its mirror image at 35 S
    kSurface1013,
    kSurface1044,     // arctic: -29.0 / -29.3 degC at the ground
    kSurface1085,     // a dry layer over a moist ground, the downdraft's start above 1000 hPa
    kMissingT600,     // the northern supercell with no temperature at 600 hPa
    kMissingU850,     // the northern supercell with no wind at 850 hPa
    kTwoLayers,       // a warm layer at 1.5-2.2 km over a moist ground: buoyant below it and above it
    kMoistAloft,      // a dry ground at 1010 hPa under a moist layer at 700 hPa, 310 hPa up
    kColumns
};

std::vector<Profile> columns() {
    static const WeismanKlemp wk;
    const auto wk_t = [](double z) { return wk.t(z); };
    const auto wk_td = [](double z) { return wk.td(z); };
    const auto su = [](double z) { return supercell_wind(z).first; };
    const auto sv = [](double z) { return supercell_wind(z).second; };
    const auto calm = [](double) { return 0.0; };
    const auto west = [](double z) { return 5.0 + z / 1000.0; };
    std::vector<Profile> c(kColumns);
    c[kSupercellNorth] = {1000.0, 35.0, wk_t, wk_td, su, sv};
    c[kSupercellSouth] = {1000.0, -35.0, wk_t, wk_td, su, [](double z) { return -supercell_wind(z).second; }};
    c[kSurface1013] = {1013.0, 45.0, [](double z) { return 15.0 - 6.5 * z / 1000.0; },
                       [](double z) { return 9.0 - 8.0 * z / 1000.0; }, west, calm};
    c[kSurface1044] = {1044.0, 72.5,
                       [](double z) { return z < 400.0 ? -29.0 + z / 400.0 * 7.0 : -22.0 - 6.0 * (z - 400.0) / 1000.0; },
                       [](double z) { return (z < 400.0 ? -29.3 + z / 400.0 * 4.0 : -25.3 - 6.5 * (z - 400.0) / 1000.0); },
                       west, calm};
    c[kSurface1085] = {1085.0, 60.0, [](double z) { return 12.0 - 6.0 * z / 1000.0; },
                       [](double z) { return 12.0 - 6.0 * z / 1000.0 - (z < 100.0 ? 1.0 : z < 900.0 ? 22.0 : 8.0); },
                       west, calm};
    c[kMissingT600] = c[kSupercellNorth];
    c[kMissingU850] = c[kSupercellNorth];
    c[kTwoLayers] = {1000.0, 35.0,
                     [](double z) { return wk.t(z) + (z > 1500.0 && z < 2200.0 ? 3.0 * std::sin((z - 1500.0) / 700.0 * std::numbers::pi) : 0.0); },
                     wk_td, su, sv};
    // Moist only within 120 m of 3000 m (710 hPa): the 700 hPa level holds
    // that air, the 725 hPa level dry air.
    c[kMoistAloft] = {1010.0, 35.0, wk_t,
                      [](double z) { return std::fabs(z - 3000.0) < 120.0 ? wk.t(z) - 0.5 : wk.t(z) - 25.0; }, su, sv};
    return c;
}

const Lanes& lanes_of_columns() {
    static const Lanes x = [] {
        auto [s, p] = hour_of(columns());
        const std::size_t n = s.nx, at600 = 20 * n, at850 = 10 * n;  // 1100 - 25 k hPa
        p.temperature_c_3d[at600 + kMissingT600] = kNaN;
        p.u_ms_3d[at850 + kMissingU850] = kNaN;
        return lanes_of(s, p, [&s](std::size_t i) {
            namespace pts = point_timeseries;
            using vorlant_core::CanonicalField;
            using vorlant_core::VerticalSelector;
            const auto sel = [](CanonicalField f, VerticalSelector v) { return vorlant_core::FieldSelector{f, v, {}}; };
            pts::HourSamples h;
            const double r = s.q2_kgkg[i];
            h.values[sel(CanonicalField::Temperature, VerticalSelector::height_above_ground(2))] = s.t2_k[i];
            h.values[sel(CanonicalField::SpecificHumidity, VerticalSelector::height_above_ground(2))] = r / (1.0 + r);
            h.values[sel(CanonicalField::Pressure, VerticalSelector::surface())] = s.psfc_pa[i];
            return h;
        });
    }();
    return x;
}

}  // namespace constructed

// A table of columns made for the faults, each through every lane: no data
// file needed.
TEST(LanesAgreeOnConstructedColumns, EachFaultsColumn) {
    using namespace constructed;
    const Lanes& x = lanes_of_columns();
    // The page refuses a column with a missing value, naming it; it draws
    // every other.
    for (std::size_t i = 0; i < kColumns; ++i) {
        if (i == kMissingT600 || i == kMissingU850) continue;
        EXPECT_EQ(x.p_error[i], "") << i;
    }
    EXPECT_EQ(x.p_error[kMissingT600], "field `temperature_c` contains invalid data: index 16 must be finite, got NaN");
    EXPECT_EQ(x.p_error[kMissingU850], "field `u_ms` contains invalid data: index 6 must be finite, got NaN");

    // Wet bulb above 1000 hPa: the grids took the adiabat's 1000 hPa value
    // for every pressure beyond, -31.80 against -29.02 degC at 1044 hPa,
    // under its own dewpoint. One wet bulb on every lane, between the
    // dewpoint and the temperature (-29.02: Normand's construction, the
    // kelvane-math references).
    for (const std::size_t i : {kSurface1013, kSurface1044, kSurface1085}) {
        SCOPED_TRACE(i);
        const auto c = columns()[i];
        EXPECT_GE(x.l_wetbulb[i], x.l_dewpoint[i]);
        EXPECT_LE(x.l_wetbulb[i], c.t(0.0));
        EXPECT_NEAR(x.l_wetbulb[i], x.p_wetbulb[i], 1e-12);
        EXPECT_NEAR(x.l_wetbulb[i], x.s_wetbulb[i], 1e-9);
        EXPECT_NEAR(x.l_dewpoint[i], x.s_dewpoint[i], 1e-9);
    }
    for (std::size_t i = 0; i < kColumns; ++i) {
        std::printf("column %zu: wet bulb %.3f, dcape light %.1f page %.1f, srh1 light %.1f heavy %.1f page %.1f, "
                    "stp %.2f ecape-stp %.2f, sb ecape %.0f, ml cape light %.0f page %.0f heavy %.0f, "
                    "sb lfc light %.0f page %.0f heavy %.0f\n",
                    i, x.l_wetbulb[i], x.l_dcape[i], x.p_dcape[i], x.l_srh_0_1km[i], x.h_srh_0_1km[i],
                    x.p_srh_0_1km[i], x.l_stp[i], x.h_stp[i], x.h_sbecape[i], x.l_mlcape[i], x.p_mlcape[i],
                    x.h_mlcape[i], x.l_sblfc[i], x.p_sblfc[i], x.h_sblfc[i]);
    }
    EXPECT_NEAR(x.l_wetbulb[kSurface1044], -29.02, 0.01);
    // The downdraft from above 1000 hPa starts at the same wet bulb on the
    // maps as on the page (it started 2.8 K colder on the maps, 67 against
    // 43 J/kg over a 1085 hPa surface); the page integrates in height.
    EXPECT_GT(x.l_dcape[kSurface1085], 0.0);
    EXPECT_NEAR(x.l_dcape[kSurface1085], x.p_dcape[kSurface1085], 0.2 * x.p_dcape[kSurface1085] + 5.0);

    // One storm for both hemispheres: the mirror image of a supercell at
    // 35 S has the northern one's helicity, composites and inflow on every
    // lane (light SRH 85.3, heavy 0.0 and page 5.9 m2/s2; light STP 0.94,
    // ECAPE-STP 0.00; its ECAPE moved from 1898 to 1944 J/kg).
    const std::size_t n = kSupercellNorth, s = kSupercellSouth;
    for (const auto& [name, g] : std::initializer_list<std::pair<const char*, const Grid*>>{
             {"light srh 0-1 km", &x.l_srh_0_1km}, {"light srh 0-3 km", &x.l_srh_0_3km},
             {"heavy srh 0-1 km", &x.h_srh_0_1km}, {"heavy srh 0-3 km", &x.h_srh_0_3km},
             {"page srh 0-1 km", &x.p_srh_0_1km}, {"page srh 0-3 km", &x.p_srh_0_3km}, {"light stp", &x.l_stp},
             {"light scp", &x.l_scp}, {"light ehi", &x.l_ehi_0_1km}, {"page stp", &x.p_stp},
             {"heavy ecape stp", &x.h_stp}, {"heavy ecape scp", &x.h_scp}, {"heavy sb ecape", &x.h_sbecape},
             {"heavy ml ecape", &x.h_mlecape}, {"page sb ecape", &x.p_sbecape}}) {
        EXPECT_NEAR((*g)[s], (*g)[n], 1e-6 * std::max(1.0, std::fabs((*g)[n]))) << name;
    }
    EXPECT_GT(x.l_srh_0_1km[n], 50.0);
    EXPECT_GT(x.h_stp[n], 0.1);
    EXPECT_NEAR(x.p_srh_0_1km[n], x.l_srh_0_1km[n], 25.0 + 0.25 * x.l_srh_0_1km[n]);
    // The page says which storm: the left mover in the south.
    EXPECT_NEAR(x.p_storm_v[s], -x.p_storm_v[n], 1e-9);

    // Missing stays missing in the composites: a missing temperature makes
    // the parcels' energies missing and every composite of them; a missing
    // wind the helicity and its composites (they were 0.00, "no threat").
    for (const Grid* g : {&x.l_sbcape, &x.l_stp, &x.l_scp, &x.l_ehi_0_1km, &x.h_sbecape, &x.h_stp, &x.h_scp,
                          &x.h_ehi_0_1km}) {
        EXPECT_TRUE(std::isnan((*g)[kMissingT600]));
    }
    for (const Grid* g : {&x.l_srh_0_1km, &x.l_stp, &x.l_scp, &x.l_ehi_0_1km, &x.h_srh_0_1km, &x.h_stp, &x.h_scp,
                          &x.h_ehi_0_1km}) {
        EXPECT_TRUE(std::isnan((*g)[kMissingU850]));
    }
    EXPECT_TRUE(std::isfinite(x.l_sbcape[kMissingU850]));

    // One mixed-layer parcel: the same LCL on the maps and the page, the
    // CAPE within the lifts' difference on every lane.
    for (const std::size_t i : {kSupercellNorth, kSurface1013, kTwoLayers}) {
        EXPECT_NEAR(x.l_mllcl[i], x.p_mllcl[i], 20.0) << i;
        EXPECT_NEAR(x.l_mlcape[i], x.p_mlcape[i], 200.0 + 0.2 * x.l_mlcape[i]) << i;
        EXPECT_NEAR(x.l_mlcape[i], x.h_mlcape[i], 400.0 + 0.3 * x.l_mlcape[i]) << i;
    }
    // One lapse-rate rule.
    for (std::size_t i = 0; i < kColumns; ++i) {
        if (i == kMissingT600 || i == kMissingU850) continue;
        EXPECT_NEAR(x.l_lr_0_3km[i], x.p_lr_0_3km[i], 0.01) << i;
    }
    // One most unstable parcel: from the lowest 300 hPa on every lane. The
    // heavy grid searched up to the level nearest 300 hPa above the ground
    // and lifted the moist 700 hPa level 310 hPa up: MU CAPE 453 and MU
    // ECAPE 354 J/kg where the light maps and the page find none.
    EXPECT_EQ(x.l_mucape[kMoistAloft], 0.0);
    EXPECT_EQ(x.p_mucape[kMoistAloft], 0.0);
    EXPECT_EQ(x.h_mucape[kMoistAloft], 0.0);
    EXPECT_EQ(x.h_muecape[kMoistAloft], 0.0);
    EXPECT_EQ(x.p_muecape[kMoistAloft], 0.0);

    // Two buoyant layers, a warm layer between: each lane's LFC at the same
    // base, by the one free-convection rule.
    const std::size_t t = kTwoLayers;
    EXPECT_GT(x.l_sbcape[t], 500.0);
    EXPECT_NEAR(x.l_sblfc[t], x.p_sblfc[t], 300.0 + 0.15 * x.l_sblfc[t]);
    EXPECT_NEAR(x.l_sblfc[t], x.h_sblfc[t], 300.0 + 0.15 * x.l_sblfc[t]);
}
