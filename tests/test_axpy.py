"""axpy in its three layers, and through it the staged pattern, the launch check, device
addresses, streams and graph capture; cuda_available; the error helpers."""

from __future__ import annotations

from fractions import Fraction

import numpy as np
import pytest

import vxdev
from conftest import VARIANT

F32 = np.float32
THIRD = F32(1 / 3)


def round_to_f32(q: Fraction) -> F32:
    """Nearest float32 to an exact rational, ties to even."""
    guess = F32(float(q))
    if not np.isfinite(guess):
        return guess
    candidates = [np.nextafter(guess, F32(-np.inf)), guess, np.nextafter(guess, F32(np.inf))]
    finite = [c for c in candidates if np.isfinite(c)]
    best = min(finite, key=lambda c: (abs(Fraction(float(c)) - q),
                                      int(np.array(c).view(np.uint32)) & 1))
    if best == 0 and q < 0:
        return F32(-0.0)
    return best


def fused(x: np.ndarray, a: float, b: float) -> np.ndarray:
    """fmaf(x, a, b): one rounding of the exact a*x + b (finite inputs)."""
    a32, b32 = Fraction(float(F32(a))), Fraction(float(F32(b)))
    flat = [round_to_f32(Fraction(float(v)) * a32 + b32) for v in x.ravel()]
    return np.array(flat, dtype=F32).reshape(x.shape)


def two_roundings(x: np.ndarray, a: float, b: float) -> np.ndarray:
    with np.errstate(over="ignore", invalid="ignore"):
        return (F32(a) * x.astype(F32)).astype(F32) + F32(b)


def assert_bits_equal(got: np.ndarray, want: np.ndarray):
    assert got.dtype == F32 and got.shape == want.shape
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


@pytest.fixture(scope="module")
def sample():
    """Values where fused and unfused results part: products with low bits that the separate
    rounding drops, against a b that cancels their leading bits."""
    rng = np.random.default_rng(7)
    x = (rng.standard_normal(700) * 3).astype(F32)
    x[:5] = [THIRD, -THIRD, 1e-40, 0.0, -0.0]
    return x


# -- CPU reference ---------------------------------------------------------------------------


@pytest.mark.parametrize("a, b", [(3, -1), (1.1, 0.7), (-2.5, 0), (1e-3, 1e3)])
def test_cpu_rounds_product_and_sum_separately(vx, sample, a, b):
    assert_bits_equal(vx.axpy_cpu(sample, a, b), two_roundings(sample, a, b))


def test_cpu_special_values(vx):
    x = np.array([np.inf, -np.inf, np.nan, 3e38, -3e38, 0.0], F32)
    got = vx.axpy_cpu(x, 2, 1)
    with np.errstate(over="ignore"):
        np.testing.assert_array_equal(got, [np.inf, -np.inf, np.nan, np.inf, -np.inf, 1.0])


# -- the three layers agree on shapes --------------------------------------------------------


