"""The activations, temperature and the binary operations in their four layers: the CPU
references' rounding, the vector dispatch by alignment and count (read from the simulator's
launch log), bit-identical vector and scalar paths, bfloat16 rounding, special values, the
argument checks and the failure paths of the staged and launch forms."""

from __future__ import annotations

import math
import re

import ml_dtypes
import numpy as np
import pytest

import vxdev

F32 = np.float32
BF16 = ml_dtypes.bfloat16
UNARY = ["silu", "gelu", "gelu_tanh", "relu", "tanh", "sigmoid"]
BINARY = ["add", "mul", "swiglu"]
SENTINEL = 0x7B  # byte pattern of untouched output


def bits(a: np.ndarray) -> np.ndarray:
    a = np.asarray(a)
    return a.view(np.uint32 if a.dtype == F32 else np.uint16)


def assert_bits_equal(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(bits(got), bits(want))


@pytest.fixture(scope="module")
def sample() -> np.ndarray:
    """Both signs, tiny to saturating magnitudes, subnormals and zeros; no NaN or infinity."""
    rng = np.random.default_rng(16)
    x = (rng.standard_normal(2100) * 4).astype(F32)
    x[:12] = [0.0, -0.0, 1e-40, -1e-40, 1e-6, -1e-6, 30.0, -30.0, 90.0, -90.0, 1e20, -1e20]
    return x


# tanhf and erff are within 2 ulp of +-1 where they saturate: on a GPU tanh(20) may be 1 - 2^-23,
# and gelu(x) = 0.5x (erff + 1) as far as |x| 2^-23 from 0 for a large negative x.
NEAR_ONE = 2.0**-23


def second_operand(x: np.ndarray) -> np.ndarray:
    return (x[::-1] * F32(0.75) + F32(0.3)).astype(F32)


# -- exact references, independent of the module -------------------------------------------------

def silu_exact(v):
    return v / (1 + math.exp(-v)) if v > -700 else -0.0


def gelu_exact(v):
    return 0.5 * v * (1 + math.erf(v / math.sqrt(2)))


def gelu_tanh_exact(v):
    return 0.5 * v * (1 + math.tanh(math.sqrt(2 / math.pi) * (v + 0.044715 * v**3)))


def sigmoid_exact(v):
    return 1 / (1 + math.exp(-v)) if v > -700 else 0.0


EXACT_UNARY = {"silu": silu_exact, "gelu": gelu_exact, "gelu_tanh": gelu_tanh_exact,
               "relu": lambda v: max(v, 0.0), "tanh": math.tanh, "sigmoid": sigmoid_exact}


def exact_unary(op, x):
    with np.errstate(over="ignore"):
        return np.array([EXACT_UNARY[op](float(v)) for v in x], dtype=np.float64)


# -- CPU references -------------------------------------------------------------------------------

@pytest.mark.parametrize("op", UNARY)
def test_cpu_unary_is_close_to_the_exact_function(vx, sample, op):
    x = sample[:1200]
    got = getattr(vx, f"{op}_cpu")(x)
    assert got.dtype == F32 and got.shape == x.shape
    # A few float roundings of the formula; gelu near -4 loses digits to 1 + erf cancelling.
    np.testing.assert_allclose(got, exact_unary(op, x), rtol=4e-6, atol=4e-6)


def test_cpu_binary_and_temperature_round_once(vx, sample):
    a, b = sample, second_operand(sample)
    assert_bits_equal(vx.add_cpu(a, b), a + b)
    assert_bits_equal(vx.mul_cpu(a, b), a * b)
    assert_bits_equal(vx.temperature_cpu(a, 3.0), a / F32(3))
    sig = np.array([sigmoid_exact(float(v)) for v in a])
    np.testing.assert_allclose(vx.swiglu_cpu(a, b), a * sig * b, rtol=4e-6, atol=1e-35)


@pytest.mark.parametrize("a_shape, b_shape, message", [
    ((2, 3), (5,), "add: inputs must have the same size"),
    ((6,), (5,), "add: inputs must have the same size"),
], ids=["add-(2,3)-(5,)", "add-6-5"])
def test_cpu_add_needs_equal_sizes(vx, a_shape, b_shape, message):
    with pytest.raises(ValueError, match=rf"^{re.escape(message)}$"):
        vx.add_cpu(np.ones(a_shape, F32), np.ones(b_shape, F32))
    with pytest.raises(ValueError, match=rf"^{re.escape(message.replace('add', 'mul'))}$"):
        vx.mul_cpu(np.ones(a_shape, F32), np.ones(b_shape, F32))


def test_cpu_add_works_on_flat_sequences_of_other_shapes(vx):
    a = np.arange(6, dtype=F32).reshape(2, 3)
    b = np.arange(6, dtype=F32).reshape(3, 2) * 10
    got = vx.add_cpu(a, b)
    assert got.shape == (2, 3)
    assert got.ravel().tolist() == [0, 11, 22, 33, 44, 55]
    assert vx.mul_cpu(a, b).shape == (2, 3)


# -- shape checks of the staged forms --------------------------------------------------------------

@pytest.mark.parametrize("fn, message", [
    ("add", "inputs must have the same shape"),
    ("mul", "inputs must have the same shape"),
    ("swiglu", "gate and up must have the same shape"),
    ("swiglu_cpu", "gate and up must have the same shape"),
])
@pytest.mark.parametrize("shapes", [((2, 3), (3, 2)), ((6,), (2, 3)), ((4,), (5,))], ids=str)
def test_shape_refusals(vx, runtime, fn, message, shapes):
    """Runs without a device too: the check comes before any CUDA call."""
    with pytest.raises(ValueError, match=rf"^{re.escape(message)}$"):
        getattr(vx, fn)(np.ones(shapes[0], F32), np.ones(shapes[1], F32))


BAD_T = [0.0, -1.0, math.nan, 1e-50]  # 1e-50 becomes 0 in single precision


@pytest.mark.parametrize("t", BAD_T, ids=str)
@pytest.mark.parametrize("size", [0, 5])
def test_temperature_refusals_in_every_layer(vx, runtime, t, size):
    x = np.ones(size, F32)
    for call in (lambda: vx.temperature_cpu(x, t), lambda: vx.temperature(x, t),
                 # the addresses would raise OverflowError if they were read first
                 lambda: vx.temperature_launch(-1, -1, size, t)):
        with pytest.raises(ValueError, match=r"^temperature must be > 0$"):
            call()


# -- staged forms --------------------------------------------------------------------------------

def staged_calls(vx, x):
    calls = {op: (lambda op=op: getattr(vx, op)(x)) for op in UNARY}
    calls.update({op: (lambda op=op: getattr(vx, op)(x, x)) for op in BINARY})
    calls["temperature"] = lambda: vx.temperature(x, 1.5)
    return calls


@pytest.mark.parametrize("shape", [(0,), (3, 0), (0, 0, 2)], ids=str)
def test_empty_inputs_make_no_cuda_call(vx, runtime, shape):
    """Runs on every build: without a device any CUDA call would raise."""
    x = np.zeros(shape, F32)
    simulated = runtime is not None and runtime.simulated
    if simulated:
        runtime.reset_counters()
    for name, call in staged_calls(vx, x).items():
        out = call()
        assert out.dtype == F32 and out.shape == shape, name
    for name in UNARY + ["add", "mul", "swiglu", "temperature"]:
        args = (x,) if name in UNARY else (x, 2.0) if name == "temperature" else (x, x)
        out = getattr(vx, f"{name}_cpu")(*args)
        assert out.dtype == F32 and out.shape == shape, name
    if simulated:
        c = runtime.counters()
        assert (c["allocs"], c["launches"], c["memcpy_sync"], c["device_syncs"]) == (0, 0, 0, 0)


@pytest.mark.parametrize("op", UNARY + ["swiglu"])
def test_staged_is_close_to_cpu(vx, dev, sample, op):
    x = sample.reshape(30, 70)
    args = (x,) if op in UNARY else (x, second_operand(sample).reshape(30, 70))
    got = getattr(vx, op)(*args)
    assert got.shape == (30, 70)
    ref = getattr(vx, f"{op}_cpu")(*args)
    if op in ("gelu", "gelu_tanh") and not dev.exact_math():
        # erff and tanhf near +-1 (2 ulp) scaled by 0.5|x|: an element within that passes.
        ref = np.where(np.abs(got - ref) <= np.abs(x) * NEAR_ONE, got, ref)
    # The device contracts multiply-adds and its math library differs in the last bits.
    np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-6)


