"""argmax, topk and topp in their three layers, and the shared GPU selection machinery: key
order, the workspace, the cached selection graphs and the pinned argument ring."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import vxdev
from conftest import BUILD_DIR

NAN = np.float32(np.nan)
NEG_NAN = np.frombuffer(np.uint32(0xFFC00000).tobytes(), np.float32)[0]
INF = np.float32(np.inf)


def f32(values) -> np.ndarray:
    return np.asarray(values, dtype=np.float32)


def bits(a: np.ndarray) -> np.ndarray:
    return np.asarray(a, np.float32).view(np.uint32)


def gpu_order(x: np.ndarray) -> np.ndarray:
    """Descending by the selection key: IEEE total order on the bits, ties to the lower index."""
    b = bits(x).astype(np.uint64)
    ordered = np.where(b & 0x80000000, ~b & 0xFFFFFFFF, b | 0x80000000)
    return np.lexsort((np.arange(len(x)), -ordered.astype(np.int64)))


def topk_launch(vx, dev, buffers, x: np.ndarray, k: int, stream: int = 0):
    xp = buffers(x)
    vp = buffers(nbytes=4 * k)
    ip = buffers(nbytes=8 * k)
    vx.topk_launch(xp, vp, ip, len(x), k, stream)
    dev.synchronize()
    return dev.d2h(vp, (k,), np.float32), dev.d2h(ip, (k,), np.int64)


def topp_launch(vx, dev, buffers, x: np.ndarray, p: float):
    n = len(x)
    xp, vp, ip, cp = buffers(x), buffers(nbytes=4 * n), buffers(nbytes=8 * n), buffers(nbytes=4)
    vx.topp_select_launch(xp, vp, ip, n, p, cp)
    dev.synchronize()
    c = int(dev.d2h(cp, (1,), np.int32)[0])
    return dev.d2h(vp, (n,), np.float32)[:c], dev.d2h(ip, (n,), np.int64)[:c]


# ---- key order --------------------------------------------------------------------------------

SPECIALS = f32([1.0, -0.0, 0.0, -INF, INF, NAN, NEG_NAN, -1.0, 1.0, 3e-45, -3e-45, 0.0])


def test_gpu_key_order_and_exact_round_trip(vx, dev, buffers):
    """+0 above -0, ties to the lower index, +NaN above +inf, -NaN below -inf; values come
    back bit for bit (sign of zero, NaN payloads, subnormals)."""
    x = SPECIALS.copy()
    x[5] = np.frombuffer(np.uint32(0x7FC12345).tobytes(), np.float32)[0]  # a NaN with a payload
    vals, idxs = topk_launch(vx, dev, buffers, x, len(x))
    expect = gpu_order(x)
    assert idxs.tolist() == expect.tolist()
    assert bits(vals).tolist() == bits(x[expect]).tolist()
    assert idxs[0] == 5 and idxs[-1] == 6  # +NaN first, -NaN last


def from_bits(*words) -> np.ndarray:
    return np.array(words, np.uint32).view(np.float32)


# A signalling NaN, negative NaNs with and without payload, a positive NaN with payload.
ODD_NANS = from_bits(0x7F800001, 0xFFC00123, 0xFFFFFFFF, 0x7FC12345)


def nan_row(n: int) -> np.ndarray:
    x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    x[[0, n // 3, n // 2, n - 1]] = ODD_NANS
    x[[1, n - 2]] = [INF, -INF]
    return x


def topk_staged(vx, dev, buffers, x, k):
    return vx.topk(x, k)


def topp_staged(vx, dev, buffers, x, k):
    return vx.topp(x, 0.5)


def topp_launched(vx, dev, buffers, x, k):
    return topp_launch(vx, dev, buffers, x, 0.5)


# (form, n, k): k = n sorts in one kernel; k < n runs the radix rounds; k > 1024 the chunk
# sort, merges and decode. topp sorts the whole row, and a NaN first means the count is n.
NAN_FORMS = [
    (topk_staged, 12, 12), (topk_launch, 12, 12), (topk_staged, 3000, 5), (topk_launch, 3000, 5),
    (topk_staged, 3000, 1500), (topk_launch, 3000, 3000), (topp_staged, 12, 12), (topp_launched, 12, 12),
    (topp_staged, 3000, 3000), (topp_launched, 3000, 3000),
]


@pytest.mark.parametrize("form,n,k", NAN_FORMS, ids=lambda v: getattr(v, "__name__", str(v)))
def test_nan_payloads_come_back_bit_for_bit_in_key_order(vx, dev, buffers, form, n, k):
    """Arithmetic on a NaN would give the canonical NaN on a GPU (payload lost, a negative NaN
    moved above +inf); an unscaled value keeps its bits."""
    x = nan_row(n)
    vals, idxs = form(vx, dev, buffers, x, k)
    expect = gpu_order(x)[:k]
    assert idxs.tolist() == expect.tolist()
    assert bits(vals).tolist() == bits(x[expect]).tolist()
    assert set(idxs[:2].tolist()) == {0, n - 1} or k < 2  # the two positive NaNs lead


def test_cpu_order_takes_nan_only_as_lowest_free_index(vx, dev):
    vals, idxs = vx.topk_cpu(f32([1.0, NAN, 3.0]), 3)
    assert idxs.tolist() == [2, 0, 1]
    vals, idxs = vx.topk(f32([1.0, NAN, 3.0]), 3)
    assert idxs.tolist() == [1, 2, 0]


# ---- argmax ---------------------------------------------------------------------------------

ARGMAX_CASES = [
    # values, CPU answer, GPU answer
    ([1, 3, 3, 2], 1, 1),
    ([NAN, 1.0], 0, 0),
    ([1.0, NAN], 0, 1),
    ([-0.0, 0.0], 0, 1),
    ([-INF, -INF, -INF], 0, 0),
    ([NEG_NAN, -INF], 0, 1),
]


@pytest.mark.parametrize("values,cpu,gpu", ARGMAX_CASES)
def test_argmax_rules_per_layer(vx, dev, buffers, values, cpu, gpu):
    x = f32(values)
    assert vx.argmax_cpu(x) == cpu
    assert vx.argmax(x) == gpu
    out = buffers(nbytes=4)
    vx.argmax_launch(buffers(x), out, len(x))
    dev.synchronize()
    assert dev.d2h(out, (1,), np.int32)[0] == gpu
    rows = np.stack([x, x[::-1]])
    assert vx.argmax_batched_cpu(rows, 2, len(x)).tolist() == [cpu, vx.argmax_cpu(x[::-1].copy())]
    got = vx.argmax_batched(rows, 2, len(x))
    assert got.dtype == np.int64 and got[0] == gpu


def test_argmax_back_to_back_launches_reset_their_slots(vx, dev, buffers):
    out = buffers(nbytes=4)
    for x in (f32([5, 1, 2]), f32([0, 1, 9]), f32([-1, -2, -3])):
        vx.argmax_launch(buffers(x), out, 3)
        dev.synchronize()
        assert dev.d2h(out, (1,), np.int32)[0] == int(np.argmax(x))


def test_argmax_after_a_faulting_store(vx, sim, buffers):
    """The last block's store of the index faults; its slots must already be reset, or every
    later argmax counts its blocks from the old ticket and never stores."""
    x = np.random.default_rng(4).standard_normal(3000).astype(np.float32)
    x[2222] = 9.0
    xp = buffers(x)
    vx.argmax_launch(xp, 0, len(x))
    with pytest.raises(vxdev.CudaError):
        sim.synchronize()
    sim.clear_sticky_error()
    out = buffers(f32([-7.0]).view(np.int32))
    vx.argmax_launch(xp, out, len(x))
    sim.synchronize()
    assert sim.d2h(out, (1,), np.int32)[0] == 2222
    assert vx.argmax(x) == 2222


def test_argmax_many_blocks_in_every_block_order(vx, sim, buffers):
    rng = np.random.default_rng(1)
    x = rng.standard_normal(40000).astype(np.float32)
    x[31337] = 50.0
    x[39999] = 50.0  # ties go to the lower index
    rows = rng.standard_normal((3, 3000)).astype(np.float32)
    out, bout = buffers(nbytes=4), buffers(nbytes=24)
    for mode, seed in [(0, 0), (1, 0), (2, 7), (2, 8)]:
        sim.set_block_order(mode, seed)
        vx.argmax_launch(buffers(x), out, len(x))
        vx.argmax_batched_launch(buffers(rows), 3, 3000, bout)
        sim.synchronize()
        assert sim.d2h(out, (1,), np.int32)[0] == 31337
        assert sim.d2h(bout, (3,), np.int64).tolist() == np.argmax(rows, axis=1).tolist()
    sim.set_block_order(0)


def test_argmax_launch_is_one_kernel_without_host_sync(vx, sim, buffers):
    x = buffers(f32(np.arange(5000)))
    out = buffers(nbytes=4)
    vx.argmax_launch(x, out, 5000)  # warm: the workspace exists
    sim.reset_counters()
    vx.argmax_launch(x, out, 5000)
    c = sim.counters()
    assert c["launches"] == 1 and c["kernels"] == {"argmax_kernel": 1}
    assert c["host_syncs"] == 0 and c["allocs"] == 0 and c["memset_async"] == 0


def test_argmax_launch_with_no_elements_does_nothing(vx, sim, buffers):
    out = buffers(f32([7.0]).view(np.int32))
    sim.reset_counters()
    vx.argmax_launch(out, out, 0)
    vx.argmax_batched_launch(out, 0, 5, out)
    assert sim.counters()["launches"] == 0
    assert sim.d2h(out, (1,), np.float32)[0] == 7.0


def test_argmax_batched_of_no_rows_needs_no_device(vx):
    got = vx.argmax_batched(np.zeros((0, 4), np.float32), 0, 4)
    assert got.shape == (0,) and got.dtype == np.int64


# ---- topk -----------------------------------------------------------------------------------

@pytest.mark.parametrize("k", [1, 2, 1024, 1025, 2049, 4097, 5000])
def test_topk_matches_reference_with_duplicates(vx, dev, buffers, k):
    rng = np.random.default_rng(k)
    x = rng.integers(-40, 40, 5000).astype(np.float32) / 4  # many equal values
    ref_vals, ref_idxs = vx.topk_cpu(x, k)
    vals, idxs = vx.topk(x, k)
    assert idxs.tolist() == ref_idxs.tolist()
    assert vals.tolist() == ref_vals.tolist()
    lvals, lidxs = topk_launch(vx, dev, buffers, x, k)
    assert lidxs.tolist() == ref_idxs.tolist()
    assert lvals.tolist() == ref_vals.tolist()


def test_topk_1025_extends_topk_1024(vx, dev):
    x = np.random.default_rng(5).standard_normal(3000).astype(np.float32)
    v1024, i1024 = vx.topk(x, 1024)
    v1025, i1025 = vx.topk(x, 1025)
    assert i1025[:1024].tolist() == i1024.tolist()


def test_topk_of_equal_values_keeps_index_order(vx, dev):
    x = np.full(5000, 0.5, np.float32)
    for k in (1, 700, 1024, 3000, 5000):
        vals, idxs = vx.topk(x, k)
        assert idxs.tolist() == list(range(k))
        assert np.all(vals == 0.5)


def test_topk_row_beyond_clamped_grid(vx, dev, buffers):
    """More than 1024 blocks' worth of elements: every kernel walks with a grid-stride loop."""
    n = 1024 * 1024 + 4099
    x = np.random.default_rng(2).permutation(n).astype(np.float32)
    vals, idxs = topk_launch(vx, dev, buffers, x, 3000)
    assert vals.tolist() == list(np.arange(n - 1, n - 3001, -1, dtype=np.float32))
    assert np.array_equal(x[idxs], vals)


