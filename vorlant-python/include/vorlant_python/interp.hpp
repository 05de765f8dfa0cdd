#pragma once
// What the module relies on of the host interpreter: argument taking with the
// interpreter's own error texts, errors carried as values until the lock is
// held, releasing the lock around long work, and the panic exception.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlant_python/errors.hpp"
#include "vorlant_python/process_fit.hpp"

namespace vorlant_python {

// --- Errors -----------------------------------------------------------------

// Sets the Python exception and returns nullptr, for `return raise(e);`.
PyObject* raise(const PyErrorValue& error);

// The exception type of a panic inside a function, derived from BaseException
// (so that `except Exception` does not swallow it).
PyObject* panic_exception_type();

// Fits the process for the call (fit_process_for_call), runs `body` and
// turns any C++ exception escaping it into the panic exception carrying its
// text. `body` returns a new reference or nullptr with the Python exception
// set.
template <class F>
PyObject* guarded(F&& body, Caller caller = Caller::Module) noexcept {
    fit_process_for_call(caller);
    try {
        return body();
    } catch (const std::exception& e) {
        PyErr_SetString(panic_exception_type(), e.what());
    } catch (...) {
        PyErr_SetString(panic_exception_type(), "unknown panic");
    }
    return nullptr;
}

// Releases the interpreter lock for its lifetime. Nothing done while it lives
// may touch a Python object.
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    PyThreadState* state_;
};

// A str from UTF-8 text (new reference, or nullptr with the exception set).
PyObject* to_py_str(std::string_view text);

// --- Arguments --------------------------------------------------------------

enum class ParamKind : std::uint8_t {
    Str,      // a str
    U8,       // an int in 0..255
    U16,      // an int in 0..65535
    U64,      // an int in 0..2^64-1
    Bool,     // True or False
    StrList,  // any sequence but a str, of str items
    Object,   // any object, passed through
    Flag,     // True or False, or a NumPy boolean scalar
    Array2D,  // a NumPy array (or subclass) of two dimensions and native float64
};

// A 2-D float64 array argument: a reference to the array and a read-only use
// of its buffer, both held while the holder lives and given back when it goes
// (with the interpreter lock held). Move-only.
class ArrayArg {
public:
    ArrayArg() = default;
    ArrayArg(ArrayArg&& other) noexcept;
    ArrayArg& operator=(ArrayArg&& other) noexcept;
    ArrayArg(const ArrayArg&) = delete;
    ArrayArg& operator=(const ArrayArg&) = delete;
    ~ArrayArg() { reset(); }

    // Takes the array; on failure the Python exception is set (the TypeError
    // of a wrong argument names `param`).
    [[nodiscard]] static std::optional<ArrayArg> take(std::string_view param, PyObject* obj);

    [[nodiscard]] bool held() const noexcept { return array_ != nullptr; }
    [[nodiscard]] std::size_t rows() const noexcept;
    [[nodiscard]] std::size_t cols() const noexcept;
    // Element (r, c), read whatever the strides and alignment.
    [[nodiscard]] double at(std::size_t r, std::size_t c) const noexcept;
    // Copies row r into `out` (cols() values).
    void copy_row(std::size_t r, double* out) const noexcept;
    // Gives back the buffer and the reference; the holder is empty afterwards.
    void reset() noexcept;

private:
    PyObject* array_ = nullptr;
    Py_buffer view_{};
};

struct Param {
    std::string_view name;
    ParamKind kind;
    bool required = true;       // false: has a default (None unless said otherwise)
    bool keyword_only = false;  // keyword-only parameters come after the others
    bool none_default = true;   // for optional parameters: the default is None
};

struct Signature {
    std::string_view function;
    std::span<const Param> params;
};

// The taken arguments, one slot per parameter; a slot is empty when the
// argument was left out or passed as None where None is the default.
class Args {
public:
    using Slot =
        std::variant<std::monostate, std::string, std::uint64_t, bool, std::vector<std::string>, PyObject*, ArrayArg>;

    explicit Args(std::size_t n) : slots_(n) {}

    [[nodiscard]] bool has(std::size_t i) const { return !std::holds_alternative<std::monostate>(slots_[i]); }
    [[nodiscard]] const std::string& str(std::size_t i) const { return std::get<std::string>(slots_[i]); }
    [[nodiscard]] std::optional<std::string> opt_str(std::size_t i) const {
        return has(i) ? std::optional<std::string>(str(i)) : std::nullopt;
    }
    [[nodiscard]] std::uint64_t uint(std::size_t i) const { return std::get<std::uint64_t>(slots_[i]); }
    [[nodiscard]] bool flag(std::size_t i, bool fallback) const {
        return has(i) ? std::get<bool>(slots_[i]) : fallback;
    }
    [[nodiscard]] const std::vector<std::string>& list(std::size_t i) const {
        return std::get<std::vector<std::string>>(slots_[i]);
    }
    // Borrowed: valid for the duration of the call.
    [[nodiscard]] PyObject* object(std::size_t i) const { return std::get<PyObject*>(slots_[i]); }
    // Moves the array out of its slot (an empty holder when it was left out).
    [[nodiscard]] ArrayArg take_array(std::size_t i) {
        if (!has(i)) return ArrayArg{};
        ArrayArg out = std::move(std::get<ArrayArg>(slots_[i]));
        slots_[i] = std::monostate{};
        return out;
    }

    Slot& slot(std::size_t i) { return slots_[i]; }

private:
    std::vector<Slot> slots_;
};

// Takes the arguments of a fast call with keywords. On failure the Python
// exception is set (TypeError, or OverflowError for an int out of range)
// and nothing is returned.
std::optional<Args> parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The docstring the interpreter reads the text signature from:
// "name(params)\n--\n\n".
std::string text_signature_doc(std::string_view signature);

}  // namespace vorlant_python
