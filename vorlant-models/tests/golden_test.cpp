// Golden snapshots of the catalogue's large outputs: forecast hours of every
// model and cycle, candidate URLs, the recipe table and the plan or refusal of
// every recipe for every model. The files under tests/golden/ were read
// against the catalogue's rules when they were written; a change to any of
// these outputs shows up here as a diff.
//
// To rewrite them after an intended change, run the test binary with
// VORLANT_REGENERATE_GOLDEN=1 (scripts/regenerate-golden does that), then read
// the diff before committing it.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlant_models/catalog.hpp"
#include "vorlant_models/fetch_plan.hpp"
#include "vorlant_models/recipes.hpp"
#include "vorlant_models/urls.hpp"

using namespace vorlant_models;
using vorlant_core::CycleSpec;
using vorlant_core::ModelRunRequest;

namespace {

// Reads in binary so that line endings reach the comparison unchanged. A file that cannot be
// opened gives an empty string and no error, and check_golden relies on that to report a missing
// file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares `text` with the golden file, or rewrites the file when asked to.
void check_golden(const std::string& name, const std::string& text) {
    // The path is relative, so the test binary has to be started from the directory that contains
    // tests/golden.
    const std::string path = "tests/golden/" + name;
    // Looks at the first character only: "1" rewrites, while an unset variable, an empty one or
    // "0" compares as usual.
    if (const char* regen = std::getenv("VORLANT_REGENERATE_GOLDEN"); regen != nullptr && *regen == '1') {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. Opening it replaces the earlier content but does not create a missing
        // directory.
        std::ofstream(path, std::ios::binary) << text;
        // Marks the test as skipped and returns from this function only. The callers therefore
        // build their whole text first and call check_golden as their last step.
        GTEST_SKIP() << "rewrote " << path;
    }
    const std::string expected = read_file(path);
    // An empty golden file counts as missing too, which costs nothing since each caller starts its
    // text with a header line.
    ASSERT_FALSE(expected.empty()) << "missing golden file " << path;
    if (expected == text) return;
    // Name the first differing line rather than dumping megabytes.
    std::istringstream a(expected), b(text);
    std::string la, lb;
    for (int line = 1;; ++line) {
        // Both streams are read on every pass, before either result is looked at, so the two
        // always stand at the same line. Text that runs out early shows as "<end>" in the message.
        const bool ha = static_cast<bool>(std::getline(a, la));
        const bool hb = static_cast<bool>(std::getline(b, lb));
        // Reached when all lines agree although the strings differ, for example when only one of
        // them ends in a newline, as getline returns the same lines for both. The failure after
        // the loop then reports the file without a line number.
        if (!ha && !hb) break;
        if (!ha || !hb || la != lb) {
            FAIL() << path << " differs at line " << line << "\n  golden: " << (ha ? la : "<end>")
                   << "\n  actual: " << (hb ? lb : "<end>");
        }
    }
    FAIL() << path << " differs";
}

// "0-48", "123-384/3", "7" joined by ", ": runs of a constant step.
std::string hour_runs(const std::vector<std::uint16_t>& hours) {
    // Greedy: the first two hours of a run fix its step, and the run goes on while the step holds.
    // Hours 0 to 120 by one and then 123 to 384 by three become "0-120, 123-384/3". The hours must
    // be in ascending order, because the step is kept unsigned. An empty list gives an empty
    // string.
    std::string out;
    std::size_t i = 0;
    while (i < hours.size()) {
        std::size_t j = i + 1;
        unsigned step = 0;
        if (j < hours.size()) {
            // The step comes from the first pair alone, so 0, 3, 4, 5 gives "0-3/3, 4-5": the 3
            // already belongs to the first run and is not offered to the next.
            step = hours[j] - hours[i];
            while (j + 1 < hours.size() && static_cast<unsigned>(hours[j + 1] - hours[j]) == step) ++j;
        }
        if (!out.empty()) out += ", ";
        // True when i is the last hour, so that there is no following hour to take a step from and
        // the hour is printed alone.
        if (j >= hours.size() || j == i) {
            out += fmt::format("{}", hours[i]);
            j = i + 1;
        } else if (step == 1) {
            out += fmt::format("{}-{}", hours[i], hours[j]);
            // j stood on the last hour of the run; moving it one further lets the next run start
            // after it, so no hour is printed twice.
            ++j;
        } else {
            out += fmt::format("{}-{}/{}", hours[i], hours[j], step);
            ++j;
        }
        i = j;
    }
    return out;
}

ModelRunRequest request(ModelId model, std::string date, unsigned hour, unsigned fh, std::string product) {
    // Takes plain unsigned numbers so that the long case table needs no casts. The values are
    // narrowed here and not validated, so hour 24 goes through unchanged and it is left to the URL
    // code to accept or reject it.
    return ModelRunRequest{model, CycleSpec{std::move(date), static_cast<std::uint8_t>(hour)},
                           static_cast<std::uint16_t>(fh), std::move(product)};
}

// Makes an empty product and outer spaces visible in the golden text, as with the product "
// PGRB2.0P25 ". Quotes inside the text are not escaped.
std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

std::string describe_request(const ModelRunRequest& r) {
    // Hour and forecast hour are padded with zeros, so a request for 6 UTC and hour 3 reads "06z
    // f003".
    return fmt::format("{} {} {:02}z f{:03} {}", r.model, r.cycle.date_yyyymmdd, r.cycle.hour_utc, r.forecast_hour,
                       in_quotes(r.product));
}

}  // namespace

