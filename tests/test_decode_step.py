"""decode_step and decode_step_batched: the penalty applied on the fly through the bitmap, against
top-p sampling of the row penalised by repetition_penalty_cpu, in every layer; window growth,
chunks of 32 rows, the masked / +inf / NaN rulings, ids outside the row, and the checks."""

from __future__ import annotations

import numpy as np
import pytest

F = np.float32
I64 = np.int64
TINY_P = 1e-7  # keeps only the top token: the draw is the arg-max of the penalised row
NONE = np.zeros(0, I64)


def staged(vx, dev, x, ids, penalty, p, t, seed):
    return vx.decode_step(np.asarray(x, F), np.asarray(ids, I64), penalty, p, t, seed)


def launch(vx, dev, x, ids, penalty, p, t, seed):
    x = np.asarray(x, F)
    ids = np.asarray(ids, I64)
    xp = dev.upload(x)
    ip = dev.upload(ids) if ids.size else 0
    try:
        token = vx.decode_step_launch(xp, ip, x.size, ids.size, penalty, p, t, seed)
        np.testing.assert_array_equal(dev.d2h(xp, x.shape), x)  # the caller's logits stay as they were
        return token
    finally:
        dev.free(xp)
        if ip:
            dev.free(ip)


def one_row_batch(fn):
    def run(vx, dev, x, ids, penalty, p, t, seed):
        x = np.asarray(x, F)[None, :]
        ids = np.asarray(ids, I64)
        offs = np.array([0, ids.size], I64)
        seeds = np.array([seed], np.uint64).view(I64)
        if fn == "decode_step_batched_launch":
            xp = dev.upload(x)
            try:
                return int(vx.decode_step_batched_launch(xp, 1, x.shape[1], ids, offs, penalty, p, t, seeds)[0])
            finally:
                dev.free(xp)
        return int(getattr(vx, fn)(x, 1, x.shape[1], ids, offs, penalty, p, t, seeds)[0])
    return run


GPU_LAYERS = [staged, launch, one_row_batch("decode_step_batched"), one_row_batch("decode_step_batched_launch")]
ALL_LAYERS = GPU_LAYERS + [one_row_batch("decode_step_batched_cpu")]
LAYER_IDS = ["staged", "launch", "batched", "batched_launch", "batched_cpu"]


@pytest.fixture
def gpu(dev):
    return dev


RULE_CASES = [
    # row, ids, penalty, expected arg-max of the penalised row
    ([4.0, 2.5, -1.0], [0], 2.0, 1),          # 4 -> 2 falls below 2.5
    ([4.0, 2.5, -1.0], [0], 1.5, 0),          # 4 -> 2.67 stays on top
    ([-4.0, -7.5, -9.0], [0], 2.0, 1),        # -4 -> -8 falls below -7.5
    ([-4.0, -7.5, -9.0], [0], 1.8, 0),        # -4 -> -7.2 stays above
    ([4.0, 1.5, 0.0], [0, 0, 0], 2.0, 0),     # listed thrice, penalised once: 2 > 1.5
    ([4.0, 3.9, 0.0], [0, 1], 1.0, 0),        # penalty 1 changes nothing
    ([1.0, 0.0, -0.5], [0], 0.25, 0),         # a penalty below 1 raises a positive logit
    ([0.0, -0.1, -0.5], [0], 3.0, 0),         # zero is multiplied: stays 0
    ([0.5, 2.0, 1.0], [], 2.0, 1),            # no ids: no penalty
]


@pytest.mark.parametrize("layer", ALL_LAYERS, ids=LAYER_IDS)
@pytest.mark.parametrize("row, ids, penalty, want", RULE_CASES)
def test_penalty_rule_decides_the_top_token(vx, dev, layer, row, ids, penalty, want):
    assert layer(vx, dev, row, ids, penalty, TINY_P, 1.0, 3) == want


