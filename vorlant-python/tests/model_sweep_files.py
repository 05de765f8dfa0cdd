"""One small file per catalogue model, written by ecCodes as that model's
archive writes it, for the model sweep (test_model_sweep.py): every field of
the GFS example (python-grib-doc, 2011-01-10 12z f120) put on the model's
published projection with few points (template 3.0, 3.1, 3.20 or 3.30),
valid at the hour asked, in the templates of the product the model serves
(4.0/4.8 deterministic, 4.1/4.11 the control, 4.2/4.12 an ensemble mean or
spread, each with values of its own), with the parameters the model
carries (no MSLP in RTMA, URMA and NBM; NBM's winds as speed and direction,
and its probabilities of precipitation in 4.9 and percentiles in 4.10 beside
decoys), and a wgrib2-style `.idx`. ECMWF's models
are written as ecCodes encodes ECMWF's parameters, with a JSON-lines `.index`.

Values come from the example regridded bilinearly (encoded_files.regridded)
and are read back by ecCodes, which is the oracle the sweep compares with."""

import re

import eccodes as ec
import numpy as np
import pyproj

import encoded_files as ef

# Section 4's keys in the order they are set: both surface types before
# their values (ecCodes resets a layer's values when a type is set).
KEYS = ["discipline", "parameterCategory", "parameterNumber", "typeOfFirstFixedSurface", "typeOfSecondFixedSurface",
        "scaleFactorOfFirstFixedSurface", "scaledValueOfFirstFixedSurface",
        "scaleFactorOfSecondFixedSurface", "scaledValueOfSecondFixedSurface"]

# The grids, few points each, on each family's published projection.
GRIDS = {
    # The example's own 2.5-degree global grid (template 3.0).
    "global": None,
    # HRRR's Lambert conformal (template 3.30) at 135 km.
    "lcc_hrrr": dict(gridType="lambert", Nx=40, Ny=24, DxInMetres=135000.0, DyInMetres=135000.0,
                     latitudeOfFirstGridPointInDegrees=21.138, longitudeOfFirstGridPointInDegrees=237.28,
                     LaDInDegrees=38.5, LoVInDegrees=262.5, Latin1InDegrees=38.5, Latin2InDegrees=38.5),
    # NCEP's CONUS Lambert of the NDFD, AWIPS 218/130/212 and HiResW/HREF
    # grids (tangent at 25 N, 95 W), at 136 km from the NDFD's first point.
    "lcc_ncep": dict(gridType="lambert", Nx=40, Ny=26, DxInMetres=136000.0, DyInMetres=136000.0,
                     latitudeOfFirstGridPointInDegrees=19.229, longitudeOfFirstGridPointInDegrees=233.7234,
                     LaDInDegrees=25.0, LoVInDegrees=265.0, Latin1InDegrees=25.0, Latin2InDegrees=25.0),
    # HRRR-Alaska's polar stereographic (template 3.20) at 130 km.
    "polar_ak": dict(gridType="polar_stereographic", Nx=30, Ny=20, DxInMetres=130000.0, DyInMetres=130000.0,
                     latitudeOfFirstGridPointInDegrees=41.612949, longitudeOfFirstGridPointInDegrees=185.117126,
                     LaDInDegrees=60.0, orientationOfTheGridInDegrees=225.0),
    # RRFS-A's North American rotated latitude/longitude grid (template
    # 3.1, south pole of the rotation at 35 S, 247 E) at 3 degrees.
    "rotated_na": dict(gridType="rotated_ll", Ni=31, Nj=21, iDirectionIncrementInDegrees=3.0,
                       jDirectionIncrementInDegrees=3.0, latitudeOfFirstGridPointInDegrees=-30.0,
                       longitudeOfFirstGridPointInDegrees=315.0, latitudeOfLastGridPointInDegrees=30.0,
                       longitudeOfLastGridPointInDegrees=45.0, latitudeOfSouthernPoleInDegrees=-35.0,
                       longitudeOfSouthernPoleInDegrees=247.0, angleOfRotationInDegrees=0.0),
}


