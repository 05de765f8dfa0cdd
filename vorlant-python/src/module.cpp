// The extension module `vorlant`: its definition and the registration of its
// functions, in the order in which they appear in `__all__`.

#include "vorlant_python/interp.hpp"

namespace {

using vorlant_python::to_py_str;

PyObject* workspace_name(PyObject*, PyObject*) {
    return vorlant_python::guarded([] { return to_py_str("vorlant"); });
}

// Each function's docstring is its text signature alone.
PyMethodDef kFunctions[] = {
    {"workspace_name", workspace_name, METH_NOARGS, "workspace_name()\n--\n\n"},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "vorlant",
    "",
    0,  // no per-module state; 0 (not -1) so that re-initialisation runs PyInit_vorlant again
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds one function as a module attribute and appends its name to __all__.
bool add_function(PyObject* module, PyObject* all, PyMethodDef* def) {
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return false;
    PyObject* fn = PyCFunction_NewEx(def, module, name);
    Py_DECREF(name);
    if (!fn) return false;
    const int added = PyModule_AddObjectRef(module, def->ml_name, fn);
    Py_DECREF(fn);
    if (added < 0) return false;
    PyObject* fn_name = PyUnicode_FromString(def->ml_name);
    if (!fn_name) return false;
    const int appended = PyList_Append(all, fn_name);
    Py_DECREF(fn_name);
    return appended == 0;
}

// The module is made once and reused on a later import in the same
// interpreter; another interpreter of the process cannot load it.
PyObject* g_module = nullptr;
int64_t g_interpreter = -1;

}  // namespace

PyMODINIT_FUNC PyInit_vorlant(void) {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_module) {
        if (interpreter == g_interpreter) return Py_NewRef(g_module);
        PyErr_SetString(PyExc_ImportError, "vorlant can be loaded by only one interpreter of a process");
        return nullptr;
    }
    PyObject* module = PyModule_Create(&kModule);
    if (!module) return nullptr;
    PyObject* all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
        Py_XDECREF(all);
        Py_DECREF(module);
        return nullptr;
    }
    for (PyMethodDef& def : kFunctions) {
        if (!add_function(module, all, &def)) {
            Py_DECREF(all);
            Py_DECREF(module);
            return nullptr;
        }
    }
    Py_DECREF(all);
    g_module = Py_NewRef(module);
    g_interpreter = interpreter;
    return module;
}
