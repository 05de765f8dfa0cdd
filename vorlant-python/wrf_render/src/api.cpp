/*
 * Connects Python calls to the projection, surface, cross-section and render code. Each operation
 * comes in two forms: the `_json` form takes and returns JSON text, the other takes an object and
 * returns what json.loads builds from the result. Both forms follow one path: parse_args checks
 * the call, spec_text reduces the description to text, an inner lambda decodes it and computes a
 * text result, and finish hands that over. Helpers that touch Python objects report failure as
 * null or nullopt with the host's exception set, while the inner lambdas carry a PyResult whose
 * error is raised in finish.
 */
#include "vorlant_python/wrf_render/api.hpp"

#include <algorithm>
#include <array>

#include "vorlant_python/wrf_render/arrays.hpp"
#include "vorlant_python/wrf_render/cross_section.hpp"
#include "vorlant_python/wrf_render/overlays.hpp"
#include "vorlant_python/wrf_render/projection.hpp"
#include "vorlant_python/wrf_render/render.hpp"
#include "vorlant_python/wrf_render/spec_json.hpp"

namespace vorlant_python::wrf_render::api {

// Reads the text as a bare projection first, then as an object holding `projection`. When both
// readings fail, one of the two errors has to be chosen: {"map_proj": 1, "truelat_1": 30} has no
// `projection` and holds a key foreign to a render spec, so the bare reading's complaint about
// `truelat_1` is the one reported.
PyResult<spec::ProjectionSpec> parse_projection_str(std::string_view text) {
    namespace json = vorlant_base::json;
    // Syntax errors and refused fields go out with the same prefix, as a ValueError.
    const auto refused = [](const json::Error& e) {
        return std::unexpected(PyErrorValue::value_error("Invalid projection spec: " + e.to_string()));
    };
    const auto v = json::parse(text);
    if (!v) return refused(v.error());
    auto bare = json::read<spec::ProjectionSpec>(*v);
    if (bare) return std::move(*bare);
    auto wrapped = json::read<spec::ProjectionSpecHolder>(*v);
    if (wrapped) return std::move(wrapped->projection);
    // An object without `projection` holding a key no render spec takes
    // (`map_proj`, a misspelt `truelat_1`) was meant as a bare projection: its
    // own refusal says what is wrong, not a missing `projection`.
    bool meant_bare = false;
    // Only an object has keys to judge by; an array or a scalar that fits neither reading falls
    // through to the holder's error.
    if (v->kind() == json::Kind::Object) {
        const auto& members = v->members();
        // Both tests are needed: an empty object passes none_of but fails any_of, so if it is
        // refused, the holder's error is shown.
        meant_bare = std::ranges::none_of(members, [](const json::Member& m) { return m.key == "projection"; }) &&
                     std::ranges::any_of(members, [](const json::Member& m) { return !spec::is_render_spec_key(m.key); });
    }
    return refused(meant_bare ? bare.error() : wrapped.error());
}

namespace {

using vorlant_python::ArrayArg;

// Labels handed to parse_json_str with the text to decode. The projection has none, since
// parse_projection_str words its own errors.
constexpr std::string_view kRenderKind = "projected map render spec";
constexpr std::string_view kSurfaceKind = "projected surface spec";
constexpr std::string_view kCrossSectionKind = "cross-section request spec";

// A new reference to the `json` module's function `name`, imported through
// the host's import machinery at each use.
PyObject* json_function(const char* name) {
    PyObject* module = PyImport_ImportModule("json");
    if (!module) return nullptr;
    PyObject* fn = PyObject_GetAttrString(module, name);
    // The module reference is dropped whether or not the lookup worked; on success `fn` is a
    // reference of its own, and on failure null goes back with the lookup's exception set.
    Py_DECREF(module);
    return fn;
}

// Calls json.<name>(arg) with the host's defaults.
PyObject* call_json(const char* name, PyObject* arg) {
    PyObject* fn = json_function(name);
    if (!fn) return nullptr;
    PyObject* out = PyObject_CallOneArg(fn, arg);
    Py_DECREF(fn);
    // Null without an exception set breaks the C API's contract, so a SystemError is supplied to
    // keep the callers' rule that null means an exception is pending.
    if (!out && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return out;
}

// The description's JSON text: a str as it is, anything else through json.dumps.
// Empty with the host's exception set on failure.
std::optional<std::string> python_value_to_json(PyObject* spec) {
    // Py_NewRef makes both branches yield an owned reference, so the single Py_DECREF on each path
    // below is right for either.
    PyObject* text = PyUnicode_Check(spec) ? Py_NewRef(spec) : call_json("dumps", spec);
    if (!text) return std::nullopt;
    // json.dumps is looked up at run time and host code can replace it, so its result is checked
    // before it is treated as a str.
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "json.dumps returned %.200s, not str", Py_TYPE(text)->tp_name);
        Py_DECREF(text);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    // The bytes belong to the str object, so they are copied before the Py_DECREF below. The
    // explicit size keeps embedded NUL characters. A str holding lone surrogates has no UTF-8
    // form: `data` is then null, the exception is set and `out` stays empty.
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    std::optional<std::string> out;
    if (data) out.emplace(data, static_cast<std::size_t>(size));
    Py_DECREF(text);
    return out;
}

// Either step can fail, and its null then passes on with the exception already set.
PyObject* json_to_python(const std::string& text) {
    PyObject* str = to_py_str(text);
    if (!str) return nullptr;
    PyObject* out = call_json("loads", str);
    Py_DECREF(str);
    return out;
}

// The JSON form returns the text; the object form what json.loads makes of it.
PyObject* finish(const PyResult<std::string>& text, bool object_form) {
    // The one place where an error from the inner lambdas becomes a Python exception.
    if (!text) return raise(text.error());
    return object_form ? json_to_python(*text) : to_py_str(*text);
}

// The description text of the first argument: JSON text in the `_json` forms, any
// object in the object forms.
std::optional<std::string> spec_text(const Args& args, bool object_form) {
    if (!object_form) return args.str(0);
    // A str given to an object form counts as JSON text already: '{"map_proj": 1}' passes
    // unchanged, where json.dumps would have wrapped it in quotes and made it a JSON string
    // instead of an object.
    return python_value_to_json(args.object(0));
}

// --- describe_projected_projection --------------------------------------------------

constexpr Param kProjectionJsonParams[] = {{"spec_json", ParamKind::Str}};
// Also the signature of normalize_cross_section_request, which takes a lone description too, so a
// change here alters both functions.
constexpr Param kProjectionParams[] = {{"spec", ParamKind::Object}};

PyObject* describe_projection(std::string_view name, std::span<const Param> params, bool object_form,
                              PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(Signature{name, params}, args, nargs, kwnames);
        if (!taken) return nullptr;
        const auto text = spec_text(*taken, object_form);
        if (!text) return nullptr;
        // The lambda gives VORLANT_TRY a PyResult to return early from, as the enclosing function
        // returns a PyObject*. An error in any step thus ends up in `out` and reaches finish.
        const PyResult<std::string> out = [&]() -> PyResult<std::string> {
            const spec::ProjectionSpec spec = VORLANT_TRY(parse_projection_str(*text));
            const auto description = VORLANT_TRY(projection::projection_description(spec));
            return projection::projection_description_text(description);
        }();
        return finish(out, object_form);
    });
}

