"""Int8 quantization, dequantization and quantized addition; the int8 GEMM and GEMV with their
tilings, alignment paths, per-channel scales and tuner."""

from __future__ import annotations

from fractions import Fraction

import numpy as np
import pytest

import vxdev

F32 = np.float32
I8 = np.int8


def round_to_f32(q: Fraction) -> F32:
    """Nearest float32 to an exact rational, ties to even (finite, in range)."""
    guess = F32(float(q))
    candidates = [np.nextafter(guess, F32(-np.inf)), guess, np.nextafter(guess, F32(np.inf))]
    return min(candidates, key=lambda c: (abs(Fraction(float(c)) - q),
                                          int(np.array(c).view(np.uint32)) & 1))


def quantize_model(x: np.ndarray, gpu: bool) -> tuple[np.ndarray, F32]:
    """The element rules written out: absmax ignoring NaN, scale, ties-to-even rounding; a NaN
    product is 0 on the CPU and 127 on the GPU."""
    x = np.asarray(x, F32).ravel()
    finite_abs = np.abs(x[~np.isnan(x)])
    absmax = F32(finite_abs.max()) if finite_abs.size else F32(0)
    scale = absmax / F32(127) if absmax > 0 else F32(1)
    with np.errstate(all="ignore"):
        inv = F32(1) / F32(scale)
        p = x * inv
    q = np.where(np.isnan(p), 127 if gpu else 0, np.clip(np.rint(p), -127, 127))
    return q.astype(I8), F32(scale)


def qsum(qa: np.ndarray, qb: np.ndarray, sa: float, sb: float) -> np.ndarray:
    """fmaf(qa, sa, qb * sb): the second product rounded, the first fused into the sum."""
    sa32, sb32 = F32(sa), F32(sb)
    out = []
    for a, b in zip(qa.astype(np.int64), qb.astype(np.int64)):
        rounded = Fraction(float(F32(b) * sb32))
        out.append(round_to_f32(Fraction(int(a)) * Fraction(float(sa32)) + rounded))
    return np.array(out, dtype=F32)


def bits(a: np.ndarray) -> np.ndarray:
    return np.asarray(a, F32).view(np.uint32)


# -- CPU quantization --------------------------------------------------------------------------


@pytest.mark.parametrize("x, q, scale", [
    ([], [], 1.0),
    ([0.0, -0.0, 0.0], [0, 0, 0], 1.0),
    ([127.0, 0.5, 1.5, 2.5, -0.5], [127, 0, 2, 2, 0], 1.0),  # ties to even
    ([254.0, -1.0, 3.0, np.nan], [127, 0, 2, 0], 2.0),  # NaN ignored by the absmax, then 0
    ([np.inf, 5.0, -1e30], [0, 0, 0], np.inf),  # inv is 0: every product 0 or NaN
    ([-np.inf, np.nan], [0, 0], np.inf),
    ([1e-45, 0.0, -1e-45], [127, 0, -127], 0.0),  # absmax / 127 underflows: inv is infinite
    ([-300.0, 150.0, 0.25], [-127, 63, 0], F32(300) / F32(127)),  # 150 * inv falls below 63.5
])
def test_cpu_quantize_vectors(vx, x, q, scale):
    got_q, got_scale = vx.quantize_int8_cpu(np.array(x, F32))
    assert got_q.dtype == I8 and got_q.ndim == 1
    assert got_q.tolist() == q
    assert type(got_scale) is float and bits(got_scale) == bits(scale)


def test_cpu_quantize_flattens_and_dequantize_keeps_the_shape(vx):
    x = np.arange(-3, 3, dtype=F32).reshape(2, 3) * F32(40)
    q, scale = vx.quantize_int8_cpu(x)
    assert q.shape == (6,)
    want_q, want_scale = quantize_model(x, gpu=False)
    assert q.tolist() == want_q.tolist() and F32(scale) == want_scale
    back = vx.dequantize_int8_cpu(q.reshape(2, 3), scale)
    assert back.shape == (2, 3) and back.dtype == F32
    np.testing.assert_array_equal(bits(back), bits(q.reshape(2, 3).astype(F32) * F32(scale)))


