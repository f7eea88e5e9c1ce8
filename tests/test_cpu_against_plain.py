"""The CPU selection and sampling references against their plain forms in the test probe
(tests/probe/oracles.h): argmax's scan, topk's O(n k) selection passes, topp over topk's whole
order, and samplers that sort the whole row before they read it. The module reads only what
each rule needs (a one-pass selection of the head, a sort of the part of the row above a bound,
bounds on the row's sums), so every row here is chosen to reach one of its paths or their
edges: ties, NaN anywhere, +-0, +-inf, subnormals, masked rows, k at 0, 1 and n, parameters at
both ends, and sizes around the vector widths and the selection's limits. Values must agree bit
for bit, indices and tokens exactly."""

from __future__ import annotations

import numpy as np
import pytest

F32 = np.float32
NAN = F32(np.nan)
INF = F32(np.inf)
EDGE_SEEDS = [0, 7, 2**63, 2**64 - 1]


def bits(a) -> np.ndarray:
    return np.asarray(a, F32).view(np.uint32)


def nans(rng, n: int) -> np.ndarray:
    """NaNs of both signs with assorted payloads."""
    b = (0x7FC00000 | rng.integers(0, 1 << 22, n)).astype(np.uint32)
    return (b | (rng.integers(0, 2, n).astype(np.uint32) << 31)).view(F32)


