"""Logit penalties: the repetition and combined rules in the CPU, staged and launch layers, the
batched form, the argument checks, and the count caches under capture and failed allocation."""

from __future__ import annotations

import itertools
from decimal import Decimal

import numpy as np
import pytest

import vxdev

F = np.float32
NAN = float("nan")
TINY = np.float32(1e-44)  # subnormal


def model_repetition(x, ids, penalty):
    x = np.asarray(x, F)
    out = x.copy()
    p = F(penalty)
    for i in set(ids):
        out[i] = x[i] / p if x[i] > 0 else x[i] * p
    return out


def model_combined(x, ids, repetition, presence, frequency):
    x = np.asarray(x, F)
    out = x.copy()
    rep, pres, freq = F(repetition), F(presence), F(frequency)
    for i in set(ids):
        v = x[i]
        if rep != 1:
            v = v / rep if v > 0 else v * rep
        if pres != 0 or np.isnan(pres):
            v = F(v - pres)
        if freq != 0 or np.isnan(freq):
            v = F(v - F(F(ids.count(i)) * freq))
        out[i] = v
    return out


def same_bits(a, b):
    a, b = np.asarray(a, F), np.asarray(b, F)
    assert a.shape == b.shape
    np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))


# ---- one row, every layer -----------------------------------------------------------------------

def launch_repetition(vx, dev, x, ids, penalty, in_place=False):
    x = np.asarray(x, F)
    xp = dev.upload(x)
    ip = dev.upload(np.asarray(ids, np.int64)) if ids else 0
    op = xp if in_place else dev.malloc(max(x.nbytes, 4))
    try:
        vx.repetition_penalty_launch(xp, ip, op, x.size, len(ids), penalty)
        dev.synchronize()
        return dev.d2h(op, x.shape)
    finally:
        for p in {xp, ip, op} - {0}:
            dev.free(p)


def launch_combined(vx, dev, x, ids, rep, pres, freq, in_place=False):
    x = np.asarray(x, F)
    xp = dev.upload(x)
    ip = dev.upload(np.asarray(ids, np.int64)) if ids else 0
    op = xp if in_place else dev.malloc(max(x.nbytes, 4))
    try:
        vx.logit_penalties_launch(xp, ip, op, x.size, len(ids), rep, pres, freq)
        dev.synchronize()
        return dev.d2h(op, x.shape)
    finally:
        for p in {xp, ip, op} - {0}:
            dev.free(p)


ROW = [4.0, -4.0, 0.0, -0.0, NAN, 1.5, TINY, -TINY, 7.0]

REPETITION_CASES = [
    # ids, penalty
    ([0, 1], 2.0),                # 4 -> 2, -4 -> -8
    ([0, 0, 0, 1, 1], 2.0),       # duplicates penalised once
    ([2, 3, 4], 3.0),             # zeros multiplied, NaN stays NaN
    ([6, 7], 0.5),                # subnormals kept
    ([0, 1, 5], 1.0),             # penalty 1 changes nothing
    ([], 2.0),                    # no ids: nothing changes
    ([5, 1, 8, 5, 0], 0.75),
]


@pytest.mark.parametrize("ids, penalty", REPETITION_CASES)
def test_repetition_rule_in_every_layer(vx, dev, ids, penalty):
    x = np.array(ROW, F)
    want = model_repetition(x, ids, penalty)
    before = x.copy()
    same_bits(vx.repetition_penalty_cpu(x, ids, penalty), want)
    same_bits(vx.repetition_penalty(x, ids, penalty), want)
    same_bits(launch_repetition(vx, dev, x, ids, penalty), want)
    same_bits(launch_repetition(vx, dev, x, ids, penalty, in_place=True), want)
    same_bits(x, before)


def test_repetition_exact_values(vx, dev):
    out = vx.repetition_penalty(np.array([4.0, -4.0, 3.0], F), (0, 1, 1), 2.0)
    assert out.tolist() == [2.0, -8.0, 3.0]