TEST(Golden, CatalogueRows) {
    std::string out = "# model_catalog: one row per model, then its sources in stored order\n";
    for (const ModelCatalogEntry& row : model_catalog()) {
        // Widens the cycle hours to unsigned before joining, so they are printed as two-digit
        // numbers such as "00 06".
        std::vector<unsigned> hours(row.cycle_hours.begin(), row.cycle_hours.end());
        out += fmt::format("{} {} default {} cycles [{:02}] max {} {} {}\n", row.model, in_quotes(row.description),
                           in_quotes(row.default_product), fmt::join(hours, " "), row.max_forecast_hour,
                           display(row.runtime_family), display(row.ensemble_mode));
        for (const ModelSourceEntry& s : row.sources) {
            // The sources are printed as stored, without sorting by priority, so both a changed
            // priority and a changed order show up. An absent age limit is written "none", which
            // keeps it apart from a limit of 0.
            out += fmt::format("  {} {} idx {} max_age {} {}\n", s.priority, s.source, s.idx_available ? "yes" : "no",
                               s.max_age_hours ? fmt::format("{}", *s.max_age_hours) : "none", in_quotes(s.notes));
        }
    }
    check_golden("catalogue.txt", out);
}

TEST(Golden, ForecastHoursOfEveryModelAndCycle) {
    std::string out = "# supported_forecast_hours: model, cycle hour, count: runs (first-last/step)\n";
    for (const ModelCatalogEntry& row : model_catalog()) {
        // Goes through all 24 hours and not just the cycle hours in the row, so the golden file
        // also records the answer for hours at which the model has no cycle.
        for (unsigned cycle = 0; cycle < 24; ++cycle) {
            const auto hours = supported_forecast_hours(row.model, static_cast<std::uint8_t>(cycle));
            // The count is printed beside the runs as a second check on them, and an empty answer
            // is written "none", since hour_runs would return nothing for it.
            out += fmt::format("{} {:02}z {}: {}\n", row.model, cycle, hours.size(), hours.empty() ? "none" : hour_runs(hours));
        }
    }
    check_golden("forecast_hours.txt", out);
}

