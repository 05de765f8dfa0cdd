"""A domain's maps depend on that domain's request alone: every product the
GFS hour of the loopback archive draws (direct, light and heavy derived,
windowed), asked all together and each product on its own, rendered for one
domain alone and for the same domain beside others (first among them or
not, on one or several domain jobs), gives the same bytes in every map, the
same maps drawn and the same maps blocked."""

import hashlib
import json
import pathlib

import pytest

from conftest import Archive, run_python

CAPABILITIES = "import vorlant; print(vorlant.agent_capabilities_json())"
# Renders every request of a JSON list in one process, one report a line.
RENDER_ALL = """
import json, sys, vorlant
for request in json.load(open(sys.argv[1])):
    print(json.dumps(json.loads(vorlant.render_maps_json(json.dumps(request)))))
"""

# conus has a place-label plan, ind and fra have none.
DOMAINS = ["conus", "ind", "fra"]


def gfs_products():
    r = run_python(CAPABILITIES)
    assert r.returncode == 0, r.stderr
    (gfs,) = [m for m in json.loads(r.stdout)["models"] if m["id"] == "gfs"]
    # The heavy ratios to the file's own CAPE end the whole call on this
    # file, which holds no CAPE of the model's own ("missing field"): they
    # are left to the heavy batch's tests.
    derived = [s for s in gfs["derived_recipes"] if not s.endswith("_native_cape_ratio")]
    return gfs["direct_recipes"] + derived + gfs["windowed_products"]


def domain_maps(doc):
    """domain slug -> {map file name: SHA-256 of its bytes, or the sorted
    texts of what was not drawn}, over every lane and the heavy batches."""
    out = {}
    for domain in doc["domains"]:
        slug = domain["domain"]["slug"]
        assert domain.get("failure") is None, (slug, domain["failure"])
        mine = out.setdefault(slug, {})
        blocked = []
        for lane in ("direct", "derived", "windowed", "heavy_derived"):
            report = domain.get(lane)
            if not isinstance(report, dict):
                continue
            for recipe in report.get("recipes", []) + report.get("products", []):
                path = pathlib.Path(recipe["output_path"])
                mine[path.name] = hashlib.sha256(path.read_bytes()).hexdigest()
            blocked += [json.dumps(b, sort_keys=True) for b in report.get("blockers", [])]
        mine["blocked"] = sorted(blocked)
    return out


@pytest.fixture(scope="module")
def products():
    return gfs_products()


@pytest.fixture
def archive(gfs_archive_root, tmp_path):
    # Served for as long as the sweep's many renders take on a loaded machine.
    server = Archive(gfs_archive_root, tmp_path, lifetime=7200)
    yield server
    server.close()


def render_all(archive, tmp_path, name, requests):
    """The domain maps of each request, rendered in one process."""
    for i, request in enumerate(requests):
        request.update({"model": "gfs", "date": "20110110", "cycle": 12, "forecast_hour": 120, "source": "aws",
                        "out_dir": str(tmp_path / name / str(i)), "cache_dir": str(tmp_path / "cache"),
                        "width": 480, "height": 360})
    path = tmp_path / f"{name}.json"
    path.write_text(json.dumps(requests))
    r = run_python(RENDER_ALL, env=archive.env(), args=[str(path)], timeout=3000)
    assert r.returncode == 0, r.stderr[-3000:]
    return [domain_maps(json.loads(line)) for line in r.stdout.splitlines()]


def differences(alone, beside, drawn_beside):
    """The maps (or blocker lists) of each domain that differ."""
    out = []
    for slug, maps in alone.items():
        other = beside[slug]
        for k in sorted(maps.keys() | other.keys()):
            if maps.get(k) != other.get(k):
                shown = f" {maps.get(k)} != {other.get(k)}" if k == "blocked" else ""
                out.append(f"{drawn_beside}: {slug} {k}{shown}")
    return out


def test_every_map_of_a_domain_is_the_same_alone_and_beside_others(archive, tmp_path, products):
    # Before, the conus maps drawn after a domain without a place-label plan
    # ("ind" or "fra" first) had no place labels (one overlay for all
    # domains, decided by the first), and the conus barbs of
    # theta_e_2m_10m_winds asked beside another domain stood on other grid
    # points than asked alone (asked alone, the surface-only derived fields
    # were not cut to the domain's window, from whose corner the barbs count
    # their stride).
    groups = [products] + [[p] for p in products]
    shapes = [("alone", [[d] for d in DOMAINS], 1), ("together", [DOMAINS], 1),
              ("reversed-pool", [DOMAINS[::-1]], 3)]
    results = {}
    for name, domain_lists, jobs in shapes:
        requests = [{"products": group, "domains": domains, "domain_jobs": jobs}
                    for group in groups for domains in domain_lists]
        maps = render_all(archive, tmp_path, name, requests)
        # Per product group, every domain's maps.
        results[name] = [{k: v for m in maps[i * len(domain_lists):(i + 1) * len(domain_lists)] for k, v in m.items()}
                         for i in range(len(groups))]
    drawn = sum(len(m) - 1 for m in results["alone"][0].values())
    assert drawn > 200, drawn
    differing = []
    for name in ("together", "reversed-pool"):
        for group, alone, beside in zip(groups, results["alone"], results[name]):
            differing += differences(alone, beside, f"{name} {'all' if len(group) > 1 else group[0]}")
    assert differing == [], f"{len(differing)} maps or blocker lists differ: {differing[:20]}"
