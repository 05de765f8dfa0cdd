/*
 * Turns the JSON text of a map request into a RenderMapsRequestJson and back. Reading parses the
 * text, then passes the object and a table of field names to read_optional_record, whose callback
 * gets a position in that table and stores the value through a switch. Table order and case
 * numbers therefore have to agree. An error from a step is returned in place of the request.
 * Writing does not use the table: it goes through the members directly and leaves out optional
 * ones that are unset.
 */
#include "vorlant_python/render_maps_request.hpp"

#include "record_reader.hpp"

namespace vorlant_python {

namespace {

using vorlant_base::Result;

// The position of an entry is its case number in read_field: model is 0, forecast_hour 3,
// domain_jobs 27. An entry put in the middle shifts the later ones, so the switch must be
// renumbered with it. Where an entry holds two strings, write_render_maps_request uses the first
// as its key.
constexpr OptionalField kFields[] = {
    {"model"},
    {"date_yyyymmdd", "date"},
    {"cycle_utc", "cycle"},
    {"forecast_hour", "forecastHour"},
    {"source"},
    {"region"},
    {"domain"},
    {"domains"},
    {"bounds"},
    {"out_dir", "out"},
    {"cache_dir"},
    {"use_cache"},
    {"no_cache"},
    {"source_mode"},
    {"products"},
    {"direct_recipes"},
    {"derived_recipes"},
    {"output_width", "width"},
    {"output_height", "height"},
    {"place_label_density"},
    {"direct_product_overrides"},
    {"surface_product_override"},
    {"pressure_product_override"},
    {"allow_large_heavy_domain"},
    {"windowed_products"},
    {"composites"},
    {"grid_overlays"},
    {"domain_jobs"},
    {"ensemble"},
};

constexpr OptionalField kEnsembleFields[] = {{"selector"}, {"member_index"}, {"stat"}};

Result<RenderMapsEnsembleRequestJson, json::Error> read_ensemble(const json::Value& v) {
    RenderMapsEnsembleRequestJson out;
    auto r = read_optional_record(v, "RenderMapsEnsembleRequestJson", kEnsembleFields,
                                  [&](std::size_t i, const json::Value& x) -> Result<void, json::Error> {
                                      // The numbers are positions in kEnsembleFields. The default
                                      // takes stat, position 2, so a fourth name would also land
                                      // there until it gets its own case.
                                      switch (i) {
                                          case 0: return read_optional(out.selector, x);
                                          case 1: return read_optional(out.member_index, x);
                                          default: return read_optional(out.stat, x);
                                      }
                                  });
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

// Fills the map from an object whose values must be strings. Null is refused like other
// non-objects. Entries read before a bad value stay in the map, but read_render_maps_request then
// returns the error and drops the half-filled request.
Result<void, json::Error> read_overrides(std::map<std::string, std::string>& out, const json::Value& v) {
    if (v.kind() != json::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
    out.clear();
    for (const json::Member& m : v.members()) {
        auto text = json::read<std::string>(m.value);
        if (!text) return std::unexpected(std::move(text).error());
        // Assignment, not insertion: if a key comes twice, the later value stays.
        out[m.key] = std::move(*text);
    }
    return {};
}

Result<void, json::Error> read_field(RenderMapsRequestJson& r, std::size_t i, const json::Value& v) {
    switch (i) {
        case 0: return read_optional(r.model, v);
        case 1: return read_optional(r.date_yyyymmdd, v);
        case 2: return read_optional(r.cycle_utc, v);
        case 3: return read_optional(r.forecast_hour, v);
        case 4: return read_optional(r.source, v);
        case 5: return read_optional(r.region, v);
        case 6: return read_optional(r.domain, v);
        case 7: return read_optional(r.domains, v);
        case 8: return read_optional(r.bounds, v);
        case 9: return read_optional(r.out_dir, v);
        case 10: return read_optional(r.cache_dir, v);
        case 11: return read_optional(r.use_cache, v);
        case 12: return read_optional(r.no_cache, v);
        case 13: return read_optional(r.source_mode, v);
        case 14: return read_optional(r.products, v);
        case 15: return read_optional(r.direct_recipes, v);
        case 16: return read_optional(r.derived_recipes, v);
        case 17: return read_optional(r.output_width, v);
        case 18: return read_optional(r.output_height, v);
        case 19: return read_optional(r.place_label_density, v);
        case 20: return read_overrides(r.direct_product_overrides, v);
        case 21: return read_optional(r.surface_product_override, v);
        case 22: return read_optional(r.pressure_product_override, v);
        case 23: return read_optional(r.allow_large_heavy_domain, v);
        case 24: return read_optional(r.windowed_products, v);
        case 25: return read_optional_values(r.composites, v);
        case 26: return read_optional_values(r.grid_overlays, v);
        case 27: return read_optional(r.domain_jobs, v);
        // Only position 28, ensemble, is left for this branch. Null makes it unset; an object is
        // read into a separate value first, so a failed read does not touch the member.
        default: {
            if (v.is_null()) {
                r.ensemble.reset();
                return {};
            }
            auto e = read_ensemble(v);
            if (!e) return std::unexpected(std::move(e).error());
            r.ensemble = std::move(*e);
            return {};
        }
    }
}

// An unset member gives no key at all rather than null, while a set one is written even if its
// value is false or zero.
template <class T>
void put(json::Writer& w, std::string_view key, const std::optional<T>& x) {
    if (x) w.key(key).write(*x);
}

}  // namespace

Result<RenderMapsRequestJson, json::Error> read_render_maps_request(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(std::move(v).error());
    RenderMapsRequestJson out;
    auto r = read_optional_record(*v, "RenderMapsRequestJson", kFields,
                                  [&](std::size_t i, const json::Value& x) { return read_field(out, i, x); });
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

void write_render_maps_request(json::Writer& w, const RenderMapsRequestJson& r) {
    w.begin_object();
    put(w, "model", r.model);
    put(w, "date_yyyymmdd", r.date_yyyymmdd);
    put(w, "cycle_utc", r.cycle_utc);
    put(w, "forecast_hour", r.forecast_hour);
    put(w, "source", r.source);
    put(w, "region", r.region);
    put(w, "domain", r.domain);
    put(w, "domains", r.domains);
    put(w, "bounds", r.bounds);
    put(w, "out_dir", r.out_dir);
    put(w, "cache_dir", r.cache_dir);
    put(w, "use_cache", r.use_cache);
    put(w, "no_cache", r.no_cache);
    put(w, "source_mode", r.source_mode);
    put(w, "products", r.products);
    put(w, "direct_recipes", r.direct_recipes);
    put(w, "derived_recipes", r.derived_recipes);
    put(w, "output_width", r.output_width);
    put(w, "output_height", r.output_height);
    put(w, "place_label_density", r.place_label_density);
    // This member is a plain map with no unset state, so its key is written even when the map is
    // empty. The entries come out sorted by key, as std::map holds them.
    w.key("direct_product_overrides").begin_object();
    for (const auto& [k, v] : r.direct_product_overrides) w.key(k).string(v);
    w.end_object();
    put(w, "surface_product_override", r.surface_product_override);
    put(w, "pressure_product_override", r.pressure_product_override);
    put(w, "allow_large_heavy_domain", r.allow_large_heavy_domain);
    put(w, "windowed_products", r.windowed_products);
    // Both lists hold ready JSON values, which are written one by one. The pairs carry pointers,
    // so no list is copied. An unset list is skipped, but a set and empty one gives an empty
    // array.
    for (const auto& [key, list] : {std::pair<std::string_view, const std::optional<std::vector<json::Value>>*>{
                                        "composites", &r.composites},
                                    {"grid_overlays", &r.grid_overlays}}) {
        if (!*list) continue;
        w.key(key).begin_array();
        for (const json::Value& x : **list) w.value(x);
        w.end_array();
    }
    put(w, "domain_jobs", r.domain_jobs);
    // An ensemble that is set with no member filled in still gives an empty object, which keeps it
    // distinct from an unset one.
    if (r.ensemble) {
        w.key("ensemble").begin_object();
        put(w, "selector", r.ensemble->selector);
        put(w, "member_index", r.ensemble->member_index);
        put(w, "stat", r.ensemble->stat);
        w.end_object();
    }
    w.end_object();
}

}  // namespace vorlant_python
