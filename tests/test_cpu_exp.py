"""The CPU references built on expf (silu, sigmoid, swiglu, softmax) against the same formulas
computed one element at a time with the C library's own expf, bit for bit: NaN payloads,
infinities, overflow, subnormal results, signed zeros, and the dense middle of the range where
the vector exponential decides between two floats or hands the element back to expf."""

from __future__ import annotations

import ctypes
import ctypes.util

import numpy as np
import pytest

F32 = np.float32
U32 = np.uint32

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def expf(t: np.ndarray) -> np.ndarray:
    """The scalar expf of every element (quiet NaNs keep their payload through ctypes)."""
    flat = np.ascontiguousarray(t, F32).ravel()
    return np.array([_libm.expf(v) for v in flat.tolist()], F32).reshape(np.shape(t))


def floats(*words: int) -> np.ndarray:
    return np.array(words, U32).view(F32)


def assert_bits(got: np.ndarray, want: np.ndarray) -> None:
    assert got.dtype == F32 and got.shape == want.shape
    bad = np.flatnonzero(got.view(U32) != want.view(U32))
    assert bad.size == 0, [(int(i), hex(int(got.view(U32).flat[i])),
                            hex(int(want.view(U32).flat[i]))) for i in bad[:5]]


@pytest.fixture(scope="module")
def dense() -> np.ndarray:
    """Arguments for expf(-x): the whole finite range by its bits, a dense run where e^-x is a
    normal float, the edges where it stops being one or overflows, and the special values; a
    length that leaves a scalar tail after the vector lanes."""
    rng = np.random.default_rng(15)
    by_bits = rng.integers(0, 1 << 32, 2000, dtype=np.uint64).astype(U32).view(F32)
    middle = rng.uniform(-90.0, 90.0, 4000).astype(F32)
    # Seven neighbours of each place where e^-x overflows, stops being normal, reaches the
    # smallest subnormal, or where the vector form's input range ends.
    centre = np.array([-88.7228, -88.72, 87.3365, 87.33, -87.33, 103.97, 0.0], F32)
    edges = (centre.view(np.int32)[:, None] + np.arange(-3, 4, dtype=np.int32)).ravel()
    edges = edges.view(F32)
    special = np.concatenate([
        np.array([0.0, -0.0, np.inf, -np.inf, 1e-45, -1e-45, 1e-38, -1e-38, 2e-10, -2e-10,
                  88.0, -88.0, 150.0, -150.0, 3e38, -3e38], F32),
        floats(0x7FC00001, 0xFFC12345, 0x7FFFFFFF, 0xFFC00000)])
    x = np.concatenate([by_bits, middle, edges, special])
    x = x[~(np.isnan(x) & ((x.view(U32) & 0x00400000) == 0))]  # signaling NaNs: ctypes quiets
    return np.concatenate([x, special[-4:][::-1]])


def silu_scalar(x):
    return x / (expf(-x) + F32(1))


def sigmoid_scalar(x):
    return F32(1) / (expf(-x) + F32(1))


@pytest.mark.parametrize("name, scalar", [("silu", silu_scalar), ("sigmoid", sigmoid_scalar)])
def test_unary_matches_scalar_expf(vx, dense, name, scalar):
    with np.errstate(all="ignore"):
        want = scalar(dense)
    assert_bits(getattr(vx, f"{name}_cpu")(dense), want)
    # A length that leaves a short tail after the vector lanes, and a 2-D shape.
    assert_bits(getattr(vx, f"{name}_cpu")(dense[:13]), want[:13])
    n = dense.size // 7 * 7
    assert_bits(getattr(vx, f"{name}_cpu")(dense[:n].reshape(7, -1)), want[:n].reshape(7, -1))


def test_swiglu_matches_scalar_expf(vx, dense):
    up = np.random.default_rng(3).standard_normal(dense.size).astype(F32)
    up[-8:] = floats(0x7FC0BEEF, 0xFFC0CAFE, 0x7F800000, 0xFF800000, 0, 0x80000000,
                     0x7FC00077, 0x00000001)
    with np.errstate(all="ignore"):
        q = dense / (expf(-dense) + F32(1))
        want = first_nan(q, up, q * up)
    assert_bits(vx.swiglu_cpu(dense, up), want)
    # Both operands NaN: the gate's payload comes through, as the scalar product gives it.
    assert_bits(vx.swiglu_cpu(floats(0x7FC00001, 0xFFC00002), floats(0x7FC00003, 0x7FC00004)),
                floats(0x7FC00001, 0xFFC00002))


def first_nan(a, b, value):
    """a op b as one x86 instruction gives it: of two NaNs the first operand's (numpy's
    broadcasting loops may take either)."""
    return np.where(np.isnan(a), a, value)


def softmax_scalar(x: np.ndarray) -> np.ndarray:
    """Index order within each row: m by `x > m` from -inf, the sum one float at a time."""
    rows, cols = x.shape
    m = np.full(rows, -np.inf, F32)
    for i in range(cols):
        m = np.where(x[:, i] > m, x[:, i], m)
    with np.errstate(all="ignore"):
        e = expf(x - m[:, None])
        s = np.zeros(rows, F32)
        for i in range(cols):
            s = first_nan(s, e[:, i], s + e[:, i])
        inv = (F32(1) / s)[:, None]
        return first_nan(e, inv, e * inv)


def softmax_rows(cols: int, rng) -> np.ndarray:
    x = (rng.standard_normal((13, cols)) * 6).astype(F32)
    x[1, ::3] = -np.inf
    x[2, :] = -np.inf
    x[3, ::5] = floats(0x7FC00011)[0]
    x[3, 1::7] = floats(0xFFC00022)[0]
    x[4, ::4] = np.inf
    x[5, :] = 0.0
    x[5, ::2] = -0.0
    x[6, :] = np.float32(3e38)
    x[6, ::2] = -3e38
    x[7, :] = rng.uniform(-110, 0, cols).astype(F32)  # subnormal and zero exponentials
    x[8, ::2] = np.nan
    return x


@pytest.mark.parametrize("cols", [1, 7, 300, 8200])
def test_softmax_matches_scalar_expf(vx, cols):
    """13 rows: one full group of row sums side by side and a short one; beyond 8192 columns
    a row at a time."""
    x = softmax_rows(cols, np.random.default_rng(cols))
    if cols > 1000:
        x = x[[0, 3, 4, 7]]
    assert_bits(vx.softmax_cpu(x), softmax_scalar(x))
    assert_bits(vx.softmax_cpu(x[0]), softmax_scalar(x[:1])[0])
