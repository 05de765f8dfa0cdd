"""The process the module runs in. Held to a few threads (a pids cgroup, as a
container's pids.max sets it, or `ulimit -u` for a user of its own), the
hour, a projected map and prepare-data end with their report or their map,
the same bytes as with every thread, never a signal. A call through the
module leaves the process's allocator settings alone unless
VORLANT_ALLOCATOR_POLICY asks; the command applies them unless it says
otherwise (counted by a preloaded shim around mallopt and malloc_trim)."""

import json
import os
import pathlib
import pwd
import resource
import shutil
import subprocess
import sys
import tempfile
import uuid

import pytest

import grib_times
from conftest import FIXTURES, GFS_PATH, PYTHONPATH, REPO, Archive

SCRIPT = os.environ.get("VORLANT_SCRIPT")
LIMITS = [1, 2, 3, 5, 7]  # tasks, the calling thread included
RENDER = "import sys, vorlant; print(vorlant.render_maps_json(open(sys.argv[1]).read()))"
PREPARE = "import sys, vorlant; print(vorlant.prepare_model_data_json(open(sys.argv[1]).read()))"
PROJECTED = """
import json, sys
import numpy as np
import vorlant
lat, lon = np.meshgrid(np.linspace(30.0, 45.0, 30), np.linspace(-105.0, -85.0, 40), indexing="ij")
lat, lon = np.ascontiguousarray(lat), np.ascontiguousarray(lon)
spec = {"output_path": sys.argv[1], "product_key": "t2m", "field_units": "C",
        "scale": {"kind": "palette", "palette": "temperature", "levels": list(range(0, 16))},
        "projection": {"map_proj": 1, "truelat1": 30.0, "truelat2": 60.0, "stand_lon": -98.0, "cen_lat": 38.5},
        "wind_barbs": {"stride_x": 4, "stride_y": 4, "color": [0, 0, 0, 255], "width": 1, "length_px": 20}}
vorlant.render_wrf_map(spec, lat, lon, np.ascontiguousarray(lat - 30.0), wind_u=np.ascontiguousarray(lon - lon.mean()),
                       wind_v=np.ascontiguousarray(lat - lat.mean()))
"""


# --- Holding a child to a few threads -------------------------------------------

def pids_v1_mount():
    """The mount point of cgroup v1's pids hierarchy, or None."""
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        head, _, tail = line.partition(" - ")
        fields = tail.split()
        if len(fields) >= 3 and fields[0] == "cgroup" and "pids" in fields[2].split(","):
            return pathlib.Path(head.split()[4])
    return None


def pids_cgroup_parent():
    """A pids cgroup this process may make children in (its own), or None."""
    mount = pids_v1_mount()
    if mount is None:
        return None
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        if "pids" in controllers.split(","):
            parent = mount / path.lstrip("/")
            return parent if os.access(parent, os.W_OK) else None
    return None


def unused_uid():
    """A user id that no account names and no process runs as."""
    running = set()
    for status in pathlib.Path("/proc").glob("[0-9]*/status"):
        try:
            running.update(int(line.split()[1]) for line in status.read_text().splitlines()
                           if line.startswith("Uid:"))
        except (OSError, IndexError, ValueError):
            pass
    for uid in range(61000, 65000):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            if uid not in running:
                return uid
    return None


def unreachable_as(uid, paths):
    """The first of `paths` that user `uid` cannot read, or None. A tree
    under a directory closed to others (a checkout in /root, a container
    whose root is mode 0700) cannot be run from as a user of its own."""
    code = "import os, sys; print(next((p for p in sys.argv[1:] if not os.access(p, os.R_OK)), ''))"

    def enter():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)

    try:
        r = subprocess.run([sys.executable, "-c", code, *paths], capture_output=True, text=True, preexec_fn=enter,
                           timeout=120)
    except PermissionError:
        return sys.executable
    return r.stdout.strip() or None