def test_staged_add_mul_are_exact(vx, dev, sample):
    a, b = sample.reshape(3, 700), second_operand(sample).reshape(3, 700)
    assert_bits_equal(vx.add(a, b), a + b)
    assert_bits_equal(vx.mul(a, b), a * b)


def test_temperature_multiplies_by_the_rounded_reciprocal(vx, dev, sample):
    assert_bits_equal(vx.temperature(sample, 2.0), vx.temperature_cpu(sample, 2.0))
    assert_bits_equal(vx.temperature(sample, 0.5), sample * F32(2))
    assert_bits_equal(vx.temperature_cpu(sample, 0.5), sample * F32(2))
    device = vx.temperature(sample, 3.0)
    assert_bits_equal(device, sample * F32(1 / 3))
    cpu = vx.temperature_cpu(sample, 3.0)
    assert (bits(device) != bits(cpu)).any(), "x * float(1/3) and x / 3 part on this sample"
    np.testing.assert_array_max_ulp(device, cpu, maxulp=1)


SPECIAL = [
    # op, x, result (NaN: any NaN)[, how far the device may be from it with approximate math]
    ("relu", math.nan, 0.0),
    ("relu", -3.0, 0.0),
    ("silu", -100.0, -0.0),
    ("silu", -1e30, -0.0),
    ("silu", math.inf, math.inf),
    ("silu", -math.inf, math.nan),
    ("sigmoid", -100.0, 0.0),
    ("sigmoid", 100.0, 1.0),
    ("sigmoid", -math.inf, 0.0),
    ("tanh", 20.0, 1.0, NEAR_ONE),
    ("tanh", -20.0, -1.0, NEAR_ONE),
    ("tanh", -0.0, -0.0),
    ("gelu", math.inf, math.inf),
    ("gelu", -math.inf, math.nan),
    ("gelu", -20.0, -0.0, 10 * NEAR_ONE),
    ("gelu_tanh", math.inf, math.inf),
    ("gelu_tanh", -math.inf, math.nan),
]


