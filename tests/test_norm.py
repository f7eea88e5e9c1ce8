"""RMSNorm and LayerNorm in their layers, and the block-size autotuner that every row-wise
host entry goes through: the CPU references' rounding, the device against them at every
width, the residual's three spellings of "none", constant and zero rows, bfloat16, the
argument checks, and the tuner's candidates, ties, failures, cache and capture rule."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vxdev
from rowwise import (BF16, CANDIDATES, F32, SHIFT, Launcher, after_room, fresh_rows,
                     fresh_rows_for_all, launched_blocks, rows_of, tuning_blocks)

EPS = F32(1e-6)
COLS = [1, 3, 129, 1025, 8192, 8193]


@pytest.fixture
def launcher(vx, dev, buffers) -> Launcher:
    return Launcher(vx, dev, buffers)


def matrix(rows: int, cols: int, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal((rows, cols)).astype(F32)


def vector(cols: int, seed: int) -> np.ndarray:
    return (np.random.default_rng(seed).standard_normal(cols) * 0.5 + 1).astype(F32)


# -- the references' rounding, written out in numpy float32 ---------------------------------------

def last_sum(v: np.ndarray) -> np.ndarray:
    """Sequential float32 sums along the rows, as an index-order loop rounds them."""
    return np.add.accumulate(v, axis=1, dtype=F32)[:, -1]


def reversed_sum(v: np.ndarray) -> np.ndarray:
    """The same sums from the last column to the first: another order."""
    return last_sum(v[:, ::-1])


def rmsnorm_f32(x, w, eps=EPS, residual=None, total=last_sum):
    v = x + (residual if residual is not None else F32(0))
    ms = total(v * v) / F32(x.shape[1]) + F32(eps)
    inv = F32(1) / np.sqrt(ms)
    return (v * inv[:, None]) * w


def layernorm_f32(x, w, b, eps=EPS, total=last_sum):
    n = F32(x.shape[1])
    mean = (total(x) / n)[:, None]
    d = x - mean
    inv = (F32(1) / np.sqrt(total(d * d) / n + F32(eps)))[:, None]
    return ((x - mean) * inv) * w + b


def rmsnorm_exact(x, w, eps=EPS, residual=None):
    v = x.astype(np.float64) + (0 if residual is None else residual)
    return v / np.sqrt((v * v).mean(axis=1, keepdims=True) + float(eps)) * w


def layernorm_exact(x, w, b, eps=EPS):
    x = x.astype(np.float64)
    d = x - x.mean(axis=1, keepdims=True)
    return d / np.sqrt((d * d).mean(axis=1, keepdims=True) + float(eps)) * w + b


@pytest.mark.parametrize("cols", COLS)
def test_cpu_references_round_in_index_order(vx, cols):
    x = matrix(3, cols) * F32(3) + F32(1.5)  # a mean that a one-pass variance would cancel
    w, b, r = vector(cols, 1), vector(cols, 2), matrix(3, cols, 3)
    np.testing.assert_array_equal(vx.rmsnorm_cpu(x, w), rmsnorm_f32(x, w))
    np.testing.assert_array_equal(vx.rmsnorm_cpu(x, w, r, 0.25), rmsnorm_f32(x, w, 0.25, r))
    np.testing.assert_array_equal(vx.layernorm_cpu(x, w, b), layernorm_f32(x, w, b))
    np.testing.assert_allclose(vx.rmsnorm_cpu(x, w, r), rmsnorm_exact(x, w, residual=r),
                               rtol=2e-5, atol=1e-6)
    np.testing.assert_allclose(vx.layernorm_cpu(x, w, b), layernorm_exact(x, w, b),
                               rtol=2e-5, atol=2e-5)


def order_trap(rows: int, cols: int, tiny: float) -> np.ndarray:
    """Every other row leads with 2^e and continues with 2^e * tiny, a term at most half an ulp
    of the lead: in index order each addition leaves the sum at the lead, in any other order
    the small terms add up first and show. The other rows are random, and e differs from row
    to row, so a sum that took another row's values shows too."""
    x = matrix(rows, cols, seed=rows * 7919 + cols)
    lead = np.exp2(np.arange(rows) % 5).astype(F32)[::2, None]
    x[::2] = lead * F32(tiny)
    x[::2, 0] = lead[:, 0]
    return x


def same_bits(got: np.ndarray, want: np.ndarray) -> None:
    """Equal bit for bit where a number is expected (so -0 and +0 differ), NaN where NaN is."""
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(np.where(np.isnan(got), 0, got).view(np.uint32),
                                  np.where(np.isnan(want), 0, want).view(np.uint32))


# Row counts around the sixteen rows summed together (one, a partial block, one and two blocks
# and a partial one), widths below, at and beyond four columns.
@pytest.mark.parametrize("rows, cols", [(1, 1), (1, 1030), (3, 2), (5, 7), (16, 129), (37, 1030),
                                        (40, 3)])
