// `make demo`: runs what the system can do so far, offline, and says what it
// did. It grows with the system; today that is the domain vocabulary and the
// model catalogue.

#include <cmath>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "vorlant_core/grid.hpp"
#include "vorlant_core/request.hpp"
#include "vorlant_models/fetch_plan.hpp"
#include "vorlant_models/urls.hpp"
#include "vorlant_io/field_loader.hpp"

using namespace vorlant_core;

// Runs eight numbered sections in order, printing what each library call returns, including
// refusals and errors, and then carries on to the next. Two results cross sections: the run built
// for section 3 is reused for the URLs in section 5, and the grid decoded in section 7 is handed
// to places_demo for section 8. That grid stays empty when the GFS file is absent or yields no
// field, which shortens section 8. The map drawn at the end gets only an output directory, so it
// does not depend on the fields decoded here.
void places_demo(const std::optional<LatLonGrid>& grid);
// These two functions are declared by hand, so keep them in step with their definitions. A changed
// parameter list shows up only when linking, and a changed return type may not be reported at all.
std::optional<std::filesystem::path> demo_map(const std::filesystem::path& dir);

int main() {
    fmt::print("vorlant demo: the domain vocabulary (models, sources, runs, fields, grids) and the catalogue\n\n");

    fmt::print("1. Parsing model and source names as a user types them:\n");
    for (const char* typed : {"  HRRR-AK\n", "Euro", "gfs_0.25", "fire-weather", "HRRR AK"}) {
        auto m = ModelId::from_str(typed);
        std::string shown = typed;
        // Only the printed copy loses its line breaks, to keep the output on one line; the parser
        // still gets the text as typed.
        for (char& c : shown) if (c == '\n') c = ' ';
        // The quotes are added in an inner format call so that the padding falls outside them:
        // 'Euro' takes 6 characters and gets 10 spaces to reach 16.
        if (m) fmt::print("   {:<16} -> model {} (stored in JSON as \"{}\")\n", fmt::format("'{}'", shown), *m, m->type_name());
        else fmt::print("   {:<16} -> error: {}\n", fmt::format("'{}'", shown), m.error());
    }
    for (const char* typed : {"Earth2", "nomads", "s3"}) {
        auto s = SourceId::from_str(typed);
        if (s) fmt::print("   {:<16} -> source {}\n", fmt::format("'{}'", typed), *s);
        else fmt::print("   {:<16} -> error: {}\n", fmt::format("'{}'", typed), s.error());
    }

    fmt::print("\n2. Checking model runs (date YYYYMMDD, hour UTC):\n");
    // One real leap day, one 29 February in a year without one, and an hour past 23.
    const std::pair<const char*, int> runs[] = {{"20240229", 12}, {"20230229", 0}, {"20240101", 24}};
    for (const auto& [date, hour] : runs) {
        // The narrowing comes before make sees the hour, so the table must stay within 0 to 255:
        // 256 would arrive as 0.
        auto c = CycleSpec::make(date, static_cast<std::uint8_t>(hour));
        if (c) fmt::print("   {} {:02}z -> valid run\n", date, hour);
        else fmt::print("   {} {:02}z -> error: {}\n", date, hour, c.error());
    }

    // value() throws on an error, so this date and hour must remain a valid run. Sections 3 and 5
    // both use it.
    const auto cycle = CycleSpec::make("20240115", 12).value();
    fmt::print("\n3. Naming fields and bundles:\n");
    const FieldSelector t2m{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}};
    const FieldSelector shear{CanonicalField::WindSpeed, VerticalSelector::height_layer(0, 6000),
                              FieldProduct::make(FieldProduct::EnsembleMean)};
    for (const auto& s : {t2m, shear}) fmt::print("   selector {:<40} cache key {}\n", s.display(), s.key());
    const CanonicalBundleId bundle{ModelId::Hrrr, cycle, 6, SourceId::Aws,
                                   CanonicalBundleDescriptor::PressureAnalysis, "prs"};
    fmt::print("   bundle   {}\n", bundle);
    const ModelRunRequest request{ModelId::Hrrr, cycle, 6, "prs"};
    fmt::print("   fetch request as stored in cache metadata:\n{}\n",
               vorlant_base::json::to_pretty_text(request));

    fmt::print("\n4. Sampling a field at a point (a 1-degree test grid across the date line, values = index):\n");
    std::vector<float> lat, lon, values;
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 4; ++i) {
            lat.push_back(50.0f + static_cast<float>(j));
            // Wraps longitudes past the date line: 178, 179 and 180 stay as they are, since the
            // tie at 180 rounds to the even multiple 0, and 181 becomes -179.
            lon.push_back(std::remainder(178.0f + static_cast<float>(i), 360.0f));
            // Longitude varies fastest, so the value equals the point's position in the arrays:
            // row 1, column 2 holds 1 * 4 + 2 = 6.
            values.push_back(static_cast<float>(j * 4 + i));
        }
    }
    const auto grid = LatLonGrid::make(4, 3, lat, lon).value();
    for (const bool interpolate : {false, true}) {
        // The point lies between columns 2 and 3, across the sign change in longitude. -179.6 is
        // 180.4 east, so it sits at row 1.2, column 2.4. The closest grid point is #6, and the
        // plane the values follow is 4 * 1.2 + 2.4 = 7.2 there.
        const auto s = sample_field_point(grid, values, 51.2, -179.6, interpolate);
        fmt::print("   at 51.2N 179.6W, {}: value {} from", interpolate ? "interpolated" : "nearest    ",
                   s.value ? fmt::format("{:.3f}", *s.value) : "none");
        for (const auto& n : s.neighbors) fmt::print(" [#{} {:.0f},{:.0f} w={:.3f}]", n.index, n.lat, n.lon, n.weight);
        fmt::print("\n");
    }

    fmt::print("\n5. Where a model file can be fetched, best source first (nothing is requested):\n");
    for (const ModelRunRequest& r : {ModelRunRequest{ModelId::Hrrr, cycle, 6, "prs"},
                                     ModelRunRequest{ModelId::Gdas, cycle, 12, "pgrb2.0p25"}}) {
        fmt::print("   {} {}{:02}z f{:03} \"{}\":\n", r.model, r.cycle.date_yyyymmdd, r.cycle.hour_utc, r.forecast_hour,
                   r.product);
        const auto urls = vorlant_models::resolve_urls(r);
        if (!urls) {
            fmt::print("     error: {}\n", urls.error());
            continue;
        }
        // Sources print in the order they were returned, and the suffix marks those that also have
        // an index URL.
        for (const auto& u : *urls) {
            fmt::print("     {:<7} {}{}\n", u.source, u.grib_url, u.idx_url ? "  (+ .idx)" : "");
        }
    }

    fmt::print("\n6. Planning plot recipes for a model:\n");
    const std::pair<const char*, ModelId> recipes[] = {{"500MB Height-Winds", ModelId::Hrrr},
                                                       {"cloud_cover_levels", ModelId::WrfGdex},
                                                       {"2m_heat_index", ModelId::Gfs}};
    for (const auto& [slug, model] : recipes) {
        const auto plan = vorlant_models::plot_recipe_fetch_plan(slug, model);
        if (!plan) {
            fmt::print("   '{}' for {} -> refused: {}\n", slug, model, plan.error());
            continue;
        }
        // fmt::join holds only a view of the patterns, so it has to be built within this call. A
        // list returned by value lives just until the end of the full expression.
        fmt::print("   '{}' for {} -> fetch \"{}\" ({}), patterns: {}\n", slug, model, plan->fetch_product,
                   vorlant_models::display(plan->fetch_mode), fmt::join(plan->idx_patterns(), " | "));
    }


    fmt::print("\n7. Decoding a real model file (GFS 2.5 degree, forecast hour 120, from Debian's python-grib-doc):\n");
    const char* gfs_path = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2";
    // Declared outside the branches so that it outlives the decoding and can be passed on below,
    // still empty if nothing was decoded.
    std::optional<LatLonGrid> gfs_grid;
    std::ifstream in(gfs_path, std::ios::binary);
    if (!in) {
        fmt::print("   {} is not installed; skipped.\n", gfs_path);
    } else {
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. Stream buffer iterators copy every byte, where formatted reading
        // would skip white space.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::vector<FieldSelector> wanted = {
            {CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}},
            {CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), {}},
            {CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500), {}},
            {CanonicalField::UWind, VerticalSelector::height_above_ground(10), {}},
            {CanonicalField::VWind, VerticalSelector::height_above_ground(10), {}},
            {CanonicalField::CompositeReflectivity, VerticalSelector::entire_atmosphere(), {}},
        };
        std::vector<vorlant_io::FieldWant> wants;
        for (const FieldSelector& s : wanted) wants.push_back(vorlant_io::FieldWant::of(s));
        auto loaded = vorlant_io::load_fields_from_bytes<float>(ModelId::Gfs, bytes, std::nullopt, wants,
                                                                vorlant_io::ReadAt::hour(120));
        if (!loaded) {
            fmt::print("   error: {}\n", loaded.error());
        } else {
            std::vector<vorlant_core::SelectedField2D> fields;
            // Each loaded field is moved from, so loaded->fields must not be read after this loop.
            // The refused list is separate and is still used below.
            for (vorlant_io::LoadedField& f : loaded->fields) fields.push_back(*vorlant_io::selected_field(std::move(f)));
            fmt::print("   {} bytes read; {} of {} requested fields found\n", bytes.size(), fields.size(),
                       wanted.size());
            for (const auto& missing : loaded->refused) fmt::print("   not in this file: {}\n", *missing.want.selector());
            // A copy is needed because fields ends with this block, while section 8 uses the grid
            // later. The first field found supplies it, whichever one that is.
            if (!fields.empty()) gfs_grid = fields.front().grid;
            struct City {
                const char* name;
                double lat, lon;
            };
            const City cities[] = {{"Oklahoma City", 35.47, -97.52}, {"London", 51.51, -0.13}, {"Tokyo", 35.68, 139.69}};
            for (const auto& field : fields) {
                // Starting from opposite infinities lets the first finite value set both ends. NaN
                // and infinite values are skipped, so NaN, 3, 5 gives 3 to 5, and a field with no
                // finite value prints inf to -inf.
                float lo = INFINITY, hi = -INFINITY;
                for (float v : field.values) {
                    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
                }
                fmt::print("   {:<50} {}x{} grid, {:.1f} to {:.1f} {}\n", field.selector.display(), field.grid.nx, field.grid.ny,
                           lo, hi, field.units);
                for (const City& c : cities) {
                    const auto s = sample_field_point(field.grid, field.values, c.lat, c.lon, true);
                    fmt::print("       {:<14} {}\n", c.name, s.value ? fmt::format("{:.1f} {}", *s.value, field.units) : "no value");
                }
            }
        }
    }

    places_demo(gfs_grid);
    fmt::print("   a map of that file drawn to PNG (filled temperature, labelled isobars, the CONUS basemap and\n"
               "   the major places of a CONUS map):\n");
    const auto map = demo_map(std::filesystem::temp_directory_path() / "vorlant-demo");
    // Nothing more is printed when no map came back, because demo_map has already given the reason
    // on each of its empty returns.
    if (map) fmt::print("   written to {}\n", map->string());

    fmt::print("\nDone: nothing was downloaded{}.\n", map ? "; this part wrote only the map above" : "; this part wrote no files");
    // The status is 0 even when sections reported errors or were skipped, so only the printed text
    // shows what worked.
    return 0;
}