def row(kind: str, n: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng([n, seed, sum(map(ord, kind))])
    normal = rng.standard_normal(n).astype(F32)
    if kind == "peaked":
        return normal * F32(4)
    if kind == "flat":
        return normal * F32(0.05)
    if kind == "ties":                      # few distinct values, -0 and +0 among them
        return (rng.integers(-3, 4, n) * 0.5).astype(F32) * np.where(rng.random(n) < 0.5, F32(-1), F32(1))
    if kind == "specials":
        pool = np.array([0, -0.0, 1, -1, INF, -INF, 1e-45, -1e-45, 2, 3e38, -3e38, 1e-38], F32)
        x = pool[rng.integers(0, len(pool), n)]
        m = rng.random(n) < 0.1
        x[m] = nans(rng, int(m.sum()))
        return x
    if kind == "nan":
        x = normal * F32(3)
        m = rng.random(n) < 0.2
        x[m] = nans(rng, int(m.sum()))
        return x
    if kind == "nan first":
        x = normal * F32(3)
        x[0] = NAN
        return x
    if kind == "masked":
        x = normal * F32(3)
        x[rng.random(n) < 0.3] = -INF
        return x
    if kind == "+inf":
        x = normal * F32(3)
        x[rng.random(n) < 0.05] = INF
        x[0] = -INF
        return x
    if kind == "all nan":
        return nans(rng, n)
    if kind == "all masked":
        return np.full(n, -INF, F32)
    if kind == "nan or masked":
        x = nans(rng, n)
        x[::2] = -INF
        return x
    if kind == "ascending":                 # every value beats the best so far
        return np.sort(normal * F32(4))
    if kind == "descending":
        return np.sort(normal * F32(4))[::-1].copy()
    if kind == "near 1e6":                  # scores an ulp of 1/16 apart
        return F32(1e6) + normal * F32(30)
    if kind == "wide":                      # a bound near the maximum rounds to the maximum
        return normal * F32(1e37)
    if kind == "subnormal":
        return normal * F32(1e-40)
    raise ValueError(kind)


KINDS = ["peaked", "flat", "ties", "specials", "nan", "nan first", "masked", "+inf", "all nan",
         "all masked", "nan or masked", "ascending", "descending", "near 1e6", "wide", "subnormal"]


def assert_same_selection(got, want):
    (gv, gi), (wv, wi) = got, want
    assert gv.dtype == F32 and gi.dtype == np.int64
    np.testing.assert_array_equal(gi, wi)
    np.testing.assert_array_equal(bits(gv), bits(wv))


# ---- argmax ---------------------------------------------------------------------------------

def test_argmax_at_every_position_of_the_vector_lanes(vx, probe):
    """The maximum (and a tie, a NaN, a -0 against +0) at each position of rows of 1 to 70: the
    lanes, their blocks and the scalar tail each hold the answer somewhere."""
    for n in range(1, 71):
        for at in range(n):
            base = np.linspace(-2, 1, n, dtype=F32)[::-1].copy()
            cases = []
            x = base.copy(); x[at] = 5; cases.append(x)
            y = x.copy(); y[-1] = 5; cases.append(y)                 # a later tie
            z = x.copy(); z[(at + 1) % n] = NAN; cases.append(z)
            w = np.full(n, -INF, F32); w[at] = -0.0; w[-1] = 0.0; cases.append(w)
            v = np.full(n, NAN, F32); v[at] = 1; cases.append(v)       # NaN first unless at == 0
            for c in cases:
                assert vx.argmax_cpu(c) == probe.oracle_argmax(c), (n, at, c)


@pytest.mark.parametrize("n", [1, 16, 33, 1000, 131072])
def test_argmax_rows_of_every_kind(vx, probe, n):
    rows = np.stack([row(k, n) for k in KINDS])
    got = vx.argmax_batched_cpu(rows, len(KINDS), n)
    for r, kind in enumerate(KINDS):
        want = probe.oracle_argmax(rows[r])
        assert vx.argmax_cpu(rows[r]) == want == got[r], kind


# ---- topk and topp --------------------------------------------------------------------------

TOPK = [
    # (n, k values): k at 0, 1 and n; the one-pass selection (16 k <= n) with its buffer cut
    # back many times (an ascending row) and beyond it (a sort of the whole row)
    (1, [0, 1]), (5, [0, 1, 3, 5]), (63, [1, 4, 63]), (64, [3, 64]), (65, [1, 4, 65]),
    (1000, [1, 50, 62, 63, 999, 1000]), (20000, [1, 50, 1250, 1251]),
]


@pytest.mark.parametrize("n, ks", TOPK, ids=[str(c[0]) for c in TOPK])
def test_topk_matches_the_selection_passes(vx, probe, n, ks):
    for kind in KINDS:
        x = row(kind, n)
        for k in ks:
            assert_same_selection(vx.topk_cpu(x, k), probe.oracle_topk(x, k))


def probabilities(kind: str, n: int) -> np.ndarray:
    s = row("peaked" if kind == "peaked" else "flat", n)
    e = np.exp(s - s.max())
    p = (e / e.sum()).astype(F32)
    if kind == "with nan":
        p[n // 2] = NAN
    return p


@pytest.mark.parametrize("n", [1, 3, 64, 65, 1000, 3000])
def test_topp_matches_the_whole_order(vx, probe, n):
    rows = [row(k, n) for k in KINDS] + [probabilities(k, n) for k in ("peaked", "flat", "with nan")]
    for x in rows:
        for p in (1e-30, 0.3, 0.9, 0.999, 1.0):
            assert_same_selection(vx.topp_cpu(x, p), probe.oracle_topp(x, p))


@pytest.mark.parametrize("kind, ps", [("peaked", [0.5, 0.9, 0.99]), ("flat", [0.03, 0.06]),
                                      ("ties", [0.1, 0.3]), ("late nan", [0.5, 0.9])])
def test_topp_beyond_the_first_selection(vx, probe, kind, ps):
    """Rows of 40000: a kept prefix past 1024 and 2048 grows the one-pass selection, then sorts
    the whole row; a NaN at the last index waits for every other index. The plain topp costs
    n^2 here, so the result is checked against the selection passes' prefix one longer than
    it: the same values, and the running float32 sum first reaching p at its last position."""
    n = 40000
    if kind == "ties":
        x = np.abs(row("ties", n)) * F32(1e-4)
    else:
        x = probabilities("flat" if kind == "flat" else "peaked", n)
        if kind == "late nan":
            x[-1] = NAN
    for p in ps:
        vals, idxs = vx.topp_cpu(x, p)
        m = len(idxs)
        want_v, want_i = probe.oracle_topk(x, min(m + 1, n))
        assert_same_selection((vals, idxs), (want_v[:m], want_i[:m]))
        running = np.cumsum(want_v[:m], dtype=F32)
        assert not np.any(running[:-1] >= F32(p)) and running[-1] >= F32(p)


# ---- the samplers ---------------------------------------------------------------------------

PARAMS = {"topp": [1e-30, 0.5, 0.9, 1.0], "topk": [1, 3, 50, 1000, 2**31 - 1],
          "minp": [1e-30, 0.05, 0.5, 1.0], "topa": [1e-30, 0.2, 1.0], "nsigma": [1e-30, 1.0, 3.0],
          "tfs": [0.5, 0.95, 1.0], "eta": [1e-30, 0.1, 1.0], "typical": [1e-30, 0.5, 0.9, 1.0]}
METHODS = list(PARAMS)


def assert_same_tokens(vx, probe, method, x, ts=(1.0,), seeds=EDGE_SEEDS, params=None):
    f = getattr(vx, f"sample_{method}_cpu")
    for t in ts:
        for param in params or PARAMS[method]:
            for seed in seeds:
                assert f(x, param, t, seed) == probe.oracle_sample(method, x, param, t, seed), \
                    (method, t, param, seed)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("n", [1, 2, 3, 63, 64, 65, 1000])
def test_samplers_on_small_rows(vx, probe, method, n):
    for kind in KINDS:
        assert_same_tokens(vx, probe, method, row(kind, n), ts=(1.0, 0.37, 3.0, float("inf")))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("n", [5000, 70000])
def test_samplers_on_long_rows(vx, probe, method, n):
    """Long enough for the selections of a head (64 positions need 1024 finite scores, 1000 of
    top-k need 16000), the sort above a bound and the head of top-p's float32 total."""
    kinds = KINDS if n < 10000 else ["peaked", "flat", "ties", "nan", "masked", "ascending", "near 1e6", "wide"]
    for kind in kinds:
        assert_same_tokens(vx, probe, method, row(kind, n), seeds=[0, 7])


# (m, n): m scores within 0.5 of each other, the other n - m far below them, so that the part of
# the row above the bounds of min-p, top-p, top-a and eta is exactly those m. A head of a few
# thousand is gathered in one pass into a small array, a longer one into an array the size of
# its count: m runs across that edge, n across the 64-value blocks and 1024-value pieces of the
# pass, and the head lies anywhere in the row, at its end included.
HEADS = [(1, 5000), (1000, 1000), (3071, 5000), (3072, 3073), (3073, 4097), (3100, 3100),
         (4095, 70000), (4096, 4096), (4097, 9000), (6000, 6001), (20000, 70000)]


@pytest.mark.parametrize("m, n", HEADS, ids=[f"{m}-of-{n}" for m, n in HEADS])
def test_heads_of_every_size_above_a_bound(vx, probe, m, n):
    rng = np.random.default_rng([m, n])
    x = np.full(n, F32(-300))
    at = rng.choice(n, m, replace=False)
    at[-1] = n - 1
    x[at] = rng.uniform(-0.25, 0.25, m).astype(F32)
    for method, params in (("minp", [0.5]), ("topp", [0.3, 1.0]), ("topa", [0.2]), ("eta", [0.1])):
        assert_same_tokens(vx, probe, method, x, seeds=[0, 7], params=params)
    if n <= 10000:
        # Only the head are numbers: topk and topp order every number, in one sort.
        y = np.where(x > -1, x, NAN).astype(F32)
        assert_same_selection(vx.topk_cpu(y, n), probe.oracle_topk(y, n))
        assert_same_selection(vx.topp_cpu(y, 1.0), probe.oracle_topp(y, 1.0))


def test_top_p_total_whose_head_misses_the_estimate(vx, probe):
    """1 and 0.9999, ten weights of 8e-8 that each round the float32 sum up, and 40000 of
    5.5e-8 that it drops: the sum in another order (2.0021) lies in the next binade, where 8e-8
    would be dropped too, so the head found for that sum is too short and the whole row is
    summed in order."""
    x = np.concatenate([[0.0, np.log(0.9999)], np.full(10, np.log(8e-8)),
                        np.full(40000, np.log(5.5e-8))]).astype(F32)
    assert_same_tokens(vx, probe, "topp", x, seeds=range(12), params=[0.5, 0.99995, 1.0])


# Rows whose rule sits exactly on the threshold, so that the bounds on the row's sums cannot
# decide it and the sums are taken in order: one token (w / z = 1 = top_a / z^2), equal weights
# (exp(-ln n) against 1 / n), and weights 1 and 1/2 with top_a = 3/4 (3/4 / (3/2)^2 = 1/2 / 3/2).
ON_THE_LINE = [
    ("topa", [0.0], [1.0]), ("eta", [0.0], [1.0]),
    ("topa", [0.0] * 6, [1.0, 1 / 6]), ("eta", [0.0] * 6, [1.0, 0.5]),
    ("topa", [0.0, np.log(0.5)], [0.75]), ("eta", [0.0, np.log(0.5), np.log(0.5)], [1.0]),
]


@pytest.mark.parametrize("method, values, params", ON_THE_LINE)
def test_rules_on_the_threshold(vx, probe, method, values, params):
    x = np.asarray(values, F32)
    assert_same_tokens(vx, probe, method, x, seeds=range(40), params=params)
    assert_same_tokens(vx, probe, method, np.tile(x, 300), seeds=range(6), params=params)


@pytest.mark.parametrize("method", METHODS)
def test_batched_rows_match_the_plain_samplers(vx, probe, method):
    n = 3000
    kinds = ["peaked", "nan", "masked", "+inf", "ties", "all nan"]
    x = np.stack([row(k, n, seed=1) for k in kinds])
    seeds = np.array([1, 2, -3, 2**62, 5, 6], np.int64)
    for param in PARAMS[method][:3]:
        got = getattr(vx, f"sample_{method}_batched_cpu")(x, len(kinds), n, param, 0.8, seeds)
        want = [probe.oracle_sample(method, x[r], param, 0.8, int(seeds[r]) % 2**64) for r in range(len(kinds))]
        assert got.tolist() == want


def test_decode_step_rows_are_penalised_then_drawn_by_top_p(vx, probe):
    """Each row's ids (repeats included) take the repetition rule once, from the plain value."""
    n = 3000
    kinds = ["peaked", "nan", "masked", "+inf", "flat"]
    x = np.stack([row(k, n, seed=2) for k in kinds])
    ids = np.random.default_rng(5).integers(0, n, 40).astype(np.int64)
    ids[3] = ids[4]
    offs = np.array([0, 10, 10, 25, 30, 40], np.int64)
    seeds = np.array([1, 2, 3, -4, 2**62], np.int64)
    for penalty in (1.0, 1.3, 0.7):
        for p in (0.5, 1.0):
            got = vx.decode_step_batched_cpu(x, len(kinds), n, ids, offs, penalty, p, 1.1, seeds)
            for r in range(len(kinds)):
                y = x[r].copy()
                mine = np.unique(ids[offs[r]:offs[r + 1]])
                y[mine] = np.where(x[r][mine] > 0, x[r][mine] / F32(penalty), x[r][mine] * F32(penalty))
                assert got[r] == probe.oracle_sample("topp", y, p, 1.1, int(seeds[r]) % 2**64), (penalty, p, r)
