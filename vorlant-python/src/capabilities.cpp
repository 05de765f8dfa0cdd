/*
 * Builds the JSON document that tells a calling agent what the module offers: recipes for each
 * model, domains, point variables, request keys and entry points. Recipe and windowed lists come
 * in through a CapabilityCatalogs value, while models, domains and variables are read from the
 * linked catalogues, so other recipe catalogues can be handed in and the document keeps its shape.
 * The request schemas and command names are texts kept by hand, not derived from the readers or
 * the command table, so a key, default or command changed there has to be changed here too.
 */
#include "vorlant_python/capabilities.hpp"

#include <initializer_list>

#include "vorlant_base/json.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/direct/spec.hpp"
#include "vorlant_products/places/named_geometry.hpp"
#include "vorlant_products/series/variables.hpp"
#include "vorlant_products/windowed/catalogue.hpp"
#include "vorlant_python/defaults.hpp"
#include "vorlant_python/version.hpp"

namespace vorlant_python {

namespace {

namespace json = vorlant_base::json;
using vorlant_core::ModelId;

using Entries = std::initializer_list<std::pair<const char*, const char*>>;

// Makes one flat schema object, request key to a sentence about it. The values are prose for a
// reader, not types, so nothing can be validated against them.
json::Value text_object(Entries entries) {
    json::Value out = json::Value::object();
    for (const auto& [key, text] : entries) out.add(key, json::Value::string(text));
    return out;
}

// An empty vector gives an empty array, so a model without recipes of some kind still shows the
// key with [] instead of lacking it.
json::Value text_array(const std::vector<std::string>& items) {
    json::Value out = json::Value::array();
    for (const std::string& s : items) out.push(json::Value::string(s));
    return out;
}

// Braced literals pick this overload, since they bind to the initializer_list directly while the
// vector form needs a conversion; no temporary strings are built for a vector.
json::Value text_array(std::initializer_list<const char*> items) {
    json::Value out = json::Value::array();
    for (const char* s : items) out.push(json::Value::string(s));
    return out;
}

// Shared by the schemas that take cache_dir in this sense, so their wording cannot drift apart.
// The satellite schema has its own sentence because its cache holds raw NetCDF files.
constexpr const char* kCacheText =
    "optional shared fetch/decode cache; default vorlant_outputs/cache, or VORLANT_CACHE_DIR when set";
// Fits requests with a single forecast_hour. The point series has its own version, as its latest
// run is chosen for a set of forecast hours.
constexpr const char* kCycleText =
    "optional integer UTC cycle; omitted means latest available for date/forecast_hour/source";
// The order west, east, south, north is the one the command's --bounds option uses as well.
constexpr const char* kBoundsText = "optional [west,east,south,north] custom domain override";

// Only date_yyyymmdd is described as required here. The two ensemble selectors are the values the
// command sets for --member ('member') and --stat ('stat'), so a new selector concerns both
// places.
json::Value render_maps_schema() {
    return text_object({
        {"model", "optional model id; default hrrr"},
        {"date_yyyymmdd", "YYYYMMDD, required"},
        {"cycle_utc", kCycleText},
        {"forecast_hour", "optional integer forecast hour; default 0"},
        {"source", "optional source id; default nomads"},
        {"domain", "optional built-in domain/country/metro slug; default conus"},
        {"domains", "optional list of built-in domain/country/metro slugs"},
        {"bounds", kBoundsText},
        {"products", "optional mixed product slugs; vorlant routes to direct, derived, or model-supported windowed "
                     "products"},
        {"direct_recipes", "optional explicit direct product slugs"},
        {"derived_recipes", "optional explicit derived product slugs; heavy ECAPE recipes route through the "
                            "canonical derived_batch ECAPE path"},
        {"windowed_products", "optional explicit windowed product slugs; HRRR supports the full family, while the "
                              "v0.5 cross-model GRIB path supports qpf_total"},
        {"ensemble", "optional AIFS/Earth2 direct-map selector: {selector:'member', member_index:N} or "
                     "{selector:'stat', stat:'mean|std|min|max|p10|p50|p90'}; derived/windowed/probability products "
                     "are not supported yet"},
        {"out_dir", "optional output directory"},
        {"cache_dir", kCacheText},
        {"place_label_density", "none, major, major-and-aux, or dense"},
    });
}

// Close to the render-maps schema but not the same: the text for source describes a choice of the
// latest available source, not a nomads default, and forecast_hours adds a list so that one call
// can warm several hours.
json::Value prepare_model_data_schema() {
    return text_object({
        {"model", "optional model id; default hrrr"},
        {"date_yyyymmdd", "YYYYMMDD, required"},
        {"cycle_utc", kCycleText},
        {"forecast_hour", "optional integer forecast hour; default 0"},
        {"forecast_hours", "optional explicit forecast-hour list"},
        {"source", "optional source id; omitted means latest available source when cycle_utc is omitted"},
        {"products", "model map product slugs; vorlant resolves plot-recipe fetch plans and caches the needed GRIB "
                     "subset or file"},
        {"cache_dir", kCacheText},
        {"download_workers", "optional number of concurrent fetch/cache workers for full-run warming; default 1"},
    });
}

// No key is described as required, since each has a default or is optional. The three fallbacks of
// data_dir are told again in the usage text of render-lightning, and the two texts have to name
// the same places in the same order.
json::Value render_glm_lightning_schema() {
    return text_object({
        {"domain", "optional built-in domain/country/metro slug; default california"},
        {"bounds", kBoundsText},
        {"label", "optional display label for custom domains"},
        {"data_dir", "folder containing OR_GLM-L2-LCFA_*.nc files; default VORLANT_GLM_DIR, KZB_GLM_DIR, or "
                     "~/flashyard/data/glm"},
        {"out_dir", "optional output directory"},
        {"width", "optional PNG width; default 1500"},
        {"height", "optional PNG height; default 1300"},
        {"max_age_min", "recency color-ramp upper bound; default 30"},
    });
}

// The native sequence has no schema of its own in this document, so its different default
// satellite is mentioned under the satellite key. The list is a selection: the request record also
// has keys such as width, height and skip_scan_id, so a key not named here is not thereby refused.
json::Value render_goes_satellite_schema() {
    return text_object({
        {"satellite", "GOES satellite id; default goes18 (the native sequence, "
                      "render_goes_native_sequence_json, defaults to goes19)"},
        {"abi_product", "NOAA ABI S3 product prefix; default ABI-L2-CMIPC"},
        {"sector", "optional sector shortcut: conus, full_disk, meso1, or meso2; maps to CMIPC/CMIPF/CMIPM1/CMIPM2"},
        {"domain", "optional built-in domain slug; default pacific_southwest"},
        {"bounds", kBoundsText},
        {"auto_bounds", "infer render bounds from the ABI fixed grid scene; useful for full-disk and mesoscale "
                        "sectors"},
        {"allow_high_resolution_full_disk", "allow full-disk high-resolution visible channels such as C02; default "
                                            "false"},
        {"sequence_count", "optional count of latest complete ABI scans to render for one-minute mesoscale "
                           "sequences"},
        {"sequence_gif", "write an animated GIF from sequence_count frames"},
        {"products", "optional list such as goes_geocolor, goes_glm_fed_geocolor, goes_fire_temperature_rgb, "
                     "goes_abi_band_13"},
        {"cache_dir", "shared raw NetCDF cache; default vorlant_outputs/cache, or VORLANT_CACHE_DIR"},
        {"out_dir", "optional artifact output directory"},
        {"scan_lookback_hours", "latest scan discovery lookback; default 6"},
        {"glm_fetch_count", "recent GLM files for overlay products; default 90"},
    });
}

// Hours can be asked for in two ways: the explicit list, or the start and end pair that applies
// when no list is given. The command fills the same keys from --forecast-hours,
// --forecast-hour-start and --forecast-hour-end.
json::Value sample_point_timeseries_schema() {
    return text_object({
        {"model", "optional model id; default hrrr"},
        {"date_yyyymmdd", "YYYYMMDD, required"},
        {"cycle_utc", "optional integer UTC cycle; omitted means latest available for date/forecast_hours/source"},
        {"source", "optional source id; default nomads"},
        {"lat", "point latitude in degrees; use with lon"},
        {"lon", "point longitude in degrees; use with lat"},
        {"forecast_hours", "optional explicit forecast-hour list; default range forecast_hour_start..forecast_hour_end"},
        {"forecast_hour_start", "optional range start; default 0"},
        {"forecast_hour_end", "optional range end; default 48"},
        {"variables", "optional variables; defaults to meteogram-ready T/Td/Tw/RH/wind/gust/QPF/cloud/MSLP/VPD/HDW/fire "
                      "composite"},
        {"cache_dir", kCacheText},
        {"method", "nearest or inverse-distance-4; default nearest"},
    });
}

// The names sample-point-timeseries accepts: each variable's slug (as the
// report names it), label, units and the other names it may be given by.
json::Value point_timeseries_variables() {
    namespace pts = vorlant_products::point_timeseries;
    // The array follows the order of all_point_variables, and a variable added to that catalogue
    // shows up here without a change to this function.
    json::Value out = json::Value::array();
    for (const pts::PointVariable v : pts::all_point_variables()) {
        // The aliases are collected first and moved into the object below, so names must not be
        // used after that add. A variable without other names gets an empty array.
        json::Value names = json::Value::array();
        for (const std::string_view a : pts::aliases(v)) names.push(json::Value::string(std::string(a)));
        json::Value variable = json::Value::object();
        variable.add("slug", json::Value::string(std::string(pts::slug(v))));
        variable.add("label", json::Value::string(std::string(pts::label(v))));
        variable.add("units", json::Value::string(std::string(pts::units(v))));
        variable.add("aliases", std::move(names));
        out.push(std::move(variable));
    }
    return out;
}

}  // namespace

// Assembles the document from the bottom up: first the light and heavy slug lists, then a row for
// each model, then domains and entry points, and last the top-level object, into which the
// finished parts are moved. It reads nothing but its argument and the linked catalogues, and
// returns the text.
std::string agent_capabilities_document(const CapabilityCatalogs& catalogs) {
    std::vector<std::string> light, heavy;
    // The conditional picks the vector to append to, so each recipe lands in exactly one of the
    // two lists and keeps its catalogue order. A recipe flagged heavy, for instance, goes to heavy
    // and never to light.
    for (const auto& [slug, is_heavy] : catalogs.derived_recipes) (is_heavy ? heavy : light).push_back(slug);

    json::Value models = json::Value::array();
    for (const vorlant_models::ModelCatalogEntry& row : vorlant_models::model_catalog()) {
        // Asked once for each model because it is used twice: the default render product is chosen
        // from this list, and the list itself is written as direct_recipes.
        const std::vector<std::string> direct = catalogs.direct_recipe_slugs(row.model);
        json::Value m = json::Value::object();
        m.add("id", json::Value::string(std::string(row.model.slug())));
        m.add("default_product", json::Value::string(std::string(row.default_product)));
        m.add("default_render_product", json::Value::string(default_render_product_from(direct)));
        json::Value hours = json::Value::array();
        // The hours are held as uint8_t and written as JSON numbers, so hour 12 appears as 12 and
        // not as a character.
        for (const std::uint8_t h : row.cycle_hours) hours.push(json::Value::number_u64(h));
        m.add("cycle_hours_utc", std::move(hours));
        m.add("max_forecast_hour", json::Value::number_u64(row.max_forecast_hour));
        m.add("runtime_family", json::Value::string(std::string(vorlant_models::display(row.runtime_family))));
        m.add("ensemble_mode", json::Value::string(std::string(vorlant_models::display(row.ensemble_mode))));
        m.add("direct_recipes", text_array(direct));
        // This list is asked for the row's model, whereas the light and heavy lists that follow
        // are the whole catalogue and the same in each row. To learn which heavy recipes a model
        // supports, a reader takes the slugs found in both derived_recipes and
        // heavy_derived_recipes.
        m.add("derived_recipes", text_array(catalogs.derived_recipe_slugs(row.model)));
        m.add("light_derived_recipes", text_array(light));
        m.add("heavy_derived_recipes", text_array(heavy));
        std::vector<std::string> windowed;
        using Windowed = vorlant_models::WindowedProducts;
        // Three outcomes: All copies the full windowed list, RunTotalPrecipitation gives just
        // qpf_total, and any other value leaves the vector empty, so the key is present with [].
        if (row.windowed == Windowed::All) windowed = catalogs.windowed_products;
        else if (row.windowed == Windowed::RunTotalPrecipitation) windowed = {"qpf_total"};
        m.add("windowed_products", text_array(windowed));
        models.push(std::move(m));
    }

    // Gives the number of built-in assets of all kinds together and not their names; those come
    // from list_domains_json or the list-domains command.
    json::Value domains = json::Value::object();
    domains.add("count", json::Value::number_u64(
                             vorlant_products::named_geometry::built_in_named_geometry_catalog().assets.size()));
    domains.add("kinds", text_array({"country", "region", "metro", "watch_area"}));
    domains.add("lookup", json::Value::string(
                              "pass domain=<slug> for any built-in bounded asset, or country=<iso/name> via domain"));

    // The names are the first words of the rows in the command table, plus capabilities, which the
    // command line handles outside that table. Aliases such as fetch or satellite are left out.
    json::Value console = json::Value::object();
    console.add("commands", text_array({"capabilities", "list-domains", "prepare-data", "render-maps",
                                        "render-lightning", "render-satellite", "sample-point-timeseries"}));
    console.add("name", json::Value::string("vorlant"));
    json::Value entrypoints = json::Value::object();
    entrypoints.add("python", text_array({"vorlant.agent_capabilities_json()",
                                          "vorlant.list_domains_json(kind=None, limit=None)",
                                          "vorlant.prepare_model_data_json(request_json)",
                                          "vorlant.render_maps_json(request_json)",
                                          "vorlant.render_glm_lightning_json(request_json)",
                                          "vorlant.render_goes_satellite_json(request_json)",
                                          "vorlant.sample_point_timeseries_json(request_json)"}));
    // An array even though there is one script, so that a further script can be added without
    // changing the type of the key.
    entrypoints.add("console_scripts", json::Value::array({std::move(console)}));

    // The top-level keys are added in alphabetical order; a new one belongs in its place. The
    // parts built above are moved in, so domains, entrypoints and models are spent after this
    // block.
    json::Value doc = json::Value::object();
    doc.add("agent_api", json::Value::string("vorlant-agent-v1"));
    doc.add("domains", std::move(domains));
    doc.add("entrypoints", std::move(entrypoints));
    doc.add("models", std::move(models));
    doc.add("package", json::Value::string("vorlant"));
    doc.add("point_timeseries_variables", point_timeseries_variables());
    doc.add("prepare_model_data_request_schema", prepare_model_data_schema());
    doc.add("render_glm_lightning_request_schema", render_glm_lightning_schema());
    doc.add("render_goes_satellite_request_schema", render_goes_satellite_schema());
    doc.add("render_maps_request_schema", render_maps_schema());
    doc.add("sample_point_timeseries_request_schema", sample_point_timeseries_schema());
    doc.add("version", json::Value::string(VORLANT_VERSION));
    json::Writer w;
    w.value(doc, true);
    return std::move(w).take();
}

// Fills the catalogues from the products code. The two slug lookups are stored as functions,
// because their answer depends on the model and is asked for row by row, while the derived and
// windowed lists are copied out here once.
CapabilityCatalogs built_in_capability_catalogs() {
    CapabilityCatalogs catalogs;
    catalogs.direct_recipe_slugs = vorlant_products::direct::supported_direct_recipe_slugs;
    catalogs.derived_recipe_slugs = vorlant_products::derived::supported_derived_recipe_slugs;
    // The heavy flag travels with the slug, as it is what the document uses to split the recipes
    // into light and heavy.
    for (const auto& row : vorlant_products::derived::derived_recipe_catalogue()) {
        catalogs.derived_recipes.emplace_back(std::string(row.slug), row.heavy);
    }
    for (const auto product : vorlant_products::windowed::all_windowed_products()) {
        catalogs.windowed_products.emplace_back(vorlant_products::windowed::slug(product));
    }
    return catalogs;
}

// Catalogues and document are built anew on each call and nothing is cached. The capabilities
// command prints this same text.
std::string agent_capabilities_json_impl() { return agent_capabilities_document(built_in_capability_catalogs()); }

}  // namespace vorlant_python