def example_fields():
    """[(section-4 keys, values on the example's grid)] of every field."""
    out = []
    ec.codes_grib_multi_support_on()
    try:
        with open(ef.GFS_FILE, "rb") as f:
            while (h := ec.codes_grib_new_from_file(f)) is not None:
                keys = {k: None if ec.codes_is_missing(h, k) else ec.codes_get_long(h, k) for k in KEYS}
                keys["pdt"] = ec.codes_get_long(h, "productDefinitionTemplateNumber")
                if keys["pdt"] == 8:
                    keys["typeOfStatisticalProcessing"] = ec.codes_get_long(h, "typeOfStatisticalProcessing")
                out.append((keys, ec.codes_get_values(h)))
                ec.codes_release(h)
    finally:
        ec.codes_grib_multi_support_off()
    # What the example lacks and the NCEP models write: the dew point at 2 m
    # and on the isobaric levels (from temperature and relative humidity),
    # the surface visibility, and
    # CAPE and CIN of the 90-0 and 255-0 hPa layers above ground (the mixed
    # layer's and the most unstable parcel's, as its 180-0 hPa values).
    isobaric = {(k["parameterCategory"], k["parameterNumber"], k["scaledValueOfFirstFixedSurface"]): (k, v)
                for k, v in out if k["typeOfFirstFixedSurface"] == 100 and k["discipline"] == 0 and k["pdt"] == 0}
    for (category, number, level), (keys, t) in list(isobaric.items()):
        if (category, number) == (0, 0) and (1, 1, level) in isobaric:
            out.append((dict(keys, parameterNumber=6), ef.dewpoint_k(t, isobaric[(1, 1, level)][1])))
    for keys, values in list(out):
        if (keys["discipline"], keys["parameterCategory"]) == (0, 7) and keys["parameterNumber"] in (6, 7) and \
                keys["typeOfFirstFixedSurface"] == 108 and keys["scaledValueOfFirstFixedSurface"] == 18000:
            for top in (9000, 25500):
                out.append((dict(keys, scaledValueOfFirstFixedSurface=top), values))
    at_2m = {(k["parameterCategory"], k["parameterNumber"]): v for k, v in out
             if k["typeOfFirstFixedSurface"] == 103 and k["scaledValueOfFirstFixedSurface"] == 2
             and k["discipline"] == 0 and k["parameterCategory"] in (0, 1) and k["pdt"] == 0}
    surface = dict(typeOfFirstFixedSurface=1, scaleFactorOfFirstFixedSurface=0, scaledValueOfFirstFixedSurface=0,
                   typeOfSecondFixedSurface=255, scaleFactorOfSecondFixedSurface=None,
                   scaledValueOfSecondFixedSurface=None, pdt=0)
    two_m = dict(surface, typeOfFirstFixedSurface=103, scaledValueOfFirstFixedSurface=2)
    t2, rh2 = at_2m[(0, 0)], at_2m[(1, 1)]
    # The 2 m dew point of the file's own moisture, as a model writes it
    # (model_file works it out again on the model's grid).
    names = ("discipline", "parameterCategory", "parameterNumber", "typeOfFirstFixedSurface",
             "scaledValueOfFirstFixedSurface")
    (sp,) = [v for k, v in out if DEW_POINT_FROM[1] == tuple(k[n] for n in names)]
    out.append((dict(two_m, discipline=0, parameterCategory=0, parameterNumber=6), dew_point_k(at_2m[(1, 0)], sp)))
    out.append((dict(surface, discipline=0, parameterCategory=19, parameterNumber=0),
                24000.0 * np.clip(rh2 / 100.0, 0.05, 1.0)))
    return out


# The 2 m dew point's sources: the specific humidity at 2 m and the surface
# pressure, (discipline, category, number, surface type, level).
DEW_POINT_FROM = ((0, 1, 0, 103, 2), (0, 3, 0, 1, 0))


