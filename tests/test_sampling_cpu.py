"""The CPU reference samplers: argument checks, the draw from the seed, the methods' kept
distributions against the numpy model, masked (-inf) tokens, NaN rows and the batched forms."""

from __future__ import annotations

import math

import numpy as np
import pytest

import sampling_model as model
from sampling_model import METHODS, PARAM

NAN = np.float32(np.nan)
INF = np.float32(np.inf)

# u == 1.0 exactly: the top 53 bits of the output are at least 2^53 - 2^28
SEED_U_ONE = model.seed_for_output(((1 << 53) - (1 << 28)) << 11)
SEED_U_BELOW_ONE = model.seed_for_output((((1 << 53) - (1 << 28)) << 11) - 1)
# u = 0 and u = 1/2 exactly: u * n lands on a token boundary, where the draw must take the
# first token whose running mass reaches it
SEED_U_ZERO = model.seed_for_output(0)
SEED_U_HALF = model.seed_for_output(1 << 63)
EDGE_SEEDS = [0, 1, 2**63, 2**64 - 1, SEED_U_ONE, SEED_U_BELOW_ONE, SEED_U_ZERO, SEED_U_HALF]

# a parameter for each method that keeps a handful of tokens of a spread-out row
PARAMS = {"topp": 0.8, "topk": 4, "minp": 0.1, "topa": 0.3, "nsigma": 1.0, "tfs": 0.9,
          "eta": 0.02, "typical": 0.8}


def f32(values) -> np.ndarray:
    return np.asarray(values, dtype=np.float32)


def single(vx, method):
    return getattr(vx, f"sample_{method}_cpu")


def batched(vx, method):
    return getattr(vx, f"sample_{method}_batched_cpu")


def draws(vx, method, row, param, t=1.0, seeds=range(400)) -> np.ndarray:
    """One token per seed, through the batched form (one call, row r with seeds[r])."""
    seeds = np.asarray(list(seeds), np.uint64).view(np.int64)
    x = np.tile(f32(row), (len(seeds), 1))
    return batched(vx, method)(x, len(seeds), x.shape[1], param, t, seeds)


# ---- the uniform number ---------------------------------------------------------------------

def test_seed_uniform_is_one_splitmix64_output():
    # the generator's published first outputs for the states 0, gamma and 2 gamma
    assert model.splitmix64(0) == 0xE220A8397B1DCDAF
    assert model.splitmix64(0x9E3779B97F4A7C15) == 0x6E789E6AA1B965F4
    assert model.splitmix64(0x3C6EF372FE94F82A) == 0x06C45D188009454F
    assert model.seed_uniform(0) == float(np.float32((0xE220A8397B1DCDAF >> 11) / 2.0**53))
    assert model.seed_uniform(0) == float.fromhex("0x1.c4415p-1")  # 0.8833108 in float32
    assert model.seed_uniform(-1) == model.seed_uniform(2**64 - 1)


def test_seed_uniform_extremes():
    """The double just below 1 rounds up to float32 1.0; one output less stays below it."""
    assert model.seed_uniform(SEED_U_ONE) == 1.0
    assert model.seed_uniform(SEED_U_BELOW_ONE) == float(np.float32(1.0) - np.float32(2.0**-24))
    assert model.seed_uniform(SEED_U_ZERO) == 0.0
    assert model.seed_uniform(SEED_U_HALF) == 0.5


@pytest.mark.parametrize("method", METHODS)
def test_draw_reads_the_seed_uniform(vx, method):
    """On 2^16 equal logits every method keeps the whole row, and the token is the first whose
    running mass reaches u * n: ceil(u * n) - 1 (0 for u = 0). So the token pins u to 16 bits;
    u = 1.0 gives the last token."""
    n = 1 << 16
    row = np.zeros(n, np.float32)
    param = {"topp": 1.0, "topk": n, "minp": 1.0, "topa": 1.0, "nsigma": 1.0, "tfs": 0.5,
             "eta": 0.5, "typical": 1.0}[method]
    for seed in EDGE_SEEDS + [12345, 2**40 + 7]:
        u = model.seed_uniform(seed)
        expect = max(math.ceil(u * n) - 1, 0)
        assert single(vx, method)(row, param, 1.0, seed) == expect, seed
    assert single(vx, method)(row, param, 1.0, SEED_U_ONE) == n - 1


# ---- argument checks ------------------------------------------------------------------------

