"""Int8 quantization, dequantization and quantized addition; the int8 GEMM and GEMV with their
tilings, alignment paths, per-channel scales and tuner."""

from __future__ import annotations

import json
import subprocess
import sys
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


QUANTIZE_VALUES = [127.0, 0.5, 1.5, 2.5, -0.5, -2.5, 254.0, -1.0, np.nan, -0.0, 1e-45, 3e38, -126.5,
                   126.5, -127.49, 300.0, np.inf, -np.inf]


@pytest.mark.parametrize("values", [QUANTIZE_VALUES[:7], QUANTIZE_VALUES[:15], QUANTIZE_VALUES[:16],
                                    QUANTIZE_VALUES], ids=["ties", "nan", "huge", "inf"])
@pytest.mark.parametrize("n", [15, 16, 17, 33, 64, 1001])
def test_cpu_quantize_lanes_follow_the_rules(vx, values, n):
    """The rule cases spread over the sixteen-value blocks and the scalar rest: ties to even,
    a NaN product 0, the clamp, an infinite absmax (every product 0 or NaN)."""
    x = np.resize(np.array(values, F32), n)
    q, scale = vx.quantize_int8_cpu(x)
    want_q, want_scale = quantize_model(x, gpu=False)
    assert bits(scale) == bits(want_scale)
    np.testing.assert_array_equal(q, want_q)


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


SCRATCH_FAILURE = """
import sys
import numpy as np
sys.path[:0] = [{tests!r}, {build!r}]
import vxdev, _vardomix as vx
dev = vxdev.open_device("sim")
x = dev.upload(np.array([3.0, -5.0, 0.0, 1.0], np.float32))
q, s = dev.upload(np.array([3, -5, 0, 1], np.int8)), dev.malloc(4)
for name, call in [("quantize", lambda: vx.quantize_launch(x, q, s, 4)),
                   ("qadd", lambda: vx.qadd_launch(q, q, 1.0, 1.0, q, s, 4))]:
    dev.fail_next_allocs(1)
    try:
        call()
        print(name, "no failure")
    except RuntimeError as e:
        print(name, str(e).split(":")[0])
    dev.last_error()
    call()  # the failed creation was not recorded: this call makes the scratch float
    dev.synchronize()
    print(name, dev.d2h(q, 4, np.int8).tolist())
"""


def test_scratch_alloc_failure_is_retried(sim):
    # The scratch floats live for the process, so their first use is made in a fresh one.
    code = SCRATCH_FAILURE.format(tests=str(vxdev.repo_root() / "tests"), build=str(vxdev.build_dir("sim")))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=vxdev.HANG_SECONDS)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "quantize quantize scratch alloc failed",
        "quantize [76, -127, 0, 25]",  # 3, -5, 0, 1 at scale 5 / 127
        "qadd quantize scratch alloc failed",
        "qadd [76, -127, 0, 25]",  # those values doubled, at scale 254 / 127 = 2
    ]


# The first step that CUDA refuses under capture names the failure; at the latest the wait.
CAPTURE_REFUSAL = {
    "quantize": r"^(quantize zero|absmax kernel launch|quantize absmax): ",
    "qadd": r"^(qadd zero|qadd absmax kernel launch|qadd absmax): ",
}


@pytest.mark.parametrize("call", ["quantize", "qadd"])
def test_quantizing_launches_refuse_capture(vx, dev, buffers, stream, call):
    xp, qp, sp = buffers(np.ones(8, F32)), buffers(np.ones(8, I8)), buffers(nbytes=4)
    vx.quantize_launch(xp, qp, sp, 8)  # the scratch floats exist before the capture
    vx.qadd_launch(qp, qp, 1.0, 1.0, qp, sp, 8)
    dev.synchronize()
    dev.begin_capture(stream)
    try:
        with pytest.raises(RuntimeError, match=CAPTURE_REFUSAL[call]):
            if call == "quantize":
                vx.quantize_launch(xp, qp, sp, 8, stream)
            else:
                vx.qadd_launch(qp, qp, 1.0, 1.0, qp, sp, 8, stream)
    finally:
        with pytest.raises(vxdev.CudaError):
            dev.end_capture(stream)  # the refused step invalidated the capture
    dev.last_error()