def test_topk_shuffled_block_order(vx, sim, buffers):
    x = np.random.default_rng(3).standard_normal(9000).astype(np.float32)
    ref = np.argsort(-x, kind="stable")
    for seed in (1, 2, 3):
        sim.set_block_order(2, seed)
        for k in (17, 1024, 2500):
            _, idxs = topk_launch(vx, sim, buffers, x, k)
            assert idxs.tolist() == ref[:k].tolist()
    sim.set_block_order(0)


# ---- topp -----------------------------------------------------------------------------------

TOPP_CASES = [
    ([0.1, 0.6, 0.3], 0.7, [1, 2]),
    ([0.1, 0.6, 0.3], 1.0, [1, 2, 0]),
    ([0.5, 0.25, 0.25], 0.75, [0, 1]),
    ([0.2, 0.2, 0.2], 1.0, [0, 1, 2]),  # sum below p: everything
    ([1.0], 0.5, [0]),
]


@pytest.mark.parametrize("probs,p,idxs", TOPP_CASES)
def test_topp_small_rows_all_layers(vx, dev, buffers, probs, p, idxs):
    x = f32(probs)
    for vals_, idxs_ in (vx.topp_cpu(x, p), vx.topp(x, p), topp_launch(vx, dev, buffers, x, p)):
        assert idxs_.tolist() == idxs
        assert vals_.tolist() == x[idxs].tolist()


