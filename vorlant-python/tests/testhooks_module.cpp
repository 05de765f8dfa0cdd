// `_vorlant_testhooks`: a test-only extension module that exposes the
// argument layer and the JSON layer to pytest, so that their texts can be
// compared with the interpreter's own and with Python's json module.

#include <cstring>
#include <stdexcept>

#include <bit>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlant_base/json.hpp"
#include "vorlant_python/capabilities.hpp"
#include "vorlant_python/cli.hpp"
#include "vorlant_python/defaults.hpp"
#include "vorlant_python/domains.hpp"
#include "vorlant_python/interp.hpp"
#include "vorlant_python/render_maps.hpp"
#include "vorlant_python/render_maps_request.hpp"
#include "vorlant_python/satellite_requests.hpp"
#include "vorlant_products/satellite/batch_runner.hpp"
#include "vorlant_python/wrf_render/render.hpp"

namespace {

using namespace vorlant_python;

// The order of the rows is the contract: argument_probe reads each value back by its index here,
// so a row inserted in the middle shifts the indices after it. A third field of false marks an
// argument that may be left out, and a fourth of true one that is passed by keyword only, as the
// signature text in kFunctions shows after its `*`.
constexpr Param kProbeParams[] = {
    {"model", ParamKind::Str},
    {"date", ParamKind::Str},
    {"hour", ParamKind::U8},
    {"forecast_hour", ParamKind::U16},
    {"product", ParamKind::Str, false},
    {"limit", ParamKind::U64, false},
    {"flag", ParamKind::Bool, false, true, false},
    {"patterns", ParamKind::StrList, false, true},
    {"spec", ParamKind::Object, false, true},
};
constexpr Signature kProbe{"argument_probe", kProbeParams};

// Returns the taken arguments as a dict; absent optional ones are left out.
PyObject* argument_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The lambda names its return type because its branches return both nullptr and a PyObject*,
    // which could not be deduced together. A null return means that a Python exception is already
    // set.
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kProbe, args, nargs, kwnames);
        if (!taken) return nullptr;
        PyObject* out = PyDict_New();
        // Takes over the reference to `value`: the dict takes one of its own, so this one is
        // released whether or not the insertion worked. A null value is a conversion that failed,
        // and it turns into false, so calls can be chained without a check in between.
        const auto put = [&](const char* key, PyObject* value) {
            if (!value) return false;
            const int rc = PyDict_SetItemString(out, key, value);
            Py_DECREF(value);
            return rc == 0;
        };
        // The && chain stops at the first failure, so no later value is built while a Python
        // exception is pending.
        bool ok = put("model", to_py_str(taken->str(0))) && put("date", to_py_str(taken->str(1))) &&
                  put("hour", PyLong_FromUnsignedLongLong(taken->uint(2))) &&
                  put("forecast_hour", PyLong_FromUnsignedLongLong(taken->uint(3)));
        if (ok && taken->has(4)) ok = put("product", to_py_str(taken->str(4)));
        if (ok && taken->has(5)) ok = put("limit", PyLong_FromUnsignedLongLong(taken->uint(5)));
        // Unlike the other optional arguments, the flag is put in the dict even when it was not
        // given, as False from the default passed here.
        if (ok) ok = put("flag", PyBool_FromLong(taken->flag(6, false)));
        if (ok && taken->has(7)) {
            PyObject* list = PyList_New(0);
            for (const std::string& s : taken->list(7)) {
                // PyList_Append takes its own reference, so the item is released after it in
                // either case; Py_XDECREF also accepts the null of a failed conversion.
                PyObject* item = to_py_str(s);
                if (!item || PyList_Append(list, item) < 0) ok = false;
                Py_XDECREF(item);
            }
            ok = ok && put("patterns", list);
        }
        // `put` gives up one reference, so a new one is made for it and the count of the caller's
        // object stays balanced.
        if (ok && taken->has(8)) ok = put("spec", Py_NewRef(taken->object(8)));
        // A dict that is only partly filled is never handed out: it is dropped, and the pending
        // exception tells the caller why.
        if (!ok) {
            Py_DECREF(out);
            return nullptr;
        }
        return out;
    });
}

constexpr Param kSingleParams[] = {{"request_json", ParamKind::Str}};
constexpr Signature kSingle{"single", kSingleParams};

// With a single required string, this shows the messages for a signature of one argument, and the
// returned text shows what a string looks like after the trip to C++ and back.
PyObject* single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kSingle, args, nargs, kwnames);
        if (!taken) return nullptr;
        return to_py_str(taken->str(0));
    });
}

