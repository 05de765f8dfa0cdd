"""Rows of the field identity sweep: files written by ecCodes from the GFS
example (2011-01-10 12z f120) whose messages say one product, in one time
encoding, and what every lane must make of them.

A row is a name, a writer (the example's messages -> the messages of the
served file) and an oracle per lane kind: either the message whose value the
lane must show with the words its title or label must carry, or the words of
the reason every lane refuses with. Rows are data: a sweep of other shapes
(accumulation windows, archives) adds its own writers and oracles to ROWS
without touching the runner.

Product templates (code table 4.0) written here: 4.0 and 4.8 as the example
has them; 4.1 and 4.11 with perturbation 0 (the control) and 3 (a member);
4.2 and 4.12 with derived forecast 0 (the mean) and 4 (the spread); 4.6 and
4.10 (the 50th percentile); 4.5 and 4.9 (probabilities of the total
precipitation, types 0-4 of code table 4.9, two thresholds, two windows).
Time encodings (code table 4.4): hours, minutes, 6-hour steps."""

import dataclasses

import eccodes as ec
import numpy as np

import encoded_files as ef

HOUR = 120  # the example's forecast hour
POINT = (40.0, -100.0)  # a grid point of the 2.5-degree grid, in CONUS

# Code table 4.4: (unit, steps in an hour).
ENCODINGS = {"hours": (1, 1), "minutes": (0, 60), "6h_steps": (11, 1 / 6)}


def _steps(hours, encoding):
    _, per_hour = ENCODINGS[encoding]
    steps = hours * per_hour
    assert steps == int(steps), (hours, encoding)
    return int(steps)


def retimed(message, encoding):
    """The message with its forecast time (and its statistic's range) in the
    unit of `encoding`: the same hours, other numbers."""
    unit, _ = ENCODINGS[encoding]
    h = ec.codes_new_from_message(message)
    try:
        ec.codes_set(h, "stepUnits", 1)
        start, end = ec.codes_get_long(h, "startStep"), ec.codes_get_long(h, "endStep")
        statistic = ec.codes_is_defined(h, "lengthOfTimeRange")
        ec.codes_set(h, "indicatorOfUnitOfTimeRange", unit)
        ec.codes_set(h, "forecastTime", _steps(start, encoding))
        if statistic:
            ec.codes_set(h, "indicatorOfUnitForTimeRange", unit)
            ec.codes_set(h, "lengthOfTimeRange", _steps(end - start, encoding))
        return ec.codes_get_message(h)
    finally:
        ec.codes_release(h)


def as_product(message, template, keys, shift=0.0):
    """The message under product template `template` (4.0 <-> 4.1/4.2/4.6 for
    an instant, 4.8 <-> 4.11/4.12/4.10 for a statistic) with `keys` set and
    its values moved by `shift`, so that a lane reading another message
    shows another value."""
    h = ec.codes_new_from_message(message)
    try:
        values = ec.codes_get_values(h)
        ec.codes_set(h, "productDefinitionTemplateNumber", template)
        for k, v in keys.items():
            ec.codes_set(h, k, v)
        ec.codes_set_values(h, values + shift)
        return ec.codes_get_message(h)
    finally:
        ec.codes_release(h)


# --- Products ---------------------------------------------------------------------------

# product slug: (template of an instant, template of a statistic, keys, value shift)
CONTROL = {"typeOfEnsembleForecast": 1, "perturbationNumber": 0, "numberOfForecastsInEnsemble": 31}
MEMBER3 = {"typeOfEnsembleForecast": 3, "perturbationNumber": 3, "numberOfForecastsInEnsemble": 31}
MEAN = {"derivedForecast": 0, "numberOfForecastsInEnsemble": 31}
SPREAD = {"derivedForecast": 4, "numberOfForecastsInEnsemble": 31}
PERCENTILE = {"percentileValue": 50}
PRODUCTS = {
    "deterministic": (0, 8, {}, 0.0),
    "control": (1, 11, CONTROL, 1.5),
    "member3": (1, 11, MEMBER3, 2.0),
    "mean": (2, 12, MEAN, 0.5),
    "spread": (2, 12, SPREAD, 0.25),
    "p50": (6, 10, PERCENTILE, 0.75),
}


def ensemble_file(product, encoding):
    """The example with its 2 m temperature and its 114-120 h precipitation
    written as `product` in `encoding` (the other fields as they are)."""
    instant, statistic, keys, shift = PRODUCTS[product]

    def make(messages):
        out = list(messages)
        for short, surface, level, template in (("2t", 103, 2, instant), ("tp", 1, 0, statistic)):
            i = ef.find(messages, short, surface, level)
            m = out[i] if template in (0, 8) else as_product(out[i], template, keys, shift)
            out[i] = retimed(m, encoding)
        return out
    return make


