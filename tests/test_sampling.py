"""Single-row GPU sampling: the eight methods in their staged and launch forms, the growing
candidate window, masked (-inf) tokens, and agreement with the CPU references."""

from __future__ import annotations

import math

import numpy as np
import pytest

import sampling_model as model

# method, parameter that keeps a whole plateau of equal maxima (tail-free only with z = 1)
METHODS = {
    "topp": 1.0,
    "topk": None,  # k is set per fixture
    "minp": 0.5,
    "topa": 0.5,
    "nsigma": 1.0,
    "tfs": 1.0,
    "eta": 0.5,
    "typical": 1.0,
}


seed_uniform = model.seed_uniform
SEED_GIVING_ONE = model.seed_for_output((1 << 64) - 1)


def staged(vx, method):
    return getattr(vx, f"sample_{method}")


def cpu(vx, method):
    return getattr(vx, f"sample_{method}_cpu")


def launch(vx, dev, buffers, method, x, param, t=1.0, seed=0, stream=0):
    ptr = buffers(np.ascontiguousarray(x, np.float32))
    return getattr(vx, f"sample_{method}_launch")(ptr, len(x), param, t, seed, stream)


def plateau(n: int, where) -> np.ndarray:
    """Logits 0 at `where`, -200 elsewhere: every weight is exactly 1 or 0."""
    x = np.full(n, -200.0, np.float32)
    x[list(where)] = 0.0
    return x


def plateau_draw(where, seed: int) -> int:
    """Equal weights 1: the first kept position whose running count reaches K * u."""
    k = len(where)
    r = np.float32(np.float32(k) * np.float32(seed_uniform(seed)))
    j = max(int(math.ceil(float(r))) - 1, 0)
    return sorted(where)[min(j, k - 1)]


def param_for(method, where):
    return len(where) if method == "topk" else METHODS[method]


# ---- seed_uniform ------------------------------------------------------------------------------

def test_seed_uniform_pins():
    assert seed_uniform(0) == float(np.float32((0xE220A8397B1DCDAF >> 11) * 2.0**-53))
    assert seed_uniform(SEED_GIVING_ONE) == 1.0


@pytest.mark.parametrize("method", list(METHODS))
def test_a_draw_of_exactly_one_stays_in_range(vx, dev, method):
    x = np.linspace(0, -3, 50).astype(np.float32)
    param = 5 if method == "topk" else METHODS[method]
    tok = staged(vx, method)(x, param, 1.0, SEED_GIVING_ONE)
    assert 0 <= tok < 50


# ---- exact fixtures ----------------------------------------------------------------------------

@pytest.mark.parametrize("method", list(METHODS))
def test_a_row_of_one_gives_zero_everywhere(vx, dev, buffers, method):
    x = np.array([3.5], np.float32)
    p = 1 if method == "topk" else METHODS[method]
    assert staged(vx, method)(x, p, 0.7, 99) == 0
    assert launch(vx, dev, buffers, method, x, p, 0.7, 99) == 0
    assert cpu(vx, method)(x, p, 0.7, 99) == 0


PLATEAUS = [
    (300, (4, 17, 299)),        # one pass: the window is the row
    (5000, (0, 9, 4000, 4999)),  # a window below the row
]


@pytest.mark.parametrize("n,where", PLATEAUS)
@pytest.mark.parametrize("method", list(METHODS))
def test_plateau_gpu_and_cpu_agree_exactly(vx, dev, buffers, method, n, where):
    x = plateau(n, where)
    param = param_for(method, where)
    for seed in (0, 1, 2, 3, 12345, SEED_GIVING_ONE, 2**63 + 5):
        expect = plateau_draw(where, seed)
        assert staged(vx, method)(x, param, 1.0, seed) == expect, seed
        assert launch(vx, dev, buffers, method, x, param, 1.0, seed) == expect, seed
        assert cpu(vx, method)(x, param, 1.0, seed) == expect, seed


PREFIX_METHODS = ["topp", "topk", "minp", "topa", "nsigma", "eta"]