FAILED_STEPS = [
    # form, what fails, message, whether the scale output is written by then
    ("quantize", "first launch", "absmax kernel launch", False),
    ("quantize", "second launch", "quantize kernel launch", True),
    ("quantize", "scale address", "quantize scale", None),
    ("qadd", "first launch", "qadd absmax kernel launch", False),
    ("qadd", "second launch", "qadd kernel launch", True),
    ("qadd", "scale address", "qadd scale", None),
    ("dequantize", "first launch", "dequantize kernel launch", None),
]


@pytest.mark.parametrize("form, step, message, scale_written", FAILED_STEPS,
                         ids=[f"{f}-{s}" for f, s, _, _ in FAILED_STEPS])
def test_a_failed_step_names_itself_and_leaves_the_output(vx, sim, qbufs, buffers, form, step,
                                                          message, scale_written):
    x = np.array([3.0, -5.0, 0.0, 1.0], F32)
    xp, qp, sp = qbufs(x)
    qa = buffers(np.array([3, -5, 0, 1], I8))
    scale_out = 16 if step == "scale address" else sp  # not a device allocation
    if step == "second launch":
        sim.fail_launches_after(1, 1)
    elif step == "first launch":
        sim.fail_next_launches(1)
    with pytest.raises(RuntimeError, match=rf"^{message}: "):
        if form == "quantize":
            vx.quantize_launch(xp, qp, scale_out, 4)
        elif form == "qadd":
            vx.qadd_launch(qa, qa, 1.0, 1.0, qp, scale_out, 4)
        else:
            vx.dequantize_launch(qa, xp, 1.0, 4)
    assert sim.last_error() == 0
    sim.synchronize()
    if form == "dequantize":
        np.testing.assert_array_equal(sim.d2h(xp, 4), x)
        return
    assert (sim.d2h(qp, 4, I8) == 0x55).all(), "the int8 output was written"
    if scale_written is not None:
        want = F32(5) / F32(127) if form == "quantize" else F32(10) / F32(127)
        assert sim.d2h(sp, 1)[0] == (want if scale_written else F32(-1))


# -- dequantization and addition on the GPU ------------------------------------------------------


@pytest.mark.parametrize("n", SIZES)
def test_gpu_dequantize_agrees_with_the_cpu(vx, dev, buffers, n):
    q = np.random.default_rng(n).integers(-128, 128, n).astype(I8)
    q[0] = -128
    qp, xp = buffers(q), buffers(np.full(n, np.nan, F32))
    vx.dequantize_launch(qp, xp, 0.037, n)
    dev.synchronize()
    np.testing.assert_array_equal(bits(dev.d2h(xp, n)), bits(vx.dequantize_int8_cpu(q, 0.037)))


def test_dequantize_records_into_a_graph(vx, dev, buffers, stream):
    q = np.array([-128, 127, 3, -7, 0], I8)
    qp, xp = buffers(q), buffers(np.full(5, np.nan, F32))
    dev.begin_capture(stream)
    try:
        vx.dequantize_launch(qp, xp, 0.25, 5, stream)
    finally:
        graph = dev.end_capture(stream)
    assert np.isnan(dev.d2h(xp, 5)).all(), "captured work ran"
    dev.replay_once(graph, stream)
    assert dev.d2h(xp, 5).tolist() == [-32.0, 31.75, 0.75, -1.75, 0.0]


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


# -- int8 GEMM and GEMV ------------------------------------------------------------------------

# Dynamic shared memory of each tiling, which tells the launch log which one ran.
TILING_SMEM = {0: 32768, 1: 49152, 2: 98304}