def dew_point_k(q, p_pa):
    """The dew point of specific humidity `q` at pressure `p_pa` (Bolton
    1980 eq. 10 inverted): a lane reading a file's dew point and one
    deriving it from the file's humidity agree at every point."""
    e_hpa = np.maximum(q * p_pa / 100.0 / (0.622 + 0.378 * q), 1e-6)
    x = np.log(e_hpa / 6.112)
    return 243.5 * x / (17.67 - x) + 273.15


def grid_points(grid):
    """Latitudes and longitudes of a grid's points in ecCodes' order, by
    ecCodes itself from an empty message of that grid."""
    h = ec.codes_grib_new_from_samples("GRIB2")
    try:
        for k, v in GRIDS[grid].items():
            ec.codes_set(h, k, v)
        ec.codes_set(h, "scanningMode", 0x40)
        g = GRIDS[grid]
        ec.codes_set_values(h, np.zeros(g.get("Nx", g.get("Ni")) * g.get("Ny", g.get("Nj"))))
        return ec.codes_get_array(h, "latitudes"), ec.codes_get_array(h, "longitudes")
    finally:
        ec.codes_release(h)


def message(keys, grid, values, hour, window, product, extra=None, cycle=12):
    """One field: section 4 from `keys` at `hour` (an accumulation over
    `window`), `product` "deterministic", "member" (4.1/4.11, perturbation
    0, the control), "mean" or "spread" (4.2/4.12, derived forecast 0 or
    4), IEEE packing."""
    h = ec.codes_grib_new_from_samples("GRIB2")
    try:
        base = dict(centre=7, localTablesVersion=1, dataDate=20110110, dataTime=cycle * 100)
        if GRIDS[grid]:
            base.update(GRIDS[grid], scanningMode=0x40)
        else:
            base.update(Ni=144, Nj=73, latitudeOfFirstGridPointInDegrees=90.0, longitudeOfFirstGridPointInDegrees=0.0,
                        latitudeOfLastGridPointInDegrees=-90.0, longitudeOfLastGridPointInDegrees=357.5,
                        iDirectionIncrementInDegrees=2.5, jDirectionIncrementInDegrees=2.5)
        for k, v in base.items():
            ec.codes_set(h, k, v)
        # A probability (4.9) or a percentile (4.10) keeps its template.
        accumulated = keys["pdt"] in (8, 9, 10)
        pdt = keys["pdt"] if keys["pdt"] in (9, 10) else {
            ("deterministic", False): 0, ("deterministic", True): 8, ("member", False): 1, ("member", True): 11,
            ("mean", False): 2, ("mean", True): 12, ("spread", False): 2, ("spread", True): 12}[(product, accumulated)]
        ec.codes_set(h, "productDefinitionTemplateNumber", pdt)
        if accumulated:
            ec.codes_set(h, "typeOfStatisticalProcessing", (extra or keys)["typeOfStatisticalProcessing"])
        if product == "member":
            ec.codes_set(h, "typeOfEnsembleForecast", 1)
            ec.codes_set(h, "perturbationNumber", 0)
            ec.codes_set(h, "numberOfForecastsInEnsemble", 31)
        elif product in ("mean", "spread"):
            ec.codes_set(h, "derivedForecast", 0 if product == "mean" else 4)
            ec.codes_set(h, "numberOfForecastsInEnsemble", 31)
        for k in KEYS:
            if keys[k] is not None:
                ec.codes_set(h, k, keys[k])
        for k, v in (extra or {}).items():
            ec.codes_set(h, k, v)
        ec.codes_set(h, "stepUnits", 1)
        if accumulated:
            ec.codes_set(h, "stepRange", f"{window[0]}-{window[1]}")
        else:
            ec.codes_set(h, "forecastTime", hour)
        ec.codes_set(h, "packingType", "grid_ieee")
        ec.codes_set_values(h, np.asarray(values, dtype=float))
        return ec.codes_get_message(h)
    finally:
        ec.codes_release(h)


def speed_direction(u, v):
    """Wind speed and the direction it blows from (degrees), as NBM writes them."""
    return np.hypot(u, v), np.mod(np.degrees(np.arctan2(-u, -v)), 360.0)


