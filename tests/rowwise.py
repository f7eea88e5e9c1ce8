"""Shared pieces of the row-wise tests (RMSNorm, LayerNorm, softmax): the launch forms run on
buffers of their own, and shapes that the process-wide block-size cache has not seen.

The cache keeps every (family, dtype, rows, cols) it tuned for the life of the process, so a
test that watches a tuning takes its rows from fresh_rows(); the other tests keep rows below
FIRST_FRESH_ROWS and so never take a fresh test's shape."""

from __future__ import annotations

import itertools

import ml_dtypes
import numpy as np

F32 = np.float32
BF16 = ml_dtypes.bfloat16
CANDIDATES = [128, 256, 512, 1024]
FIRST_FRESH_ROWS = 8

_fresh: dict[tuple[str, bool, int], itertools.count] = {}


def fresh_rows(family: str, bf16: bool, cols: int) -> int:
    """A row count never used before with this family, dtype and width (small, so cheap)."""
    return next(_fresh.setdefault((family, bf16, cols), itertools.count(FIRST_FRESH_ROWS)))


def fresh_rows_for_all(keys: list[tuple[str, bool]], cols: int) -> int:
    """One row count never used before by any of the (family, bf16) keys at this width."""
    rows = max(fresh_rows(family, bf16, cols) for family, bf16 in keys)
    for family, bf16 in keys:  # the others skip past it, so no later test is handed it
        while fresh_rows(family, bf16, cols) < rows:
            pass
    return rows


# An out that starts this many elements before an input of one row and runs into it: as it is a
# multiple of every block size, each element of out lies over one that the thread writing it has
# read for the last time, so one launch is right; only a launch after it reads what it wrote.
SHIFT = 1024


def after_room(dev, buffers, a: np.ndarray) -> int:
    """The address of a's device copy, placed SHIFT elements into a buffer of its own."""
    room = SHIFT * a.itemsize
    base = buffers(nbytes=room + a.nbytes)
    dev.h2d(base + room, a)
    return base + room


def rows_of(rows: int, cols: int, seed: int = 0, scale: float = 1.0) -> np.ndarray:
    """rows copies of one random row, so any row of any such matrix is comparable."""
    row = (np.random.default_rng(seed).standard_normal(cols) * scale).astype(F32)
    return np.tile(row, (rows, 1))


def launched_blocks(counters: dict, name: str) -> list[int]:
    return [e["block"][0] for e in counters["launch_log"] if e["name"] == name]


def tuning_blocks(candidates: list[int], winner: int) -> list[int]:
    """The launch sequence of a miss: 3 warm-ups and 8 timed launches per candidate, then the
    real launch with the winner."""
    return [b for b in candidates for _ in range(11)] + [winner]


class Launcher:
    """The launch forms of the three families on fresh device buffers; results read back."""

    def __init__(self, vx, dev, buffers):
        self.vx, self.dev, self.buffers = vx, dev, buffers

    def _out(self, x: np.ndarray) -> int:
        return self.buffers(np.full(x.shape, 7, dtype=x.dtype))

    def rmsnorm(self, x, weight, residual=None, eps=1e-6, stream=0, bf16=False):
        dt = BF16 if bf16 else F32
        x = np.asarray(x, dt)
        rows, cols = x.shape
        d_x, d_w, d_out = self.buffers(x), self.buffers(np.asarray(weight, F32)), self._out(x)
        res = residual
        if isinstance(residual, np.ndarray):
            res = self.buffers(residual.astype(dt))
        fn = self.vx.rmsnorm_launch_bf16 if bf16 else self.vx.rmsnorm_launch
        fn(d_x, d_w, res, d_out, rows, cols, eps, stream)
        return self.read(d_out, x)

    def layernorm(self, x, weight, bias, eps=1e-6, stream=0, bf16=False):
        dt = BF16 if bf16 else F32
        x = np.asarray(x, dt)
        rows, cols = x.shape
        d_x, d_out = self.buffers(x), self._out(x)
        d_w, d_b = self.buffers(np.asarray(weight, F32)), self.buffers(np.asarray(bias, F32))
        fn = self.vx.layernorm_launch_bf16 if bf16 else self.vx.layernorm_launch
        fn(d_x, d_w, d_b, d_out, rows, cols, eps, stream)
        return self.read(d_out, x)

    def softmax(self, x, stream=0, bf16=False):
        dt = BF16 if bf16 else F32
        x = np.asarray(x, dt)
        rows, cols = x.shape
        d_x, d_out = self.buffers(x), self._out(x)
        fn = self.vx.softmax_launch_bf16 if bf16 else self.vx.softmax_launch
        fn(d_x, d_out, rows, cols, stream)
        return self.read(d_out, x)

    def read(self, ptr: int, like: np.ndarray) -> np.ndarray:
        self.dev.synchronize()
        return self.dev.d2h(ptr, like.shape, like.dtype)