SHAPES = [(0,), (3, 0, 2), (0, 0), (), (5,), (2, 3, 4)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_cpu_keeps_shape(vx, shape):
    x = np.arange(int(np.prod(shape)), dtype=F32).reshape(shape)
    out = vx.axpy_cpu(x, 2, 1)
    assert out.dtype == F32 and out.shape == shape and out.flags.c_contiguous


@pytest.mark.parametrize("shape", [(0,), (3, 0, 2), (0, 0)], ids=str)
def test_staged_empty_input_makes_no_cuda_call(vx, runtime, shape):
    """Runs on every build: without a device, any CUDA call would raise."""
    if runtime is not None and runtime.simulated:
        runtime.reset_counters()
    out = vx.axpy(np.zeros(shape, F32), 2, 1)
    assert out.dtype == F32 and out.shape == shape
    if runtime is not None and runtime.simulated:
        c = runtime.counters()
        assert (c["allocs"], c["launches"], c["memcpy_sync"], c["device_syncs"]) == (0, 0, 0, 0)


@pytest.mark.parametrize("shape", [(), (5,), (2, 3, 4), (1, 257)], ids=str)
def test_staged_fuses_and_keeps_shape(vx, dev, shape):
    x = (np.arange(int(np.prod(shape)), dtype=F32).reshape(shape) - 7) / F32(3)
    assert_bits_equal(vx.axpy(x, 3, -1), fused(x, 3, -1))


def test_one_third_tells_the_layers_apart(vx, dev):
    x = np.array([THIRD], F32)
    assert vx.axpy_cpu(x, 3, -1)[0] == 0.0
    assert vx.axpy(x, 3, -1)[0] == 2.0**-25


def test_staged_matches_fused_reference(vx, dev, sample):
    assert_bits_equal(vx.axpy(sample, 1.1, 0.7), fused(sample, 1.1, 0.7))


@pytest.mark.parametrize("x", [
    np.arange(12, dtype=np.float64).reshape(3, 4)[:, ::2],
    np.arange(6, dtype=np.int16)[::-1],
    [[0.5, 1.5], [2.5, 3.5]],
], ids=["strided-float64", "reversed-int16", "nested-list"])
def test_staged_casts_array_likes(vx, dev, x):
    as_f32 = np.ascontiguousarray(np.asarray(x), dtype=F32)
    assert_bits_equal(vx.axpy(x, 2, 0.5), fused(as_f32, 2, 0.5))


# -- the staged call on the simulator's counters -------------------------------------------


def test_staged_call_is_launch_plus_buffers(vx, sim):
    n = 1000
    before = sim.live_bytes()
    vx.axpy(np.ones(n, F32), 2, 1)
    c = sim.counters()
    assert c["launch_log"] == [{"name": "axpy_kernel", "grid": [4, 1, 1], "block": [256, 1, 1],
                                "smem": 0, "captured": False}]
    assert (c["allocs"], c["frees"], c["alloc_bytes"]) == (2, 2, 8 * n)
    assert (c["memcpy_h2d"], c["memcpy_d2h"], c["memcpy_async"]) == (1, 1, 0)
    assert c["device_syncs"] == 1
    assert sim.live_bytes() == before


def test_failed_allocation_leaks_nothing(vx, sim):
    before = sim.live_bytes()
    sim.fail_next_allocs(1)
    with pytest.raises(RuntimeError, match=r"^cudaMalloc failed: "):
        vx.axpy(np.ones(64, F32), 2, 1)
    assert sim.live_bytes() == before
    assert sim.counters()["launches"] == 0
    assert sim.last_error() == 0, "the failure must be read, not left for the next check"


def test_staged_output_buffer_failing_frees_the_input_buffer(vx, sim):
    before = sim.live_bytes()
    sim.fail_allocs_after(1, 1)
    with pytest.raises(RuntimeError, match=r"^cudaMalloc failed: "):
        vx.axpy(np.ones(64, F32), 2, 1)
    c = sim.counters()
    assert (c["allocs"], c["frees"]) == (1, 1)
    assert sim.live_bytes() == before


def test_second_buffer_failing_frees_the_first(probe, dev):
    before = dev.live_bytes() if dev.simulated else None
    with pytest.raises(RuntimeError, match=r"^cudaMalloc failed: "):
        probe.device_buffers(1024, 2**62)
    if dev.simulated:
        assert dev.live_bytes() == before


def test_zero_byte_buffer_allocates_nothing(probe, dev):
    first, second = probe.device_buffers(0, 256)
    assert first == 0 and second != 0


def test_kernel_fault_surfaces_at_the_copy_back(vx, sim):
    sim.fault_next_kernel()
    with pytest.raises(RuntimeError, match=r"^D2H copy failed: "):
        vx.axpy(np.ones(300, F32), 2, 1)


# -- launch layer ----------------------------------------------------------------------------


@pytest.fixture
def pair(buffers):
    """An input holding the sample and an output prefilled with a sentinel."""
    def make(x: np.ndarray, extra: int = 0):
        out = np.full(x.size + extra, -123.0, F32)
        return buffers(x), buffers(out)
    return make


@pytest.mark.parametrize("n", [1, 255, 256, 257, 700])
def test_launch_writes_exactly_n(vx, dev, pair, sample, n):
    d_in, d_out = pair(sample, extra=16)
    assert vx.axpy_launch(d_in, d_out, n, 1.1, 0.7) is None
    dev.synchronize()
    got = dev.d2h(d_out, sample.size + 16)
    assert_bits_equal(got[:n], fused(sample[:n], 1.1, 0.7))
    assert (got[n:] == -123.0).all()


def test_launch_on_a_stream(vx, dev, pair, sample, stream):
    d_in, d_out = pair(sample)
    vx.axpy_launch(d_in, d_out, sample.size, 3, -1, stream=stream)
    dev.stream_synchronize(stream)
    assert_bits_equal(dev.d2h(d_out, sample.size), fused(sample, 3, -1))


def test_launch_grid(vx, sim, pair, sample):
    d_in, d_out = pair(sample)
    sim.reset_counters()
    vx.axpy_launch(d_in, d_out, 513, 1, 0)
    assert [(e["grid"], e["block"], e["smem"]) for e in sim.counters()["launch_log"]] == [
        ([3, 1, 1], [256, 1, 1], 0)]


@pytest.mark.parametrize("n", [0, -1, -2**63])
def test_launch_of_nothing(vx, sim, n):
    assert vx.axpy_launch(8, 16, n, 1, 1) is None
    c = sim.counters()
    assert c["kernels"] == {} and c["launches"] == c["captured_launches"] == 0


@pytest.mark.parametrize("bad", [-1, 2**64], ids=["negative", "2**64"])
@pytest.mark.parametrize("which", ["in", "out"])
def test_bad_address_is_overflow_before_any_launch(vx, sim, bad, which):
    args = {"in": 256, "out": 512, "n": 4, "a": 1.0, "b": 0.0}
    args[which] = bad
    with pytest.raises(OverflowError):
        vx.axpy_launch(**args)
    assert sim.counters()["kernels"] == {}


def test_launch_check_reports_a_refused_launch(vx, sim, pair, sample):
    """An invalid stream handle makes the launch itself fail."""
    d_in, d_out = pair(sample)
    with pytest.raises(RuntimeError, match=r"^axpy kernel launch: "):
        vx.axpy_launch(d_in, d_out, 16, 1, 1, stream=0xDEAD0)
    assert sim.last_error() == 0


@pytest.mark.parametrize("mode", list(vxdev.CAPTURE_MODES))
def test_launch_is_recorded_into_the_callers_graph(vx, dev, pair, sample, stream, probe, mode):
    d_in, d_out = pair(sample)
    dev.begin_capture(stream, vxdev.CAPTURE_MODES[mode])
    assert probe.stream_is_capturing(stream)
    try:
        vx.axpy_launch(d_in, d_out, sample.size, 3, -1, stream=stream)
    finally:
        graph = dev.end_capture(stream)
    assert not probe.stream_is_capturing(stream)
    assert (dev.d2h(d_out, sample.size) == -123.0).all(), "captured work must not run yet"
    exe = dev.graph_instantiate(graph)
    try:
        for _ in range(2):
            dev.graph_launch(exe, stream)
        dev.stream_synchronize(stream)
    finally:
        dev.graph_exec_destroy(exe)
        dev.graph_destroy(graph)
    assert_bits_equal(dev.d2h(d_out, sample.size), fused(sample, 3, -1))


# -- stream_is_capturing and the error helpers --------------------------------------------------


def test_capture_status_of_idle_streams(probe, dev, stream):
    assert probe.stream_is_capturing(0) is False
    assert probe.stream_is_capturing(stream) is False


def test_failed_capture_query_counts_as_not_capturing(probe, sim):
    assert probe.stream_is_capturing(0xDEAD0) is False
    assert sim.last_error() == 0


def test_invalidated_capture_counts_as_not_capturing(probe, sim, stream):
    sim.begin_capture(stream, vxdev.CAPTURE_GLOBAL)
    with pytest.raises(vxdev.CudaError):
        sim.malloc(256)  # refused during a global capture, which it invalidates
    assert sim.capture_status(stream) == vxdev.STATUS_INVALIDATED
    assert probe.stream_is_capturing(stream) is False
    with pytest.raises(vxdev.CudaError):
        sim.end_capture(stream)


def test_sync_check_reports_an_asynchronous_fault(vx, probe, sim, pair, sample):
    d_in, d_out = pair(sample)
    sim.fault_next_kernel()
    try:
        vx.axpy_launch(d_in, d_out, 16, 1, 1)  # enqueued fine; the fault comes later
        with pytest.raises(RuntimeError, match=r"^elementwise kernel failed: "):
            probe.check_sync("elementwise kernel")
    finally:
        sim.clear_sticky_error()


def test_launch_check_reports_an_error_left_behind(probe, sim):
    with pytest.raises(vxdev.CudaError):
        sim.stream_synchronize(0xDEAD0)
    assert sim.lib.cudaStreamSynchronize(vxdev._vp(0xDEAD0)) != 0  # failed again, unread
    with pytest.raises(RuntimeError, match=r"^some kernel launch: "):
        probe.check_cuda_error("some kernel launch")
    probe.check_cuda_error("cleared by the first check")


@pytest.mark.parametrize("values, shape", [([], [0]), ([], [2, 0]), ([1.5], []),
                                           ([1, 2, 3, 4, 5, 6], [2, 1, 3])])
def test_to_numpy_f32(probe, values, shape):
    out = probe.to_numpy_f32(values, shape)
    assert out.dtype == F32 and out.shape == tuple(shape) and out.flags.c_contiguous
    assert out.ravel().tolist() == values


# -- cuda_available --------------------------------------------------------------------------


def test_cuda_available_agrees_with_the_runtime(vx, variant):
    """Asked of an independent runtime instance: libvxsim.so or libcudart.so."""
    try:
        count = vxdev.open_device(variant).device_count()
    except (OSError, RuntimeError):
        count = 0
    assert vx.cuda_available() is (count > 0)


def test_simulator_has_a_device_by_default(vx, variant):
    if variant != "sim":
        pytest.skip("sim build only")
    assert vx.cuda_available() is True


@pytest.mark.skipif(VARIANT != "cuda", reason="the cuda build on a machine without a GPU")
class TestCudaBuildWithoutDevice:
    @pytest.fixture(autouse=True)
    def _no_device(self, vx):
        if vx.cuda_available():
            pytest.skip("a GPU is present")

    def test_cpu_layer_works(self, vx):
        np.testing.assert_array_equal(vx.axpy_cpu(np.arange(3, dtype=F32), 2, 1), [1, 3, 5])

    def test_staged_fails_at_the_first_allocation(self, vx):
        with pytest.raises(RuntimeError, match=r"^cudaMalloc failed: "):
            vx.axpy(np.ones(4, F32), 2, 1)

    def test_launch_fails_its_launch_check(self, vx):
        with pytest.raises(RuntimeError, match=r"^axpy kernel launch: "):
            vx.axpy_launch(256, 512, 4, 1, 1)