@pytest.mark.parametrize("n", [700, 1024, 1025, 5000])
def test_topp_count_matches_reference_on_dyadic_data(vx, dev, n):
    """Dyadic values add exactly in any order, so the two-level GPU sum equals the CPU sum."""
    rng = np.random.default_rng(n)
    x = (rng.integers(1, 64, n) / 65536.0).astype(np.float32)
    x /= np.float32(2 ** np.ceil(np.log2(x.sum())))  # keep the total at most 1, still dyadic
    total = float(np.sum(x.astype(np.float64)))
    for p in (0.001, total / 3, total / 2, total * 0.999, total, 1.0):
        p32 = float(np.float32(p))
        if not 0 < p32 <= 1:
            continue
        ref_vals, ref_idxs = vx.topp_cpu(x, p32)
        vals, idxs = vx.topp(x, p32)
        assert len(idxs) == len(ref_idxs), (n, p)
        assert idxs.tolist() == ref_idxs.tolist()


def test_topp_of_empty_input(vx):
    for fn in (vx.topp_cpu, vx.topp):
        vals, idxs = fn(np.zeros(0, np.float32), 0.5)
        assert vals.shape == (0,) and idxs.shape == (0,) and idxs.dtype == np.int64


# ---- checks and messages ------------------------------------------------------------------------