@pytest.mark.parametrize("layer", ["cpu", "staged"])
@pytest.mark.parametrize("case", SPECIAL, ids=lambda c: "-".join(map(str, c[:3])))
def test_special_values(vx, runtime, layer, case):
    op, x, want, slack = (*case, 0.0)[:4]
    if layer == "staged" and runtime is None:
        pytest.skip("no CUDA device")
    fn = getattr(vx, f"{op}_cpu" if layer == "cpu" else op)
    got = fn(np.array([x], F32))[0]
    if math.isnan(want):
        assert math.isnan(got)
    elif layer == "staged" and slack and not runtime.exact_math():
        assert abs(got - want) <= slack, got
    else:
        assert bits(np.array([got], F32))[0] == bits(np.array([want], F32))[0], got


def test_cpu_relu_of_negative_zero_is_positive_zero(vx):
    assert bits(vx.relu_cpu(np.array([-0.0], F32)))[0] == 0


def special_operands(n: int, seed: int) -> np.ndarray:
    """Zeros of both signs, infinities, subnormals, near-overflow values and NaNs of assorted
    signs and payloads."""
    rng = np.random.default_rng([n, seed])
    pool = np.array([0, -0.0, 1, -1, np.inf, -np.inf, 1e-45, -1e-45, 3e38, -3e38, 1e-38, 0.7], F32)
    x = pool[rng.integers(0, len(pool), n)]
    nan = rng.random(n) < 0.3
    payloads = (0x7FC00000 | rng.integers(0, 1 << 22, n)) | (rng.integers(0, 2, n) << 31)
    x[nan] = payloads.astype(np.uint32).view(F32)[nan]
    return x


@pytest.mark.parametrize("n", [*range(1, 70), 1000, 4099])
def test_cpu_plain_operations_on_special_values(vx, n):
    """Every length from the scalar tail through the vector loops: relu takes NaN and -0 to +0,
    the others round once as numpy does and keep a NaN operand's payload (of two NaN operands,
    one of them)."""
    a, b = special_operands(n, 1), special_operands(n, 2)
    both_nan = np.isnan(a) & np.isnan(b)
    with np.errstate(all="ignore"):
        assert_bits_equal(vx.relu_cpu(a), np.where(a > 0, a, F32(0)))
        assert_bits_equal(vx.temperature_cpu(a, 0.7), a / F32(0.7))
        for got, want in ((vx.add_cpu(a, b), a + b), (vx.mul_cpu(a, b), a * b)):
            assert np.isnan(got[both_nan]).all()
            np.testing.assert_array_equal(bits(got[~both_nan]), bits(want[~both_nan]))


