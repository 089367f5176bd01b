"""Decay callbacks that do unusual things while the library waits on them:
call back into the library, modify the caller's arrays, raise exceptions that
are not errors. The library copied its arguments and keeps no state, so none
of this may change a result or reach memory it does not own."""

import numpy as np
import pytest

from catalog import CODES, UNIT_ROWS
from fuzzkit import lookup

ROWS_FLAVOUR = {"accumulation.accumulate_unit": False, "accumulation.accumulate_unit_with_rows": True}


def _ones(with_rows):
    if with_rows:
        return lambda unit_row, ground: np.ones(unit_row + 1)
    return lambda distances: np.ones(distances.size)


def _networks(result):
    return result.networks if hasattr(result, "networks") else result


@pytest.fixture(params=sorted(ROWS_FLAVOUR))
def unit_fn(request):
    fn = lookup(request.param)
    return fn, ROWS_FLAVOUR[request.param]


@pytest.mark.parametrize("ordered", [False, True])
def test_reentrant_calls_inside_the_callback(unit_fn, ordered):
    fn, with_rows = unit_fn
    expected = _networks(fn(CODES, UNIT_ROWS, _ones(with_rows), ordered))
    inner = []

    def decay(*args):
        # the same accumulation, nested, with another callback
        inner.append(_networks(fn(CODES[:20], [3, 7, 19], _ones(with_rows), not ordered)))
        return _ones(with_rows)(*args)

    result = _networks(fn(CODES, UNIT_ROWS, decay, ordered))
    np.testing.assert_array_equal(result, expected)
    alone = _networks(fn(CODES[:20], [3, 7, 19], _ones(with_rows), not ordered))
    assert inner and all(np.array_equal(x, alone) for x in inner)


def test_callback_that_overwrites_the_caller_arrays(unit_fn):
    fn, with_rows = unit_fn
    codes, rows = CODES.copy(), list(UNIT_ROWS)
    expected = _networks(fn(codes, rows, _ones(with_rows), True))

    def vandal(*args):
        codes[:] = np.nan  # the library works on its own copy
        rows.clear()
        return _ones(with_rows)(*args)

    np.testing.assert_array_equal(_networks(fn(codes, rows, vandal, True)), expected)


@pytest.mark.parametrize("exc", [SystemExit(3), KeyboardInterrupt(), StopIteration(), GeneratorExit()])
def test_non_error_exceptions_from_the_callback_pass_through_unchanged(unit_fn, exc):
    fn, _ = unit_fn

    def decay(*args):
        raise exc

    with pytest.raises(type(exc)) as info:
        fn(CODES, UNIT_ROWS, decay)
    assert info.value is exc


def test_callback_returning_an_array_it_later_changes(unit_fn):
    # The weights are copied when the callback returns; changing the returned
    # array afterwards (here: at the next call) must not matter.
    fn, with_rows = unit_fn
    expected = _networks(fn(CODES, UNIT_ROWS, _ones(with_rows), True))
    previous = []

    def decay(*args):
        for w in previous:
            w[:] = 1e300
        weights = _ones(with_rows)(*args)
        previous.append(weights)
        return weights

    np.testing.assert_array_equal(_networks(fn(CODES, UNIT_ROWS, decay, True)), expected)