constexpr Param kPanicParams[] = {{"message", ParamKind::Str}, {"release_lock", ParamKind::Bool, false, false, false}};
constexpr Signature kPanic{"panic", kPanicParams};

// Throws on both paths once the arguments are accepted; `release_lock` only chooses whether the
// interpreter lock is held at that moment. Bad arguments are still reported as ordinary argument
// errors, since they are checked first.
PyObject* panic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kPanic, args, nargs, kwnames);
        if (!taken) return nullptr;
        // Copied out before the lock can be released, so that the throw below works on a plain C++
        // string.
        const std::string message = taken->str(0);
        if (taken->flag(1, false)) {
            // Lives only inside this block: the unwinding destroys it, so the lock is held again
            // before the exception leaves the lambda and reaches `guarded`, where Python's error
            // state can be set.
            ReleasedLock unlocked;
            throw std::runtime_error(message);
        }
        throw std::runtime_error(message);
    });
}

// The command line's exit with a command that throws `message`: the code it
// returns, having written its line on standard error.
constexpr Param kCliPanicParams[] = {{"message", ParamKind::Str}};
constexpr Signature kCliPanic{"cli_panic", kCliPanicParams};

PyObject* cli_panic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kCliPanic, args, nargs, kwnames);
        if (!taken) return nullptr;
        const std::string message = taken->str(0);
        // Fixed words are enough, because the command below ignores its arguments and throws at
        // once.
        const std::vector<std::string> argv{"vorlant", "render-maps"};
        // The return type has to be written out: the body only throws, so it would be deduced as
        // void and would not fit a command that yields a CliResult. The exception is meant to end
        // inside cli_exit_code, which gives back a number, and not in `guarded`.
        return PyLong_FromLong(cli_exit_code(argv, [&](std::span<const std::string>) -> CliResult {
            throw std::runtime_error(message);
        }));
    });
}

// Errors made without the lock are carried as values and raised after it is
// taken back.
constexpr Param kCarryParams[] = {{"kind", ParamKind::Str}, {"text", ParamKind::Str}};
constexpr Signature kCarry{"carried_error", kCarryParams};

PyObject* carried_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kCarry, args, nargs, kwnames);
        if (!taken) return nullptr;
        // Declared outside the block below so that it outlives the released lock. Each of the
        // three branches fills it, so the dereference at the end has a value.
        std::optional<PyErrorValue> error;
        {
            ReleasedLock unlocked;
            const std::string& kind = taken->str(0);
            // Two kinds are recognised by name and every other text, misspelt ones included, gives
            // a TypeError; an unknown kind is not refused.
            if (kind == "value") error = PyErrorValue::value_error(taken->str(1));
            else if (kind == "runtime") error = PyErrorValue::runtime_error(taken->str(1));
            else error = PyErrorValue::type_error(taken->str(1));
        }
        // Setting a Python exception needs the interpreter lock, which the end of the block above
        // has taken back. Moving this call into that block would touch the error state without the
        // lock.
        return raise(*error);
    });
}

constexpr Param kJsonParams[] = {{"text", ParamKind::Str}, {"sort_keys", ParamKind::Bool, false, false, false}};
constexpr Signature kJson{"json_pretty", kJsonParams};

// Reads a JSON text with the system's reader and writes it back pretty.
PyObject* json_pretty(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kJson, args, nargs, kwnames);
        if (!taken) return nullptr;
        auto value = vorlant_base::json::parse(taken->str(0));
        // The reader's own message becomes the text of the ValueError unchanged, so a test can
        // compare it word for word.
        if (!value) return raise(PyErrorValue::value_error(value.error().to_string()));
        vorlant_base::json::Writer w;
        // The second argument is the sort switch; without it the caller gets the keys unsorted.
        w.value(*value, taken->flag(1, false));
        return to_py_str(w.text());
    });
}

// The front door's pure pieces, one operation per name; results as JSON
// texts, failures as ValueError with the piece's own message.
constexpr Param kFrontDoorParams[] = {
    {"op", ParamKind::Str}, {"text", ParamKind::Str}, {"extra", ParamKind::StrList, false}};
constexpr Signature kFrontDoor{"front_door", kFrontDoorParams};

// The bit pattern as 16 hex digits, so that tests compare doubles exactly and not through a
// decimal rounding. 1.0 gives 3ff0000000000000, and -0.0 gives 8000000000000000 where 0.0 gives
// sixteen zeros, a difference that an ordinary comparison would hide.
std::string bits_of(double d) { return fmt::format("{:016x}", std::bit_cast<std::uint64_t>(d)); }

