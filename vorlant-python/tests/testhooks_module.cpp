// `_vorlant_testhooks`: a test-only extension module that exposes the
// argument layer and the JSON layer to pytest, so that their texts can be
// compared with the interpreter's own and with Python's json module.

#include <stdexcept>

#include "vorlant_base/json.hpp"
#include "vorlant_python/interp.hpp"

namespace {

using namespace vorlant_python;

constexpr Param kProbeParams[] = {
    {"model", ParamKind::Str},
    {"date", ParamKind::Str},
    {"hour", ParamKind::U8},
    {"forecast_hour", ParamKind::U16},
    {"product", ParamKind::Str, false},
    {"limit", ParamKind::U64, false},
    {"flag", ParamKind::Bool, false, true, false},
    {"patterns", ParamKind::StrList, false, true},
    {"spec", ParamKind::Object, false, true},
};
constexpr Signature kProbe{"argument_probe", kProbeParams};

// Returns the taken arguments as a dict; absent optional ones are left out.
PyObject* argument_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kProbe, args, nargs, kwnames);
        if (!taken) return nullptr;
        PyObject* out = PyDict_New();
        const auto put = [&](const char* key, PyObject* value) {
            if (!value) return false;
            const int rc = PyDict_SetItemString(out, key, value);
            Py_DECREF(value);
            return rc == 0;
        };
        bool ok = put("model", to_py_str(taken->str(0))) && put("date", to_py_str(taken->str(1))) &&
                  put("hour", PyLong_FromUnsignedLongLong(taken->uint(2))) &&
                  put("forecast_hour", PyLong_FromUnsignedLongLong(taken->uint(3)));
        if (ok && taken->has(4)) ok = put("product", to_py_str(taken->str(4)));
        if (ok && taken->has(5)) ok = put("limit", PyLong_FromUnsignedLongLong(taken->uint(5)));
        if (ok) ok = put("flag", PyBool_FromLong(taken->flag(6, false)));
        if (ok && taken->has(7)) {
            PyObject* list = PyList_New(0);
            for (const std::string& s : taken->list(7)) {
                PyObject* item = to_py_str(s);
                if (!item || PyList_Append(list, item) < 0) ok = false;
                Py_XDECREF(item);
            }
            ok = ok && put("patterns", list);
        }
        if (ok && taken->has(8)) ok = put("spec", Py_NewRef(taken->object(8)));
        if (!ok) {
            Py_DECREF(out);
            return nullptr;
        }
        return out;
    });
}

constexpr Param kSingleParams[] = {{"request_json", ParamKind::Str}};
constexpr Signature kSingle{"single", kSingleParams};

PyObject* single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kSingle, args, nargs, kwnames);
        if (!taken) return nullptr;
        return to_py_str(taken->str(0));
    });
}

constexpr Param kPanicParams[] = {{"message", ParamKind::Str}, {"release_lock", ParamKind::Bool, false, false, false}};
constexpr Signature kPanic{"panic", kPanicParams};

PyObject* panic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kPanic, args, nargs, kwnames);
        if (!taken) return nullptr;
        const std::string message = taken->str(0);
        if (taken->flag(1, false)) {
            ReleasedLock unlocked;
            throw std::runtime_error(message);
        }
        throw std::runtime_error(message);
    });
}

// Errors made without the lock are carried as values and raised after it is
// taken back.
constexpr Param kCarryParams[] = {{"kind", ParamKind::Str}, {"text", ParamKind::Str}};
constexpr Signature kCarry{"carried_error", kCarryParams};

PyObject* carried_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kCarry, args, nargs, kwnames);
        if (!taken) return nullptr;
        std::optional<PyErrorValue> error;
        {
            ReleasedLock unlocked;
            const std::string& kind = taken->str(0);
            if (kind == "value") error = PyErrorValue::value_error(taken->str(1));
            else if (kind == "runtime") error = PyErrorValue::runtime_error(taken->str(1));
            else error = PyErrorValue::type_error(taken->str(1));
        }
        return raise(*error);
    });
}

constexpr Param kJsonParams[] = {{"text", ParamKind::Str}, {"sort_keys", ParamKind::Bool, false, false, false}};
constexpr Signature kJson{"json_pretty", kJsonParams};

// Reads a JSON text with the system's reader and writes it back pretty.
PyObject* json_pretty(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto taken = parse_args(kJson, args, nargs, kwnames);
        if (!taken) return nullptr;
        auto value = vorlant_base::json::parse(taken->str(0));
        if (!value) return raise(PyErrorValue::value_error(value.error().to_string()));
        vorlant_base::json::Writer w;
        w.value(*value, taken->flag(1, false));
        return to_py_str(w.text());
    });
}

#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

PyMethodDef kFunctions[] = {
    {"argument_probe", FASTCALL(argument_probe), METH_FASTCALL | METH_KEYWORDS,
     "argument_probe(model, date, hour, forecast_hour, product=None, limit=None, *, flag=False, patterns=None, "
     "spec=None)\n--\n\n"},
    {"single", FASTCALL(single), METH_FASTCALL | METH_KEYWORDS, "single(request_json)\n--\n\n"},
    {"panic", FASTCALL(panic), METH_FASTCALL | METH_KEYWORDS, "panic(message, release_lock=False)\n--\n\n"},
    {"carried_error", FASTCALL(carried_error), METH_FASTCALL | METH_KEYWORDS, "carried_error(kind, text)\n--\n\n"},
    {"json_pretty", FASTCALL(json_pretty), METH_FASTCALL | METH_KEYWORDS, "json_pretty(text, sort_keys=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vorlant_testhooks", "", -1, kFunctions,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vorlant_testhooks(void) { return PyModule_Create(&kModule); }