ONE_D = f32([1, 2, 3])
TWO_D = f32([[1, 2], [3, 4]])

CHECKS = [
    # function, args, message
    ("argmax_cpu", (TWO_D,), "argmax expects 1-D input"),
    ("argmax_cpu", (f32([]),), "argmax of empty vector"),
    ("argmax", (TWO_D,), "argmax expects 1-D input"),
    ("argmax", (f32([]),), "argmax of empty input"),
    ("argmax_batched_cpu", (ONE_D, -1, 0), "argmax_batched expects 2-D input"),
    ("argmax_batched_cpu", (TWO_D, -1, 0), "rows must be >= 0"),
    ("argmax_batched_cpu", (TWO_D, 2, 0), "argmax of empty input"),
    ("argmax_batched_cpu", (TWO_D, 2, 3), "x shape must be [rows, n]"),
    ("argmax_batched", (ONE_D, 2, 2), "argmax_batched expects 2-D input"),
    ("argmax_batched", (TWO_D, -1, 2), "rows must be >= 0"),
    ("argmax_batched", (np.zeros((2, 0), np.float32), 2, 0), "argmax of empty input"),
    ("argmax_batched", (TWO_D, 1, 2), "x shape must be [rows, n]"),
    ("argmax_batched_launch", (0, -1, 0, 0), "rows must be >= 0"),
    ("argmax_batched_launch", (0, 1, 0, 0), "argmax of empty input"),
    ("topk_cpu", (TWO_D, 5), "topk expects 1-D input"),
    ("topk_cpu", (ONE_D, -1), "k must be in [0, n]"),
    ("topk_cpu", (ONE_D, 4), "k must be in [0, n]"),
    ("topk", (TWO_D, 5), "topk expects 1-D input"),
    ("topk", (ONE_D, 4), "k must be in [0, n]"),
    ("topk_launch", (0, 0, 0, 0, 0), "topk of empty input"),
    ("topk_launch", (0, 0, 0, 3, 0), "k must be within [1, n]"),
    ("topk_launch", (0, 0, 0, 3, 4), "k must be within [1, n]"),
    ("topp_cpu", (TWO_D, 0.0), "p must be in (0, 1]"),
    ("topp_cpu", (TWO_D, 0.5), "topp expects 1-D input"),
    ("topp", (TWO_D, 1.5), "p must be in (0, 1]"),
    ("topp", (TWO_D, 0.5), "topp expects 1-D input"),
    ("topp", (ONE_D, float("nan")), "p must be in (0, 1]"),
    ("topp", (ONE_D, 1e-50), "p must be in (0, 1]"),  # positive, but 0 in float32
    ("topp_cpu", (ONE_D, 1e-50), "p must be in (0, 1]"),
    ("topp_select_launch", (0, 0, 0, 0, 0.5, 0), "topp of empty input"),
    ("topp_select_launch", (0, 0, 0, 3, 0.0, 0), "p must be in (0, 1]"),
    ("topp_select_launch", (0, 0, 0, 3, 1e-50, 0), "p must be in (0, 1]"),
]


@pytest.mark.parametrize("name,args,message", CHECKS)
def test_argument_checks(vx, name, args, message):
    with pytest.raises(ValueError) as e:
        getattr(vx, name)(*args)
    assert str(e.value) == message


# 1e-50 is positive but 0 in float32; 1 + 2^-52 is above 1 but rounds to 1.0 in float32.
@pytest.mark.parametrize("p", [0.0, -0.0, 1.5, float("nan"), float("inf"), 1e-50, 1.0000000000000002], ids=repr)
@pytest.mark.parametrize("layer", ["topp_cpu", "topp", "topp_select_launch"])
def test_topp_refuses_p_outside_the_unit_interval_on_every_layer(vx, layer, p):
    args = (0, 0, 0, 3, p, 0) if layer == "topp_select_launch" else (ONE_D, p)
    with pytest.raises(ValueError) as e:
        getattr(vx, layer)(*args)
    assert str(e.value) == "p must be in (0, 1]"