def local_percentile_file(messages):
    """The example with its 2 m temperature and precipitation as derived
    forecasts of local code 194 (templates 4.2 and 4.12)."""
    out = list(messages)
    for short, surface, level, template in (("2t", 103, 2, 2), ("tp", 1, 0, 12)):
        i = ef.find(messages, short, surface, level)
        out[i] = as_product(out[i], template, LOCAL_P50, 0.75)
    return out


# --- Probabilities of precipitation -------------------------------------------------------

# Code table 4.9 and the limits each type reads (scale factor 3: thousandths).
def probability(base, window, kind, threshold_mm, percent, encoding="hours"):
    """A probability of the total precipitation over the `window` hours
    ending at HOUR (template 4.9), type `kind`, its limit `threshold_mm`
    (the lower limit for types 0, 2 and 3, the upper for 1 and 4; type 2
    reaches 10 times as far), every value `percent`."""
    h = ec.codes_new_from_message(base)
    try:
        n = ec.codes_get_size(h, "values")
        ec.codes_set(h, "productDefinitionTemplateNumber", 9)
        ec.codes_set(h, "stepUnits", 1)
        ec.codes_set(h, "stepRange", f"{HOUR - window}-{HOUR}")
        ec.codes_set(h, "probabilityType", kind)
        scaled = int(round(threshold_mm * 1000))
        lower = scaled if kind in (0, 2, 3) else 0
        upper = scaled * 10 if kind == 2 else (scaled if kind in (1, 4) else 0)
        ec.codes_set(h, "scaleFactorOfLowerLimit", 3)
        ec.codes_set(h, "scaledValueOfLowerLimit", lower)
        ec.codes_set(h, "scaleFactorOfUpperLimit", 3)
        ec.codes_set(h, "scaledValueOfUpperLimit", upper)
        ec.codes_set(h, "totalNumberOfForecastProbabilities", 31)
        ec.codes_set_values(h, np.full(n, float(percent)))
        return retimed(ec.codes_get_message(h), encoding)
    finally:
        ec.codes_release(h)


def probability_file(*specs, encoding="hours"):
    """The example followed by probability messages (window, type,
    threshold in mm, percent), in that order."""
    def make(messages):
        base = messages[ef.find(messages, "tp", 1, 0)]
        return list(messages) + [probability(base, *s, encoding=encoding) for s in specs]
    return make


# The recipe's event: more than 0.254 mm over the 12 hours ending at the
# hour, else over the 6 hours.
POP_THRESHOLD_MM = 0.254
POP_WINDOWS = (12, 6)


def pop_serves(window, kind, threshold_mm):
    return kind in (1, 3) and threshold_mm == POP_THRESHOLD_MM and window in POP_WINDOWS


# --- Rows -------------------------------------------------------------------------------------

@dataclasses.dataclass
class Row:
    """One served file and what each lane kind must make of it.

    `model` names the archive the file is served as ("gfs" or "nbm");
    `expect` maps a lane kind ("temperature", "precipitation", "pop") to
    ("value", the message's (shortName, surface type, level) in the file or
    the percent every point holds, words of the title and label) or
    ("refused", words of the reason)."""
    name: str
    model: str
    make: object
    expect: dict
    same_map_as: str = None  # a row whose maps this row's must equal pixel for pixel
    cycle: int = 12
    hour: int = HOUR
    paths: list = None  # where the file is served, when not the model's usual file
    run_total: bool = False  # its amounts start with the run: the windowed total reads this file alone


TITLE_WORDS = {"deterministic": (), "control": ("Control",), "member3": ("Member 3",), "mean": ("Mean",),
               "spread": ("Spread",), "p50": ("P50",)}
# What a lane wanting a deterministic field says of a message of another
# product.
REFUSALS = {"member3": "member 3", "spread": "spread", "p50": "percentile 50"}


# NCEP's local derived-forecast code 194 (code table 4.7) is the 50th
# percentile, which the chooser serves a percentile from: every lane names
# it so. Before, a deterministic want's refusal called it "derived forecast
# 194" and a map of it read "Derived 194".
LOCAL_P50 = {"derivedForecast": 194, "numberOfForecastsInEnsemble": 31}


def ensemble_rows():
    rows = [Row("p50-local-code-hours", "gfs", local_percentile_file,
                {"temperature": ("refused", "percentile 50"), "precipitation": ("refused", "percentile 50")})]
    for product in PRODUCTS:
        for encoding in ENCODINGS:
            if product in REFUSALS:
                expect = {"temperature": ("refused", REFUSALS[product]),
                          "precipitation": ("refused", REFUSALS[product])}
            else:
                expect = {"temperature": ("value", ("2t", 103, 2), TITLE_WORDS[product]),
                          "precipitation": ("value", ("tp", 1, 0), TITLE_WORDS[product])}
            rows.append(Row(f"{product}-{encoding}", "gfs", ensemble_file(product, encoding), expect))
    return rows