def model_file(grid, hours, product, carries, fields=None, cycle=12):
    """The bytes of one file holding every example field valid at each of
    `hours` (accumulations over the hour's own window, from hour - 1, and
    from the run's start) of the run 2011-01-10 at `cycle`, as `carries`
    says: "mslp" (PRMSL and MSLET), and "wind" as "uv" or "speed_direction"."""
    fields = fields if fields is not None else example_fields()
    lat = lon = None
    if GRIDS[grid]:
        lat, lon = grid_points(grid)
    out = []
    by_key = {}
    for keys, values in fields:
        by_key.setdefault((keys["discipline"], keys["parameterCategory"], keys["parameterNumber"],
                           keys["typeOfFirstFixedSurface"], keys["scaledValueOfFirstFixedSurface"]), values)
    for hour in hours:
        for keys, values in fields:
            param = (keys["discipline"], keys["parameterCategory"], keys["parameterNumber"])
            if "mslp" not in carries and param in ((0, 3, 1), (0, 3, 192), (0, 3, 198)):
                continue
            here = values if lat is None else ef.regridded(values, lat, lon)
            if param == (0, 0, 6) and (keys["typeOfFirstFixedSurface"], keys["scaledValueOfFirstFixedSurface"]) == \
                    (103, 2) and lat is not None:
                here = dew_point_k(*(ef.regridded(by_key[k], lat, lon) for k in DEW_POINT_FROM))
            if product == "spread":
                # A spread of its own values: a lane that draws it for the
                # mean (or the mean for it) shows in the values.
                here = 0.05 * np.abs(here) + 0.5
            elif product == "member":
                # The control a little off the mean, so that which of the
                # two a lane read shows in its values (float32 keeps it).
                here = here * (1.0 + 1e-5)
            if param in ((0, 2, 2), (0, 2, 3)) and carries.get("wind") == "speed_direction":
                if param == (0, 2, 3):
                    continue
                other = by_key[(0, 2, 3, keys["typeOfFirstFixedSurface"], keys["scaledValueOfFirstFixedSurface"])]
                v = other if lat is None else ef.regridded(other, lat, lon)
                speed, direction = speed_direction(here, v)
                for number, data in ((1, speed), (0, direction)):
                    out.append(message(dict(keys, parameterNumber=number), grid, data, hour, None, product,
                                       cycle=cycle))
                continue
            if keys["pdt"] == 8 and hour == 0:
                # An analysis: no accumulation; an average (cloud cover) is
                # the value at the hour.
                if keys["typeOfStatisticalProcessing"] == 1:
                    continue
                out.append(message(dict(keys, pdt=0), grid, here, hour, None, product, cycle=cycle))
                continue
            if keys["pdt"] == 8:
                windows = [(0, hour)] if hour <= 1 else [(hour - 1, hour), (0, hour)]
                for window in windows:
                    share = (window[1] - window[0]) / 6.0
                    out.append(message(keys, grid, here * share, hour, window, product, cycle=cycle))
                continue
            out.append(message(keys, grid, here, hour, None, product, cycle=cycle))
        if carries.get("probabilities") and hour >= 12:
            apcp = next(k for k, _ in fields if (k["discipline"], k["parameterCategory"], k["parameterNumber"]) ==
                        (0, 1, 8) and k["pdt"] == 8)
            tp = by_key[(0, 1, 8, 1, 0)]
            out += [message(dict(apcp, pdt=template), grid, values, hour, window, product, extra, cycle)
                    for template, window, extra, values in blend_probabilities(tp if lat is None else
                                                                              ef.regridded(tp, lat, lon), hour)]
    return b"".join(out)


# The blend's event of probability of precipitation: more than 0.254 kg m-2
# (NBM writes probability type 1, the limit as its upper limit, in
# thousandths).
POP_LIMIT = dict(scaleFactorOfLowerLimit=3, scaledValueOfLowerLimit=0, scaleFactorOfUpperLimit=3,
                 scaledValueOfUpperLimit=254)