// Writes {"slug":...,"bounds":[...]} with the bounds in the order in which the spec stores them.
// The writer is moved from at the end, so it cannot be used after that.
std::string domain_text(const DomainSpec& d) {
    vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
    w.begin_object().key("slug").string(d.slug).key("bounds").begin_array();
    for (double b : d.bounds) w.f64(b);
    w.end_array().end_object();
    return std::move(w).take();
}

// Chooses the operation by comparing `op` with one name after another. A value is JSON text, an
// unexpected one is a message that front_door raises. `extra` matters to few operations:
// render_maps_cli takes its command-line words from it and ignores `text`, bounds_domain takes its
// numbers from it, and the two hour parsers take an option name.
vorlant_base::Result<std::string, std::string> front_door_op(const std::string& op, const std::string& text,
                                                             const std::vector<std::string>& extra) {
    namespace json = vorlant_base::json;
    // Makes a bare string into a JSON string, with its quotes and escapes, so that operations with
    // a plain text result still return valid JSON.
    const auto quoted = [](std::string_view s) {
        std::string out;
        json::append_quoted(out, s);
        return out;
    };
    // Both ways in fill the same record type and leave through the same writer, so a test can
    // check that a command line and a JSON request mean the same by comparing two texts.
    if (op == "render_maps_request" || op == "render_maps_cli") {
        RenderMapsRequestJson record;
        if (op == "render_maps_request") {
            auto r = read_render_maps_request(text);
            // The prefix is added here for JSON input only; the command-line reader's message
            // below is passed on as it is.
            if (!r) return std::unexpected("Invalid render-maps request: " + r.error().to_string());
            record = std::move(*r);
        } else {
            auto r = render_maps_request_from_cli(extra);
            if (!r) return std::unexpected(r.error());
            record = std::move(*r);
        }
        json::Writer w(json::Style::Compact);
        write_render_maps_request(w, record);
        return std::move(w).take();
    }
    if (op == "render_maps_plan" || op == "windowed_product") {
        // The resolved plan, or "{exception type}: {text}" as the refusal.
        const auto refusal = [](const PyErrorValue& e) { return fmt::format("{}: {}", type_name(e.type), e.text); };
        // Returns the slug of the product that was parsed, not the text that came in, so the
        // result shows which product the text was taken for.
        if (op == "windowed_product") {
            auto p = parse_windowed_product(text);
            if (!p) return std::unexpected(refusal(p.error()));
            return quoted(vorlant_products::windowed::slug(*p));
        }
        auto r = read_render_maps_request(text);
        if (!r) return std::unexpected("Invalid render-maps request: " + r.error().to_string());
        // The request is moved into the resolver, so `r` is spent after this line and the document
        // below is built from the plan alone.
        auto plan = resolve_render_maps_request(std::move(*r));
        if (!plan) return std::unexpected(refusal(plan.error()));
        const RenderMapsHourRequest& h = plan->hour_request;
        // Generic because the lists hold different string types, among them the string_views
        // gathered for the windowed products; the explicit std::string makes an owned copy from
        // either.
        const auto slugs = [](const auto& list) {
            json::Value out = json::Value::array();
            for (const auto& s : list) out.push(json::Value::string(std::string(s)));
            return out;
        };
        json::Value doc = json::Value::object();
        doc.add("model", json::Value::string(std::string(h.model.slug())));
        doc.add("source", json::Value::string(std::string(h.source.slug())));
        doc.add("date_yyyymmdd", json::Value::string(h.date_yyyymmdd));
        // Tests whether a cycle is present, not its value: cycle 0 is written as 0, and null is
        // kept for a request without one. `domain_jobs` below follows the same rule.
        doc.add("cycle_utc", h.cycle_utc ? json::Value::number_u64(*h.cycle_utc) : json::Value::null());
        doc.add("forecast_hour", json::Value::number_u64(h.forecast_hour));
        json::Value domains = json::Value::array();
        for (const DomainSpec& d : h.domains) domains.push(json::Value::string(d.slug));
        doc.add("domains", std::move(domains));
        // A native path is a run of bytes that need not be valid UTF-8, while JSON text must be,
        // so both paths go through the lossy conversion.
        doc.add("out_dir", json::Value::string(lossy_utf8(h.out_dir.native())));
        doc.add("cache_root", json::Value::string(lossy_utf8(h.cache_root.native())));
        doc.add("use_cache", json::Value::boolean(h.use_cache));
        doc.add("source_mode", json::Value::string(std::string(vorlant_products::derived::slug(h.source_mode))));
        doc.add("direct", slugs(h.products.direct_recipe_slugs));
        doc.add("derived", slugs(h.products.derived_recipe_slugs));
        std::vector<std::string_view> windowed;
        for (const auto p : h.products.windowed_products) windowed.push_back(vorlant_products::windowed::slug(p));
        doc.add("windowed", slugs(windowed));
        doc.add("heavy", slugs(plan->heavy_derived_recipes));
        json::Value overrides = json::Value::object();
        for (const auto& [k, v] : h.direct_product_overrides) overrides.add(k, json::Value::string(v));
        doc.add("overrides", std::move(overrides));
        const auto opt_text = [](const std::optional<std::string>& t) {
            return t ? json::Value::string(*t) : json::Value::null();
        };
        doc.add("surface_override", opt_text(h.surface_product_override));
        doc.add("pressure_override", opt_text(h.pressure_product_override));
        // Indexed by the enumerator's numeric value, so the names must stay in the order of the
        // enum, and a new enumerator needs its name here before a plan can carry it.
        constexpr const char* kDensity[] = {"none", "major", "major-and-aux", "dense"};
        doc.add("density", json::Value::string(kDensity[static_cast<int>(plan->place_label_density)]));
        // The hour request's own label setting, written apart from the plan's density above so
        // that a test sees both; null means that the hour request carries no label settings at
        // all.
        doc.add("place_labels", h.place_labels ? json::Value::string(kDensity[static_cast<int>(h.place_labels->density)])
                                               : json::Value::null());
        // The document has no key for the allow-list, so a plan that carries one fails the whole
        // operation and does not lose it silently.
        if (h.place_labels && !h.place_labels->place_slugs.empty()) return std::unexpected("allow-list not empty");
        json::Value ensemble = json::Value::null();
        if (h.ensemble) {
            using Selector = vorlant_io::earth2_archive::Earth2EnsembleSelector;
            // A chosen member 3 becomes "member 3"; any other kind of selector is written as "stat
            // " and the suffix of its statistic. Without a selector the value stays null.
            ensemble = h.ensemble->kind == Selector::Member
                           ? json::Value::string(fmt::format("member {}", h.ensemble->member))
                           : json::Value::string("stat " + h.ensemble->statistic.aggregate_suffix());
        }
        doc.add("ensemble", std::move(ensemble));
        doc.add("width", json::Value::number_u64(h.output_width));
        doc.add("height", json::Value::number_u64(h.output_height));
        doc.add("allow_large_heavy_domain", json::Value::boolean(h.allow_large_heavy_domain));
        // Written as the enumerator's number, so reordering that enum changes what the tests see.
        doc.add("png_encoding", json::Value::number_u64(static_cast<std::uint64_t>(h.png_encoding)));
        doc.add("domain_jobs", h.domain_jobs ? json::Value::number_u64(*h.domain_jobs) : json::Value::null());
        // Only the presence of custom points is reported, not their contents.
        doc.add("custom_poi", json::Value::boolean(h.custom_poi.has_value()));
        json::Writer w(json::Style::Compact);
        w.value(doc, false);
        return std::move(w).take();
    }
    if (op == "capabilities") {
        // The product families' lists come from the test, as JSON.
        auto spec = json::parse(text);
        if (!spec) return std::unexpected(spec.error().to_string());
        // Makes a lookup function for one product family from the test's JSON. The parsed document
        // is copied into the closure, and again into the function it returns, so the lookups own
        // their data and do not depend on `spec` staying alive. With {"direct":{"m":["a","b"]}},
        // the function for "direct" gives a and b for the model whose slug is m, and an empty list
        // for every other model.
        const auto per_model = [spec = *spec](const char* key) {
            return [spec, key](vorlant_core::ModelId model) {
                std::vector<std::string> out;
                if (const json::Value* lists = spec.find(key)) {
                    if (const json::Value* list = lists->find(model.slug())) {
                        for (const json::Value& item : list->items()) out.push_back(item.text());
                    }
                }
                return out;
            };
        };
        // The first two members are lookups by model; the last two start empty and are filled from
        // the JSON below.
        CapabilityCatalogs catalogs{per_model("direct"), per_model("derived"), {}, {}};
        // Each row is an array of two: a text first, then a boolean.
        for (const json::Value& row : spec->find("derived_recipes")->items()) {
            catalogs.derived_recipes.emplace_back(row.items()[0].text(), row.items()[1].as_bool());
        }
        for (const json::Value& item : spec->find("windowed")->items()) catalogs.windowed_products.push_back(item.text());
        return agent_capabilities_document(catalogs);
    }
    if (op == "normalize_slug") return quoted(normalize_slug(text));
    if (op == "domain_label") return quoted(domain_label_for_slug(text));
    if (op == "resolve_named_domain" || op == "bounds_domain") {
        // Declared ahead of the branches so that both operations share one error path and one
        // output form.
        vorlant_base::Result<DomainSpec, PyErrorValue> d;
        if (op == "resolve_named_domain") {
            d = resolve_named_domain(text);
        } else {
            std::vector<double> bounds;
            // `extra` is a list of strings, so the bounds arrive as text. strtod also reads "nan"
            // and "inf", which lets a test send bounds that are not finite, something that JSON
            // numbers cannot express. It reports no failure here: a text that is no number reads
            // as 0.
            for (const std::string& b : extra) bounds.push_back(std::strtod(b.c_str(), nullptr));
            d = bounds_domain(text, bounds);
        }
        // Only the message is passed on; the exception type is left out, unlike in the refusals of
        // render_maps_plan.
        if (!d) return std::unexpected(d.error().text);
        return domain_text(*d);
    }
    // The values 1.0 and 2.0 give ["3ff0000000000000","4000000000000000"]. The patterns are quoted
    // because they are hex digits, not JSON numbers; an empty list gives [].
    const auto bits_list = [&](const std::vector<double>& xs) {
        std::string out = "[";
        for (std::size_t i = 0; i < xs.size(); ++i) out += fmt::format("{}\"{}\"", i ? "," : "", bits_of(xs[i]));
        return out + "]";
    };
    // Hours are whole numbers, so they are written as plain JSON numbers: [0,3,6], or [] for none.
    const auto hour_list = [](const std::vector<std::uint16_t>& xs) { return fmt::format("[{}]", fmt::join(xs, ",")); };
    if (op == "parse_f64") {
        auto v = parse_f64_text(text);
        if (!v) return std::unexpected(v.error());
        return quoted(bits_of(*v));
    }
    // One parser serves four widths, each row giving the largest value of its type, such as 255
    // for parse_u8. The first row spells out its pair type because the element type is deduced
    // from it; the others can then be bare braces.
    for (const auto& [name, max] : {std::pair<std::string_view, std::uint64_t>{"parse_u8", 0xFF}, {"parse_u16", 0xFFFF},
                                    {"parse_u32", 0xFFFFFFFF}, {"parse_u64", ~std::uint64_t{0}}}) {
        if (op != name) continue;
        auto v = parse_unsigned_text(text, max);
        if (!v) return std::unexpected(v.error());
        return std::to_string(*v);
    }
    if (op == "parse_comma_f64s") {
        auto v = parse_comma_f64s(text);
        if (!v) return std::unexpected(v.error());
        return bits_list(*v);
    }
    if (op == "parse_hour_ranges" || op == "parse_comma_u16s") {
        // The option name handed to the parser. A test can put another one first in `extra`;
        // without it the name is --hours.
        const std::string name = extra.empty() ? "--hours" : extra.front();
        auto v = op == "parse_hour_ranges" ? parse_hour_ranges(text, name) : parse_comma_u16s(text, name);
        if (!v) return std::unexpected(v.error());
        return hour_list(*v);
    }
    // Reached only when no name matched, so a misspelt operation fails loudly and is not taken for
    // an empty result.
    return std::unexpected("unknown operation " + op);
}

