// The extension module `vorlant`: its definition and the registration of its
// functions, in the order in which they appear in `__all__`.

#include <cstdio>

#include <fmt/format.h>

#include "docstrings.hpp"
#include "vorlant_python/capabilities.hpp"
#include "vorlant_python/catalog.hpp"
#include "vorlant_python/cli.hpp"
#include "vorlant_python/ctrl_c.hpp"
#include "vorlant_python/domains.hpp"
#include "vorlant_python/interp.hpp"
#include "vorlant_python/lightning_request.hpp"
#include "vorlant_python/point_timeseries.hpp"
#include "vorlant_python/prepare_data.hpp"
#include "vorlant_python/render_maps_request.hpp"
#include "vorlant_python/render_maps_run.hpp"
#include "vorlant_python/satellite_requests.hpp"
#include "vorlant_python/sounding.hpp"
#include "vorlant_python/version.hpp"
#include "vorlant_python/wrf_render/api.hpp"

namespace {

using namespace vorlant_python;

// A str result, or the exception carried by `result`.
PyObject* str_or_raise(const vorlant_base::Result<std::string, PyErrorValue>& result) {
    // Creates Python objects or sets an exception, so the interpreter lock must be held.
    if (!result) return raise(result.error());
    return to_py_str(*result);
}

// Runs a probing call without the interpreter lock (other Python threads go
// on while it waits on the network), then lets the interpreter handle the
// signals that came meanwhile: a Ctrl-C during the call raises
// KeyboardInterrupt as it returns.
template <class F>
PyObject* probe_without_lock(F&& probe) {
    // Declared outside the block so that it outlives the unlocked scope; the text becomes a Python
    // str only after the lock is back.
    vorlant_base::Result<std::string, PyErrorValue> result;
    {
        ReleasedLock unlocked;
        result = probe();
    }
    // Nonzero means that a signal handler raised. Its exception takes precedence and the probe's
    // result is dropped, be it a text or an error, so that two exceptions are not set on top of
    // each other.
    if (PyErr_CheckSignals() != 0) return nullptr;
    return str_or_raise(result);
}

// The KeyboardInterrupt that a Ctrl-C during a render-maps call raised,
// carrying as its `report` the document of what the call drew before it
// stopped (when it made one): the maps drawn stay findable.
PyObject* interrupted_with_report(const vorlant_base::Result<std::string, PyErrorValue>& result) {
    // Expects the KeyboardInterrupt to be set already. Without a document it passes on as it is.
    if (!result) return nullptr;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Takes the exception out of the interpreter, because the calls below must not run with one
    // pending. Normalising makes sure that value is an exception instance, which can carry an
    // attribute.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
        PyObject* text = to_py_str(*result);
        // Failing to attach the report must not hide the interrupt, so that second error is
        // cleared and the KeyboardInterrupt goes out without a report.
        if (text == nullptr || PyObject_SetAttrString(value, "report", text) != 0) PyErr_Clear();
        // SetAttrString took its own reference, so ours is dropped; text is null when the
        // conversion failed.
        Py_XDECREF(text);
    }
    // Restore takes over the three references, so none of them is released here.
    PyErr_Restore(type, value, traceback);
    return nullptr;
}

// Keeps an omitted argument apart from a zero: forecast hour 0 gives 0, no argument gives nullopt.
// Use it for parameters declared U16, since the cast keeps just the low 16 bits (65536 would
// become 0).
std::optional<std::uint16_t> opt_u16(const Args& a, std::size_t i) {
    return a.has(i) ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(a.uint(i))) : std::nullopt;
}

PyObject* workspace_name(PyObject*, PyObject*) {
    return guarded([] { return to_py_str("vorlant"); });
}

PyObject* list_models_json(PyObject*, PyObject*) {
    // The qualification is needed: the unqualified name would find this wrapper, which hides the
    // function of the same name in vorlant_python. The wrappers below qualify their calls for the
    // same reason.
    return guarded([] { return to_py_str(vorlant_python::list_models_json()); });
}

// The body reads arguments by their position in this table, so inserting or reordering an entry
// means renumbering the reads. The entry marked false, "product", is optional and is read with
// opt_str(4).
constexpr Param kResolveUrlsParams[] = {{"model", ParamKind::Str},         {"date", ParamKind::Str},
                                        {"hour", ParamKind::U8},           {"forecast_hour", ParamKind::U16},
                                        {"product", ParamKind::Str, false}};
