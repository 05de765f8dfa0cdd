"""Requests the module refuses before any work: impossible runs, misspelt
keys, bad dates, unknown variables and bad sounding columns raise ValueError
(the README's promise), and each message says what to do: it lists the
choices or names the command that does, in the words the user typed."""

import json
import math

import pytest

import vorlant
from conftest import unknown_point_variable

CAPABILITIES = json.loads(vorlant.agent_capabilities_json())
# The catalogue's own lists, read from the capabilities document.
MODELS = ", ".join(m["id"] for m in CAPABILITIES["models"])
SOURCES = "aws, nomads, google, azure, ecmwf, ncei, gdex, aifs-inference, earth2-archive"

GFS = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
       "out_dir": "/nonexistent/never-written", "cache_dir": "/nonexistent/never-written"}
POINT = {"model": "gfs", "date": "20110110", "cycle": 12, "source": "aws", "forecast_hours": [120], "lat": 41.9,
         "lon": -87.6, "cache_dir": "/nonexistent/never-written"}
WARM = {"model": "gfs", "date": "20110110", "cycle": 12, "source": "aws", "forecast_hours": [120],
        "bounds": [-100, -80, 30, 45], "cache_dir": "/nonexistent/never-written"}


def column(**edit):
    c = {"pressure_hpa": [1000, 925, 850, 700, 500, 300], "height_m_msl": [100, 800, 1500, 3100, 5800, 9500],
         "temperature_c": [25, 20, 16, 6, -10, -40], "dewpoint_c": [20, 15, 10, -2, -25, -55],
         "u_ms": [2, 5, 8, 12, 18, 25], "v_ms": [3, 6, 7, 8, 9, 10]}
    c.update(edit)
    return c


def refusal(call):
    with pytest.raises(BaseException) as info:
        call()
    return type(info.value).__name__, str(info.value)


maps = lambda **r: lambda: vorlant.render_maps_json(json.dumps({**GFS, **r}))  # noqa: E731
point = lambda **r: lambda: vorlant.sample_point_timeseries_json(json.dumps({**POINT, **r}))  # noqa: E731
warm = lambda **r: lambda: vorlant.warm_point_timeseries_store_json(json.dumps({**WARM, **r}))  # noqa: E731
prepare = lambda **r: lambda: vorlant.prepare_model_data_json(json.dumps(  # noqa: E731
    {**{k: v for k, v in GFS.items() if k != "out_dir"}, **r}))
sounding = lambda **e: lambda: vorlant.render_sounding_column(column(**e), "/nonexistent/page.png")  # noqa: E731

