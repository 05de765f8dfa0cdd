// The NumPy argument kinds. The NumPy C interface is loaded on the first
// NumPy argument, so that importing the module does not import NumPy.

#include <cstring>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "interp_internal.hpp"

namespace vorlant_python {

namespace {

// Loads NumPy's C interface once; false with the ImportError set when NumPy
// is missing. Called with the interpreter lock held, which orders the calls.
bool numpy_loaded() {
    static bool loaded = false;
    if (!loaded) {
        if (_import_array() < 0) return false;
        loaded = true;
    }
    return true;
}

constexpr std::string_view kArrayKind = "ndarray[float64, 2-D]";

}  // namespace

int is_numpy_bool(PyObject* obj) {
    if (PyBool_Check(obj)) return 0;
    if (!numpy_loaded()) return -1;
    return PyArray_IsScalar(obj, Bool) ? 1 : 0;
}

ArrayArg::ArrayArg(ArrayArg&& other) noexcept : array_(other.array_), view_(other.view_) {
    other.array_ = nullptr;
    other.view_ = Py_buffer{};
}

ArrayArg& ArrayArg::operator=(ArrayArg&& other) noexcept {
    if (this != &other) {
        reset();
        array_ = other.array_;
        view_ = other.view_;
        other.array_ = nullptr;
        other.view_ = Py_buffer{};
    }
    return *this;
}

void ArrayArg::reset() noexcept {
    if (!array_) return;
    PyBuffer_Release(&view_);
    view_ = Py_buffer{};
    Py_CLEAR(array_);
}

std::optional<ArrayArg> ArrayArg::take(std::string_view param, PyObject* obj) {
    if (!numpy_loaded()) return std::nullopt;
    if (!PyArray_Check(obj)) {
        fail_type(param, obj, kArrayKind);
        return std::nullopt;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    PyArray_Descr* f64 = PyArray_DescrFromType(NPY_FLOAT64);
    const bool equivalent = PyArray_NDIM(array) == 2 && PyArray_EquivTypes(PyArray_DESCR(array), f64);
    Py_DECREF(f64);
    if (!equivalent) {
        fail_type(param, obj, kArrayKind);
        return std::nullopt;
    }
    // A read-only use of the buffer: shape and strides as they stand now,
    // and an export that keeps NumPy from resizing the data under us.
    ArrayArg out;
    if (PyObject_GetBuffer(obj, &out.view_, PyBUF_RECORDS_RO) < 0) return std::nullopt;
    if (out.view_.ndim != 2 || out.view_.itemsize != static_cast<Py_ssize_t>(sizeof(double))) {
        PyBuffer_Release(&out.view_);
        out.view_ = Py_buffer{};
        fail_type(param, obj, kArrayKind);
        return std::nullopt;
    }
    out.array_ = Py_NewRef(obj);
    return out;
}

std::size_t ArrayArg::rows() const noexcept { return array_ ? static_cast<std::size_t>(view_.shape[0]) : 0; }
std::size_t ArrayArg::cols() const noexcept { return array_ ? static_cast<std::size_t>(view_.shape[1]) : 0; }

double ArrayArg::at(std::size_t r, std::size_t c) const noexcept {
    const char* p = static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(r) * view_.strides[0] +
                    static_cast<Py_ssize_t>(c) * view_.strides[1];
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void ArrayArg::copy_row(std::size_t r, double* out) const noexcept {
    const std::size_t n = cols();
    const char* p = static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(r) * view_.strides[0];
    if (view_.strides[1] == static_cast<Py_ssize_t>(sizeof(double))) {
        std::memcpy(out, p, n * sizeof(double));  // a contiguous row
        return;
    }
    for (std::size_t c = 0; c < n; ++c, p += view_.strides[1]) std::memcpy(out + c, p, sizeof(double));
}

}  // namespace vorlant_python
