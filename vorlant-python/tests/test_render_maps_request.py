"""The render-maps request record: exact refusals with their positions, the
nesting limit, and a property test with Python's json module as the oracle of
what is valid JSON (a small model of the record's typing rules beside it)."""

import json
import string

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _vorlant_testhooks as hooks


def read(text):
    return json.loads(hooks.front_door("render_maps_request", text))


def refusal(text):
    with pytest.raises(ValueError) as info:
        hooks.front_door("render_maps_request", text)
    message = str(info.value)
    assert message.startswith("Invalid render-maps request: ")
    return message[len("Invalid render-maps request: "):]


EMPTY = {"direct_product_overrides": {}}


def test_accepted_records():
    cases = [
        ("{}", EMPTY),
        (" \n{ } \r\n\t", EMPTY),
        ('{"forecastHour": 6}', {"forecast_hour": 6}),
        ('{"date": "20240101", "cycle": 25, "out": "o", "width": 0, "height": 4294967295}',
         {"date_yyyymmdd": "20240101", "cycle_utc": 25, "out_dir": "o", "output_width": 0,
          "output_height": 4294967295}),
        ('{"bounds": [-100, -90, 30, 40.5]}', {"bounds": [-100.0, -90.0, 30.0, 40.5]}),
        ('{"source": null}', EMPTY),
        ('{"ensemble": null}', EMPTY),
        ('{"ensemble": {}}', {"ensemble": {}}),
        ('{"ensemble": ["stat", null, "mean"]}', {"ensemble": {"selector": "stat", "stat": "mean"}}),
        ('{"direct_product_overrides": {"a": "1", "b": "2", "a": "3"}}',
         {"direct_product_overrides": {"a": "3", "b": "2"}}),
        ('{"composites": [{"a": [[{"b": null}]]}, 1e-400, 12345678901234567890123], "grid_overlays": []}',
         {"composites": [{"a": [[{"b": None}]]}, 0.0, 12345678901234567890123], "grid_overlays": []}),
        ('{"use_cache": false, "products": [], "domain_jobs": 18446744073709551615}',
         {"use_cache": False, "products": [], "domain_jobs": 18446744073709551615}),
        ('["gfs", "20240101"]', {"model": "gfs", "date_yyyymmdd": "20240101"}),
        ("[]", EMPTY),
        ("[" + ",".join(["null"] * 20) + "]", EMPTY),
        ('{"model": "  HRRR "}', {"model": "  HRRR "}),  # texts are kept as written
    ]
    for text, want in cases:
        got = read(text)
        expected = dict(EMPTY)
        expected.update(want)
        assert got == expected, text