PyObject* front_door(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kFrontDoor, args, nargs, kwnames);
        if (!taken) return nullptr;
        // An argument that was left out becomes an empty list, so the operations need not tell the
        // two apart.
        const std::vector<std::string> extra = taken->has(2) ? taken->list(2) : std::vector<std::string>{};
        auto out = front_door_op(taken->str(0), taken->str(1), extra);
        // Every failure is raised as a ValueError, whatever its type was inside. Where the type
        // matters, the operation has already written it into the message.
        if (!out) return raise(PyErrorValue::value_error(out.error()));
        return to_py_str(*out);
    });
}

// Pixels of one or two RGBA images as bytes, one row.
std::optional<vorlant_render::RgbaImage> image_of(PyObject* bytes) {
    // A pixel is four bytes: 12 bytes make an image 3 wide and 1 high, while 10 bytes are refused.
    // Empty bytes pass the check and give a width of 0. The Python error is set here, so callers
    // only have to return nullptr.
    if (!PyBytes_Check(bytes) || PyBytes_GET_SIZE(bytes) % 4 != 0) {
        PyErr_SetString(PyExc_TypeError, "expected bytes of RGBA pixels");
        return std::nullopt;
    }
    const auto n = static_cast<std::uint32_t>(PyBytes_GET_SIZE(bytes) / 4);
    vorlant_render::RgbaImage image(n, 1);
    // The pixels are copied, so the in-place work of the callers does not reach the immutable
    // bytes object that Python handed in.
    std::memcpy(image.bytes().data(), PyBytes_AS_STRING(bytes), image.bytes().size());
    return image;
}