// --- describe_projected_geometry, build_projected_basemap_overlays -------------------

constexpr Param kGeometryJsonParams[] = {{"spec_json", ParamKind::Str},
                                         {"lat", ParamKind::Array2D},
                                         {"lon", ParamKind::Array2D},
                                         {"include_projected_domain", ParamKind::Flag, false, true, false}};
// describe_surface reads by position (description 0, lat 1, lon 2, flag 3), so the four surface
// tables must keep the same order.
constexpr Param kGeometryParams[] = {{"spec", ParamKind::Object},
                                     {"lat", ParamKind::Array2D},
                                     {"lon", ParamKind::Array2D},
                                     {"include_projected_domain", ParamKind::Flag, false, true, false}};
constexpr Param kOverlayJsonParams[] = {{"spec_json", ParamKind::Str},
                                        {"lat", ParamKind::Array2D},
                                        {"lon", ParamKind::Array2D},
                                        {"include_geometry", ParamKind::Flag, false, true, false}};
constexpr Param kOverlayParams[] = {{"spec", ParamKind::Object},
                                    {"lat", ParamKind::Array2D},
                                    {"lon", ParamKind::Array2D},
                                    {"include_geometry", ParamKind::Flag, false, true, false}};

// Selects both the flag's fallback value and the text builder in describe_surface.
enum class SurfaceOperation { Geometry, Overlays };