@pytest.mark.parametrize("n", [8, 9, 11, 302])  # window lengths 0, 1, 3 and 2 modulo 4
@pytest.mark.parametrize("method", PREFIX_METHODS)
def test_prefix_cut_at_every_place_of_a_four_weight_load(vx, dev, buffers, method, n):
    """The prefix tails read the window four weights a load past a scalar head: plateaus of 1
    to 8 weights put the cut at each place of a load, in windows of each length modulo 4."""
    rng = np.random.default_rng(n)
    for b in range(1, 9):
        where = tuple(int(i) for i in np.sort(rng.choice(n, b, replace=False)))
        x = plateau(n, where)
        param = param_for(method, where)
        for seed in (3, SEED_GIVING_ONE):
            expect = plateau_draw(where, seed)
            assert launch(vx, dev, buffers, method, x, param, 1.0, seed) == expect, (b, seed)
            assert cpu(vx, method)(x, param, 1.0, seed) == expect, (b, seed)


def test_prefix_tail_loads_four_weights_a_request(vx, sim, buffers):
    """One thread walks the window in order; four weights a load use half of each sector's bytes,
    the most a single thread's access can, where one weight a load used an eighth."""
    n = 3000
    x = (np.random.default_rng(7).standard_normal(n) * 0.05).astype(np.float32)  # flat: the whole row is kept
    ptr = buffers(x)
    sim.set_metrics(True)
    token = vx.sample_minp_launch(ptr, n, 0.05, 1.0, 5)
    metrics = sim.metrics() if sim.memcheck() else None  # the metrics come from checked accesses
    sim.set_metrics(False)
    assert token == vx.sample_minp_cpu(x, 0.05, 1.0, 5)
    if metrics is not None:
        tail = metrics["sample_minp_serial_kernel"]
        assert tail["load_used"] >= 0.45 * 32 * tail["load_sectors"]


def window_sizes(counters) -> list[int]:
    """Window of each pass, read off the chunk sorts (one block per 1024 candidates)."""
    return [e["grid"][0] * 1024 for e in counters["launch_log"] if e["name"] == "chunk_sort_kernel"]


@pytest.mark.parametrize("method", ["tfs", "typical"])
def test_eightfold_growth_up_to_the_row(vx, sim, buffers, method):
    """z = 1 never cuts, and a typical run that starts at the window's end always misses."""
    n = 100000
    x = np.linspace(0, -20, n).astype(np.float32) if method == "tfs" else np.zeros(n, np.float32)
    if method == "typical":
        # The most typical token is the last one: every window below the row misses.
        x = np.linspace(0, -12, n).astype(np.float32)
    ptr = buffers(x)
    sim.reset_counters()
    tok = getattr(vx, f"sample_{method}_launch")(ptr, n, 1.0, 1.0, 3)
    assert 0 <= tok < n
    assert window_sizes(sim.counters()) == [1024, 8192, 65536, 131072]


def test_topp_with_p_one_grows_until_the_prefix_fits(vx, sim, buffers):
    n = 20000
    x = np.random.default_rng(1).standard_normal(n).astype(np.float32) * 0.1
    ptr = buffers(x)
    sim.reset_counters()
    tok = vx.sample_topp_launch(ptr, n, 1.0, 1.0, 11)
    assert 0 <= tok < n
    sizes = window_sizes(sim.counters())
    assert sizes and sizes[-1] >= n  # the last pass covered the row


GREEDY = [
    ("topk", 1),
    ("topp", 1e-6),
    ("minp", 1.0),
]


@pytest.mark.parametrize("method,param", GREEDY)
@pytest.mark.parametrize("n", [600, 3000])
def test_greedy_limits_pick_the_maximum(vx, dev, buffers, method, param, n):
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    best = int(np.argmax(x))
    for seed in (0, 5, SEED_GIVING_ONE):
        assert staged(vx, method)(x, param, 1.0, seed) == best
        assert launch(vx, dev, buffers, method, x, param, 1.0, seed) == best


def test_topk_larger_than_the_row_uses_the_row(vx, sim, buffers):
    """k beyond the row is k = n, and the radix rounds still run for it."""
    x = plateau(40, (3, 30))
    for seed in range(5):
        sim.reset_counters()
        assert vx.sample_topk(x, 1000, 1.0, seed) == plateau_draw((3, 30), seed)
        assert sim.counters()["kernels"]["select_round_kernel"] == 8
        assert launch(vx, sim, buffers, "topk", x, 40, 1.0, seed) == plateau_draw((3, 30), seed)