TEST(Golden, UrlsOfEveryModelAndSource) {
    const ArchiveSettings settings = ArchiveSettings::defaults();
    std::string out = "# build_grib_url for every source: model, request; one line per source\n";
    for (const ModelCatalogEntry& row : model_catalog()) {
        // Takes the second cycle hour where there is one, so cycles 0, 6, 12, 18 give 6, and
        // otherwise the first. A catalogue row must have at least one cycle hour.
        const std::uint8_t cycle = row.cycle_hours[row.cycle_hours.size() > 1 ? 1 : 0];
        const auto hours = supported_forecast_hours(row.model, cycle);
        // The fourth supported hour, or the first when there are fewer than four: a list starting
        // 0, 1, 2, 3 gives 3. The list must not be empty, because front() needs an element.
        const unsigned fh = hours.size() > 3 ? hours[3] : hours.front();
        const ModelRunRequest r = request(row.model, "20240115", cycle, fh, std::string(row.default_product));
        out += describe_request(r) + "\n";
        // Asks every known source, including those that the model's row does not list. The errors
        // are part of the golden text, so a source that starts or stops serving a model changes
        // the file.
        for (SourceId source : SourceId::all()) {
            const auto url = build_grib_url(source, r, settings);
            out += fmt::format("  {:<15} {}\n", source.slug(), url ? *url : "error: " + url.error().message());
        }
    }

    out += "\n# resolve_urls: request; then priority, source, URL and .idx URL in order, or the error\n";
    using M = ModelId;
    // Mixes ordinary requests with awkward ones: empty or padded products, characters such as "?"
    // and "#", a dashed date and hour 24. Some WrfGdex rows cross a calendar boundary: 23z on
    // 20241231 plus 1 hour is 00z on 20250101, 12z on 20240228 plus 36 hours is 00z on 20240301
    // after the leap day, and the 9999 row runs past the last four-digit year. The expected
    // results are in the golden file, so no row says here whether it should succeed.
    const ModelRunRequest cases[] = {
        request(M::Hrrr, "20240115", 6, 3, "sfc"),
        request(M::Hrrr, "20240115", 6, 3, "prs"),
        request(M::Hrrr, "20240115", 6, 3, "native"),
        request(M::Hrrr, "20240115", 6, 3, "subh"),
        request(M::Hrrr, "20240115", 6, 3, ""),
        request(M::Hrrr, "20240115", 6, 3, "what?ever"),
        request(M::HrrrAk, "20240115", 6, 3, "sfc"),
        request(M::HrrrAk, "20240115", 6, 3, "prs"),
        request(M::Gfs, "20240115", 6, 3, "pgrb2.0p25"),
        request(M::Gfs, "20240115", 0, 12, "pgrb2.0p50"),
        request(M::Gfs, "20240115", 0, 12, "grib"),
        request(M::Gfs, "20240115", 0, 12, " PGRB2.0P25 "),
        request(M::Gfs, "20240115", 0, 240, "1p00"),
        request(M::Gfs, "20240115", 0, 12, "secondary"),
        request(M::Gfs, "20240115", 0, 12, "sflux"),
        request(M::Gdas, "20240115", 6, 3, "pgrb2.0p25"),
        request(M::Gdas, "20240115", 6, 9, "1p00"),
        request(M::Gdas, "20240115", 6, 10, "pgrb2.0p25"),
        request(M::Gdas, "20240115", 6, 12, "pgrb2.0p25"),
        request(M::Gdas, "20240115", 6, 3, "pgrb2.0p50"),
        request(M::Gefs, "20240115", 0, 6, "pgrb2ap5/gec00"),
        request(M::Gefs, "20240115", 0, 6, "pgrb2ap5/gep05"),
        request(M::Gefs, "20240115", 0, 6, "pgrb2sp25"),
        request(M::Gefs, "20240115", 0, 6, "pgrb2bp5/gep30"),
        request(M::Gefs, "20240115", 0, 246, "pgrb2ap5/geavg"),
        request(M::Gefs, "20240115", 0, 243, "pgrb2ap5/gec00"),
        request(M::Gefs, "20240115", 0, 390, "pgrb2ap5/gec00"),
        request(M::Aigfs, "20240115", 12, 6, "sfc"),
        request(M::Aigfs, "20240115", 12, 6, "pres"),
        request(M::Aigfs, "20240115", 12, 6, "nat"),
        request(M::Aigefs, "20240115", 12, 6, "sfc/avg"),
        request(M::Aigefs, "20240115", 12, 6, "pres/spr"),
        request(M::Aigefs, "20240115", 12, 6, "p90"),
        request(M::Hgefs, "20240115", 12, 6, "sfc/avg"),
        request(M::Hgefs, "20240115", 12, 6, "pres_p10"),
        request(M::EcmwfOpenData, "20240115", 0, 6, "oper"),
        request(M::EcmwfOpenData, "20240115", 12, 360, "ifs"),
        request(M::EcmwfOpenData, "20240115", 0, 147, "oper"),
        request(M::EcmwfOpenData, "20240115", 6, 6, "oper"),
        request(M::EcmwfOpenData, "20240115", 6, 150, "oper"),
        request(M::EcmwfOpenData, "20240115", 18, 6, "wave"),
        request(M::EcmwfOpenData, "20240115", 0, 6, "ens"),
        request(M::EcmwfOpenData, "20240115", 3, 6, "oper"),
        request(M::EcmwfOpenData, "20240115", 0, 6, "aifs"),
        request(M::Aifs, "20240115", 0, 6, "oper"),
        request(M::Aifs, "20240115", 12, 150, "aifs-single"),
        request(M::Aifs, "20240115", 0, 145, "oper"),
        request(M::Aifs, "20240115", 6, 240, "oper"),
        request(M::Aifs, "20240115", 18, 6, "wave"),
        request(M::Aifs, "20240115", 0, 6, "ens"),
        request(M::Rap, "20240115", 0, 21, "awp130pgrb"),
        request(M::Rap, "20240115", 0, 22, "awp130pgrb"),
        request(M::Rap, "20240115", 3, 51, "awp130pgrb"),
        request(M::Rap, "20240115", 3, 6, "bgrb"),
        request(M::Rap, "20240115", 3, 6, "na32"),
        request(M::Rap, "20240115", 3, 6, "wrfprs"),
        request(M::Rap, "20240115", 3, 6, "grib"),
        request(M::Nam, "20240115", 12, 6, "awip12"),
        request(M::Nam, "20240115", 12, 6, "awip3d"),
        request(M::Nam, "20240115", 12, 6, "north_america"),
        request(M::Nam, "20240115", 12, 6, "conusnest"),
        request(M::Nam, "20240115", 12, 6, "alaskanest"),
        request(M::Nam, "20240115", 12, 6, "hawaiinest"),
        request(M::Nam, "20240115", 12, 6, "nest_pr"),
        request(M::Nam, "20240115", 12, 6, "nest"),
        request(M::Hiresw, "20240115", 0, 6, "arw_2p5km/conus"),
        request(M::Hiresw, "20240115", 0, 6, "arwmem2/ak"),
        request(M::Hiresw, "20240115", 0, 6, "fv3/hawaii"),
        request(M::Hiresw, "20240115", 0, 6, "arwmem2"),
        request(M::Hiresw, "20240115", 0, 6, "arw__2p5km/guam"),
        request(M::Hiresw, "20240115", 0, 6, "nmmb/pr"),
        request(M::Hiresw, "20240115", 0, 6, "arw?x=1/conus"),
        request(M::Hiresw, "20240115", 0, 6, "/conus"),
        request(M::Href, "20240115", 0, 1, "ensprod/conus/sprd"),
        request(M::Href, "20240115", 0, 6, "ensprod/conus/mean"),
        request(M::Href, "20240115", 0, 48, "prob"),
        request(M::Href, "20240115", 0, 0, "ensprod/conus/sprd"),
        request(M::Sref, "20240115", 3, 0, "ensprod/pgrb212/mean_3hrly"),
        request(M::Sref, "20240115", 3, 6, "ensprod/pgrb212/prob_3hrly"),
        request(M::Sref, "20240115", 3, 6, "ensprod/pgrb132/spread_1hrly"),
        request(M::Sref, "20240115", 3, 6, "arw/p1"),
        request(M::Sref, "20240115", 3, 6, "arw/ctl/pgrb132"),
        request(M::Sref, "20240115", 3, 6, "nmb/n2"),
        request(M::Sref, "20240115", 3, 6, "pgrb132/p3"),
        request(M::Sref, "20240115", 3, 6, "arw/p1#frag"),
        request(M::Rtma, "20240115", 5, 0, "2dvaranl_ndfd"),
        request(M::Rtma, "20240115", 5, 0, "guess"),
        request(M::Rtma, "20240115", 5, 0, "error"),
        request(M::Rtma, "20240115", 5, 0, "bad"),
        request(M::Urma, "20240115", 5, 0, "anl"),
        request(M::Nbm, "20240115", 13, 1, "core/co"),
        request(M::Nbm, "20240115", 13, 1, "qmd/ak"),
        request(M::Nbm, "20240115", 13, 1, ""),
        request(M::Nbm, "20240115", 13, 1, "core/guam"),
        request(M::RrfsA, "20240115", 13, 6, "prs-conus"),
        request(M::RrfsA, "20240115", 13, 6, "nat-na"),
        request(M::RrfsA, "20240115", 13, 6, "prs-na"),
        request(M::RrfsA, "20240115", 13, 6, "hi"),
        request(M::RrfsA, "20240115", 13, 6, "subh_pr"),
        request(M::RrfsA, "20240115", 13, 6, "nat-conus"),
        request(M::RrfsPublic, "20240115", 12, 6, "prs-conus"),
        request(M::RrfsPublic, "20240115", 12, 6, "2dfld-conus"),
        request(M::RrfsPublic, "20240115", 12, 6, "nat"),
        request(M::Refs, "20240115", 12, 6, "mean-conus"),
        request(M::Refs, "20240115", 12, 6, "sprd-alaska"),
        request(M::Refs, "20240115", 12, 6, "prob-puerto_rico"),
        request(M::Refs, "20240115", 12, 6, "pmm_hi"),
        request(M::Refs, "20240115", 12, 6, "ffri-conus"),
        request(M::Refs, "20240115", 12, 6, "ffri-hawaii"),
        request(M::Refs, "20240115", 12, 6, "conus"),
        request(M::RrfsFireWx, "20240115", 12, 6, "2dfld-firewx"),
        request(M::RrfsFireWx, "20240115", 12, 6, "prs-firewx"),
        request(M::RrfsFireWx, "20240115", 12, 6, "prs"),
        request(M::WrfGdex, "20240115", 22, 3, "d612005-hist2d"),
        request(M::WrfGdex, "20240115", 0, 4, "d612005-hist3d"),
        request(M::WrfGdex, "20240115", 0, 6, "d612005-future3d"),
        request(M::WrfGdex, "20240115", 0, 6, "d612005"),
        request(M::WrfGdex, "20240115", 0, 6, "d123456-d02"),
        request(M::WrfGdex, "20240115", 0, 6, "d123456"),
        request(M::WrfGdex, "20240115", 0, 6, "D12345"),
        request(M::WrfGdex, "20240115", 0, 6, "d612005-hist2d-x"),
        request(M::WrfGdex, "20241231", 23, 1, "d612005-future2d"),
        request(M::WrfGdex, "20240228", 12, 36, "d612005"),
        request(M::WrfGdex, "99991231", 23, 25, "d612005"),
        request(M::Hrrr, "2024-01-15", 6, 3, "sfc"),
        request(M::Hrrr, "20240115", 24, 3, "sfc"),
    };
    for (const ModelRunRequest& r : cases) {
        out += describe_request(r) + "\n";
        const auto urls = resolve_urls(r, settings);
        // A request that cannot be resolved is a result like any other: its message is recorded
        // and the loop goes on to the next case.
        if (!urls) {
            out += "  error: " + urls.error().message() + "\n";
            continue;
        }
        for (const ResolvedUrl& u : *urls) {
            // A resolved URL carries its source but not the priority, so that is looked up in the
            // catalogue row. 255 stays when the row does not list the source, which makes such a
            // URL stand out in the golden file.
            std::uint8_t priority = 255;
            for (const ModelSourceEntry& e : catalog_entry(r.model).sources) {
                if (e.source == u.source) priority = e.priority;
            }
            // Lines keep the order in which the resolver returned them, so the priorities printed
            // in front show whether that order follows the catalogue.
            out += fmt::format("  {} {:<15} {}\n", priority, u.source.slug(), u.grib_url);
            // Printed only when there is an index URL, so gaining or losing one adds or removes a
            // line.
            if (u.idx_url) out += fmt::format("    {:<15} {}\n", "idx", *u.idx_url);
        }
    }
    check_golden("urls.txt", out);
}

