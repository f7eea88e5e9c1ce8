"""The simulator as a strict twin of the GPU for the module's kernels: launch forms trust their
addresses, so a wrong one must fail as a GPU fails (a sticky illegal-address error, the process
goes on), and kernels declare static shared memory only where the simulator can check it."""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np
import pytest

import vxdev

ROOT = vxdev.repo_root()
SOURCE_DIRS = ("module", "select", "ops", "quant", "attention")

ILLEGAL_ADDRESS = 700
MISALIGNED_ADDRESS = 716  # what a GPU reports for a word access at address 1 or 3


def test_no_module_source_declares_bare_shared_memory():
    """Static shared memory goes through VX_SHARED, which the simulator bounds-checks and fills
    with garbage; a bare declaration would escape both."""
    bare = re.compile(r"\b__shared__\b")
    found = []
    for d in SOURCE_DIRS:
        for path in sorted((ROOT / d).rglob("*")):
            if path.suffix not in (".cu", ".cuh", ".h", ".cpp"):
                continue
            for no, line in enumerate(path.read_text().splitlines(), 1):
                code = line.split("//", 1)[0]
                if not bare.search(code):
                    continue
                if path.name == "device.h" and ("define VX_SHARED" in code or "extern __shared__" in code):
                    continue  # the one place that maps VX_SHARED and dynamic shared memory
                found.append(f"{path.relative_to(ROOT)}:{no}: {line.strip()}")
    assert not found, "bare __shared__ declarations:\n" + "\n".join(found)


# -- every launch form with addresses a GPU would refuse -----------------------------------------

# Values for the size and scalar parameters of the launch forms, by parameter name: small
# shapes that still reach the kernels. Addresses are filled in by the test.
SCALARS = {
    "n": 64, "rows": 2, "cols": 64, "k": 4, "m": 4, "seq": 2, "dim": 64, "batch": 1,
    "hq": 2, "hkv": 1, "t_seq": 4, "page": 16, "tbl_width": 2, "t_rows": 4, "pos_offset": 0,
    "a": 1.5, "b": 0.5, "t": 1.0, "p": 0.9, "eps": 1e-5, "theta": 10000.0, "min_p": 0.1,
    "top_a": 0.2, "nsigma": 1.0, "z": 0.9, "eta": 0.1, "typical": 0.9, "penalty": 1.2,
    "repetition": 1.2, "presence": 0.1, "frequency": 0.1, "sa": 0.5, "sb": 0.25,
    "scale": 0.5, "neox": False, "causal": True, "seed": 0,
}
# Parameters whose value is neither an address nor a plain scalar, by name.
OBJECTS = {
    "residual": lambda bad: None,
    "seeds": lambda bad: np.zeros(SCALARS["rows"], dtype=np.int64),
    "ids": lambda bad: np.arange(SCALARS["rows"], dtype=np.int64),  # one token id per row
    "offs": lambda bad: np.arange(SCALARS["rows"] + 1, dtype=np.int64),
    "lens": lambda bad: bad,
}
# Launch forms this test does not cover, with the reason; printed when they are skipped.
NOT_COVERED: dict[str, str] = {}

_PARAM = re.compile(r"(\w+): ([^=,]+?)(?: = ([^,]+))?(?:, |$)")


def launch_forms(module) -> list[str]:
    return sorted(n for n in dir(module) if "_launch" in n and callable(getattr(module, n)))


def parameters(fn) -> list[tuple[str, str, bool]]:
    """(name, annotation, has default) of a bound function, from its signature line."""
    head = fn.__doc__.splitlines()[0]
    inner = head[head.index("(") + 1: head.rindex(") ->")]
    return [(m.group(1), m.group(2).strip(), m.group(3) is not None) for m in _PARAM.finditer(inner)]


def build_arguments(fn, bad: int) -> dict | None:
    """Keyword arguments with every address set to `bad`; None if a parameter is unknown."""
    args = {}
    for name, annotation, has_default in parameters(fn):
        if name == "stream":
            continue
        if annotation == "int":  # an address
            args[name] = bad
        elif name in OBJECTS:
            args[name] = OBJECTS[name](bad)
        elif name in SCALARS:
            args[name] = SCALARS[name]
        elif has_default:
            continue
        else:
            return None
    return args


def _all_launch_forms():
    import importlib

    try:
        return launch_forms(importlib.import_module("_vardomix"))
    except ImportError:
        return []


@pytest.fixture(scope="module")
def freed(runtime):
    if runtime is None or not runtime.simulated:
        pytest.skip("needs the simulator")
    ptr = runtime.malloc(1 << 16)
    runtime.free(ptr)
    return ptr