def test_staged_call_is_one_launch_plus_buffers(vx, sim):
    before = sim.live_bytes()
    vx.silu(np.ones(1000, F32))
    c = sim.counters()
    assert [(e["name"], e["grid"][0]) for e in c["launch_log"]] == [("unary_f4_kernel", 1)]
    assert (c["allocs"], c["frees"], c["alloc_bytes"]) == (2, 2, 8000)
    assert (c["memcpy_h2d"], c["memcpy_d2h"], c["device_syncs"]) == (1, 1, 1)
    sim.reset_counters()
    vx.swiglu(np.ones(1001, F32), np.ones(1001, F32))
    c = sim.counters()
    assert [(e["name"], e["grid"][0]) for e in c["launch_log"]] == [
        ("binary_f4_kernel", 1), ("binary_f1_kernel", 1)]
    assert (c["allocs"], c["frees"], c["memcpy_h2d"], c["memcpy_d2h"]) == (3, 3, 2, 1)
    assert sim.live_bytes() == before


STAGED_ALLOCATIONS = {
    # a staged form on 64 floats -> the launches made before each of its allocations
    "unary": (lambda vx, x: vx.gelu(x), [0, 0]),
    "temperature": (lambda vx, x: vx.temperature(x, 2.0), [0, 0]),
    "binary": (lambda vx, x: vx.mul(x, x), [0, 0, 0]),
    "rmsnorm": (lambda vx, x: vx.rmsnorm(x, x, x), [0, 0, 0, 0]),
    "layernorm": (lambda vx, x: vx.layernorm(x, x, x), [0, 0, 0, 0]),
    "softmax": (lambda vx, x: vx.softmax(x), [0, 0]),
    # k is rotated first; a failure there leaves q unprocessed
    "rope": (lambda vx, x: vx.rope(True, x.reshape(8, 8), x.reshape(8, 8)), [0, 0, 1, 1]),
}
FAILED_ALLOCATIONS = [(name, k) for name, (_, before) in STAGED_ALLOCATIONS.items()
                      for k in range(len(before))]


@pytest.mark.parametrize("form, fail_after", FAILED_ALLOCATIONS,
                         ids=[f"{f}-{k}" for f, k in FAILED_ALLOCATIONS])
def test_failed_allocation_frees_what_was_made(vx, sim, form, fail_after):
    call, launches_before = STAGED_ALLOCATIONS[form]
    before = sim.live_bytes()
    sim.fail_allocs_after(fail_after, 1)
    with pytest.raises(RuntimeError, match=r"^cudaMalloc failed: "):
        call(vx, np.ones(64, F32))
    c = sim.counters()
    assert (c["allocs"], c["frees"]) == (fail_after, fail_after)
    assert sim.live_bytes() == before
    assert c["launches"] == launches_before[fail_after]
    assert sim.last_error() == 0


def test_kernel_fault_surfaces_at_the_copy_back(vx, sim):
    sim.fault_next_kernel()
    with pytest.raises(RuntimeError, match=r"^D2H copy failed: "):
        vx.add(np.ones(40, F32), np.ones(40, F32))


# -- launch forms: dispatch ----------------------------------------------------------------------

