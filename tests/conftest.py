"""One suite for both builds: VARDOMIX_BUILD=sim (default) or cuda picks build/<variant>
(VARDOMIX_BUILD_DIR names another build directory of that variant)."""

from __future__ import annotations

import importlib
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vxdev  # noqa: E402

VARIANT = vxdev.build_variant()
BUILD_DIR = vxdev.build_dir(VARIANT)
if not any(BUILD_DIR.glob("_vardomix*.so")):
    raise pytest.UsageError(f"no _vardomix module in {BUILD_DIR}; build the {VARIANT} variant first")
sys.path.insert(0, str(BUILD_DIR))


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "kernel_heavy: many launches of kernels whose host code other tests already run; left "
        "out of the sanitized build, where they cost minutes and reach no host code of their own "
        "(the plain sim build runs them with every kernel check on)")


def _sanitized() -> bool:
    """A sim build without the kernel memory checks: the sanitizers own the access hooks."""
    if VARIANT != "sim":
        return False
    import ctypes
    return not ctypes.CDLL(str(BUILD_DIR / "libvxsim.so")).vxsim_memcheck_enabled()


SANITIZED = _sanitized()


def pytest_runtest_setup(item):
    if SANITIZED and item.get_closest_marker("kernel_heavy"):
        pytest.skip("kernel_heavy: run by the plain sim build")


def pytest_report_header(config):
    return f"vardomix build: {VARIANT} ({BUILD_DIR})"


@pytest.fixture(scope="session")
def variant() -> str:
    return VARIANT


@pytest.fixture(scope="session")
def vx():
    return importlib.import_module("_vardomix")


@pytest.fixture(scope="session")
def probe():
    """The test-only module exposing the shared binding pieces one by one."""
    return importlib.import_module("_vxprobe")


@pytest.fixture(scope="session")
def runtime(vx) -> vxdev.Device | None:
    if not vx.cuda_available():
        return None
    return vxdev.open_device(VARIANT)


@pytest.fixture
def dev(runtime) -> vxdev.Device:
    """The device the module runs on; tests that need one are skipped without it."""
    if runtime is None:
        pytest.skip("no CUDA device")
    yield runtime
    assert runtime.last_error() == 0, "a call left a CUDA error behind"


@pytest.fixture
def sim(runtime) -> vxdev.Device:
    """The simulated device with fresh counters; fault injections are undone afterwards."""
    if runtime is None or not runtime.simulated:
        pytest.skip("needs the simulator")
    runtime.reset_counters()
    yield runtime
    runtime.fail_next_allocs(0)
    runtime.fail_next_launches(0)
    runtime.fail_next_event_creates(0)
    runtime.fail_next_elapsed_times(0)
    runtime.set_fixed_event_step(0)
    runtime.set_lane_order(None)
    runtime.set_barrier_check(None)
    runtime.set_timeout_ms(None)
    runtime.set_racecheck(None)
    runtime.set_metrics(None)
    runtime.set_approx(None)
    runtime.clear_sticky_error()


@pytest.fixture
def buffers(dev):
    """Device buffers that are freed after the test: buffers(array) or buffers(nbytes=...)."""
    made: list[int] = []

    def make(array: np.ndarray | None = None, nbytes: int | None = None) -> int:
        ptr = dev.upload(array) if array is not None else dev.malloc(nbytes)
        made.append(ptr)
        return ptr

    yield make
    for ptr in made:
        dev.free(ptr)


@pytest.fixture
def stream(dev):
    s = dev.stream_create()
    yield s
    dev.stream_destroy(s)