def test_launch_forms_check_sizes_before_reading_addresses(vx):
    # A bad address would be an OverflowError; the size check comes first.
    with pytest.raises(ValueError, match="k must be within"):
        vx.topk_launch(-1, -1, -1, 3, 9)
    with pytest.raises(ValueError, match="p must be in"):
        vx.topp_select_launch(-1, -1, -1, 3, 2.0, -1)
    with pytest.raises(OverflowError):
        vx.topk_launch(-1, 0, 0, 3, 1)


BIG = (1 << 30) + 1


@pytest.mark.parametrize("call", [
    pytest.param(lambda vx: vx.topk_launch(0, 0, 0, BIG, BIG), id="topk-k-above-2^30"),
    pytest.param(lambda vx: vx.topk_launch(0, 0, 0, 2**31 - 1, BIG), id="topk-long-row"),
    pytest.param(lambda vx: vx.topp_select_launch(0, 0, 0, BIG, 0.5, 0), id="topp"),
])
def test_selections_above_2_30_are_refused_before_any_cuda_call(vx, runtime, call):
    """The sort's power of two would be 2^31, past its 32-bit size; no row is needed to see the
    refusal, since nothing is read."""
    if runtime is not None and runtime.simulated:
        runtime.reset_counters()
    with pytest.raises(ValueError, match=r"at most 2\^30"):
        call(vx)
    if runtime is not None and runtime.simulated:
        c = runtime.counters()
        assert c["launches"] == 0 and c["allocs"] == 0 and c["memcpy_async"] == 0


def test_topk_with_k_zero_needs_no_device(vx):
    vals, idxs = vx.topk(ONE_D, 0)
    assert vals.shape == (0,) and idxs.dtype == np.int64


# ---- workspace, graphs and the argument ring ----------------------------------------------------

def test_steady_state_topk_is_one_upload_one_record_one_graph_launch(vx, sim, buffers):
    x = np.random.default_rng(4).standard_normal(3000).astype(np.float32)
    xp, vp, ip = buffers(x), buffers(nbytes=4 * 40), buffers(nbytes=8 * 40)
    vx.topk_launch(xp, vp, ip, 3000, 40)  # warm
    for p in (0.3, 0.9):
        cp = buffers(nbytes=4)
        vx.topp_select_launch(xp, buffers(nbytes=4 * 3000), buffers(nbytes=8 * 3000), 3000, p, cp)
    sim.reset_counters()
    vx.topk_launch(xp, vp, ip, 3000, 40)
    c = sim.counters()
    assert c["memcpy_async"] == 1 and c["event_records"] == 1 and c["graph_launches"] == 1
    assert c["launches"] == 0 and c["allocs"] == 0 and c["host_syncs"] == 0
    assert c["captures"] == 0 and c["graph_instantiations"] == 0


ROUNDS = {"set_args_kernel": 1, "select_round_kernel": 8, "select_finalize_kernel": 1}
SORTED_IN_CHUNKS = {"emit_kernel": 1, "chunk_sort_kernel": 1, "merge_level_kernel": 1, "decode_kernel": 1}


@pytest.mark.parametrize("n, k, p, kernels", [
    (3000, 1024, 0.0, {**ROUNDS, "emit_finish_kernel": 1}),
    (3000, 1025, 0.0, {**ROUNDS, **SORTED_IN_CHUNKS}),
    (1024, 1024, 0.25, {**ROUNDS, "emit_finish_kernel": 1}),
    (1025, 1025, 0.25, {**ROUNDS, **SORTED_IN_CHUNKS, "topp_partial_kernel": 1, "topp_crossing_kernel": 1}),
], ids=["topk-1024", "topk-1025", "topp-1024", "topp-1025"])
def test_pipeline_kernels_by_selection_size(vx, sim, buffers, stream, n, k, p, kernels):
    """Up to 1024 values one kernel emits, sorts and counts; beyond, the chunk sort, one merge
    level and the decode, and the nucleus count in two kernels. Recorded into the caller's graph
    so that every launch shows, cached graph or not; the graph then replays to the right result."""
    x = (np.random.default_rng(k).integers(1, 64, n) / 65536).astype(np.float32)  # dyadic: sums exactly
    xp, vp, ip, cp = buffers(x), buffers(nbytes=4 * n), buffers(nbytes=8 * n), buffers(nbytes=4)

    def call(s):
        if p > 0:
            vx.topp_select_launch(xp, vp, ip, n, p, cp, s)
        else:
            vx.topk_launch(xp, vp, ip, n, k, s)

    call(0)  # the workspace must not grow during the capture
    sim.reset_counters()
    sim.begin_capture(stream, vxdev.CAPTURE_GLOBAL)
    call(stream)
    graph = sim.end_capture(stream)
    assert sim.counters()["kernels"] == kernels

    # The recorded arguments (p and the count's address among them) replay into cleared outputs.
    for ptr, nbytes in ((vp, 4 * n), (ip, 8 * n), (cp, 4)):
        sim.memset(ptr, 0, nbytes)
    sim.replay_once(graph, stream)
    _, want_idxs = vx.topp_cpu(x, p) if p > 0 else vx.topk_cpu(x, k)
    if p > 0:
        assert 1 < len(want_idxs) < n
        assert int(sim.d2h(cp, (1,), np.int32)[0]) == len(want_idxs)
    got = sim.d2h(ip, (len(want_idxs),), np.int64)
    assert got.tolist() == want_idxs.tolist()


