// The wind sweep: every encoding of the wind a model file may hold
// (fixtures/make_wind_sweep.py: components east and north; components along
// the axes of a Lambert, polar stereographic or rotated latitude/longitude
// grid; speed and direction) at 10 m and 850 hPa, through every lane that
// reads a wind, against the earth-relative wind the generator wrote (its turn
// from pyproj, never from this system's formulas):
//
//   direct       the direct lane's loaded winds, turned as its barbs are
//   derived      the surface or pressure decode (the winds aloft paired
//                with the surface record, in its frame), turned as the
//                derived barbs are; and the advection's input, the winds
//                along the grid's axes
//   series       the point series' and store's winds: the field loader's,
//   store        east and north
//   patterns     for every recipe with winds that plans for the file's
//                model: the messages its .idx patterns fetch give the same
//                wind through the direct lane
//
// Every column gives the same wind at three places, or every lane refuses
// with one reason. (The windowed lane reads no wind components: its 10 m wind
// is the hourly maximum speed, a message of its own.)
//
// Then the grid templates: a file on each template the decoder knows (and on
// one no map can be drawn on) through the decode of each map lane and the
// projected map every lane builds: each lane draws it, or every lane blocks
// with the same text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvane_core/download/idx.hpp"
#include "plans_test_support.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/wind_assembly.hpp"
#include "vorlant_models/fetch_plan.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"
#include "vorlant_render/projected_map.hpp"