@pytest.mark.parametrize("layer", ALL_LAYERS, ids=LAYER_IDS)
def test_penalty_applies_before_the_temperature(vx, dev, layer):
    # 4/2 = 2 against 2.5; t scales both and keeps the order
    assert layer(vx, dev, [4.0, 2.5], [0], 2.0, TINY_P, 0.25, 1) == 1


# n = 700: the window is the whole row; n = 3000: radix rounds and the emit+finish draw
@pytest.mark.parametrize("n", [700, 3000])
@pytest.mark.parametrize("layer", GPU_LAYERS, ids=LAYER_IDS[:4])
def test_equals_topp_of_the_penalised_row(vx, dev, layer, n):
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n) * 2).astype(F)
    ids = np.concatenate([np.argsort(-x)[:6], rng.integers(0, n, 10)]).astype(I64)
    penalised = vx.repetition_penalty_cpu(x, ids.tolist(), 1.7)
    for seed in (0, 11, 2**63 + 5):
        assert layer(vx, dev, x, NONE, 1.0, 0.8, 0.9, seed) == vx.sample_topp(x, 0.8, 0.9, seed)
        assert layer(vx, dev, x, ids, 1.7, 0.8, 0.9, seed) == vx.sample_topp(penalised, 0.8, 0.9, seed)


@pytest.mark.parametrize("layer", ALL_LAYERS, ids=LAYER_IDS)
def test_p_of_one_is_accepted_and_draws_from_the_whole_row(vx, dev, layer):
    x = np.linspace(-1, 1, 600).astype(F)  # flat: the nucleus of p = 1 reaches far down the row
    penalised = vx.repetition_penalty_cpu(x, [599, 3], 1.4)
    sampler = vx.sample_topp_cpu if layer is ALL_LAYERS[-1] else vx.sample_topp
    for seed in (2, 9):
        assert layer(vx, dev, x, [599, 3], 1.4, 1.0, 1.0, seed) == sampler(penalised, 1.0, 1.0, seed)


def test_cpu_reference_equals_topp_of_the_penalised_rows(vx):
    rng = np.random.default_rng(5)
    rows, n = 4, 50
    x = (rng.standard_normal((rows, n)) * 2).astype(F)
    offs = np.array([0, 3, 3, 10, 12], I64)
    ids = rng.integers(0, n, 12).astype(I64)
    seeds = np.array([1, -2, 3, 2**62], I64)
    got = vx.decode_step_batched_cpu(x, rows, n, ids, offs, 1.3, 0.7, 0.8, seeds)
    want = [vx.sample_topp_cpu(vx.repetition_penalty_cpu(x[r], ids[offs[r]:offs[r + 1]].tolist(), 1.3), 0.7, 0.8,
                               int(seeds[r]) & (2**64 - 1)) for r in range(rows)]
    assert got.tolist() == want


def test_penalty_one_launches_no_bitmap_kernel(vx, sim):
    x = np.random.default_rng(2).standard_normal(500).astype(F)
    ids = np.arange(40, dtype=I64)
    sim.reset_counters()
    a = vx.decode_step(x, ids, 1.0, 0.9, 1.0, 4)
    assert "penalty_bitmap_kernel" not in sim.counters()["kernels"]
    assert a == vx.decode_step(x, NONE, 1.0, 0.9, 1.0, 4)
    sim.reset_counters()
    vx.decode_step(x, ids, 1.2, 0.9, 1.0, 4)
    assert sim.counters()["kernels"]["penalty_bitmap_kernel"] == 1

    rows = np.stack([x, x[::-1]])
    offs, seeds = np.array([0, 40, 40], I64), np.array([4, 5], I64)
    sim.reset_counters()
    b = vx.decode_step_batched(rows, 2, 500, ids, offs, 1.0, 0.9, 1.0, seeds)
    assert "penalty_bitmap_b_kernel" not in sim.counters()["kernels"]
    assert b.tolist() == vx.decode_step_batched(rows, 2, 500, NONE, np.zeros(3, I64), 1.0, 0.9, 1.0, seeds).tolist()
    sim.reset_counters()
    vx.decode_step_batched(rows, 2, 500, ids, offs, 1.2, 0.9, 1.0, seeds)
    assert sim.counters()["kernels"]["penalty_bitmap_b_kernel"] == 1


