"""Rotary position embedding in its layers: the CPU reference against the rotation written out
in double precision, the device against the reference, both pairings, in place, bfloat16
rounding, positions near the 32-bit limit, and the argument checks of every form."""

from __future__ import annotations

import math
import re

import ml_dtypes
import numpy as np
import pytest

F32 = np.float32
BF16 = ml_dtypes.bfloat16
THETA = 10000.0


def rotate_exact(x: np.ndarray, neox: bool, theta: float, pos_offset: int) -> np.ndarray:
    """The rotation in double precision, element by element, with 32-bit positions."""
    seq, dim = x.shape
    half = dim // 2
    out = np.zeros_like(x)
    th = float(F32(theta))
    for s in range(seq):
        pos = (s + pos_offset + 2**31) % 2**32 - 2**31
        for j in range(half):
            phi = th ** ((j * -2.0) / dim) * pos
            c, sn = math.cos(phi), math.sin(phi)
            i0, i1 = (j, j + half) if neox else (2 * j, 2 * j + 1)
            a, b = float(x[s, i0]), float(x[s, i1])
            out[s, i0] = a * c - b * sn
            out[s, i1] = b * c + a * sn
    return out


@pytest.fixture(scope="module")
def q() -> np.ndarray:
    return np.random.default_rng(4).standard_normal((6, 16)).astype(F32)


class Device:
    """The float32 and bfloat16 launch forms on buffers of their own."""

    def __init__(self, vx, dev, buffers):
        self.vx, self.dev, self.buffers = vx, dev, buffers

    def run(self, x: np.ndarray, neox: bool, theta=THETA, pos_offset=0, in_place=False,
            dim=None):
        seq, width = x.shape
        d_in = self.buffers(x)
        d_out = d_in if in_place else self.buffers(np.full_like(x, 7))
        dim = width if dim is None else dim
        if x.dtype == BF16:
            fn = self.vx.rope_neox_launch_bf16 if neox else self.vx.rope_launch_bf16
            fn(d_in, d_out, seq, dim, theta, pos_offset)
        else:
            self.vx.rope_launch(neox, d_in, d_out, seq, dim, theta, pos_offset)
        self.dev.synchronize()
        return self.dev.d2h(d_out, x.shape, x.dtype)


@pytest.fixture
def device(vx, dev, buffers):
    return Device(vx, dev, buffers)


# -- CPU reference ------------------------------------------------------------------------------

@pytest.mark.parametrize("neox", [False, True])
@pytest.mark.parametrize("theta, pos_offset", [(THETA, 0), (THETA, 37), (500000.0, 4096),
                                               (1e4 + 0.3, 2**31 - 3)])
def test_cpu_reference_is_the_double_rotation(vx, q, neox, theta, pos_offset):
    got_q, got_k = vx.rope_cpu(neox, q, None, theta, pos_offset)
    assert got_k is None and got_q.dtype == F32 and got_q.shape == q.shape
    np.testing.assert_array_equal(got_q, rotate_exact(q, neox, theta, pos_offset).astype(F32))


def test_pairings_differ(vx, q):
    inter, _ = vx.rope_cpu(False, q, None, THETA, 5)
    neox, _ = vx.rope_cpu(True, q, None, THETA, 5)
    assert not np.array_equal(inter, neox)


# -- device against the reference ------------------------------------------------------------

LAYERS = ["cpu", "staged", "launch", "launch_bf16"]


def rotate(layer, vx, device, x, neox, theta=THETA, pos_offset=0):
    if layer == "cpu":
        return vx.rope_cpu(neox, x, None, theta, pos_offset)[0]
    if layer == "staged":
        return vx.rope(neox, x, None, theta, pos_offset)[0]
    if layer == "launch":
        return device.run(x, neox, theta, pos_offset)
    return device.run(x.astype(BF16), neox, theta, pos_offset).astype(F32)


@pytest.fixture
def buffers_or_none(runtime, request):
    """The launch layers' runner where a device exists; the CPU layer runs without one."""
    if runtime is None:
        return None
    return Device(request.getfixturevalue("vx"), runtime, request.getfixturevalue("buffers"))


def needs_device(layer, runtime):
    if layer != "cpu" and runtime is None:
        pytest.skip("no CUDA device")


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("neox", [False, True])
def test_row_zero_is_unchanged_at_offset_zero(vx, runtime, buffers_or_none, q, layer, neox):
    needs_device(layer, runtime)
    x = q.astype(BF16).astype(F32)  # exact in both element types
    got = rotate(layer, vx, buffers_or_none, x, neox)
    np.testing.assert_array_equal(got[0], x[0])
    assert not np.array_equal(got[1:], x[1:])


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("pos_offset", [0, 1000])
def test_dim_two_pairings_agree(vx, runtime, buffers_or_none, q, layer, pos_offset):
    needs_device(layer, runtime)
    x = q[:, :2].copy()
    a = rotate(layer, vx, buffers_or_none, x, False, pos_offset=pos_offset)
    b = rotate(layer, vx, buffers_or_none, x, True, pos_offset=pos_offset)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("neox", [False, True])