COMBINED_CASES = [
    # ids, repetition, presence, frequency
    ([0, 1, 1, 1], 2.0, 0.5, 0.25),   # count 3: frequency thrice, presence once
    ([0, 5, 8], 1.0, 0.0, 0.0),        # nothing to do
    ([0, 5, 8], 1.0, 1.25, 0.0),       # repetition 1 leaves that step out
    ([1, 2, 3, 4], 1.5, -0.75, -2.0),  # negative presence and frequency, zeros, NaN
    ([6, 7, 6], 1.0, 0.0, TINY),       # subnormals in and out
    ([0, 1], 2.0, NAN, 0.0),           # NaN presence poisons the counted tokens
    ([0, 1], 2.0, 0.0, NAN),
    ([], 3.0, 1.0, 1.0),
]


@pytest.mark.parametrize("ids, rep, pres, freq", COMBINED_CASES)
def test_combined_rule_in_every_layer(vx, dev, ids, rep, pres, freq):
    x = np.array(ROW, F)
    want = model_combined(x, ids, rep, pres, freq)
    before = x.copy()
    same_bits(vx.logit_penalties_cpu(x, ids, rep, pres, freq), want)
    same_bits(vx.logit_penalties(x, ids, rep, pres, freq), want)
    same_bits(launch_combined(vx, dev, x, ids, rep, pres, freq), want)
    same_bits(launch_combined(vx, dev, x, ids, rep, pres, freq, in_place=True), want)
    same_bits(x, before)
    untouched = [i for i in range(len(ROW)) if i not in ids]
    same_bits(want[untouched], x[untouched])


def test_frequency_product_is_rounded_before_the_subtraction(vx, dev):
    """0.7 - round(7 * 0.1) is 0 in single precision; a fused multiply-add gives -2.2e-8."""
    x = np.array([0.7, 1.0], F)
    ids = [0] * 7
    fused = F(np.float64(F(0.7)) - 7 * np.float64(F(0.1)))
    assert fused != 0
    for out in (vx.logit_penalties_cpu(x, ids, 1.0, 0.0, 0.1), vx.logit_penalties(x, ids, 1.0, 0.0, 0.1),
                launch_combined(vx, dev, x, ids, 1.0, 0.0, 0.1)):
        same_bits(out, [0.0, 1.0])


class Boom:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise KeyError("from the sequence")


class AsInt:
    def __int__(self):
        return 1


SINGLE_ROW_ERRORS = [
    # logits, ids, param, exception, text
    (np.zeros((2, 2), F), [0], 2.0, ValueError, "logits must be 1-D"),
    (np.zeros(3, F), [0], 0.0, ValueError, "> 0"),
    (np.zeros(3, F), [0], -1.0, ValueError, "> 0"),
    (np.zeros(3, F), [0], NAN, ValueError, "> 0"),
    (np.zeros(3, F), [3], 2.0, ValueError, "token id out of range"),
    (np.zeros(3, F), [-1], 2.0, ValueError, "token id out of range"),
    (np.zeros(0, F), [0], 2.0, ValueError, "token id out of range"),
    (np.zeros(3, F), [1.0], 2.0, RuntimeError, "token_ids entries .*: entry 0 has type float"),
    (np.zeros(3, F), ["1"], 2.0, RuntimeError, "token_ids entries .*: entry 0 has type str"),
    (np.zeros(3, F), Boom(), 2.0, KeyError, "from the sequence"),
]


@pytest.mark.parametrize("layer", ["repetition_penalty_cpu", "repetition_penalty", "logit_penalties_cpu",
                                   "logit_penalties"])
@pytest.mark.parametrize("x, ids, param, exc, text", SINGLE_ROW_ERRORS)
def test_single_row_checks(vx, runtime, layer, x, ids, param, exc, text):
    fn = getattr(vx, layer)
    call = (lambda: fn(x, ids, param)) if "repetition" in layer else (lambda: fn(x, ids, param, 0.0, 0.0))
    name = "penalty" if "repetition" in layer else "repetition"
    if text == "> 0":
        text = f"{name} must be > 0"
    if runtime is not None and runtime.simulated:
        runtime.reset_counters()
    with pytest.raises(exc, match=text):
        call()
    if runtime is not None and runtime.simulated:
        c = runtime.counters()
        assert c["launches"] == 0 and c["allocs"] == 0