@pytest.mark.parametrize("batched", [False, True], ids=["single", "batched"])
@pytest.mark.parametrize("n, rounds", [(1024, 0), (1025, 8)])
def test_the_first_window_is_the_whole_row_up_to_1024(vx, sim, batched, n, rounds):
    """A row of at most 1024 is one pass over all of it, with no radix rounds to isolate a window."""
    x = (np.random.default_rng(n).standard_normal(n) * 3).astype(F)
    ids = np.array([int(np.argmax(x))], I64)
    sim.reset_counters()
    if batched:
        got = int(vx.decode_step_batched(x[None, :], 1, n, ids, np.array([0, 1], I64), 1.5, 0.5, 1.0,
                                         np.array([6], I64))[0])
    else:
        got = vx.decode_step(x, ids, 1.5, 0.5, 1.0, 6)
    kernels = sim.counters()["kernels"]
    suffix = "_b_kernel" if batched else "_kernel"
    assert kernels.get("select_round" + suffix, 0) == rounds
    passes = kernels.get("emit" + suffix, 0) + kernels.get("emit_finish" + suffix, 0)
    assert passes == 1
    assert got == vx.sample_topp(vx.repetition_penalty_cpu(x, ids.tolist(), 1.5), 0.5, 1.0, 6)


def test_flat_row_grows_the_window(vx, sim, buffers):
    """Every pass rebuilds the bitmap: every other token is penalised hard enough to reorder the
    flat row, so a pass without the penalty would draw another token."""
    n = 5000
    x = (np.random.default_rng(8).standard_normal(n) * 0.01).astype(F)
    ids = np.arange(0, n, 2, dtype=I64)
    xp, ip = buffers(x), buffers(ids)
    sim.reset_counters()
    token = vx.decode_step_launch(xp, ip, n, ids.size, 1000.0, 0.99, 1.0, 9)
    kernels = sim.counters()["kernels"]
    passes = kernels.get("emit_kernel", 0) + kernels.get("emit_finish_kernel", 0)
    assert passes >= 2 and kernels["penalty_bitmap_kernel"] == passes
    penalised = vx.repetition_penalty_cpu(x, ids.tolist(), 1000.0)
    assert token == vx.sample_topp(penalised, 0.99, 1.0, 9) != vx.sample_topp(x, 0.99, 1.0, 9)