class Launcher:
    """Runs a launch form on inputs placed at element offsets from 256-byte aligned buffers, with
    the output prefilled so that a write past n shows in the guard element."""

    def __init__(self, vx, dev, buffers):
        self.vx, self.dev, self.buffers = vx, dev, buffers

    def place(self, x: np.ndarray, shift: int) -> int:
        base = self.buffers(nbytes=(x.size + 16) * x.itemsize)
        self.dev.h2d(base + shift * x.itemsize, x)
        return base + shift * x.itemsize

    def out_buffer(self, n: int, dtype, shift: int) -> int:
        size = np.dtype(dtype).itemsize
        base = self.buffers(nbytes=(n + 16) * size)
        self.dev.memset(base, SENTINEL, (n + 16) * size)
        return base + shift * size

    def run(self, op: str, inputs, *, shifts=None, out_shift=0, out=None, stream=0, t=None):
        dtype = inputs[0].dtype
        n = inputs[0].size
        shifts = shifts or [0] * len(inputs)
        ptrs = [self.place(x, s) for x, s in zip(inputs, shifts)]
        out_ptr = out if out is not None else self.out_buffer(n, dtype, out_shift)
        suffix = "_launch_bf16" if dtype == BF16 else "_launch"
        fn = getattr(self.vx, op + suffix)
        if t is not None:
            fn(ptrs[0], out_ptr, n, t, stream)
        else:
            fn(*ptrs, out_ptr, n, stream)
        if stream:
            self.dev.stream_synchronize(stream)
        else:
            self.dev.synchronize()
        got = self.dev.d2h(out_ptr, n + 1, dtype)
        guard = got[n:].view(np.uint8)
        assert (guard == SENTINEL).all(), "the element after out was written"
        return got[:n]


@pytest.fixture
def launcher(vx, dev, buffers):
    return Launcher(vx, dev, buffers)


def launches(sim) -> list[tuple[str, int]]:
    return [(e["name"], e["grid"][0]) for e in sim.counters()["launch_log"]]


def inputs_for(op: str, sample: np.ndarray, n: int, dtype=F32):
    a = sample[:n].astype(dtype)
    return [a] if op in UNARY or op == "temperature" else [a, second_operand(sample)[:n].astype(dtype)]


F32_DISPATCH = [
    # n, pointer moved by one float, launches as (kind, blocks)
    (7, None, [("f1", 1)]),
    (8, None, [("f4", 1)]),
    (9, None, [("f4", 1), ("f1", 1)]),
    (1027, None, [("f4", 1), ("f1", 1)]),
    (1030, None, [("f4", 2), ("f1", 1)]),
    (7, "out", [("f1", 1)]),
    (8, "out", [("f1", 1)]),
    (9, "out", [("f1", 1)]),
    (1027, "out", [("f1", 5)]),
    (1027, "first", [("f1", 5)]),
    (1027, "last", [("f1", 5)]),
]


@pytest.mark.parametrize("op", UNARY + ["temperature"] + BINARY)
@pytest.mark.parametrize("n, moved, expected", F32_DISPATCH,
                         ids=[f"{n}-{m or 'aligned'}" for n, m, _ in F32_DISPATCH])
def test_f32_dispatch_and_paths_agree(vx, sim, launcher, sample, op, n, moved, expected):
    xs = inputs_for(op, sample, n)
    t = 0.7 if op == "temperature" else None
    shifts = [0] * len(xs)
    if moved == "first":
        shifts[0] = 1
    elif moved == "last":
        shifts[-1] = 1
    sim.reset_counters()
    got = launcher.run(op, xs, shifts=shifts, out_shift=1 if moved == "out" else 0, t=t)
    family = "unary" if len(xs) == 1 else "binary"
    assert launches(sim) == [(f"{family}_{k}_kernel", b) for k, b in expected]
    # The scalar kernel over everything is the other path; both must agree bit for bit.
    assert_bits_equal(got, launcher.run(op, xs, out_shift=1, t=t))


BF16_DISPATCH = {
    # alignment of the pointers -> n -> launches
    16: {15: [("f1", 1)], 16: [("b16x4", 1)], 31: [("b16x4", 1), ("f1", 1)], 32: [("b16x8", 1)],
         33: [("b16x8", 1), ("f1", 1)], 100: [("b16x8", 1), ("f1", 1)],
         2056: [("b16x8", 2)]},
    8: {15: [("f1", 1)], 16: [("b16x4", 1)], 31: [("b16x4", 1), ("f1", 1)], 32: [("b16x4", 1)],
        33: [("b16x4", 1), ("f1", 1)], 40: [("b16x4", 1)], 100: [("b16x4", 1)],
        1028: [("b16x4", 2)]},
    2: {15: [("f1", 1)], 32: [("f1", 1)], 100: [("f1", 1)], 1028: [("f1", 5)]},
}
BF16_CASES = [(align, n, want) for align, table in BF16_DISPATCH.items() for n, want in table.items()]


def bf16_of_f32_path(launcher, op, xs):
    """The float32 kernel on the widened values, rounded once to bfloat16 (ties to even)."""
    wide = [x.astype(F32) for x in xs]
    return launcher.run(op, wide, out_shift=1).astype(BF16)


