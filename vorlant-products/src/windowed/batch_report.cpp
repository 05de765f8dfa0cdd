// The input files of a windowed report and its JSON form.

#include <algorithm>
#include <map>

#include "vorlant_products/windowed/batch.hpp"
#include "vorlant_products/windowed/batch_json.hpp"
#include "vorlant_render/timing_json.hpp"

namespace vorlant_products::windowed {

namespace {

// Links an input kind to the list its fetches are recorded in; snapshots are found under the temp
// name and APCP under surface. The result is a reference into `timing` and lives no longer than
// that.
const std::vector<HrrrWindowedHourFetchInfo>& hour_fetches_of(WindowedInputKind kind,
                                                              const HrrrWindowedSharedTiming& timing) {
    switch (kind) {
        case WindowedInputKind::Apcp: return timing.surface_hour_fetches;
        case WindowedInputKind::Uh: return timing.uh_hour_fetches;
        case WindowedInputKind::Wind: return timing.wind_hour_fetches;
        case WindowedInputKind::Snapshot: return timing.temp_hour_fetches;
    }
    return timing.surface_hour_fetches;
}

}  // namespace

// Gathers the inputs of the whole batch, whether or not a rendered product used them;
// windowed_product_input_fetch_keys narrows them to one product.
std::vector<PublishedFetchIdentity> collect_windowed_input_fetches(const HrrrWindowedBatchReport& report) {
    // The first identity of a key is kept; the map gives byte order of keys.
    std::map<std::string, const PublishedFetchIdentity*> kept;
    // try_emplace leaves an existing entry alone, which is what keeps the first identity. The map
    // holds pointers into `report`, so an identity is copied only once, into the result.
    const auto keep = [&](const std::optional<PublishedFetchIdentity>& identity) {
        if (identity) kept.try_emplace(identity->fetch_key, &*identity);
    };
    const HrrrWindowedSharedTiming& t = report.shared_timing;
    keep(t.geometry_input_fetch);
    // The order of the lists, after the geometry, decides which identity stays when a key occurs
    // twice. It has no effect on the order of the result.
    for (const auto* list : {&t.surface_hour_fetches, &t.uh_hour_fetches, &t.wind_hour_fetches, &t.temp_hour_fetches}) {
        for (const HrrrWindowedHourFetchInfo& hour : *list) keep(hour.input_fetch);
    }
    std::vector<PublishedFetchIdentity> out;
    out.reserve(kept.size());
    for (const auto& [key, identity] : kept) out.push_back(*identity);
    return out;
}

// The keys come in the order of the fetch list, not in byte order as in
// collect_windowed_input_fetches.
std::vector<std::string> windowed_product_input_fetch_keys(const HrrrWindowedRenderedProduct& product,
                                                           const HrrrWindowedSharedTiming& timing) {
    const auto& hours = product.metadata.contributing_forecast_hours;
    std::vector<std::string> keys;
    for (const HrrrWindowedHourFetchInfo& fetch : hour_fetches_of(input_kind(product.product), timing)) {
        if (!fetch.input_fetch) continue;
        // The list is shared by the products of one input kind, so it can hold hours this product
        // did not use. For a product of F001-F024, a fetch of F030 is passed over.
        if (std::find(hours.begin(), hours.end(), fetch.hour) == hours.end()) continue;
        // Several entries may carry the same fetch key; it is reported once, at its first place.
        if (std::find(keys.begin(), keys.end(), fetch.input_fetch->fetch_key) == keys.end()) {
            keys.push_back(fetch.input_fetch->fetch_key);
        }
    }
    return keys;
}

}  // namespace vorlant_products::windowed

namespace vorlant_base::json {

using namespace vorlant_products::windowed;

namespace {

// An empty list is written as an empty array, so the key still has a value.
void hours_list(Writer& w, const std::vector<std::uint16_t>& hours) {
    w.begin_array();
    for (const std::uint16_t h : hours) w.u64(h);
    w.end_array();
}

// Each item goes through the Codec of its type, so that specialisation has to be declared before
// this is used with the type.
template <class T>
void list(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) w.write(item);
    w.end_array();
}

}  // namespace

// A product is written as its json_name string, which gives it the same spelling in the products
// and the blockers.
void Codec<HrrrWindowedProduct>::encode(Writer& w, HrrrWindowedProduct p) { w.string(json_name(p)); }

void Codec<HrrrWindowedBlocker>::encode(Writer& w, const HrrrWindowedBlocker& b) {
    w.begin_object();
    w.key("product").write(b.product);
    w.key("reason").string(b.reason);
    w.end_object();
}

void Codec<vorlant_products::hrrr::HrrrFetchRuntimeInfo>::encode(Writer& w,
                                                                 const vorlant_products::hrrr::HrrrFetchRuntimeInfo& f) {
    w.begin_object();
    w.key("planned_product").string(f.planned_product);
    w.key("fetched_product").string(f.fetched_product);
    w.key("resolved_url").string(f.resolved_url);
    w.key("requested_source").write(f.requested_source);
    w.key("resolved_source").write(f.resolved_source);
    w.end_object();
}