def operands(m: int, n: int, k: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Random int8 operands with the extremes planted: a full row and column of -128 and 127."""
    rng = np.random.default_rng(seed)
    a = rng.integers(-128, 128, (m, k)).astype(I8)
    b = rng.integers(-128, 128, (n, k)).astype(I8)
    if k:
        a[0, :] = -128
        b[0, :] = -128
        b[-1, :] = 127
        a[-1, ::2] = 127
    return a, b


@pytest.fixture
def placed(dev, buffers):
    """Uploads an array `offset` bytes past a 256-byte boundary and returns its address."""
    def place(array: np.ndarray, offset: int = 0) -> int:
        base = buffers(nbytes=array.nbytes + offset + 16)
        dev.h2d(base + offset, array)
        return base + offset
    return place


def run_qgemm(vx, dev, placed, a, b, m, n, k, sa=0.75, sb=0.03125, scales=None, a_off=0, b_off=0,
              stream=0):
    """The launch form on placed operands with Y pre-filled with NaN; returns Y."""
    ap, bp = placed(a, a_off), placed(b, b_off)
    yp = placed(np.full((m, n), np.nan, F32))
    if scales is None:
        vx.qgemm_launch(ap, bp, yp, m, n, k, sa, sb, stream)
    else:
        vx.qgemm_perchannel_launch(ap, bp, placed(np.asarray(scales, F32)), yp, m, n, k, sa, stream)
    dev.synchronize()
    return dev.d2h(yp, (m, n))


def reference(vx, a, b, m, n, k, sa=0.75, sb=0.03125, scales=None):
    if scales is None:
        return vx.qgemm_cpu(a, b, m, n, k, sa, sb)
    return vx.qgemm_perchannel_cpu(a, b, np.asarray(scales, F32), m, n, k, sa)


# (m, n, k, a offset, b offset): the copy width follows k and both bases (16, 8, 4 or none);
# k = 64 is full tiles only, 80 adds a remainder, 48 and below run the remainder alone; the
# 321 rows make two swizzle groups of block rows, the second one short.
GEMM_CASES = [
    (2, 3, 5, 1, 3),
    (2, 3, 64, 0, 0),
    (3, 5, 80, 0, 0),
    (3, 5, 48, 0, 0),
    (4, 3, 4, 0, 0),
    (4, 3, 8, 0, 0),
    (5, 4, 64, 8, 0),
    (5, 4, 64, 0, 4),
    (5, 4, 64, 2, 0),
    (3, 4, 200, 1, 0),
    (65, 130, 80, 0, 0),
    (321, 70, 16, 0, 0),
]


@pytest.mark.parametrize("m, n, k, a_off, b_off", GEMM_CASES)
def test_qgemm_is_bit_exact(vx, dev, placed, m, n, k, a_off, b_off):
    a, b = operands(m, n, k, seed=m * 1000 + n * 10 + k)
    got = run_qgemm(vx, dev, placed, a, b, m, n, k, a_off=a_off, b_off=b_off)
    np.testing.assert_array_equal(bits(got), bits(reference(vx, a, b, m, n, k)))


@pytest.mark.parametrize("m, n, k, a_off, b_off", GEMM_CASES[:3] + GEMM_CASES[-2:-1])
def test_qgemm_per_channel_is_bit_exact(vx, dev, placed, m, n, k, a_off, b_off):
    a, b = operands(m, n, k, seed=7 + k)
    scales = np.random.default_rng(k).uniform(0.001, 0.1, n).astype(F32)
    got = run_qgemm(vx, dev, placed, a, b, m, n, k, sa=0.5, scales=scales, a_off=a_off, b_off=b_off)
    np.testing.assert_array_equal(bits(got), bits(reference(vx, a, b, m, n, k, sa=0.5, scales=scales)))


def test_three_layers_give_identical_floats(vx, dev, placed):
    m, n, k = 6, 9, 40
    a, b = operands(m, n, k, seed=5)
    want = vx.qgemm_cpu(a, b, m, n, k, 0.1, 0.3)
    np.testing.assert_array_equal(bits(vx.qgemm(a, b, m, n, k, 0.1, 0.3)), bits(want))
    np.testing.assert_array_equal(bits(run_qgemm(vx, dev, placed, a, b, m, n, k, 0.1, 0.3)), bits(want))
    sb = np.linspace(0.01, 2.0, n, dtype=F32)
    want_pc = vx.qgemm_perchannel_cpu(a, b, sb, m, n, k, 0.1)
    np.testing.assert_array_equal(bits(vx.qgemm_perchannel(a, b, sb, m, n, k, 0.1)), bits(want_pc))


def test_per_channel_scales_multiply_their_columns(vx):
    a = np.array([[1, 2], [3, -4]], I8)
    b = np.array([[1, 0], [0, 1], [1, 1]], I8)
    y = vx.qgemm_perchannel_cpu(a, b, [1.0, 2.0, 0.5], 2, 3, 2, 3.0)
    assert y.tolist() == [[3.0, 12.0, 4.5], [9.0, -24.0, -1.5]]


@pytest.fixture
def force_tiling(sim):
    """Makes the tuner pick `row` for the next new shape: fixed event times tie every tiling, and
    the launches of the rows before it fail, which the tuner absorbs by skipping them."""
    def force(row: int):
        sim.set_fixed_event_step(1.0)
        sim.fail_next_launches(11 * row)
    yield force
    sim.set_fixed_event_step(0.0)


@pytest.mark.kernel_heavy
@pytest.mark.parametrize("row", [0, 1, 2])
@pytest.mark.parametrize("per_channel", [False, True])
@pytest.mark.parametrize("offset", [0, 1])
def test_every_tiling_gives_the_same_product(vx, sim, placed, force_tiling, row, per_channel, offset):
    # A shape of its own per case, so the tuner has not cached it yet; k = 144 runs two 64-byte
    # tiles and one 128-byte tile, each with a remainder.
    m, n, k = 131 + 6 * row + 2 * per_channel + offset, 70, 144
    a, b = operands(m, n, k, seed=row)
    scales = np.linspace(0.5, 1.5, n, dtype=F32) if per_channel else None
    force_tiling(row)
    sim.reset_counters()
    got = run_qgemm(vx, sim, placed, a, b, m, n, k, scales=scales, a_off=offset, b_off=offset)
    last = sim.counters()["launch_log"][-1]
    assert last["smem"] == TILING_SMEM[row] and last["block"][0] == (512 if row == 2 else 256)
    tile = 128 if row == 2 else 64
    assert last["grid"] == [-(-n // tile), -(-m // tile), 1]
    np.testing.assert_array_equal(bits(got), bits(reference(vx, a, b, m, n, k, scales=scales)))


# (tiling row, m, n, k) on 16-byte copies: three full k tiles and no remainder, so tile 2 is
# copied into the stage tile 0 was read from, behind nothing but the barrier that frees it (the
# k = 80 and 144 cases reach that barrier through the remainder instead). One block, a few rows
# short of the tile.
STAGE_REUSE = [
    (0, 61, 45, 192),
    (1, 62, 46, 384),
    (2, 125, 77, 192),
]


@pytest.mark.kernel_heavy
@pytest.mark.parametrize("row, m, n, k", STAGE_REUSE)
@pytest.mark.parametrize("per_channel", [False, True])
def test_every_tiling_refills_its_stages(vx, sim, placed, force_tiling, row, m, n, k, per_channel):
    m += per_channel  # a shape of its own, not tuned yet
    a, b = operands(m, n, k, seed=k + row)
    scales = np.linspace(0.25, 2.0, n, dtype=F32) if per_channel else None
    force_tiling(row)
    if row == 0:
        sim.fail_launches_after(11, 22)  # the other rows' trials fail: row 0 is timed alone
    sim.reset_counters()
    got = run_qgemm(vx, sim, placed, a, b, m, n, k, scales=scales)
    last = sim.counters()["launch_log"][-1]
    assert last["smem"] == TILING_SMEM[row] and last["grid"] == [1, 1, 1]
    np.testing.assert_array_equal(bits(got), bits(reference(vx, a, b, m, n, k, scales=scales)))


def test_tuner_caches_per_shape_and_scaling(vx, sim, placed):
    m, n, k = 7, 11, 32
    a, b = operands(m, n, k, seed=9)
    sb = np.ones(n, F32)
    sim.reset_counters()
    vx.qgemm(a, b, m, n, k, 1.0, 1.0)
    first = sim.counters()
    assert first["kernels"] == {"qgemm_pipe_kernel": 34} and first["event_syncs"] == 3
    for call in range(2):
        sim.reset_counters()
        if call == 0:
            vx.qgemm(a, b, m, n, k, 2.0, 1.0)  # same shape: cached, whatever the scales
        else:
            vx.qgemm_perchannel(a, b, sb, m, n, k, 1.0)  # per-channel tunes on its own
        c = sim.counters()
        assert c["kernels"] == {"qgemm_pipe_kernel": 1 if call == 0 else 34}


def test_tuner_without_events_uses_row_0_and_tries_again(vx, sim, placed):
    m, n, k = 9, 5, 16
    a, b = operands(m, n, k, seed=2)
    sim.fail_next_event_creates(1)
    sim.reset_counters()
    got = run_qgemm(vx, sim, placed, a, b, m, n, k)
    c = sim.counters()
    assert c["kernels"] == {"qgemm_pipe_kernel": 1} and c["launch_log"][0]["smem"] == TILING_SMEM[0]
    np.testing.assert_array_equal(bits(got), bits(reference(vx, a, b, m, n, k)))
    sim.reset_counters()
    run_qgemm(vx, sim, placed, a, b, m, n, k)
    assert sim.counters()["kernels"] == {"qgemm_pipe_kernel": 34}, "row 0 was not cached"


def test_tuner_skips_a_tiling_whose_time_cannot_be_read(vx, sim, placed, force_tiling):
    m, n, k = 11, 6, 16
    a, b = operands(m, n, k, seed=6)
    force_tiling(0)
    sim.fail_next_elapsed_times(1)  # row 0 ran, but its time is unknown: it must not win
    sim.reset_counters()
    got = run_qgemm(vx, sim, placed, a, b, m, n, k)
    sim.fail_next_elapsed_times(0)
    assert sim.counters()["launch_log"][-1]["smem"] == TILING_SMEM[1]
    assert sim.last_error() == 0
    np.testing.assert_array_equal(bits(got), bits(reference(vx, a, b, m, n, k)))


def test_tuner_absorbs_failures_of_every_row(vx, sim, placed):
    m, n, k = 10, 6, 16
    a, b = operands(m, n, k, seed=4)
    sim.fail_next_launches(33)
    got = run_qgemm(vx, sim, placed, a, b, m, n, k)
    np.testing.assert_array_equal(bits(got), bits(reference(vx, a, b, m, n, k)))
    sim.reset_counters()
    run_qgemm(vx, sim, placed, a, b, m, n, k)
    c = sim.counters()
    assert c["kernels"] == {"qgemm_pipe_kernel": 1} and c["launch_log"][0]["smem"] == TILING_SMEM[0]


# The tuner's choice outlives a device reset; the 128 tiling's raised shared-memory limit does
# not. The reset leaves the module's other process-wide caches pointing into the ended context,
# so it is made in a process of its own: tune both scalings to the 128 tiling, reset, call again.
RESET_AFTER_TUNING = """
import json, sys
import numpy as np
sys.path[:0] = [{tests!r}, {build!r}]
import vxdev, _vardomix as vx
dev = vxdev.open_device("sim")
a, b, sb = (np.array(v, dtype) for v, dtype in json.loads(sys.argv[1]))
m, n, k = a.shape[0], b.shape[0], a.shape[1]

def launch(per_channel):
    ap, bp, yp = dev.upload(a), dev.upload(b), dev.upload(np.full((m, n), np.nan, np.float32))
    sp = dev.upload(sb)
    dev.reset_counters()
    try:
        if per_channel:
            vx.qgemm_perchannel_launch(ap, bp, sp, yp, m, n, k, 0.75)
        else:
            vx.qgemm_launch(ap, bp, yp, m, n, k, 0.75, 0.5)
    except RuntimeError as e:
        return {{"error": str(e)}}
    c = dev.counters()
    dev.synchronize()
    return {{"launches": [[e["name"], e["smem"]] for e in c["launch_log"]],
             "syncs": c["host_syncs"], "allocs": c["allocs"],
             "y": dev.d2h(yp, (m, n)).view(np.uint32).tolist()}}

dev.set_fixed_event_step(1.0)
tuned = {{}}
for per_channel in (False, True):
    dev.fail_next_launches(22)  # rows 0 and 1 fail and are skipped: the tuner caches row 2
    tuned[per_channel] = launch(per_channel)
dev.set_fixed_event_step(0.0)
dev.reset()
print(json.dumps([[tuned[p], launch(p)] for p in (False, True)]))
"""


def test_the_large_tiling_runs_after_a_device_reset(vx, sim):
    m, n, k = 3, 5, 32
    a, b = operands(m, n, k, seed=3)
    sb = np.linspace(0.5, 1.5, n, dtype=F32)
    arrays = json.dumps([[a.tolist(), "int8"], [b.tolist(), "int8"], [sb.tolist(), "float32"]])
    code = RESET_AFTER_TUNING.format(tests=str(vxdev.repo_root() / "tests"), build=str(vxdev.build_dir("sim")))
    run = subprocess.run([sys.executable, "-c", code, arrays], capture_output=True, text=True, timeout=vxdev.HANG_SECONDS)
    assert run.returncode == 0, run.stderr
    for per_channel, (tuned, after) in zip([False, True], json.loads(run.stdout)):
        scales = sb if per_channel else None
        want = bits(reference(vx, a, b, m, n, k, 0.75, 0.5, scales=scales)).tolist()
        assert tuned["launches"][-1] == ["qgemm_pipe_kernel", TILING_SMEM[2]], per_channel
        assert tuned["y"] == want, per_channel
        # The cached choice, as the steady state's one launch with no wait and no allocation.
        assert "error" not in after, (per_channel, after["error"])
        assert after["launches"] == [["qgemm_pipe_kernel", TILING_SMEM[2]]], per_channel
        assert (after["syncs"], after["allocs"]) == (0, 0), per_channel
        assert after["y"] == want, per_channel


@pytest.mark.parametrize("per_channel", [False, True])
def test_rows_beyond_every_grid_fail_at_the_launch_check(vx, sim, per_channel):
    # ceil(m / 128) > 65535: no tiling can launch; nothing runs, so the addresses are never read.
    fake = 1 << 40
    if per_channel:
        with pytest.raises(RuntimeError, match=r"^qgemm pipe per-channel kernel launch: "):
            vx.qgemm_perchannel_launch(fake, fake, fake, fake, 8388481, 2, 2, 1.0)
    else:
        with pytest.raises(RuntimeError, match=r"^qgemm pipe kernel launch: "):
            vx.qgemm_launch(fake, fake, fake, 8388481, 2, 2, 1.0, 1.0)
    assert sim.counters()["kernel_runs"] == 0
    assert sim.last_error() == 0


@pytest.mark.parametrize("call, message", [
    (lambda vx, a, y: vx.qgemm_launch(a, a, y, 1, 3, 4, 1.0, 1.0),
     "qgemv kernel launch: too many resources requested for launch"),
    (lambda vx, a, y: vx.qgemm_perchannel_launch(a, a, y, y, 1, 3, 4, 1.0),
     "qgemv per-channel kernel launch: too many resources requested for launch"),
    (lambda vx, a, y: vx.qgemm_launch(a, a, y, 2, 3, 0, 1.0, 1.0, 0xDEAD0),
     "qgemm zero-fill failed: invalid resource handle"),
], ids=["gemv", "gemv-per-channel", "zero-fill"])
def test_gemv_and_zero_fill_failures(vx, sim, buffers, call, message):
    a, y = buffers(np.ones(12, I8)), buffers(np.full(6, np.nan, F32))
    sim.fail_next_launches(1)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(vx, a, y)
    assert sim.last_error() == 0
    sim.synchronize()
    assert np.isnan(sim.d2h(y, 6)).all()


@pytest.mark.parametrize("per_channel", [False, True])
def test_capture_records_row_0_and_leaves_the_cache_alone(vx, sim, placed, stream, per_channel):
    m, n, k = 12 + per_channel, 7, 24
    a, b = operands(m, n, k, seed=12)
    ap, bp, yp = placed(a), placed(b), placed(np.full((m, n), np.nan, F32))
    sp = placed(np.full(n, 0.5, F32))
    sim.reset_counters()
    sim.begin_capture(stream)
    try:
        if per_channel:
            vx.qgemm_perchannel_launch(ap, bp, sp, yp, m, n, k, 2.0, stream)
        else:
            vx.qgemm_launch(ap, bp, yp, m, n, k, 2.0, 0.5, stream)
    finally:
        graph = sim.end_capture(stream)
    c = sim.counters()
    assert c["kernel_runs"] == 0 and c["event_records"] == 0
    [launch] = c["launch_log"]
    assert (launch["grid"], launch["block"], launch["smem"]) == ([1, 1, 1], [256, 1, 1], TILING_SMEM[0])
    sim.replay_once(graph, stream)
    scales = np.full(n, 0.5, F32) if per_channel else None
    want = reference(vx, a, b, m, n, k, 2.0, 0.5, scales=scales)
    np.testing.assert_array_equal(bits(sim.d2h(yp, (m, n))), bits(want))
    sim.reset_counters()
    if per_channel:
        vx.qgemm_perchannel_launch(ap, bp, sp, yp, m, n, k, 2.0)
    else:
        vx.qgemm_launch(ap, bp, yp, m, n, k, 2.0, 0.5)
    assert sim.counters()["kernels"] == {"qgemm_pipe_kernel": 34}, "capture must not fill the cache"


# (n, k, a offset, b offset): k = 8 aligned takes the word path in every warp; with k = 6 only
# the rows of B that start on a multiple of 4 do; odd bases take the byte path throughout.
GEMV_CASES = [(9, 8, 0, 0), (10, 6, 0, 0), (10, 6, 0, 2), (5, 37, 1, 0), (33, 3, 0, 0),
              (17, 300, 4, 4), (8, 1, 0, 0)]


@pytest.mark.parametrize("per_channel", [False, True])
@pytest.mark.parametrize("n, k, a_off, b_off", GEMV_CASES)
def test_gemv_is_bit_exact(vx, sim, placed, n, k, a_off, b_off, per_channel):
    a, b = operands(1, n, k, seed=n + k)
    scales = np.linspace(0.25, 4.0, n, dtype=F32) if per_channel else None
    sim.reset_counters()
    got = run_qgemm(vx, sim, placed, a, b, 1, n, k, scales=scales, a_off=a_off, b_off=b_off)
    c = sim.counters()
    assert c["kernels"] == {"qgemv_kernel": 1} and c["event_records"] == 0
    assert c["launch_log"][0]["grid"] == [-(-n // 8), 1, 1]
    np.testing.assert_array_equal(bits(got), bits(reference(vx, a, b, 1, n, k, scales=scales)))


def test_gemv_runs_under_capture_without_tuning(vx, sim, placed, stream):
    a, b = operands(1, 5, 12, seed=1)
    ap, bp, yp = placed(a), placed(b), placed(np.full(5, np.nan, F32))
    sim.begin_capture(stream)
    try:
        vx.qgemm_launch(ap, bp, yp, 1, 5, 12, 1.0, 1.0, stream)
    finally:
        graph = sim.end_capture(stream)
    sim.replay_once(graph, stream)
    np.testing.assert_array_equal(bits(sim.d2h(yp, (1, 5))), bits(vx.qgemm_cpu(a, b, 1, 5, 12, 1.0, 1.0)))


def test_k_zero_fills_zeros_and_empty_outputs_touch_nothing(vx, sim, placed):
    yp = placed(np.full((2, 3), np.nan, F32))
    sim.reset_counters()
    vx.qgemm_launch(0, 0, yp, 2, 3, 0, 1.0, 1.0)
    c = sim.counters()
    assert c["memset_async"] == 1 and c["launches"] == 0
    sim.synchronize()
    assert sim.d2h(yp, (2, 3)).tolist() == [[0.0] * 3] * 2
    empty = np.zeros(0, I8)
    assert vx.qgemm(empty, empty, 2, 3, 0, 1.0, 1.0).tolist() == [[0.0] * 3] * 2
    assert vx.qgemm_cpu(empty, empty, 2, 3, 0, 1.0, 1.0).tolist() == [[0.0] * 3] * 2
    sim.reset_counters()
    vx.qgemm_launch(0, 0, 0, 0, 3, 5, 1.0, 1.0)
    vx.qgemm_launch(0, 0, 0, 4, 0, 5, 1.0, 1.0)
    c = sim.counters()
    assert c["launches"] == 0 and c["memset_async"] == 0 and c["allocs"] == 0
    assert vx.qgemm(empty, np.zeros(15, I8), 0, 3, 5, 1.0, 1.0).shape == (0, 3)
    assert sim.counters()["launches"] == 0


@pytest.mark.parametrize("call, message", [
    (lambda vx, e: vx.qgemm_cpu(e, e, -1, 2, 0, 1.0, 1.0), "m, n, k must be >= 0"),
    (lambda vx, e: vx.qgemm(e, e, -1, 2, 0, 1.0, 1.0), "m, n, k must be >= 0"),
    (lambda vx, e: vx.qgemm(e, e, -1, -1, 0, 1.0, 1.0), "m, n, k must be >= 0"),
    (lambda vx, e: vx.qgemm_launch(0, 0, 0, 2, -3, 1, 1.0, 1.0), "m, n, k must be >= 0"),
    (lambda vx, e: vx.qgemm_launch(0, 0, 0, 1 << 21, 1 << 21, 1 << 21, 1.0, 1.0), "qgemm operands too large"),
    (lambda vx, e: vx.qgemm_perchannel_launch(0, 0, 0, 0, 1 << 21, 1 << 21, 1 << 21, 1.0),
     "qgemm operands too large"),
    (lambda vx, e: vx.qgemm_cpu(np.zeros(1 << 19, I8), np.zeros(1 << 20, I8), 1 << 19, 1 << 20, 1, 1.0, 1.0),
     "qgemm operands too large"),
    (lambda vx, e: vx.qgemm(np.zeros(1 << 19, I8), np.zeros(1 << 20, I8), 1 << 19, 1 << 20, 1, 1.0, 1.0),
     "qgemm operands too large"),
    (lambda vx, e: vx.qgemm_cpu(np.zeros(6, I8), np.zeros(6, I8), 2, 3, 2, 1.0, 1.0), "qgemm operand size mismatch"),
    (lambda vx, e: vx.qgemm(np.zeros(4, I8), np.zeros(5, I8), 2, 3, 2, 1.0, 1.0), "qgemm operand size mismatch"),
    (lambda vx, e: vx.qgemm_perchannel_cpu(np.zeros(4, I8), np.zeros(6, I8), [1.0], 2, 3, 2, 1.0),
     "per-channel scale vector must have n entries"),
    (lambda vx, e: vx.qgemm_perchannel(np.zeros(4, I8), np.zeros(6, I8), [1.0], 2, 3, 2, 1.0),
     "per-channel scale vector must have n entries"),
    # the CPU form tests the operand sizes first, the staged form the scale count
    (lambda vx, e: vx.qgemm_perchannel_cpu(np.zeros(3, I8), np.zeros(6, I8), [1.0], 2, 3, 2, 1.0),
     "qgemm operand size mismatch"),
    (lambda vx, e: vx.qgemm_perchannel(np.zeros(3, I8), np.zeros(6, I8), [1.0], 2, 3, 2, 1.0),
     "per-channel scale vector must have n entries"),
    (lambda vx, e: vx.qgemm_perchannel_launch(0, 0, 0, 0, 4, 4, 4, 1.0), "per-channel scale vector is required"),
    (lambda vx, e: vx.qgemm_perchannel_launch(0, 0, 0, 0, 0, 4, 4, 1.0), "per-channel scale vector is required"),
])
def test_argument_refusals(vx, runtime, call, message):
    """Refused before any CUDA call: on the simulator nothing is counted, and without a device
    the staged and launch forms still answer with the message."""
    simulated = runtime is not None and runtime.simulated
    if simulated:
        runtime.reset_counters()
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(vx, np.zeros(0, I8))
    if simulated:
        c = runtime.counters()
        assert c["launches"] == 0 and c["allocs"] == 0 and c["memset_async"] == 0


STAGED_QGEMM = {
    "qgemm": lambda vx, a, b: vx.qgemm(a, b, 3, 4, 8, 1.0, 1.0),
    "qgemm_perchannel": lambda vx, a, b: vx.qgemm_perchannel(a, b, np.ones(4, F32), 3, 4, 8, 1.0),
}
QGEMM_ALLOCATIONS = [("qgemm", k) for k in range(3)] + [("qgemm_perchannel", k) for k in range(4)]


@pytest.mark.parametrize("form, fail_after", QGEMM_ALLOCATIONS,
                         ids=[f"{f}-{k}" for f, k in QGEMM_ALLOCATIONS])
def test_staged_failed_allocation_frees_what_was_made(vx, sim, form, fail_after):
    a, b = operands(3, 4, 8, seed=3)
    before = sim.live_bytes()
    sim.fail_allocs_after(fail_after, 1)
    with pytest.raises(RuntimeError, match=r"^cudaMalloc failed: "):
        STAGED_QGEMM[form](vx, a, b)
    c = sim.counters()
    assert (c["allocs"], c["frees"], c["launches"]) == (fail_after, fail_after, 0)
    assert sim.live_bytes() == before and sim.last_error() == 0


def test_operand_dtypes(vx):
    a = np.array([[1, 2]], I8)
    with pytest.raises(TypeError):
        vx.qgemm_cpu(a.astype(np.int32), a, 1, 1, 2, 1.0, 1.0)
    with pytest.raises(TypeError):
        vx.qgemm(a, a.astype(np.int16), 1, 1, 2, 1.0, 1.0)
    with pytest.raises(TypeError):
        vx.qgemm_cpu(a.astype(np.float32), a, 1, 1, 2, 1.0, 1.0)
    assert vx.qgemm_cpu([1, 2], [[3], [4]], 1, 1, 2, 1.0, 1.0).tolist() == [[11.0]]
    assert vx.qgemm_perchannel_cpu(a, a, np.array([2], np.float64), 1, 1, 2, 1.0).tolist() == [[10.0]]
