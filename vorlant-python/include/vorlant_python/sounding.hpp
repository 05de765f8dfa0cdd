#pragma once
// The sounding requests: a column handed in from Python drawn as a sounding
// page PNG and described by a small result record.

#include <cstdint>
#include <string>
#include <string_view>

#include "vorlant_base/result.hpp"
#include "vorlant_python/interp.hpp"
#include "vorlant_sounding/bridge.hpp"

namespace vorlant_python {

struct SoundingRenderResult {
    std::string renderer;
    std::string output_path;
    std::uint64_t levels = 0;
    std::string station_id;
    std::string valid_time;
};

// The column, or ValueError "Invalid sounding column: {reader's message}".
[[nodiscard]] vorlant_base::Result<vorlant_sounding::bridge::SoundingColumn, PyErrorValue>
parse_sounding_column_json(std::string_view text);

// Validates and computes the sounding, draws the page and writes it
// atomically at output_path (missing directories made only after the
// column passed); a RuntimeError with the bridge's or the file system's text.
[[nodiscard]] vorlant_base::Result<SoundingRenderResult, PyErrorValue> render_sounding_column_impl(
    vorlant_sounding::bridge::SoundingColumn column, const std::string& output_path);

// The pretty-printed result record.
[[nodiscard]] std::string sounding_result_text(const SoundingRenderResult& result);

// render_sounding_column(column, output_path) and
// render_sounding_column_json(column_json, output_path).
PyObject* render_sounding_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* render_sounding_column_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vorlant_python