BAD_ID_LISTS = [
    # token_ids, the refusal of its bad entry
    ([0, 1.5], "entry 1 has type float"),
    ([0, 1, "3"], "entry 2 has type str"),
    ([None], "entry 0 has type NoneType"),
    ([[1]], "entry 0 has type list"),
    ([0, np.float64(2.0)], "entry 1 has type numpy.float64"),
    ([0, 2**64], "entry 1, of type int, is out of range"),
    ([2**63, 0], "entry 0, of type int, is out of range"),
    ([-(2**63) - 1], "entry 0, of type int, is out of range"),
    ([1, np.uint64(2**64 - 1)], "entry 1, of type numpy.uint64, is out of range"),
    ([Decimal(2**70)], "entry 0, of type decimal.Decimal, is out of range"),
]


@pytest.mark.parametrize("layer", ["repetition_penalty_cpu", "repetition_penalty", "logit_penalties_cpu",
                                   "logit_penalties"])
@pytest.mark.parametrize("ids, why", BAD_ID_LISTS)
def test_an_id_that_is_no_int64_is_named_with_why(vx, layer, ids, why):
    """Still the binding library's cast error (RuntimeError), but worded as the batched checks
    are: which argument, which entry and why."""
    fn = getattr(vx, layer)
    args = (2.0,) if "repetition" in layer else (2.0, 0.0, 0.0)
    with pytest.raises(RuntimeError) as err:
        fn(np.zeros(4, F), ids, *args)
    assert str(err.value) == f"token_ids entries must be signed 64-bit integers: {why}"


def test_ids_through_int_and_numpy(vx):
    x = np.array([4.0, -4.0, 1.0], F)
    want = model_repetition(x, [1, 2], 2.0)
    for ids in ([AsInt(), 2], np.array([1, 2]), range(1, 3), (True, 2)):
        same_bits(vx.repetition_penalty_cpu(x, ids, 2.0), want)


def test_penalty_that_rounds_to_zero(vx, sim):
    """Positive as a double, 0 in single precision: the staged repetition form runs with it, the
    CPU form and the combined forms refuse it."""
    x = np.array([4.0, -4.0], F)
    out = vx.repetition_penalty(x, [0, 1], 1e-50)
    assert np.isposinf(out[0]) and out[1] == 0
    with pytest.raises(ValueError, match="penalty must be > 0"):
        vx.repetition_penalty_cpu(x, [0], 1e-50)
    # the launch form does not check the penalty at all
    with np.errstate(divide="ignore"):
        for penalty in (0.0, -2.0):
            same_bits(launch_repetition(vx, sim, x, [0, 1], penalty), model_repetition(x, [0, 1], penalty))
    for fn in (vx.logit_penalties_cpu, vx.logit_penalties):
        with pytest.raises(ValueError, match="repetition must be > 0"):
            fn(x, [0], 1e-50, 0.0, 0.0)


@pytest.mark.parametrize("fn", ["repetition_penalty", "logit_penalties"])
def test_empty_row_makes_no_cuda_call(vx, sim, fn):
    args = (2.0,) if fn == "repetition_penalty" else (2.0, 0.0, 0.0)
    sim.reset_counters()
    out = getattr(vx, fn)(np.zeros(0, F), [], *args)
    assert out.shape == (0,) and out.dtype == F
    c = sim.counters()
    assert c["launches"] == 0 and c["allocs"] == 0 and c["device_syncs"] == 0


# ---- the launch layer's own rules --------------------------------------------------------------

def test_launch_forms_skip_ids_outside_the_row(vx, dev):
    x = np.arange(1, 9, dtype=F)
    ids = [-1, 8, 2**32 + 5, 3, 2**31, 2**40 + 2**31, -(2**63) + 2**31]
    rep = launch_repetition(vx, dev, x, ids, 2.0)
    # The repetition kernel reads the low 32 bits: 2^32 + 5 is token 5.
    same_bits(rep, model_repetition(x, [3, 5], 2.0))
    comb = launch_combined(vx, dev, x, ids, 2.0, 0.5, 0.0)
    same_bits(comb, model_combined(x, [3], 2.0, 0.5, 0.0))