def test_graph_is_reused_with_new_buffers_and_arguments(vx, sim, buffers):
    rng = np.random.default_rng(6)
    n, k = 1234, 77
    sim.reset_counters()
    for _ in range(3):
        x = rng.standard_normal(n).astype(np.float32)
        vals, idxs = topk_launch(vx, sim, buffers, x, k)
        assert idxs.tolist() == np.argsort(-x, kind="stable")[:k].tolist()
    c = sim.counters()
    assert c["captures"] <= 1 and c["graph_instantiations"] == c["captures"]
    assert c["graph_launches"] == 3


def test_topp_flag_is_part_of_the_graph_key(vx, sim, buffers):
    n = 1111
    x = np.random.default_rng(8).random(n).astype(np.float32)
    x /= x.sum()
    topk_launch(vx, sim, buffers, x, n)
    sim.reset_counters()
    vals, idxs = topp_launch(vx, sim, buffers, x, 0.5)
    assert sim.counters()["captures"] == 1  # not the p = 0 graph of the same n and k
    ref_vals, ref_idxs = vx.topp_cpu(x, 0.5)
    assert idxs.tolist() == ref_idxs.tolist()
    sim.reset_counters()
    vals, idxs = topp_launch(vx, sim, buffers, x, 0.9)
    assert sim.counters()["captures"] == 0
    assert idxs.tolist() == vx.topp_cpu(x, 0.9)[1].tolist()  # the graph reads p from the record


def test_sixty_fifth_shape_clears_the_cache(vx, sim, buffers):
    rng = np.random.default_rng(9)
    rows = {n: rng.standard_normal(n).astype(np.float32) for n in range(3, 3 + 66)}
    for n, x in rows.items():
        topk_launch(vx, sim, buffers, x, 2)
    # Sixty-six new shapes cannot all fit: the cache was emptied after the first of them went
    # in, so it is captured again, and still right.
    for n in (3, 4, 68):
        sim.reset_counters()
        vals, idxs = topk_launch(vx, sim, buffers, rows[n], 2)
        assert idxs.tolist() == np.argsort(-rows[n], kind="stable")[:2].tolist()
        if n == 3:
            assert sim.counters()["captures"] == 1
    sim.reset_counters()
    topk_launch(vx, sim, buffers, rows[68], 2)
    assert sim.counters()["captures"] == 0  # a recent shape is still cached


def test_call_on_a_capturing_stream_records_into_the_callers_graph(vx, sim, buffers, stream):
    n, k = 2000, 30
    x = np.random.default_rng(10).standard_normal(n).astype(np.float32)
    xp, vp, ip = buffers(x), buffers(nbytes=4 * k), buffers(nbytes=8 * k)
    vx.topk_launch(xp, vp, ip, n, k)  # the workspace must not grow during the capture
    sim.reset_counters()
    sim.begin_capture(stream, vxdev.CAPTURE_GLOBAL)
    vx.topk_launch(xp, vp, ip, n, k, stream)
    graph = sim.end_capture(stream)
    c = sim.counters()
    assert c["captures"] == 1 and c["memcpy_async"] == 0 and c["kernel_runs"] == 0
    sim.memset(vp, 0, 4 * k)
    exec_ = sim.graph_instantiate(graph)
    sim.graph_launch(exec_, stream)
    sim.stream_synchronize(stream)
    assert sim.d2h(ip, (k,), np.int64).tolist() == np.argsort(-x, kind="stable")[:k].tolist()
    sim.graph_exec_destroy(exec_)
    sim.graph_destroy(graph)
    sim.reset_counters()
    vx.topk_launch(xp, vp, ip, n, k)
    assert sim.counters()["captures"] == 0  # the cached graph was left alone


def test_recording_while_another_thread_works_on_stream_zero(vx, probe, dev, buffers):
    """Work on the legacy stream waits for every blocking stream, so it would invalidate the
    capture of a selection graph on a blocking private stream."""
    scratch = buffers(nbytes=4096)
    result = []
    worker = threading.Thread(target=lambda: result.append(probe.legacy_memsets(scratch, 4096, 60.0)))
    worker.start()
    try:
        for n in range(100, 400):  # every call a new shape, so every call records its graph
            x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
            vals, idxs = vx.topk(x, 3)
            assert idxs.tolist() == np.argsort(-x, kind="stable")[:3].tolist()
    finally:
        probe.stop_legacy_memsets()
        worker.join()
    made, refused = result[0]
    assert made > 0 and refused == 0


