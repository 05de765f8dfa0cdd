"""The module's functions: registration order, text signatures, and the
argument errors of each against a pure-Python function of the same signature
(CPython is the oracle)."""

import inspect
import sys

import pytest

import vorlant

# The 31 functions in registration order, with their signatures.
TABLE = [
    ("workspace_name", "()"),
    ("list_models_json", "()"),
    ("resolve_urls_json", "(model, date, hour, forecast_hour, product=None)"),
    ("latest_run_json", "(model, date, source=None, forecast_hour=None)"),
    ("available_forecast_hours_json", "(model, date, hour, product=None, source=None)"),
    ("probe_sources_json", "(model, date, hour, forecast_hour, product=None, source=None, variable_patterns=None)"),
    ("agent_capabilities_json", "()"),
    ("list_domains_json", "(kind=None, limit=None)"),
    ("prepare_model_data_json", "(request_json)"),
    ("render_maps_json", "(request_json)"),
    ("render_glm_lightning_json", "(request_json)"),
    ("render_goes_satellite_json", "(request_json)"),
    ("render_goes_native_sequence_json", "(request_json)"),
    ("sample_point_timeseries_json", "(request_json)"),
    ("warm_point_timeseries_store_json", "(request_json)"),
    ("sample_point_timeseries_store_json", "(request_json)"),
    ("cli_main", "()"),
    ("describe_projected_projection_json", "(spec_json)"),
    ("describe_projected_projection", "(spec)"),
    ("describe_projected_geometry_json", "(spec_json, lat, lon, *, include_projected_domain=False)"),
    ("describe_projected_geometry", "(spec, lat, lon, *, include_projected_domain=False)"),
    ("build_projected_basemap_overlays_json", "(spec_json, lat, lon, *, include_geometry=True)"),
    ("build_projected_basemap_overlays", "(spec, lat, lon, *, include_geometry=True)"),
    ("normalize_cross_section_request_json", "(spec_json)"),
    ("normalize_cross_section_request", "(spec)"),
    ("render_projected_map",
     "(spec, lat, lon, field, contour_field=None, overlay_field=None, wind_u=None, wind_v=None)"),
    ("render_projected_map_json",
     "(spec_json, lat, lon, field, contour_field=None, overlay_field=None, wind_u=None, wind_v=None)"),
    ("render_wrf_map", "(spec, lat, lon, field, contour_field=None, overlay_field=None, wind_u=None, wind_v=None)"),
    ("render_wrf_map_json",
     "(spec_json, lat, lon, field, contour_field=None, overlay_field=None, wind_u=None, wind_v=None)"),
    ("render_sounding_column", "(column, output_path)"),
    ("render_sounding_column_json", "(column_json, output_path)"),
]

# Rows whose services exist in this build; the others join at their row.
BUILT_HERE = {"workspace_name", "list_models_json", "resolve_urls_json", "latest_run_json",
              "available_forecast_hours_json", "probe_sources_json", "list_domains_json",
              "prepare_model_data_json", "render_maps_json", "render_glm_lightning_json", "render_goes_satellite_json",
              "render_goes_native_sequence_json",
              "sample_point_timeseries_json", "warm_point_timeseries_store_json",
              "sample_point_timeseries_store_json", "cli_main",
              "describe_projected_projection_json", "describe_projected_projection", "describe_projected_geometry_json",
              "describe_projected_geometry", "build_projected_basemap_overlays_json", "build_projected_basemap_overlays",
              "normalize_cross_section_request_json", "normalize_cross_section_request", "render_projected_map",
              "render_projected_map_json", "render_wrf_map", "render_wrf_map_json"}


def test_all_is_the_table_order_of_what_exists():
    names = [name for name, _ in TABLE]
    assert len(names) == 31
    positions = [names.index(n) for n in vorlant.__all__]
    assert positions == sorted(positions), vorlant.__all__
    assert BUILT_HERE <= set(vorlant.__all__)
    signatures = dict(TABLE)
    for name in vorlant.__all__:
        fn = getattr(vorlant, name)
        assert str(inspect.signature(fn)) == signatures[name], name
        # The text signature leads the docstring; what follows is help()'s
        # text (test_docstrings.py reads it).
        assert fn.__text_signature__ == signatures[name], name
        assert fn.__doc__, name


def python_twin(name):
    """A pure-Python function with the signature of the table row."""
    namespace = {}
    exec(f"def {name}{dict(TABLE)[name]}: pass", namespace)
    return namespace[name]


