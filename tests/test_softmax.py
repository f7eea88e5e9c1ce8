"""Softmax in its layers: the register kernel (up to 8192 columns) and the online kernel
(beyond), the CPU reference, special values in every layer and both kernels, bfloat16, the
checks, and the tuner's softmax candidate ranges."""

from __future__ import annotations

import math
import re

import numpy as np
import pytest

from rowwise import (BF16, CANDIDATES, F32, SHIFT, Launcher, after_room, fresh_rows, launched_blocks,
                     rows_of, tuning_blocks)

COLS = [1, 3, 129, 1025, 8192, 8193]
INF = math.inf
NAN = math.nan


@pytest.fixture
def launcher(vx, dev, buffers) -> Launcher:
    return Launcher(vx, dev, buffers)


def softmax_exact(x: np.ndarray) -> np.ndarray:
    x = x.astype(np.float64)
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def logits(rows: int, cols: int, seed: int = 0) -> np.ndarray:
    return (np.random.default_rng(seed).standard_normal((rows, cols)) * 4).astype(F32)


@pytest.mark.parametrize("cols", COLS)
def test_cpu_and_device_against_the_exact_softmax(vx, runtime, cols):
    x = logits(2, cols, cols)
    want = softmax_exact(x)
    cpu = vx.softmax_cpu(x)
    np.testing.assert_allclose(cpu, want, rtol=2e-6 * math.log2(cols + 1) + 1e-6, atol=1e-12)
    if runtime is None:
        return
    got = vx.softmax(x)
    # Approximate exponentials and tree-ordered sums on the device.
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=1e-12)
    np.testing.assert_allclose(got.sum(axis=1), 1.0, rtol=2e-6 * math.sqrt(cols) + 1e-6)


def test_a_row_at_the_register_limit_and_one_past_it_agree(vx, dev):
    """8193 columns whose last is -inf is the 8192-column row: online against register kernel."""
    x = logits(2, 8193, 5)
    x[:, -1] = -INF
    online, register = vx.softmax(x), vx.softmax(x[:, :8192])
    assert (online[:, -1] == 0).all()
    np.testing.assert_allclose(online[:, :8192], register, rtol=2e-5, atol=1e-12)