def test_cpu_sums_keep_index_order_in_every_row(vx, rows, cols):
    w, b = vector(cols, 1), vector(cols, 2)
    # The squares of the small terms are 2^-24 of the lead's square.
    x = order_trap(rows, cols, 2.0 ** -12)
    r = matrix(rows, cols, 5)
    r[::2] = F32(0.5) * x[::2]  # v = x/2 + x/2 = x exactly, keeping the trap
    x_half = np.where(np.arange(rows)[:, None] % 2 == 0, F32(0.5) * x, x)
    same_bits(vx.rmsnorm_cpu(x, w), rmsnorm_f32(x, w))
    same_bits(vx.rmsnorm_cpu(x_half, w, r), rmsnorm_f32(x_half, w, residual=r))
    xl = order_trap(rows, cols, 2.0 ** -24)
    same_bits(vx.layernorm_cpu(xl, w, b), layernorm_f32(xl, w, b))
    if cols > 2:  # the trap is armed: the other order gives other results
        assert not np.array_equal(rmsnorm_f32(x, w), rmsnorm_f32(x, w, total=reversed_sum))
        assert not np.array_equal(layernorm_f32(xl, w, b),
                                  layernorm_f32(xl, w, b, total=reversed_sum))


# The first two values of a special row: NaN, infinities, zeros, -0, squares that overflow,
# subnormals.
SPECIAL_HEADS = [[np.nan, 1.0], [np.inf, 1.0], [1.0, -np.inf], [0.0, 0.0], [-0.0, 2.0],
                 [3e38, 3e38], [1e-45, -3e-42]]