@pytest.mark.parametrize("op", UNARY + BINARY)
@pytest.mark.parametrize("align, n, expected", BF16_CASES,
                         ids=[f"{n}-at{a}" for a, n, _ in BF16_CASES])
def test_bf16_dispatch_and_rounding(vx, sim, launcher, sample, op, align, n, expected):
    xs = inputs_for(op, sample, n, BF16)
    shift = {16: 0, 8: 4, 2: 1}[align]  # in elements, applied to the output
    sim.reset_counters()
    got = launcher.run(op, xs, out_shift=shift)
    family = "unary" if len(xs) == 1 else "binary"
    assert launches(sim) == [(f"{family}_{k}_kernel", b) for k, b in expected]
    assert_bits_equal(got, bf16_of_f32_path(launcher, op, xs))


def test_bf16_add_rounds_ties_to_even(vx, dev, launcher):
    one = 1.0
    step = 2.0**-7  # bfloat16 spacing at 1
    a = np.array([one, one + step, -one, one + 2 * step] * 10, BF16)
    b = np.array([step / 2] * 40, BF16)  # every sum is exactly halfway between two neighbours
    want = np.array([one, one + 2 * step, -one + step / 2, one + 2 * step] * 10, F32)
    got = launcher.run("add", [a, b])
    # -1 + 2^-8 is representable exactly; the others are ties and go to the even neighbour.
    np.testing.assert_array_equal(got.astype(F32), want)


def test_bf16_nan_input(vx, dev, launcher):
    x = np.full(32, np.nan, BF16)
    assert np.isnan(launcher.run("tanh", [x]).astype(F32)).all()
    assert_bits_equal(launcher.run("relu", [x]), np.zeros(32, BF16))


# -- launch forms: everything else -------------------------------------------------------------

LAUNCH_FORMS = {
    "unary": lambda vx, n, **kw: vx.relu_launch(256, 512, n, **kw),
    "temperature": lambda vx, n, **kw: vx.temperature_launch(256, 512, n, 2.0, **kw),
    "binary": lambda vx, n, **kw: vx.swiglu_launch(256, 512, 768, n, **kw),
    "unary_bf16": lambda vx, n, **kw: vx.sigmoid_launch_bf16(256, 512, n, **kw),
    "binary_bf16": lambda vx, n, **kw: vx.mul_launch_bf16(256, 512, 768, n, **kw),
    "unary_scalar": lambda vx, n, **kw: vx.tanh_launch(260, 512, n, **kw),
    "binary_bf16_scalar": lambda vx, n, **kw: vx.add_launch_bf16(256, 514, 768, n, **kw),
}


@pytest.mark.parametrize("form", LAUNCH_FORMS)
@pytest.mark.parametrize("n", [0, -5, -2**63])
def test_launch_of_nothing(vx, sim, form, n):
    assert LAUNCH_FORMS[form](vx, n) is None
    c = sim.counters()
    assert c["kernels"] == {} and c["launches"] == 0


@pytest.mark.parametrize("form", LAUNCH_FORMS)
@pytest.mark.parametrize("n", [2**62, 2**63 - 1])
def test_counts_beyond_one_grid_are_refused(vx, sim, form, n):
    """A 32-bit grid cannot cover them; narrowed, it would silently skip elements."""
    with pytest.raises(ValueError, match=r"^elementwise: n exceeds what one grid can cover$"):
        LAUNCH_FORMS[form](vx, n)
    assert sim.counters()["kernels"] == {}


@pytest.mark.parametrize("form, label", [
    ("unary", "elementwise kernel launch"), ("temperature", "elementwise kernel launch"),
    ("binary", "elementwise kernel launch"), ("unary_bf16", "elementwise bf16 kernel launch"),
    ("binary_bf16", "elementwise bf16 kernel launch"),
])
def test_launch_check_labels(vx, sim, form, label):
    with pytest.raises(RuntimeError, match=rf"^{label}: "):
        LAUNCH_FORMS[form](vx, 64, stream=0xDEAD0)
    assert sim.last_error() == 0


