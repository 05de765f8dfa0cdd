"""Shared by the module's tests: a loopback model archive (the scripted file
server of the download tests, serving real GRIB2 files under the archives'
URL paths with inventories written from ecCodes offsets) and a runner of the
command line in a child process."""

import datetime
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

# Hypothesis keeps its caches outside the source tree.
os.environ.setdefault("HYPOTHESIS_STORAGE_DIRECTORY", os.path.join(tempfile.gettempdir(), "vorlant-hypothesis"))

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = REPO / "libs/kelvane-core/tests/fixtures"
GFS_FILE = pathlib.Path("/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2")
# The 2.5-degree file of GFS 2011-01-10 12z f120, served where the catalogue
# looks for the 0.25-degree product of that hour (the grid comes from the
# messages).
GFS_PATH = "gfs.20110110/12/atmos/gfs.t12z.pgrb2.0p25.f120"


class Archive:
    """A loopback archive: files under `root`, actions per path in `script`.
    The server stops when this process lets it go, or after `lifetime`
    seconds should this process never do so; an archive shared by many slow
    requests (a module's fixture) takes a lifetime beyond the test's own
    time limit. `port` starts an archive closed before at its address again."""

    def __init__(self, root, workdir, lifetime=300, port=None):
        self.root = pathlib.Path(root)
        self.script = pathlib.Path(workdir) / "script.json"
        self.log = pathlib.Path(workdir) / "requests.log"
        self.script.write_text("{}")
        self.process = subprocess.Popen(
            [sys.executable, str(FIXTURES / "fixture_server.py"), "--root", str(self.root), "--script",
             str(self.script), "--log", str(self.log), "--lifetime", str(lifetime),
             *(["--port", str(port)] if port else [])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.base = f"http://127.0.0.1:{self.port}"

    def set_script(self, actions):
        self.script.write_text(json.dumps(actions))

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def env(self, **extra):
        env = dict(os.environ)
        for name in ("VORLANT_GFS_AWS_BASE_URL", "VORLANT_HRRR_AWS_BASE_URL", "VORLANT_NOMADS_BASE_URL",
                     "VORLANT_GOOGLE_STORAGE_BASE_URL", "VORLANT_NCEI_BASE_URL"):
            env[name] = self.base
        env["VORLANT_PROBE_TIMEOUT_SECONDS"] = "20"
        env.update(extra)
        return env

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


@pytest.fixture(scope="session")
def gfs_archive_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("archive")
    target = root / GFS_PATH
    target.parent.mkdir(parents=True)
    shutil.copyfile(GFS_FILE, target)
    idx = subprocess.run([sys.executable, str(FIXTURES / "make_idx.py"), str(target)], check=True,
                         capture_output=True, text=True).stdout
    (root / (GFS_PATH + ".idx")).write_text(idx)
    # The latest-run probe asks for the inventory of forecast hour 0.
    (root / (GFS_PATH[:-4] + "f000.idx")).write_text(idx)
    return root


@pytest.fixture
def archive(gfs_archive_root, tmp_path):
    server = Archive(gfs_archive_root, tmp_path)
    yield server
    server.close()


def example_as_hour(hour, precipitation, run_later=0):
    """The example as hour `hour` of its run (its 114-120 h accumulations
    become those of the hours before `hour`), its precipitation (kg m-2)
    replaced by precipitation(latitudes, longitudes) in degrees; the run
    `run_later` hours after the example's."""
    import datetime

    import eccodes as ec

    import grib_times

    moved = grib_times.moved(GFS_FILE.read_bytes(), run=datetime.timedelta(hours=run_later),
                             valid=datetime.timedelta(hours=hour - 120))
    out = bytearray()
    start = 0
    while (at := moved.find(b"GRIB", start)) >= 0:
        end = at + int.from_bytes(moved[at + 8:at + 16], "big")
        handle = ec.codes_new_from_message(moved[at:end])
        if ec.codes_get(handle, "shortName") == "tp":
            ec.codes_set_values(handle, precipitation(ec.codes_get_array(handle, "latitudes"),
                                                      ec.codes_get_array(handle, "longitudes")))
        out += ec.codes_get_message(handle)
        ec.codes_release(handle)
        start = end
    return bytes(out)


def accumulation_hours(grib):
    """The step range of the file's total precipitation, as ecCodes reads it."""
    import eccodes as ec

    start = 0
    while (at := grib.find(b"GRIB", start)) >= 0:
        end = at + int.from_bytes(grib[at + 8:at + 16], "big")
        handle = ec.codes_new_from_message(grib[at:end])
        try:
            if ec.codes_get(handle, "shortName") == "tp":
                return tuple(int(h) for h in ec.codes_get(handle, "stepRange").split("-"))
        finally:
            ec.codes_release(handle)
        start = end
    raise AssertionError("no tp message")


def put_gfs_hour(root, hour, data):
    """Writes `data` with its inventory as the GFS file of 2011-01-10 12z at
    forecast hour `hour` into the archive under `root`."""
    target = pathlib.Path(root) / "archive" / f"gfs.20110110/12/atmos/gfs.t12z.pgrb2.0p25.f{hour:03d}"
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(data)
    idx = subprocess.run([sys.executable, str(FIXTURES / "make_idx.py"), str(target)], check=True,
                         capture_output=True, text=True).stdout
    target.with_name(target.name + ".idx").write_text(idx)


def serve_gfs_hour(root, hour, data, lifetime=300):
    """A loopback archive under `root` serving `data` as the GFS file of
    2011-01-10 12z at forecast hour `hour`, with its inventory."""
    put_gfs_hour(root, hour, data)
    return Archive(pathlib.Path(root) / "archive", root, lifetime=lifetime)


def frame_pixels(image, timing):
    """The pixels inside a map's frame: inside the domain frame's line (the
    report's rectangle, frame-local, drawn 3 pixels wide) or, without one,
    the map frame itself."""
    x0, x1, y0, y1 = timing.get("domain_clip_rect", [0, timing["map_w"] - 1, 0, timing["map_h"] - 1])
    left, top = timing["map_x"] + x0 + 4, timing["map_y"] + y0 + 4
    right, bottom = timing["map_x"] + x1 - 3, timing["map_y"] + y1 - 3
    assert 0 <= left < right <= image.shape[1] and 0 <= top < bottom <= image.shape[0], timing
    return image[top:bottom, left:right]


PYTHONPATH = os.environ.get("PYTHONPATH", "")

# The eighteen point-series variables, in the order of their table.
POINT_VARIABLES = ["temperature_2m_c", "dewpoint_2m_c", "wetbulb_2m_c", "relative_humidity_2m_pct", "wind_u_10m_ms",
                   "wind_v_10m_ms", "wind_speed_10m_ms", "wind_direction_10m_deg", "wind_gust_10m_ms",
                   "precip_accum_mm", "precip_hourly_mm", "cloud_low_pct", "cloud_middle_pct", "cloud_high_pct",
                   "mslp_hpa", "vpd_2m_hpa", "hdw", "fire_weather_composite"]


def unknown_point_variable(name):
    """The refusal of a variable name the point series does not know."""
    return f"unsupported point-timeseries variable '{name}'; known variables: {', '.join(POINT_VARIABLES)}"


def lane_blockers(domain):
    """recipe -> its blocker reasons, over the direct and derived lanes of a
    render-maps domain report."""
    out = {}
    for lane in ("direct", "derived"):
        for b in (domain[lane] or {}).get("blockers", []):
            out.setdefault(b["recipe_slug"], []).append(b["reason"])
    return out


def lane_maps(domain):
    """recipe -> the RGBA pixels of its map, over the direct and derived lanes."""
    import numpy as np
    from PIL import Image

    out = {}
    for lane in ("direct", "derived"):
        for recipe in (domain[lane] or {}).get("recipes", []):
            with Image.open(recipe["output_path"]) as image:
                out[recipe["recipe_slug"]] = np.asarray(image.convert("RGBA"))
    return out


def mount_namespaces_available():
    """Whether this process may make a user and mount namespace of its own,
    in which it mounts small or read-only file systems whatever its user
    (root writes through permission bits, not through a read-only mount)."""
    try:
        return subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


def run_in_mount_namespace(setup, argv, **kwargs):
    """Runs `argv` after the shell commands `setup` (mounts, say) in a user
    and mount namespace of its own: what `setup` mounts is gone afterwards."""
    return subprocess.run(["unshare", "-rm", "sh", "-c", setup + '\nexec "$@"', "sh", *argv], **kwargs)


def run_python(code, env=None, timeout=120, args=()):
    """Runs code in a child interpreter that imports the built module."""
    child_env = dict(env or os.environ)
    child_env["PYTHONPATH"] = PYTHONPATH
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=child_env,
                          timeout=timeout)


def run_cli(*args, env=None, cwd=None):
    child_env = dict(env or os.environ)
    child_env["PYTHONPATH"] = PYTHONPATH
    return subprocess.run([sys.executable, "-c", "import sys, vorlant; sys.exit(vorlant.cli_main())", *args],
                          capture_output=True, text=True, env=child_env, cwd=cwd, timeout=120)


@pytest.fixture(scope="session")
def store(tmp_path_factory):
    """The loopback GOES archive with two CONUS scans, one for the whole
    session: the fixture files, certificates and server are made once."""
    from goes_store import GoesStore

    server = GoesStore(tmp_path_factory.mktemp("goes"))
    server.put_conus("20241231201171")
    server.put_conus("20241231206171")
    yield server
    server.close()


@pytest.fixture(scope="session")
def recent_goes(tmp_path_factory):
    """A loopback GOES archive whose two CONUS scans are an hour old, so that
    a request's own clock finds them."""
    from goes_store import GoesStore

    server = GoesStore(tmp_path_factory.mktemp("goes-recent"))
    hour = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)
    for minute in ("01", "06"):
        server.put_conus(f"{hour:%Y%j%H}{minute}171")
    yield server
    server.close()


# The catalogue's models and sources in its order, as a refusal of an unknown
# name lists them.
MODELS = ("hrrr, hrrr-ak, gfs, gdas, gefs, aigfs, aigefs, hgefs, ecmwf-open-data, aifs, rap, nam, hiresw, href, sref, "
          "rtma, urma, nbm, rrfs-a, rrfs-public, refs, rrfs-firewx, wrf")
SOURCES = "aws, nomads, google, azure, ecmwf, ncei, gdex, aifs-inference, earth2-archive"


def unknown_model(name):
    return f"unknown model '{name}'; the models are {MODELS}"


def unknown_source(name):
    return f"unknown source '{name}'; the sources are {SOURCES}"


def needs_date(request):
    """The refusal of a request without its run date."""
    return f'{request} request requires a run date: "date": "YYYYMMDD" (--date YYYYMMDD on the command line)'
