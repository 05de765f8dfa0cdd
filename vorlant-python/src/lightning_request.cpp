/*
 * Turns a JSON request for a lightning map into a rendered map and a JSON report of it. The reader
 * fills a record whose fields may be absent, the impl function replaces absent fields with
 * defaults and resolves the map area, and the writer serialises what the renderer reports.
 * Failures travel as values: JSON errors from reading and writing, a PyErrorValue from the impl,
 * which the module wrapper raises. Nothing here touches a Python object directly, and the wrapper
 * runs the impl without the interpreter lock.
 */
#include "vorlant_python/lightning_request.hpp"

#include <fmt/format.h>

#include "record_reader.hpp"
#include "vorlant_products/lightning/map.hpp"
#include "vorlant_products/satellite/goes.hpp"
#include "vorlant_python/defaults.hpp"
#include "vorlant_python/domains.hpp"
#include "vorlant_python/json_errors.hpp"

namespace vorlant_python {

namespace {

namespace fs = std::filesystem;
namespace lightning = vorlant_products::lightning;
using vorlant_base::fail;
using vorlant_base::Result;

// The position of an entry is the index that the switch in read_render_glm_lightning_request
// receives, so the two must change together. For example "width" is entry 5 and case 5 fills
// r.width.
constexpr OptionalField kLightningFields[] = {
    {"domain"}, {"bounds"}, {"label"}, {"data_dir"}, {"out_dir", "out"},
    {"width"},  {"height"}, {"max_age_min"}, {"high_speed_png"},
};

// Writes a value only, so the caller must have written the key first. A missing time becomes null
// and its key stays in the document.
void write_time(json::Writer& w, const std::optional<lightning::UtcTime>& t) {
    if (t) w.string(vorlant_products::satellite::rfc3339(*t));
    else w.null();
}

}  // namespace

Result<RenderGlmLightningRequestJson, json::Error> read_render_glm_lightning_request(std::string_view text) {
    using R = RenderGlmLightningRequestJson;
    return read_optional_record_text<R>(text, "RenderGlmLightningRequestJson", kLightningFields,
                                        [](R& r, std::size_t i, const json::Value& x) -> Result<void, json::Error> {
                                            switch (i) {
                                                case 0: return read_optional(r.domain, x);
                                                case 1: return read_optional(r.bounds, x);
                                                case 2: return read_optional(r.label, x);
                                                case 3: return read_optional(r.data_dir, x);
                                                case 4: return read_optional(r.out_dir, x);
                                                case 5: return read_optional(r.width, x);
                                                case 6: return read_optional(r.height, x);
                                                case 7: return read_optional(r.max_age_min, x);
                                                // Index 8, the last entry of the table. A tenth
                                                // entry without its own case would also land here
                                                // and overwrite high_speed_png.
                                                default: return read_optional(r.high_speed_png, x);
                                            }
                                        });
}

Result<std::string, json::Error> write_glm_lightning_report(const lightning::GlmLightningRenderReport& report) {
    for (const fs::path* p : {&report.png_path, &report.data_json_path, &report.data_dir}) {
        // Paths are checked before the writer starts, so a bad one ends in an error and no partial
        // document. They are not replaced by a lossy form in the report, because such a text would
        // no longer name the file; the lossy form serves the error message.
        if (!is_valid_utf8(p->native())) {
            return fail(json::Error{fmt::format("path is not valid UTF-8: {}", lossy_utf8(p->native())), std::nullopt});
        }
    }
    json::Writer w;
    w.begin_object();
    w.key("ok").boolean(true);
    // Unlike the paths, the slug and the label are for display, so they go through lossy_utf8 and
    // cannot fail the report.
    w.key("domain").string(lossy_utf8(report.domain));
    w.key("domain_label").string(lossy_utf8(report.domain_label));
    w.key("bounds").begin_array();
    for (const double b : report.bounds) w.f64(b);
    w.end_array();
    w.key("png_path").string(report.png_path.native());
    w.key("data_json_path").string(report.data_json_path.native());
    w.key("flash_count_total").u64(report.flash_count_total);
    w.key("flash_count_in_domain").u64(report.flash_count_in_domain);
    w.key("flash_count_drawn").u64(report.flash_count_drawn);
    w.key("n_files").u64(report.n_files);
    w.key("time_window").begin_object();
    w.key("first");
    write_time(w, report.time_window.first);
    w.key("last");
    write_time(w, report.time_window.last);
    w.end_object();
    w.key("data_dir").string(report.data_dir.native());
    w.key("timing").begin_object();
    w.key("ingest_ms").u64(report.timing.ingest_ms);
    w.key("render_request_ms").u64(report.timing.render_request_ms);
    w.key("render_ms").u64(report.timing.render_ms);
    w.key("write_json_ms").u64(report.timing.write_json_ms);
    w.key("total_ms").u64(report.timing.total_ms);
    w.end_object();
    w.end_object();
    return std::move(w).take();
}

Result<std::string, PyErrorValue> render_glm_lightning_json_impl(RenderGlmLightningRequestJson r) {
    // Explicit bounds win over a named domain: the name then merely labels the area, "custom" when
    // absent. Without bounds the name is looked up, "california" when absent.
    const DomainSpec domain =
        r.bounds ? VORLANT_TRY(bounds_domain(r.domain ? std::string_view(*r.domain) : std::string_view("custom"),
                                             *r.bounds))
                 : VORLANT_TRY(resolve_named_domain(r.domain ? std::string_view(*r.domain)
                                                             : std::string_view("california")));
    lightning::GlmLightningRenderRequest request;
    request.data_dir = r.data_dir ? fs::path(*r.data_dir) : lightning::default_glm_data_dir();
    request.domain = domain.slug;
    // Presence decides, not content: an empty label in the request is used as it stands.
    request.domain_label = r.label ? *r.label : domain_label_for_slug(domain.slug);
    request.out_dir = r.out_dir ? fs::path(*r.out_dir) : fs::path("vorlant_outputs");
    request.bounds = domain.bounds;
    request.max_age_min = r.max_age_min.value_or(30.0);
    request.width = r.width.value_or(1500);
    request.height = r.height.value_or(1300);
    // The request field takes a number, so true becomes 1, while false and an absent value both
    // become 0.
    request.high_speed_png = r.high_speed_png.value_or(false) ? 1 : 0;
    auto report = lightning::render_glm_lightning_map(request);
    if (!report) return fail(PyErrorValue::runtime_error(report.error().message()));
    auto text = write_glm_lightning_report(*report);
    // The map has already been rendered here; an unwritable report still makes the whole call
    // fail.
    if (!text) return fail(json_error_to_runtime_error(text.error()));
    return std::move(*text);
}

}  // namespace vorlant_python