PyObject* describe_surface(std::string_view name, std::span<const Param> params, bool object_form,
                           SurfaceOperation operation, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(Signature{name, params}, args, nargs, kwnames);
        if (!taken) return nullptr;
        // The fallback differs by operation: a call without the flag gives false for
        // include_projected_domain and true for include_geometry.
        const bool flag = taken->flag(3, operation == SurfaceOperation::Overlays);
        // The arrays are taken out of the parsed arguments so that they can be moved into the
        // extraction, which holds each one just until its values are copied.
        ArrayArg lat = taken->take_array(1);
        ArrayArg lon = taken->take_array(2);
        const auto text = spec_text(*taken, object_form);
        if (!text) return nullptr;
        const PyResult<std::string> out = [&]() -> PyResult<std::string> {
            // Decoding comes before the array copies, so a bad description is reported ahead of
            // empty or mismatched arrays and costs no copying.
            const auto spec = VORLANT_TRY(parse_json_str<spec::ProjectedSurfaceSpec>(*text, kSurfaceKind));
            const auto [lat_data, lon_data] =
                VORLANT_TRY(projection::extract_lat_lon_arrays(std::move(lat), std::move(lon)));
            // Only lat_data carries the grid's shape onward; lon goes as bare values, which is
            // sound because extract_lat_lon_arrays has already required equal shapes.
            if (operation == SurfaceOperation::Geometry) {
                return projection::geometry_description_text(spec, lat_data, lon_data.values, flag);
            }
            return projection::projected_overlay_description_text(spec, lat_data, lon_data.values, flag);
        }();
        return finish(out, object_form);
    });
}

// --- normalize_cross_section_request -----------------------------------------------------

PyObject* normalize_cross_section(std::string_view name, std::span<const Param> params, bool object_form,
                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(Signature{name, params}, args, nargs, kwnames);
        if (!taken) return nullptr;
        const auto text = spec_text(*taken, object_form);
        if (!text) return nullptr;
        const PyResult<std::string> out = [&]() -> PyResult<std::string> {
            // The request is not const because it is moved into the normalizer, which fills in the
            // defaults on its own copy.
            auto request = VORLANT_TRY(parse_json_str<spec::CrossSectionRequestSpec>(*text, kCrossSectionKind));
            const auto normalized = VORLANT_TRY(cross_section::normalize_cross_section_request_impl(std::move(request)));
            return cross_section::normalized_request_text(normalized);
        }();
        return finish(out, object_form);
    });
}

// --- render ---------------------------------------------------------------------------

// The render functions' parameters after the description: the arrays.
constexpr std::array<Param, 8> render_params(Param spec) {
    // The position of each entry matters: render() collects entries 1 to 7 by index. The four
    // arrays after `field` may be omitted.
    return {spec,
            {"lat", ParamKind::Array2D},
            {"lon", ParamKind::Array2D},
            {"field", ParamKind::Array2D},
            {"contour_field", ParamKind::Array2D, false},
            {"overlay_field", ParamKind::Array2D, false},
            {"wind_u", ParamKind::Array2D, false},
            {"wind_v", ParamKind::Array2D, false}};
}
constexpr auto kRenderJsonParams = render_params({"spec_json", ParamKind::Str});
constexpr auto kRenderParams = render_params({"spec", ParamKind::Object});

