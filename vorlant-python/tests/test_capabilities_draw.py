"""The capabilities against what draws, for the models whose listing did not
follow their files: RTMA, URMA and NBM carry no mean-sea-level pressure, so
their "2m field / 10m winds" maps, which contour it, were left out of the
listing although their main field draws; HREF's files hold only ensemble
products, and its own products were listed nowhere. A table of model x
catalogue product: whether the capabilities list it, and what the model's
sweep file (model_sweep_files.py, written by ecCodes) gives when the map is
asked for by name. A listed product draws, an overlay the model's files
never carry left out and said in the report; a product whose main field the
files never carry is not listed and is refused naming it. A missing message
of a model that normally carries the overlay still blocks the map."""

import json

import pytest

import encoded_files as ef
import model_sweep_files as mf
from conftest import Archive, run_python
from test_model_sweep import DATE, MODELS, SOURCES, missing_paths, outcomes

RUN = r"""
import json, sys, vorlant
a = json.loads(sys.argv[1])
request = {"model": a["model"], "date": a["date"], "cycle": a["cycle"], "cache_dir": a["cache"],
           "forecast_hour": a["hour"], "direct_recipes": a["recipes"], "domains": ["conus"], "out_dir": a["out"],
           "width": 320, "height": 240}
if a["source"]:
    request["source"] = a["source"]
try:
    print(json.dumps({"report": json.loads(vorlant.render_maps_json(json.dumps(request)))}))
except (ValueError, RuntimeError) as e:
    print(json.dumps({"refused": str(e)}))
"""

CAPABILITIES = r"""
import json, vorlant
print(json.dumps({m["id"]: m["direct_recipes"] for m in json.loads(vorlant.agent_capabilities_json())["models"]}))
"""

NO_MSLP = "drawn without the MSLP contours: model '{}' files carry no mean-sea-level pressure"
OVERLAID = ("2m_temperature_10m_winds", "2m_dewpoint_10m_winds", "2m_relative_humidity_10m_winds")

# HREF's products as the catalogue defines them: spreads, means and
# probabilities of its ensemble.
HREF_PRODUCTS = [
    *(f"href_sprd_{p}" for p in ("2m_temperature", "2m_dewpoint", "10m_wind_speed", "mslp", "precipitable_water",
                                  "500mb_height", "500mb_temperature")),
    *(f"href_mean_{p}" for p in ("2m_temperature", "2m_dewpoint", "10m_wind_speed", "mslp", "precipitable_water",
                                  "visibility", "cloud_cover", "500mb_height", "500mb_temperature")),
    *(f"href_prob_{p}" for p in ("uh_2to5km_above_25", "uh_2to5km_above_75", "uh_2to5km_above_150",
                                  "2m_temperature_below_273p15k", "2m_dewpoint_above_291p48k",
                                  "2m_dewpoint_above_294p26k", "pwat_above_25mm", "pwat_above_37p5mm",
                                  "pwat_above_50mm", "visibility_below_1600m", "visibility_below_3200m",
                                  "visibility_below_6400m", "10m_wind_speed_above_15p4ms",
                                  "10m_wind_speed_above_20p6ms", "10m_wind_speed_above_25p72ms")),
]
# What the sweep's HREF file lacks: its winds are components (no 10 m
# speed) and it holds no probabilities (its templates are the mean's).
HREF_FILE_LACKS = {p: "missing GRIB message for filled selector" for p in HREF_PRODUCTS
                   if p.startswith("href_prob_") or "10m_wind_speed" in p}

# model -> {product: (listed, outcome, text the outcome names)}
EXPECTED = {
    **{m: {**{p: (True, "drawn", NO_MSLP.format(m)) for p in OVERLAID},
           "mslp_10m_winds": (False, "refused", f"MSLP: MSLP is not in model '{m}' files")}
       for m in ("rtma", "urma", "nbm")},
    "href": {p: (True, "blocked", HREF_FILE_LACKS[p]) if p in HREF_FILE_LACKS else (True, "drawn", "")
             for p in HREF_PRODUCTS},
}


