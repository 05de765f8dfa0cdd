// The sounding requests of the module.

#include "vorlant_python/sounding.hpp"

#include <span>

#include <fmt/format.h>

#include "vorlant_base/json.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_sounding/bridge_json.hpp"

namespace vorlant_python {

namespace {

namespace json = vorlant_base::json;
using vorlant_sounding::bridge::NativeSounding;
using vorlant_sounding::bridge::SoundingColumn;

constexpr std::string_view kRenderer = "vorlant-sounding native page renderer";

constexpr Param kColumnParams[] = {{"column", ParamKind::Object}, {"output_path", ParamKind::Str}};
constexpr Signature kColumnSignature{"render_sounding_column", kColumnParams};
constexpr Param kColumnJsonParams[] = {{"column_json", ParamKind::Str}, {"output_path", ParamKind::Str}};
constexpr Signature kColumnJsonSignature{"render_sounding_column_json", kColumnJsonParams};

// Calls json.<function>(argument); a new reference or nullptr with the exception set.
PyObject* call_json(const char* function, PyObject* argument) {
    PyObject* module = PyImport_ImportModule("json");
    if (!module) return nullptr;
    PyObject* result = PyObject_CallMethod(module, function, "O", argument);
    Py_DECREF(module);
    return result;
}

// The result text of a request, or nullptr with the exception set.
std::optional<std::string> run(std::string_view column_text, const std::string& output_path) {
    auto column = parse_sounding_column_json(column_text);
    if (!column) {
        raise(column.error());
        return std::nullopt;
    }
    auto result = render_sounding_column_impl(std::move(*column), output_path);
    if (!result) {
        raise(result.error());
        return std::nullopt;
    }
    return sounding_result_text(*result);
}

}  // namespace

vorlant_base::Result<SoundingColumn, PyErrorValue> parse_sounding_column_json(std::string_view text) {
    auto column = vorlant_sounding::bridge::read_sounding_column(text);
    if (!column) return std::unexpected(PyErrorValue::value_error(fmt::format("Invalid sounding column: {}",
                                                                              column.error().to_string())));
    return std::move(*column);
}

vorlant_base::Result<SoundingRenderResult, PyErrorValue> render_sounding_column_impl(SoundingColumn column,
                                                                                   const std::string& output_path) {
    // The column is checked before anything touches the file system.
    auto sounding = NativeSounding::from_column(column);
    if (!sounding) return std::unexpected(PyErrorValue::runtime_error(sounding.error().message()));
    const std::vector<std::uint8_t> png = sounding->render_full_png();
    // Written through a hidden sibling and renamed over the target, so that a
    // failed write leaves an existing file whole.
    if (auto written = vorlant_io::cache::atomic_write_bytes(output_path, png); !written) {
        const auto& error = written.error();
        const auto* cache = error.get_if<vorlant_io::IoError::Cache>();
        return std::unexpected(PyErrorValue::runtime_error(cache ? cache->text : error.message()));
    }
    return SoundingRenderResult{std::string(kRenderer), output_path, column.pressure_hpa.size(),
                                column.metadata.station_id, column.metadata.valid_time};
}

std::string sounding_result_text(const SoundingRenderResult& r) {
    json::Writer w(json::Style::Pretty);
    w.begin_object();
    w.key("renderer").string(r.renderer);
    w.key("output_path").string(r.output_path);
    w.key("levels").u64(r.levels);
    w.key("station_id").string(r.station_id);
    w.key("valid_time").string(r.valid_time);
    w.end_object();
    return std::move(w).take();
}

PyObject* render_sounding_column(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kColumnSignature, args, nargs, kwnames);
        if (!taken) return nullptr;
        PyObject* column = taken->object(0);
        std::string text;
        if (PyUnicode_Check(column)) {
            const char* utf8 = PyUnicode_AsUTF8(column);
            if (!utf8) return nullptr;
            text = utf8;
        } else {
            PyObject* dumped = call_json("dumps", column);
            if (!dumped) return nullptr;
            if (!PyUnicode_Check(dumped)) {
                Py_DECREF(dumped);
                PyErr_SetString(PyExc_TypeError, "json.dumps did not return a str");
                return nullptr;
            }
            const char* utf8 = PyUnicode_AsUTF8(dumped);
            if (!utf8) {
                Py_DECREF(dumped);
                return nullptr;
            }
            text = utf8;
            Py_DECREF(dumped);
        }
        const auto result = run(text, taken->str(1));
        if (!result) return nullptr;
        PyObject* py_text = to_py_str(*result);
        if (!py_text) return nullptr;
        PyObject* value = call_json("loads", py_text);
        Py_DECREF(py_text);
        return value;
    });
}

PyObject* render_sounding_column_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kColumnJsonSignature, args, nargs, kwnames);
        if (!taken) return nullptr;
        const auto result = run(taken->str(0), taken->str(1));
        if (!result) return nullptr;
        return to_py_str(*result);
    });
}

}  // namespace vorlant_python