// Serves render_projected_map and render_wrf_map alike; the name passed in is the sole difference
// between them.
PyObject* render(std::string_view name, bool object_form, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const std::span<const Param> params = object_form ? std::span<const Param>(kRenderParams)
                                                          : std::span<const Param>(kRenderJsonParams);
        auto taken = parse_args(Signature{name, params}, args, nargs, kwnames);
        if (!taken) return nullptr;
        ArrayArg arrays[7];
        // Slot i holds parameter i + 1, because parameter 0 is the description: arrays[0] is lat,
        // arrays[3] contour_field and arrays[6] wind_v. An omitted array leaves its slot not held,
        // which extract_optional reads as absent.
        for (std::size_t i = 0; i < 7; ++i) arrays[i] = taken->take_array(i + 1);
        const auto text = spec_text(*taken, object_form);
        if (!text) return nullptr;
        const PyResult<std::string> out = [&]() -> PyResult<std::string> {
            const auto spec = VORLANT_TRY(parse_json_str<spec::RenderSpec>(*text, kRenderKind));
            // All seven arguments have the same type, so the compiler would not notice a swap;
            // their order must match both render_params and the signature of
            // extract_projected_render_arrays.
            auto data = VORLANT_TRY(projection::extract_projected_render_arrays(
                std::move(arrays[0]), std::move(arrays[1]), std::move(arrays[2]), std::move(arrays[3]),
                std::move(arrays[4]), std::move(arrays[5]), std::move(arrays[6])));
            return render::render_projected_map_text(spec, data);
        }();
        return finish(out, object_form);
    });
}

}  // namespace

// The entry points use CPython's fast call convention with keywords: the module object, which is
// unused, then the argument vector, the positional count and the keyword names. Each one fixes its
// name, parameter table and form; the name, table and boolean must agree, since the boolean
// decides how parameter 0 is read.
PyObject* describe_projected_projection_json(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return describe_projection("describe_projected_projection_json", kProjectionJsonParams, false, a, n, k);
}
PyObject* describe_projected_projection(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return describe_projection("describe_projected_projection", kProjectionParams, true, a, n, k);
}
PyObject* describe_projected_geometry_json(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return describe_surface("describe_projected_geometry_json", kGeometryJsonParams, false, SurfaceOperation::Geometry,
                            a, n, k);
}
PyObject* describe_projected_geometry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return describe_surface("describe_projected_geometry", kGeometryParams, true, SurfaceOperation::Geometry, a, n, k);
}
PyObject* build_projected_basemap_overlays_json(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return describe_surface("build_projected_basemap_overlays_json", kOverlayJsonParams, false,
                            SurfaceOperation::Overlays, a, n, k);
}
PyObject* build_projected_basemap_overlays(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return describe_surface("build_projected_basemap_overlays", kOverlayParams, true, SurfaceOperation::Overlays, a, n,
                            k);
}
PyObject* normalize_cross_section_request_json(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    // Borrows the projection's table, as the sole parameter is again `spec_json`.
    return normalize_cross_section("normalize_cross_section_request_json", kProjectionJsonParams, false, a, n, k);
}
PyObject* normalize_cross_section_request(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return normalize_cross_section("normalize_cross_section_request", kProjectionParams, true, a, n, k);
}
PyObject* render_projected_map(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return render("render_projected_map", true, a, n, k);
}
PyObject* render_projected_map_json(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return render("render_projected_map_json", false, a, n, k);
}
// Same behaviour as render_projected_map under a second name.
PyObject* render_wrf_map(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return render("render_wrf_map", true, a, n, k);
}
PyObject* render_wrf_map_json(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return render("render_wrf_map_json", false, a, n, k);
}

}  // namespace vorlant_python::wrf_render::api