class Held:
    """Runs children held to `tasks` tasks: in a pids cgroup of their own, or
    (`ulimit -u`) as a user of their own with that RLIMIT_NPROC. Their files
    go to `self.work`, which that user may write."""

    def __init__(self, how, tasks):
        self.how, self.tasks = how, tasks
        self.cgroup = None
        if how == "pids.max":
            parent = pids_cgroup_parent()
            if parent is None:
                pytest.skip("no pids cgroup this process may make children in")
            self.cgroup = parent / f"vorlant-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
            self.cgroup.mkdir()
            (self.cgroup / "pids.max").write_text(str(tasks))
        else:
            if os.geteuid() != 0:
                pytest.skip("a user of its own needs root to switch to")
            self.uid = unused_uid()
            if self.uid is None:
                pytest.skip("no unused user id")
            needed = [sys.executable, str(REPO), *filter(None, PYTHONPATH.split(os.pathsep)), *filter(None, [SCRIPT])]
            if (closed := unreachable_as(self.uid, needed)) is not None:
                pytest.skip(f"a user of its own cannot read {closed}")
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="vorlant-held-"))
        self.work.chmod(0o777)

    def _enter(self):
        if self.cgroup is not None:
            (self.cgroup / "cgroup.procs").write_text(str(os.getpid()))
        else:
            os.setgroups([])
            os.setgid(self.uid)
            resource.setrlimit(resource.RLIMIT_NPROC, (self.tasks, self.tasks))
            os.setuid(self.uid)

    def run(self, argv, env):
        # OpenBLAS (NumPy's) would start a thread per CPU at import.
        env = dict(env, OPENBLAS_NUM_THREADS="1", PYTHONPATH=PYTHONPATH)
        return subprocess.run(argv, capture_output=True, text=True, env=env, preexec_fn=self._enter, timeout=900)

    def close(self):
        if self.cgroup is not None:
            self.cgroup.rmdir()
        shutil.rmtree(self.work, ignore_errors=True)


class Holder:
    """Makes Held runners of one kind (`how`) and closes them."""

    def __init__(self, how):
        self.how, self.made = how, []

    def __call__(self, tasks):
        self.made.append(Held(self.how, tasks))
        return self.made[-1]


@pytest.fixture(params=["pids.max", "ulimit -u"])
def hold(request):
    holder = Holder(request.param)
    yield holder
    for h in holder.made:
        h.close()


def unheld(tmp_path):
    """Where a run with every thread writes, for the bytes to compare with."""
    work = tmp_path / "unheld"
    work.mkdir(exist_ok=True)
    return work


def pngs(root):
    return {p.relative_to(root): p.read_bytes() for p in sorted(pathlib.Path(root).rglob("*.png"))}


def assert_no_signal(r, allowed=(0,)):
    assert r.returncode >= 0, f"ended by signal {-r.returncode}: {r.stderr[-2000:]}"
    assert r.returncode in allowed, r.stderr[-2000:]


# --- The projected map ----------------------------------------------------------

# Held to one task the map is drawn by the calling thread alone. Before, the
# call raised vorlant.PanicException ("pthread_create has failed") at one
# task and oneTBB ended the process (SIGABRT) at two, three, five and seven.
@pytest.mark.parametrize("tasks", LIMITS)
def test_a_projected_map_held_to_few_threads(hold, tmp_path, tasks):
    want = unheld(tmp_path) / "map.png"
    r = subprocess.run([sys.executable, "-c", PROJECTED, str(want)], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=PYTHONPATH), timeout=300)
    assert r.returncode == 0, r.stderr
    held = hold(tasks)
    r = held.run([sys.executable, "-c", PROJECTED, str(held.work / "map.png")], os.environ)
    assert_no_signal(r)
    assert (held.work / "map.png").read_bytes() == want.read_bytes()


# --- The hour -------------------------------------------------------------------

HOUR_PRODUCTS = ["2m_temperature", "500mb_height_winds", "mslp_10m_winds", "sbcape", "theta_e_2m_10m_winds",
                 "qpf_total"]


def hour_request(root, cache):
    return {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
            "products": HOUR_PRODUCTS, "domains": ["conus", "fra", "ind"], "domain_jobs": 8,
            "out_dir": str(root / "out"), "cache_dir": str(cache), "width": 640, "height": 480}


def hour(archive, root, cache, caller, runner):
    """Runs the hour through the module or the command; its exit status and
    report. The command exits 1 after its report when maps were not drawn
    (the windowed total lacks its earlier hours)."""
    path = root / "request.json"
    path.write_text(json.dumps(hour_request(root, cache)))
    argv = ([sys.executable, "-c", RENDER, str(path)] if caller == "module"
            else [sys.executable, SCRIPT, "render-maps", "--request", str(path)])
    r = runner(argv, archive.env())
    assert_no_signal(r, allowed=(0, 1) if caller == "command" else (0,))
    # Each run has an archive of its own (a server lives a few minutes):
    # blockers name it by its place, not its port.
    return r.returncode, json.loads(r.stdout.replace(archive.base, "ARCHIVE"))