// Python makes its own copy of the buffer, so the result stays valid after the image is destroyed.
PyObject* bytes_of(const vorlant_render::RgbaImage& image) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image.bytes().data()),
                                     static_cast<Py_ssize_t>(image.bytes().size()));
}

constexpr Param kCompositeParams[] = {{"destination", ParamKind::Object}, {"source", ParamKind::Object}};
constexpr Signature kComposite{"composite_pixels", kCompositeParams};

// The projected map's compositing of one row of source pixels over one row
// of destination pixels.
PyObject* composite_pixels(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kComposite, args, nargs, kwnames);
        if (!taken) return nullptr;
        auto dst = image_of(taken->object(0));
        auto src = image_of(taken->object(1));
        // Both conversions have run by now; if either failed, its exception is pending and nothing
        // is composited.
        if (!dst || !src) return nullptr;
        // Works in place on the destination, which is therefore the image that is returned.
        vorlant_python::wrf_render::render::alpha_composite(*dst, *src);
        return bytes_of(*dst);
    });
}

constexpr Param kStripParams[] = {{"pixels", ParamKind::Object}};
constexpr Signature kStrip{"strip_background", kStripParams};

PyObject* strip_background(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kStrip, args, nargs, kwnames);
        if (!taken) return nullptr;
        auto image = image_of(taken->object(0));
        if (!image) return nullptr;
        // Changes the image in place, so the returned bytes have the same layout as the input and
        // can be compared pixel by pixel.
        vorlant_python::wrf_render::render::strip_overlay_background(*image);
        return bytes_of(*image);
    });
}