@pytest.mark.parametrize("address", [0, 1, 3, 2**64 - 1, "freed"])
@pytest.mark.parametrize("name", _all_launch_forms())
def test_launch_form_fails_like_a_gpu_on_a_bad_address(vx, sim, freed, name, address):
    if not sim.memcheck():
        pytest.skip("memory checks are compiled out: the access would crash the process")
    if name in NOT_COVERED:
        pytest.skip(f"{name}: {NOT_COVERED[name]}")
    bad = freed if address == "freed" else address
    fn = getattr(vx, name)
    args = build_arguments(fn, bad)
    assert args is not None, f"{name} has a parameter without a builder: {parameters(fn)}"
    waits = not fn.__doc__.splitlines()[0].endswith("-> None")
    try:
        fn(**args)
    except RuntimeError as e:
        # A form that waits on the device (for its result or a step of its own) reports the
        # fault itself.
        assert re.search("illegal memory access|misaligned address", str(e)), e
    except (OverflowError, ValueError):
        # Refused by the form's own argument checks (a required address that is null, a range
        # that wraps around): then nothing may have been enqueued.
        assert sim.counters()["kernels"] == {}
        return
    else:
        assert not waits, f"{name} returned a result from a faulting kernel"
    with pytest.raises(vxdev.CudaError) as info:
        sim.synchronize()
    assert info.value.code in (ILLEGAL_ADDRESS, MISALIGNED_ADDRESS)
    text = sim.fault_text()
    assert re.search(r"(illegal|misaligned) address: .* at 0x[0-9a-f]+ by block \(\d+,\d+,\d+\) "
                     r"thread \(\d+,\d+,\d+\)", text), text
    sim.clear_sticky_error()


def test_every_launch_form_is_covered(vx, capsys):
    missing = [n for n in launch_forms(vx) if n not in NOT_COVERED
               and build_arguments(getattr(vx, n), 0) is None]
    assert not missing, f"launch forms without argument builders: {missing}"
    with capsys.disabled():
        if NOT_COVERED:
            print("\nlaunch forms not covered:", ", ".join(sorted(NOT_COVERED)))


# -- approximate device math reaches every kind of kernel call, and only kernels ----------------

_rng = np.random.default_rng(17)
_X = (_rng.standard_normal((3, 80)) * 3).astype(np.float32)
_W = _rng.standard_normal(80).astype(np.float32)
_Q = _rng.standard_normal(2 * 16).astype(np.float32)
_KV = _rng.standard_normal(40 * 16).astype(np.float32)
_PQ = _rng.standard_normal(6 * 16).astype(np.float32)
# (staged call, its CPU reference) by the approximate function the kernel calls.
APPROX_CALLS = {
    "silu: expf": (lambda vx: vx.silu(_X), lambda vx: vx.silu_cpu(_X)),
    "gelu: erff": (lambda vx: vx.gelu(_X), lambda vx: vx.gelu_cpu(_X)),
    "gelu_tanh: tanhf": (lambda vx: vx.gelu_tanh(_X), lambda vx: vx.gelu_tanh_cpu(_X)),
    "softmax: ex2.approx": (lambda vx: vx.softmax(_X), lambda vx: vx.softmax_cpu(_X)),
    "rmsnorm: rsqrtf": (lambda vx: vx.rmsnorm(_X, _W), lambda vx: vx.rmsnorm_cpu(_X, _W)),
    "rope: log2f, ex2.approx, sincosf": (lambda vx: vx.rope(False, _X, None, 10000.0, 3)[0],
                                         lambda vx: vx.rope_cpu(False, _X, None, 10000.0, 3)[0]),
    "decode attention: expf": (
        lambda vx: vx.attention_decode(_Q, _KV, _KV, None, 1, 2, 1, 40, 16),
        lambda vx: vx.attention_decode_cpu(_Q, _KV, _KV, None, 1, 2, 1, 40, 16)),
    "prefill attention: ex2.approx": (
        lambda vx: vx.attention_prefill(_PQ, _PQ[:48], _PQ[48:], 1, 2, 1, 3, 16, True),
        lambda vx: vx.attention_prefill_cpu(_PQ, _PQ[:48], _PQ[48:], 1, 2, 1, 3, 16, True)),
}


@pytest.mark.parametrize("name", list(APPROX_CALLS))
def test_approximate_math_moves_kernel_results_alone(vx, sim, name):
    """With the mode on, a kernel's results move (by a few ulps' worth) and repeat exactly from
    call to call, while the CPU reference built from the same sources stays as it was."""
    device, reference = APPROX_CALLS[name]
    sim.set_approx(0)
    exact, ref = device(vx), reference(vx)
    sim.set_approx(20240)
    moved, ref_on = device(vx), reference(vx)
    assert np.array_equal(device(vx), moved)
    assert np.array_equal(ref_on, ref)
    assert not np.array_equal(moved, exact)
    np.testing.assert_allclose(moved, exact, rtol=2e-5, atol=1e-6)