def blend_pop(tp_6h, window):
    """The sweep's chance of more than 0.254 mm over `window` hours, in
    percent, from the example's 6-hour amount at each point."""
    return np.round(100.0 * (1.0 - np.exp(-np.maximum(tp_6h, 0.0) * window / 6.0)), 1)


def blend_probabilities(tp_6h, hour):
    """(template, window, section-4 keys, values) of the blend's APCP
    probabilities (4.9) and percentiles (4.10) ending at `hour`, as its core
    files hold them: the events the map must not draw first (a higher
    threshold, the chance of LESS than 0.254 mm, the 1-hour chance), then the
    6-hour and the 12-hour chance of more than 0.254 mm, then percentiles."""
    prob = dict(typeOfStatisticalProcessing=1, totalNumberOfForecastProbabilities=100)
    pop12, pop6 = blend_pop(tp_6h, 12), blend_pop(tp_6h, 6)
    return [
        (9, (hour - 12, hour), dict(prob, probabilityType=1, **dict(POP_LIMIT, scaledValueOfUpperLimit=2540)),
         np.round(pop12 / 3.0, 1)),
        (9, (hour - 12, hour), dict(prob, probabilityType=0, **dict(POP_LIMIT, scaledValueOfLowerLimit=254,
                                                                    scaledValueOfUpperLimit=0)),
         np.round(100.0 - pop12, 1)),
        (9, (hour - 1, hour), dict(prob, probabilityType=1, **POP_LIMIT), np.round(pop6 / 6.0, 1)),
        (9, (hour - 6, hour), dict(prob, probabilityType=1, **POP_LIMIT), pop6),
        (9, (hour - 12, hour), dict(prob, probabilityType=1, **POP_LIMIT), pop12),
        *[(10, (hour - w, hour), dict(typeOfStatisticalProcessing=1, percentileValue=p), tp_6h * w / 6.0 * p / 40.0)
          for w in (6, 12) for p in (10, 50, 90)],
    ]


HOUR = re.compile(r"(?:awip(?:12|32|3d)|[.a-z]f)(\d{2,3})(?:\.|$)|-(\d+)h-")


def hour_of(path, default):
    """The forecast hour a file name gives (…f006…, …wrfsfcf06…, …awip1206…), else `default`."""
    m = HOUR.search(path.rsplit("/", 1)[-1])
    return int(m.group(1) or m.group(2)) if m else default


def product_of(path, kind):
    """The ensemble product a file of an ensemble model holds, by its name:
    a spread (sprd, spr), a mean (mean, avg), the control (ctl, gec00),
    else `kind`."""
    name = path.rsplit("/", 1)[-1] + "/" + path
    if re.search(r"sprd|[./_]spr[./_]|spread", name):
        return "spread"
    if re.search(r"mean|avg", name):
        return "mean"
    if re.search(r"[./_]ctl[./_]|[./_]gec00[./_]", name):
        return "member"
    return kind


def ecmwf_file(step):
    """(bytes, JSON-lines index) of an ECMWF open-data file at `step`: the
    example's fields as ecCodes encodes ECMWF's parameters
    (encoded_files.ECMWF_SURFACE and ECMWF_PRESSURE)."""
    src = ef.example_fields()
    entries = []
    for short, tol, level, s_short, s_tol, s_level, convert in ef.ECMWF_SURFACE:
        if short == "2d":
            values = ef.dewpoint_k(src[("2t", "heightAboveGround", 2)], src[("2r", "heightAboveGround", 2)])
        else:
            values = src[(s_short, s_tol, s_level)]
        if convert:
            values = convert(values)
        entries.append((short, "sfc", None, ef.ecmwf_message(short, tol, level, ef.from_180w(values), step=step)))
    for level in ef.ECMWF_LEVELS:
        for short, s_short in ef.ECMWF_PRESSURE:
            values = ef.from_180w(src[(s_short, "isobaricInhPa", level)])
            entries.append((short, "pl", level, ef.ecmwf_message(short, "isobaricInhPa", level, values, step=step)))
    return b"".join(m for *_, m in entries), ef.ecmwf_index(entries, step=step)
