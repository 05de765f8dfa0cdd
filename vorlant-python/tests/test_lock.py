"""The interpreter lock: a Python ticker thread runs while prepare-data and
the probing calls wait on a slow loopback archive, and a Ctrl-C that comes
during a probing call is raised as it returns."""

import json

import pytest

from conftest import GFS_PATH, run_python

TICKER = r"""
import json, sys, threading, time, vorlant
ticks, stop = [], threading.Event()
def tick():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.005)
threading.Thread(target=tick, daemon=True).start()
time.sleep(0.1)
kind, arg = sys.argv[1], sys.argv[2]
start = time.monotonic()
if kind == "prepare":
    vorlant.prepare_model_data_json(arg)
elif kind == "latest":
    try:
        vorlant.latest_run_json("gfs", arg, source="aws")
    except RuntimeError:
        pass
elif kind == "hours":
    vorlant.available_forecast_hours_json("gfs", arg, 12, source="aws")
else:
    vorlant.probe_sources_json("gfs", arg, 12, 120, source="aws")
end = time.monotonic()
stop.set()
print(json.dumps({"seconds": end - start, "ticks": sum(start < t < end for t in ticks)}))
"""

DELAY = 1.5


def ticks_during(archive, kind, arg):
    r = run_python(TICKER, env=archive.env(), args=[kind, arg])
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    assert result["seconds"] >= DELAY  # the call really waited on the server
    return result


def test_prepare_data_releases_the_lock(archive, tmp_path):
    archive.set_script({"/" + GFS_PATH + ".idx": [f"delay:{DELAY}"]})
    request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
               "products": ["500mb_height_winds"], "cache_dir": str(tmp_path / "cache")}
    result = ticks_during(archive, "prepare", json.dumps(request))
    # A 5 ms ticker over 1.5 s: dozens of ticks even on a loaded machine.
    assert result["ticks"] >= 10, result


@pytest.mark.parametrize("kind, path", [("latest", "/gfs.20110110/18/atmos/gfs.t18z.pgrb2.0p25.f000.idx"),
                                        ("hours", "/" + GFS_PATH + ".idx"), ("probe", "/" + GFS_PATH + ".idx")])
def test_probing_calls_release_the_lock(archive, kind, path):
    # Before: the probing calls kept the lock; a ticker stood still while
    # they waited (and a forecast-hour listing waited for minutes).
    archive.set_script({path: [f"delay:{DELAY}"]})
    result = ticks_during(archive, kind, "20110110")
    assert result["ticks"] >= 10, result


INTERRUPTED = r"""
import json, os, signal, threading, time, vorlant
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    vorlant.latest_run_json("gfs", "20110110", source="aws")
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
print(json.dumps({"outcome": outcome, "seconds": time.monotonic() - start}))
"""


def test_ctrl_c_during_a_probe_is_raised_as_it_returns(archive):
    archive.set_script({"/gfs.20110110/18/atmos/gfs.t18z.pgrb2.0p25.f000.idx": [f"delay:{DELAY}"]})
    r = run_python(INTERRUPTED, env=archive.env())
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    # The probe ran to its end (the signal came 0.3 s into a 1.5 s wait),
    # then the call raised instead of returning.
    assert result["outcome"] == "KeyboardInterrupt", result
    assert result["seconds"] >= DELAY, result