def special_row(case: str, cols: int) -> np.ndarray:
    row = logits(1, cols, 9)[0]
    if case == "-inf mixed":
        row[::3] = -INF
    elif case == "few finite first":  # most threads of the block see only -inf
        row[10:] = -INF
    elif case == "few finite last":  # threads see -inf before their finite values
        row[:-10] = -INF
    elif case == "all -inf":
        row[:] = -INF
    elif case == "+inf":
        row[cols // 2] = INF
    elif case == "nan first":  # before any finite value of its thread
        row[0] = NAN
    elif case == "nan after -inf":
        row[:2] = [-INF, NAN] if cols > 1 else [NAN]
    elif case == "nan last":
        row[-1] = NAN
    return row


SPECIAL = ["-inf mixed", "few finite first", "few finite last", "all -inf", "+inf", "nan first",
           "nan after -inf", "nan last"]


@pytest.mark.parametrize("case", SPECIAL)
@pytest.mark.parametrize("cols", [129, 8192, 8193])
def test_special_values_in_every_layer(vx, dev, launcher, case, cols):
    x = np.stack([special_row(case, cols), logits(1, cols, 10)[0]])
    layers = {"cpu": vx.softmax_cpu(x), "staged": vx.softmax(x), "launch": launcher.softmax(x),
              "bf16": launcher.softmax(x.astype(BF16), bf16=True).astype(F32)}
    finite = np.isfinite(x[0])
    for layer, got in layers.items():
        xin = x.astype(BF16).astype(F32) if layer == "bf16" else x
        tol = dict(rtol=2**-8, atol=1e-9) if layer == "bf16" else dict(rtol=2e-5, atol=1e-12)
        # The other row is untouched by its neighbour.
        np.testing.assert_allclose(got[1], softmax_exact(xin[1:])[0], **tol, err_msg=layer)
        if case in ("all -inf", "+inf") or case.startswith("nan"):
            assert np.isnan(got[0]).all(), layer
            continue
        assert (got[0][~finite] == 0).all(), layer
        np.testing.assert_allclose(got[0][finite], softmax_exact(xin[:1, finite])[0], **tol,
                                   err_msg=layer)


def test_bf16_is_the_float_softmax_rounded_once(vx, dev, launcher):
    x = logits(3, 1025, 11).astype(BF16)
    got = launcher.softmax(x, bf16=True)
    assert got.dtype == BF16
    want = softmax_exact(x.astype(F32))
    assert (np.abs(got.astype(np.float64) - want) <= want * (2.0**-8 + 2e-5)).all()


def test_one_row_keeps_its_shape(vx, dev):
    x = logits(1, 40, 12)[0]
    for got in (vx.softmax(x), vx.softmax_cpu(x)):
        assert got.shape == (40,)
        np.testing.assert_allclose(got, softmax_exact(x[None])[0], rtol=2e-5)


def test_in_place_equals_out_of_place_once_tuned(vx, dev, buffers):
    for cols in (1025, 8193):
        x = logits(3, cols, 13)
        want = vx.softmax(x)
        d_x = buffers(x)
        vx.softmax_launch(d_x, d_x, 3, cols)
        dev.synchronize()
        np.testing.assert_array_equal(dev.d2h(d_x, x.shape), want)


@pytest.mark.parametrize("fn", ["softmax_cpu", "softmax"])
def test_checks(vx, runtime, fn):
    with pytest.raises(ValueError, match=r"^expected a 1-D or 2-D array$"):
        getattr(vx, fn)(np.ones((2, 2, 2), F32))


def test_empty_rows(vx, runtime):
    with pytest.raises(ValueError, match=r"^rows must be >= 0 and cols must be > 0$"):
        vx.softmax_cpu(np.ones((2, 0), F32))
    assert vx.softmax_cpu(np.ones((0, 3), F32)).shape == (0, 3)
    simulated = runtime is not None and runtime.simulated
    if simulated:
        runtime.reset_counters()
    for shape in ((0,), (2, 0), (0, 3)):
        out = vx.softmax(np.ones(shape, F32))
        assert out.shape == shape and out.dtype == F32
    if simulated:
        c = runtime.counters()
        assert (c["allocs"], c["launches"], c["host_syncs"]) == (0, 0, 0)


# -- block sizes -------------------------------------------------------------------------------------

RANGES = [
    # cols, candidates the tuner tries
    (32, [128, 256, 512]),
    (4096, [128, 256, 512]),
    (4097, [256, 512]),
    (8192, [256, 512]),
    (8193, CANDIDATES),
]


def run_softmax_launch(vx, dev, buffers, x: np.ndarray, bf16: bool = False) -> np.ndarray:
    rows, cols = x.shape
    dt = BF16 if bf16 else F32
    d_x, d_out = buffers(x.astype(dt)), buffers(nbytes=x.size * np.dtype(dt).itemsize)
    (vx.softmax_launch_bf16 if bf16 else vx.softmax_launch)(d_x, d_out, rows, cols)
    return d_out


def kernel_of(cols: int) -> str:
    return "softmax_online_kernel" if cols > 8192 else "softmax_reg_kernel"


# The bfloat16 label shares the ranges; two widths show it.
RANGE_CASES = [(c, k, False) for c, k in RANGES] + [(c, k, True) for c, k in RANGES[2::2]]


@pytest.mark.parametrize("cols, candidates, bf16", RANGE_CASES)
def test_candidate_ranges_keep_the_register_kernel_valid(vx, sim, buffers, cols, candidates, bf16):
    x = rows_of(fresh_rows("softmax", bf16, cols), cols)
    sim.set_fixed_event_step(0.25)
    run_softmax_launch(vx, sim, buffers, x, bf16)
    c = sim.counters()
    assert launched_blocks(c, kernel_of(cols)) == tuning_blocks(candidates, candidates[0])
    assert c["launches"] == 11 * len(candidates) + 1


@pytest.mark.parametrize("cols, candidates", RANGES[2:])
def test_every_candidate_block_gives_the_same_rows(vx, sim, buffers, cols, candidates):
    """Failing the first warm-up of the k smaller candidates makes candidate k win the tie."""
    sim.set_fixed_event_step(0.25)
    want = vx.softmax_cpu(rows_of(1, cols))[0]
    for k, block in enumerate(candidates):
        x = rows_of(fresh_rows("softmax", False, cols), cols)
        sim.fail_next_launches(k)
        sim.reset_counters()
        d_out = run_softmax_launch(vx, sim, buffers, x)
        assert launched_blocks(sim.counters(), kernel_of(cols))[-1] == block
        sim.synchronize()
        got = sim.d2h(d_out, x.shape)
        np.testing.assert_allclose(got[0], want, rtol=2e-5, atol=1e-12, err_msg=f"block {block}")
        np.testing.assert_array_equal(got, np.broadcast_to(got[0], got.shape))


# One row, so that a single launch is right with out starting SHIFT elements before x and
# covering its head, at a width no other test uses, so that the call is a miss; both kernels.
# The bfloat16 width stays below 2 * SHIFT, where an extent taken in elements instead of bytes
# would stop short of x.
OVERLAPS = [
    # bf16, cols, candidates
    (False, 2067, [128, 256, 512]),
    (True, 1905, [128, 256, 512]),
    (False, 8195, CANDIDATES),
]


@pytest.mark.parametrize("bf16, cols, candidates", OVERLAPS)
def test_a_miss_with_out_over_x_computes_from_x_as_it_was(vx, sim, buffers, bf16, cols, candidates):
    """The trials of a miss write into scratch whenever out shares a byte with x, so they leave
    x alone and the real launch reads it as the caller left it."""
    dt = BF16 if bf16 else F32
    x = logits(1, cols, cols).astype(dt)
    d_x = after_room(sim, buffers, x)
    d_out = d_x - SHIFT * x.itemsize
    sim.reset_counters()
    (vx.softmax_launch_bf16 if bf16 else vx.softmax_launch)(d_x, d_out, 1, cols)
    c = sim.counters()
    assert c["launches"] == 11 * len(candidates) + 1, "not a miss: another test has tuned this shape"
    assert (c["allocs"], c["frees"]) == (1, 1)  # the scratch of the trials
    sim.synchronize()
    got = sim.d2h(d_out, x.shape, dt).astype(F32)
    want = vx.softmax_cpu(x.astype(F32))
    if bf16:
        assert (np.abs(got - want) <= want * 2.0**-8 + 1e-9).all()
    else:
        np.testing.assert_allclose(got, want, rtol=2e-5, atol=1e-9)