@pytest.mark.parametrize("offs", [
    [0, -3, 4],              # row 1 starts before the ids (row 0 decreases)
    [-2, -1, 4],             # both ends of row 0 negative, yet end > start
    [-4, 4],
    [0, 2, -(2**62), 4],     # row 2 starts far before the ids
])
def test_batched_launch_rows_with_a_negative_offset_are_empty(vx, dev, buffers, offs):
    rows, n = len(offs) - 1, 6
    logits = (np.arange(rows * n, dtype=F).reshape(rows, n) - 7) * F(0.5)
    ids = [1, 2, 2, 5]
    lp, op = buffers(logits), buffers(nbytes=logits.nbytes)
    vx.logit_penalties_batched_launch(lp, buffers(np.array(ids, np.int64)), buffers(np.array(offs, np.int64)), op,
                                      rows, n, 2.0, 0.5, 0.25)
    dev.synchronize()
    want = logits.copy()
    for r in range(rows):
        if 0 <= offs[r] <= offs[r + 1]:
            want[r] = model_combined(logits[r], ids[offs[r]:offs[r + 1]], 2.0, 0.5, 0.25)
    same_bits(dev.d2h(op, (rows, n)), want)


@pytest.mark.parametrize("in_place", [True, False], ids=["in-place", "out-of-place"])
def test_duplicates_across_blocks(vx, dev, in_place):
    """Duplicates spread over several blocks of the id list: each token penalised once, from its
    input value. In place the first entry naming a token writes it; out of place every entry
    writes the same value, from threads of different blocks."""
    rng = np.random.default_rng(1)
    x = rng.standard_normal(300).astype(F)
    ids = rng.integers(0, 40, 700).tolist()
    same_bits(launch_repetition(vx, dev, x, ids, 1.7, in_place=in_place), model_repetition(x, ids, 1.7))


def test_launch_with_no_elements_checks_nothing(vx, sim):
    sim.reset_counters()
    vx.repetition_penalty_launch(0, 0, 0, 0, 5, -1.0)
    vx.logit_penalties_launch(0, 0, 0, -3, 5, -1.0, 0.0, 0.0)
    vx.logit_penalties_batched_launch(0, 0, 0, 0, 0, 4, -1.0, 0.0, 0.0)
    vx.logit_penalties_batched_launch(0, 0, 0, 0, 3, 0, -1.0, 0.0, 0.0)
    assert sim.counters()["launches"] == 0


def test_launch_refuses_repetition_before_any_enqueue(vx, sim, buffers):
    xp = buffers(np.ones(4, F))
    sim.reset_counters()
    with pytest.raises(ValueError, match="repetition must be > 0"):
        vx.logit_penalties_launch(xp, 0, xp, 4, 0, 0.0, 0.0, 0.0)
    with pytest.raises(ValueError, match="repetition must be > 0"):
        vx.logit_penalties_batched_launch(xp, 0, 0, xp, 1, 4, NAN, 0.0, 0.0)
    c = sim.counters()
    assert c["launches"] == 0 and c["memset_async"] == 0


def test_empty_id_list_launches_no_count_kernel_single_row_but_does_batched(vx, sim, buffers):
    n = 16
    xp, op = buffers(np.ones(n, F)), buffers(nbytes=4 * n)
    offs = buffers(np.zeros(3, np.int64))
    vx.logit_penalties_launch(xp, 0, op, n, 0, 2.0, 1.0, 1.0)
    vx.logit_penalties_batched_launch(xp, 0, offs, op, 2, 8, 2.0, 1.0, 1.0)
    sim.synchronize()
    sim.reset_counters()
    vx.logit_penalties_launch(xp, 0, op, n, 0, 2.0, 1.0, 1.0)
    assert "penalty_count_kernel" not in sim.counters()["kernels"]
    vx.logit_penalties_batched_launch(xp, 0, offs, op, 2, 8, 2.0, 1.0, 1.0)
    sim.synchronize()
    assert sim.counters()["kernels"]["penalty_count_b_kernel"] == 1
    same_bits(sim.d2h(op, (n,)), np.ones(n, F))