def error_of(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return type(info.value), str(info.value)


def signature_cases(name):
    params = list(inspect.signature(python_twin(name)).parameters.values())
    required = [p.name for p in params if p.default is inspect.Parameter.empty]
    filler = {"model": "hrrr", "date": "20240101", "hour": 0, "forecast_hour": 0, "request_json": "{}",
              "spec": "{}", "spec_json": "{}", "lat": None, "lon": None, "field": None}
    cases = []
    for k in range(len(required)):  # missing 1, 2, ... arguments
        cases.append((tuple(filler[n] for n in required[:k]), {}))
    cases.append((tuple(filler.get(p.name, None) for p in params) + ("extra",), {}))  # too many
    cases.append((tuple(filler.get(p.name, None) for p in params) + ("a", "b"), {}))
    cases.append(((), {"no_such": 1}))  # unexpected keyword
    if params:
        first = params[0].name
        cases.append(((filler.get(first),), {first: filler.get(first)}))  # duplicate
        cases.append(((), {"no_such": 1, first: filler.get(first)}))
    return cases


CALLABLE_WITH_ARGUMENTS = sorted(n for n in BUILT_HERE if dict(TABLE)[n] != "()")


@pytest.mark.parametrize("name", CALLABLE_WITH_ARGUMENTS)
def test_signature_errors_equal_a_python_function(name):
    fn, twin = getattr(vorlant, name), python_twin(name)
    for args, kwargs in signature_cases(name):
        ours, theirs = error_of(fn, *args, **kwargs), error_of(twin, *args, **kwargs)
        if "takes 1 positional argument but" in theirs[1]:
            # One parameter: the module always says "arguments".
            theirs = (theirs[0], theirs[1].replace("positional argument but", "positional arguments but"))
        assert ours == theirs, (name, args, kwargs)


@pytest.mark.parametrize("name", sorted(n for n in BUILT_HERE if dict(TABLE)[n] == "()"))
def test_no_argument_functions_refuse_arguments(name):
    fn = getattr(vorlant, name)
    assert error_of(fn, 1) == (TypeError, f"vorlant.{name}() takes no arguments (1 given)")
    assert error_of(fn, x=1)[0] is TypeError


CONVERSIONS = [
    # (function, args, kwargs, exception, text)
    ("resolve_urls_json", (1, "d", 0, 0), {}, TypeError, "argument 'model': 'int' object cannot be converted to 'str'"),
    ("resolve_urls_json", ("gfs", "d", "0", 0), {}, TypeError,
     "argument 'hour': 'str' object cannot be converted to 'int'"),
    ("resolve_urls_json", ("gfs", "d", 256, 0), {}, OverflowError, "out of range integral type conversion attempted"),
    ("resolve_urls_json", ("gfs", "d", -1, 0), {}, OverflowError, "out of range integral type conversion attempted"),
    ("resolve_urls_json", ("gfs", "d", 0, 65536), {}, OverflowError, "out of range integral type conversion attempted"),
    ("resolve_urls_json", ("gfs", "d", 0, 0), {"product": 3}, TypeError,
     "argument 'product': 'int' object cannot be converted to 'str'"),
    ("latest_run_json", ("gfs", "d"), {"forecast_hour": 70000}, OverflowError,
     "out of range integral type conversion attempted"),
    ("probe_sources_json", ("gfs", "20240101", 0, 0), {"variable_patterns": "TMP:2 m above ground"}, TypeError,
     "argument 'variable_patterns': a str is not accepted as a list of str"),
    ("probe_sources_json", ("gfs", "20240101", 0, 0), {"variable_patterns": ["a", None]}, TypeError,
     "argument 'variable_patterns': 'NoneType' object cannot be converted to 'str'"),
    ("list_domains_json", (), {"limit": -1}, OverflowError, "can't convert negative int to unsigned"),
    ("list_domains_json", (), {"limit": 2**64}, OverflowError, "int too big to convert"),
    ("list_domains_json", (), {"kind": b"metro"}, TypeError,
     "argument 'kind': 'bytes' object cannot be converted to 'str'"),
    ("prepare_model_data_json", (None,), {}, TypeError,
     "argument 'request_json': 'NoneType' object cannot be converted to 'str'"),
    ("render_glm_lightning_json", (None,), {}, TypeError,
     "argument 'request_json': 'NoneType' object cannot be converted to 'str'"),
    ("render_goes_satellite_json", (["{}"],), {}, TypeError,
     "argument 'request_json': 'list' object cannot be converted to 'str'"),
    ("render_goes_native_sequence_json", (), {"request_json": 1.5}, TypeError,
     "argument 'request_json': 'float' object cannot be converted to 'str'"),
    ("sample_point_timeseries_json", (b"{}",), {}, TypeError,
     "argument 'request_json': 'bytes' object cannot be converted to 'str'"),
    ("warm_point_timeseries_store_json", ({},), {}, TypeError,
     "argument 'request_json': 'dict' object cannot be converted to 'str'"),
    ("sample_point_timeseries_store_json", (3,), {}, TypeError,
     "argument 'request_json': 'int' object cannot be converted to 'str'"),
]


@pytest.mark.parametrize("name,args,kwargs,exc,text", CONVERSIONS)
def test_argument_conversion_errors(name, args, kwargs, exc, text):
    assert error_of(getattr(vorlant, name), *args, **kwargs) == (exc, text)


def test_required_arguments_by_keyword():
    text = vorlant.resolve_urls_json(forecast_hour=6, hour=12, date="20240101", model="gfs")
    assert '"grib_url"' in text