namespace {

std::string describe_field(const RecipeField& f) {
    std::string out = fmt::format("{} {}", f.key, in_quotes(f.title));
    // A field without a selector is spelled out, because the fetch rules refuse such fields with a
    // text of their own.
    out += fmt::format(" | {}", f.selector ? f.selector->display() : "no selector");
    // The level kind is printed as the number of its enumerator, so inserting or reordering
    // enumerators changes this file even when no field has changed.
    out += fmt::format(" | {} level kind {}", category_word(f.bundle), static_cast<int>(f.level_kind));
    if (f.level_value) out += fmt::format(" value {}", *f.level_value);
    std::vector<std::string> patterns;
    for (std::string_view p : f.idx_patterns) patterns.push_back(in_quotes(p));
    out += fmt::format(" | [{}]", fmt::join(patterns, ", "));
    return out;
}

}  // namespace

TEST(Golden, RecipeCatalogue) {
    std::string out = "# fields: key title | selector | bundle level | .idx patterns (first use order)\n";
    // Remembers fields by address and not by key: a field shared by several recipes is described
    // once, at its first use, while two separate objects with equal keys would both appear.
    std::vector<const RecipeField*> seen;
    for (const PlotRecipe& r : plot_recipes()) {
        for (const RecipeField* f : {r.filled, r.contour, r.wind_u, r.wind_v}) {
            // Null stands for an empty slot, which is skipped here and written "-" in the recipe
            // section below.
            if (f == nullptr || std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
            seen.push_back(f);
            out += describe_field(*f) + "\n";
        }
    }
    out += "\n# recipes: slug title style; slots; metadata\n";
    for (const PlotRecipe& r : plot_recipes()) {
        out += fmt::format("{} {} {}\n", r.slug, in_quotes(r.title), style_name(r.style));
        const auto key = [](const RecipeField* f) { return f ? std::string(f->key) : std::string("-"); };
        out += fmt::format("  slots {} / {} / {} / {}\n", key(r.filled), key(r.contour), key(r.wind_u),
                           key(r.wind_v));
        const auto m = r.product_metadata();
        // Every recipe in the table has to supply provenance, since it is dereferenced here for
        // each of them.
        const auto& p = *m.provenance;
        std::vector<int> notes;
        // Notes, derivation and time basis are written as enumerator numbers, with the same effect
        // as for the level kind: renumbering an enum shows up as a diff.
        for (auto n : p.notes) notes.push_back(static_cast<int>(n));
        out += fmt::format("  units {} category {} notes [{}] model_specific {} derivation {} time_basis {}\n",
                           m.units ? in_quotes(*m.units) : "-", m.category.value_or("-"), fmt::join(notes, ","),
                           p.model_specific, static_cast<int>(p.derivation), static_cast<int>(p.time_basis));
    }
    check_golden("recipes.txt", out);
}

namespace {

// Appends `model` to the group whose text is `text`, creating it in order of first appearance.
void add_to_group(std::vector<std::pair<std::string, std::vector<std::string_view>>>& groups, std::string text,
                  ModelId model) {
    // Compares the whole text, so a single differing character starts a new group. Models within a
    // group keep the order in which the caller visits them.
    for (auto& [t, models] : groups) {
        if (t == text) {
            models.push_back(model.slug());
            return;
        }
    }
    // The text is moved only here, once no group has matched, because the loop above still
    // compares with it. Groups store the slug without copying it, so the slug text must outlive
    // the ModelId passed by value.
    groups.push_back({std::move(text), {model.slug()}});
}

// The reason with the quoted model slug written '{model}', so that models refused alike share one line.
std::string generic_reason(std::string reason, ModelId model) {
    // The quotes are part of the search text, so 'gefs' is not found inside 'hgefs', and family
    // names written without quotes in a reason stay as they are.
    const std::string quoted_slug = fmt::format("'{}'", model.slug());
    // Searching resumes at the replaced text, which does not contain the quoted slug, so the loop
    // moves on and ends. With gfs, "not wired for model 'gfs'" becomes "not wired for model
    // '{model}'".
    for (std::size_t at = reason.find(quoted_slug); at != std::string::npos; at = reason.find(quoted_slug, at)) {
        reason.replace(at, quoted_slug.size(), "'{model}'");
    }
    return reason;
}

}  // namespace

TEST(Golden, FetchPlanOrRefusalOfEveryRecipeForEveryModel) {
    std::string out =
        "# plot_recipe_fetch_plan of every recipe for every model. Per recipe: the plans, grouped by\n"
        "# product, mode/policy and fields (and the overlays left out), with their models; then the\n"
        "# refusals grouped by reason (the model's quoted slug written '{model}'), each after the\n"
        "# models it applies to.\n";
    for (const PlotRecipe& r : plot_recipes()) {
        // Fresh for each recipe, so grouping never reaches across recipes. Each model adds itself
        // to exactly one of the two lists and therefore appears once under every recipe.
        std::vector<std::pair<std::string, std::vector<std::string_view>>> plans, refusals;
        for (ModelId m : ModelId::all()) {
            const auto plan = plot_recipe_fetch_plan(r.slug, m);
            if (!plan) {
                // An error of another kind is kept in the output with the prefix "unexpected: ",
                // so it becomes visible in the diff and does not end the run.
                const auto* refused = plan.error().get_if<ModelError::UnsupportedPlotRecipeModel>();
                add_to_group(refusals,
                             refused ? generic_reason(refused->reason, m) : "unexpected: " + plan.error().message(), m);
                continue;
            }
            std::vector<std::string_view> keys;
            for (const RecipeField* f : plan->fields) keys.push_back(f->key);
            // This text is also the grouping key: two models share a line only if product, mode,
            // policy and the ordered field list all agree.
            std::string text = fmt::format("{} {}/{} [{}]", plan->fetch_product, display(plan->fetch_mode),
                                           display(plan->fetch_policy), fmt::join(keys, ", "));
            // The notes quote the model too, so the slug is replaced here as well; otherwise
            // models that drop the same overlay could never share a group.
            for (const LeftOutOverlay& o : plan->left_out) {
                text += fmt::format("; {}", generic_reason(left_out_note(o), m));
            }
            add_to_group(plans, std::move(text), m);
        }
        out += fmt::format("{}\n", r.slug);
        // Plans are written before refusals whatever order the models came in, so a model that
        // changes from refused to planned moves between the two blocks of its recipe.
        for (const auto& [text, models] : plans) out += fmt::format("  plan {}: {}\n", fmt::join(models, ", "), text);
        for (const auto& [text, models] : refusals) {
            out += fmt::format("  refused {}:\n    {}\n", fmt::join(models, ", "), text);
        }
    }
    check_golden("fetch_plans.txt", out);
}
