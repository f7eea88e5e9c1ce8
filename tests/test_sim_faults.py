"""Faults in kernel code fail the launch, not the process; faults elsewhere stay fatal."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vxdev
from conftest import BUILD_DIR, VARIANT

pytestmark = pytest.mark.skipif(VARIANT != "sim", reason="the simulator's fault handling")

# Addresses a GPU trusts and then faults on.
BAD = [0, 1, 3, 2**64 - 1]


@pytest.mark.parametrize("launch", [
    lambda vx, bad, good, n: vx.axpy_launch(bad, good, n, 2.0, 1.0),
    lambda vx, bad, good, n: vx.axpy_launch(good, bad, n, 2.0, 1.0),
    lambda vx, bad, good, n: vx.argmax_launch(bad, good, n),
], ids=["axpy-input", "axpy-output", "argmax-input"])
@pytest.mark.parametrize("bad", BAD, ids=hex)
def test_bad_address_is_a_sticky_launch_error(vx, sim, buffers, launch, bad):
    n = 4096
    x = np.arange(n, dtype=np.float32)
    good = buffers(x)
    launch(vx, bad, good, n)
    with pytest.raises(vxdev.CudaError) as err:
        sim.synchronize()
    assert err.value.code in (700, 716)  # illegal or misaligned address
    with pytest.raises(vxdev.CudaError):
        sim.malloc(16)  # sticky, as a lost context is
    assert "block (" in sim.counters()["fault_message"]

    sim.clear_sticky_error()
    out = buffers(nbytes=x.nbytes)
    vx.axpy_launch(good, out, n, 2.0, 1.0)
    sim.synchronize()
    assert np.array_equal(sim.d2h(out, (n,)), 2.0 * x + 1.0)


def test_fault_outside_kernels_still_kills_the_process(vx, sim):
    # Once a kernel has run the simulator's handlers are in place; a host fault must still be
    # the process's end, not a launch error.
    script = textwrap.dedent(f"""
        import ctypes, sys
        sys.path.insert(0, {str(BUILD_DIR)!r})
        import numpy as np, _vardomix as vx
        vx.axpy(np.ones(64, np.float32), 2.0, 1.0)
        ctypes.string_at(16, 4)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=vxdev.HANG_SECONDS)
    assert run.returncode == -11, run.stderr.decode()


def test_a_copy_whose_range_wraps_past_two_to_the_64_is_refused(vx, sim, buffers):
    # The scale's 4-byte readback from the last address of the address space: refused at the
    # call, not left to fault at the next synchronize.
    x, q = buffers(np.ones(60, np.float32)), buffers(nbytes=60)
    with pytest.raises(RuntimeError, match="invalid argument"):
        vx.quantize_launch(x, q, 2**64 - 1, 60)
    sim.synchronize()
    assert sim.counters()["sticky_error"] == 0


F32 = np.float32

# One staged call of each family; the selection and penalty ones keep process-wide workspaces,
# which a first call outside the measurement makes.
STAGED = {
    "axpy": lambda vx: vx.axpy(np.ones(300, F32), 2.0, 1.0),
    "argmax": lambda vx: vx.argmax(np.arange(5000, dtype=F32)),
    "repetition_penalty": lambda vx: vx.repetition_penalty(np.ones(64, F32), [1, 5], 1.2),
    "kv_append": lambda vx: vx.kv_append(np.ones(8, F32), np.ones(8, F32), np.array([0, 2], np.int32),
                                         np.zeros(24, F32), np.zeros(24, F32), 2, 1, 4, 3),
}


@pytest.mark.parametrize("form", STAGED)
def test_a_fault_in_a_staged_call_leaves_no_device_memory_once_cleared(vx, sim, form):
    # Its buffers' frees are refused while the fault is sticky; the recovery makes them.
    STAGED[form](vx)
    before = sim.live_bytes()
    sim.fault_next_kernel()
    with pytest.raises(RuntimeError):
        STAGED[form](vx)
    assert sim.live_bytes() > before
    sim.clear_sticky_error()
    assert sim.live_bytes() == before
    STAGED[form](vx)
    assert sim.live_bytes() == before


@pytest.mark.parametrize("written", [0, 4096, 8188], ids=["none", "half", "all-but-a-word"])
def test_a_kernel_that_reads_unwritten_device_memory_fails_its_launch(vx, sim, buffers, written):
    """The buffer's first `written` bytes come from a copy; axpy reads all 8192 of them."""
    if not sim.initcheck_enabled():
        pytest.skip("the memory checks are compiled out")
    n = 2048
    x = buffers(nbytes=4 * n)
    if written:
        sim.h2d(x, np.ones(written // 4, np.float32))
    out = buffers(nbytes=4 * n)
    vx.axpy_launch(x, out, n, 2.0, 1.0)
    with pytest.raises(vxdev.CudaError) as err:
        sim.synchronize()
    assert err.value.code == 719
    text = sim.fault_text()
    assert "axpy_kernel: uninitialized read: 4-byte load" in text
    assert f"of a {4 * n}-byte allocation" in text and "vardomix.cu:" in text
    first = int(text.split("byte offset ")[1].split()[0])
    assert first >= written and first % 4 == 0
    sim.clear_sticky_error()
    sim.set_initcheck(False)
    try:
        vx.axpy_launch(x, out, n, 2.0, 1.0)
        sim.synchronize()
    finally:
        sim.set_initcheck(None)
    sim.h2d(x, np.ones(n, np.float32))
    vx.axpy_launch(x, out, n, 2.0, 1.0)
    sim.synchronize()
    assert np.array_equal(sim.d2h(out, (n,)), np.full(n, 3.0, np.float32))