def maps_and_blockers(doc):
    out = []
    for d in doc["domains"]:
        assert d["failure"] is None
        for lane in ("direct", "derived", "windowed"):
            report = d[lane] or {}
            for key in ("recipes", "products"):
                out += [(d["domain"]["slug"], lane, pathlib.Path(r["output_path"]).name) for r in report.get(key, [])]
            out += [(d["domain"]["slug"], lane, b.get("recipe_slug") or b.get("product"), b["reason"])
                    for b in report.get("blockers", [])]
    return sorted(out, key=str)


@pytest.fixture(scope="module")
def unheld_hour(gfs_archive_root, tmp_path_factory):
    """caller -> (exit status, maps and blockers, PNGs) of the hour run with
    every thread."""
    done = {}

    def get(caller):
        if caller not in done:
            root = tmp_path_factory.mktemp(f"unheld-{caller}")
            served = Archive(gfs_archive_root, root)
            try:
                status, doc = hour(served, root, root / "cache", caller, lambda argv, env: subprocess.run(
                    argv, capture_output=True, text=True, env=dict(env, PYTHONPATH=PYTHONPATH), timeout=900))
            finally:
                served.close()
            done[caller] = (status, maps_and_blockers(doc), pngs(root / "out"))
        return done[caller]

    return get


# Every map the unheld hour draws is drawn, the same bytes, and every other
# is blocked for the same reason (with the same exit status), with the
# fetch lock's refresher, the fetch waves (the windowed total's missing
# hours) and the domain, map, lane and windowed pools held with oneTBB.
# Before, oneTBB ended the process (SIGABRT, no report, no map) at every
# limit but one, where the call raised vorlant.PanicException.
@pytest.mark.parametrize("caller", ["command", "module"])
@pytest.mark.parametrize("tasks", LIMITS)
def test_the_hour_held_to_few_threads(archive, unheld_hour, hold, tasks, caller):
    if caller == "module" and hold.how != "pids.max":
        pytest.skip("through the module once, in a pids cgroup")
    want_status, want_maps, want_pngs = unheld_hour(caller)
    held = hold(tasks)
    # The cache is cold: every fetch runs under its lock.
    status, got = hour(archive, held.work, held.work / "cache", caller, held.run)
    assert status == want_status
    assert maps_and_blockers(got) == want_maps
    assert pngs(held.work / "out") == want_pngs
    assert len(want_pngs) >= 12


# --- Prepare-data ---------------------------------------------------------------

PREPARE_HOURS = [114, 117, 120]


@pytest.fixture(scope="module")
def hours_archive_root(gfs_archive_root, tmp_path_factory):
    """The archive with the hour's file served, its fields moved, as two
    earlier hours too, so that prepare-data has an item per hour for its
    fetch pool."""
    root = tmp_path_factory.mktemp("hours-archive")
    shutil.copytree(gfs_archive_root, root, dirs_exist_ok=True)
    source = (root / GFS_PATH).read_bytes()
    for hour in PREPARE_HOURS:
        target = root / (GFS_PATH[:-4] + f"f{hour:03d}")
        if not target.exists():
            target.write_bytes(grib_times.moved(source, valid=(hour - 120) * grib_times.HOUR))
            idx = subprocess.run([sys.executable, str(FIXTURES / "make_idx.py"), str(target)], check=True,
                                 capture_output=True, text=True).stdout
            target.with_name(target.name + ".idx").write_text(idx)
    return root


# Eight fetch workers asked for, one item per hour, the cache warm: the
# threads that start take every item. Before, one refused thread failed the
# whole request ("failed to start vorlant-prepare-fetch-2").
@pytest.mark.parametrize("tasks", [1, 3])
def test_prepare_data_held_to_few_threads(hours_archive_root, hold, tmp_path, tasks):
    archive = Archive(hours_archive_root, tmp_path)
    try:
        held = hold(tasks)
        request = {"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
                   "products": ["500mb_height_winds", "mslp_10m_winds", "2m_temperature_10m_winds"],
                   "forecast_hours": PREPARE_HOURS, "download_workers": 8, "cache_dir": str(held.work / "cache")}
        path = held.work / "request.json"
        path.write_text(json.dumps(request))
        argv = [sys.executable, "-c", PREPARE, str(path)]
        warm = subprocess.run(argv, capture_output=True, text=True, env=dict(archive.env(), PYTHONPATH=PYTHONPATH),
                              timeout=300)
        assert warm.returncode == 0, warm.stderr
        want = json.loads(warm.stdout)
        # One fetch per hour, so the pool has an item for each of three workers.
        assert (want["prepared_count"], want["error_count"]) == (len(PREPARE_HOURS), 0), want
        subprocess.run(["chmod", "-R", "a+rwX", str(held.work)], check=True)
        r = held.run(argv, archive.env())
        assert_no_signal(r)
        doc = json.loads(r.stdout)
        assert (doc["prepared_count"], doc["error_count"], doc["cache_hits"]) == (len(PREPARE_HOURS), 0,
                                                                                  len(PREPARE_HOURS))
        assert doc["download_workers"] == 8
        for record in want["prepared"]:
            record["cache_hit"] = True
        assert doc["prepared"] == want["prepared"]
    finally:
        archive.close()