def test_pair_zero_turns_by_the_position(vx, dev, device, neox):
    """Frequency 1 exactly: row s turns (1, 0) by s + pos_offset radians."""
    seq, dim = 8, 6
    x = np.zeros((seq, dim), F32)
    x[:, 0] = 1.0
    got = device.run(x, neox, pos_offset=100)
    second = dim // 2 if neox else 1
    pos = np.arange(seq) + 100.0
    np.testing.assert_allclose(got[:, 0], np.cos(pos), atol=3e-7)
    np.testing.assert_allclose(got[:, second], np.sin(pos), atol=3e-7)


@pytest.mark.parametrize("neox", [False, True])
@pytest.mark.parametrize("start, atol", [(0, 1e-5), (32760, 0.02)])
def test_device_drift_from_cpu_is_bounded(vx, dev, neox, start, atol):
    """Single-precision angles on the device, double on the CPU: close for small positions, and
    within the float angle's own rounding (ulp(32768) ~ 0.004 rad) up to 32K."""
    x = np.random.default_rng(9).uniform(-1, 1, (8, 128)).astype(F32)
    got, _ = vx.rope(neox, x, None, THETA, start)
    want, _ = vx.rope_cpu(neox, x, None, THETA, start)
    np.testing.assert_allclose(got, want, rtol=0, atol=atol)


@pytest.mark.parametrize("neox", [False, True])
def test_bf16_is_the_float_rotation_rounded_once(vx, dev, device, q, neox):
    x = q.astype(BF16)
    want = device.run(x.astype(F32), neox, pos_offset=3).astype(BF16)
    got = device.run(x, neox, pos_offset=3)
    np.testing.assert_array_equal(got.view(np.uint16), want.view(np.uint16))


@pytest.mark.parametrize("dtype", [F32, BF16])
@pytest.mark.parametrize("neox", [False, True])
def test_in_place_equals_out_of_place(vx, dev, device, q, dtype, neox):
    x = q.astype(dtype)
    want = device.run(x, neox, pos_offset=11)
    got = device.run(x, neox, pos_offset=11, in_place=True)
    np.testing.assert_array_equal(got.view(np.uint8), want.view(np.uint8))


def sector_efficiency(m: dict) -> tuple[float, float]:
    return m["load_used"] / (32 * m["load_sectors"]), m["store_used"] / (32 * m["store_sectors"])


@pytest.mark.parametrize("dtype", [F32, BF16])
def test_interleaved_pairs_move_whole_where_the_buffer_allows(vx, sim, buffers, q, dtype):
    """On a pair-aligned buffer each interleaved pair is one load and one store, every sector
    byte used; one element off, the pairs take two accesses each and give the same bits."""
    x = q.astype(dtype)
    base = buffers(nbytes=x.nbytes + 2 * x.itemsize)
    launch = vx.rope_launch_bf16 if dtype == BF16 else lambda *a: vx.rope_launch(False, *a)
    got, efficiency = [], []
    for d in (base, base + x.itemsize):
        sim.h2d(d, x)
        sim.reset_counters()
        sim.set_metrics(True)
        launch(d, d, *x.shape, THETA, 3)
        sim.synchronize()
        if sim.memcheck():  # the metrics come from the checked accesses
            efficiency.append(sector_efficiency(sim.metrics()["rope_kernel"]))
        sim.set_metrics(False)
        got.append(sim.d2h(d, x.shape, dtype))
    np.testing.assert_array_equal(got[0].view(np.uint8), got[1].view(np.uint8))
    if efficiency:
        assert efficiency[0] == (1.0, 1.0)
        assert max(efficiency[1]) < 0.6


def test_launch_forms_record_into_a_graph(vx, dev, buffers, q, stream):
    """Nothing is waited for or allocated: captured, the float and bfloat16 forms run only on
    replay, in place, and give what a direct call gives."""
    want = vx.rope(False, q, None, THETA, 3)[0]
    want_bf16 = Device(vx, dev, buffers).run(q.astype(BF16), True, pos_offset=3)
    d_f, d_b = buffers(q), buffers(q.astype(BF16))
    dev.begin_capture(stream)
    try:
        vx.rope_launch(False, d_f, d_f, 6, 16, THETA, 3, stream)
        vx.rope_neox_launch_bf16(d_b, d_b, 6, 16, THETA, 3, stream)
    finally:
        graph = dev.end_capture(stream)
    np.testing.assert_array_equal(dev.d2h(d_f, q.shape), q)
    dev.replay_once(graph, stream)
    np.testing.assert_array_equal(dev.d2h(d_f, q.shape), want)
    np.testing.assert_array_equal(dev.d2h(d_b, q.shape, BF16).view(np.uint16),
                                  want_bf16.view(np.uint16))