void Codec<HrrrWindowedHourFetchInfo>::encode(Writer& w, const HrrrWindowedHourFetchInfo& h) {
    w.begin_object();
    w.key("hour").u64(h.hour);
    w.key("planned_product").string(h.planned_product);
    w.key("fetched_product").string(h.fetched_product);
    w.key("requested_source").write(h.requested_source);
    w.key("resolved_source").write(h.resolved_source);
    w.key("resolved_url").string(h.resolved_url);
    w.key("fetch_cache_hit").boolean(h.fetch_cache_hit);
    // Without an identity the key is left out altogether, not written as null.
    if (h.input_fetch) w.key("input_fetch").write(*h.input_fetch);
    w.end_object();
}

// The keys follow the members' names as they stand: times and loaded hours under "nat", the fetch
// list under "uh".
void Codec<HrrrWindowedSharedTiming>::encode(Writer& w, const HrrrWindowedSharedTiming& t) {
    w.begin_object();
    w.key("fetch_geometry_ms").u64(t.fetch_geometry_ms);
    w.key("decode_geometry_ms").u64(t.decode_geometry_ms);
    w.key("project_ms").u64(t.project_ms);
    w.key("fetch_surface_ms").u64(t.fetch_surface_ms);
    w.key("decode_surface_ms").u64(t.decode_surface_ms);
    w.key("fetch_nat_ms").u64(t.fetch_nat_ms);
    w.key("decode_nat_ms").u64(t.decode_nat_ms);
    w.key("fetch_wind_ms").u64(t.fetch_wind_ms);
    w.key("decode_wind_ms").u64(t.decode_wind_ms);
    w.key("fetch_temp_ms").u64(t.fetch_temp_ms);
    w.key("decode_temp_ms").u64(t.decode_temp_ms);
    w.key("compute_products_ms").u64(t.compute_products_ms);
    w.key("geometry_fetch_cache_hit").boolean(t.geometry_fetch_cache_hit);
    w.key("geometry_decode_cache_hit").boolean(t.geometry_decode_cache_hit);
    // key() writes the key and returns the writer, so the key is out before hours_list opens its
    // array.
    hours_list(w.key("surface_hours_loaded"), t.surface_hours_loaded);
    hours_list(w.key("nat_hours_loaded"), t.nat_hours_loaded);
    hours_list(w.key("wind_hours_loaded"), t.wind_hours_loaded);
    hours_list(w.key("temp_hours_loaded"), t.temp_hours_loaded);
    // The key is written before the test, so both branches must write exactly one value. An absent
    // geometry_fetch is thus null, while an absent geometry_input_fetch below leaves no key; a
    // reader has to handle both forms.
    w.key("geometry_fetch");
    if (t.geometry_fetch) {
        w.write(*t.geometry_fetch);
    } else {
        w.null();
    }
    if (t.geometry_input_fetch) w.key("geometry_input_fetch").write(*t.geometry_input_fetch);
    list(w.key("surface_hour_fetches"), t.surface_hour_fetches);
    list(w.key("uh_hour_fetches"), t.uh_hour_fetches);
    list(w.key("wind_hour_fetches"), t.wind_hour_fetches);
    list(w.key("temp_hour_fetches"), t.temp_hour_fetches);
    w.end_object();
}

void Codec<HrrrWindowedRenderedProduct>::encode(Writer& w, const HrrrWindowedRenderedProduct& p) {
    w.begin_object();
    w.key("product").write(p.product);
    // native() gives the path as it is stored, with no conversion of its separators.
    w.key("output_path").string(p.output_path.native());
    w.key("title").string(p.title);
    // Empty notes leave out the key, unlike the report's products and blockers, which are written
    // as empty arrays.
    if (!p.notes.empty()) {
        w.key("notes").begin_array();
        for (const auto& n : p.notes) w.string(n);
        w.end_array();
    }
    // The timing and metadata objects are written in place, without a Codec of their own, so each
    // needs its own end_object before the next key of the product.
    w.key("timing").begin_object();
    w.key("compute_ms").u64(p.timing.compute_ms);
    w.key("render_ms").u64(p.timing.render_ms);
    w.key("total_ms").u64(p.timing.total_ms);
    if (p.timing.image) w.key("image_timing").write(*p.timing.image);
    w.end_object();
    w.key("metadata").begin_object();
    w.key("strategy").string(p.metadata.strategy);
    hours_list(w.key("contributing_forecast_hours"), p.metadata.contributing_forecast_hours);
    // Null stands for a product without a fixed window length; compute_10m_wind, for one, sets
    // none for the run maximum.
    w.key("window_hours");
    if (p.metadata.window_hours) {
        w.u64(*p.metadata.window_hours);
    } else {
        w.null();
    }
    w.end_object();
    w.end_object();
}

// The shared timing, products and blockers are written by the codecs above, so a key added to one
// of those appears in the report without a change here. The order of the calls is the order of the
// keys in the output.
void Codec<HrrrWindowedBatchReport>::encode(Writer& w, const HrrrWindowedBatchReport& r) {
    w.begin_object();
    w.key("model").write(r.model);
    w.key("date_yyyymmdd").string(r.date_yyyymmdd);
    w.key("cycle_utc").u64(r.cycle_utc);
    w.key("forecast_hour").u64(r.forecast_hour);
    w.key("source").write(r.source);
    w.key("domain").write(r.domain);
    w.key("shared_timing").write(r.shared_timing);
    list(w.key("products"), r.products);
    list(w.key("blockers"), r.blockers);
    w.key("total_ms").u64(r.total_ms);
    w.end_object();
}

}  // namespace vorlant_base::json