constexpr Signature kResolveUrls{"resolve_urls_json", kResolveUrlsParams};

PyObject* resolve_urls_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kResolveUrls, args, nargs, kwnames);
        // Returning nullptr tells Python that an exception is set, so parse_args has to have set
        // one when it yields nothing.
        if (!a) return nullptr;
        // Runs with the interpreter lock held, unlike the probing functions below.
        return str_or_raise(vorlant_python::resolve_urls_json(a->str(0), a->str(1), static_cast<std::uint8_t>(a->uint(2)),
                                                              static_cast<std::uint16_t>(a->uint(3)), a->opt_str(4)));
    });
}

// Here "source" comes before "forecast_hour" (positions 2 and 3), and both are optional; the other
// tables order these names differently.
constexpr Param kLatestRunParams[] = {{"model", ParamKind::Str},
                                      {"date", ParamKind::Str},
                                      {"source", ParamKind::Str, false},
                                      {"forecast_hour", ParamKind::U16, false}};
constexpr Signature kLatestRun{"latest_run_json", kLatestRunParams};

PyObject* latest_run_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kLatestRun, args, nargs, kwnames);
        if (!a) return nullptr;
        // Capturing by reference is sound because probe_without_lock runs the lambda before it
        // returns, while the parsed arguments are still alive.
        return probe_without_lock(
            [&] { return vorlant_python::latest_run_json(a->str(0), a->str(1), a->opt_str(2), opt_u16(*a, 3)); });
    });
}

// "product" is at 3 and "source" at 4 here, one place earlier than in the table of
// probe_sources_json, which has "forecast_hour" before them.
constexpr Param kAvailableHoursParams[] = {{"model", ParamKind::Str},
                                           {"date", ParamKind::Str},
                                           {"hour", ParamKind::U8},
                                           {"product", ParamKind::Str, false},
                                           {"source", ParamKind::Str, false}};
constexpr Signature kAvailableHours{"available_forecast_hours_json", kAvailableHoursParams};

PyObject* available_forecast_hours_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kAvailableHours, args, nargs, kwnames);
        if (!a) return nullptr;
        return probe_without_lock([&] {
            return vorlant_python::available_forecast_hours_json(
                a->str(0), a->str(1), static_cast<std::uint8_t>(a->uint(2)), a->opt_str(3), a->opt_str(4));
        });
    });
}

constexpr Param kProbeSourcesParams[] = {{"model", ParamKind::Str},
                                         {"date", ParamKind::Str},
                                         {"hour", ParamKind::U8},
                                         {"forecast_hour", ParamKind::U16},
                                         {"product", ParamKind::Str, false},
                                         {"source", ParamKind::Str, false},
                                         {"variable_patterns", ParamKind::StrList, false}};
constexpr Signature kProbeSources{"probe_sources_json", kProbeSourcesParams};

PyObject* probe_sources_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kProbeSources, args, nargs, kwnames);
        if (!a) return nullptr;
        // The list is fetched before the lock is released. An omitted argument stays nullopt,
        // which the callee can tell from an empty list.
        std::optional<std::vector<std::string>> patterns;
        if (a->has(6)) patterns = a->list(6);
        return probe_without_lock([&] {
            return vorlant_python::probe_sources_json(a->str(0), a->str(1), static_cast<std::uint8_t>(a->uint(2)),
                                                      static_cast<std::uint16_t>(a->uint(3)), a->opt_str(4),
                                                      a->opt_str(5), patterns);
        });
    });
}

PyObject* agent_capabilities_json(PyObject*, PyObject*) {
    return guarded([] { return to_py_str(agent_capabilities_json_impl()); });
}

constexpr Param kListDomainsParams[] = {{"kind", ParamKind::Str, false}, {"limit", ParamKind::U64, false}};
constexpr Signature kListDomains{"list_domains_json", kListDomainsParams};

PyObject* list_domains_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kListDomains, args, nargs, kwnames);
        if (!a) return nullptr;
        const std::optional<std::string> kind = a->opt_str(0);
        // A limit of 0 is passed on as 0; only an omitted one becomes nullopt.
        const std::optional<std::uint64_t> limit = a->has(1) ? std::optional<std::uint64_t>(a->uint(1)) : std::nullopt;
        return str_or_raise(vorlant_python::list_domains_json(kind, limit));
    });
}

