/*
 * Carries errors and arguments between Python calls and the native code. parse_args first places
 * positional and keyword values into one slot per parameter, then checks the counts and missing
 * names, and only then converts the filled slots to C++ values by their declared kind. Errors
 * found on the way are set as Python exceptions and signalled by false or an empty result, which
 * the caller passes on. raise() does the same for errors that native code returned as values.
 */
#include <fmt/format.h>

#include "interp_internal.hpp"

namespace vorlant_python {

const char* type_name(PyErrorValue::Type type) noexcept {
    switch (type) {
        case PyErrorValue::Type::Value: return "ValueError";
        case PyErrorValue::Type::Runtime: return "RuntimeError";
        case PyErrorValue::Type::Type: return "TypeError";
        case PyErrorValue::Type::Overflow: return "OverflowError";
    }
    return "RuntimeError";
}

// Returns null in all cases, so a binding can end with 'return raise(error)'. If the message
// cannot be built, the exception from that failure is left pending instead.
PyObject* raise(const PyErrorValue& error) {
    PyObject* type = PyExc_RuntimeError;
    switch (error.type) {
        case PyErrorValue::Type::Value: type = PyExc_ValueError; break;
        case PyErrorValue::Type::Runtime: type = PyExc_RuntimeError; break;
        case PyErrorValue::Type::Type: type = PyExc_TypeError; break;
        case PyErrorValue::Type::Overflow: type = PyExc_OverflowError; break;
    }
    // The text may hold NUL bytes or bytes that are not UTF-8 (names quoted
    // from requests): keep all of it, replacing what does not decode.
    PyObject* message = PyUnicode_DecodeUTF8(error.text.data(), static_cast<Py_ssize_t>(error.text.size()), "replace");
    if (!message) return nullptr;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    return nullptr;
}

PyObject* panic_exception_type() {
    // Made on first use with the interpreter lock held and kept for the life
    // of the process. Every extension built on this layer keeps its own copy
    // of this function, so one that starts after the `vorlant` module takes
    // the class that module exposes: callers catch one `vorlant.PanicException`
    // whichever extension raised it.
    static PyObject* type = [] {
        PyObject* name = PyUnicode_FromString("vorlant");
        // Looks only among modules already imported, so asking for the type never triggers an
        // import of its own.
        PyObject* module = name ? PyImport_GetModule(name) : nullptr;
        Py_XDECREF(name);
        PyObject* shared = module ? PyObject_GetAttrString(module, "PanicException") : nullptr;
        Py_XDECREF(module);
        // A missing module or attribute is an expected outcome here, and its error must not stay
        // pending for the caller.
        PyErr_Clear();
        if (shared && PyExceptionClass_Check(shared)) return shared;
        Py_XDECREF(shared);
        // Derives from BaseException, so a plain 'except Exception' in Python does not catch it.
        return PyErr_NewExceptionWithDoc("vorlant.PanicException",
                                         "A fault inside the native code that it could not report as an error.",
                                         PyExc_BaseException, nullptr);
    }();
    return type;
}

// Strict, unlike raise(): text that is not UTF-8 gives null with UnicodeDecodeError set.
PyObject* to_py_str(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

// The '--' line followed by a blank line is the form in which CPython recognises a signature at
// the head of a docstring and exposes it as __text_signature__.
std::string text_signature_doc(std::string_view signature) { return fmt::format("{}\n--\n\n", signature); }

namespace {

std::string type_name_of(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string name_list(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

}  // namespace

bool fail_type(std::string_view param, PyObject* given, std::string_view expected) {
    PyErr_SetString(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to '{}'", param,
                                                 type_name_of(given), expected)
                                         .c_str());
    return false;
}

namespace {

// Takes whatever supports __index__, so True converts to 1 while a float is a TypeError. With max
// 0xFF, 255 passes and both 256 and -1 raise OverflowError.
bool convert_small_uint(const Param& p, PyObject* obj, std::uint64_t max, Args::Slot& out) {
    if (!PyIndex_Check(obj)) return fail_type(p.name, obj, "int");
    PyObject* index = PyNumber_Index(obj);
    if (!index) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // -1 is also a legal result, so it means failure only with an exception pending; a real -1
    // goes on to the range check.
    if (v == -1 && !overflow && PyErr_Occurred()) return false;
    if (overflow || v < 0 || static_cast<unsigned long long>(v) > max) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint64_t>(v);
    return true;
}

bool convert_str(std::string_view param, PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) return fail_type(param, obj, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return false;
    // Copied with its explicit size, so embedded NUL characters survive and the string no longer
    // depends on the Python object.
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool convert(const Param& p, PyObject* obj, Args::Slot& out) {
    switch (p.kind) {
        case ParamKind::Str: {
            std::string s;
            if (!convert_str(p.name, obj, s)) return false;
            out = std::move(s);
            return true;
        }
        case ParamKind::U8:
            return convert_small_uint(p, obj, 0xFF, out);
        case ParamKind::U16:
            return convert_small_uint(p, obj, 0xFFFF, out);
        case ParamKind::U64: {
            // Kept apart from convert_small_uint because values above the signed 64-bit maximum do
            // not fit its long long.
            if (!PyIndex_Check(obj)) return fail_type(p.name, obj, "int");
            PyObject* index = PyNumber_Index(obj);
            if (!index) return false;
            // The interpreter's own OverflowError text stands for 64 bits.
            const unsigned long long v = PyLong_AsUnsignedLongLong(index);
            Py_DECREF(index);
            // The largest 64-bit value has the same bits as the error marker, so the pending
            // exception decides.
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
            out = static_cast<std::uint64_t>(v);
            return true;
        }
        case ParamKind::Bool:
            if (!PyBool_Check(obj)) return fail_type(p.name, obj, "bool");
            out = (obj == Py_True);
            return true;
        case ParamKind::StrList: {
            // A str is itself a sequence of strs; without this check 'abc' would turn into the
            // three items 'a', 'b' and 'c'.
            if (PyUnicode_Check(obj)) {
                PyErr_SetString(PyExc_TypeError,
                                fmt::format("argument '{}': a str is not accepted as a list of str", p.name).c_str());
                return false;
            }
            if (!PySequence_Check(obj)) return fail_type(p.name, obj, "Sequence");
            const Py_ssize_t n = PySequence_Size(obj);
            if (n < 0) return false;
            std::vector<std::string> items;
            items.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                // The item is a new reference, released as soon as its text has been copied and
                // before the result is tested, so a failed item does not leak.
                PyObject* item = PySequence_GetItem(obj, i);
                if (!item) return false;
                std::string s;
                const bool ok = convert_str(p.name, item, s);
                Py_DECREF(item);
                if (!ok) return false;
                items.push_back(std::move(s));
            }
            out = std::move(items);
            return true;
        }
        case ParamKind::Object:
            out = obj;
            return true;
        case ParamKind::Flag: {
            // Flag differs from Bool in also taking numpy's bool. The answer has three states, and
            // a negative one ends the conversion before the type test.
            const int numpy_bool = is_numpy_bool(obj);
            if (numpy_bool < 0) return false;
            if (!PyBool_Check(obj) && numpy_bool == 0) return fail_type(p.name, obj, "bool");
            const int truth = PyObject_IsTrue(obj);
            if (truth < 0) return false;
            out = truth == 1;
            return true;
        }
        case ParamKind::Array2D: {
            auto array = ArrayArg::take(p.name, obj);
            if (!array) return false;
            out = std::move(*array);
            return true;
        }
    }
    return false;
}

bool fail_signature(std::string message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
}

}  // namespace

// Expects the vectorcall layout: nargs positional values, then the keyword values in the order of
// kwnames, which may be null. For parameters a, b and keyword-only c, the call f(1, c=3) has nargs
// 1, fills slot 0 from args[0] and slot 2 from args[1], and then reports b if it is required.
// Keyword-only parameters must come last in the signature, since npos stops at the first one.
std::optional<Args> parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::size_t n = sig.params.size();
    std::size_t npos = 0;
    while (npos < n && !sig.params[npos].keyword_only) ++npos;
    const std::string fn = fmt::format("{}()", sig.function);
    const std::size_t given = static_cast<std::size_t>(nargs);

    std::vector<PyObject*> slots(n, nullptr);
    // Capped at npos so that surplus positional values never land in keyword-only slots; they are
    // reported once the keywords have been checked.
    for (std::size_t i = 0; i < std::min(given, npos); ++i) slots[i] = args[i];

    // Keywords first, as the interpreter does for its own functions.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const char* name = PyUnicode_AsUTF8(key);
        if (!name) return std::nullopt;
        std::size_t j = 0;
        while (j < n && sig.params[j].name != name) ++j;
        if (j == n) {
            fail_signature(fmt::format("{} got an unexpected keyword argument '{}'", fn, name));
            return std::nullopt;
        }
        // Filled already, either by a positional value or by the same keyword given earlier.
        if (slots[j]) {
            fail_signature(fmt::format("{} got multiple values for argument '{}'", fn, name));
            return std::nullopt;
        }
        slots[j] = args[nargs + k];
    }

    if (given > npos) {
        std::size_t required_pos = 0;
        for (std::size_t i = 0; i < npos; ++i) required_pos += sig.params[i].required;
        // With two positional parameters of which one is required, this reads 'from 1 to 2'; with
        // both required it is just '2'.
        const std::string takes = required_pos == npos ? fmt::format("{}", npos)
                                                       : fmt::format("from {} to {}", required_pos, npos);
        fail_signature(fmt::format("{} takes {} positional arguments but {} {} given", fn, takes, given,
                                   given == 1 ? "was" : "were"));
        return std::nullopt;
    }

    // Two passes, so missing positional parameters are reported on their own and keyword-only ones
    // only when no positional one is missing.
    for (const bool keyword_only : {false, true}) {
        std::vector<std::string_view> missing;
        for (std::size_t i = 0; i < n; ++i) {
            const Param& p = sig.params[i];
            if (p.keyword_only == keyword_only && p.required && !slots[i]) missing.push_back(p.name);
        }
        if (!missing.empty()) {
            fail_signature(fmt::format("{} missing {} required {} {}: {}", fn, missing.size(),
                                       keyword_only ? "keyword-only" : "positional",
                                       missing.size() == 1 ? "argument" : "arguments", name_list(missing)));
            return std::nullopt;
        }
    }

    Args out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Param& p = sig.params[i];
        // An omitted optional parameter leaves its slot as Args created it; no default is filled
        // in here.
        if (!slots[i]) continue;
        // None counts as omitted only for an optional parameter marked none_default. Otherwise it
        // goes to convert, where a Str parameter, for one, rejects it with a TypeError.
        if (slots[i] == Py_None && !p.required && p.none_default) continue;
        if (!convert(p, slots[i], out.slot(i))) return std::nullopt;
    }
    return out;
}

}  // namespace vorlant_python