def test_cpu_dequantize_takes_minus_128_and_refuses_wider_ints(vx):
    assert vx.dequantize_int8_cpu(np.array([-128, 127, 0], I8), 0.5).tolist() == [-64.0, 63.5, 0.0]
    assert vx.dequantize_int8_cpu([1, -2], 2.0).tolist() == [2.0, -4.0]
    with pytest.raises(TypeError):
        vx.dequantize_int8_cpu(np.array([1, 2], np.int32), 1.0)


def test_cpu_quantize_matches_the_rules_on_random_data(vx):
    x = (np.random.default_rng(3).standard_normal(4099) * 7).astype(F32)
    x[::97] = np.nan
    q, scale = vx.quantize_int8_cpu(x)
    want_q, want_scale = quantize_model(x, gpu=False)
    assert F32(scale) == want_scale
    np.testing.assert_array_equal(q, want_q)


# -- GPU quantization --------------------------------------------------------------------------

SIZES = [1, 3, 4, 5, 255, 256, 257, 1027]


@pytest.fixture
def qbufs(buffers):
    """Device buffers for n floats in, n int8 out (pre-filled with a marker) and one scale."""
    def make(x: np.ndarray):
        return buffers(np.asarray(x, F32)), buffers(np.full(max(x.size, 1), 0x55, I8)), \
            buffers(np.array([-1.0], F32))
    return make


@pytest.mark.parametrize("n", SIZES)
def test_gpu_quantize_agrees_with_the_cpu(vx, dev, qbufs, n):
    rng = np.random.default_rng(n)
    x = (rng.standard_normal(n) * 50).astype(F32)
    x[rng.integers(0, n)] = -x.__abs__().max() * 1.5  # the absmax sits anywhere, negative
    xp, qp, sp = qbufs(x)
    vx.quantize_launch(xp, qp, sp, n)
    dev.synchronize()
    want_q, want_scale = vx.quantize_int8_cpu(x)
    assert bits(dev.d2h(sp, 1)[0]) == bits(want_scale)
    np.testing.assert_array_equal(dev.d2h(qp, n, I8), want_q)


@pytest.mark.parametrize("x", [
    [1.0, np.nan, -3.0, 254.0],
    [np.inf, 2.0, -7.0],
    [1e-45, 0.0, -1e-45],
    [0.0] * 300,
])
def test_gpu_nan_products_become_127(vx, dev, qbufs, x):
    x = np.array(x, F32)
    xp, qp, sp = qbufs(x)
    vx.quantize_launch(xp, qp, sp, x.size)
    dev.synchronize()
    want_q, want_scale = quantize_model(x, gpu=True)
    assert bits(dev.d2h(sp, 1)[0]) == bits(want_scale)
    assert dev.d2h(qp, x.size, I8).tolist() == want_q.tolist()


def test_second_call_with_a_smaller_absmax_gets_its_own_scale(vx, dev, buffers):
    big, small = np.array([-120.0, 3.0, 60.0], F32), np.array([0.5, -1.0, 0.25], F32)
    xp, qp, sp = buffers(big), buffers(nbytes=3), buffers(nbytes=4)
    vx.quantize_launch(xp, qp, sp, 3)
    dev.h2d(xp, small)
    vx.quantize_launch(xp, qp, sp, 3)
    dev.synchronize()
    assert dev.d2h(sp, 1)[0] == F32(1) / F32(127)
    assert dev.d2h(qp, 3, I8).tolist() == [64, -127, 32]


def test_empty_quantize_leaves_everything_untouched(vx, sim, qbufs):
    xp, qp, sp = qbufs(np.zeros(4, F32))
    sim.reset_counters()
    vx.quantize_launch(xp, qp, sp, 0)
    vx.qadd_launch(qp, qp, 1.0, 1.0, qp, sp, 0)
    vx.dequantize_launch(qp, xp, 1.0, -5)
    c = sim.counters()
    assert c["launches"] == 0 and c["memcpy_async"] == 0 and c["host_syncs"] == 0
    assert sim.d2h(sp, 1)[0] == -1.0 and (sim.d2h(qp, 4, I8) == 0x55).all()


