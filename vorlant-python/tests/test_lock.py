"""The interpreter lock: a Python ticker thread runs while prepare-data waits
on a slow loopback archive, and stands still while latest_run_json (which
keeps the lock) waits on one."""

import json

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
else:
    try:
        vorlant.latest_run_json("gfs", arg, source="aws")
    except RuntimeError:
        pass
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


def test_latest_run_keeps_the_lock(archive):
    # The first run the search asks for: the newest cycle of the date.
    archive.set_script({"/gfs.20110110/18/atmos/gfs.t18z.pgrb2.0p25.f000.idx": [f"delay:{DELAY}"]})
    result = ticks_during(archive, "latest", "20110110")
    # At most a tick at the edges of the call.
    assert result["ticks"] <= 2, result
