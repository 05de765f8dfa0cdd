"""The argument layer gives the interpreter's own texts: each case is checked
against a pure-Python function of the same signature where the two agree, and
against the fixed text where the module's form is its own."""

import pytest

import _vorlant_testhooks as hooks
import vorlant


def argument_probe(model, date, hour, forecast_hour, product=None, limit=None, *, flag=False,
                   patterns=None, spec=None):
    pass


def single(request_json):
    pass


def error_of(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return type(info.value), str(info.value)


SAME_AS_INTERPRETER = [
    ((), {}),
    (("hrrr",), {}),
    (("hrrr", "20240101"), {}),
    (("hrrr", "20240101", 1), {}),
    ((), {"date": "x", "hour": 1}),
    (("hrrr", "20240101", 1, 2, None, None, "extra"), {}),
    (("hrrr", "20240101", 1, 2, None, None, "a", "b"), {}),
    (("hrrr", "20240101", 1, 2), {"nope": 1}),
    (("hrrr", "20240101", 1, 2), {"model": "gfs"}),
    (("hrrr", "20240101", 1, 2, None, None, "extra"), {"model": "gfs"}),  # multiple values wins
    (("hrrr",), {"bogus": 1, "date": "x"}),  # unexpected keyword before missing arguments
    (("hrrr", "20240101", 1, 2, None, None, "extra", "more"), {}),
]


@pytest.mark.parametrize("args,kwargs", SAME_AS_INTERPRETER)
def test_signature_errors_match_a_python_function(args, kwargs):
    ours = error_of(hooks.argument_probe, *args, **kwargs)
    reference = error_of(argument_probe, *args, **kwargs)
    assert ours == reference


def test_signature_error_texts():
    cases = [
        (hooks.argument_probe, (), {},
         "argument_probe() missing 4 required positional arguments: 'model', 'date', 'hour', and 'forecast_hour'"),
        (hooks.argument_probe, ("a", "b"), {},
         "argument_probe() missing 2 required positional arguments: 'hour' and 'forecast_hour'"),
        (hooks.argument_probe, ("a", "b", 1), {},
         "argument_probe() missing 1 required positional argument: 'forecast_hour'"),
        (hooks.argument_probe, ("a", "b", 1, 2, "p", 3, 4), {},
         "argument_probe() takes from 4 to 6 positional arguments but 7 were given"),
        (hooks.argument_probe, ("a", "b", 1, 2), {"x": 1}, "argument_probe() got an unexpected keyword argument 'x'"),
        (hooks.argument_probe, ("a", "b", 1, 2), {"hour": 1}, "argument_probe() got multiple values for argument 'hour'"),
        # The module's own form: "arguments" also for one parameter, and no
        # count of keyword-only arguments.
        (hooks.single, ("a", "b"), {}, "single() takes 1 positional arguments but 2 were given"),
        (hooks.single, (), {}, "single() missing 1 required positional argument: 'request_json'"),
        (hooks.argument_probe, ("a", "b", 1, 2, "p", 3, 4), {"flag": True},
         "argument_probe() takes from 4 to 6 positional arguments but 7 were given"),
    ]
    for fn, args, kwargs, text in cases:
        assert error_of(fn, *args, **kwargs) == (TypeError, text)


def test_all_arguments_by_keyword_and_defaults():
    taken = hooks.argument_probe(forecast_hour=65535, hour=255, date="20240101", model="hrrr")
    assert taken == {"model": "hrrr", "date": "20240101", "hour": 255, "forecast_hour": 65535, "flag": False}
    taken = hooks.argument_probe("hrrr", "d", 0, 0, None, None, flag=True, patterns=("a", "b"), spec={"k": [1]})
    assert taken["flag"] is True
    assert taken["patterns"] == ["a", "b"]
    assert taken["spec"] == {"k": [1]}
    assert "product" not in taken and "limit" not in taken
    assert hooks.argument_probe("m", "d", True, 0, limit=2**64 - 1)["limit"] == 2**64 - 1


class Index:
    def __index__(self):
        return 7


def test_conversion_errors():
    base = ("hrrr", "20240101", 1, 2)
    cases = [
        ((None, "d", 1, 2), {}, TypeError, "argument 'model': 'NoneType' object cannot be converted to 'str'"),
        ((1, "d", 1, 2), {}, TypeError, "argument 'model': 'int' object cannot be converted to 'str'"),
        (("m", "d", "1", 2), {}, TypeError, "argument 'hour': 'str' object cannot be converted to 'int'"),
        (("m", "d", 1.0, 2), {}, TypeError, "argument 'hour': 'float' object cannot be converted to 'int'"),
        (("m", "d", 256, 2), {}, OverflowError, "out of range integral type conversion attempted"),
        (("m", "d", -1, 2), {}, OverflowError, "out of range integral type conversion attempted"),
        (("m", "d", 10**30, 2), {}, OverflowError, "out of range integral type conversion attempted"),
        (("m", "d", 1, 65536), {}, OverflowError, "out of range integral type conversion attempted"),
        (base, {"limit": 2**64}, OverflowError, "int too big to convert"),
        (base, {"limit": -1}, OverflowError, "can't convert negative int to unsigned"),
        (base, {"product": 5}, TypeError, "argument 'product': 'int' object cannot be converted to 'str'"),
        (base, {"flag": 1}, TypeError, "argument 'flag': 'int' object cannot be converted to 'bool'"),
        (base, {"flag": None}, TypeError, "argument 'flag': 'NoneType' object cannot be converted to 'bool'"),
        (base, {"patterns": "abc"}, TypeError, "argument 'patterns': a str is not accepted as a list of str"),
        (base, {"patterns": ["a", 1]}, TypeError, "argument 'patterns': 'int' object cannot be converted to 'str'"),
        (base, {"patterns": 5}, TypeError, "argument 'patterns': 'int' object cannot be converted to 'Sequence'"),
    ]
    for args, kwargs, exc, text in cases:
        assert error_of(hooks.argument_probe, *args, **kwargs) == (exc, text), (args, kwargs)
    assert hooks.argument_probe("m", "d", Index(), 2)["hour"] == 7


def test_errors_carried_across_the_released_lock():
    for kind, exc in [("value", ValueError), ("runtime", RuntimeError), ("type", TypeError)]:
        assert error_of(hooks.carried_error, kind, "text of " + kind) == (exc, "text of " + kind)


@pytest.mark.parametrize("release_lock", [False, True])
def test_panic_surfaces_as_base_exception(release_lock):
    with pytest.raises(BaseException) as info:
        try:
            hooks.panic("it broke", release_lock=release_lock)
        except Exception:  # a panic must not be caught as an ordinary error
            pytest.fail("panic caught as Exception")
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == "it broke"
    # Callers catch it by the module's name for it (the module once made the
    # class without exposing it, so it could only be caught as BaseException).
    assert issubclass(vorlant.PanicException, BaseException)
    assert not issubclass(vorlant.PanicException, Exception)
    assert vorlant.PanicException.__module__ == "vorlant"
    with pytest.raises(vorlant.PanicException, match="^it broke$"):
        hooks.panic("it broke", release_lock=release_lock)
    # The module stays usable afterwards.
    assert hooks.single("ok") == "ok"
