"""The loopback archive of the point-request tests, started once per test
process when this module is first imported, before any request can read the
archive addresses (a process reads them once).

It serves the files of the point-series fixture script (VORLANT_POINT_FIXTURES):
- HRRR-like surface files of 20240501 12z, hours 0-12, at the AWS and NOMADS
  paths, and hour 12's file moved to hour 48 for the latest-run search;
- the same files moved to the run of 20240502, with hour 2 missing (404),
  hour 3 damaged (its first message claiming a length of 10^9 bytes, the
  inventory intact) and hour 6's file served as hour 5;
- GFS 20110110 12z hours 114-126 written from Debian's python-grib-doc file;
- a 0.5-degree global GFS-like run of 20200101 12z, hours 0-3, for memory;
- GFS hour 120 with 2 m humidity and 10 m v wind on a European grid as the
  run of 20110112 12z;
- hour 1 of HRRR-like runs with one uniform 10 m wind: grid-relative on the
  Lambert grid (20240503) and on a polar stereographic one (20240504),
  earth-relative on the Lambert grid (20240505).
"""

import atexit
import os
import pathlib
import shutil
import tempfile

import eccodes as ec
import numpy as np

import grib_times
from conftest import Archive

HERE = pathlib.Path(__file__).resolve().parent
FIXTURES = pathlib.Path(os.environ.get("VORLANT_POINT_FIXTURES", ""))

HRRR_DATE, GFS_DATE, BIG_DATE, GRIDS_DATE = "20240501", "20110110", "20200101", "20110112"
WIND_RUNS = {"20240503": "lambert_grid_relative", "20240504": "polar_grid_relative",
             "20240505": "lambert_earth_relative"}
NOMADS_PREFIX = "pub/data/nccf/com/hrrr/prod"


def hrrr_path(hour, date=HRRR_DATE):
    return f"hrrr.{date}/conus/hrrr.t12z.wrfsfcf{hour:02d}.grib2"


def gfs_path(hour, date=GFS_DATE):
    return f"gfs.{date}/12/atmos/gfs.t12z.pgrb2.0p25.f{hour:03d}"


def hrrr_file(hour):
    return FIXTURES / "hrrr" / f"hrrr.t12z.wrfsfcf{hour:02d}.grib2"


def gfs_file(hour):
    return FIXTURES / "gfs" / f"gfs.t12z.pgrb2.0p25.f{hour:03d}"


def big_file(hour):
    return FIXTURES / "big" / f"gfs.t12z.pgrb2.0p25.f{hour:03d}"


def grids_file():
    return FIXTURES / "grids" / "gfs.t12z.pgrb2.0p25.f120"


def wind_file(date):
    return FIXTURES / "winds" / f"{WIND_RUNS[date]}.grib2"


def _serve(root, source, path, run=grib_times.NONE, valid=grib_times.NONE):
    """Serves a fixture file at `path`; one that stands in for another run or
    hour has its times moved (the fetch takes only the run and hour asked
    for), and its inventory the same offsets."""
    target = root / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(grib_times.moved(source.read_bytes(), run, valid))
    idx = pathlib.Path(str(source) + ".idx")
    if idx.exists():
        shutil.copyfile(idx, str(target) + ".idx")


def _populate(root):
    day = 24 * grib_times.HOUR
    for hour in range(13):
        _serve(root, hrrr_file(hour), hrrr_path(hour))
        _serve(root, hrrr_file(hour), f"{NOMADS_PREFIX}/{hrrr_path(hour)}")
        if hour != 2:
            _serve(root, hrrr_file(hour), hrrr_path(hour, "20240502"), run=day)
    # Hour 6's file where hour 5's belongs.
    _serve(root, hrrr_file(6), hrrr_path(5, "20240502"), run=day)
    # The latest-run search of a request for hours 0-48 asks for hour 48
    # (hour 12's file, 36 hours on, stands in for it).
    for path in (hrrr_path(48), f"{NOMADS_PREFIX}/{hrrr_path(48)}"):
        _serve(root, hrrr_file(12), path, valid=36 * grib_times.HOUR)
    damaged = root / hrrr_path(3, "20240502")
    data = bytearray(damaged.read_bytes())
    data[8:16] = (10**9).to_bytes(8, "big")  # octets 9-16 of section 0: the message length
    damaged.write_bytes(bytes(data))
    for hour in range(114, 127):
        _serve(root, gfs_file(hour), gfs_path(hour))
    for hour in range(4):
        _serve(root, big_file(hour), gfs_path(hour, BIG_DATE))
    _serve(root, grids_file(), gfs_path(120, GRIDS_DATE), run=2 * day)
    for n, date in enumerate(WIND_RUNS, 2):
        _serve(root, wind_file(date), hrrr_path(1, date), run=n * day)


