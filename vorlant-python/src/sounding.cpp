// The sounding requests of the module.

#include "vorlant_python/sounding.hpp"

#include <cmath>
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

// A copy of a column object whose lists hold None where they held a float
// that is not finite: JSON has no such numbers (json.dumps writes NaN and
// Infinity, which JSON readers refuse), and the column's check then names
// the field and index of the value instead of a position in the text. A new
// reference, or nullptr with the exception set; other objects come back as
// they are.
PyObject* non_finite_as_none(PyObject* column) {
    if (!PyDict_Check(column)) {
        Py_INCREF(column);
        return column;
    }
    PyObject* copy = PyDict_Copy(column);
    if (!copy) return nullptr;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(column, &at, &key, &value)) {
        if (!PyList_Check(value) && !PyTuple_Check(value)) continue;
        PyObject* items = PySequence_Fast(value, "");
        if (!items) {
            Py_DECREF(copy);
            return nullptr;
        }
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
        PyObject* list = PyList_New(n);
        if (!list) {
            Py_DECREF(items);
            Py_DECREF(copy);
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* x = PySequence_Fast_GET_ITEM(items, i);
            if (PyFloat_Check(x) && !std::isfinite(PyFloat_AS_DOUBLE(x))) x = Py_None;
            Py_INCREF(x);
            PyList_SET_ITEM(list, i, x);
        }
        Py_DECREF(items);
        const int set = PyDict_SetItem(copy, key, list);
        Py_DECREF(list);
        if (set < 0) {
            Py_DECREF(copy);
            return nullptr;
        }
    }
    return copy;
}

// json.dumps of a column object with non-finite floats as null; nullptr with
// the exception set.
std::optional<std::string> column_text_of(PyObject* column) {
    PyObject* clean = non_finite_as_none(column);
    if (!clean) return std::nullopt;
    PyObject* dumped = call_json("dumps", clean);
    Py_DECREF(clean);
    if (!dumped) return std::nullopt;
    if (!PyUnicode_Check(dumped)) {
        Py_DECREF(dumped);
        PyErr_SetString(PyExc_TypeError, "json.dumps did not return a str");
        return std::nullopt;
    }
    const char* utf8 = PyUnicode_AsUTF8(dumped);
    std::optional<std::string> text;
    if (utf8) text = utf8;
    Py_DECREF(dumped);
    return text;
}

PyErrorValue refusal(const json::Error& error) {
    return PyErrorValue::value_error(fmt::format("Invalid sounding column: {}", error.to_string()));
}

// Whether the reader stopped at a number JSON has no word for (NaN,
// Infinity, -Infinity, as json.dumps writes them).
bool stopped_at_non_finite(std::string_view text, const json::Error& error) {
    if (!error.position) return false;
    std::size_t at = 0;
    for (std::size_t line = 1; line < error.position->line && at < text.size(); ++at) {
        if (text[at] == '\n') ++line;
    }
    at += error.position->column > 0 ? error.position->column - 1 : 0;
    if (at >= text.size()) return false;
    const std::string_view rest = text.substr(at);
    return rest.starts_with("NaN") || rest.starts_with("Infinity") || rest.starts_with("-Infinity");
}

// The column of a text. A text that stops the reader at NaN or Infinity
// (json.dumps of a column holding them) is read through Python's json with
// those values as null, so that the column's check names them; any other
// refused text keeps the reader's error.
vorlant_base::Result<SoundingColumn, PyErrorValue> column_of_text(std::string_view text) {
    auto read = vorlant_sounding::bridge::read_sounding_column(text);
    if (read) return std::move(*read);
    const auto refused = [&] { return std::unexpected(refusal(read.error())); };
    if (!stopped_at_non_finite(text, read.error())) return refused();
    PyObject* py_text = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    PyObject* loaded = py_text ? call_json("loads", py_text) : nullptr;
    Py_XDECREF(py_text);
    if (!loaded) {
        PyErr_Clear();
        return refused();
    }
    const std::optional<std::string> clean = column_text_of(loaded);
    Py_DECREF(loaded);
    if (!clean) {
        PyErr_Clear();
        return refused();
    }
    return parse_sounding_column_json(*clean);
}

// The result text of a request, or nullptr with the exception set.
std::optional<std::string> run(std::string_view column_text, const std::string& output_path) {
    auto column = column_of_text(column_text);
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
    if (!column) return std::unexpected(refusal(column.error()));
    return std::move(*column);
}

vorlant_base::Result<SoundingRenderResult, PyErrorValue> render_sounding_column_impl(SoundingColumn column,
                                                                                   const std::string& output_path) {
    // The column is checked before anything touches the file system; what
    // the check refuses is a fault of the column handed in.
    auto sounding = NativeSounding::from_column(column);
    if (!sounding) return std::unexpected(PyErrorValue::value_error(sounding.error().message()));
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
            std::optional<std::string> dumped = column_text_of(column);
            if (!dumped) return nullptr;
            text = std::move(*dumped);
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