// Shared by the signatures below whose functions take one JSON document as text. A change here
// alters the Python interface of them all.
constexpr Param kRequestParams[] = {{"request_json", ParamKind::Str}};
constexpr Signature kPrepareModelData{"prepare_model_data_json", kRequestParams};

// The pattern of the request functions that follow: parse the text with the lock held, turn a
// malformed request into a ValueError, run the work unlocked, then convert the result with the
// lock held again. Unlike probe_without_lock, it makes no signal check of its own, so a Ctrl-C
// during the work is left to the interpreter after the return.
PyObject* prepare_model_data_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kPrepareModelData, args, nargs, kwnames);
        if (!a) return nullptr;
        auto record = read_prepare_model_data_request(a->str(0));
        if (!record) {
            return raise(PyErrorValue::value_error(
                fmt::format("Invalid prepare-model-data request: {}", record.error().to_string())));
        }
        // Lives outside the block because the closing brace takes the lock back, which
        // str_or_raise needs.
        vorlant_base::Result<std::string, PyErrorValue> result;
        {
            ReleasedLock unlocked;
            // The record is plain C++ data by now and is moved into the call, so it must not be
            // read afterwards.
            result = prepare_model_data_json_impl(std::move(*record));
        }
        return str_or_raise(result);
    });
}

constexpr Signature kRenderGlmLightning{"render_glm_lightning_json", kRequestParams};

// A document that cannot be read ends in a ValueError starting with "Invalid render-glm-lightning
// request: ", while a failure of the render itself arrives as the RuntimeError value made by the
// impl. Callers can thus tell a bad request from a failed run.
PyObject* render_glm_lightning_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kRenderGlmLightning, args, nargs, kwnames);
        if (!a) return nullptr;
        auto record = read_render_glm_lightning_request(a->str(0));
        if (!record) {
            return raise(PyErrorValue::value_error(
                fmt::format("Invalid render-glm-lightning request: {}", record.error().to_string())));
        }
        vorlant_base::Result<std::string, PyErrorValue> result;
        {
            ReleasedLock unlocked;
            result = render_glm_lightning_json_impl(std::move(*record));
        }
        return str_or_raise(result);
    });
}

constexpr Signature kRenderGoesSatellite{"render_goes_satellite_json", kRequestParams};

// Same steps as prepare_model_data_json, with its own reader, impl and message prefix.
PyObject* render_goes_satellite_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kRenderGoesSatellite, args, nargs, kwnames);
        if (!a) return nullptr;
        auto record = read_render_goes_satellite_request(a->str(0));
        if (!record) {
            return raise(PyErrorValue::value_error(
                fmt::format("Invalid render-goes-satellite request: {}", record.error().to_string())));
        }
        vorlant_base::Result<std::string, PyErrorValue> result;
        {
            ReleasedLock unlocked;
            result = render_goes_satellite_json_impl(std::move(*record));
        }
        return str_or_raise(result);
    });
}

constexpr Signature kRenderGoesNativeSequence{"render_goes_native_sequence_json", kRequestParams};

// Reads the request with the lock held; everything after it runs without.
PyObject* render_goes_native_sequence_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kRenderGoesNativeSequence, args, nargs, kwnames);
        if (!a) return nullptr;
        auto record = read_render_goes_native_sequence_request(a->str(0));
        if (!record) {
            return raise(PyErrorValue::value_error(
                fmt::format("Invalid render-goes-native-sequence request: {}", record.error().to_string())));
        }
        vorlant_base::Result<std::string, PyErrorValue> result;
        {
            ReleasedLock unlocked;
            // An error from the sequence comes back as a value, since raising it needs the lock;
            // str_or_raise does so after the block.
            result = render_goes_native_sequence_json_impl(std::move(*record));
        }
        return str_or_raise(result);
    });
}

constexpr Signature kRenderMaps{"render_maps_json", kRequestParams};

