/*
 * Turns a map request with optional fields into a plan ready to run, or into the first error found
 * for the Python caller. resolve_render_maps_request drives the work: model, run date and source
 * come first, then domains, paths and modes. The products are then sorted into direct, derived,
 * heavy derived and windowed lists, which the ensemble selector is checked against before the
 * forecast hour is settled. Nothing is drawn here, and heavy derived recipes leave in the plan
 * beside the hour request, not inside it. The name parsers reduce several spellings to one slug or
 * enum value.
 */
#include "vorlant_python/render_maps.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "vorlant_base/float_text.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/earth2_archive/leads.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/direct/spec.hpp"
#include "vorlant_products/windowed/catalogue.hpp"
#include "vorlant_python/catalog.hpp"
#include "vorlant_python/defaults.hpp"
#include "vorlant_python/domains.hpp"

namespace vorlant_python {

namespace {

namespace fs = std::filesystem;
using vorlant_base::fail;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_io::earth2_archive::Earth2EnsembleSelector;
using vorlant_io::earth2_archive::Earth2EnsembleStat;
using vorlant_products::places::PlaceLabelDensity;

// One two-metre quantity, with the start of its product slug and the spellings a request may use
// for it. The slug is product_prefix directly followed by a suffix from kWindowWords, so
// product_prefix must end in an underscore while the spellings do not.
struct TwoMetreFamily {
    std::string_view product_prefix;
    std::array<std::string_view, 5> prefixes;  // tried in order; empty ends the list
};

constexpr std::array<TwoMetreFamily, 4> kTwoMetreFamilies{{
    {"2m_temp_", {"2m_temperature", "2m_temp", "temp2m", "diurnal_temp", {}}},
    {"2m_rh_", {"2m_relative_humidity", "relative_humidity_2m", "2m_rh", "rh2m", "diurnal_rh"}},
    {"2m_dewpoint_", {"2m_dewpoint", "dewpoint2m", "td2m", "diurnal_dewpoint", {}}},
    {"2m_vpd_", {"2m_vapor_pressure_deficit", "vapor_pressure_deficit_2m", "2m_vpd", "vpd2m", "diurnal_vpd"}},
}};

// Window word -> product suffix.
constexpr std::pair<std::string_view, std::string_view> kWindowWords[] = {
    {"0_24h_max", "0_24h_max"},     {"0_24_max", "0_24h_max"},     {"day1_max", "0_24h_max"},
    {"24_48h_max", "24_48h_max"},   {"24_48_max", "24_48h_max"},   {"day2_max", "24_48h_max"},
    {"0_48h_max", "0_48h_max"},     {"0_48_max", "0_48h_max"},     {"2day_max", "0_48h_max"},
    {"0_24h_min", "0_24h_min"},     {"0_24_min", "0_24h_min"},     {"day1_min", "0_24h_min"},
    {"24_48h_min", "24_48h_min"},   {"24_48_min", "24_48h_min"},   {"day2_min", "24_48h_min"},
    {"0_48h_min", "0_48h_min"},     {"0_48_min", "0_48h_min"},     {"2day_min", "0_48h_min"},
    {"0_24h_range", "0_24h_range"}, {"0_24_range", "0_24h_range"}, {"day1_range", "0_24h_range"},
    {"24_48h_range", "24_48h_range"}, {"24_48_range", "24_48h_range"}, {"day2_range", "24_48h_range"},
    {"0_48h_range", "0_48h_range"}, {"0_48_range", "0_48h_range"}, {"2day_range", "0_48h_range"},
};

// Further accepted name -> product slug.
constexpr std::pair<std::string_view, std::string_view> kWindowedNames[] = {
    {"qpf_1h", "qpf_1h"},
    {"qpf1h", "qpf_1h"},
    {"qpf_6h", "qpf_6h"},
    {"qpf6h", "qpf_6h"},
    {"qpf_12h", "qpf_12h"},
    {"qpf12h", "qpf_12h"},
    {"qpf_24h", "qpf_24h"},
    {"qpf24h", "qpf_24h"},
    {"qpf_total", "qpf_total"},
    {"uh_2to5km_1h_max", "uh_2to5km_1h_max"},
    {"uh25km_1h", "uh_2to5km_1h_max"},
    {"uh_1h", "uh_2to5km_1h_max"},
    {"uh_2to5km_3h_max", "uh_2to5km_3h_max"},
    {"uh25km_3h", "uh_2to5km_3h_max"},
    {"uh_3h", "uh_2to5km_3h_max"},
    {"uh_2to5km_run_max", "uh_2to5km_run_max"},
    {"uh25km_run_max", "uh_2to5km_run_max"},
    {"uh_run_max", "uh_2to5km_run_max"},
    {"10m_wind_1h_max", "10m_wind_1h_max"},
    {"10m_wind_1h", "10m_wind_1h_max"},
    {"wind10m_1h_max", "10m_wind_1h_max"},
    {"wind_10m_1h_max", "10m_wind_1h_max"},
    {"10m_wind_run_max", "10m_wind_run_max"},
    {"10m_wind_accum", "10m_wind_run_max"},
    {"wind10m_run_max", "10m_wind_run_max"},
    {"wind_10m_run_max", "10m_wind_run_max"},
    {"10m_wind_0_24h_max", "10m_wind_0_24h_max"},
    {"10m_wind_0_24_max", "10m_wind_0_24h_max"},
    {"wind10m_0_24h_max", "10m_wind_0_24h_max"},
    {"wind10m_day1_max", "10m_wind_0_24h_max"},
    {"10m_wind_24_48h_max", "10m_wind_24_48h_max"},
    {"10m_wind_24_48_max", "10m_wind_24_48h_max"},
    {"wind10m_24_48h_max", "10m_wind_24_48h_max"},
    {"wind10m_day2_max", "10m_wind_24_48h_max"},
    {"10m_wind_0_48h_max", "10m_wind_0_48h_max"},
    {"10m_wind_0_48_max", "10m_wind_0_48h_max"},
    {"wind10m_0_48h_max", "10m_wind_0_48h_max"},
    {"wind10m_2day_max", "10m_wind_0_48h_max"},
    {"tmax_0_24h", "2m_temp_0_24h_max"},
    {"tmax_24_48h", "2m_temp_24_48h_max"},
    {"tmax_0_48h", "2m_temp_0_48h_max"},
};

// Minimum and range counterparts of the tmax names that close kWindowedNames.
// parse_windowed_product looks here after that table has missed, so a name put in both would take
// its meaning from kWindowedNames.
constexpr std::pair<std::string_view, std::string_view> kTemperatureShortNames[] = {
    {"tmin_0_24h", "2m_temp_0_24h_min"},
    {"tmin_24_48h", "2m_temp_24_48h_min"},
    {"tmin_0_48h", "2m_temp_0_48h_min"},
    {"dtr_0_24h", "2m_temp_0_24h_range"},
    {"dtr_24_48h", "2m_temp_24_48h_range"},
    {"dtr_0_48h", "2m_temp_0_48h_range"},
};

// Builds a product slug from a quantity spelling and a window word. For "rh2m_day2_min" the prefix
// "rh2m" leaves "_day2_min", the underscore goes, "day2_min" maps to "24_48h_min", and the result
// is "2m_rh_24_48h_min". The slug is composed here without asking the catalogue, which
// parse_windowed_product does afterwards.
std::optional<std::string> two_metre_product(std::string_view s) {
    for (const TwoMetreFamily& family : kTwoMetreFamilies) {
        for (const std::string_view prefix : family.prefixes) {
            if (prefix.empty() || s.size() <= prefix.size() || !s.starts_with(prefix)) continue;
            std::string_view rest = s.substr(prefix.size());
            // At most one underscore is dropped and it may be missing, so "temp2mday1_max" reads
            // like "temp2m_day1_max", while a doubled underscore matches no window word.
            if (rest.starts_with('_')) rest.remove_prefix(1);
            // A rest that matches no window word does not end the search. "2m_temp" is also the
            // start of "2m_temperature", and the text left over then simply fails here and the
            // next prefix is tried.
            for (const auto& [word, suffix] : kWindowWords) {
                if (rest == word) return fmt::format("{}{}", family.product_prefix, suffix);
            }
        }
    }
    return std::nullopt;
}

// Exact match, first entry wins. N is deduced from the array, so tables of different lengths share
// this function. The returned view points at the table's own text, not at `key`, and stays valid
// after the key is gone.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::pair<std::string_view, std::string_view> (&table)[N],
                                       std::string_view key) {
    for (const auto& [name, value] : table) {
        if (name == key) return value;
    }
    return std::nullopt;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// "[west, east, south, north]" in shortest round-trip numbers.
std::string bounds_text(const std::array<double, 4>& b) {
    return fmt::format("[{}, {}, {}, {}]", vorlant_base::shortest_text(b[0]), vorlant_base::shortest_text(b[1]),
                       vorlant_base::shortest_text(b[2]), vorlant_base::shortest_text(b[3]));
}

// The domains of step 4: free bounds, else the list, else one named domain.
Result<std::vector<DomainSpec>, PyErrorValue> resolve_domains(const RenderMapsRequestJson& r) {
    // Bounds take precedence over everything else: `domains` is then not read, and `domain` or
    // `region` serves merely as the name of the box.
    if (r.bounds) {
        // The typed "custom" makes the whole conditional a string_view, so slug refers to text
        // held in the request instead of a temporary string.
        const std::string_view slug = r.domain ? *r.domain : r.region ? *r.region : std::string_view("custom");
        DomainSpec box = VORLANT_TRY(bounds_domain(slug, *r.bounds));
        // A box named as a built-in domain would draw the box into that
        // domain's folder and file names, under its label.
        if (auto named = resolve_named_domain(box.slug); named && named->bounds != box.bounds) {
            // Reached when the box's slug is a built-in name with other bounds. A slug that
            // resolves to no domain is free to use, and a built-in name passes too when its bounds
            // are exactly equal to the box's.
            return fail(PyErrorValue::value_error(fmt::format(
                "bounds are drawn under a name of their own, and '{}' names the built-in domain of bounds {}: "
                "drop it to draw them as 'custom', or name them otherwise",
                box.slug, bounds_text(named->bounds))));
        }
        return std::vector<DomainSpec>{std::move(box)};
    }
    if (r.domains) {
        // An explicit empty list is an error and does not fall back to the default domain, which
        // applies when the field is absent.
        if (r.domains->empty()) return fail(PyErrorValue::value_error("domains must not be empty"));
        std::vector<DomainSpec> out;
        out.reserve(r.domains->size());
        // One name that does not resolve refuses the whole request. The order of the request is
        // kept, and a name given twice yields two entries.
        for (const std::string& name : *r.domains) out.push_back(VORLANT_TRY(resolve_named_domain(name)));
        return out;
    }
    const std::string_view name = r.domain ? *r.domain : r.region ? *r.region : std::string_view("conus");
    return std::vector<DomainSpec>{VORLANT_TRY(resolve_named_domain(name))};
}

// A directory that is not UTF-8 could not be named in the report written
// after every map: refused before any work instead.
Result<void, PyErrorValue> require_utf8_path(std::string_view key, const fs::path& path) {
    if (is_valid_utf8(path.native())) return {};
    // The bytes of this path are known to be invalid here, so the message has to carry a lossy
    // copy to be readable text itself.
    return fail(PyErrorValue::value_error(fmt::format("{} '{}' is not valid UTF-8", key, lossy_utf8(path.native()))));
}

// An absent value means major-and-aux. Case and underscores are folded first, so "MAJOR_AND_AUX"
// becomes "major-and-aux", and the digits 0 to 3 stand for the four densities from none to dense.
// New spellings compared below must therefore be lowercase and use hyphens.
Result<PlaceLabelDensity, PyErrorValue> parse_place_label_density(const std::optional<std::string>& text) {
    std::string s = vorlant_base::ascii_lowercase(text ? std::string_view(*text) : std::string_view("major-and-aux"));
    std::replace(s.begin(), s.end(), '_', '-');
    if (s == "0" || s == "off" || s == "none") return PlaceLabelDensity::None;
    if (s == "1" || s == "major") return PlaceLabelDensity::Major;
    if (s == "2" || s == "major+aux" || s == "major-and-aux") return PlaceLabelDensity::MajorAndAux;
    if (s == "3" || s == "full" || s == "dense") return PlaceLabelDensity::Dense;
    return fail(PyErrorValue::value_error(
        fmt::format("unsupported place_label_density '{}'; expected none, major, major-and-aux or full", s)));
}

}  // namespace

// Tries the composed two-metre names, then the two fixed tables, and turns the slug found into a
// product through the catalogue. A normalized "tmin_24_48h" has no two-metre prefix, misses
// kWindowedNames, and becomes "2m_temp_24_48h_min" through kTemperatureShortNames. The model plays
// no part here; route_requested_products checks that later.
Result<HrrrWindowedProduct, PyErrorValue> parse_windowed_product(std::string_view name) {
    const std::string s = normalize_slug(name);
    std::optional<std::string> slug = two_metre_product(s);
    if (!slug) {
        if (auto hit = lookup(kWindowedNames, s)) slug = std::string(*hit);
        else if (auto short_name = lookup(kTemperatureShortNames, s)) slug = std::string(*short_name);
    }
    if (slug) {
        // A slug that the catalogue does not know falls through to the same error as an unknown
        // name, so a table entry alone does not make a product available.
        if (auto product = vorlant_products::windowed::windowed_product_from_slug(*slug)) return *product;
    }
    return fail(PyErrorValue::value_error(fmt::format(
        "unsupported windowed product '{}'; `vorlant capabilities` lists each model's windowed products", s)));
}

// Matches whole words after normalizing, with "median" as another name for p50. Percentiles other
// than 10, 50 and 90 are refused, not rounded to a neighbour.
Result<Earth2EnsembleStat, PyErrorValue> parse_earth2_stat(std::string_view name) {
    const std::string s = normalize_slug(name);
    if (s == "mean") return Earth2EnsembleStat(Earth2EnsembleStat::Mean);
    if (s == "std" || s == "stdev" || s == "standard_deviation") return Earth2EnsembleStat(Earth2EnsembleStat::Std);
    if (s == "min") return Earth2EnsembleStat(Earth2EnsembleStat::Min);
    if (s == "max") return Earth2EnsembleStat(Earth2EnsembleStat::Max);
    if (s == "p10") return Earth2EnsembleStat(Earth2EnsembleStat::P10);
    if (s == "p50" || s == "median") return Earth2EnsembleStat(Earth2EnsembleStat::P50);
    if (s == "p90") return Earth2EnsembleStat(Earth2EnsembleStat::P90);
    return fail(PyErrorValue::value_error(
        fmt::format("unknown Earth2 ensemble stat '{}'; expected mean, std, min, max, p10, p50 or p90", s)));
}

// Merges the lists given by kind with the mixed `products` list, whose names are sorted by what
// the model supports. Names in direct_recipes and derived_recipes are taken as written, while
// those in `products` are normalized and looked up.
Result<RoutedRenderProducts, PyErrorValue> route_requested_products(ModelId model, const RenderMapsRequestJson& r) {
    RoutedRenderProducts routed;
    if (r.direct_recipes) routed.direct_recipes = *r.direct_recipes;
    // Collected apart from the result because the split into light and heavy recipes happens at
    // the end, once names from derived_recipes and `products` are together.
    std::vector<std::string> derived_names = r.derived_recipes.value_or(std::vector<std::string>{});
    if (r.windowed_products) {
        for (const std::string& name : *r.windowed_products) {
            routed.windowed_products.push_back(VORLANT_TRY(parse_windowed_product(name)));
        }
    }
    if (r.products) {
        const std::vector<std::string> direct = vorlant_products::direct::supported_direct_recipe_slugs(model);
        const std::vector<std::string> derived = vorlant_products::derived::supported_derived_recipe_slugs(model);
        for (const std::string& name : *r.products) {
            std::string slug = normalize_slug(name);
            // The order of these tests settles a slug that fits more than one kind: direct wins
            // over derived, and derived over windowed. The slug is moved away only inside the
            // branch taken, so each later test still sees it whole.
            if (contains(direct, slug)) {
                push_unique(routed.direct_recipes, std::move(slug));
            } else if (contains(derived, slug)) {
                push_unique(derived_names, std::move(slug));
            } else if (auto product = parse_windowed_product(slug)) {
                // Compared as parsed products, not as text: "qpf1h" and "qpf_1h" are the same
                // product and must not be added twice, nor must one already given in
                // windowed_products.
                if (std::find(routed.windowed_products.begin(), routed.windowed_products.end(), *product) ==
                    routed.windowed_products.end()) {
                    routed.windowed_products.push_back(*product);
                }
            } else {
                return fail(PyErrorValue::value_error(
                    fmt::format("unknown or unsupported product '{}' for model {}; `vorlant capabilities` lists each "
                                "model's products",
                                name, model.slug())));
            }
        }
    }
    // Empty lists count the same as absent ones, so a request naming no product gets the model's
    // default. The test reads derived_names because routed.derived_recipes is not filled until the
    // end.
    if (routed.direct_recipes.empty() && derived_names.empty() && routed.windowed_products.empty()) {
        routed.direct_recipes.push_back(default_render_product(model));
    }
    // Runs after the merge, so a windowed product is held to the model's support whichever list it
    // came from.
    for (const HrrrWindowedProduct product : routed.windowed_products) {
        if (!vorlant_products::windowed::model_supports_windowed_product(model, product)) {
            return fail(PyErrorValue::value_error(fmt::format(
                "windowed product '{}' is not supported for model {}; HRRR supports the full windowed family, while "
                "the v0.5 cross-model GRIB path supports qpf_total only",
                vorlant_products::windowed::slug(product), model.slug())));
        }
    }
    for (std::string& name : derived_names) {
        const auto recipe = vorlant_products::derived::DerivedRecipe::parse(name);
        // A name that DerivedRecipe::parse does not recognise goes to the light list and is not
        // refused here.
        if (recipe && recipe->is_heavy()) push_unique(routed.heavy_derived_recipes, std::move(name));
        else push_unique(routed.derived_recipes, std::move(name));
    }
    return routed;
}

// No ensemble in the request is a success with an empty selector. The routed lists are needed as
// input because a derived or windowed product may have been named in the mixed `products` list,
// where the raw request does not show its kind.
Result<std::optional<Earth2EnsembleSelector>, PyErrorValue> parse_render_maps_ensemble_selector(
    ModelId model, const RenderMapsRequestJson& r, const RoutedRenderProducts& routed) {
    if (!r.ensemble) return std::optional<Earth2EnsembleSelector>{};
    if (model != ModelId::Aifs) {
        return fail(PyErrorValue::value_error("ensemble selectors currently apply only to model=aifs"));
    }
    if (!routed.derived_recipes.empty() || !routed.heavy_derived_recipes.empty() || !routed.windowed_products.empty()) {
        return fail(PyErrorValue::value_error("AIFS ensemble selectors are currently supported only for direct map products"));
    }
    const RenderMapsEnsembleRequestJson& e = *r.ensemble;
    // Without an explicit selector the presence of member_index decides. A request with both
    // member_index and stat is read as a member and its stat is ignored; one with neither is read
    // as "stat" and refused below for lacking it.
    const std::string word = e.selector ? normalize_slug(*e.selector) : std::string(e.member_index ? "member" : "stat");
    if (word == "stat" || word == "statistic") {
        if (!e.stat) return fail(PyErrorValue::value_error("ensemble selector=stat requires stat"));
        return std::optional(Earth2EnsembleSelector::make_statistic(VORLANT_TRY(parse_earth2_stat(*e.stat))));
    }
    if (word == "member") {
        if (!e.member_index) return fail(PyErrorValue::value_error("ensemble selector=member requires member_index"));
        return std::optional(Earth2EnsembleSelector::make_member(*e.member_index));
    }
    return fail(PyErrorValue::value_error(
        fmt::format("unknown ensemble selector '{}', expected member or stat", word)));
}

Result<std::uint16_t, PyErrorValue> resolve_render_maps_forecast_hour(ModelId model, SourceId source,
                                                                      std::string_view date_yyyymmdd,
                                                                      const RenderMapsRequestJson& r,
                                                                      const vorlant_base::Environment& env) {
    // Tests presence, not value, so an explicit hour 0 is kept and the archive is not asked.
    if (r.forecast_hour) return *r.forecast_hour;
    if (model == ModelId::Aifs && source == SourceId::Earth2Archive) {
        auto hour = vorlant_io::earth2_archive::default_forecast_hour_for_archive(model, date_yyyymmdd, r.cycle_utc, env);
        // Failure to find the archive's default is reported as a runtime error, unlike the value
        // errors used for bad request fields. A successful answer that holds no hour becomes 0.
        if (!hour) return fail(PyErrorValue::runtime_error(hour.error().message()));
        return hour->value_or(0);
    }
    return std::uint16_t{0};
}

// Takes the request by value because the run date is written back into it and several fields are
// later moved out. Every check that can fail comes before the plan is built, so a plan is never
// left half-filled by an error.
Result<RenderMapsPlan, PyErrorValue> resolve_render_maps_request(RenderMapsRequestJson r) {
    const ModelId model = VORLANT_TRY(parse_model(r.model ? std::string_view(*r.model) : std::string_view("hrrr")));
    // Later lines dereference r.date_yyyymmdd without testing it, so this assignment has to stay
    // ahead of them.
    r.date_yyyymmdd = VORLANT_TRY(checked_run_date("render-maps", r.date_yyyymmdd, r.cycle_utc));
    // The fallback depends on the model, which must therefore be parsed first.
    const SourceId source =
        VORLANT_TRY(parse_optional_source(r.source)).value_or(vorlant_models::default_source(model));
    std::vector<DomainSpec> domains = VORLANT_TRY(resolve_domains(r));

    const fs::path out_dir = r.out_dir ? fs::path(*r.out_dir) : fs::path("vorlant_outputs") / "maps";
    const fs::path cache_root = r.cache_dir ? fs::path(*r.cache_dir) : default_render_maps_cache_dir();
    VORLANT_TRY(require_utf8_path("out_dir", out_dir));
    VORLANT_TRY(require_utf8_path("cache_dir", cache_root));
    // Either flag can turn the cache off: use_cache=true with no_cache=true gives false, and
    // no_cache=false does not bring back a cache that use_cache=false disabled. With both absent
    // the cache is on.
    const bool use_cache = r.use_cache.value_or(true) && !r.no_cache.value_or(false);

    const std::string mode = vorlant_base::ascii_lowercase(r.source_mode ? std::string_view(*r.source_mode)
                                                                         : std::string_view("canonical"));
    // Declared without a value; both accepted modes set it and the remaining branch returns, so it
    // is always set before use. A new mode has to assign it too.
    vorlant_products::derived::DerivedSourceMode source_mode;
    if (mode == "canonical") source_mode = vorlant_products::derived::DerivedSourceMode::Canonical;
    else if (mode == "fastest") source_mode = vorlant_products::derived::DerivedSourceMode::Fastest;
    else {
        return fail(PyErrorValue::value_error(
            fmt::format("unsupported source_mode '{}'; expected canonical or fastest", mode)));
    }
    const PlaceLabelDensity density = VORLANT_TRY(parse_place_label_density(r.place_label_density));
    // Empty lists pass, so a caller may send both fields as long as they hold nothing.
    if ((r.composites && !r.composites->empty()) || (r.grid_overlays && !r.grid_overlays->empty())) {
        return fail(PyErrorValue::value_error(
            "custom JSON composites/grid_overlays are not implemented in vorlant v0.5.0; use built-in direct recipes "
            "with fill/contour/isopleth layers such as 500mb_height_winds, mslp_10m_winds, cloud_cover_levels, and "
            "precipitation_type"));
    }
    RoutedRenderProducts routed = VORLANT_TRY(route_requested_products(model, r));
    // Has to run while the routed lists are still intact, since they are moved into the plan
    // further down.
    auto ensemble = VORLANT_TRY(parse_render_maps_ensemble_selector(model, r, routed));
    const std::uint16_t forecast_hour =
        VORLANT_TRY(resolve_render_maps_forecast_hour(model, source, *r.date_yyyymmdd, r));
    // Comes after the hour is resolved so that a default hour is checked as well as a requested
    // one. The span covers just that one local value.
    VORLANT_TRY(refuse_impossible_run(model, source, *r.date_yyyymmdd, r.cycle_utc, std::span(&forecast_hour, 1)));

    RenderMapsPlan plan;
    // A reference into the plan, so filling h fills what is returned.
    RenderMapsHourRequest& h = plan.hour_request;
    // Every domain gets the overlay; each domain's own label plan decides what
    // it draws (none for a domain without one), so that a domain's maps do not
    // depend on which domain was asked first.
    h.place_labels = vorlant_products::places::PlaceLabelOverlay{{}, density};
    h.model = model;
    h.source = source;
    // Leaves the request's date moved from, which is why the forecast hour and the run check read
    // it earlier.
    h.date_yyyymmdd = std::move(*r.date_yyyymmdd);
    h.cycle_utc = r.cycle_utc;
    h.forecast_hour = forecast_hour;
    h.domains = std::move(domains);
    h.out_dir = out_dir;
    h.cache_root = cache_root;
    h.use_cache = use_cache;
    h.source_mode = source_mode;
    h.products.direct_recipe_slugs = std::move(routed.direct_recipes);
    h.products.derived_recipe_slugs = std::move(routed.derived_recipes);
    h.products.windowed_products = std::move(routed.windowed_products);
    h.direct_product_overrides = std::move(r.direct_product_overrides);
    h.surface_product_override = std::move(r.surface_product_override);
    h.pressure_product_override = std::move(r.pressure_product_override);
    h.ensemble = ensemble;
    h.output_width = r.output_width.value_or(1400);
    h.output_height = r.output_height.value_or(1100);
    h.allow_large_heavy_domain = r.allow_large_heavy_domain.value_or(false);
    h.png_encoding = vorlant_render::PngEncodeOptions::Fast;
    // When the request gives no job count, the hour request keeps its own default.
    if (r.domain_jobs) h.domain_jobs = static_cast<std::size_t>(*r.domain_jobs);
    // Kept out of h.products, so code that runs hour_request alone does not see these recipes and
    // has to take them from the plan.
    plan.heavy_derived_recipes = std::move(routed.heavy_derived_recipes);
    // The same density also sits in h.place_labels, so a change to one has to be made to the
    // other.
    plan.place_label_density = density;
    return plan;
}

}  // namespace vorlant_python
