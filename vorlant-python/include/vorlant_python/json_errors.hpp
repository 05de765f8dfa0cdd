#pragma once
// The one mapping of a JSON writer failure to the RuntimeError of a Python
// function.

#include "vorlant_base/json.hpp"
#include "vorlant_python/py_error.hpp"

namespace vorlant_python {

// "{} at line {} column {}" when the writer reports a line other than 0, else
// the writer's message alone.
[[nodiscard]] inline PyErrorValue json_error_to_runtime_error(const vorlant_base::json::Error& error) {
    if (error.position && error.position->line != 0) return PyErrorValue::runtime_error(error.to_string());
    return PyErrorValue::runtime_error(error.message);
}

}  // namespace vorlant_python