@pytest.mark.parametrize("args", [
    lambda: ("gelu_launch", (-1, 512, 4)),
    lambda: ("gelu_launch", (256, 2**64, 4)),
    lambda: ("add_launch", (256, -1, 512, 4)),
    lambda: ("swiglu_launch_bf16", (-1, 256, 512, 4)),
    lambda: ("temperature_launch", (256, -1, 4, 2.0)),
], ids=["unary-in", "unary-out", "binary-b", "bf16-gate", "temperature-out"])
def test_bad_address_is_overflow_before_any_launch(vx, sim, args):
    name, a = args()
    with pytest.raises(OverflowError):
        getattr(vx, name)(*a)
    assert sim.counters()["kernels"] == {}


def test_failed_vector_launch_still_runs_the_tail(vx, sim, launcher, sample):
    x = sample[:9]
    d_in = launcher.place(x, 0)
    d_out = launcher.out_buffer(9, F32, 0)
    sim.fail_next_launches(1)
    with pytest.raises(RuntimeError, match=r"^elementwise kernel launch: "):
        vx.tanh_launch(d_in, d_out, 9)
    sim.synchronize()
    got = sim.d2h(d_out, 9)
    assert (got[:8].view(np.uint8) == SENTINEL).all(), "the refused vector launch wrote"
    assert_bits_equal(got[8:], vx.tanh(x)[8:])
    assert sim.last_error() == 0


@pytest.mark.parametrize("dtype, n", [(F32, 1027), (F32, 7), (BF16, 100), (BF16, 31), (BF16, 15)])
@pytest.mark.parametrize("op", ["gelu_tanh", "swiglu"])
def test_in_place_equals_out_of_place(vx, dev, launcher, sample, dtype, n, op):
    xs = inputs_for(op, sample, n, dtype)
    want = launcher.run(op, xs)
    ptr = launcher.place(xs[0], 0)
    others = [launcher.place(x, 0) for x in xs[1:]]
    fn = getattr(vx, op + ("_launch_bf16" if dtype == BF16 else "_launch"))
    fn(ptr, *others, ptr, n)
    dev.synchronize()
    assert_bits_equal(dev.d2h(ptr, n, dtype), want)


def test_launch_on_a_stream_and_into_a_graph(vx, dev, launcher, sample, stream):
    x = sample[:1027]
    want = launcher.run("silu", [x], stream=stream)
    d_in = launcher.place(x, 0)
    d_out = launcher.out_buffer(x.size, F32, 0)
    dev.begin_capture(stream, vxdev.CAPTURE_GLOBAL)
    try:
        vx.silu_launch(d_in, d_out, x.size, stream)
        vx.temperature_launch(d_out, d_out, x.size, 0.5, stream)
    finally:
        graph = dev.end_capture(stream)
    assert (dev.d2h(d_out, x.size).view(np.uint8) == SENTINEL).all(), "captured work ran"
    dev.replay_once(graph, stream)
    assert_bits_equal(dev.d2h(d_out, x.size), want * F32(2))


SIGNATURES = {
    "silu_cpu": "silu_cpu(x: numpy.typing.NDArray[numpy.float32]) "
                "-> numpy.typing.NDArray[numpy.float32]",
    "temperature": "temperature(x: numpy.typing.NDArray[numpy.float32], "
                   "t: typing.SupportsFloat | typing.SupportsIndex) "
                   "-> numpy.typing.NDArray[numpy.float32]",
    "swiglu": "swiglu(gate: numpy.typing.NDArray[numpy.float32], "
              "up: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]",
    "temperature_launch": "temperature_launch(in: int, out: int, "
                          "n: typing.SupportsInt | typing.SupportsIndex, "
                          "t: typing.SupportsFloat | typing.SupportsIndex, "
                          "stream: typing.SupportsInt | typing.SupportsIndex = 0) -> None",
    "swiglu_launch_bf16": "swiglu_launch_bf16(gate: int, up: int, out: int, "
                          "n: typing.SupportsInt | typing.SupportsIndex, "
                          "stream: typing.SupportsInt | typing.SupportsIndex = 0) -> None",
    "add_launch": "add_launch(a: int, b: int, out: int, "
                  "n: typing.SupportsInt | typing.SupportsIndex, "
                  "stream: typing.SupportsInt | typing.SupportsIndex = 0) -> None",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_line(vx, name):
    assert getattr(vx, name).__doc__.splitlines()[0] == SIGNATURES[name]