// Differs from the other request functions in how it ends: a Ctrl-C may stop the run early, and
// the text for the maps drawn until then is attached to the KeyboardInterrupt instead of being
// lost.
PyObject* render_maps_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kRenderMaps, args, nargs, kwnames);
        if (!a) return nullptr;
        auto record = read_render_maps_request(a->str(0));
        if (!record) {
            return raise(
                PyErrorValue::value_error(fmt::format("Invalid render-maps request: {}", record.error().to_string())));
        }
        vorlant_base::Result<std::string, PyErrorValue> result;
        // Copied out of the guard, which dies at the end of the block, before the decision below.
        bool stopped = false;
        {
            // Ctrl-C ends the call at the next map rather than after the last.
            const CtrlCStopsMaps ctrl_c(ctrl_c_raises_keyboard_interrupt());
            // Declared after ctrl_c and therefore destroyed before it: the guard is both set up
            // and taken down with the interpreter lock held. Swapping the two lines would break
            // that.
            ReleasedLock unlocked;
            result = render_maps_json_impl(std::move(*record), default_render_maps_services());
            stopped = ctrl_c.stopped();
        }
        // Needs the lock, and sets the exception that interrupted_with_report then picks up. If
        // the run was stopped but the Python handler raises nothing, the result is returned in the
        // ordinary way. If it was not stopped, no signal check is made here.
        if (stopped && PyErr_CheckSignals() != 0) return interrupted_with_report(result);
        return str_or_raise(result);
    });
}

constexpr Signature kSamplePointTimeseries{"sample_point_timeseries_json", kRequestParams};

// Follows the same steps as prepare_model_data_json: request errors are raised before the lock is
// released, sampling errors after it is taken back.
PyObject* sample_point_timeseries_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kSamplePointTimeseries, args, nargs, kwnames);
        if (!a) return nullptr;
        auto record = read_sample_point_timeseries_request(a->str(0));
        if (!record) {
            return raise(PyErrorValue::value_error(
                fmt::format("Invalid sample-point-timeseries request: {}", record.error().to_string())));
        }
        vorlant_base::Result<std::string, PyErrorValue> result;
        {
            ReleasedLock unlocked;
            result = sample_point_timeseries_json_impl(std::move(*record));
        }
        return str_or_raise(result);
    });
}

constexpr Signature kWarmPointTimeseriesStore{"warm_point_timeseries_store_json", kRequestParams};

// Releases the interpreter lock only while the store is built.
PyObject* warm_point_timeseries_store_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kWarmPointTimeseriesStore, args, nargs, kwnames);
        if (!a) return nullptr;
        // The request text goes to the impl unparsed, and the impl calls back with the part that
        // may run unlocked. The lock returns when the lambda ends, also if build throws, so the
        // impl can use Python again afterwards. The build function itself must not touch Python
        // objects.
        return str_or_raise(warm_point_timeseries_store_json_impl(a->str(0), [](const std::function<void()>& build) {
            ReleasedLock unlocked;
            build();
        }));
    });
}

constexpr Signature kSamplePointTimeseriesStore{"sample_point_timeseries_store_json", kRequestParams};

// Keeps the interpreter lock: a sample reads memory only.
PyObject* sample_point_timeseries_store_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto a = parse_args(kSamplePointTimeseriesStore, args, nargs, kwnames);
        if (!a) return nullptr;
        // The raw text is handed over, so a malformed request is reported by the impl and gets no
        // prefix here.
        return str_or_raise(sample_point_timeseries_store_json_impl(a->str(0)));
    });
}