# ---- batched -----------------------------------------------------------------------------------

def batched_case(rows, n, seed):
    rng = np.random.default_rng(seed)
    logits = (rng.standard_normal((rows, n)) * 3).astype(F)
    lens = rng.integers(0, 2 * n, rows)
    lens[rng.random(rows) < 0.3] = 0
    offs = np.concatenate([[0], np.cumsum(lens)]).astype(np.int64)
    ids = rng.integers(0, n, int(offs[-1])).astype(np.int64)
    return logits, ids, offs


def model_batched(logits, ids, offs, rep, pres, freq):
    return np.stack([model_combined(logits[r], ids[offs[r]:offs[r + 1]].tolist(), rep, pres, freq)
                     for r in range(logits.shape[0])])


@pytest.mark.parametrize("rows, n, params", [
    (5, 37, (1.3, 0.25, 0.5)),
    (3, 300, (1.0, 0.0, 0.0)),
    (4, 9, (0.8, -1.0, 0.1)),
])
def test_batched_in_every_layer(vx, dev, rows, n, params):
    logits, ids, offs = batched_case(rows, n, rows * n)
    want = model_batched(logits, ids, offs, *params)
    same_bits(vx.logit_penalties_batched_cpu(logits, rows, n, ids, offs, *params), want)
    same_bits(vx.logit_penalties_batched(logits, rows, n, ids, offs, *params), want)
    lp, ip, fp = dev.upload(logits), dev.upload(ids), dev.upload(offs)
    op = dev.malloc(logits.nbytes)
    try:
        vx.logit_penalties_batched_launch(lp, ip, fp, op, rows, n, *params)
        vx.logit_penalties_batched_launch(lp, ip, fp, lp, rows, n, *params)  # in place
        dev.synchronize()
        same_bits(dev.d2h(op, (rows, n)), want)
        same_bits(dev.d2h(lp, (rows, n)), want)
    finally:
        for p in (lp, ip, fp, op):
            dev.free(p)


def test_batched_defaults_change_nothing(vx):
    logits, ids, offs = batched_case(3, 11, 4)
    same_bits(vx.logit_penalties_batched_cpu(logits, 3, 11, ids, offs), logits)


def test_batched_of_no_rows_makes_no_cuda_call(vx, sim):
    sim.reset_counters()
    out = vx.logit_penalties_batched(np.zeros((0, 6), F), 0, 6, np.zeros(0, np.int64), np.zeros(1, np.int64))
    assert out.shape == (0, 6)
    assert sim.counters()["launches"] == 0 and sim.counters()["allocs"] == 0


I64 = np.int64
BATCHED_ERRORS = [
    # logits, rows, n, ids, offs, repetition, exception, text
    (np.zeros(6, F), 2, 3, [], [0, 0, 0], 1.0, ValueError, "logits must be 2-D"),
    (np.zeros((2, 3), F), -1, 3, [], [0], 1.0, ValueError, "rows must be >= 0"),
    (np.zeros((2, 0), F), 2, 0, [], [0, 0, 0], 1.0, ValueError, "sample of empty logits"),
    (np.zeros((2, 3), F), 2, 4, [], [0, 0, 0], 1.0, ValueError, r"logits shape must be \[rows, n\]"),
    (np.zeros((2, 3), F), 2, 3, [], [0, 0], 1.0, ValueError, "token_ids offsets must have rows"),
    (np.zeros((2, 3), F), 2, 3, [1], [0, 0, 0], 1.0, ValueError, "start at 0 and end at its length"),
    (np.zeros((2, 3), F), 2, 3, [1], [1, 1, 1], 1.0, ValueError, "start at 0 and end at its length"),
    (np.zeros((2, 3), F), 2, 3, [1], [0, 2, 1], 1.0, ValueError, "non-decreasing"),
    (np.zeros((2, 3), F), 2, 3, [3], [0, 1, 1], 1.0, ValueError, "token_ids entries must be in"),
    (np.zeros((2, 3), F), 2, 3, [-1], [0, 0, 1], 1.0, ValueError, "token_ids entries must be in"),
    (np.zeros((2, 3), F), 2, 3, [], [0, 0, 0], 0.0, ValueError, "repetition must be > 0"),
    (np.zeros((2, 3), F), 2, 3, [], np.zeros((3, 1), I64), 1.0, IndexError, None),
]