# (method, parameter, row, the tokens ever drawn): limits of the rules on the device. Where a
# limit hangs on the last bit of an approximate device function, a tuple: the outcome with
# correctly rounded math first, then the others the function's documented error allows.
GPU_LIMITS = [
    # A weight that rounds to 1 is kept; ex2.approx (2 ulp) may give it a step below 1.
    ("minp", 1.0, [-1.0, 0.0, -1e-9, 0.0, -0.5], ({1, 2, 3}, {1, 3})),
    ("tfs", 0.01, [0.0, -3.0], {0, 1}),                      # two candidates: both kept
    ("tfs", 0.01, [2.0, 2.0, 2.0, 2.0], {0, 1, 2, 3}),       # no curvature: all kept
    ("nsigma", 0.01, [2.0, 2.0, 2.0], {0, 1, 2}),            # sd = 0, thr = 1: all kept
    ("typical", 0.5, [0.0, -2.0**-27, -2.0**-26], {0, 1}),   # equal deviations: the run starts at 0
    # Z * exp(-H) rounds above 1 for 19 equal weights: every weight falls below the threshold,
    # and candidate 0 is still kept and drawn alone. With logf (1 ulp) and expf (2 ulp) the
    # threshold may instead stay at 1 or below it, and all are kept.
    ("eta", 1.0, [0.0] * 19, ({0}, set(range(19)))),
]


@pytest.mark.parametrize("method,param,row,tokens", GPU_LIMITS)
def test_limits_on_the_gpu(vx, dev, buffers, method, param, row, tokens):
    outcomes = tokens if isinstance(tokens, tuple) else (tokens,)
    if dev.exact_math():
        outcomes = outcomes[:1]
    x = np.asarray(row, np.float32)
    seeds = list(range(40)) + [SEED_GIVING_ONE]
    got = {staged(vx, method)(x, param, 1.0, s) for s in seeds}
    assert got in outcomes
    assert {launch(vx, dev, buffers, method, x, param, 1.0, s) for s in seeds[::8]} <= got