def test_k_turns_with_the_angles_of_q(vx, dev, q):
    k = q[::-1].copy()
    for fn in (vx.rope_cpu, vx.rope):
        q_out, k_out = fn(True, q, k, THETA, 9)
        alone, _ = fn(True, k, None, THETA, 9)
        np.testing.assert_array_equal(k_out, alone)
        q_alone, no_k = fn(True, q, None, THETA, 9)
        np.testing.assert_array_equal(q_out, q_alone)
        assert no_k is None


def test_staged_call_is_one_launch_per_tensor(vx, sim, q):
    before = sim.live_bytes()
    vx.rope(False, q, q, THETA, 0)
    c = sim.counters()
    assert [(e["name"], e["grid"][0], e["block"][0]) for e in c["launch_log"]] == [
        ("rope_kernel", 1, 256)] * 2
    assert (c["allocs"], c["frees"], c["memcpy_h2d"], c["memcpy_d2h"], c["device_syncs"]) == (
        4, 4, 2, 2, 2)
    assert sim.live_bytes() == before


def test_launch_grid_covers_every_pair(vx, sim, buffers):
    seq, dim = 33, 32  # 528 pairs: three blocks
    x = np.ones((seq, dim), F32)
    d = buffers(x)
    sim.reset_counters()
    vx.rope_launch(True, d, d, seq, dim, THETA, 0)
    assert [(e["name"], e["grid"][0]) for e in sim.counters()["launch_log"]] == [
        ("rope_neox_kernel", 3)]
    sim.synchronize()
    got = sim.d2h(d, (seq, dim))
    want, _ = vx.rope_cpu(True, x, None, THETA, 0)
    np.testing.assert_allclose(got, want, atol=1e-4)


# -- positions near the 32-bit limit -------------------------------------------------------------

@pytest.mark.parametrize("pos_offset", [2**31, 2**32 - 1, 2**40])
@pytest.mark.parametrize("fn", ["rope_cpu", "rope"])
def test_offsets_beyond_32_bits_are_refused(vx, runtime, fn, pos_offset):
    with pytest.raises(ValueError, match=r"^pos_offset must be < 2\^31$"):
        getattr(vx, fn)(False, np.ones((2, 4), F32), None, THETA, pos_offset)


@pytest.mark.parametrize("fn", ["rope_launch", "rope_launch_bf16", "rope_neox_launch_bf16"])
def test_launch_forms_cannot_take_them(vx, fn):
    args = (256, 512, 2, 4, THETA, 2**31)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(vx, fn)(*((False,) + args if fn == "rope_launch" else args))


def test_rows_past_the_limit_wrap_alike(vx, dev, device):
    """Row 1 of offset 2^31 - 1 sits at -2^31, exact in float: pair 0 turns by -2^31 radians on
    both sides (+2^31 would flip the sine)."""
    x = np.zeros((2, 4), F32)
    x[:, 0] = 1.0
    for got in (vx.rope_cpu(False, x, None, THETA, 2**31 - 1)[0],
                vx.rope(False, x, None, THETA, 2**31 - 1)[0],
                device.run(x, False, pos_offset=2**31 - 1)):
        assert got[1, 0] == pytest.approx(math.cos(-2**31), abs=1e-6)
        assert got[1, 1] == pytest.approx(math.sin(-2**31), abs=1e-6)


# -- argument checks ----------------------------------------------------------------------------

@pytest.mark.parametrize("fn", ["rope_cpu", "rope"])
@pytest.mark.parametrize("q_shape, k, pos_offset, message", [
    ((4,), None, 0, "q must be 2-D [seq, dim]"),
    ((2, 2, 2), None, 0, "q must be 2-D [seq, dim]"),
    ((2, 5), None, 0, "dim must be even (RoPE pairs elements)"),
    ((2, 5), None, -1, "dim must be even (RoPE pairs elements)"),
    ((2, 4), None, -1, "pos_offset must be >= 0"),
    ((2, 4), np.ones((4, 2), F32), -1, "pos_offset must be >= 0"),
    ((2, 4), np.ones((4, 2), F32), 0, "k must have the same shape as q"),
    ((2, 4), np.ones(8, F32), 0, "k must have the same shape as q"),
])
def test_argument_refusals(vx, runtime, fn, q_shape, k, pos_offset, message):
    with pytest.raises(ValueError, match=rf"^{re.escape(message)}$"):
        getattr(vx, fn)(False, np.ones(q_shape, F32), k, THETA, pos_offset)


