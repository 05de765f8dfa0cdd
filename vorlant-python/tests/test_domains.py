"""Domain names, free bounds, labels and the listing of built-in domains."""

import json
import sys

import pytest

import _vorlant_testhooks as hooks
import vorlant


def op(name, text, extra=None):
    return json.loads(hooks.front_door(name, text, extra))


def refused(name, text, extra=None):
    with pytest.raises(ValueError) as info:
        hooks.front_door(name, text, extra)
    return str(info.value)


def test_normalize_slug():
    cases = {
        "  Great-Lakes Region ": "great_lakes_region",
        "a  b": "a__b",
        "\u00c4rger": "\u00c4rger",  # non-ASCII capitals are kept
        "\u3000x\tY\u2003": "x\ty",  # Unicode white space trimmed, inner tab kept
        "": "",
    }
    for text, want in cases.items():
        assert op("normalize_slug", text) == want, text


BOUNDS_MESSAGE = "bounds must be finite [west,east,south,north] values with south < north and valid latitudes"


def test_bounds_domain():
    ok = [
        ("Custom", ["-125", "-66", "24", "50"], ("custom", [-125, -66, 24, 50])),
        ("x", ["0", "1", "-90", "90"], ("x", [0, 1, -90, 90])),
        ("dateline", ["170", "-170", "0", "10"], ("dateline", [170, -170, 0, 10])),
        ("far east", ["400", "500", "0", "10"], ("far_east", [400, 500, 0, 10])),
    ]
    for slug, bounds, (want_slug, want_bounds) in ok:
        got = op("bounds_domain", slug, bounds)
        assert (got["slug"], got["bounds"]) == (want_slug, want_bounds)
    bad = [
        (["1", "2", "3"], "bounds must be [west,east,south,north]"),
        (["1", "2", "3", "4", "5"], "bounds must be [west,east,south,north]"),
        (["0", "1", "10", "10"], BOUNDS_MESSAGE),
        (["0", "1", "10", "90.5"], BOUNDS_MESSAGE),
        (["0", "1", "-90.5", "10"], BOUNDS_MESSAGE),
        (["nan", "1", "0", "10"], BOUNDS_MESSAGE),
        (["0", "inf", "0", "10"], BOUNDS_MESSAGE),
    ]
    for bounds, message in bad:
        assert refused("bounds_domain", "custom", bounds) == message, bounds


def test_bounds_slug_cannot_name_a_path():
    # The slug becomes directories and file names of the run.
    for slug in ["../x", "/tmp/x", "a/b", "a\\b", "..", "x.y", "", "  ", "a\x00b", "caf\u00e9"]:
        message = refused("bounds_domain", slug, ["0", "1", "0", "1"])
        assert message.startswith("custom domain slug '") and "lower-case letters, digits and '_'" in message, slug
    assert op("bounds_domain", "My Box-1", ["0", "1", "0", "1"])["slug"] == "my_box_1"


def test_resolve_named_domain():
    assert op("resolve_named_domain", "Pacific-Northwest ")["slug"] == "pacific_northwest"
    assert op("resolve_named_domain", "CONUS")["slug"] == "conus"
    message = refused("resolve_named_domain", "Atlantis ")
    assert message == ("unknown bounded domain 'Atlantis '; use vorlant list-domains or pass "
                       "bounds=[west,east,south,north]")
    # A route has no bounds: it is never a map domain, but it has a label.
    assert refused("resolve_named_domain", "amarillo_chicago").startswith("unknown bounded domain 'amarillo_chicago'")
    assert op("domain_label", "amarillo_chicago") == "Amarillo to Chicago"


def test_countries_by_their_common_and_formal_names():
    # The country table labelled countries by their formal names ("French
    # Republic"), so "France" was refused as a domain.
    for name, slug, label in [("France", "fra", "France"), ("Germany", "deu", "Germany"),
                              ("United Kingdom", "gbr", "United Kingdom"), ("france", "fra", "France"),
                              ("United States of America", "usa", "United States of America")]:
        domain = op("resolve_named_domain", name)
        assert domain["slug"] == slug, name
        assert op("domain_label", slug) == label
    # The formal name still finds the country.
    for name, slug in [("French Republic", "fra"), ("Federal Republic of Germany", "deu"),
                       ("United Kingdom of Great Britain and Northern Ireland", "gbr")]:
        assert op("resolve_named_domain", name)["slug"] == slug, name
    fra = next(d for d in json.loads(vorlant.list_domains_json(kind="country"))["domains"] if d["slug"] == "fra")
    assert fra["label"] == "France" and "formal_name:french_republic" in fra["tags"]


def test_labels_equal_python_capitalisation():
    # Slugs that are no built-in asset: each piece gets p[:1].upper() + p[1:].
    def python_label(slug):
        return " ".join(p[:1].upper() + p[1:] for p in slug.split("_") if p)

    slugs = ["__north__east_", "", "___", "stra\u00dfe_\u00dfx", "\u0149_\u01f0", "\ufb01re_\ufb00",
             "\u1f80bc", "\u03b1\u03b2_\u0434\u0430", "9lives", "\u00e9t\u00e9_caf\u00e9"]
    # Every code point as the first character of a piece.
    pieces = [chr(cp) + "z" for cp in range(0x80, 0x30000) if not 0xD800 <= cp <= 0xDFFF and chr(cp) != "_"]
    for i in range(0, len(pieces), 4000):
        slugs.append("_".join(pieces[i:i + 4000]))
    for slug in slugs:
        assert op("domain_label", slug) == python_label(slug), slug[:40]


def test_label_of_a_built_in_asset():
    domains = json.loads(vorlant.list_domains_json())["domains"]
    conus = next(d for d in domains if d["slug"] == "conus")
    assert op("domain_label", "conus") == conus["label"]


def listing(**kwargs):
    text = vorlant.list_domains_json(**kwargs)
    doc = json.loads(text)
    # Keys in byte order, pretty-printed as Python's json writes them.
    assert text == json.dumps(doc, indent=2, ensure_ascii=False, sort_keys=True)
    return doc


def test_listing():
    everything = listing()
    assert everything == listing()
    slugs = [d["slug"] for d in everything["domains"]]
    assert slugs == sorted(slugs, key=lambda s: s.encode())
    assert everything["count"] == len(slugs)
    assert {d["kind"] for d in everything["domains"]} <= {"country", "metro", "region"}
    metros = listing(kind="City")
    assert metros["count"] > 0 and {d["kind"] for d in metros["domains"]} == {"metro"}
    assert metros == listing(kind=" metro")
    assert listing(kind="watch-area") == {"count": 0, "domains": []}
    assert listing(kind="route") == {"count": 0, "domains": []}
    assert listing(limit=0) == {"count": 0, "domains": []}
    assert listing(kind="region", limit=3)["domains"] == listing(kind="region")["domains"][:3]
    assert listing(limit=2**64 - 1) == everything
    with pytest.raises(ValueError, match=r"^unsupported domain kind 'foo_bar'$"):
        vorlant.list_domains_json(kind="Foo Bar")