@pytest.mark.parametrize("layer", ["logit_penalties_batched_cpu", "logit_penalties_batched"])
@pytest.mark.parametrize("logits, rows, n, ids, offs, rep, exc, text", BATCHED_ERRORS)
def test_batched_checks(vx, layer, logits, rows, n, ids, offs, rep, exc, text):
    with pytest.raises(exc, match=text):
        getattr(vx, layer)(logits, rows, n, np.asarray(ids, I64), np.asarray(offs, I64), rep)


# ---- count caches --------------------------------------------------------------------------------
# Each test below uses sizes of its own: the caches are process-wide and only grow.

def single_row_args(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(n).astype(F)
    ids = rng.integers(0, n, 12).tolist()
    return x, ids, model_combined(x, ids, 1.5, 0.5, 0.25)


@pytest.mark.parametrize("alias", [False, True])
def test_single_row_steady_state_allocates_nothing_and_never_waits(vx, sim, buffers, alias):
    n = 1301 + alias
    x, ids, want = single_row_args(n, n)
    xp, ip = buffers(x), buffers(np.asarray(ids, I64))
    op = xp if alias else buffers(nbytes=4 * n)
    vx.logit_penalties_launch(xp, ip, op, n, len(ids), 1.5, 0.5, 0.25)
    sim.synchronize()
    sim.h2d(xp, x)
    sim.reset_counters()
    vx.logit_penalties_launch(xp, ip, op, n, len(ids), 1.5, 0.5, 0.25)
    c = sim.counters()
    assert c["allocs"] == 0 and c["host_syncs"] == 0 and c["device_syncs"] == 0 and c["stream_syncs"] == 0
    assert c["kernels"] == {"penalty_count_kernel": 1, "logit_penalties_kernel": 1} and c["memset_async"] == 1
    sim.synchronize()
    same_bits(sim.d2h(op, (n,)), want)


def capture_and_run(sim, stream, call):
    sim.begin_capture(stream, vxdev.CAPTURE_GLOBAL)
    try:
        call()
    finally:
        graph = sim.end_capture(stream)
    sim.replay_once(graph, stream)


def test_single_row_capture_of_a_new_size(vx, sim, buffers, stream):
    n = 1403
    x, ids, want = single_row_args(n, 7)
    xp, ip, op = buffers(x), buffers(np.asarray(ids, I64)), buffers(nbytes=4 * n)
    args = (ip, None, n, len(ids), 1.5, 0.5, 0.25, stream)
    call = lambda out: vx.logit_penalties_launch(xp, args[0], out, *args[2:])  # noqa: E731
    # In place is refused while the size has no buffer yet; nothing was recorded or cached.
    sim.begin_capture(stream, vxdev.CAPTURE_GLOBAL)
    with pytest.raises(ValueError, match="logit_penalties: out must not alias logits when capture races first use; "
                                         "call once outside capture first"):
        call(xp)
    sim.graph_destroy(sim.end_capture(stream))
    # Out of place: counted into out, still exact, and still no cache entry.
    sim.reset_counters()
    capture_and_run(sim, stream, lambda: call(op))
    assert sim.counters()["allocs"] == 0
    same_bits(sim.d2h(op, (n,)), want)
    # The first call outside capture fills the cache; in place then records too.
    sim.reset_counters()
    call(op)
    sim.stream_synchronize(stream)
    assert sim.counters()["allocs"] == 1
    capture_and_run(sim, stream, lambda: call(xp))
    same_bits(sim.d2h(xp, (n,)), want)


def test_batched_capture_of_a_new_size(vx, sim, buffers, stream):
    rows, n = 3, 211
    logits, ids, offs = batched_case(rows, n, 9)
    want = model_batched(logits, ids, offs, 1.5, 0.5, 0.25)
    lp, ip, fp, op = buffers(logits), buffers(ids), buffers(offs), buffers(nbytes=logits.nbytes)
    call = lambda out: vx.logit_penalties_batched_launch(lp, ip, fp, out, rows, n, 1.5, 0.5, 0.25, stream)  # noqa
    sim.begin_capture(stream, vxdev.CAPTURE_GLOBAL)
    with pytest.raises(ValueError, match="logit_penalties_batched: out must not alias logits when capture races "
                                         "first use; call once outside capture first"):
        call(lp)
    sim.graph_destroy(sim.end_capture(stream))
    sim.reset_counters()
    capture_and_run(sim, stream, lambda: call(op))
    assert sim.counters()["allocs"] == 0
    same_bits(sim.d2h(op, (rows, n)), want)
    call(op)
    sim.stream_synchronize(stream)
    capture_and_run(sim, stream, lambda: call(lp))
    same_bits(sim.d2h(lp, (rows, n)), want)
    sim.reset_counters()
    vx.logit_penalties_batched_launch(lp, ip, fp, op, rows, n, 1.0, 0.0, 0.0, stream)
    c = sim.counters()
    assert c["allocs"] == 0 and c["stream_syncs"] == 0 and c["device_syncs"] == 0


@pytest.mark.parametrize("batched", [False, True])
def test_failed_counts_allocation_falls_back_to_out(vx, sim, buffers, batched):
    rows, n = (2, 1507) if batched else (1, 1509)
    logits, ids, offs = batched_case(rows, n, 11)
    want = model_batched(logits, ids, offs, 1.5, 0.5, 0.25)
    lp, ip, fp, op = buffers(logits), buffers(ids), buffers(offs), buffers(nbytes=logits.nbytes)
    if batched:
        call = lambda out: vx.logit_penalties_batched_launch(lp, ip, fp, out, rows, n, 1.5, 0.5, 0.25)  # noqa
        name = "logit_penalties_batched"
    else:
        call = lambda out: vx.logit_penalties_launch(lp, ip, out, n, len(ids), 1.5, 0.5, 0.25)  # noqa
        name = "logit_penalties"
    sim.fail_next_allocs(1)
    with pytest.raises(ValueError, match=f"{name}: out must not alias logits when the counts workspace cannot "
                                         "be allocated"):
        call(lp)
    assert sim.last_error() == 0
    sim.fail_next_allocs(1)
    call(op)
    sim.synchronize()
    same_bits(sim.d2h(op, (rows, n)).reshape(want.shape), want)
    sim.reset_counters()
    call(op)  # the size was not cached: it tries again, and now keeps its buffer
    assert sim.counters()["allocs"] == 1
    sim.reset_counters()
    call(lp)
    sim.synchronize()
    assert sim.counters()["allocs"] == 0
    same_bits(sim.d2h(lp, (rows, n)).reshape(want.shape), want)


@pytest.mark.parametrize("fn, prefix", [
    (lambda vx, xp, ip, op: vx.repetition_penalty_launch(xp, ip, op, 8, 2, 2.0), "repetition_penalty"),
    (lambda vx, xp, ip, op: vx.logit_penalties_launch(xp, ip, op, 8, 2, 2.0, 0.0, 0.0), "logit_penalties"),
])
def test_failed_launch_is_reported(vx, sim, buffers, fn, prefix):
    xp, ip, op = buffers(np.ones(8, F)), buffers(np.array([1, 2], I64)), buffers(nbytes=32)
    fn(vx, xp, ip, op)
    sim.synchronize()
    sim.fail_next_launches(1)
    with pytest.raises(RuntimeError, match=f"{prefix} kernel launch: "):
        fn(vx, xp, ip, op)
    sim.synchronize()