// The batch request handed to the runner, as one JSON object.
void write_handed(vorlant_base::json::Writer& handed, const vorlant_products::satellite::GoesSatelliteBatchRequest& q) {
        // Writes into the caller's writer, which is empty until then. Both satellite hooks rely on
        // that: text in the writer is their only sign that the runner was reached.
        handed.begin_object();
        handed.key("satellite").string(q.satellite).key("abi_product").string(q.abi_product);
        handed.key("sector");
        // An absent sector is written as null and the key is kept, so the object has the same keys
        // for every request; `skip_scan_id` is treated alike.
        if (q.sector) handed.string(*q.sector);
        else handed.null();
        handed.key("domain").string(q.domain).key("label").string(q.label).key("bounds").begin_array();
        for (double b : q.bounds) handed.f64(b);
        handed.end_array();
        handed.key("out_dir").string(q.out_dir.native()).key("cache_dir").string(q.cache_dir.native());
        handed.key("products").begin_array();
        for (const auto& p : q.products) handed.string(p);
        handed.end_array();
        handed.key("skip_scan_id");
        if (q.skip_scan_id) handed.string(*q.skip_scan_id);
        else handed.null();
        handed.key("use_cache").boolean(q.use_cache).key("download_glm").boolean(q.download_glm);
        handed.key("width").u64(q.width).key("height").u64(q.height);
        handed.key("scan_lookback_hours").u64(q.scan_lookback_hours);
        handed.key("discovery_retries").u64(q.discovery_retries).key("retry_sleep_ms").u64(q.retry_sleep_ms);
        handed.key("glm_fetch_count").u64(q.glm_fetch_count).key("glm_lookback_hours").u64(q.glm_lookback_hours);
        handed.key("glm_max_age_min").f64(q.glm_max_age_min).key("png_compression").u64(q.png_compression);
        handed.key("auto_bounds").boolean(q.auto_bounds);
        handed.key("allow_high_resolution_full_disk").boolean(q.allow_high_resolution_full_disk);
        handed.key("sequence_count").u64(q.sequence_count).key("sequence_gif").boolean(q.sequence_gif);
        handed.key("sequence_gif_delay_ms").u64(q.sequence_gif_delay_ms);
        handed.end_object();
}