def test_refusals_with_positions():
    thirty = "[" + ",".join(["null"] * 30) + "]"
    cases = [
        ('{"date": "20240101", "date_yyyymmdd": "x"}', "duplicate field `date_yyyymmdd` at line 1 column 36"),
        ('{"date_yyyymmdd": "x",\n "date": "y"}', "duplicate field `date_yyyymmdd` at line 2 column 7"),
        ('{"out": "a", "out_dir": "b"}', "duplicate field `out_dir` at line 1 column 22"),
        ('{"cycle_utc": 1, "cycle": 2}', "duplicate field `cycle_utc` at line 1 column 24"),
        ('{"width": 1, "output_width": 2}', "duplicate field `output_width` at line 1 column 27"),
        ('{"height": 1, "height": 2}', "duplicate field `output_height` at line 1 column 22"),
        ('{"forecastHour": 1, "forecast_hour": 2}', "duplicate field `forecast_hour` at line 1 column 35"),
        ('{"source": null, "source": "x"}', "duplicate field `source` at line 1 column 25"),
        # A key the record does not take was ignored, and its field left at the
        # default: a misspelt "product" drew the model's default map.
        ('{"forecastHour": 6, "forecasthour": "x"}', f"unknown field `forecasthour`, expected one of {KNOWN} at line 1 "
                                                     "column 34"),
        ('{"product": "sbcape"}', f"unknown field `product`, expected one of {KNOWN} at line 1 column 10"),
        ('{"Forecast_Hour": 6}', f"unknown field `Forecast_Hour`, expected one of {KNOWN} at line 1 column 16"),
        ('{"ensemble": {"member": 3}}', "unknown field `member`, expected one of `selector`, `member_index`, `stat` at "
                                        "line 1 column 22"),
        ('{"forecast_hour": 6.0}', "invalid type: floating point `6.0`, expected a whole number from 0 to 65535 at "
                                   "line 1 column 21"),
        ('{"forecast_hour": 6e0}', "invalid type: floating point `6.0`, expected a whole number from 0 to 65535 at "
                                   "line 1 column 21"),
        ('{"forecast_hour": "6"}', 'invalid type: string "6", expected a whole number from 0 to 65535 at line 1 column '
                                   '21'),
        ('{"forecast_hour": true}', "invalid type: boolean `true`, expected a whole number from 0 to 65535 at line 1 "
                                    "column 22"),
        ('{"forecast_hour": 70000}', "invalid value: integer `70000`, expected a whole number from 0 to 65535 at line "
                                     "1 column 23"),
        ('{"forecast_hour": -1}', "invalid value: integer `-1`, expected a whole number from 0 to 65535 at line 1 "
                                  "column 20"),
        ('{"cycle_utc": 300}', "invalid value: integer `300`, expected a whole number from 0 to 255 at line 1 column "
                               "17"),
        ('{"domain_jobs": 18446744073709551616}',
         "invalid type: floating point `1.8446744073709552e19`, expected a whole number from 0 to 18446744073709551615 "
         "at line 1 column 36"),
        ('{"bounds": [1, null]}', "invalid type: null, expected a number at line 1 column 19"),
        ('{"products": ["a", null]}', "invalid type: null, expected a string at line 1 column 23"),
        ('{"domains": "conus"}', 'invalid type: string "conus", expected a sequence at line 1 column 19'),
        ('{"direct_product_overrides": null}', "invalid type: null, expected a map at line 1 column 33"),
        ('{"direct_product_overrides": {"a": 1}}', "invalid type: integer `1`, expected a string at line 1 column 36"),
        ('{"ensemble": 5}', "invalid type: integer `5`, expected struct RenderMapsEnsembleRequestJson at line 1 column "
                            "14"),
        ('{"ensemble": {"member_index": 65536}}', "invalid value: integer `65536`, expected a whole number from 0 to "
                                                  "65535 at line 1 column 35"),
        ('{"ensemble": {"stat": "a", "stat": "b"}}', "duplicate field `stat` at line 1 column 33"),
        ('"x"', 'invalid type: string "x", expected struct RenderMapsRequestJson at line 1 column 3'),
        ("5", "invalid type: integer `5`, expected struct RenderMapsRequestJson at line 1 column 1"),
        ("null", "invalid type: null, expected struct RenderMapsRequestJson at line 1 column 4"),
        ("{} x", "trailing characters at line 1 column 4"),
        ("{}}", "trailing characters at line 1 column 3"),
        (thirty, "trailing characters at line 1 column 150"),
        # In the array form too, null is no map.
        ("[" + ",".join(["null"] * 21) + "]", "invalid type: null, expected a map at line 1 column 105"),
        ("", "EOF while parsing a value at line 1 column 0"),
        ('{"model": "a"', "EOF while parsing an object at line 1 column 13"),
        ('{"products": ["a"', "EOF while parsing a list at line 1 column 17"),
        ('{"model": "a', "EOF while parsing a string at line 1 column 12"),
        ('{"a" 1}', "expected `:` at line 1 column 6"),
        ("{1: 2}", "key must be a string at line 1 column 2"),
        ('{"forecast_hour": NaN}', "expected value at line 1 column 19"),
        ('{"forecast_hour": 1e400}', "number out of range at line 1 column 23"),
    ]
    for text, message in cases:
        assert refusal(text) == message, text


def nested(depth):
    # `depth` levels in all: the record itself, the composites list, and
    # lists inside it.
    inner = "[" * (depth - 2) + "]" * (depth - 2)
    return '{"composites": [' + inner + "]}"


def test_nesting_limit():
    assert read(nested(128))["composites"] is not None
    assert refusal(nested(129)) == "recursion limit exceeded at line 1 column 143"
    assert refusal("[" * 129 + "]" * 129) == "recursion limit exceeded at line 1 column 129"


# --- Property test ------------------------------------------------------------

