import numpy as np
import pytest

from pyliborvik import ccd

KEYS = ["window_size", "peak_lag", "lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"]


def reference(conversations, max_window=20, min_overlap=10):
    """Straight NumPy transcription of the pooled lag-covariance estimate."""
    L = max(max_window, 0)
    frob = np.full(L + 1, np.nan)
    unbiased = np.full(L + 1, np.nan)
    weight = np.zeros(L + 1)
    for j in range(L + 1):
        S, V, W = 0.0, 0.0, 0.0
        for c in conversations:
            m = len(c) - j
            if m < min_overlap:
                continue
            X, Y = c[j:], c[: len(c) - j]
            C = (Y - Y.mean(0)).T @ (X - X.mean(0)) / m
            S = S + m * C
            V += m * X.var(0, ddof=1).sum() * Y.var(0, ddof=1).sum()
            W += m
        if W > 0:
            F = np.sum((S / W) ** 2)
            frob[j], unbiased[j], weight[j] = np.sqrt(F), F - V / W**2, W
    signed = np.sign(unbiased) * np.sqrt(np.abs(unbiased))
    return frob, unbiased, signed, weight


def check_window(out):
    """The window-size rule, checked against the returned signed norms."""
    s, peak = out["frob_unbiased_signed"], out["peak_lag"]
    candidates = [k for k in range(1, len(s)) if np.isfinite(s[k]) and s[k] > 0]
    if not candidates:
        assert (out["window_size"], peak) == (1, 0)
        return
    assert peak == min(candidates, key=lambda k: (-s[k], k))
    hits = [l for l in range(peak, len(s)) if s[l] / s[peak] <= 0.5]
    finite = [l for l in range(peak, len(s)) if np.isfinite(s[l])]
    assert out["window_size"] == (hits[0] if hits else max(finite))


def ma2_conversation(rng, T, p=3):
    noise = rng.normal(size=(T + 2, p))
    return noise[2:] + 0.9 * noise[1:-1] + 0.8 * noise[:-2]


def assert_initial(out, L):
    assert list(out) == KEYS
    assert out["window_size"] == 1 and out["peak_lag"] == 0
    assert type(out["window_size"]) is int and type(out["peak_lag"]) is int
    np.testing.assert_array_equal(out["lag"], np.arange(L + 1.0))
    for key in ("frob", "frob_sq_unbiased", "frob_unbiased_signed"):
        assert out[key].shape == (L + 1,) and np.isnan(out[key]).all()
    np.testing.assert_array_equal(out["total_weight"], np.zeros(L + 1))


@pytest.mark.parametrize(
    "conversations, kwargs, L",
    [
        ([], {}, 20),
        ([np.ones((9, 2)), np.zeros((5, 2))], {}, 20),
        ([np.zeros((30, 0)), np.zeros((12, 0))], {"max_window": 4}, 4),
        ([np.ones((3, 2))], {"max_window": -3}, 0),
    ],
)
def test_initial_record(conversations, kwargs, L):
    assert_initial(ccd.ccd_window(conversations, **kwargs), L)