// The satellite request on the batch runner with a stand-in product renderer
// (it writes a small file and describes it) and a clock stopped at `now_utc`:
// {"request": the batch request handed over, "result": text or null,
//  "error": [type, text] or null}.
constexpr Param kSatelliteParams[] = {{"request_json", ParamKind::Str}, {"now_utc", ParamKind::Str}};
constexpr Signature kSatellite{"satellite_batch_recorded", kSatelliteParams};

PyObject* satellite_batch_recorded(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    namespace sat = vorlant_products::satellite;
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kSatellite, args, nargs, kwnames);
        if (!taken) return nullptr;
        auto record = read_render_goes_satellite_request(taken->str(0));
        // A request that cannot be read, or a bad time below, is raised at once. Only failures
        // after this point are returned in the "error" field.
        if (!record) return raise(PyErrorValue::value_error(record.error().to_string()));
        auto now = parse_rfc3339_utc(taken->str(1));
        if (!now) return raise(PyErrorValue::value_error(now.error()));
        vorlant_base::json::Writer handed(vorlant_base::json::Style::Compact);
        sat::batch::BatchServices services;
        // The time is copied into the closure and never advances, so whatever the runner derives
        // from the clock is the same on each run.
        services.clock.now = [t = *now] { return t; };
        // Pauses return at once, so waiting between retries costs a test no time.
        services.clock.pause = [](std::chrono::milliseconds) {};
        // Captures nothing and works only on its arguments and its own artifact, so calls on
        // several of the runner's threads share no state through it.
        services.render = [](const sat::batch::GoesSatelliteProduct& product, const sat::GoesSatelliteBatchRequest& q,
                             const std::filesystem::path& dir, const std::map<std::uint8_t, sat::DownloadedObject>& got,
                             const std::optional<sat::GlmDownload>&, const sat::goes::GoesSatellite& satellite,
                             const sat::AbiScan& scan) -> sat::Result<sat::GoesSatelliteArtifact, sat::ProductsError> {
            sat::GoesSatelliteArtifact a;
            a.product = product.slug();
            a.title = product.title();
            a.kind = product.rgb_style() ? "abi_rgb_composite" : "abi_single_band";
            // The band is set only for a product of a single band; a composite leaves it as it
            // was.
            if (!product.rgb_style()) a.band = product.band_channel();
            a.satellite = satellite.as_str();
            // All three times are the start of the scan, not the real time, which keeps the report
            // repeatable.
            a.scan_time_utc = a.product_time_utc = a.generated_at_utc = scan.start;
            a.domain = q.domain;
            a.domain_label = q.label;
            a.bounds = q.bounds;
            a.png_path = dir / (a.product + ".png");
            // `got` is a std::map, so the keys are listed by rising channel number, whatever order
            // the downloads finished in.
            for (const auto& [channel, d] : got) a.source_keys.push_back(d.key);
            std::error_code ec;  // no exception may leave the runner's threads
            // The error code is not examined: if the directory is missing, the fopen below fails
            // and reports it.
            std::filesystem::create_directories(dir, ec);
            // Mode "wb" creates the file or empties an old one, and nothing is written before it
            // is closed.
            std::FILE* f = std::fopen(a.png_path.c_str(), "wb");
            if (!f) return vorlant_base::fail(sat::boxed_error("stand-in renderer could not write its file"));
            std::fclose(f);
            return a;
        };
        vorlant_base::Result<std::string, PyErrorValue> result;
        {
            // The batch runs without the interpreter lock, so nothing called inside this block,
            // the callbacks included, may touch a Python object. They work on C++ values only, and
            // `result` lives outside the block to be read once the lock is back.
            ReleasedLock unlocked;
            result = render_goes_satellite_json_impl(std::move(*record), [&](const sat::GoesSatelliteBatchRequest& q) {
                // Recorded before the run starts, so the request is still reported when the batch
                // itself fails.
                write_handed(handed, q);
                return sat::batch::run_goes_satellite_batch(q, services);
            });
        }
        vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
        w.begin_object().key("request");
        // No text means that the call failed before the runner was reached, and "request" is null.
        // Otherwise the text is parsed again so that it is nested as an object and not as a quoted
        // string.
        if (handed.text().empty()) w.null();
        else w.value(*vorlant_base::json::parse(handed.text()));
        w.key("result");
        // The report stays a string inside the outer JSON, so a test can compare its exact text.
        // Exactly one of "result" and "error" is not null.
        if (result) w.string(*result);
        else w.null();
        w.key("error");
        if (result) w.null();
        else w.begin_array().string(type_name(result.error().type)).string(result.error().text).end_array();
        w.end_object();
        return to_py_str(w.text());
    });
}