def test_quantize_makes_one_round_trip_and_one_atomic_per_block(vx, sim, qbufs):
    x = np.linspace(-2, 2, 1027, dtype=F32)
    xp, qp, sp = qbufs(x)
    vx.quantize_launch(xp, qp, sp, x.size)  # first use allocates the scratch float
    sim.reset_counters()
    vx.quantize_launch(xp, qp, sp, x.size)
    c = sim.counters()
    assert c["kernels"] == {"absmax_kernel": 1, "quantize_kernel": 1}
    assert c["stream_syncs"] == 1 and c["memcpy_d2h"] == 1 and c["device_syncs"] == 0
    assert c["allocs"] == 0
    assert all(e["grid"] == [5, 1, 1] and e["block"] == [256, 1, 1] for e in c["launch_log"])


def test_scratch_alloc_failure_is_retried(vx, sim, qbufs):
    # qadd's scratch is separate from quantize's: its first use is here, unless an earlier
    # test made it, in which case the failure injection simply has nothing to hit.
    xp, qp, sp = qbufs(np.ones(4, F32))
    sim.fail_next_allocs(1)
    try:
        vx.qadd_launch(qp, qp, 1.0, 1.0, qp, sp, 4)
    except RuntimeError as e:
        assert str(e).startswith("quantize scratch alloc failed: ")
    sim.fail_next_allocs(0)
    sim.h2d(qp, np.array([3, -5, 0, 1], I8))
    vx.qadd_launch(qp, qp, 1.0, 1.0, qp, sp, 4)
    sim.synchronize()
    assert sim.d2h(qp, 4, I8).tolist() == [76, -127, 0, 25]


@pytest.mark.parametrize("call", ["quantize", "qadd"])
def test_quantizing_launches_refuse_capture(vx, dev, buffers, stream, call):
    xp, qp, sp = buffers(np.ones(8, F32)), buffers(np.ones(8, I8)), buffers(nbytes=4)
    vx.quantize_launch(xp, qp, sp, 8)  # the scratch floats exist before the capture
    vx.qadd_launch(qp, qp, 1.0, 1.0, qp, sp, 8)
    dev.synchronize()
    dev.begin_capture(stream)
    try:
        with pytest.raises(RuntimeError, match=rf"^{call} absmax: "):
            if call == "quantize":
                vx.quantize_launch(xp, qp, sp, 8, stream)
            else:
                vx.qadd_launch(qp, qp, 1.0, 1.0, qp, sp, 8, stream)
    finally:
        with pytest.raises(vxdev.CudaError):
            dev.end_capture(stream)  # the refused step invalidated the capture
    dev.last_error()


# -- dequantization and addition on the GPU ------------------------------------------------------


@pytest.mark.parametrize("n", SIZES)
def test_gpu_dequantize_agrees_with_the_cpu(vx, dev, buffers, n):
    q = np.random.default_rng(n).integers(-128, 128, n).astype(I8)
    q[0] = -128
    qp, xp = buffers(q), buffers(np.full(n, np.nan, F32))
    vx.dequantize_launch(qp, xp, 0.037, n)
    dev.synchronize()
    np.testing.assert_array_equal(bits(dev.d2h(xp, n)), bits(vx.dequantize_int8_cpu(q, 0.037)))


def test_qadd_example(vx, dev, buffers):
    qa, qb = np.array([100, -100], I8), np.array([100, 27], I8)
    ap, bp, yp, sp = buffers(qa), buffers(qb), buffers(nbytes=2), buffers(nbytes=4)
    vx.qadd_launch(ap, bp, 1.0, 1.0, yp, sp, 2)
    dev.synchronize()
    assert dev.d2h(sp, 1)[0] == F32(200) / F32(127)
    assert dev.d2h(yp, 2, I8).tolist() == [127, -46]


@pytest.mark.parametrize("n", SIZES)
def test_qadd_requantizes_the_fused_sum(vx, dev, buffers, n):
    rng = np.random.default_rng(100 + n)
    qa = rng.integers(-128, 128, n).astype(I8)
    qb = rng.integers(-128, 128, n).astype(I8)
    sa, sb = 0.0123, 0.731
    ap, bp, yp, sp = buffers(qa), buffers(qb), buffers(nbytes=n), buffers(nbytes=4)
    vx.qadd_launch(ap, bp, sa, sb, yp, sp, n)
    dev.synchronize()
    v = qsum(qa, qb, sa, sb)
    want_q, want_scale = quantize_model(v, gpu=True)
    assert bits(dev.d2h(sp, 1)[0]) == bits(want_scale)
    np.testing.assert_array_equal(dev.d2h(yp, n, I8), want_q)