@pytest.mark.parametrize("n", [1000, 3000])
def test_topp_one_keeps_the_window_when_its_sum_falls_short_of_z(vx, dev, buffers, n):
    """Weights of 4e-8 vanish one by one against 1 in the window's running sum but not in the
    row's total, so with p = 1 no position reaches Z: the whole row is kept (not a miss), and its
    mass is the maximum's weight alone."""
    x = np.full(n, -17.0, np.float32)
    x[n // 3] = 0.0
    for seed in (0, 1, SEED_GIVING_ONE):
        assert staged(vx, "topp")(x, 1.0, 1.0, seed) == n // 3
        assert launch(vx, dev, buffers, "topp", x, 1.0, 1.0, seed) == n // 3
        assert cpu(vx, "topp")(x, 1.0, 1.0, seed) == n // 3
    got = vx.sample_topp_batched(np.tile(x, (2, 1)), 2, n, 1.0, 1.0, np.array([0, 1], np.int64))
    assert got.tolist() == [n // 3, n // 3]


# ---- masked and non-finite rows ------------------------------------------------------------------

MASKED_PARAMS = {"topp": 0.95, "topk": 6, "minp": 0.05, "topa": 0.1, "nsigma": 1.5, "tfs": 0.9,
                 "eta": 0.3, "typical": 0.9}


@pytest.mark.parametrize("method", list(MASKED_PARAMS))
@pytest.mark.parametrize("n", [12, 3000])
def test_masked_tokens_are_never_drawn(vx, dev, method, n):
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n) * 0.5).astype(np.float32)
    masked = rng.choice(n, n // 3, replace=False)
    x[masked] = -np.inf
    x[masked[0]] = -np.inf
    param = MASKED_PARAMS[method]
    for seed in range(60):
        for fn in (staged(vx, method), cpu(vx, method)):
            tok = fn(x, param, 1.0, seed)
            assert 0 <= tok < n and tok not in masked, (fn.__name__, seed)


@pytest.mark.parametrize("method", list(MASKED_PARAMS))
def test_masked_tokens_do_not_change_the_draw(vx, dev, method):
    """With masked tokens appended, every method draws as on the row without them."""
    live = np.array([0.0, -0.2, -0.5, -0.7, -1.5, -1.6, -3.0, -4.0], np.float32)
    x = np.concatenate([live, np.full(5, -np.inf, np.float32)])
    param = MASKED_PARAMS[method]
    same = sum(staged(vx, method)(x, param, 1.0, s) == staged(vx, method)(live, param, 1.0, s)
               for s in range(200))
    assert same >= 196  # only draws within rounding of a boundary may differ


def inf_row(n: int, where) -> np.ndarray:
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    x[list(where)] = np.inf
    return x


# (logits, temperature, the tokens whose score is +inf)
INF_ROWS = [
    pytest.param(inf_row(12, [0]), 1.0, [0], id="one-first"),
    pytest.param(inf_row(12, [11]), 1.0, [11], id="one-last"),
    pytest.param(inf_row(12, [0, 4, 11]), 0.5, [0, 4, 11], id="several"),
    pytest.param(inf_row(3000, [0, 1700, 2999]), 1.0, [0, 1700, 2999], id="window-below-row"),
    # finite logits whose scores overflow: 5 / 1e-38 is +inf, 3 / 1e-38 is not
    pytest.param(np.array([1, 5, 3, -2], np.float32), 1e-38, [1], id="tiny-temperature"),
    pytest.param(np.tile(np.array([1, 5, 3, -2], np.float32), 700), 1e-38, list(range(1, 2800, 4)),
                 id="tiny-temperature-long"),
]


@pytest.mark.parametrize("x,t,where", INF_ROWS)
@pytest.mark.parametrize("method", list(METHODS))
def test_infinite_scores_share_all_the_mass(vx, dev, buffers, method, x, t, where):
    """A +inf score makes v - max NaN; the sound reading is that the +inf tokens share all the
    mass equally, so with a parameter that keeps a plateau the draw is the plateau's."""
    param = len(where) + 2 if method == "topk" else METHODS[method]
    for seed in (0, 1, 7, 12345, SEED_GIVING_ONE):
        expect = plateau_draw(where, seed)
        assert cpu(vx, method)(x, param, t, seed) == expect, seed
        assert staged(vx, method)(x, param, t, seed) == expect, seed
        assert launch(vx, dev, buffers, method, x, param, t, seed) == expect, seed


@pytest.mark.parametrize("method", list(MASKED_PARAMS))
def test_infinite_scores_with_cutting_parameters(vx, dev, method):
    x = inf_row(3000, [2, 9, 1500, 2990])
    param = MASKED_PARAMS[method]
    for seed in range(20):
        tok = staged(vx, method)(x, param, 1.0, seed)
        assert tok in (2, 9, 1500, 2990)
        assert cpu(vx, method)(x, param, 1.0, seed) == tok


@pytest.mark.parametrize("method", list(MASKED_PARAMS))
def test_rows_with_nans_do_not_crash(vx, dev, buffers, method):
    rng = np.random.default_rng(7)
    for n in (9, 2500):
        x = rng.standard_normal(n).astype(np.float32)
        x[rng.choice(n, 3, replace=False)] = np.nan
        param = MASKED_PARAMS[method]
        for seed in (0, 1, SEED_GIVING_ONE):
            assert 0 <= staged(vx, method)(x, param, 1.0, seed) < n
            assert 0 <= cpu(vx, method)(x, param, 1.0, seed) < n
        x[:] = np.nan
        assert 0 <= launch(vx, dev, buffers, method, x, param) < n


@pytest.mark.parametrize("n", [5, 3000])
def test_rows_with_every_token_masked_agree_across_layers(vx, dev, buffers, n):
    """Such a row has no distribution and is sampled literally; every layer draws alike."""
    x = np.full(n, -np.inf, np.float32)
    for method, param in MASKED_PARAMS.items():
        for seed in (0, 3):
            tok = cpu(vx, method)(x, param, 1.0, seed)
            assert 0 <= tok < n
            assert staged(vx, method)(x, param, 1.0, seed) == tok, method
            assert launch(vx, dev, buffers, method, x, param, 1.0, seed) == tok, method


# Rows whose walk runs past every weighted token (F < Z by rounding) into weights that
# underflow to 0, drawn with u = 1: the draw, summing in position order, falls short of r.
# (token drawn, the run's last token, which has weight 0), found with a float32 model of the tail.
TYPICAL_SHORT_DRAWS = [
    (10, 4, [-2.40550113, -0.498378605, -0.379367143, 1.28861058, -200.0, 0.846705735, -1.55780232, -0.308815509, 1.86788821, 3.55822682, -2.99983072, 3.60705233, 3.20666265, 1.86154091, 0.630088031, -0.747947812, 3.47385836, 4.67048216, 4.29254818, 3.13334656]),
    (13, 21, [0.68502301, -1.28831828, -0.159752578, -0.136173412, -0.694348216, 0.408224404, -0.133381814, -0.290871948, 0.346116573, -0.317311794, 0.924798787, 0.234002814, -200.0, -1.29451394, -0.870717049, 0.723624408, -0.033692766, -0.188507915, 1.09409571, -0.854002535, -0.389937669, -200.0, 0.390390068]),
    (4, 14, [0.483640969, 0.0960465223, 1.27604008, 0.364232004, -4.37522745, 1.54786277, -200.0, 0.897086561, 1.6810869, 2.54626584, -200.0, -3.62621069, -1.71641791, -2.30930638, -200.0, 0.837171018, -4.05545616, 1.51957572, -3.43926692, -2.2568357]),
]



@pytest.mark.parametrize("token,run_end,x", TYPICAL_SHORT_DRAWS)
def test_typical_short_draw_takes_the_last_token_with_weight(vx, dev, buffers, token, run_end, x):
    """The end of the run would be a token of probability 0; the last token with weight is drawn."""
    x = np.array(x, np.float32)
    assert x[run_end] == -200.0 and x[token] > -200.0
    assert vx.sample_typical(x, 1.0, 1.0, SEED_GIVING_ONE) == token
    assert launch(vx, dev, buffers, "typical", x, 1.0, 1.0, SEED_GIVING_ONE) == token
    # the per-row tail, which walks on past the window's end, draws alike
    seeds = np.array([SEED_GIVING_ONE, 5], np.uint64).view(np.int64)
    got = vx.sample_typical_batched(np.tile(x, (2, 1)), 2, len(x), 1.0, 1.0, seeds)
    assert got.tolist() == [token, vx.sample_typical(x, 1.0, 1.0, 5)]


# The check that reports a failed first launch of a pass, whether it is a radix round (window
# below the row, and always for top-k) or a statistics kernel; min-p has no statistics before
# its selection check.
FIRST_LAUNCH_LABELS = {
    "topp": "sample round launch",
    "topk": "sample topk round launch",
    "minp": "minp selection launch",
    "topa": "top-a mass launch",
    "nsigma": "nsigma mass launch",
    "tfs": "tfs mass launch",
    "eta": "eta mass launch",
    "typical": "typical mass launch",
}


@pytest.mark.parametrize("n", [300, 3000])
@pytest.mark.parametrize("method", list(FIRST_LAUNCH_LABELS))
def test_a_failed_first_launch_stops_the_pass(vx, sim, buffers, method, n):
    """Nothing more is enqueued once a launch has failed: the rest of the group would work on a
    header the failed kernel never filled (the finalize would index its bin with remaining 0)."""
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    ptr = buffers(x)
    param = 5 if method == "topk" else MASKED_PARAMS[method]
    fn = getattr(vx, f"sample_{method}_launch")
    expect = fn(ptr, n, param, 1.0, 4)
    label = FIRST_LAUNCH_LABELS[method]
    sim.reset_counters()
    sim.fail_next_launches(1)
    with pytest.raises(RuntimeError, match="^" + label + ": "):
        fn(ptr, n, param, 1.0, 4)
    c = sim.counters()
    assert c["launches"] == 0 and c["kernel_runs"] == 0
    assert fn(ptr, n, param, 1.0, 4) == expect


KERNEL_FAILED = {
    "topp": "sample kernel failed: ",
    "topk": "sample topk kernel failed: ",
    "minp": "min-p kernel failed: ",
    "topa": "top-a kernel failed: ",
    "nsigma": "nsigma kernel failed: ",
    "tfs": "tfs kernel failed: ",
    "eta": "eta kernel failed: ",
    "typical": "typical kernel failed: ",
}


@pytest.mark.parametrize("method", list(KERNEL_FAILED))
def test_a_faulting_kernel_is_reported_by_the_wait(vx, sim, buffers, method):
    """A fault is asynchronous: every launch check passes, and the wait for the device reports it
    with the method's text, in the launch and the staged form."""
    x = np.random.default_rng(2).standard_normal(3000).astype(np.float32)
    ptr = buffers(x)
    param = 5 if method == "topk" else MASKED_PARAMS[method]
    for call in (lambda: launch(vx, sim, buffers, method, x, param), lambda: staged(vx, method)(x, param)):
        sim.fault_next_kernel()
        try:
            with sim.streams("async"), pytest.raises(RuntimeError) as e:
                call()
        finally:
            sim.clear_sticky_error()
        assert str(e.value).startswith(KERNEL_FAILED[method] + "an illegal memory access"), str(e.value)
    assert 0 <= getattr(vx, f"sample_{method}_launch")(ptr, 3000, param) < 3000


# ---- checks -------------------------------------------------------------------------------------

PARAM_MESSAGES = {
    "topp": ("p", 1.5, "p must be in (0, 1]"),
    "minp": ("min_p", 0.0, "min_p must be in (0, 1]"),
    "topa": ("top_a", float("nan"), "top_a must be in (0, 1]"),
    "nsigma": ("nsigma", 0.0, "nsigma must be > 0"),
    "tfs": ("z", 1.5, "z must be in (0, 1]"),
    "eta": ("eta", -1.0, "eta must be in (0, 1]"),
    "typical": ("typical", 2.0, "typical must be in (0, 1]"),
    "topk": ("k", 0, "k must be >= 1"),
}


@pytest.mark.parametrize("method", list(PARAM_MESSAGES))
def test_check_order_of_each_layer(vx, method):
    name, bad, message = PARAM_MESSAGES[method]
    good = 3 if method == "topk" else 0.5
    empty = np.zeros(0, np.float32)
    row = np.ones(4, np.float32)
    cases = [
        # callable, args, message
        (staged(vx, method), (np.ones((2, 2), np.float32), bad, 0.0), "logits must be 1-D"),
        (staged(vx, method), (np.float32(1.0), good), "logits must be 1-D"),
        (staged(vx, method), (empty, bad, 0.0), message),  # the parameter before emptiness
        (staged(vx, method), (empty, good, 0.0), "temperature must be > 0"),
        (staged(vx, method), (empty, good, 1.0), "sample of empty logits"),
        (staged(vx, method), (row, good, float("nan")), "temperature must be > 0"),
        (cpu(vx, method), (empty, bad, 0.0), "sample of empty logits"),  # emptiness first
        (getattr(vx, f"sample_{method}_launch"), (-1, 0, bad, 0.0), "sample of empty logits"),
        (getattr(vx, f"sample_{method}_launch"), (-1, 4, bad, 0.0), message),
        (getattr(vx, f"sample_{method}_launch"), (-1, 4, good, -1.0), "temperature must be > 0"),
    ]
    for fn, args, msg in cases:
        with pytest.raises(ValueError) as e:
            fn(*args)
        assert str(e.value) == msg, (fn.__name__, args)
    with pytest.raises(OverflowError):
        getattr(vx, f"sample_{method}_launch")(-1, 4, good)


@pytest.mark.parametrize("method", [m for m in PARAM_MESSAGES if m != "topk"])
def test_values_that_round_to_zero_reach_the_entry_and_fail_there(vx, dev, buffers, method):
    """Positive as a double, 0 in single precision: the body passes it, the host entry
    refuses it with the same text. The launch body passes it on to the address conversion,
    so a negative address is refused first."""
    _, _, message = PARAM_MESSAGES[method]
    row = np.ones(4, np.float32)
    fn = getattr(vx, f"sample_{method}_launch")
    ptr = buffers(row)
    for (param, t), msg in (((1e-50, 1.0), message), ((0.5, 1e-50), "temperature must be > 0")):
        for call in (lambda: staged(vx, method)(row, param, t), lambda: fn(ptr, 4, param, t)):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == msg
        with pytest.raises(OverflowError):
            fn(-1, 4, param, t)


def test_double_parameter_just_above_one(vx, dev):
    row = np.ones(4, np.float32)
    assert 0 <= vx.sample_topp_cpu(row, 1.00000001) < 4  # 1.0 once rounded
    with pytest.raises(ValueError, match=r"p must be in \(0, 1\]"):
        vx.sample_topp(row, 1.00000001)
    with pytest.raises(ValueError, match=r"p must be in \(0, 1\]"):
        vx.sample_topp_launch(-1, 4, 1.00000001)  # the double is tested before the address


WINDOW_TOO_WIDE = "candidate window must have at most 2^30 values"
ABOVE_2_30 = (1 << 30) + 1

# (n, k): a first window of min(n, k) > 2^30 keys, whose sort would be 2^31 long. Only top-k
# starts that wide; the other methods start at min(n, 1024) and widen only after a pass over
# the whole row.
WIDE_TOPK = [
    pytest.param(ABOVE_2_30, ABOVE_2_30, id="k-just-above-2^30"),
    pytest.param(2**31 - 1, 2**31 - 1, id="longest-row"),
    pytest.param(ABOVE_2_30, 2**31 - 1, id="k-beyond-the-row"),
]


@pytest.mark.parametrize("n,k", WIDE_TOPK)
def test_a_window_the_sort_cannot_hold_is_refused_before_any_device_work(vx, sim, buffers, n, k):
    """The row is never read before the refusal, so a small buffer stands in for it. A refusal
    that came after the workspace request would meet the failing allocation instead of taking
    gigabytes."""
    ptr = buffers(nbytes=16)
    sim.reset_counters()
    sim.fail_next_allocs(1)
    with pytest.raises(ValueError) as e:
        vx.sample_topk_launch(ptr, n, k, 1.0, 3)
    assert str(e.value) == WINDOW_TOO_WIDE
    c = sim.counters()
    assert c["launches"] == 0 and c["allocs"] == 0 and c["memcpy_async"] == 0


def test_keywords_and_defaults(vx, dev, buffers):
    x = plateau(64, (1, 2))
    ptr = buffers(x)
    assert vx.sample_minp(logits=x, min_p=0.5) == plateau_draw((1, 2), 0)
    assert vx.sample_topp_launch(logits=ptr, n=64, p=1.0, seed=4) == plateau_draw((1, 2), 4)
    assert vx.sample_typical_launch(x=ptr, n=64, typical=1.0, t=2.0, seed=9, stream=0) == plateau_draw((1, 2), 9)


# ---- agreement with the CPU references ------------------------------------------------------------

AGREE_PARAMS = {"topp": 0.8, "topk": 20, "minp": 0.1, "topa": 0.2, "nsigma": 1.0, "tfs": 0.95,
                "eta": 0.2, "typical": 0.8}


@pytest.mark.parametrize("method", list(AGREE_PARAMS))
@pytest.mark.parametrize("n", [200, 4000])
def test_gpu_agrees_with_cpu_away_from_boundaries(vx, dev, method, n):
    x = (np.random.default_rng(n + 1).standard_normal(n) * 2).astype(np.float32)
    param = AGREE_PARAMS[method]
    seeds = range(120)
    same = sum(staged(vx, method)(x, param, 0.8, s) == cpu(vx, method)(x, param, 0.8, s) for s in seeds)
    # The weights differ in their last bits (approximate exp2 on the GPU) and tail-free
    # normalizes differently; away from a cut or a draw boundary the tokens agree.
    assert same >= 0.9 * len(seeds)


@pytest.mark.parametrize("method,param", [("topp", 0.9), ("minp", 0.05), ("topa", 0.2), ("eta", 0.1),
                                          ("tfs", 0.95), ("typical", 0.9)])
def test_peaked_rows_take_one_pass_and_flat_rows_few(vx, sim, buffers, method, param):
    n = 32768
    rng = np.random.default_rng(3)
    for scale, most in ((4.0, 1), (0.05, 1 + math.ceil(math.log(n / 1024, 8)))):
        ptr = buffers((rng.standard_normal(n) * scale).astype(np.float32))
        sim.reset_counters()
        getattr(vx, f"sample_{method}_launch")(ptr, n, param, 1.0, 5)
        log = sim.counters()["launch_log"]
        passes = sum(e["name"] in ("emit_kernel", "emit_finish_kernel") for e in log)
        assert 1 <= passes <= most, (scale, passes)
        assert sim.counters()["allocs"] == 0


def test_nsigma_reads_its_statistics_back_once(vx, sim, buffers):
    """A row with most tokens masked misses its first window. Synchronous copies: the token of
    each pass and, at the miss, Z with the live count beside it, sum_d, sum_d2 and the window's
    mass: six. The live count sets the second window (the row's length in its place gives 8192)."""
    n = 30000
    rng = np.random.default_rng(1)
    x = rng.standard_normal(n).astype(np.float32)
    x[rng.random(n) < 0.8] = -np.inf
    ptr = buffers(x)
    sim.reset_counters()
    vx.sample_nsigma_launch(ptr, n, 1.0, 1.0, 5)
    c = sim.counters()
    assert window_sizes(c) == [1024, 16384]
    assert c["memcpy_d2h"] == 6


# ---- distributions against the model -------------------------------------------------------------

GPU_DISTRIBUTIONS = [
    # (method, param, t, row): one case per method, each rule cutting the row away from a boundary
    ("topp", 0.8, 1.0, [0.3, 2.1, -1.4, 1.7, 0.9, -0.2, 2.6, -3.0, 1.1, 0.0, -0.8, 1.4]),
    ("topk", 4, 1.0, [0.3, 2.1, -1.4, 1.7, 0.9, -0.2, 2.6, -3.0, 1.1, 0.0, -0.8, 1.4]),
    ("minp", 0.1, 1.0, [0.3, 2.1, -1.4, 1.7, 0.9, -0.2, 2.6, -3.0, 1.1, 0.0, -0.8, 1.4]),
    ("topa", 0.3, 1.0, [0.3, 2.1, -1.4, 1.7, 0.9, -0.2, 2.6, -3.0, 1.1, 0.0, -0.8, 1.4]),
    ("nsigma", 0.5, 0.5, [4.0, 3.5, 1.0, 0.8, 0.7, 0.6, 0.5, -2.0, -2.5, -9.0, 0.2, 3.9, -0.1, 0.4, -1.0, 0.05]),
    ("tfs", 0.5, 1.0, [4.0, 3.5, 1.0, 0.8, 0.7, 0.6, 0.5, -2.0, -2.5, -9.0, 0.2, 3.9, -0.1, 0.4, -1.0, 0.05]),
    ("eta", 0.3, 1.0, [4.0, 3.5, 1.0, 0.8, 0.7, 0.6, 0.5, -2.0, -2.5, -9.0, 0.2, 3.9, -0.1, 0.4, -1.0, 0.05]),
    ("typical", 0.5, 1.5, [0.3, 2.1, -1.4, 1.7, 0.9, -0.2, 2.6, -3.0, 1.1, 0.0, -0.8, 1.4]),
]
GPU_SEEDS = 5000


@pytest.mark.kernel_heavy
@pytest.mark.parametrize("method,param,t,row", GPU_DISTRIBUTIONS)
@pytest.mark.parametrize("masked", [False, True])
def test_gpu_distribution(vx, dev, buffers, method, param, t, row, masked):
    """Fixed seeds: nothing outside the kept set, frequencies within a total variation of
    0.05 (about twice the sampling noise) of the exact kept distribution; with masked tokens
    mixed in, the distribution of the others does not change."""
    x = np.asarray(row, np.float32)
    if masked:
        x = np.insert(x, [0, 3, len(x)], -np.inf).astype(np.float32)
    expect = model.kept_distribution(method, x, param, t)
    fn = getattr(vx, f"sample_{method}_launch")
    ptr = buffers(x)
    got = np.array([fn(ptr, len(x), param, t, s) for s in range(GPU_SEEDS)])
    freq = np.bincount(got, minlength=len(x)) / GPU_SEEDS
    assert np.all(freq[expect == 0] == 0), (freq, expect)
    assert 0.5 * np.abs(freq - expect).sum() < 0.05, (freq, expect)
