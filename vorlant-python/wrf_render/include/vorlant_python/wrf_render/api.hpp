#pragma once
// The twelve Python functions of the projected-map API. Each object form
// takes its spec as any object `json.dumps` can write (a str is JSON text
// already) and returns `json.loads` of the result; each `_json` form takes and
// returns JSON text. All of them keep the interpreter lock.

#include <string>
#include <string_view>

#include "vorlant_base/json.hpp"
#include "vorlant_python/interp.hpp"
#include "vorlant_python/py_error.hpp"
#include "vorlant_python/wrf_render/spec.hpp"

namespace vorlant_python::wrf_render::api {

// The render description of type T read from JSON text, or the ValueError
// "Invalid {kind}: {reader message at line L column C}".
template <class T>
[[nodiscard]] PyResult<T> parse_json_str(std::string_view text, std::string_view kind) {
    auto r = vorlant_base::json::from_text<T>(text);
    if (!r) return std::unexpected(PyErrorValue::value_error("Invalid " + std::string(kind) + ": " + r.error().to_string()));
    return std::move(*r);
}

// A projection spec, bare or wrapped under "projection"; else the ValueError
// "Invalid projection spec: {}" with the wrapped form's message.
[[nodiscard]] PyResult<spec::ProjectionSpec> parse_projection_str(std::string_view text);

// Fast-call entries, in the order the module registers them.
PyObject* describe_projected_projection_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* describe_projected_projection(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* describe_projected_geometry_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* describe_projected_geometry(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* build_projected_basemap_overlays_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* build_projected_basemap_overlays(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* normalize_cross_section_request_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* normalize_cross_section_request(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* render_projected_map(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* render_projected_map_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* render_wrf_map(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* render_wrf_map_json(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace vorlant_python::wrf_render::api