// Reads sys.argv as texts and runs the command line with the interpreter
// lock held; a failure is printed as "vorlant: {}" with exit code 2. As
// the process's owner it applies the allocator policy (process_fit.hpp).
PyObject* cli_main(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        PyObject* sys = PyImport_ImportModule("sys");
        if (!sys) return nullptr;
        PyObject* argv = PyObject_GetAttrString(sys, "argv");
        // argv is a reference of its own, so sys can go before argv is checked for null.
        Py_DECREF(sys);
        if (!argv) return nullptr;
        // The unchecked list macros below require a real list, and a script may have assigned
        // something else to sys.argv.
        if (!PyList_Check(argv)) {
            Py_DECREF(argv);
            PyErr_SetString(PyExc_TypeError, "sys.argv must be a list of str");
            return nullptr;
        }
        std::vector<std::string> items;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(argv); ++i) {
            // A borrowed reference, valid while argv holds the item; the early exits therefore
            // release argv alone.
            PyObject* item = PyList_GET_ITEM(argv, i);
            if (!PyUnicode_Check(item)) {
                Py_DECREF(argv);
                PyErr_SetString(PyExc_TypeError, "sys.argv must be a list of str");
                return nullptr;
            }
            Py_ssize_t size = 0;
            // Fails with the exception set when the text has no UTF-8 form, such as a lone
            // surrogate standing for an undecodable byte of the command line. The buffer belongs
            // to the str object.
            const char* data = PyUnicode_AsUTF8AndSize(item, &size);
            if (!data) {
                Py_DECREF(argv);
                return nullptr;
            }
            // Copies the bytes by length, so they survive the release of argv and an embedded null
            // character does not cut the text short.
            items.emplace_back(data, static_cast<std::size_t>(size));
        }
        Py_DECREF(argv);
        // Returns the exit code as an int instead of ending the process; acting on it is up to the
        // caller. The items include argv[0].
        return PyLong_FromLong(cli_exit_code(items));
    }, Caller::Command);
}

// Expands to two fields of a PyMethodDef entry, the function pointer and its flags. The detour
// through void (*)(void) avoids the compiler's warning about incompatible function types, but it
// also hides a wrong signature: fn must take (self, args, nargs, kwnames), as these flags make
// Python call it.
#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_FASTCALL | METH_KEYWORDS

// Each function's docstring is one of docstrings.hpp.
PyMethodDef kFunctions[] = {
    {"workspace_name", workspace_name, METH_NOARGS, kWorkspaceNameDoc},
    {"list_models_json", list_models_json, METH_NOARGS, kListModelsJsonDoc},
    {"resolve_urls_json", FASTCALL(resolve_urls_json), kResolveUrlsJsonDoc},
    {"latest_run_json", FASTCALL(latest_run_json), kLatestRunJsonDoc},
    {"available_forecast_hours_json", FASTCALL(available_forecast_hours_json), kAvailableForecastHoursJsonDoc},
    {"probe_sources_json", FASTCALL(probe_sources_json), kProbeSourcesJsonDoc},
    {"agent_capabilities_json", agent_capabilities_json, METH_NOARGS, kAgentCapabilitiesJsonDoc},
    {"list_domains_json", FASTCALL(list_domains_json), kListDomainsJsonDoc},
    {"prepare_model_data_json", FASTCALL(prepare_model_data_json), kPrepareModelDataJsonDoc},
    {"render_maps_json", FASTCALL(render_maps_json), kRenderMapsJsonDoc},
    {"render_glm_lightning_json", FASTCALL(render_glm_lightning_json), kRenderGlmLightningJsonDoc},
    {"render_goes_satellite_json", FASTCALL(render_goes_satellite_json), kRenderGoesSatelliteJsonDoc},
    {"render_goes_native_sequence_json", FASTCALL(render_goes_native_sequence_json), kRenderGoesNativeSequenceJsonDoc},
    {"sample_point_timeseries_json", FASTCALL(sample_point_timeseries_json), kSamplePointTimeseriesJsonDoc},
    {"warm_point_timeseries_store_json", FASTCALL(warm_point_timeseries_store_json), kWarmPointTimeseriesStoreJsonDoc},
    {"sample_point_timeseries_store_json", FASTCALL(sample_point_timeseries_store_json),
     kSamplePointTimeseriesStoreJsonDoc},
    {"cli_main", cli_main, METH_NOARGS, kCliMainDoc},
    {"describe_projected_projection_json", FASTCALL(wrf_render::api::describe_projected_projection_json),
     kDescribeProjectedProjectionJsonDoc},
    {"describe_projected_projection", FASTCALL(wrf_render::api::describe_projected_projection),
     kDescribeProjectedProjectionDoc},
    {"describe_projected_geometry_json", FASTCALL(wrf_render::api::describe_projected_geometry_json),
     kDescribeProjectedGeometryJsonDoc},
    {"describe_projected_geometry", FASTCALL(wrf_render::api::describe_projected_geometry),
     kDescribeProjectedGeometryDoc},
    {"build_projected_basemap_overlays_json", FASTCALL(wrf_render::api::build_projected_basemap_overlays_json),
     kBuildProjectedBasemapOverlaysJsonDoc},
    {"build_projected_basemap_overlays", FASTCALL(wrf_render::api::build_projected_basemap_overlays),
     kBuildProjectedBasemapOverlaysDoc},
    {"normalize_cross_section_request_json", FASTCALL(wrf_render::api::normalize_cross_section_request_json),
     kNormalizeCrossSectionRequestJsonDoc},
    {"normalize_cross_section_request", FASTCALL(wrf_render::api::normalize_cross_section_request),
     kNormalizeCrossSectionRequestDoc},
    {"render_projected_map", FASTCALL(wrf_render::api::render_projected_map), kRenderProjectedMapDoc},
    {"render_projected_map_json", FASTCALL(wrf_render::api::render_projected_map_json), kRenderProjectedMapJsonDoc},
    {"render_wrf_map", FASTCALL(wrf_render::api::render_wrf_map), kRenderWrfMapDoc},
    {"render_wrf_map_json", FASTCALL(wrf_render::api::render_wrf_map_json), kRenderWrfMapJsonDoc},
    {"render_sounding_column", FASTCALL(vorlant_python::render_sounding_column), kRenderSoundingColumnDoc},
    {"render_sounding_column_json", FASTCALL(vorlant_python::render_sounding_column_json),
     kRenderSoundingColumnJsonDoc},
};