def pop_rows():
    rows = []
    # One probability message per file: served only by the recipe's event.
    for window in (6, 12):
        for kind in range(5):
            for threshold in (POP_THRESHOLD_MM, 25.4):
                spec = (window, kind, threshold, 10 + 10 * kind + window)
                if pop_serves(window, kind, threshold):
                    expect = {"pop": ("value", spec[3], (f"{window}-h", "0.254 mm"))}
                else:
                    expect = {"pop": ("refused", "probability")}
                rows.append(Row(f"pop-{window}h-type{kind}-{threshold}mm", "nbm", probability_file(spec), expect))
    # Decoys ahead of the event, and every window at once, in each encoding.
    for encoding in ENCODINGS:
        rows.append(Row(f"pop-decoy-first-{encoding}", "nbm",
                        probability_file((6, 3, 25.4, 5), (6, 2, POP_THRESHOLD_MM, 40), (6, 3, POP_THRESHOLD_MM, 60),
                                         encoding=encoding),
                        {"pop": ("value", 60, ("6-h", "0.254 mm"))}, "pop-only-6h-60"))
        # (6-hour steps cannot say a 1-hour window.)
        one_hour = () if encoding == "6h_steps" else ((1, 3, POP_THRESHOLD_MM, 20),)
        rows.append(Row(f"pop-1h-6h-12h-{encoding}", "nbm",
                        probability_file(*one_hour, (6, 3, POP_THRESHOLD_MM, 45), (12, 3, POP_THRESHOLD_MM, 70),
                                         encoding=encoding),
                        {"pop": ("value", 70, ("12-h", "0.254 mm"))}, "pop-only-12h-70"))
    for window, percent in ((6, 60), (12, 70)):
        rows.append(Row(f"pop-only-{window}h-{percent}", "nbm",
                        probability_file((window, 3, POP_THRESHOLD_MM, percent)),
                        {"pop": ("value", percent, (f"{window}-h", "0.254 mm"))}))
    rows.append(Row("pop-below-only", "nbm", probability_file((12, 0, POP_THRESHOLD_MM, 70)),
                    {"pop": ("refused", "probability")}))
    return rows


# Files of ensemble models at hour 6 as their archives name them, written by
# model_sweep_files (accumulations from the run's start, so the windowed
# total needs no other hour): (model, cycle, paths, product, grid, words
# naming the product in every lane, whether the point lies on the grid).
NCEP = "pub/data/nccf/com"
MODEL_ROWS = {
    # AIGEFS' ensemble mean, the surface and the pressure bundle alike.
    "aigefs-mean": ("aigefs", 12, [f"{NCEP}/aigefs/prod/aigefs.20110110/12/ensstat/products/atmos/grib2/"
                                   f"aigefs.t12z.{b}.avg.f006.grib2" for b in ("sfc", "pres")],
                    "mean", "global", ("Mean",), True),
    # GEFS' control member (perturbation 0).
    "gefs-control": ("gefs", 12, [f"{NCEP}/gens/prod/gefs.20110110/12/atmos/pgrb2ap5/gec00.t12z.pgrb2a.0p50.f006"],
                     "member", "global", ("Control",), True),
    # SREF's ensemble-product file, the mean of every member, as the
    # catalogue serves it: before, the maps asked for the ARW control
    # member's file and the series read the mean.
    "sref-mean": ("sref", 9, [f"{NCEP}/sref/prod/sref.20110110/09/ensprod/sref.t09z.pgrb212.mean_3hrly.grib2"],
                  "mean", "lcc_ncep", ("Mean",), False),
}


def model_rows():
    import model_sweep_files as mf

    rows = []
    for name, (model, cycle, paths, product, grid, words, on_grid) in MODEL_ROWS.items():
        def make(_, grid=grid, product=product, cycle=cycle):
            return ef.split_messages(mf.model_file(grid, [6], product, {"mslp": True, "wind": "uv"},
                                                   mf.example_fields(), cycle))
        # The amounts of the file are over two windows (5-6 h and 0-6 h), and
        # a Lambert grid does not hold the sweep's point: the values are
        # compared where one message and a grid point give the oracle.
        expect = {"temperature": ("value", ("2t", 103, 2) if on_grid else None, words),
                  "precipitation": ("value", None, words)}
        rows.append(Row(name, model, make, expect, cycle=cycle, hour=6, paths=paths, run_total=True))
    return rows


ROWS = {row.name: row for row in ensemble_rows() + pop_rows() + model_rows()}