REFUSALS = [
    # An impossible run was drawn as a map of blockers, with exit code 0.
    (maps(cycle=13), "unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"),
    (maps(forecast_hour=121), "unsupported forecast hour '121' for model 'gfs' cycle '12z': gfs 12z runs have "
     "forecast hours f000 to f120 every hour, then to f384 every 3 hours"),
    (maps(date="20990101"), "the gfs run of 20990101 12z has not started yet"),
    (maps(model="hrrr", cycle=7, forecast_hour=19), "unsupported forecast hour '19' for model 'hrrr' cycle '07z': "
     "hrrr 07z runs have forecast hours f000 to f018 every hour"),
    # The point series fetched nothing and returned every hour blocked, with
    # exit code 0; a list that holds one hour the run has is not refused.
    (point(cycle=13), "unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"),
    (point(forecast_hours=[121, 122]), "unsupported forecast hour '121' for model 'gfs' cycle '12z': gfs 12z runs "
     "have forecast hours f000 to f120 every hour, then to f384 every 3 hours"),
    (point(date="20990101"), "the gfs run of 20990101 12z has not started yet"),
    (point(model="hrrr", cycle=7, forecast_hours=None, forecast_hour_start=19, forecast_hour_end=48),
     "unsupported forecast hour '19' for model 'hrrr' cycle '07z': hrrr 07z runs have forecast hours f000 to f018 "
     "every hour"),
    (warm(cycle=13), "unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"),
    # Prepare-data returned a document of errors with ok false, and the
    # command exited 1.
    (prepare(cycle=13), "unsupported cycle '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"),
    (prepare(forecast_hours=[121, 122]), "unsupported forecast hour '121' for model 'gfs' cycle '12z': gfs 12z runs "
     "have forecast hours f000 to f120 every hour, then to f384 every 3 hours"),
    (prepare(forecast_hour=121), "unsupported forecast hour '121' for model 'gfs' cycle '12z': gfs 12z runs "
     "have forecast hours f000 to f120 every hour, then to f384 every 3 hours"),
    (prepare(date="20990101"), "the gfs run of 20990101 12z has not started yet"),
    (warm(date="20990101"), "the gfs run of 20990101 12z has not started yet"),
    # A bad date was a RuntimeError from deep in the run.
    (maps(date="2011-01-10"), "invalid cycle date '2011-01-10', expected YYYYMMDD"),
    (maps(date="20111301", cycle=None), "invalid cycle date '20111301', expected YYYYMMDD"),
    (point(date="2011-01-10"), "invalid cycle date '2011-01-10', expected YYYYMMDD"),
    (point(cycle=30), "invalid cycle hour 30, expected 0..23"),
    (warm(date="2011-01-10"), "invalid cycle date '2011-01-10', expected YYYYMMDD"),
    # An unknown variable was a RuntimeError.
    (point(variables=["t2m", "Snow Depth"]), unknown_point_variable("Snow Depth")),
    (warm(variables=["Snow Depth"]), unknown_point_variable("Snow Depth")),
    # Bad sounding columns were RuntimeErrors.
    (sounding(temperature_c=[25, 20]), "field `temperature_c` length mismatch: expected 6, got 2"),
    (sounding(pressure_hpa=[1000, 925, 850, 850, 500, 300]), "field `pressure_hpa` contains invalid data: values "
     "must fall from level to level, but index 3 repeats 850 of index 2"),
    (sounding(u_ms=[2, 5, 8, 12, math.nan, 25]), "field `u_ms` contains invalid data: index 4 must be finite, got NaN"),
    # The messages name the choices, or the command that lists them, in the
    # user's words (they said "unknown model 'gfx'", "expected a whole number from 0 to 65535",
    # "requires date_yyyymmdd").
    (maps(model="gfx"), f"unknown model 'gfx'; the models are {MODELS}"),
    (prepare(model="gfx"), f"unknown model 'gfx'; the models are {MODELS}"),
    (point(model="gfx"), f"unknown model 'gfx'; the models are {MODELS}"),
    (maps(source="awz"), f"unknown source 'awz'; the sources are {SOURCES}"),
    (prepare(source="awz"), f"unknown source 'awz'; the sources are {SOURCES}"),
    (maps(products=["nope"]), "unknown or unsupported product 'nope' for model gfs; `vorlant capabilities` lists "
     "each model's products"),
    (maps(date=None), "render-maps request requires a run date: \"date\": \"YYYYMMDD\" (--date YYYYMMDD on the "
     "command line)"),
    (prepare(date=None), "prepare-model-data request requires a run date: \"date\": \"YYYYMMDD\" (--date YYYYMMDD "
     "on the command line)"),
    (point(date=None), "sample-point-timeseries request requires a run date: \"date\": \"YYYYMMDD\" (--date "
     "YYYYMMDD on the command line)"),
    (maps(forecast_hour=-1), "Invalid render-maps request: invalid value: integer `-1`, expected a whole number from "
     "0 to 65535 at line 1 column"),
    (maps(cycle=300), "Invalid render-maps request: invalid value: integer `300`, expected a whole number from 0 to "
     "255 at line 1 column"),
    (maps(forecast_hour="6"), "Invalid render-maps request: invalid type: string \"6\", expected a whole number from "
     "0 to 65535 at line 1 column"),
    (point(lat="35"), "Invalid sample-point-timeseries request: invalid type: string \"35\", expected a number at "
     "line 1 column"),
]


@pytest.mark.parametrize("call, message", REFUSALS, ids=[m[:60] for _, m in REFUSALS])
def test_refused_before_any_work_with_a_value_error(call, message):
    kind, text = refusal(call)
    assert (kind, text[:len(message)]) == ("ValueError", message), text


# A misspelt key was ignored, and the default map drawn.
MISSPELT = [
    (maps, "product", "Invalid render-maps request: unknown field `product`, expected one of `model`, "
     "`date_yyyymmdd`, `date`, `cycle_utc`, `cycle`, `forecast_hour`, `forecastHour`, `source`, `region`, `domain`, "
     "`domains`, `bounds`, `out_dir`, `out`, `cache_dir`, `use_cache`, `no_cache`, `source_mode`, `products`, "
     "`direct_recipes`, `derived_recipes`, `output_width`, `width`, `output_height`, `height`, "
     "`place_label_density`, `direct_product_overrides`, `surface_product_override`, `pressure_product_override`, "
     "`allow_large_heavy_domain`, `windowed_products`, `composites`, `grid_overlays`, `domain_jobs`, `ensemble` at "
     "line 1 column"),
    (maps, "bound", "Invalid render-maps request: unknown field `bound`, expected one of `model`"),
    (maps, "outdir", "Invalid render-maps request: unknown field `outdir`, expected one of `model`"),
    (prepare, "product", "Invalid prepare-model-data request: unknown field `product`, expected one of `model`"),
    (point, "variable", "Invalid sample-point-timeseries request: unknown field `variable`, expected one of "),
    (warm, "bound", "Invalid warm-point-timeseries-store request: unknown field `bound`, expected one of "),
]


@pytest.mark.parametrize("call, key, message", MISSPELT, ids=[k for _, k, _ in MISSPELT])
def test_an_unknown_key_is_refused_naming_the_known_ones(call, key, message):
    kind, text = refusal(call(**{key: "x"}))
    assert (kind, text[:len(message)]) == ("ValueError", message), text


def test_an_unknown_ensemble_key_is_refused_too():
    kind, text = refusal(maps(model="aifs", source="earth2-archive", ensemble={"member": 3}))
    assert kind == "ValueError" and text.startswith(
        "Invalid render-maps request: unknown field `member`, expected one of `selector`, `member_index`, `stat` at "
        "line 1 column"), text