U = {"u8": 2**8 - 1, "u16": 2**16 - 1, "u32": 2**32 - 1, "u64": 2**64 - 1}
FIELDS = [
    ("model", None, "str"), ("date_yyyymmdd", "date", "str"), ("cycle_utc", "cycle", "u8"),
    ("forecast_hour", "forecastHour", "u16"), ("source", None, "str"), ("region", None, "str"),
    ("domain", None, "str"), ("domains", None, "strs"), ("bounds", None, "floats"), ("out_dir", "out", "str"),
    ("cache_dir", None, "str"), ("use_cache", None, "bool"), ("no_cache", None, "bool"),
    ("source_mode", None, "str"), ("products", None, "strs"), ("direct_recipes", None, "strs"),
    ("derived_recipes", None, "strs"), ("output_width", "width", "u32"), ("output_height", "height", "u32"),
    ("place_label_density", None, "str"), ("direct_product_overrides", None, "map"),
    ("surface_product_override", None, "str"), ("pressure_product_override", None, "str"),
    ("allow_large_heavy_domain", None, "bool"), ("windowed_products", None, "strs"),
    ("composites", None, "values"), ("grid_overlays", None, "values"), ("domain_jobs", None, "u64"),
    ("ensemble", None, "ensemble"),
]
ENSEMBLE_FIELDS = [("selector", None, "str"), ("member_index", None, "u16"), ("stat", None, "str")]
# Every key and alias of the record, in declaration order, as a refusal of an
# unknown key names them.
KNOWN = ", ".join(f"`{k}`" for name, alias, _ in FIELDS for k in (name, alias) if k)


class Refused(Exception):
    pass


class IntLiteral(int):
    """An integer of the text, remembering whether it was written with '-'."""

    def __new__(cls, text):
        value = super().__new__(cls, int(text))
        value.negative = text.startswith("-")
        return value


def refuse_constant(name):
    raise ValueError(name)


def finite_float(text):
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise ValueError("number out of range")
    return value


def python_parse(text):
    """Python's json as the oracle of valid JSON; objects as lists of pairs so
    that repeated keys stay visible."""
    try:
        value = json.loads(text, object_pairs_hook=lambda pairs: ("object", pairs), parse_int=IntLiteral,
                           parse_constant=refuse_constant, parse_float=finite_float)
    except json.JSONDecodeError as e:
        raise Refused("trailing" if e.msg == "Extra data" else "syntax")
    except (ValueError, RecursionError):
        raise Refused("syntax")

    def check(v):  # lone surrogates are valid for Python but not UTF-8
        if isinstance(v, str) and any(0xD800 <= ord(c) <= 0xDFFF for c in v):
            raise Refused("syntax")
        if isinstance(v, list):
            for x in v:
                check(x)
        if isinstance(v, tuple):
            for k, x in v[1]:
                check(k)
                check(x)

    check(value)
    return value


def plain(v):
    if isinstance(v, tuple):
        out = {}
        for k, x in v[1]:
            out[k] = plain(x)
        return out
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, IntLiteral):
        return int(v)
    return v


def typed(kind, v):
    if kind == "str":
        if not isinstance(v, str):
            raise Refused("type")
        return v
    if kind == "bool":
        if not isinstance(v, bool):
            raise Refused("type")
        return v
    if kind in U:
        if not isinstance(v, IntLiteral):
            raise Refused("type")
        if v > U["u64"] or v < -(2**63):
            raise Refused("type")  # beyond 64 bits: read as a float
        if v.negative or v > U[kind]:
            raise Refused("value")
        return int(v)
    if kind in ("strs", "floats", "values"):
        if not isinstance(v, list):
            raise Refused("type")
        if kind == "strs":
            return [typed("str", x) for x in v]
        if kind == "floats":
            if not all(isinstance(x, (IntLiteral, float)) for x in v):
                raise Refused("type")
            return [float(x) for x in v]
        return plain(v)
    if kind == "map":
        if not isinstance(v, tuple):
            raise Refused("type")
        return {k: typed("str", x) for k, x in v[1]}
    if kind == "ensemble":
        return record(v, ENSEMBLE_FIELDS)
    raise AssertionError(kind)


def record(value, fields):
    out = {}
    if isinstance(value, list):
        if len(value) > len(fields):
            raise Refused("trailing")
        pairs = [(fields[i][0], x) for i, x in enumerate(value)]
    elif isinstance(value, tuple):
        pairs = value[1]
    else:
        raise Refused("type")
    seen = set()
    for key, x in pairs:
        field = next((f for f in fields if key in (f[0], f[1])), None)
        if field is None:
            raise Refused("unknown field `%s`" % key)
        name, _, kind = field
        if name in seen:
            raise Refused("duplicate field `%s`" % name)
        seen.add(name)
        if kind == "map" and x is None:
            raise Refused("type")
        if x is not None:
            out[name] = typed(kind, x)
    if fields is FIELDS:
        out.setdefault("direct_product_overrides", {})
    return out


