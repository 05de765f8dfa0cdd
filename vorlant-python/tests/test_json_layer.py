"""The system's JSON reader and writer against Python's json module."""

import json
import random

import pytest

import _vorlant_testhooks as hooks


def python_pretty(text, sort_keys=False):
    return json.dumps(json.loads(text), indent=2, ensure_ascii=False, sort_keys=sort_keys)


DOCUMENTS = [
    "{}",
    "[]",
    '{"a": [], "b": {}, "c": [{}], "d": [[]]}',
    '{"z": 1, "a": {"y": [true, false, null], "b": -1}, "A": "x"}',
    '"\\u0000\\u001f\\"\\\\\\/\\b\\f\\n\\r\\t\u00e9\\u00e9\\ud83d\\ude00\u20ac"',
    '[1.5, -2.25e-07, 1e+300, 0.1, 12345678901234567890]',
    '{"\u00e9": 1, "e": 2, "\U0001F600": 3, "~": 4}',
    ' \n\t [ 1 , { "k" : "v" } ] \r\n',
]


@pytest.mark.parametrize("text", DOCUMENTS)
def test_pretty_output_equals_python(text):
    assert hooks.json_pretty(text) == python_pretty(text)
    assert hooks.json_pretty(text, sort_keys=True) == python_pretty(text, sort_keys=True)


def random_value(rng, depth=0):
    kind = rng.randrange(7 if depth < 4 else 4)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randint(-(2**63), 2**64 - 1)
    if kind == 2:
        return rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-30, 30)
    if kind == 3:
        return random_text(rng)
    if kind in (4, 5):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def random_text(rng):
    alphabet = "ab\"\\/\n\t\x00\x1f\x7f é€\U0001F600"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(6)))


def test_random_documents_round_trip_like_python():
    rng = random.Random(20261214)
    for _ in range(500):
        value = random_value(rng)
        text = json.dumps(value, ensure_ascii=rng.random() < 0.5, indent=rng.choice([None, 1]))
        assert hooks.json_pretty(text) == python_pretty(text), text
        assert hooks.json_pretty(text, sort_keys=True) == python_pretty(text, sort_keys=True), text


def refuse_constants(name):
    raise ValueError(name)


INVALID = [
    "", "{", "[1,]", '{"a":1,}', "01", "1.", ".5", "+1", "NaN", "Infinity", "-Infinity", "'a'", '"\\x"',
    '"a\nb"', "[1 2]", '{"a" 1}', "{1: 2}", "tru", "nul", "1e", "1e+", "--1", '"\\u12"', "{} {}", "[",
]


@pytest.mark.parametrize("text", INVALID)
def test_refuses_what_python_refuses(text):
    with pytest.raises(ValueError):
        json.loads(text, parse_constant=refuse_constants)
    with pytest.raises(ValueError) as info:
        hooks.json_pretty(text)
    assert " at line " in str(info.value)


def test_error_positions():
    cases = {
        '{\n  "a": 1,\n  "b" 2\n}': "expected `:` at line 3 column 7",
        "[1, 2,\n]": "trailing comma at line 2 column 1",
        '{"a": "x\ty"}': "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9",
    }
    for text, message in cases.items():
        with pytest.raises(ValueError) as info:
            hooks.json_pretty(text)
        assert str(info.value) == message