# --- The allocator --------------------------------------------------------------

SHIM = os.environ.get("VORLANT_MALLOC_CALLS")
M_MMAP_THRESHOLD, M_ARENA_MAX = -3, -8  # malloc.h


def allocator_calls(archive, tmp_path, caller, policy, work="hour"):
    """The mallopt and malloc_trim calls of a child that draws an hour (or a
    projected map) through the module or the command."""
    if not SHIM:
        pytest.skip("VORLANT_MALLOC_CALLS names no shim")
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator replaces glibc's (and answers mallopt itself)")
    root = tmp_path / f"{caller}-{policy}-{work}"
    root.mkdir()
    log = root / "calls.log"
    env = dict(archive.env(), PYTHONPATH=PYTHONPATH, LD_PRELOAD=SHIM, MALLOC_CALLS_LOG=str(log))
    for name in ("MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES", "VORLANT_ALLOCATOR_POLICY"):
        env.pop(name, None)
    if policy is not None:
        env["VORLANT_ALLOCATOR_POLICY"] = policy
    if work == "map":
        argv = [sys.executable, "-c", PROJECTED, str(root / "map.png")]
    else:
        path = root / "request.json"
        path.write_text(json.dumps(hour_request(root, root / "cache")))
        argv = ([sys.executable, "-c", RENDER, str(path)] if caller == "module"
                else [sys.executable, SCRIPT, "render-maps", "--request", str(path)])
    r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=600)
    assert_no_signal(r, allowed=(0, 1) if caller == "command" and work == "hour" else (0,))
    calls = [line.split() for line in log.read_text().splitlines()]
    options = {int(c[1]): int(c[2]) for c in calls if c[0] == "mallopt"}
    trims = sum(c[0] == "malloc_trim" for c in calls)
    return options, trims


# (caller, VORLANT_ALLOCATOR_POLICY, what is drawn) -> (arena count set,
# mmap threshold set, trims after the domains). Before, every hour set both
# and trimmed after each of its three domains, through the module too.
@pytest.mark.parametrize("caller, policy, work, arenas, threshold, trims", [
    ("module", None, "hour", False, False, 0),
    ("module", None, "map", False, False, 0),
    ("module", "none", "hour", False, False, 0),
    ("module", "bogus", "hour", False, False, 0),
    ("module", "arenas,mmap-threshold,trim", "hour", True, True, 3),
    ("module", "trim", "hour", False, False, 3),
    # The owner's arenas are fitted at a call of any kind, not by an hour alone.
    ("module", "arenas", "map", True, False, 0),
    ("command", None, "hour", True, True, 3),
    ("command", "none", "hour", False, False, 0),
    ("command", "arenas", "hour", True, False, 0),
    ("command", "mmap-threshold", "hour", False, True, 0),
])
def test_allocator_settings_belong_to_the_process_owner(archive, tmp_path, caller, policy, work, arenas, threshold,
                                                        trims):
    options, trim_count = allocator_calls(archive, tmp_path, caller, policy, work)
    assert (M_ARENA_MAX in options) == arenas, options
    if arenas:
        # One arena per CPU the process may run on (no address-space limit here).
        assert options[M_ARENA_MAX] == len(os.sched_getaffinity(0)), options
    # The threshold goes with two arenas or more only.
    wants_threshold = threshold and min(len(os.sched_getaffinity(0)), 1024) >= 2
    assert options.get(M_MMAP_THRESHOLD) == (1 << 20 if wants_threshold else None), options
    assert set(options) <= {M_ARENA_MAX, M_MMAP_THRESHOLD}, options
    assert trim_count == trims