@pytest.mark.parametrize("fn", ["rope_cpu", "rope"])
def test_k_conversion_error_passes_unchanged(vx, runtime, fn):
    with pytest.raises(ValueError, match="could not convert string to float"):
        getattr(vx, fn)(False, np.ones((2, 4), F32), "not a number", THETA, 0)


def test_dim_zero(vx, runtime):
    with pytest.raises(ValueError, match=r"^seq must be >= 0 and dim must be > 0$"):
        vx.rope_cpu(False, np.ones((3, 0), F32), None)
    q_out, k_out = vx.rope(False, np.ones((3, 0), F32), np.ones((3, 0), F32))
    assert q_out.shape == k_out.shape == (3, 0)


def test_defaults_and_k_given_as_array_like(vx):
    x = np.random.default_rng(2).standard_normal((3, 4)).astype(F32)
    got_q, got_k = vx.rope_cpu(neox=False, q=x, k=x.astype(np.float64).tolist())
    want, _ = vx.rope_cpu(False, x, None, 10000.0, 0)
    np.testing.assert_array_equal(got_q, want)
    np.testing.assert_array_equal(got_k, want)


@pytest.mark.parametrize("dim, pos_offset, message", [
    (5, 0, "dim must be even (RoPE pairs elements)"),
    (-1, -1, "dim must be even (RoPE pairs elements)"),
    (4, -1, "pos_offset must be >= 0"),
])
def test_launch_refusals_come_before_the_addresses(vx, sim, dim, pos_offset, message):
    with pytest.raises(ValueError, match=rf"^{re.escape(message)}$"):
        vx.rope_launch(False, -1, -1, 2, dim, THETA, pos_offset)
    assert sim.counters()["kernels"] == {}


@pytest.mark.parametrize("seq, dim", [(0, 4), (-3, 4), (2, 0), (2, -2)])
def test_launch_of_nothing(vx, sim, seq, dim):
    vx.rope_launch(True, 256, 512, seq, dim, THETA, 0)
    vx.rope_launch_bf16(256, 512, seq, dim, THETA, 0)
    assert sim.counters()["kernels"] == {}


@pytest.mark.parametrize("neox", [False, True])
def test_pair_counts_beyond_one_grid_are_refused(vx, sim, neox):
    with pytest.raises(ValueError, match=r"^rope: seq \* dim exceeds what one grid can cover$"):
        vx.rope_launch(neox, 256, 512, 2**31 - 1, 2**30, THETA, 0)
    with pytest.raises(ValueError, match=r"^rope: seq \* dim exceeds what one grid can cover$"):
        vx.rope_launch_bf16(256, 512, 2**31 - 1, 2**30, THETA, 0)
    assert sim.counters()["kernels"] == {}


@pytest.mark.parametrize("fn, label", [("rope_launch_bf16", "rope bf16 kernel launch"),
                                       ("rope_neox_launch_bf16", "rope_neox bf16 kernel launch")])
def test_bf16_dim_one_is_an_empty_grid(vx, sim, fn, label):
    with pytest.raises(RuntimeError, match=rf"^{label}: invalid configuration argument$"):
        getattr(vx, fn)(256, 512, 4, 1, THETA, 0)
    assert sim.last_error() == 0


@pytest.mark.parametrize("neox, label", [(False, "rope kernel launch"),
                                         (True, "rope_neox kernel launch")])
def test_float_launch_check_label(vx, sim, neox, label):
    with pytest.raises(RuntimeError, match=rf"^{label}: "):
        vx.rope_launch(neox, 256, 512, 4, 4, THETA, 0, stream=0xDEAD0)
    assert sim.last_error() == 0


@pytest.mark.parametrize("neox", [False, True])
def test_bf16_odd_dim_leaves_the_last_column(vx, dev, device, q, neox):
    """Not refused: the pairs of the first dim - 1 columns turn, the last column is not touched."""
    x = q[:, :5].astype(BF16)
    got = device.run(x, neox, pos_offset=2)
    assert (got[:, 4].view(np.uint16) == np.full(6, 7, BF16).view(np.uint16)).all()
    assert not np.array_equal(got[1:, :4].astype(F32), x[1:, :4].astype(F32))


def test_bf16_negative_offset_turns_backwards(vx, dev, device, q):
    x = q.astype(BF16)
    back = device.run(x, False, pos_offset=-4)
    # Row 4 of offset -4 is position 0, unchanged.
    np.testing.assert_array_equal(back[4].view(np.uint16), x[4].view(np.uint16))