ROW = f32([0.5, 2.0, -1.0, 1.0])
EMPTY = f32([])
EMPTY_MSG = "sample of empty logits"
T_MSG = "temperature must be > 0"
RANGE_MSG = {"topp": "p must be in (0, 1]", "topk": "k must be >= 1",
             "minp": "min_p must be in (0, 1]", "topa": "top_a must be in (0, 1]",
             "nsigma": "nsigma must be > 0", "tfs": "z must be in (0, 1]",
             "eta": "eta must be in (0, 1]", "typical": "typical must be in (0, 1]"}
# out of range as given, and out of range only once rounded to float32
BAD = {m: [2.0, 0.0, -0.0, -0.5, 1.0000001, math.nan, 1e-50] for m in METHODS}
BAD["topk"] = [0, -1, -(2**31)]
BAD["nsigma"] = [0.0, -0.0, -1.0, -math.inf, math.nan, 1e-50]
# in range once rounded to float32
GOOD_ROUNDED = {m: [1.00000001, 1e-30] for m in METHODS}
GOOD_ROUNDED["topk"] = [2**31 - 1]
GOOD_ROUNDED["nsigma"] = [1e-30, 1e300]

SINGLE_CHECKS = [
    # (logits, param, t, message): the first failing check wins
    (np.zeros((2, 2), np.float32), "bad", 0.0, "logits must be 1-D"),
    (np.float32(1.0), "bad", 0.0, "logits must be 1-D"),
    (np.zeros((0, 3), np.float32), "bad", 0.0, "logits must be 1-D"),
    (EMPTY, "bad", 0.0, EMPTY_MSG),     # the row before the parameter
    (EMPTY, "good", 1.0, EMPTY_MSG),
    (ROW, "bad", 0.0, "range"),         # the parameter before the temperature
    (ROW, "good", 0.0, T_MSG),
    (ROW, "good", -1.0, T_MSG),
    (ROW, "good", math.nan, T_MSG),
    (ROW, "good", 1e-50, T_MSG),        # positive, but 0 in float32
    (ROW, "good", -math.inf, T_MSG),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("logits, param, t, message", SINGLE_CHECKS)
def test_single_check_order(vx, method, logits, param, t, message):
    value = BAD[method][0] if param == "bad" else PARAMS[method]
    expect = RANGE_MSG[method] if message == "range" else message
    with pytest.raises(ValueError) as e:
        single(vx, method)(logits, value, t, 0)
    assert str(e.value) == expect


@pytest.mark.parametrize("method", METHODS)
def test_single_parameter_range(vx, method):
    f = single(vx, method)
    for value in BAD[method]:
        with pytest.raises(ValueError) as e:
            f(ROW, value)
        assert str(e.value) == RANGE_MSG[method], value
    for value in GOOD_ROUNDED[method]:
        assert 0 <= f(ROW, value) < len(ROW)
    # +inf temperature is accepted: every score becomes 0 (or NaN)
    assert 0 <= f(ROW, PARAMS[method], math.inf) < len(ROW)


def batched_args(method, rows=2, n=4):
    return dict(logits=np.zeros((rows, n), np.float32), rows=rows, n=n,
                **{PARAM[method]: PARAMS[method]}, t=1.0, seeds=np.arange(rows, dtype=np.int64))


BATCHED_CHECKS = [
    # (changes to a valid call, message): the first failing check wins
    (dict(logits=np.zeros(8, np.float32), rows=-1, n=0, param="bad", t=0.0, seeds=[0]),
     "logits must be 2-D"),
    (dict(rows=-1, n=0, param="bad", t=0.0, seeds=[0]), "rows must be >= 0"),
    (dict(n=0, param="bad", t=0.0, seeds=[0]), EMPTY_MSG),
    (dict(logits=np.zeros((2, 0), np.float32), n=0), EMPTY_MSG),
    (dict(logits=np.zeros((0, 4), np.float32), rows=0, n=0, seeds=[]), EMPTY_MSG),
    (dict(logits=np.zeros((4, 2), np.float32), param="bad", t=0.0, seeds=[0]),
     "logits shape must be [rows, n]"),
    (dict(n=3, param="bad"), "logits shape must be [rows, n]"),
    (dict(param="bad", t=0.0, seeds=[0]), "range"),
    (dict(t=0.0, seeds=[0]), T_MSG),
    (dict(t=math.nan), T_MSG),
    (dict(seeds=[0]), "seeds must have one entry per row"),
    (dict(seeds=np.zeros(3, np.int64)), "seeds must have one entry per row"),
    # positive doubles that are 0 in float32: refused by the reference, row by row
    (dict(param="tiny"), "range"),
    (dict(t=1e-50), T_MSG),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("changes, message", BATCHED_CHECKS)
def test_batched_check_order(vx, method, changes, message):
    if changes.get("param") == "tiny" and method == "topk":
        pytest.skip("k has no float32 rounding")
    kwargs = batched_args(method)
    for key, value in changes.items():
        if key == "param":
            value = {"bad": BAD[method][0], "tiny": 1e-50}[value]
            key = PARAM[method]
        if key == "seeds":
            value = np.asarray(value, np.int64)
        kwargs[key] = value
    expect = RANGE_MSG[method] if message == "range" else message
    with pytest.raises(ValueError) as e:
        batched(vx, method)(**kwargs)
    assert str(e.value) == expect


@pytest.mark.parametrize("method", METHODS)
def test_batched_without_rows_checks_nothing_in_float32(vx, method):
    """rows = 0 samples nothing, so a parameter or temperature that only float32 refuses
    passes; the result is an empty int64 array."""
    kwargs = batched_args(method, rows=0, n=5)
    f = batched(vx, method)
    for changes in (dict(t=1e-50), {} if method == "topk" else {PARAM[method]: 1e-50}):
        out = f(**{**kwargs, **changes})
        assert out.dtype == np.int64 and out.shape == (0,)


# ---- limits of the rules --------------------------------------------------------------------

@pytest.mark.parametrize("method", METHODS)
def test_single_token_row(vx, method):
    for value in (0.0, -3.5, 1e30, -1e30, -INF, NAN, INF):
        for t in (1.0, 0.01, 100.0):
            for seed in EDGE_SEEDS:
                assert single(vx, method)(f32([value]), PARAMS[method], t, seed) == 0


GREEDY = [
    # (method, param, row, tokens ever drawn)
    ("topk", 1, [0.0, 3.0, -1.0, 2.9], {1}),
    ("topk", 1, [1.0, 3.0, 3.0, 3.0], {1}),             # ties to the lowest index
    ("topk", 1, [-0.0, 0.0], {0}),                      # +0 and -0 are equal scores
    ("topk", 1, [0.0, -0.0], {0}),
    ("topp", 1e-30, [0.0, 3.0, -1.0, 2.9], {1}),
    ("topp", 1e-30, [5.0, 7.0, 7.0], {1}),
    ("minp", 1.0, [0.0, 3.0, -1.0, 2.9], {1}),
    ("minp", 1.0, [7.0, 5.0, 7.0, 7.0], {0, 2, 3}),     # every token of weight 1 stays
    ("topp", 1.0, [0.0, -200.0, -200.0], {0}),          # weights that underflow to 0 are cut
    ("tfs", 0.01, [0.0, -3.0], {0, 1}),                 # fewer than 3 tokens: all kept
    ("tfs", 1.0, [0.0, -0.5, -1.5, -1.6, -3.0], {0, 1, 2, 3, 4}),
    ("tfs", 0.01, [2.0, 2.0, 2.0, 2.0], {0, 1, 2, 3}),  # no curvature: all kept
    ("nsigma", 0.01, [2.0, 2.0, 2.0], {0, 1, 2}),       # sd = 0: all kept
    ("typical", 1e-30, [2.0, 2.0, 2.0], {0}),           # equal deviations: the first
    # every weight 1 and o = -2^-27: the run starts at token 1 and, its neighbours' deviations
    # equal, grows downward
    ("typical", 0.5, [0.0, -2.0**-27, -2.0**-26], {0, 1}),
    # exp(-H) = exp(-ln 6) rounds above 1/6 = w/Z: no position passes, token 0 is kept alone
    ("eta", 1.0, [0.0] * 6, {0}),
    ("topk", 50, [0.0, 1.0, 2.0], {0, 1, 2}),           # k beyond the row: the whole row
]


@pytest.mark.parametrize("method, param, row, tokens", GREEDY)
def test_limits(vx, method, param, row, tokens):
    got = draws(vx, method, row, param, seeds=list(range(300)) + EDGE_SEEDS)
    assert set(got.tolist()) == tokens


def test_order_is_by_scores_not_logits(vx):
    """Two logits whose products with 1/t round to one score are tied and go by index."""
    inv_t = np.float32(1.0) / np.float32(3.0)
    x = np.arange(1.0, 2.0, 1e-3, dtype=np.float32)
    y = np.nextafter(x, np.float32(2.0))
    tied = (inv_t * x) == (inv_t * y)
    a, b = x[tied][0], y[tied][0]
    assert b > a
    for seed in EDGE_SEEDS:
        assert vx.sample_topk_cpu(f32([a, b]), 1, 3.0, seed) == 0
        assert vx.sample_topk_cpu(f32([b, a]), 1, 3.0, seed) == 0
    assert vx.sample_topk_cpu(f32([a, b]), 1, 1.0) == 1


# ---- distributions against the model -------------------------------------------------------

SPREAD = [0.3, 2.1, -1.4, 1.7, 0.9, -0.2, 2.6, -3.0, 1.1, 0.0, -0.8, 1.4]
STEEP = [4.0, 3.5, 1.0, 0.8, 0.7, 0.6, 0.5, -2.0, -2.5, -9.0, 0.2, 3.9, -0.1, 0.4, -1.0, 0.05]

DISTRIBUTIONS = [
    # (method, param, t, row)
    ("topp", 0.8, 1.0, SPREAD), ("topp", 0.5, 0.7, STEEP), ("topp", 1.0, 2.0, SPREAD),
    ("topk", 4, 1.0, SPREAD), ("topk", 7, 1.5, STEEP), ("topk", 12, 0.5, SPREAD),
    ("minp", 0.1, 1.0, SPREAD), ("minp", 0.02, 0.8, STEEP), ("minp", 0.5, 3.0, SPREAD),
    ("topa", 0.3, 1.0, SPREAD), ("topa", 0.7, 2.0, STEEP), ("topa", 0.05, 0.6, SPREAD),
    ("nsigma", 1.0, 1.0, SPREAD), ("nsigma", 0.5, 0.5, STEEP), ("nsigma", 2.0, 1.0, STEEP),
    ("tfs", 0.9, 1.0, SPREAD), ("tfs", 0.5, 1.0, STEEP), ("tfs", 0.99, 2.0, STEEP),
    ("eta", 0.02, 1.0, SPREAD), ("eta", 0.3, 1.0, STEEP), ("eta", 0.6, 2.0, SPREAD),
    ("typical", 0.5, 1.5, SPREAD), ("typical", 0.3, 1.0, STEEP), ("typical", 0.95, 1.5, STEEP),
]

N_SEEDS = 20000


@pytest.mark.parametrize("method, param, t, row", DISTRIBUTIONS)
def test_distribution(vx, method, param, t, row):
    """Fixed seeds 0..19999: nothing outside the model's kept set, and the frequencies
    within a total variation of 0.025 (about 3x the sampling noise) of its probabilities."""
    expect = model.kept_distribution(method, row, param, t)
    got = draws(vx, method, row, param, t, seeds=range(N_SEEDS))
    freq = np.bincount(got, minlength=len(row)) / N_SEEDS
    assert np.all(freq[expect == 0] == 0), (freq, expect)
    assert 0.5 * np.abs(freq - expect).sum() < 0.025, (freq, expect)


# ---- masked tokens --------------------------------------------------------------------------

MASKED_ROWS = [
    # the masked tokens at the front, inside and at the end, and most of the row
    [-INF, 0.3, 2.1, -INF, -1.4, 1.7, 0.9, -INF],
    [2.6, -INF, -INF, -INF, -INF, -0.5, -INF, 1.0, -INF, -INF, 0.2],
    [-INF, -INF, 1.0, -INF],
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("row", MASKED_ROWS)
def test_masked_tokens_are_absent(vx, method, row):
    """A -inf token is never drawn, and the others are drawn exactly as from the row without
    it: seed for seed, the same token (the statistics would be NaN otherwise)."""
    row = f32(row)
    live = np.flatnonzero(row != -INF)
    param = PARAMS[method]
    seeds = list(range(500)) + EDGE_SEEDS
    with_mask = draws(vx, method, row, param, 0.8, seeds)
    without = draws(vx, method, row[live], param, 0.8, seeds)
    np.testing.assert_array_equal(with_mask, live[without])
    for seed in (3, SEED_U_ONE):
        assert single(vx, method)(row, param, 0.8, seed) == live[single(vx, method)(row[live], param, 0.8, seed)]


@pytest.mark.parametrize("method", METHODS)
def test_masked_distribution(vx, method):
    row = f32(SPREAD)
    row[[0, 4, 6, 11]] = -INF
    expect = model.kept_distribution(method, row, PARAMS[method])
    got = draws(vx, method, row, PARAMS[method], seeds=range(N_SEEDS))
    freq = np.bincount(got, minlength=len(row)) / N_SEEDS
    assert np.all(freq[expect == 0] == 0)
    assert 0.5 * np.abs(freq - expect).sum() < 0.025, (freq, expect)


def test_masked_scores_come_from_the_product(vx):
    """A finite logit whose score overflows to -inf is masked like a -inf logit."""
    row = f32([-3e38, 1.0, 0.5, -3e38])
    for method in METHODS:
        got = draws(vx, method, row, PARAMS[method], 0.5)
        assert set(got.tolist()) <= {1, 2}, method


# ---- rows the rules cannot make sense of ----------------------------------------------------

def nan_rows():
    rng = np.random.default_rng(7)
    big = rng.normal(size=2000).astype(np.float32)
    big[rng.random(2000) < 0.5] = NAN        # many NaNs in a row long enough for introsort
    mixed = big.copy()
    mixed[::7] = INF
    mixed[3::11] = -INF
    return [
        ("one NaN", f32([0.5, NAN, 1.0, -1.0])),
        ("all NaN", f32([NAN] * 40)),
        ("NaN first", f32([NAN, 2.0, 2.0, -INF])),
        ("NaN and +inf", f32([INF, NAN, 1.0, INF])),
        ("+inf", f32([1.0, INF, -INF, 0.0])),
        ("all masked", f32([-INF] * 5)),
        ("half NaN", big),
        ("NaN, inf, masked", mixed),
    ]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name, row", nan_rows(), ids=[name for name, _ in nan_rows()])
def test_unusual_rows_still_give_a_token(vx, method, name, row):
    param = {"topk": 5}.get(method, PARAMS[method])
    got = draws(vx, method, row, param, 1.0, list(range(40)) + EDGE_SEEDS)
    assert np.all((got >= 0) & (got < len(row)))
    again = draws(vx, method, row, param, 1.0, list(range(40)) + EDGE_SEEDS)
    np.testing.assert_array_equal(got, again)


@pytest.mark.parametrize("method, param", [("topk", 3), ("minp", 0.3)])
def test_nan_scores_sort_last(vx, method, param):
    """NaN scores go after every number, so a cut that ends before them draws as if they were
    not there."""
    row = f32(SPREAD)
    with_nan = np.insert(row, [0, 5, 5, 12], NAN)
    real = np.flatnonzero(~np.isnan(with_nan))
    seeds = list(range(300)) + EDGE_SEEDS
    np.testing.assert_array_equal(draws(vx, method, with_nan, param, 1.0, seeds),
                                  real[draws(vx, method, row, param, 1.0, seeds)])


# ---- batched forms --------------------------------------------------------------------------

@pytest.mark.parametrize("method", METHODS)
def test_batched_rows_use_their_own_seed(vx, method):
    """Row r is sampled as the single-row form would with seeds[r]; a negative seed is its
    unsigned 64-bit pattern; the seeds may come in any shape with one entry per row."""
    rng = np.random.default_rng(11)
    rows, n = 6, 9
    x = rng.normal(scale=2.0, size=(rows, n)).astype(np.float32)
    x[2, 4] = -INF
    seeds = np.array([0, -1, 2**63 - 1, -(2**63), SEED_U_ONE, 5], np.int64)
    param = PARAMS[method]
    f = batched(vx, method)
    got = f(x, rows, n, param, 0.9, seeds)
    assert got.dtype == np.int64 and got.shape == (rows,)
    expect = [single(vx, method)(x[r], param, 0.9, int(seeds[r]) % 2**64) for r in range(rows)]
    assert got.tolist() == expect
    np.testing.assert_array_equal(f(x, rows, n, param, 0.9, seeds.reshape(2, 3, 1)), got)
    np.testing.assert_array_equal(f(x[::-1], rows, n, param, 0.9, seeds[::-1]), got[::-1])


@pytest.mark.parametrize("method", METHODS)
def test_argument_names_and_defaults(vx, method):
    name = PARAM[method]
    x = f32(SPREAD)
    f = single(vx, method)
    assert f(logits=x, **{name: PARAMS[method]}) == f(x, PARAMS[method], 1.0, 0)
    assert f(logits=x, **{name: PARAMS[method]}, t=0.5, seed=9) == f(x, PARAMS[method], 0.5, 9)
    xs = np.tile(x, (3, 1))
    seeds = np.array([4, 5, 6], np.int64)
    g = batched(vx, method)
    got = g(logits=xs, rows=3, n=len(x), **{name: PARAMS[method]}, seeds=seeds)  # t defaults to 1
    np.testing.assert_array_equal(got, g(xs, 3, len(x), PARAMS[method], 1.0, seeds))