def model(text):
    try:
        return "ok", record(python_parse(text), FIELDS)
    except Refused as r:
        return "refused", r.args[0]


def category(message):
    for prefix, name in (("invalid type:", "type"), ("invalid value:", "value"), ("trailing characters", "trailing")):
        if message.startswith(prefix):
            return name
    if message.startswith("duplicate field `"):
        return message.split(" at line ")[0]
    if message.startswith("unknown field `"):
        return message.split(", expected one of ")[0]
    return "syntax"


KEYS = [f[0] for f in FIELDS] + [f[1] for f in FIELDS if f[1]] + ["", "Model", "forecast-hour", "x", "\u00e9"]
scalars = st.one_of(
    st.none(), st.booleans(),
    st.sampled_from([0, 1, 6, 24, 25, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1, 2**64, -1, -(2**63),
                     -(2**63) - 1]),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(alphabet=string.printable + "\u00e9\u20ac\U0001F600", max_size=8),
)
json_values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4),
                            st.lists(st.tuples(st.sampled_from(KEYS + ["a", "b"]), inner), max_size=4)
                            .map(lambda pairs: ("object", pairs))),
    max_leaves=12,
)
good_values = {
    "str": st.text(max_size=6), "bool": st.booleans(), "u8": st.integers(0, 300), "u16": st.integers(0, 70000),
    "u32": st.integers(0, 2**32 + 5), "u64": st.integers(0, 2**64 + 5),
    "strs": st.lists(st.text(max_size=4), max_size=3),
    "floats": st.lists(st.one_of(st.floats(allow_nan=False, allow_infinity=False), st.integers(-200, 200)),
                       max_size=5),
    "map": st.lists(st.tuples(st.sampled_from(["a", "b", "c"]), st.text(max_size=3)), max_size=3)
              .map(lambda pairs: ("object", pairs)),
    "values": st.lists(json_values, max_size=3),
    "ensemble": st.one_of(
        st.none(),
        st.lists(st.tuples(st.sampled_from(["selector", "member_index", "stat", "x"]),
                           st.one_of(st.text(max_size=4), st.integers(-2, 70000), st.none())), max_size=4)
          .map(lambda pairs: ("object", pairs)),
        st.lists(st.one_of(st.none(), st.text(max_size=3), st.integers(0, 70000)), max_size=4)),
}


def dump(v, rng_style):
    """JSON text of a value whose objects are lists of pairs (repeats kept)."""
    sep_item, sep_key = rng_style
    if isinstance(v, tuple):
        return "{" + sep_item.join(json.dumps(k) + sep_key + dump(x, rng_style) for k, x in v[1]) + "}"
    if isinstance(v, list):
        return "[" + sep_item.join(dump(x, rng_style) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False)


@st.composite
def request_texts(draw):
    style = draw(st.sampled_from([(", ", ": "), (",", ":"), (",\n  ", " : ")]))
    if draw(st.integers(0, 9)) == 0:
        doc = draw(st.lists(st.one_of(json_values, good_values["str"]), max_size=31))
    elif draw(st.integers(0, 19)) == 0:
        doc = draw(json_values)
    else:
        pairs = []
        for _ in range(draw(st.integers(0, 8))):
            name, alias, kind = draw(st.sampled_from(FIELDS))
            key = draw(st.sampled_from([name, alias or name, name, "unknown_" + name]))
            value = draw(st.one_of(good_values[kind], good_values[kind], good_values[kind], json_values))
            pairs.append((key, value))
        doc = ("object", pairs)
    text = dump(doc, style)
    # Now and then a damaged text: Python decides whether it is still JSON.
    if text and draw(st.integers(0, 5)) == 0:
        at = draw(st.integers(0, len(text) - 1))
        edit = draw(st.sampled_from(["drop", "dup", "insert"]))
        if edit == "drop":
            text = text[:at] + text[at + 1:]
        elif edit == "dup":
            text = text[:at] + text[at] + text[at:]
        else:
            text = text[:at] + draw(st.sampled_from(list('{}[],:"\\ 0-.eE'))) + text[at:]
    return text


@settings(max_examples=400, deadline=None, derandomize=True, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(request_texts())
def test_reader_agrees_with_python_json(text):
    outcome, detail = model(text)
    try:
        got = ("ok", read(text))
    except ValueError as e:
        message = str(e)[len("Invalid render-maps request: "):]
        assert " at line " in message
        got = ("refused", category(message))
    if outcome == "ok":
        assert got == ("ok", detail), text
    else:
        assert got == ("refused", detail), text