@pytest.mark.parametrize("eps", [1e-6, 0.0])
def test_cpu_special_rows_stay_in_their_rows(vx, eps):
    """Special rows between ordinary ones, in several lane positions of a block: what a NaN,
    an infinity, a zero or an overflowing square does stays in its row, and a -0 input comes
    out as the sequential formula's +0 without a residual."""
    x = matrix(19, 9, 11)
    for k in range(0, len(x), 2):
        x[k, :2] = SPECIAL_HEADS[k // 2 % len(SPECIAL_HEADS)]
    w, b, r = vector(9, 1) * F32(-1), vector(9, 2), matrix(19, 9, 12)
    with np.errstate(all="ignore"):
        same_bits(vx.rmsnorm_cpu(x, w, None, eps), rmsnorm_f32(x, w, F32(eps)))
        same_bits(vx.rmsnorm_cpu(x, w, r, eps), rmsnorm_f32(x, w, F32(eps), r))
        same_bits(vx.layernorm_cpu(x, w, b, eps), layernorm_f32(x, w, b, F32(eps)))


# -- the function table's signatures ------------------------------------------------------------

A = "numpy.typing.NDArray[numpy.float32]"
I = "typing.SupportsInt | typing.SupportsIndex"  # noqa: E741
R = "typing.SupportsFloat | typing.SupportsIndex"
EPS_DEFAULT = f"eps: {R} = 9.999999974752427e-07"
RMS_LAUNCH = f"(x: int, weight: int, residual: object, out: int, rows: {I}, cols: {I}, eps: {R}, stream: {I} = 0) -> None"
LN_LAUNCH = f"(x: int, weight: int, bias: int, out: int, rows: {I}, cols: {I}, eps: {R}, stream: {I} = 0) -> None"
SM_LAUNCH = f"(in: int, out: int, rows: {I}, cols: {I}, stream: {I} = 0) -> None"
SIGNATURES = {
    "rmsnorm_launch_bf16": RMS_LAUNCH,
    "layernorm_launch_bf16": LN_LAUNCH,
    "softmax_launch_bf16": SM_LAUNCH,
    "rmsnorm_cpu": f"(x: {A}, weight: {A}, residual: object = None, {EPS_DEFAULT}) -> {A}",
    "rmsnorm": f"(x: {A}, weight: {A}, residual: object = None, {EPS_DEFAULT}) -> {A}",
    "rmsnorm_launch": RMS_LAUNCH,
    "layernorm_cpu": f"(x: {A}, weight: {A}, bias: {A}, {EPS_DEFAULT}) -> {A}",
    "layernorm": f"(x: {A}, weight: {A}, bias: {A}, {EPS_DEFAULT}) -> {A}",
    "layernorm_launch": LN_LAUNCH,
    "softmax_cpu": f"(x: {A}) -> {A}",
    "softmax": f"(x: {A}) -> {A}",
    "softmax_launch": SM_LAUNCH,
}


def test_signatures_follow_the_function_table(vx):
    names = [n for n in vars(vx) if n in SIGNATURES]
    assert names == list(SIGNATURES), "registration order"
    for name, signature in SIGNATURES.items():
        assert getattr(vx, name).__doc__.splitlines()[0] == name + signature


def test_defaults_are_none_and_single_precision_eps(vx):
    x, w = matrix(2, 5), vector(5, 1)
    np.testing.assert_array_equal(vx.rmsnorm_cpu(x, w), vx.rmsnorm_cpu(x, w, None, float(EPS)))
    np.testing.assert_array_equal(vx.rmsnorm_cpu(x, w), rmsnorm_f32(x, w, EPS))
    assert not np.array_equal(vx.rmsnorm_cpu(x * F32(1e-4), w),
                              vx.rmsnorm_cpu(x * F32(1e-4), w, None, 0.0))


# -- argument checks (before any CUDA call, so they run without a device too) ---------------------

ONES4 = np.ones(4, F32)
ARG_CASES = [
    # function, x shape, weight shape, bias shape, residual shape, message
    ("rmsnorm", (2, 2, 4), (4,), None, None, "expected a 1-D or 2-D array"),
    ("rmsnorm", (), (1,), None, None, "expected a 1-D or 2-D array"),
    ("rmsnorm", (2, 4), (5,), None, None, "weight must be 1-D with length cols"),
    ("rmsnorm", (2, 4), (1, 4), None, None, "weight must be 1-D with length cols"),
    ("rmsnorm", (2, 4), (4,), None, (4, 2), "residual must have the same shape as x"),
    ("rmsnorm", (8,), (8,), None, (1, 8), "residual must have the same shape as x"),
    ("layernorm", (2, 2, 4), (4,), (4,), None, "expected a 1-D or 2-D array"),
    ("layernorm", (2, 4), (1, 4), (4,), None, "weight/bias must be 1-D with length cols"),
    ("layernorm", (2, 4), (4,), (3,), None, "weight/bias must be 1-D with length cols"),
    ("layernorm", (2, 4), (4,), (4, 1), None, "weight/bias must be 1-D with length cols"),
]


@pytest.mark.parametrize("layer", ["_cpu", ""])
@pytest.mark.parametrize("fn, x, w, b, r, message", ARG_CASES)
def test_argument_refusals(vx, runtime, layer, fn, x, w, b, r, message):
    args = [np.ones(x, F32), np.ones(w, F32)]
    if fn == "layernorm":
        args.append(np.ones(b, F32))
    elif r is not None:
        args.append(np.ones(r, F32))
    with pytest.raises(ValueError, match=rf"^{re.escape(message)}$"):
        getattr(vx, fn + layer)(*args)


@pytest.mark.parametrize("call", [
    lambda vx: vx.rmsnorm_cpu(np.ones(0, F32), np.ones(0, F32)),
    lambda vx: vx.layernorm_cpu(np.ones((3, 0), F32), np.ones(0, F32), np.ones(0, F32)),
], ids=["rmsnorm_cpu", "layernorm_cpu"])
def test_cpu_refuses_zero_columns(vx, call):
    with pytest.raises(ValueError, match=r"^rows must be >= 0 and cols must be > 0$"):
        call(vx)


def test_residual_is_cast_like_an_array_and_its_errors_pass_unchanged(vx, runtime):
    x, w = matrix(2, 3), vector(3, 1)
    as_list = vx.rmsnorm_cpu(x, w, [[1, 2, 3], [4, 5, 6]])
    np.testing.assert_array_equal(as_list, vx.rmsnorm_cpu(x, w, np.arange(1, 7, dtype=F32)
                                                          .reshape(2, 3)))
    for fn in (vx.rmsnorm_cpu, vx.rmsnorm):
        with pytest.raises(ValueError, match="could not convert string to float"):
            fn(x, w, "abc")


def test_empty_inputs_make_no_cuda_call(vx, runtime):
    simulated = runtime is not None and runtime.simulated
    if simulated:
        runtime.reset_counters()
    # The staged form returns before it looks at the residual.
    out = vx.rmsnorm(np.ones((0, 4), F32), ONES4, np.ones((9, 9), F32))
    assert out.shape == (0, 4) and out.dtype == F32
    assert vx.rmsnorm(np.ones(0, F32), np.ones(0, F32)).shape == (0,)
    assert vx.layernorm(np.ones((0, 4), F32), ONES4, ONES4).shape == (0, 4)
    assert vx.rmsnorm_cpu(np.ones((0, 4), F32), ONES4).shape == (0, 4)
    assert vx.layernorm_cpu(np.ones((0, 4), F32), ONES4, ONES4).shape == (0, 4)
    if simulated:
        c = runtime.counters()
        assert (c["allocs"], c["launches"], c["host_syncs"]) == (0, 0, 0)


# -- device against the references -----------------------------------------------------------------

@pytest.mark.parametrize("cols", COLS)
def test_staged_is_close_to_cpu(vx, dev, cols):
    x = matrix(2, cols) * F32(3) + F32(1.5)
    w, b, r = vector(cols, 1), vector(cols, 2), matrix(2, cols, 3)
    # Tree-ordered sums, fused multiply-adds and an approximate rsqrt on the device.
    tol = dict(rtol=3e-5, atol=3e-6)
    np.testing.assert_allclose(vx.rmsnorm(x, w), vx.rmsnorm_cpu(x, w), **tol)
    np.testing.assert_allclose(vx.rmsnorm(x, w, r, 0.5), vx.rmsnorm_cpu(x, w, r, 0.5), **tol)
    np.testing.assert_allclose(vx.layernorm(x, w, b), vx.layernorm_cpu(x, w, b), **tol)


def test_one_row_keeps_its_shape(vx, dev):
    x, w, b = matrix(1, 50)[0], vector(50, 1), vector(50, 2)
    for got, want in ((vx.rmsnorm(x, w), vx.rmsnorm_cpu(x, w)),
                      (vx.layernorm(x, w, b), vx.layernorm_cpu(x, w, b))):
        assert got.shape == (50,) and want.shape == (50,)
        np.testing.assert_allclose(got, want, rtol=3e-5, atol=3e-6)


def test_residual_none_zeros_and_address_zero_agree(vx, dev, launcher):
    x, w = matrix(3, 129, 5), vector(129, 6)
    zeros = np.zeros_like(x)
    staged = vx.rmsnorm(x, w)
    np.testing.assert_array_equal(vx.rmsnorm(x, w, zeros), staged)
    np.testing.assert_array_equal(vx.rmsnorm_cpu(x, w, zeros), vx.rmsnorm_cpu(x, w))
    for bf16 in (False, True):
        base = launcher.rmsnorm(x, w, None, bf16=bf16)
        for residual in (0, np.int64(0), False, zeros):
            np.testing.assert_array_equal(launcher.rmsnorm(x, w, residual, bf16=bf16), base)
    np.testing.assert_array_equal(launcher.rmsnorm(x, w, None), staged)


def test_residual_is_added_and_left_unchanged(vx, dev, buffers):
    x, w, r = matrix(2, 40, 7), vector(40, 8), matrix(2, 40, 9)
    d_x, d_w, d_r, d_out = buffers(x), buffers(w), buffers(r), buffers(nbytes=x.nbytes)
    vx.rmsnorm_launch(d_x, d_w, d_r, d_out, 2, 40, 1e-5)
    dev.synchronize()
    np.testing.assert_array_equal(dev.d2h(d_r, r.shape), r)
    np.testing.assert_allclose(dev.d2h(d_out, x.shape), vx.rmsnorm_cpu(x, w, r, 1e-5),
                               rtol=3e-5, atol=3e-6)
    # The residual's own sum, not x's.
    assert not np.allclose(dev.d2h(d_out, x.shape), vx.rmsnorm_cpu(x, w, None, 1e-5))


CONSTANT_ROWS = [
    # family, row value, eps, expected: "zeros", "bias" or "nan"
    ("rmsnorm", 0.0, 1e-6, "zeros"),
    ("rmsnorm", 0.0, 0.0, "nan"),
    ("layernorm", 2.5, 1e-6, "bias"),
    ("layernorm", 0.0, 1e-6, "bias"),
    ("layernorm", 2.5, 0.0, "nan"),
]


@pytest.mark.parametrize("family, value, eps, expect", CONSTANT_ROWS)
@pytest.mark.parametrize("cols", [3, 1025])
def test_constant_rows(vx, dev, launcher, family, value, eps, expect, cols):
    x = np.full((2, cols), value, F32)
    w, b = vector(cols, 1), vector(cols, 2)
    if family == "rmsnorm":
        results = [vx.rmsnorm_cpu(x, w, None, eps), vx.rmsnorm(x, w, None, eps),
                   launcher.rmsnorm(x, w, None, eps),
                   launcher.rmsnorm(x, w, None, eps, bf16=True).astype(F32)]
    else:
        results = [vx.layernorm_cpu(x, w, b, eps), vx.layernorm(x, w, b, eps),
                   launcher.layernorm(x, w, b, eps),
                   launcher.layernorm(x, w, b, eps, bf16=True).astype(F32)]
    for i, got in enumerate(results):
        if expect == "nan":
            assert np.isnan(got).all(), i
        elif expect == "zeros":
            np.testing.assert_array_equal(got, np.zeros_like(x), err_msg=str(i))
        else:
            bias = np.broadcast_to(b.astype(BF16).astype(F32) if i == 3 else b, x.shape)
            np.testing.assert_array_equal(got, bias, err_msg=str(i))


@pytest.mark.parametrize("family", ["rmsnorm", "layernorm"])
@pytest.mark.parametrize("cols", [3, 1025])
def test_bf16_widens_exactly_and_rounds_once(vx, dev, launcher, family, cols):
    x = matrix(3, cols, 11).astype(BF16)
    xf = x.astype(F32)
    w, b, r = vector(cols, 12), vector(cols, 13), matrix(3, cols, 14).astype(BF16)
    if family == "rmsnorm":
        got = launcher.rmsnorm(x, w, r, bf16=True)
        want = rmsnorm_exact(xf, w, residual=r.astype(F32))
    else:
        got = launcher.layernorm(x, w, b, bf16=True)
        want = layernorm_exact(xf, w, b)
    assert got.dtype == BF16
    # Within half a bfloat16 step of the exact value, plus the float32 rounding before it.
    step = np.abs(want) * (2.0**-8 + 1e-5) + 1e-30
    assert (np.abs(got.astype(np.float64) - want) <= step).all()


def test_in_place_equals_out_of_place_once_tuned(vx, dev, buffers):
    x, w = matrix(4, 300, 15), vector(300, 16)
    want = vx.rmsnorm(x, w)  # tunes this shape, so the next calls launch once each
    d_x, d_w = buffers(x), buffers(w)
    vx.rmsnorm_launch(d_x, d_w, None, d_x, 4, 300, 1e-6)
    dev.synchronize()
    np.testing.assert_array_equal(dev.d2h(d_x, x.shape), want)
    b = vector(300, 17)
    want = vx.layernorm(x, w, b)
    d_x, d_b = buffers(x), buffers(b)
    vx.layernorm_launch(d_x, d_w, d_b, d_x, 4, 300, 1e-6)
    dev.synchronize()
    np.testing.assert_array_equal(dev.d2h(d_x, x.shape), want)


LAUNCH_FORMS = {
    "rmsnorm_launch": lambda vx, a, rows, cols: vx.rmsnorm_launch(a, a, None, a, rows, cols, 1e-6),
    "rmsnorm_launch_bf16": lambda vx, a, rows, cols: vx.rmsnorm_launch_bf16(a, a, a, a, rows, cols,
                                                                            1e-6),
    "layernorm_launch": lambda vx, a, rows, cols: vx.layernorm_launch(a, a, a, a, rows, cols, 0.0),
    "layernorm_launch_bf16": lambda vx, a, rows, cols: vx.layernorm_launch_bf16(a, a, a, a, rows,
                                                                                cols, 0.0),
    "softmax_launch": lambda vx, a, rows, cols: vx.softmax_launch(a, a, rows, cols),
    "softmax_launch_bf16": lambda vx, a, rows, cols: vx.softmax_launch_bf16(a, a, rows, cols),
}


@pytest.mark.parametrize("name", LAUNCH_FORMS)
@pytest.mark.parametrize("rows, cols", [(0, 5), (5, 0), (-1, 5), (5, -3)])
def test_launch_of_nothing(vx, sim, name, rows, cols):
    """Nothing is tuned, launched or read: the bogus address 16 is never touched."""
    LAUNCH_FORMS[name](vx, 16, rows, cols)
    c = sim.counters()
    assert (c["launches"], c["event_records"], c["host_syncs"]) == (0, 0, 0)


@pytest.mark.parametrize("call, error", [
    (lambda vx: vx.rmsnorm_launch(-1, 0, None, 0, 1, 1, 1e-6), OverflowError),
    (lambda vx: vx.rmsnorm_launch(0, 0, -1, 0, 1, 1, 1e-6), OverflowError),
    (lambda vx: vx.rmsnorm_launch(0, 0, 2**64, 0, 1, 1, 1e-6), OverflowError),
    (lambda vx: vx.rmsnorm_launch_bf16(0, 0, "x", 0, 1, 1, 1e-6), ValueError),  # from int()
    (lambda vx: vx.rmsnorm_launch(0, 0, [], 0, 1, 1, 1e-6), TypeError),  # from int()
    (lambda vx: vx.layernorm_launch(0, 0, 0, -1, 1, 1, 1e-6), OverflowError),
    (lambda vx: vx.rmsnorm_launch(np.int64(0), 0, None, 0, 1, 1, 1e-6), TypeError),
], ids=["x", "residual-negative", "residual-2^64", "residual-str", "residual-list", "layernorm-out",
        "numpy-address"])
def test_addresses_are_read_before_any_cuda_call(vx, sim, call, error):
    with pytest.raises(error):
        call(vx)
    c = sim.counters()
    assert (c["launches"], c["event_records"]) == (0, 0)


# -- the block-size autotuner ----------------------------------------------------------------------

class Family:
    """One (family, dtype) host entry driven through its launch form on buffers made once."""

    def __init__(self, vx, dev, buffers, name: str, bf16: bool, rows: int, cols: int):
        self.vx, self.dev, self.name, self.bf16 = vx, dev, name, bf16
        self.rows, self.cols = rows, cols
        self.kernel = {"rmsnorm": "rmsnorm_kernel", "layernorm": "layernorm_kernel",
                       "softmax": "softmax_online_kernel" if cols > 8192 else
                       "softmax_reg_kernel"}[name]
        self.x = rows_of(rows, cols, seed=cols)
        dt = BF16 if bf16 else F32
        self.d_x = buffers(self.x.astype(dt))
        self.d_w, self.d_b = buffers(vector(cols, 1)), buffers(vector(cols, 2))
        self.d_out = buffers(nbytes=self.x.size * np.dtype(dt).itemsize)

    def __call__(self, stream: int = 0, eps: float = 1e-6, residual=None):
        suffix = "_bf16" if self.bf16 else ""
        fn = getattr(self.vx, f"{self.name}_launch{suffix}")
        if self.name == "rmsnorm":
            fn(self.d_x, self.d_w, residual, self.d_out, self.rows, self.cols, eps, stream)
        elif self.name == "layernorm":
            fn(self.d_x, self.d_w, self.d_b, self.d_out, self.rows, self.cols, eps, stream)
        else:
            fn(self.d_x, self.d_out, self.rows, self.cols, stream)

    def result(self) -> np.ndarray:
        self.dev.synchronize()
        dt = BF16 if self.bf16 else F32
        return self.dev.d2h(self.d_out, self.x.shape, dt).astype(F32)


LABELS = [("rmsnorm", False), ("rmsnorm", True), ("layernorm", False), ("layernorm", True),
          ("softmax", False), ("softmax", True)]
LABEL_IDS = [f"{n}:{'bf16' if b else 'f32'}" for n, b in LABELS]


@pytest.fixture
def family(vx, sim, buffers):
    def make(name: str, bf16: bool = False, cols: int = 40) -> Family:
        return Family(vx, sim, buffers, name, bf16, fresh_rows(name, bf16, cols), cols)
    return make


@pytest.mark.parametrize("name, bf16", LABELS[:4], ids=LABEL_IDS[:4])
def test_equal_times_go_to_the_smallest_block_and_are_cached(sim, family, name, bf16):
    f = family(name, bf16)
    sim.set_fixed_event_step(0.25)
    f()
    c = sim.counters()
    assert launched_blocks(c, f.kernel) == tuning_blocks(CANDIDATES, 128)
    assert c["event_records"] == 8 and c["event_syncs"] == 4
    sim.reset_counters()
    f()
    c = sim.counters()
    assert launched_blocks(c, f.kernel) == [128]
    assert (c["launches"], c["event_records"], c["host_syncs"], c["allocs"]) == (1, 0, 0, 0)


def test_each_label_tunes_its_own_shapes(vx, sim, buffers):
    """One shape through the six host entries in turn: each tunes it afresh, so a block chosen
    for one family or element type never serves another (a softmax row wider than 32 values
    per thread of that block would be left partly unwritten)."""
    rows = fresh_rows_for_all(LABELS, 40)
    sim.set_fixed_event_step(0.25)
    for name, bf16 in LABELS:
        f = Family(vx, sim, buffers, name, bf16, rows, 40)
        sim.reset_counters()
        f()
        candidates = [128, 256, 512] if name == "softmax" else CANDIDATES
        assert launched_blocks(sim.counters(), f.kernel) == tuning_blocks(candidates, 128), name


@pytest.mark.parametrize("name, bf16", LABELS, ids=LABEL_IDS)
def test_launch_check_labels(sim, family, name, bf16):
    f = family(name, bf16)
    f()  # tuned: the next call is one real launch
    sim.fail_next_launches(1)
    with pytest.raises(RuntimeError,
                       match=rf"^{name} kernel launch: too many resources requested for launch$"):
        f()
    assert sim.last_error() == 0


def test_a_hit_ignores_stream_eps_and_residual(vx, sim, family, stream):
    f = family("rmsnorm")
    f()
    for call in (lambda: f(stream=stream), lambda: f(eps=0.5), lambda: f(residual=f.d_x)):
        sim.reset_counters()
        call()
        c = sim.counters()
        assert (c["launches"], c["event_records"], c["host_syncs"]) == (1, 0, 0)


@pytest.mark.parametrize("name, bf16", LABELS[:4], ids=LABEL_IDS[:4])
def test_every_candidate_block_gives_the_same_rows(vx, sim, family, name, bf16):
    """Failing the first warm-up of the k smaller candidates makes candidate k win the tie."""
    sim.set_fixed_event_step(0.25)
    results = []
    for k, block in enumerate(CANDIDATES):
        f = family(name, bf16, cols=1500)
        sim.fail_next_launches(k)
        sim.reset_counters()
        f()
        assert launched_blocks(sim.counters(), f.kernel)[-1] == block
        first = f.result()
        f()  # a hit: the same block again, bit for bit
        np.testing.assert_array_equal(f.result(), first)
        results.append(first[0])
    x = rows_of(1, 1500, seed=1500)
    if bf16:
        x = x.astype(BF16).astype(F32)
    w, b = vector(1500, 1), vector(1500, 2)
    want = (vx.rmsnorm_cpu(x, w) if name == "rmsnorm" else vx.layernorm_cpu(x, w, b))[0]
    tol = dict(rtol=2**-8, atol=1e-6) if bf16 else dict(rtol=3e-5, atol=3e-6)
    for block, got in zip(CANDIDATES, results):
        np.testing.assert_allclose(got, want, **tol, err_msg=f"block {block}")


def test_every_warm_up_failing_caches_256(vx, sim, family):
    f = family("layernorm")
    sim.fail_next_launches(4)  # the first warm-up of each candidate
    f()
    c = sim.counters()
    assert launched_blocks(c, f.kernel) == [256] and c["event_syncs"] == 0
    np.testing.assert_allclose(f.result()[0], vx.layernorm_cpu(f.x, vector(40, 1),
                                                                vector(40, 2))[0],
                               rtol=3e-5, atol=3e-6)
    assert sim.last_error() == 0
    sim.reset_counters()
    f()
    assert launched_blocks(sim.counters(), f.kernel) == [256]


def test_an_unreadable_time_skips_its_candidate(vx, sim, family):
    f = family("rmsnorm")
    sim.set_fixed_event_step(0.25)
    sim.fail_next_elapsed_times(1)  # 128's time
    f()
    c = sim.counters()
    # 128 ran all its launches, but the tie among the others goes to 256.
    assert launched_blocks(c, f.kernel) == tuning_blocks(CANDIDATES, 256)
    assert sim.last_error() == 0


@pytest.mark.parametrize("name, bf16", LABELS, ids=LABEL_IDS)
def test_failed_event_creation_caches_256(sim, family, name, bf16):
    f = family(name, bf16)
    sim.fail_next_event_creates(1)
    f()
    c = sim.counters()
    assert launched_blocks(c, f.kernel) == [256] and c["event_records"] == 0
    assert sim.last_error() == 0
    sim.reset_counters()
    f()  # events work again, but the shape is cached
    c = sim.counters()
    assert launched_blocks(c, f.kernel) == [256] and c["event_records"] == 0


@pytest.mark.parametrize("name", ["rmsnorm", "layernorm", "softmax"])
def test_capturing_stream_gets_256_and_leaves_the_cache_alone(vx, sim, family, stream, name):
    f = family(name, cols=8192 if name == "softmax" else 40)
    sim.begin_capture(stream)
    f(stream=stream)
    graph = sim.end_capture(stream)
    c = sim.counters()
    assert [(e["block"][0], e["captured"]) for e in c["launch_log"]] == [(256, True)]
    assert c["event_records"] == 0 and c["launches"] == 0
    exe = sim.graph_instantiate(graph)
    try:
        sim.graph_launch(exe, stream)
        sim.stream_synchronize(stream)
        replayed = f.result()
    finally:
        sim.graph_exec_destroy(exe)
        sim.graph_destroy(graph)
    sim.set_fixed_event_step(0.25)
    sim.reset_counters()
    f(stream=stream)  # not captured: this shape was never tuned
    candidates = [256, 512] if name == "softmax" else CANDIDATES
    assert launched_blocks(sim.counters(), f.kernel) == tuning_blocks(candidates, candidates[0])
    np.testing.assert_allclose(f.result(), replayed, rtol=3e-5, atol=1e-7)


# A timed launch that fails leaves the tuner with its exception; run in a process of its own so
# that a mutex left locked hangs that process (and fails on the timeout) instead of the suite.
THROW_DURING_TIMING = textwrap.dedent("""
    import json, sys, threading
    sys.path[:0] = [{build!r}, {tests!r}]
    import numpy as np
    import _vardomix as vx
    import vxdev
    dev = vxdev.open_device("sim")
    x = np.ones((3, 40), np.float32)
    d_x, d_out = dev.upload(x), dev.malloc(x.nbytes)
    d_w = dev.upload(np.ones(40, np.float32))
    call = lambda: vx.rmsnorm_launch(d_x, d_w, None, d_out, 3, 40, 1e-6)
    dev.fail_launches_after(3, 1)  # the three warm-ups of 128 run, its first timed launch fails
    report = {{}}
    try:
        call()
    except RuntimeError as e:
        report["error"] = str(e)
    report["left_error"] = dev.last_error()
    def other():
        dev.reset_counters()
        call()
        report["second_launches"] = dev.counters()["launches"]
    t = threading.Thread(target=other)
    t.start()
    t.join()
    print(json.dumps(report))
""")


def test_a_throw_while_timing_releases_the_tuner(sim):
    build, tests = str(vxdev.build_dir("sim")), str(vxdev.repo_root() / "tests")
    script = THROW_DURING_TIMING.format(build=build, tests=tests)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=vxdev.HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["error"] == "rmsnorm kernel launch: too many resources requested for launch"
    assert report["left_error"] == 0
    # The other thread got the mutex, and tuned again: nothing was cached by the failed call.
    assert report["second_launches"] == 4 * 11 + 1


IN_PLACE = [
    # family, cols, which input out aliases
    ("rmsnorm", 40, "x"),
    ("rmsnorm", 40, "residual"),
    ("layernorm", 40, "x"),
    ("softmax", 40, "x"),
    ("softmax", 8193, "x"),
]


@pytest.mark.parametrize("name, cols, alias", IN_PLACE)
@pytest.mark.parametrize("bf16", [False, True], ids=["f32", "bf16"])
def test_a_miss_in_place_applies_the_operation_once(vx, sim, buffers, name, cols, alias, bf16):
    """The trials of a miss write into scratch when out is an input; only the real launch
    writes out, so the first call of a shape equals every later one."""
    dt = BF16 if bf16 else F32
    rows = fresh_rows(name, bf16, cols)
    x, r = rows_of(rows, cols, seed=3).astype(dt), rows_of(rows, cols, seed=4).astype(dt)
    w, b = buffers(vector(cols, 1)), buffers(vector(cols, 2))
    suffix = "_bf16" if bf16 else ""

    def run(d_x, d_r, d_out):
        if name == "rmsnorm":
            getattr(vx, "rmsnorm_launch" + suffix)(d_x, w, d_r, d_out, rows, cols, 1e-6)
        elif name == "layernorm":
            getattr(vx, "layernorm_launch" + suffix)(d_x, w, b, d_out, rows, cols, 1e-6)
        else:
            getattr(vx, "softmax_launch" + suffix)(d_x, d_out, rows, cols)

    d_x, d_r = buffers(x), buffers(r)
    d_out = d_x if alias == "x" else d_r
    sim.reset_counters()
    run(d_x, d_r if name == "rmsnorm" else None, d_out)
    c = sim.counters()
    assert (c["allocs"], c["frees"]) == (1, 1)  # the scratch of the trials
    sim.synchronize()
    first = sim.d2h(d_out, x.shape, dt)
    d_x, d_r = buffers(x), buffers(r)
    d_out = d_x if alias == "x" else d_r
    sim.reset_counters()
    run(d_x, d_r if name == "rmsnorm" else None, d_out)  # a hit: one launch, no scratch
    c = sim.counters()
    assert (c["launches"], c["allocs"]) == (1, 0)
    word = np.uint16 if bf16 else np.uint32
    sim.synchronize()
    np.testing.assert_array_equal(sim.d2h(d_out, x.shape, dt).view(word), first.view(word))


# One row, so that a single launch is right with these overlaps, at a width no other test uses,
# so that the call is a miss: out is the whole of weight or bias, or starts SHIFT elements before
# x or the residual and covers their head. The bfloat16 widths stay below 2 * SHIFT, where an
# extent taken in elements instead of bytes would stop short of x.
OVERLAPS = [
    # family, bf16, cols, the input out overlaps
    ("rmsnorm", False, 2051, "weight"),
    ("rmsnorm", False, 2053, "x"),
    ("rmsnorm", False, 2055, "residual"),
    ("rmsnorm", True, 1901, "x"),
    ("layernorm", False, 2059, "weight"),
    ("layernorm", False, 2061, "bias"),
    ("layernorm", False, 2063, "x"),
    ("layernorm", True, 1903, "x"),
]


@pytest.mark.parametrize("name, bf16, cols, overlapped", OVERLAPS)
def test_a_miss_with_out_over_an_input_computes_from_the_input_as_it_was(vx, sim, buffers, name, bf16,
                                                                         cols, overlapped):
    """The trials of a miss write into scratch whenever out shares a byte with an input, so the
    44 of them leave the inputs alone and the real launch reads them as the caller left them."""
    dt = BF16 if bf16 else F32
    x, r = rows_of(1, cols, seed=5).astype(dt), rows_of(1, cols, seed=6).astype(dt)
    w, b = vector(cols, 7), vector(cols, 8)
    d_x, d_r, d_w, d_b = after_room(sim, buffers, x), after_room(sim, buffers, r), buffers(w), buffers(b)
    room = SHIFT * x.itemsize
    d_out = {"weight": d_w, "bias": d_b, "x": d_x - room, "residual": d_r - room}[overlapped]
    suffix = "_bf16" if bf16 else ""
    sim.reset_counters()
    if name == "rmsnorm":
        getattr(vx, "rmsnorm_launch" + suffix)(d_x, d_w, d_r, d_out, 1, cols, 1e-6)
        want = vx.rmsnorm_cpu(x.astype(F32), w, r.astype(F32))
    else:
        getattr(vx, "layernorm_launch" + suffix)(d_x, d_w, d_b, d_out, 1, cols, 1e-6)
        want = vx.layernorm_cpu(x.astype(F32), w, b)
    c = sim.counters()
    assert c["launches"] == 4 * 11 + 1, "not a miss: another test has tuned this shape"
    assert (c["allocs"], c["frees"]) == (1, 1)  # the scratch of the trials
    sim.synchronize()
    got = sim.d2h(d_out, x.shape, dt).astype(F32)
    if bf16:
        assert (np.abs(got - want) <= np.abs(want) * 2.0**-8 + 3e-6).all()
    else:
        np.testing.assert_allclose(got, want, rtol=3e-5, atol=3e-6)


def test_out_of_place_misses_need_no_scratch(vx, sim, family):
    f = family("softmax")
    sim.reset_counters()
    f()
    c = sim.counters()
    assert c["launches"] == 34 and (c["allocs"], c["frees"]) == (0, 0)
