#pragma once
// Pieces of the argument layer shared by its translation units.

#include <string_view>

#include "vorlant_python/interp.hpp"

namespace vorlant_python {

// Sets the TypeError "argument '{}': '{}' object cannot be converted to '{}'"
// and returns false.
bool fail_type(std::string_view param, PyObject* given, std::string_view expected);

// 1 when `obj` is a NumPy boolean scalar, 0 when not, -1 with the exception
// set when NumPy cannot be loaded.
int is_numpy_bool(PyObject* obj);

}  // namespace vorlant_python