def test_batched_flat_rows_grow_the_window(vx, sim):
    rows, n = 3, 5000
    x = (np.random.default_rng(9).standard_normal((rows, n)) * 0.01).astype(F)
    x[1] *= 1000  # peaked: done in the first pass
    ids = np.concatenate([np.arange(0, n, 2), [1, 2, 3]]).astype(I64)  # row 0: enough to reorder it
    offs = np.array([0, n // 2, n // 2 + 1, n // 2 + 3], I64)
    seeds = np.array([4, 5, 6], I64)
    sim.reset_counters()
    got = vx.decode_step_batched(x, rows, n, ids, offs, 1.5, 0.99, 1.0, seeds)
    kernels = sim.counters()["kernels"]
    passes = kernels.get("emit_b_kernel", 0) + kernels.get("emit_finish_b_kernel", 0)
    assert passes >= 2 and kernels["penalty_bitmap_b_kernel"] == passes
    want = [vx.decode_step(x[r], ids[offs[r]:offs[r + 1]], 1.5, 0.99, 1.0, int(seeds[r])) for r in range(rows)]
    assert got.tolist() == want
    assert want[0] != vx.sample_topp(x[0], 0.99, 1.0, 4)


@pytest.mark.parametrize("batched_form", ["decode_step_batched", "decode_step_batched_launch"])
def test_33_rows_against_single_row_calls(vx, dev, buffers, batched_form):
    rows, n = 33, 300
    rng = np.random.default_rng(33)
    x = (rng.standard_normal((rows, n)) * 1.5).astype(F)
    lens = rng.integers(0, 9, rows)
    lens[[0, 31, 32]] = [0, 5, 3]
    offs = np.concatenate([[0], np.cumsum(lens)]).astype(I64)
    ids = rng.integers(0, n, int(offs[-1])).astype(I64)
    seeds = (np.arange(rows, dtype=I64) * 7919 - 3) * (1 << 40)
    first = buffers(x) if batched_form.endswith("launch") else x
    got = getattr(vx, batched_form)(first, rows, n, ids, offs, 1.6, 0.85, 0.9, seeds)
    want = [vx.decode_step(x[r], ids[offs[r]:offs[r + 1]], 1.6, 0.85, 0.9, int(seeds[r]) & (2**64 - 1))
            for r in range(rows)]
    assert got.dtype == I64 and got.tolist() == want


@pytest.mark.parametrize("fn", ["decode_step_batched_cpu", "decode_step_batched", "decode_step_batched_launch"])
def test_batched_of_no_rows_makes_no_cuda_call(vx, sim, fn):
    sim.reset_counters()
    first = 0 if fn.endswith("launch") else np.zeros((0, 5), F)
    out = getattr(vx, fn)(first, 0, 5, NONE, np.zeros(1, I64), seeds=NONE)
    assert out.dtype == I64 and out.shape == (0,)
    c = sim.counters()
    assert c["launches"] == 0 and c["allocs"] == 0 and c["memcpy_async"] == 0 and c["host_syncs"] == 0


NEG = float("-inf")
RULING_ROWS = [
    # row, allowed tokens
    ([NEG, NEG, 1.0, NEG, NEG], {2}),                 # masked tokens never drawn
    ([0.5, float("inf"), 3.0, NEG, 1.0], {1}),        # +inf takes all the mass
    ([float("nan")] * 6, set(range(6))),              # a NaN row still gives an in-range token
    ([1.0, float("nan"), 2.0, NEG, 0.5], set(range(5))),
]


@pytest.mark.parametrize("layer", ALL_LAYERS, ids=LAYER_IDS)
@pytest.mark.parametrize("row, allowed", RULING_ROWS)
def test_masked_inf_and_nan_rows(vx, dev, layer, row, allowed):
    for seed in (0, 1, 77):
        assert layer(vx, dev, row, [0, 4], 1.5, 0.9, 1.0, seed) in allowed


# ---- ids outside the row in the launch form ------------------------------------------------------

def test_launch_skips_ids_outside_the_row(vx, dev, buffers):
    """-1 would set a bit in the word before the bitmap (the argument record), a large id one
    far past it; both are skipped, so the draw is the one without them."""
    n = 2000
    x = np.random.default_rng(4).standard_normal(n).astype(F)
    x[5] = 9.0
    xp = buffers(x)
    bad = buffers(np.array([-1, n, 2**31 - 1, -(2**20), 5], I64))
    good = buffers(np.array([5], I64))
    for seed in (1, 2, 3):
        want = vx.decode_step_launch(xp, good, n, 1, 1.3, 0.9, 1.0, seed)
        assert vx.decode_step_launch(xp, bad, n, 5, 1.3, 0.9, 1.0, seed) == want
    # and the workspace still serves a plain sampler afterwards
    assert vx.sample_topp_launch(xp, n, 0.9, 1.0, 3) == vx.decode_step_launch(xp, 0, n, 0, 1.0, 0.9, 1.0, 3)


# ---- checks --------------------------------------------------------------------------------------

STAGED_CHECKS = [
    # logits, ids, penalty, p, t, text
    (np.zeros((2, 2), F), NONE, 1.0, 0.9, 1.0, "logits must be 1-D"),
    (np.zeros(0, F), NONE, 1.0, 0.9, 1.0, "decode_step of empty logits"),
    (np.zeros(4, F), np.array([4], I64), 1.0, 0.9, 1.0, "token id out of range"),
    (np.zeros(4, F), np.array([[0, 1], [2, -1]], I64), 1.0, 0.9, 1.0, "token id out of range"),
    (np.zeros(4, F), NONE, 0.0, 0.9, 1.0, "penalty must be > 0"),
    (np.zeros(4, F), NONE, float("nan"), 0.9, 1.0, "penalty must be > 0"),
    (np.zeros(4, F), NONE, 1e-50, 0.9, 1.0, "penalty must be > 0"),  # rounds to 0 in float32
    (np.zeros(4, F), NONE, 1.0, 0.0, 1.0, r"p must be in \(0, 1\]"),
    (np.zeros(4, F), NONE, 1.0, 1.5, 1.0, r"p must be in \(0, 1\]"),
    (np.zeros(4, F), NONE, 1.0, 1e-50, 1.0, r"p must be in \(0, 1\]"),
    (np.zeros(4, F), NONE, 1.0, 0.9, 0.0, "temperature must be > 0"),
    (np.zeros(4, F), NONE, 1.0, 0.9, -1e-50, "temperature must be > 0"),
]


@pytest.mark.parametrize("x, ids, penalty, p, t, text", STAGED_CHECKS)
def test_staged_checks_come_before_any_cuda_call(vx, sim, x, ids, penalty, p, t, text):
    sim.reset_counters()
    with pytest.raises(ValueError, match=text):
        vx.decode_step(x, ids, penalty, p, t, 0)
    c = sim.counters()
    assert c["allocs"] == 0 and c["launches"] == 0 and c["memcpy_h2d"] == 0


@pytest.mark.parametrize("p", [1 + 1e-9, 1 + 2**-25])
def test_single_row_layers_test_p_as_float32(vx, dev, p):
    """A p just above 1 as a double is 1.0 as a float32: both single-row layers take it."""
    x = np.linspace(-1, 1, 600).astype(F)
    for seed in (2, 9):
        want = staged(vx, dev, x, [599, 3], 1.4, 1.0, 1.0, seed)
        assert staged(vx, dev, x, [599, 3], 1.4, p, 1.0, seed) == want
        assert launch(vx, dev, x, [599, 3], 1.4, p, 1.0, seed) == want


@pytest.mark.parametrize("fn", ["decode_step_batched_cpu", "decode_step_batched", "decode_step_batched_launch"])
@pytest.mark.parametrize("penalty, p, t", [(1e-50, 0.9, 1.0), (1.0, 1e-50, 1.0), (1.0, 0.9, 1e-50)])
def test_no_rows_are_returned_before_the_float32_checks(vx, sim, fn, penalty, p, t):
    """Positive as doubles, 0 as float32: with no rows nothing is sampled and nothing refused."""
    first = 0 if fn.endswith("launch") else np.zeros((0, 5), F)
    sim.reset_counters()
    out = getattr(vx, fn)(first, 0, 5, NONE, np.zeros(1, I64), penalty, p, t, NONE)
    assert out.dtype == I64 and out.shape == (0,)
    c = sim.counters()
    assert c["launches"] == 0 and c["allocs"] == 0 and c["memcpy_async"] == 0 and c["host_syncs"] == 0


@pytest.mark.parametrize("args, text", [
    ((4, -1), "sampled_ids size must be >= 0"),
    ((0, 0), "decode_step of empty logits"),
    ((4, 0, 0.0), "penalty must be > 0"),
    ((4, 0, 1.0, 2.0), r"p must be in \(0, 1\]"),
    ((4, 0, 1.0, 0.9, float("nan")), "temperature must be > 0"),
])
def test_launch_checks(vx, sim, args, text):
    sim.reset_counters()
    with pytest.raises(ValueError, match=text):
        vx.decode_step_launch(0, 0, *args)
    assert sim.counters()["launches"] == 0


X23 = np.zeros((2, 3), F)
BATCHED_CHECKS = [
    # logits, rows, n, ids, offs, penalty, p, t, seeds, exception, text
    (np.zeros(6, F), 2, 3, [], [0, 0, 0], 1.0, 0.9, 1.0, [1, 2], ValueError, "logits must be 2-D"),
    (X23, -1, 3, [], [0], 1.0, 0.9, 1.0, [], ValueError, "rows must be >= 0"),
    (X23, 2, 4, [], [0, 0, 0], 1.0, 0.9, 1.0, [1, 2], ValueError, r"logits shape must be \[rows, n\]"),
    (X23, 2, 3, [], [0, 0], 1.0, 0.9, 1.0, [1, 2], ValueError, "sampled_ids offsets must have rows \\+ 1 entries"),
    (X23, 2, 3, [1], [1, 1, 1], 1.0, 0.9, 1.0, [1, 2], ValueError, "start at 0 and end at its length"),
    (X23, 2, 3, [1], [0, 0, 0], 1.0, 0.9, 1.0, [1, 2], ValueError, "start at 0 and end at its length"),
    (X23, 2, 3, [1], [0, 2, 1], 1.0, 0.9, 1.0, [1, 2], ValueError, "sampled_ids offsets must be non-decreasing"),
    (X23, 2, 3, [3], [0, 0, 1], 1.0, 0.9, 1.0, [1, 2], ValueError, r"sampled_ids entries must be in \[0, vocab\)"),
    (X23, 2, 3, [], [0, 0, 0], -1.0, 0.9, 1.0, [1, 2], ValueError, "penalty must be > 0"),
    (X23, 2, 3, [], [0, 0, 0], 1.0, 1.01, 1.0, [1, 2], ValueError, r"p must be in \(0, 1\]"),
    (X23, 2, 3, [], [0, 0, 0], 1.0, 0.9, 0.0, [1, 2], ValueError, "temperature must be > 0"),
    (X23, 2, 3, [], [0, 0, 0], 1.0, 0.9, 1.0, [1], ValueError, "seeds must have one entry per row"),
    (X23, 2, 3, [], np.zeros((3, 1), I64), 1.0, 0.9, 1.0, [1, 2], IndexError, r"index dimension mismatch: 1 \(ndim = 2\)"),
    # which test comes first, and tests that a size-only or float32-only check would miss
    (np.zeros(6, F), -1, 3, [], [0], 1.0, 0.9, 1.0, [], ValueError, "logits must be 2-D"),
    (np.zeros((3, 2), F), 2, 3, [], [0, 0, 0], 1.0, 0.9, 1.0, [1, 2], ValueError, r"logits shape must be \[rows, n\]"),
    (np.zeros((2, 0), F), 2, 0, [], [0, 0, 0], 1.0, 0.9, 1.0, [1, 2], ValueError, "sample of empty logits"),
    (np.zeros((0, 3), F), 0, 3, [], np.array(0, I64), 1.0, 0.9, 1.0, [], IndexError,
     r"index dimension mismatch: 1 \(ndim = 0\)"),
    (X23, 2, 3, [0, -1], [0, 1, 2], 1.0, 0.9, 1.0, [1, 2], ValueError, r"sampled_ids entries must be in \[0, vocab\)"),
    (X23, 2, 3, [], [0, 0, 0], 1.0, 1.0000000000000002, 1.0, [1, 2], ValueError, r"p must be in \(0, 1\]"),
    (X23, 2, 3, [], [0, 0, 0], 1.0, -0.0, 1.0, [1, 2], ValueError, r"p must be in \(0, 1\]"),
    (X23, 2, 3, [], [0, 0, 0], 1.0, float("inf"), 1.0, [1, 2], ValueError, r"p must be in \(0, 1\]"),
    (X23, 2, 3, [], [0, 0, 0], 1.0, float("nan"), 1.0, [1, 2], ValueError, r"p must be in \(0, 1\]"),
    (X23, 2, 3, [], [0, 0, 0], 1.0, 5e-324, 0.0, [1, 2], ValueError, "temperature must be > 0"),  # p passes as a double
    (X23, 2, 3, [], [0, 0, 0], 1e-50, 0.9, 1.0, [1], ValueError, "seeds must have one entry per row"),
    (X23, 2, 3, [], [0, 0, 0], 1e-50, 0.9, 1.0, [1, 2], ValueError, "penalty must be > 0"),  # 0 in float32
    (X23, 2, 3, [], [0, 0, 0], 1.0, 1e-50, 1.0, [1, 2], ValueError, r"p must be in \(0, 1\]"),
    (X23, 2, 3, [], [0, 0, 0], 1.0, 0.9, 1e-50, [1, 2], ValueError, "temperature must be > 0"),
]


@pytest.mark.parametrize("fn", ["decode_step_batched_cpu", "decode_step_batched", "decode_step_batched_launch"])
@pytest.mark.parametrize("logits, rows, n, ids, offs, penalty, p, t, seeds, exc, text", BATCHED_CHECKS)
def test_batched_checks(vx, sim, fn, logits, rows, n, ids, offs, penalty, p, t, seeds, exc, text):
    if fn.endswith("launch"):
        if logits.ndim != 2 or logits.shape != (max(rows, 0), n):
            pytest.skip("the launch form has no array to check")
        first = 0
    else:
        first = logits
    sim.reset_counters()
    with pytest.raises(exc, match=text):
        getattr(vx, fn)(first, rows, n, np.asarray(ids, I64), np.asarray(offs, I64), penalty, p, t,
                        np.asarray(seeds, I64))
    assert sim.counters()["launches"] == 0 and sim.counters()["allocs"] == 0


def test_batched_launch_refuses_empty_rows(vx, sim):
    with pytest.raises(ValueError, match="sample of empty logits"):
        vx.decode_step_batched_launch(0, 1, 0, NONE, np.zeros(2, I64), seeds=np.zeros(1, I64))


# ---- launch failures ------------------------------------------------------------------------------

# skip: launches that go through first. Single row: the bitmap kernel, the eight rounds and the
# finalize (n = 3000 only), the two mass kernels, then the emit+finish, or the emit, chunk sort,
# weights and tail. Batched: the preset and the bitmap kernel before the same sequence.
@pytest.mark.parametrize("batched, n, skip, text", [
    (False, 3000, 0, "decode step round launch: "),    # the bitmap kernel starts the round group
    (False, 700, 0, "decode step round launch: "),
    (True, 3000, 0, "batch decode selection launch: "),
    (True, 700, 0, "batch decode mass launch: "),       # whole row: no rounds, the mass group reports
    (False, 3000, 12, "decode step finish launch: "),
    (False, 700, 6, "decode step tail launch: "),
    (True, 3000, 13, "batch decode emit\\+finish launch: "),
    (True, 700, 7, "batch decode tail launch: "),
])
def test_failed_launch_is_reported_and_the_next_call_works(vx, sim, buffers, batched, n, skip, text):
    x = np.random.default_rng(n).standard_normal(n).astype(F)
    ids = np.array([1, 2, 3], I64)
    xp, ip = buffers(x), buffers(ids)
    offs = np.array([0, 3], I64)

    def call():
        if batched:
            return int(vx.decode_step_batched_launch(xp, 1, n, ids, offs, 1.5, 0.9, 1.0, np.array([3], I64))[0])
        return vx.decode_step_launch(xp, ip, n, 3, 1.5, 0.9, 1.0, 3)

    want = call()
    sim.fail_launches_after(skip, 1)
    with pytest.raises(RuntimeError, match=text):
        call()
    sim.synchronize()
    sim.clear_sticky_error()
    assert call() == want