namespace {

using namespace plans_test;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::ModelId;
using vorlant_core::VerticalSelector;

fs::path sweep_dir() {
    const char* dir = std::getenv("WIND_SWEEP_FIXTURES");
    return dir ? fs::path(dir) : fs::path();
}

struct Place {
    int level = 0;  // 10 (m) or hPa
    double lat = 0, lon = 0, east = 0, north = 0, along_x = 0, along_y = 0;
};

struct Row {
    std::string name;
    ModelId model;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> list{{"latlon_earth", ModelId::Gfs},
                                       {"lambert_grid", ModelId::Hrrr},
                                       {"polar_grid", ModelId::HrrrAk},
                                       {"rotated_grid", ModelId::RrfsA},
                                       {"speed_direction", ModelId::Nbm},
                                       {"rotated_north_first", ModelId::RrfsA},
                                       {"rotated_east_first", ModelId::RrfsA},
                                       {"rotated_dateline", ModelId::RrfsA},
                                       {"rotated_angle", ModelId::RrfsA},
                                       {"rotated_speed_direction", ModelId::Nbm},
                                       {"lambert_components_below", ModelId::Nbm},
                                       {"lambert_speed_direction_below", ModelId::Nbm},
                                       // The 850 hPa derived winds were taken in the 10 m winds' frame.
                                       {"lambert_earth_below", ModelId::Hrrr},
                                       {"lambert_grid_below", ModelId::Hrrr},
                                       {"lambert_levels_differ", ModelId::Hrrr},
                                       {"polar_levels_differ", ModelId::HrrrAk},
                                       {"rotated_levels_differ", ModelId::RrfsA}};
    return list;
}

std::vector<Place> places_of(const std::string& name, int level) {
    std::vector<Place> out;
    std::ifstream in(sweep_dir() / (name + ".expect"));
    Place p;
    while (in >> p.level >> p.lat >> p.lon >> p.east >> p.north >> p.along_x >> p.along_y) {
        if (p.level == level) out.push_back(p);
    }
    return out;
}

FieldSelector wind(CanonicalField f, int level) {
    return {f, level == 10 ? VerticalSelector::height_above_ground(10)
                           : VerticalSelector::isobaric_hpa(static_cast<std::uint16_t>(level)),
            {}};
}

const vorlant_io::ReadAt kAt = vorlant_io::ReadAt::of(*vorlant_core::CycleSpec::make("20240501", 12), 1);

// A column's answer: the wind at each place (east, north), or why it has none.
struct Cell {
    std::vector<std::pair<double, double>> winds;
    std::string refusal;
};

// The index of the grid point at a place (its coordinates as the generator
// read them from ecCodes), or none.
template <class T>
std::optional<std::size_t> point_at(const std::vector<T>& lat, const std::vector<T>& lon, const Place& p) {
    for (std::size_t i = 0; i < lat.size() && i < lon.size(); ++i) {
        const double dlon = std::remainder(static_cast<double>(lon[i]) - p.lon, 360.0);
        if (std::fabs(static_cast<double>(lat[i]) - p.lat) < 1e-3 && std::fabs(dlon) < 1e-3) return i;
    }
    return std::nullopt;
}

// East and north components of (u, v) in the frame a native projection says.
template <class T>
Cell turned(const std::vector<T>& lat, const std::vector<T>& lon, const std::vector<T>& u, const std::vector<T>& v,
            const std::optional<vorlant_core::NativeGridProjection>& native, const std::vector<Place>& places) {
    Cell c;
    const auto winds = vorlant_products::direct::EarthRelativeWinds::of(native);
    if (!winds) return {{}, "no turn for the grid's winds"};
    for (const Place& p : places) {
        const auto k = point_at(lat, lon, p);
        if (!k) return {{}, fmt::format("no grid point at {}, {}", p.lat, p.lon)};
        const auto t = (*winds)(lat[*k], lon[*k], u[*k], v[*k]);
        if (!t) return {{}, "no turn at a point"};
        c.winds.push_back(*t);
    }
    return c;
}

// The direct lane's fields: the loader's, each wind in the frame the file
// states it in (the lane turns them as it draws).
vorlant_io::Result<std::vector<vorlant_core::SelectedField2D>, vorlant_io::IoError> direct_fields(
    ModelId model, std::span<const std::uint8_t> bytes, const std::vector<FieldSelector>& selectors) {
    std::vector<vorlant_io::FieldWant> wants;
    for (const FieldSelector& s : selectors) wants.push_back(vorlant_io::FieldWant::of(s, vorlant_io::WindFrame::Stated));
    auto loaded = vorlant_io::load_fields_from_bytes<float>(model, bytes, std::nullopt, wants, kAt);
    if (!loaded) return vorlant_base::fail(std::move(loaded).error());
    std::vector<vorlant_core::SelectedField2D> out;
    for (vorlant_io::LoadedField& f : loaded->fields) out.push_back(*vorlant_io::selected_field(std::move(f)));
    return out;
}

Cell direct_column(ModelId model, std::span<const std::uint8_t> bytes, int level, const std::vector<Place>& places) {
    const auto got = direct_fields(model, bytes, {wind(CanonicalField::UWind, level), wind(CanonicalField::VWind, level)});
    if (!got) return {{}, got.error().message()};
    if (got->size() != 2) return {{}, fmt::format("{} wind fields extracted", got->size())};
    const auto& u = (*got)[0];
    const auto& v = (*got)[1];
    if (u.native_projection != v.native_projection) return {{}, "u and v in different frames"};
    // The frame the renderer turns the barbs from.
    const auto axes = vorlant_products::direct::wind_grid_axes(u.native_projection);
    if (axes && !axes->build_projector(0.0, 0.0, {}, {})) return {{}, "the renderer cannot turn the barbs"};
    return turned(u.grid.lat, u.grid.lon, u.values, v.values, u.native_projection, places);
}

// The north component asked for alone (a map or series that reads v only),
// beside the place's east component: a lone component is in the same frame
// as the pair.
Cell lone_v_column(ModelId model, std::span<const std::uint8_t> bytes, int level, const std::vector<Place>& places) {
    const auto got = direct_fields(model, bytes, {wind(CanonicalField::VWind, level)});
    if (!got) return {{}, got.error().message()};
    if (got->size() != 1) return {{}, fmt::format("{} wind fields extracted", got->size())};
    const auto& v = (*got)[0];
    if (v.native_projection && v.native_projection->uv_relative_to_grid) {
        // Along a projected grid's axes a lone component is not turned: the
        // pair is (the lanes read both).
        if (!std::holds_alternative<vorlant_core::NativeGridProjection::Geographic>(v.native_projection->value)) {
            return {{}, "along the grid's axes"};
        }
        return {{}, "a geographic grid's component left along its axes"};
    }
    Cell c;
    for (const Place& p : places) {
        const auto k = point_at(v.grid.lat, v.grid.lon, p);
        if (!k) return {{}, "no grid point"};
        c.winds.emplace_back(p.east, v.values[*k]);
    }
    return c;
}

std::pair<Cell, Cell> derived_columns(const Bytes& bytes, int level, const std::vector<Place>& places) {
    const auto surface = vorlant_products::gridded::decode_surface(vorlant_core::ModelId::Gfs, bytes, kAt);
    if (!surface) return {{{}, surface.error().message()}, {{}, surface.error().message()}};
    const auto& s = *surface;
    std::vector<double> u = s.u10_ms, v = s.v10_ms;
    if (level != 10) {
        // Paired with the surface record of its hour, as the lane pairs
        // them: its winds asked for in the surface record's frame.
        const auto pressure = vorlant_products::gridded::decode_pressure(
            vorlant_core::ModelId::Gfs, bytes, kAt, std::nullopt, vorlant_products::gridded::pressure_wind_frame_of(s),
            vorlant_base::MapEnvironment{});
        if (!pressure) return {{{}, pressure.error().message()}, {{}, pressure.error().message()}};
        const vorlant_products::gridded::PressureFields& p = pressure->first;
        const std::size_t n = s.lat.size();
        std::size_t k = 0;
        while (k < p.levels_hpa.size() && p.levels_hpa[k] != level) ++k;
        if (k == p.levels_hpa.size()) return {{{}, "level not decoded"}, {{}, "level not decoded"}};
        u.assign(p.u_ms_3d.begin() + k * n, p.u_ms_3d.begin() + (k + 1) * n);
        v.assign(p.v_ms_3d.begin() + k * n, p.v_ms_3d.begin() + (k + 1) * n);
    }
    Cell barbs = turned(s.lat, s.lon, u, v, s.native_projection, places);
    // The advection's input: the winds along the grid's axes, back in east
    // and north through the grid axes the generator wrote.
    vorlant_products::direct::winds_along_grid_axes(s.native_projection, s.lat, s.lon, u, v);
    if (s.native_projection && std::holds_alternative<vorlant_core::NativeGridProjection::Geographic>(s.native_projection->value)) {
        vorlant_io::winds_along_curvilinear_axes<double>(s.nx, s.ny, s.lat, s.lon, u, v);
    }
    Cell advection;
    for (const Place& p : places) {
        const auto k = point_at(s.lat, s.lon, p);
        if (!k) return {barbs, {{}, "no grid point"}};
        // along_x/along_y are the generator's components on the axes; the
        // place's earth wind is compared through them.
        const double dx = u[*k] - p.along_x, dy = v[*k] - p.along_y;
        advection.winds.emplace_back(p.east + dx, p.north + dy);
    }
    return {barbs, advection};
}

// The point series and store read the field loader's winds east and north,
// at the grid point nearest each place.
std::pair<Cell, Cell> series_columns(ModelId model, const Bytes& bytes, int level, const std::vector<Place>& places) {
    using vorlant_io::FieldWant;
    const std::vector<FieldWant> wants{
        FieldWant::of(wind(CanonicalField::UWind, level), vorlant_io::WindFrame::EarthRelative),
        FieldWant::of(wind(CanonicalField::VWind, level), vorlant_io::WindFrame::EarthRelative)};
    const auto got = vorlant_io::load_fields_from_bytes<float>(model, bytes, std::nullopt, wants, kAt);
    if (!got) return {{{}, got.error().message()}, {{}, got.error().message()}};
    if (!got->refused.empty()) {
        const std::string why = got->refused.front().why.value_or("missing");
        return {{{}, why}, {{}, why}};
    }
    const auto& u = got->fields[0];
    const auto& v = got->fields[1];
    if (u.projection && u.projection->uv_relative_to_grid) return {{{}, "not east and north"}, {{}, "not east and north"}};
    Cell c;
    for (const Place& p : places) {
        const auto k = point_at(u.grid->lat, u.grid->lon, p);
        if (!k) return {{{}, "no grid point"}, {{}, "no grid point"}};
        c.winds.emplace_back(u.values[*k], v.values[*k]);
    }
    return {c, c};
}

// For every recipe with winds that plans for the model: the messages its
// patterns select, through the direct lane.
std::vector<std::pair<std::string, Cell>> pattern_columns(const Row& row, const Bytes& bytes, int level,
                                                          const std::vector<Place>& places) {
    namespace idx = kelvane_core::download::idx;
    std::ifstream in(sweep_dir() / (row.name + ".grib2.idx"));
    std::stringstream text;
    text << in.rdbuf();
    const auto entries = idx::parse_idx(text.str());
    std::vector<std::pair<std::string, Cell>> out;
    for (const auto& recipe : vorlant_models::plot_recipes()) {
        if (!recipe.wind_u || !recipe.wind_u->selector || !recipe.wind_v) continue;
        if (recipe.wind_u->selector->vertical != wind(CanonicalField::UWind, level).vertical) continue;
        const auto plan = vorlant_models::plot_recipe_fetch_plan(recipe.slug, row.model);
        if (!plan) continue;
        std::vector<const idx::IdxEntry*> chosen;
        for (const std::string_view pattern : plan->idx_patterns()) {
            for (const idx::IdxEntry* e : idx::find_entries(entries, pattern)) {
                if (std::find(chosen.begin(), chosen.end(), e) == chosen.end()) chosen.push_back(e);
            }
        }
        Bytes subset;
        for (const auto& [from, to] : idx::byte_ranges(entries, chosen)) {
            const std::size_t end = to == idx::kOpenEnd ? bytes.size() : static_cast<std::size_t>(to) + 1;
            subset.insert(subset.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                          bytes.begin() + static_cast<std::ptrdiff_t>(end));
        }
        Cell c = direct_column(row.model, subset, level, places);
        out.emplace_back(fmt::format("patterns {}", recipe.slug), std::move(c));
    }
    return out;
}

std::string cell_text(const Cell& c) {
    if (!c.refusal.empty()) return "refused: " + c.refusal;
    std::string s;
    for (const auto& [e, n] : c.winds) s += fmt::format("({:.2f}, {:.2f}) ", e, n);
    return s;
}

TEST(WindSweep, EveryLaneGivesTheSameEarthRelativeWindOrEveryLaneRefusesWithOneReason) {
    if (sweep_dir().empty()) GTEST_SKIP() << "WIND_SWEEP_FIXTURES is not set (run through ctest)";
    std::size_t checked = 0;
    for (const Row& row : rows()) {
        const Bytes bytes = read_bytes(sweep_dir() / (row.name + ".grib2"));
        const auto parsed = tarnwell::grib2::parser::Grib2File::from_bytes(bytes);
        ASSERT_TRUE(parsed) << parsed.error().message();
        for (const int level : {10, 850, 500}) {
            SCOPED_TRACE(fmt::format("{} at {}", row.name, level == 10 ? "10 m" : fmt::format("{} hPa", level)));
            const auto places = places_of(row.name, level);
            ASSERT_EQ(places.size(), 3u);
            std::vector<std::pair<std::string, Cell>> cells;
            cells.emplace_back("direct", direct_column(row.model, bytes, level, places));
            const bool projected_axes = row.name == "lambert_grid" || row.name == "polar_grid" ||
                                        (row.name == "lambert_components_below" && level == 10) ||
                                        (row.name == "lambert_speed_direction_below" && level != 10) ||
                                        (row.name == "lambert_earth_below" && level != 10) ||
                                        (row.name == "lambert_grid_below" && level == 10) ||
                                        (row.name == "lambert_levels_differ" && level == 850) ||
                                        (row.name == "polar_levels_differ" && level != 850);
            if (!projected_axes) cells.emplace_back("direct, v alone", lone_v_column(row.model, bytes, level, places));
            auto [barbs, advection] = derived_columns(bytes, level, places);
            cells.emplace_back("derived barbs", std::move(barbs));
            cells.emplace_back("derived advection input", std::move(advection));
            // The point series and store read 10 m winds only.
            if (level == 10) {
                auto [series, store] = series_columns(row.model, bytes, level, places);
                cells.emplace_back("point series", std::move(series));
                cells.emplace_back("point store", std::move(store));
            }
            for (auto& c : pattern_columns(row, bytes, level, places)) cells.push_back(std::move(c));
            const bool all_refuse = std::all_of(cells.begin(), cells.end(), [&](const auto& c) {
                return !c.second.refusal.empty() && c.second.refusal == cells.front().second.refusal;
            });
            if (all_refuse) continue;
            for (const auto& [column, cell] : cells) {
                bool same = cell.refusal.empty() && cell.winds.size() == places.size();
                for (std::size_t k = 0; same && k < places.size(); ++k) {
                    same = std::fabs(cell.winds[k].first - places[k].east) < 0.02 &&
                           std::fabs(cell.winds[k].second - places[k].north) < 0.02;
                }
                EXPECT_TRUE(same) << column << ": " << cell_text(cell) << "; want "
                                  << fmt::format("({:.2f}, {:.2f}) ({:.2f}, {:.2f}) ({:.2f}, {:.2f})",
                                                 places[0].east, places[0].north, places[1].east, places[1].north,
                                                 places[2].east, places[2].north);
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 40u);
}

// What a lane's map of a field on these points and in this native
// projection comes to: "draws", or the text it blocks with.
template <class T>
std::string map_outcome(const std::vector<T>& lat, const std::vector<T>& lon,
                        const std::optional<vorlant_core::NativeGridProjection>& native) {
    const std::vector<float> la(lat.begin(), lat.end()), lo(lon.begin(), lon.end());
    vorlant_render::projected_map::GeographicBounds b{180, -180, 90, -90};
    for (std::size_t i = 0; i < la.size(); ++i) {
        if (!std::isfinite(la[i]) || !std::isfinite(lo[i])) continue;
        const double east = std::remainder(static_cast<double>(lo[i]), 360.0);
        b = {std::min(b.west, east), std::max(b.east, east), std::min<double>(b.south, la[i]),
             std::max<double>(b.north, la[i])};
    }
    const auto map = vorlant_products::direct::build_projected_map_with_projection(la, lo, native, b, 1.3);
    return map ? "draws" : map.error().message();
}

TEST(GridTemplates, EachLaneDrawsEveryKnownTemplateAndEveryLaneBlocksTheOthersAlike) {
    if (sweep_dir().empty()) GTEST_SKIP() << "WIND_SWEEP_FIXTURES is not set (run through ctest)";
    // The templates a map is drawn on; 3.90 (space view) is not one.
    const std::pair<int, std::string> table[] = {{0, "draws"},  {1, "draws"},  {10, "draws"}, {20, "draws"},
                                                 {30, "draws"}, {40, "draws"},
                                                 {90, "projection template is not supported by vorlant-render"}};
    for (const auto& [number, want] : table) {
        SCOPED_TRACE(fmt::format("template 3.{}", number));
        const Bytes bytes = read_bytes(sweep_dir() / "templates" / fmt::format("3.{}.grib2", number));
        std::vector<std::pair<std::string, std::string>> lanes;
        const FieldSelector t2{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}};
        const auto direct = direct_fields(vorlant_core::ModelId::Gfs, bytes, {t2});
        lanes.emplace_back("direct", !direct          ? direct.error().message()
                                     : direct->empty() ? "no field"
                                                       : map_outcome((*direct)[0].grid.lat, (*direct)[0].grid.lon,
                                                                     (*direct)[0].native_projection));
        const auto surface =
            vorlant_products::gridded::decode_surface(vorlant_core::ModelId::Gfs, bytes, kAt);
        lanes.emplace_back("derived", surface ? map_outcome(surface->lat, surface->lon,
                                                            surface->native_projection)
                                              : surface.error().message());
        const auto t2_want = vorlant_io::FieldWant::of(vorlant_io::Read::Temperature2m);
        const auto geometry = vorlant_io::load_grid_points64_from_bytes(vorlant_core::ModelId::Gfs, bytes, std::nullopt,
                                                                        std::span(&t2_want, 1), t2_want, kAt);
        lanes.emplace_back("windowed", !geometry    ? geometry.error().message()
                                       : !*geometry ? "no grid"
                                                    : map_outcome((*geometry)->lat, (*geometry)->lon,
                                                                  (*geometry)->projection));
        for (const auto& [lane, outcome] : lanes) EXPECT_EQ(outcome, want) << lane;
    }
}

}  // namespace