class PointArchive(Archive):
    def __init__(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="vorlant-points-"))
        _populate(self.work / "root")
        super().__init__(self.work / "root", self.work)

    def clear_log(self):
        self.log.write_text("")

    def close(self):
        try:
            super().close()
        finally:
            shutil.rmtree(self.work, ignore_errors=True)


# The archive settings this archive gives, in the catalogue's order of archives.
SETTINGS = ["VORLANT_NOMADS_BASE_URL", "VORLANT_HRRR_AWS_BASE_URL", "VORLANT_GOOGLE_STORAGE_BASE_URL",
            "VORLANT_HRRR_AZURE_BASE_URL", "VORLANT_GFS_AWS_BASE_URL", "VORLANT_NCEI_BASE_URL"]


def unused_settings(used, asked):
    """The note a failed fetch from the sources `asked` ends with: every
    setting of this archive but `used`, the one the request goes to."""
    names = [n for n in SETTINGS if n != used]
    return f"; {', '.join(names[:-1])} and {names[-1]} are set but this request does not use them (it asked {asked})"


ARCHIVE = PointArchive()
atexit.register(ARCHIVE.close)
for _name in SETTINGS:
    os.environ[_name] = ARCHIVE.base
os.environ["VORLANT_PROBE_TIMEOUT_SECONDS"] = "20"
os.environ["VORLANT_CACHE_DIR"] = str(ARCHIVE.work / "default-cache")


def rows_as_the_system_orders_them(values, lats, lons, ni, nj, south_to_north):
    """ecCodes' order turned into the system's: first row northernmost,
    longitudes in -180..180, full-circle rows starting at their westernmost point."""
    v, la, lo = (np.asarray(a, dtype=float).reshape(nj, ni) for a in (values, lats, lons))
    if south_to_north:
        v, la, lo = v[::-1], la[::-1], lo[::-1]
    lo = np.where(lo > 180.0, lo - 360.0, lo)
    start = int(np.argmin(lo[0]))
    return (np.roll(v, -start, axis=1).ravel(), np.roll(la, -start, axis=1).ravel(),
            np.roll(lo, -start, axis=1).ravel())


def nearest_rule(lat0, lon0, lats, lons):
    """The nearest-point rule written again in numpy (a transliteration, for
    comparison on ecCodes' coordinates): index and squared scaled distance."""
    scale = max(abs(np.cos(lat0 * 0.017453292519943295)), 0.2)
    dlon = lons.astype(float) - lon0
    dlon = np.where(dlon <= -180.0, dlon + 360.0, dlon)
    dlon = np.where(dlon > 180.0, dlon - 360.0, dlon)
    d = (lats.astype(float) - lat0) ** 2 + (scale * dlon) ** 2
    d = np.where(np.isnan(d), np.inf, d)
    # In index order a point replaces the candidate only when nearer by more
    # than 1e-12; only points near the minimum can take part.
    near = np.nonzero(d <= d.min() + 1e-9)[0]
    best = int(near[0])
    for k in near[1:]:
        if d[k] < d[best] - 1e-12:
            best = int(k)
    return best, float(d[best])


def float32_text(x):
    """A 32-bit coordinate as the reports' texts write it: its shortest form,
    without a trailing ".0"."""
    text = str(np.float32(x))
    return text[:-2] if text.endswith(".0") else text


def system_grid(path, short_name, type_of_level, level, step):
    """Values, latitudes, longitudes of one field in the system's row order,
    and the ecCodes index of each system index."""
    with open(path, "rb") as f:
        while (h := ec.codes_grib_new_from_file(f)) is not None:
            key = tuple(ec.codes_get(h, k) for k in ("shortName", "typeOfLevel", "level", "stepRange"))
            if key == (short_name, type_of_level, level, step):
                ni, nj = ec.codes_get(h, "Ni"), ec.codes_get(h, "Nj")
                south_to_north = bool(ec.codes_get(h, "jScansPositively"))
                values, lats, lons = (ec.codes_get_values(h), ec.codes_get_array(h, "latitudes"),
                                      ec.codes_get_array(h, "longitudes"))
                ec.codes_release(h)
                v, la, lo = rows_as_the_system_orders_them(values, lats, lons, ni, nj, south_to_north)
                index, _, _ = rows_as_the_system_orders_them(np.arange(ni * nj), lats, lons, ni, nj,
                                                              south_to_north)
                return v, la.astype(np.float32), lo.astype(np.float32), index.astype(int), ni, nj
            ec.codes_release(h)
    raise AssertionError(f"no {short_name} in {path}")