// The method table is left null on purpose here: PyInit_vorlant adds the functions one by one
// through add_function. kFunctions has no null entry at its end, so it could not serve as that
// table as it stands.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "vorlant",
    "",
    0,  // no per-module state; 0 (not -1) so that re-initialisation runs PyInit_vorlant again
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds one function as a module attribute and appends its name to __all__.
bool add_function(PyObject* module, PyObject* all, PyMethodDef* def) {
    // On false an exception is set and the caller gives up the module. The name becomes the
    // function's __module__.
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return false;
    // The function object keeps the pointer to def, so the entry must outlive it; kFunctions has
    // static storage.
    PyObject* fn = PyCFunction_NewEx(def, module, name);
    Py_DECREF(name);
    if (!fn) return false;
    const int added = PyModule_AddObjectRef(module, def->ml_name, fn);
    // AddObjectRef does not take over our reference, so it is dropped on success and on failure
    // alike.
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
// The id of the interpreter that made g_module, meaningful only while that is set. Ids of real
// interpreters start at 0, so -1 matches none.
int64_t g_interpreter = -1;

}  // namespace

// Builds the module step by step and stores it in the globals last, so a failure on the way leaves
// g_module null and a later import starts afresh.
PyMODINIT_FUNC PyInit_vorlant(void) {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_module) {
        // The caller receives a new reference. For example, after a first import in interpreter 0,
        // another one there gets the same module, while interpreter 1 gets the ImportError.
        if (interpreter == g_interpreter) return Py_NewRef(g_module);
        PyErr_SetString(PyExc_ImportError, "vorlant can be loaded by only one interpreter of a process");
        return nullptr;
    }
    PyObject* module = PyModule_Create(&kModule);
    if (!module) return nullptr;
    PyObject* all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
        // all may be null here, when the list itself could not be made.
        Py_XDECREF(all);
        Py_DECREF(module);
        return nullptr;
    }
    // The order of the table becomes the order of __all__. The first failure abandons the module
    // with whatever was added so far.
    for (PyMethodDef& def : kFunctions) {
        if (!add_function(module, all, &def)) {
            Py_DECREF(all);
            Py_DECREF(module);
            return nullptr;
        }
    }
    // The module holds its own reference to the list, so __all__ lives on.
    Py_DECREF(all);
    // The release, as `vorlant --version` prints it (not a function, so not
    // in __all__).
    if (PyModule_AddStringConstant(module, "__version__", VORLANT_VERSION) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The class of a native fault, so that callers can catch it by name (it
    // derives from BaseException and is not a function, so not in __all__).
    PyObject* panic = vorlant_python::panic_exception_type();
    // AddObjectRef gives the module its own reference to the class; a null class ends the import
    // in the same way as a failed insertion.
    if (!panic || PyModule_AddObjectRef(module, "PanicException", panic) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // A second reference, kept for the life of the process, so the module survives removal from
    // sys.modules. The first one goes to the import system with the return.
    g_module = Py_NewRef(module);
    g_interpreter = interpreter;
    return module;
}