@pytest.mark.parametrize("mode, waits", [("immediate", 0), ("async", 1)])
def test_thirty_three_uploads_wrap_the_ring(vx, sim, buffers, mode, waits):
    """The 33rd upload reuses the first one's slot and waits only while that copy is queued."""
    x = f32(np.arange(64))
    xp, vp, ip = buffers(x), buffers(nbytes=4 * 3), buffers(nbytes=8 * 3)
    vx.topk_launch(xp, vp, ip, 64, 3)
    sim.synchronize()  # every slot's last copy has run
    with sim.streams(mode):
        sim.reset_counters()
        for _ in range(33):
            vx.topk_launch(xp, vp, ip, 64, 3)
        c = sim.counters()
        assert c["memcpy_async"] == 33 and c["event_records"] == 33
        assert c["event_syncs"] == waits
        sim.synchronize()
    assert sim.d2h(ip, (3,), np.int64).tolist() == [63, 62, 61]


RING_SET_UP = """
import json, sys
sys.path[:0] = sys.argv[1:3]
import numpy as np, vxdev, _vardomix as vx
sim = vxdev.open_device("sim")
x = np.random.default_rng(1).permutation(50).astype(np.float32)
xp, vp, ip = sim.upload(x), sim.malloc(4 * 3), sim.malloc(8 * 3)
said = []
for inject in (lambda: sim.fail_allocs_after(1, 1), lambda: sim.fail_next_event_creates(1), lambda: None):
    inject()  # the workspace is allocated first, then the ring's pinned slots and its events
    try:
        vx.topk_launch(xp, vp, ip, 50, 3)
        sim.synchronize()
        said.append(sim.d2h(ip, (3,), np.int64).tolist() == np.argsort(-x)[:3].tolist())
    except RuntimeError as e:
        said.append(str(e))
    said.append(sim.last_error())
print(json.dumps(said), end="")
"""


def test_a_ring_that_fails_to_set_up_is_set_up_by_the_next_upload(sim):
    """In a fresh process: the pinned slots fail, then an event; each failure is reported and
    leaves no error behind, and the third call sets the ring up and selects."""
    run = subprocess.run([sys.executable, "-c", RING_SET_UP, str(Path(__file__).parent), str(BUILD_DIR)],
                         capture_output=True, text=True, timeout=vxdev.HANG_SECONDS)
    assert run.returncode == 0, run.stderr
    said = json.loads(run.stdout)
    assert said[0].startswith("pinned arg ring alloc failed: ") and said[1] == 0
    assert said[2:] == ["arg ring event create failed", 0, True, 0]


def test_ring_slots_are_not_rewritten_before_their_copies_run(vx, sim, buffers):
    """More selections queued than the ring has slots, none waited for: each still reads its own
    arguments, so each writes its own outputs."""
    rng = np.random.default_rng(14)
    calls = []
    for _ in range(40):
        x = rng.permutation(64).astype(np.float32)
        calls.append((x, buffers(x), buffers(nbytes=4 * 3), buffers(nbytes=8 * 3)))
    vx.topk_launch(calls[0][1], calls[0][2], calls[0][3], 64, 3)  # the graph is cached
    sim.synchronize()
    with sim.streams("async"):
        sim.reset_counters()
        for _, xp, vp, ip in calls:
            vx.topk_launch(xp, vp, ip, 64, 3)
        assert sim.counters()["event_syncs"] == 8  # one wait per reused slot, nothing else
        sim.synchronize()
    for x, _, vp, ip in calls:
        assert sim.d2h(ip, (3,), np.int64).tolist() == gpu_order(x)[:3].tolist()


FIRST_ACQUISITION = """
import json, sys
sys.path[:0] = sys.argv[1:3]
import numpy as np, vxdev, _vardomix as vx
sim = vxdev.open_device("sim")
x, out = sim.upload(np.array([1.0, 5.0, 2.0], np.float32)), sim.malloc(4)
seen = []
for _ in range(2):
    sim.reset_counters()
    vx.argmax_launch(x, out, 3)
    sim.synchronize()
    c = sim.counters()
    seen.append([c["allocs"], c["alloc_bytes"], c["memset_sync"], int(sim.d2h(out, (1,), np.int32)[0])])
print(json.dumps(seen), end="")
"""