// The render-satellite command's options: the batch request its record
// becomes (the runner records it and stops), or the command's failure text.
constexpr Param kSatelliteCliParams[] = {{"args", ParamKind::StrList}};
constexpr Signature kSatelliteCli{"satellite_cli_recorded", kSatelliteCliParams};

PyObject* satellite_cli_recorded(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    namespace sat = vorlant_products::satellite;
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kSatelliteCli, args, nargs, kwnames);
        if (!taken) return nullptr;
        const std::vector<std::string> words = taken->list(0);
        auto record = render_satellite_request_from_cli(words);
        // Options that do not parse are raised here, before any batch request exists.
        if (!record) return raise(PyErrorValue::value_error(record.error()));
        vorlant_base::json::Writer handed(vorlant_base::json::Style::Compact);
        auto result = render_goes_satellite_json_impl(std::move(*record), [&](const sat::GoesSatelliteBatchRequest& q)
                                                          -> sat::Result<sat::GoesSatelliteBatchReport, sat::ProductsError> {
            write_handed(handed, q);
            // The deliberate failure ends the call right after the request was written, so no
            // batch is run.
            return vorlant_base::fail(sat::boxed_error("recorded"));
        });
        // Text in the writer means that the only failure was the deliberate one, and it is
        // dropped. An empty writer means that the call failed earlier, and that error is the one
        // to raise.
        if (handed.text().empty()) return raise(result.error());
        return to_py_str(handed.text());
    });
}

// These functions take four parameters and PyCFunction takes two. The step through void (*)(void)
// keeps compilers from warning about the mismatched cast. It holds only together with
// METH_FASTCALL | METH_KEYWORDS, which make the interpreter call them with their real parameters.
#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

// Each text has the form "name(...)\n--\n\n", from which CPython takes the signature that inspect
// shows. It is not derived from the Param tables, so a changed parameter has to be changed in both
// places. The row of nulls ends the table.
PyMethodDef kFunctions[] = {
    {"argument_probe", FASTCALL(argument_probe), METH_FASTCALL | METH_KEYWORDS,
     "argument_probe(model, date, hour, forecast_hour, product=None, limit=None, *, flag=False, patterns=None, "
     "spec=None)\n--\n\n"},
    {"single", FASTCALL(single), METH_FASTCALL | METH_KEYWORDS, "single(request_json)\n--\n\n"},
    {"panic", FASTCALL(panic), METH_FASTCALL | METH_KEYWORDS, "panic(message, release_lock=False)\n--\n\n"},
    {"cli_panic", FASTCALL(cli_panic), METH_FASTCALL | METH_KEYWORDS, "cli_panic(message)\n--\n\n"},
    {"carried_error", FASTCALL(carried_error), METH_FASTCALL | METH_KEYWORDS, "carried_error(kind, text)\n--\n\n"},
    {"json_pretty", FASTCALL(json_pretty), METH_FASTCALL | METH_KEYWORDS, "json_pretty(text, sort_keys=False)\n--\n\n"},
    {"front_door", FASTCALL(front_door), METH_FASTCALL | METH_KEYWORDS, "front_door(op, text, extra=None)\n--\n\n"},
    {"composite_pixels", FASTCALL(composite_pixels), METH_FASTCALL | METH_KEYWORDS,
     "composite_pixels(destination, source)\n--\n\n"},
    {"strip_background", FASTCALL(strip_background), METH_FASTCALL | METH_KEYWORDS, "strip_background(pixels)\n--\n\n"},
    {"satellite_batch_recorded", FASTCALL(satellite_batch_recorded), METH_FASTCALL | METH_KEYWORDS,
     "satellite_batch_recorded(request_json, now_utc)\n--\n\n"},
    {"satellite_cli_recorded", FASTCALL(satellite_cli_recorded), METH_FASTCALL | METH_KEYWORDS,
     "satellite_cli_recorded(args)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps no state per interpreter and does not support
// sub-interpreters. The definition is not const because CPython writes to it, and it must live as
// long as the module.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vorlant_testhooks", "", -1, kFunctions,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The `vorlant` module is loaded first so that a panic here raises its
// `PanicException` class.
PyMODINIT_FUNC PyInit__vorlant_testhooks(void) {
    PyObject* vorlant = PyImport_ImportModule("vorlant");
    // The import error stays pending, so importing this module fails with the reason why `vorlant`
    // could not be loaded.
    if (!vorlant) return nullptr;
    // Only the loading matters: sys.modules keeps its own reference, so the module stays loaded
    // after this one is released.
    Py_DECREF(vorlant);
    return PyModule_Create(&kModule);
}