@pytest.mark.parametrize("seed", range(3))
def test_matches_reference_and_window_rule(seed):
    rng = np.random.default_rng(seed)
    conversations = [ma2_conversation(rng, T) for T in (40, 15, 8, 60, 25)]
    out = ccd.ccd_window(conversations, max_window=12)
    frob, unbiased, signed, weight = reference(conversations, 12)
    np.testing.assert_array_equal(out["lag"], np.arange(13.0))
    np.testing.assert_allclose(out["frob"], frob, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(out["frob_sq_unbiased"], unbiased, rtol=1e-9, atol=1e-11)
    np.testing.assert_allclose(out["frob_unbiased_signed"], signed, rtol=1e-9, atol=1e-6)
    np.testing.assert_array_equal(out["total_weight"], weight)
    check_window(out)


def test_total_weight_rule():
    lengths = (14, 30, 11, 22)
    rng = np.random.default_rng(3)
    out = ccd.ccd_window([rng.normal(size=(T, 2)) for T in lengths], max_window=25)
    expected = [sum(T - j for T in lengths if T - j >= 10) for j in range(26)]
    np.testing.assert_array_equal(out["total_weight"], expected)
    assert np.all(np.diff(out["total_weight"]) <= 0)
    # Lags where nobody takes part keep NaN norms.
    assert np.isnan(out["frob"][21:]).all() and np.isfinite(out["frob"][:21]).all()


def test_dependence_peaks_early_and_decays():
    rng = np.random.default_rng(4)
    out = ccd.ccd_window([ma2_conversation(rng, 400) for _ in range(10)], max_window=8)
    assert out["peak_lag"] in (1, 2)
    assert out["peak_lag"] < out["window_size"] <= 4
    check_window(out)


def test_independent_rows_give_unbiased_norms_near_zero():
    rng = np.random.default_rng(5)
    out = ccd.ccd_window([rng.normal(size=(3000, 6))], max_window=20)
    frob_sq, unbiased = out["frob"][1:] ** 2, out["frob_sq_unbiased"][1:]
    assert np.all(frob_sq > 0)
    # The plain squared norm carries a bias of about p^2 / m; the corrected one
    # scatters around zero with both signs.
    np.testing.assert_allclose(frob_sq.mean(), 36 / 3000, rtol=0.25)
    assert abs(unbiased.mean()) < 0.2 * frob_sq.mean()
    assert (unbiased > 0).any() and (unbiased < 0).any()


def test_window_is_last_finite_lag_when_never_halved():
    # Alternating turns stay equally dependent at every lag.
    alternating = np.outer((-1.0) ** np.arange(20), [1.0, 2.0])
    alternating[:, 1] += np.arange(20) % 3
    out = ccd.ccd_window([alternating], max_window=15)
    # Lags 11..15 have fewer than 10 pairs: NaN, and not counted as finite.
    assert np.isnan(out["frob_unbiased_signed"][11:]).all()
    assert out["peak_lag"] >= 1 and out["window_size"] == 10
    check_window(out)


def test_max_window_zero():
    rng = np.random.default_rng(6)
    out = ccd.ccd_window([rng.normal(size=(20, 2))], max_window=0)
    np.testing.assert_array_equal(out["lag"], [0.0])
    assert (out["window_size"], out["peak_lag"]) == (1, 0)
    assert np.isfinite(out["frob"][0])


def test_single_pair_gives_nan_unbiased_values():
    conversation = np.arange(8.0).reshape(4, 2) ** 2
    out = ccd.ccd_window([conversation], max_window=3, min_overlap=1)
    assert np.isfinite(out["frob"]).all()
    np.testing.assert_array_equal(out["total_weight"], [4, 3, 2, 1])
    assert np.isnan(out["frob_sq_unbiased"][3]) and np.isnan(out["frob_unbiased_signed"][3])
    assert np.isfinite(out["frob_sq_unbiased"][:3]).all()


def test_element_conversion():
    rng = np.random.default_rng(7)
    base = [rng.normal(size=(20, 3)) for _ in range(2)]
    expected = ccd.ccd_window(base, max_window=5)
    converted = [np.asfortranarray(base[0]), base[1].astype(np.float32).astype(np.float64)]
    converted[1] = base[1].T.copy().T  # non-C-contiguous
    got = ccd.ccd_window(converted, max_window=5)
    for key in KEYS[2:]:
        np.testing.assert_array_equal(got[key], expected[key])
    ints = ccd.ccd_window([np.arange(60).reshape(20, 3)], max_window=2)
    floats = ccd.ccd_window([np.arange(60.0).reshape(20, 3)], max_window=2)
    np.testing.assert_array_equal(ints["frob"], floats["frob"])


@pytest.mark.parametrize(
    "conversations, match",
    [
        ((np.zeros((20, 2)),), "incompatible function arguments"),
        ([np.zeros((20, 2)), np.zeros(20)], r"^ccd_window: conversations\[1\] cannot be converted"),
        (["abc"], r"^ccd_window: conversations\[0\] cannot be converted"),
        ([[[1.0, 2.0]] * 20], r"^ccd_window: conversations\[0\] cannot be converted"),
        ([None], r"^ccd_window: conversations\[0\] cannot be converted"),
    ],
)
def test_unconvertible_arguments(conversations, match):
    with pytest.raises(TypeError, match=match):
        ccd.ccd_window(conversations)


def test_mismatched_features_and_empty_pair_ranges():
    rng = np.random.default_rng(8)
    with pytest.raises(RuntimeError, match="addition: incompatible matrix dimensions"):
        ccd.ccd_window([rng.normal(size=(20, 2)), rng.normal(size=(20, 3))])
    # A narrower conversation that never takes part is harmless.
    out = ccd.ccd_window([rng.normal(size=(20, 2)), rng.normal(size=(5, 3))], max_window=3)
    np.testing.assert_array_equal(out["total_weight"], [20, 19, 18, 17])
    with pytest.raises(IndexError, match=r"Mat::rows\(\): indices out of bounds or incorrectly used"):
        ccd.ccd_window([rng.normal(size=(3, 2))], max_window=5, min_overlap=0)


def test_no_docstring_of_its_own():
    assert ccd.ccd_window.__doc__.strip().count("\n") == 0