def test_first_workspace_is_the_bare_zeroed_header(sim):
    """In a fresh process, argmax (request 0) makes the workspace: 273 words, zero-filled; its
    slots must be 0 for the right answer. The second call finds it and allocates nothing."""
    run = subprocess.run([sys.executable, "-c", FIRST_ACQUISITION, str(Path(__file__).parent), str(BUILD_DIR)],
                         capture_output=True, text=True, timeout=vxdev.HANG_SECONDS)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "[[1, 2184, 1, 1], [0, 0, 0, 1]]"


def test_workspace_grows_only_for_larger_requests(vx, sim, buffers):
    # Larger than any other test's request, so the growth happens here whatever ran before.
    n = (1 << 19) + 1
    x = np.random.default_rng(11).standard_normal(n).astype(np.float32)
    order = np.argsort(-x, kind="stable")
    xp, vp, ip = buffers(x), buffers(nbytes=4 * n), buffers(nbytes=8 * n)
    k = (1 << 18) + 1
    vx.topk_launch(xp, vp, ip, n, k)
    sim.reset_counters()
    vx.topk_launch(xp, vp, ip, n, k)
    vx.topk_launch(xp, vp, ip, n, 100)
    vx.argmax_launch(xp, ip, n)
    assert sim.counters()["allocs"] == 0  # requests that fit reuse the buffer

    # A failed growth reports the allocation error and keeps the old buffer usable.
    sim.fail_next_allocs(1)
    with pytest.raises(RuntimeError, match=r"^selection workspace alloc failed: "):
        vx.topk_launch(xp, vp, ip, n, n)
    sim.fail_next_allocs(0)
    assert sim.last_error() == 0
    vx.topk_launch(xp, vp, ip, n, 500)
    sim.synchronize()
    assert sim.d2h(ip, (500,), np.int64).tolist() == order[:500].tolist()

    # Growth: one new zeroed buffer replaces the old one, which is freed.
    sim.reset_counters()
    vx.topk_launch(xp, vp, ip, n, n)
    c = sim.counters()
    sim.synchronize()
    assert c["allocs"] == 1 and c["frees"] == 1 and c["memset_sync"] == 1
    assert c["device_syncs"] >= 1  # the fill is complete before any stream can use the buffer
    assert sim.d2h(ip, (n,), np.int64).tolist() == order.tolist()
    out = buffers(nbytes=4)
    vx.argmax_launch(xp, out, n)  # relies on the zeroed argmax slots of the new buffer
    sim.synchronize()
    assert sim.d2h(out, (1,), np.int32)[0] == int(order[0])


# (n, k, p, launches that go through first, label): the pipeline's launches in order are the
# eight rounds, the finalize, then the emit+finish, or the emit, chunk sort, merge level(s),
# decode and the two nucleus-count kernels. Each row has a shape of its own, so it captures.
FAILED_LAUNCHES = [
    (777, 5, 0.0, 0, "selection round launch"),
    (1777, 5, 0.0, 8, "selection round launch"),
    (1778, 1000, 0.0, 9, "selection emit+finish launch"),
    (1779, 1025, 0.0, 9, "selection chunk sort launch"),
    (1780, 1025, 0.0, 10, "selection chunk sort launch"),
    (1781, 1025, 0.0, 11, "selection merge launch"),
    (1782, 1025, 0.0, 12, "selection decode launch"),
    (1783, 1783, 0.5, 13, "selection nucleus count launch"),
    (1784, 1784, 0.5, 14, "selection nucleus count launch"),
]


@pytest.mark.parametrize("n, k, p, skip, label", FAILED_LAUNCHES, ids=lambda v: str(v))
def test_a_capture_that_fails_leaves_the_next_capture_possible(vx, sim, buffers, n, k, p, skip, label):
    """A launch refused while the pipeline is being captured is reported with its group's label
    and ends that capture, so the same shape captures cleanly on the next call."""
    x = np.random.default_rng(n).random(n).astype(np.float32) / n
    xp, vp, ip, cp = buffers(x), buffers(nbytes=4 * n), buffers(nbytes=8 * n), buffers(nbytes=4)

    def call():
        if p > 0:
            vx.topp_select_launch(xp, vp, ip, n, p, cp)
        else:
            vx.topk_launch(xp, vp, ip, n, k)

    sim.fail_launches_after(skip, 1)
    with pytest.raises(RuntimeError, match=f"^{re.escape(label)}: "):
        call()
    sim.fail_next_launches(0)
    assert sim.last_error() == 0
    sim.reset_counters()
    call()
    sim.synchronize()
    assert sim.counters()["captures"] == 1
    assert sim.d2h(ip, (k,), np.int64).tolist() == np.argsort(-x, kind="stable")[:k].tolist()
    if p > 0:
        assert int(sim.d2h(cp, (1,), np.int32)[0]) == len(vx.topp_cpu(x, p)[1])