def draw(root, model, recipes, carries=None):
    """product -> (outcome, text) of the maps asked for by name, from the
    model's sweep file (as its archive writes it, or carrying `carries`),
    served where the fetches look (learnt from the runs before)."""
    cycle, hour, grid, kind, own = MODELS[model]
    fields = mf.example_fields()
    (root / "archive").mkdir(parents=True)
    served = set()
    for attempt in range(4):
        run = root / f"run{attempt}"
        run.mkdir()
        archive = Archive(root / "archive", run)
        try:
            args = dict(model=model, source=SOURCES.get(model), date=DATE, cycle=cycle, hour=hour, recipes=recipes,
                        cache=str(run / "cache"), out=str(run / "out"))
            bases = {f"VORLANT_{n}_BASE_URL": archive.base for n in ("NBM_AWS", "RAP_AWS", "NAM_AWS", "GEFS_AWS")}
            r = run_python(RUN, env=archive.env(**bases), args=[json.dumps(args)], timeout=600)
            assert r.returncode == 0, r.stderr
            doc = json.loads(r.stdout)
            wanted = missing_paths(archive, served)
        finally:
            archive.close()
        if "refused" in doc:
            return {p: ("refused", doc["refused"]) for p in recipes}
        if not wanted:
            direct = doc["report"]["domains"][0]["direct"] or {}
            notes = {e["recipe_slug"]: " ".join(e.get("notes", [])) for e in direct.get("recipes", [])}
            return {p: (o[0], notes.get(p, "") if o[0] == "drawn" else o[1])
                    for p, o in outcomes(doc["report"]).items()}
        for path in sorted(wanted):
            data = mf.model_file(grid, [mf.hour_of(path, hour)], mf.product_of(path, kind), carries or own, fields,
                                 cycle)
            target = ef.write(root / "archive", path, data, None)
            ef.write(root / "archive", path, data, ("idx", ef.wgrib2_idx(target)))
            served.add(path)
    raise AssertionError(f"{model}: files still asked for after four runs")


@pytest.fixture(scope="module")
def listed():
    r = run_python(CAPABILITIES)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.mark.parametrize("model", sorted(EXPECTED))
def test_listed_products_draw_and_unlisted_ones_lack_their_main_field(listed, tmp_path, model):
    """Before, RTMA, URMA and NBM refused their 2m field / 10m winds maps on
    the MSLP contour and listed none of them; HREF listed none of its 31
    products, 14 of which its sweep file draws."""
    expected = EXPECTED[model]
    # Asked for together where they are expected to draw or block, one by
    # one where a refusal is expected (a refused map refuses the request).
    together = [p for p, (_, outcome, _) in expected.items() if outcome != "refused"]
    got = draw(tmp_path / "together", model, together) if together else {}
    for i, p in enumerate(p for p in expected if p not in together):
        got.update(draw(tmp_path / f"alone{i}", model, [p]))
    table = {p: (p in listed[model], *got.get(p, ("absent", ""))) for p in expected}
    print("TABLE " + json.dumps({model: table}))
    wrong = {p: {"got": table[p], "want": want} for p, want in expected.items()
             if table[p][:2] != want[:2] or want[2] not in table[p][2]}
    assert not wrong, json.dumps(wrong, indent=1)


def test_a_missing_overlay_of_a_model_that_carries_it_still_blocks(tmp_path):
    """GFS carries mean-sea-level pressure: a file without it is a failed
    download, not a map to draw without its contours."""
    got = draw(tmp_path, "gfs", list(OVERLAID), carries={"wind": "uv"})
    want = "for contour selector pressure_reduced_to_mean_sea_level"
    assert all(outcome == "blocked" and want in text for outcome, text in got.values()), got
