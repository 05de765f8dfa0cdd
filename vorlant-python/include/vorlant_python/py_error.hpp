#pragma once
// The result of an operation that fails with a Python exception carried as a
// value (raised only with the interpreter lock held).

#include "vorlant_base/result.hpp"
#include "vorlant_python/errors.hpp"

namespace vorlant_python {

template <class T>
using PyResult = vorlant_base::Result<T, PyErrorValue>;

}  // namespace vorlant_python
