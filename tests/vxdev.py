"""Device access for tests, examples and benchmarks, through ctypes.

The same CUDA runtime names are called on libvxsim.so (the sim build, which also exports the
simulator's controls and counters) or on libcudart.so (a machine with a GPU), so a test that
needs device memory, a stream or a graph of its own reads the same either way.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import json
import os
from pathlib import Path

import numpy as np

# cudaStreamCaptureMode
CAPTURE_GLOBAL = 0
CAPTURE_THREAD_LOCAL = 1
CAPTURE_RELAXED = 2
CAPTURE_MODES = {"global": CAPTURE_GLOBAL, "thread_local": CAPTURE_THREAD_LOCAL,
                 "relaxed": CAPTURE_RELAXED}

# cudaStreamCaptureStatus
STATUS_NONE = 0
STATUS_ACTIVE = 1
STATUS_INVALIDATED = 2

_H2D = 1
_D2H = 2

# cudaError_t values the tests look for
NOT_READY = 600

# simulator stream modes
STREAM_MODES = {"async": 0, "immediate": 1}

_vp = ctypes.c_void_p
_err = ctypes.c_int


class CudaError(RuntimeError):
    def __init__(self, call: str, code: int, text: str):
        super().__init__(f"{call}: {text} ({code})")
        self.call = call
        self.code = code


def cudart_path() -> str | None:
    """libcudart.so for the cuda build: next to nvcc's toolkit, or wherever ld finds it."""
    for root in (os.environ.get("CUDA_HOME"), os.environ.get("CUDA_PATH"), "/usr/local/cuda"):
        if root:
            for name in ("libcudart.so", "libcudart.so.13", "libcudart.so.12"):
                p = Path(root) / "lib64" / name
                if p.exists():
                    return str(p)
    return ctypes.util.find_library("cudart")


class Device:
    """One CUDA runtime (the simulator's or the real one) with numpy-friendly wrappers."""

    def __init__(self, library: str, simulated: bool):
        self.simulated = simulated
        self.lib = lib = ctypes.CDLL(library)
        sig = {
            "cudaGetLastError": ([], _err),
            "cudaPeekAtLastError": ([], _err),
            "cudaGetErrorString": ([_err], ctypes.c_char_p),
            "cudaGetDeviceCount": ([ctypes.POINTER(ctypes.c_int)], _err),
            "cudaDeviceGetAttribute": ([ctypes.POINTER(ctypes.c_int), ctypes.c_int, ctypes.c_int], _err),
            "cudaDeviceSynchronize": ([], _err),
            "cudaDeviceReset": ([], _err),
            "cudaMalloc": ([ctypes.POINTER(_vp), ctypes.c_size_t], _err),
            "cudaFree": ([_vp], _err),
            "cudaMemcpy": ([_vp, _vp, ctypes.c_size_t, ctypes.c_int], _err),
            "cudaMemset": ([_vp, ctypes.c_int, ctypes.c_size_t], _err),
            "cudaStreamCreateWithFlags": ([ctypes.POINTER(_vp), ctypes.c_uint], _err),
            "cudaStreamDestroy": ([_vp], _err),
            "cudaStreamSynchronize": ([_vp], _err),
            "cudaStreamQuery": ([_vp], _err),
            "cudaStreamWaitEvent": ([_vp, _vp, ctypes.c_uint], _err),
            "cudaEventCreateWithFlags": ([ctypes.POINTER(_vp), ctypes.c_uint], _err),
            "cudaEventRecord": ([_vp, _vp], _err),
            "cudaEventQuery": ([_vp], _err),
            "cudaEventSynchronize": ([_vp], _err),
            "cudaEventDestroy": ([_vp], _err),
            "cudaStreamBeginCapture": ([_vp, ctypes.c_int], _err),
            "cudaStreamEndCapture": ([_vp, ctypes.POINTER(_vp)], _err),
            "cudaStreamIsCapturing": ([_vp, ctypes.POINTER(ctypes.c_int)], _err),
            "cudaGraphInstantiate": ([ctypes.POINTER(_vp), _vp, ctypes.c_ulonglong], _err),
            "cudaGraphLaunch": ([_vp, _vp], _err),
            "cudaGraphExecDestroy": ([_vp], _err),
            "cudaGraphDestroy": ([_vp], _err),
        }
        if simulated:
            sig.update({
                "vxsim_counters_json": ([], ctypes.c_char_p),
                "vxsim_reset_counters": ([], None),
                "vxsim_live_bytes": ([], ctypes.c_uint64),
                "vxsim_fail_next_allocs": ([ctypes.c_int], None),
                "vxsim_fail_allocs_after": ([ctypes.c_int, ctypes.c_int], None),
                "vxsim_fail_next_launches": ([ctypes.c_int], None),
                "vxsim_fail_launches_after": ([ctypes.c_int, ctypes.c_int], None),
                "vxsim_fail_next_attribute_queries": ([ctypes.c_int], None),
                "vxsim_fail_next_event_creates": ([ctypes.c_int], None),
                "vxsim_fail_next_elapsed_times": ([ctypes.c_int], None),
                "vxsim_fault_next_kernel": ([], None),
                "vxsim_clear_sticky_error": ([], None),
                "vxsim_set_fixed_event_step": ([ctypes.c_float], None),
                "vxsim_set_block_order": ([ctypes.c_int, ctypes.c_uint64], None),
                "vxsim_set_stream_mode": ([ctypes.c_int, ctypes.c_uint64], None),
                "vxsim_stream_mode": ([], ctypes.c_int),
                "vxsim_stream_seed": ([], ctypes.c_uint64),
                "vxsim_set_lane_order": ([ctypes.c_int, ctypes.c_uint64], None),
                "vxsim_set_barrier_check": ([ctypes.c_int], None),
                "vxsim_set_timeout_ms": ([ctypes.c_int], None),
                "vxsim_set_approx": ([ctypes.c_int, ctypes.c_uint64], None),
                "vxsim_approx_seed": ([], ctypes.c_uint64),
                "vxsim_memcheck_enabled": ([], ctypes.c_int),
                "vxsim_set_racecheck": ([ctypes.c_int], None),
                "vxsim_racecheck_enabled": ([], ctypes.c_int),
                "vxsim_set_global_racecheck": ([ctypes.c_int], None),
                "vxsim_global_racecheck_enabled": ([], ctypes.c_int),
                "vxsim_set_initcheck": ([ctypes.c_int], None),
                "vxsim_initcheck_enabled": ([], ctypes.c_int),
                "vxsim_launch_bound": ([_vp], ctypes.c_int),
                "vxsim_set_metrics": ([ctypes.c_int], None),
            })
        for name, (args, res) in sig.items():
            fn = getattr(lib, name)
            fn.argtypes = args
            fn.restype = res

    # -- errors ---------------------------------------------------------------------------

    def _check(self, call: str, code: int) -> None:
        if code != 0:
            text = self.lib.cudaGetErrorString(code).decode()
            self.lib.cudaGetLastError()
            raise CudaError(call, code, text)

    def last_error(self) -> int:
        """Reads and clears the thread's last error, as cudaGetLastError does."""
        return self.lib.cudaGetLastError()

    def peek_last_error(self) -> int:
        return self.lib.cudaPeekAtLastError()

    def device_count(self) -> int:
        n = ctypes.c_int(0)
        if self.lib.cudaGetDeviceCount(ctypes.byref(n)) != 0:
            self.lib.cudaGetLastError()
            return 0
        return n.value

    def sm_count(self, device: int = 0) -> int:
        """The multiprocessor count (attribute 16) of `device`."""
        n = ctypes.c_int(0)
        self._check("cudaDeviceGetAttribute",
                    self.lib.cudaDeviceGetAttribute(ctypes.byref(n), 16, device))
        return n.value

    def synchronize(self) -> None:
        self._check("cudaDeviceSynchronize", self.lib.cudaDeviceSynchronize())

    def reset(self) -> None:
        """cudaDeviceReset: the context ends with its memory, streams, events, graphs and raised
        kernel limits. The module's process-wide caches keep what they held, so a process goes on
        using the module after a reset only in tests made for it (run them in a child process)."""
        self._check("cudaDeviceReset", self.lib.cudaDeviceReset())

    # -- memory ---------------------------------------------------------------------------

    def malloc(self, nbytes: int) -> int:
        p = _vp()
        self._check("cudaMalloc", self.lib.cudaMalloc(ctypes.byref(p), nbytes))
        return p.value or 0

    def free(self, ptr: int) -> None:
        self._check("cudaFree", self.lib.cudaFree(_vp(ptr)))

    def memset(self, ptr: int, value: int, nbytes: int) -> None:
        self._check("cudaMemset", self.lib.cudaMemset(_vp(ptr), value, nbytes))

    def h2d(self, ptr: int, array: np.ndarray) -> None:
        a = np.ascontiguousarray(array)
        self._check("cudaMemcpy H2D",
                    self.lib.cudaMemcpy(_vp(ptr), a.ctypes.data_as(_vp), a.nbytes, _H2D))

    def d2h(self, ptr: int, shape, dtype=np.float32) -> np.ndarray:
        out = np.empty(shape, dtype=dtype)
        self._check("cudaMemcpy D2H",
                    self.lib.cudaMemcpy(out.ctypes.data_as(_vp), _vp(ptr), out.nbytes, _D2H))
        return out

    def upload(self, array: np.ndarray) -> int:
        """A new device buffer holding `array`; free it with free()."""
        a = np.ascontiguousarray(array)
        ptr = self.malloc(max(a.nbytes, 1))
        self.h2d(ptr, a)
        return ptr

    # -- streams, capture, graphs ---------------------------------------------------------

    def stream_create(self, non_blocking: bool = False) -> int:
        s = _vp()
        self._check("cudaStreamCreateWithFlags",
                    self.lib.cudaStreamCreateWithFlags(ctypes.byref(s), 1 if non_blocking else 0))
        return s.value

    def stream_destroy(self, stream: int) -> None:
        self._check("cudaStreamDestroy", self.lib.cudaStreamDestroy(_vp(stream)))

    def stream_synchronize(self, stream: int) -> None:
        self._check("cudaStreamSynchronize", self.lib.cudaStreamSynchronize(_vp(stream)))

    def stream_query(self, stream: int) -> int:
        """0 when the stream is idle, NOT_READY while work is queued; any other code raises."""
        code = self.lib.cudaStreamQuery(_vp(stream))
        if code != NOT_READY:
            self._check("cudaStreamQuery", code)
        return code

    def stream_wait_event(self, stream: int, event: int) -> None:
        self._check("cudaStreamWaitEvent", self.lib.cudaStreamWaitEvent(_vp(stream), _vp(event), 0))

    def event_create(self) -> int:
        e = _vp()
        self._check("cudaEventCreateWithFlags", self.lib.cudaEventCreateWithFlags(ctypes.byref(e), 0))
        return e.value

    def event_record(self, event: int, stream: int) -> None:
        self._check("cudaEventRecord", self.lib.cudaEventRecord(_vp(event), _vp(stream)))

    def event_query(self, event: int) -> int:
        """0 when the event's work has run, NOT_READY while it is queued."""
        code = self.lib.cudaEventQuery(_vp(event))
        if code != NOT_READY:
            self._check("cudaEventQuery", code)
        return code

    def event_synchronize(self, event: int) -> None:
        self._check("cudaEventSynchronize", self.lib.cudaEventSynchronize(_vp(event)))

    def event_destroy(self, event: int) -> None:
        self._check("cudaEventDestroy", self.lib.cudaEventDestroy(_vp(event)))

    def begin_capture(self, stream: int, mode: int = CAPTURE_GLOBAL) -> None:
        self._check("cudaStreamBeginCapture", self.lib.cudaStreamBeginCapture(_vp(stream), mode))

    def end_capture(self, stream: int) -> int:
        g = _vp()
        self._check("cudaStreamEndCapture", self.lib.cudaStreamEndCapture(_vp(stream), ctypes.byref(g)))
        return g.value

    def capture_status(self, stream: int) -> int:
        status = ctypes.c_int(STATUS_NONE)
        self._check("cudaStreamIsCapturing",
                    self.lib.cudaStreamIsCapturing(_vp(stream), ctypes.byref(status)))
        return status.value

    def graph_instantiate(self, graph: int) -> int:
        e = _vp()
        self._check("cudaGraphInstantiate", self.lib.cudaGraphInstantiate(ctypes.byref(e), _vp(graph), 0))
        return e.value

    def graph_launch(self, exec_: int, stream: int) -> None:
        self._check("cudaGraphLaunch", self.lib.cudaGraphLaunch(_vp(exec_), _vp(stream)))

    def graph_exec_destroy(self, exec_: int) -> None:
        self._check("cudaGraphExecDestroy", self.lib.cudaGraphExecDestroy(_vp(exec_)))

    def graph_destroy(self, graph: int) -> None:
        self._check("cudaGraphDestroy", self.lib.cudaGraphDestroy(_vp(graph)))

    def replay_once(self, graph: int, stream: int) -> None:
        """Instantiate a captured graph, run it once on `stream`, wait, and free both."""
        exe = self.graph_instantiate(graph)
        try:
            self.graph_launch(exe, stream)
            self.stream_synchronize(stream)
        finally:
            self.graph_exec_destroy(exe)
            self.graph_destroy(graph)

    # -- simulator controls and counters (sim build only) ---------------------------------

    def _sim(self):
        if not self.simulated:
            raise RuntimeError("simulator controls exist only in the sim build")
        return self.lib

    def counters(self) -> dict:
        return json.loads(self._sim().vxsim_counters_json())

    def memcheck(self) -> bool:
        """Whether kernel code's memory accesses are checked in this build."""
        return bool(self._sim().vxsim_memcheck_enabled())

    def launch_bound(self, kernel: int) -> int:
        """The __launch_bounds__ thread count that launches of the kernel at this address are
        checked against (0: none)."""
        return self._sim().vxsim_launch_bound(_vp(kernel))

    def fault_text(self) -> str:
        """What the last kernel fault was: kernel, block, thread and address ("" if none)."""
        return self.counters()["fault_message"]

    def reset_counters(self) -> None:
        self._sim().vxsim_reset_counters()

    def live_bytes(self) -> int:
        return self._sim().vxsim_live_bytes()

    def fail_next_allocs(self, n: int) -> None:
        self._sim().vxsim_fail_next_allocs(n)

    def fail_next_launches(self, n: int) -> None:
        self._sim().vxsim_fail_next_launches(n)

    def fail_launches_after(self, skip: int, n: int) -> None:
        """Let `skip` launches go through, then fail the next `n` as out of resources."""
        self._sim().vxsim_fail_launches_after(skip, n)

    def fail_next_attribute_queries(self, n: int) -> None:
        self._sim().vxsim_fail_next_attribute_queries(n)

    def fail_allocs_after(self, skip: int, n: int) -> None:
        """Let `skip` allocations succeed, then fail the next `n`."""
        self._sim().vxsim_fail_allocs_after(skip, n)

    def fail_next_event_creates(self, n: int) -> None:
        self._sim().vxsim_fail_next_event_creates(n)

    def fail_next_elapsed_times(self, n: int) -> None:
        self._sim().vxsim_fail_next_elapsed_times(n)

    def fault_next_kernel(self) -> None:
        self._sim().vxsim_fault_next_kernel()

    def clear_sticky_error(self) -> None:
        self._sim().vxsim_clear_sticky_error()

    def set_fixed_event_step(self, ms: float) -> None:
        self._sim().vxsim_set_fixed_event_step(ms)

    def set_block_order(self, mode: int, seed: int = 0) -> None:
        self._sim().vxsim_set_block_order(mode, seed)

    def stream_mode(self) -> str:
        code = self._sim().vxsim_stream_mode()
        return next(name for name, c in STREAM_MODES.items() if c == code)

    def set_stream_mode(self, mode: str, seed: int = 0) -> None:
        """"async" queues work until something waits for it, independent streams in an order
        drawn from `seed`; "immediate" runs every operation as it is enqueued."""
        self._sim().vxsim_set_stream_mode(STREAM_MODES[mode], seed)

    @contextlib.contextmanager
    def streams(self, mode: str, seed: int = 0):
        """Runs the body in the given stream mode and restores the previous one."""
        saved = self.stream_mode(), self._sim().vxsim_stream_seed()
        self.set_stream_mode(mode, seed)
        try:
            yield
        finally:
            self.set_stream_mode(*saved)

    LANE_ORDERS = {"fixed": 0, "reverse": 1, "shuffle": 2}

    def set_lane_order(self, order: str | None, seed: int = 0) -> None:
        """Lane order inside blocks: "fixed", "reverse", "shuffle" (by seed), or None for
        the one VXSIM_LANE_ORDER and VXSIM_SEED give."""
        self._sim().vxsim_set_lane_order(-1 if order is None else self.LANE_ORDERS[order], seed)

    def set_barrier_check(self, on: bool | None) -> None:
        """Barrier call-site checks on or off; None for the environment's (on by default)."""
        self._sim().vxsim_set_barrier_check(-1 if on is None else int(on))

    def set_timeout_ms(self, ms: int | None) -> None:
        """No-progress timeout of a block (0: no watchdog); None for VXSIM_TIMEOUT_MS."""
        self._sim().vxsim_set_timeout_ms(-1 if ms is None else ms)

    def set_metrics(self, on: bool | None) -> None:
        """Memory metrics of kernels on or off; None for VXSIM_METRICS (off by default)."""
        self._sim().vxsim_set_metrics(-1 if on is None else int(on))

    def metrics(self) -> dict:
        """Per kernel name since the last counter reset: global requests, bytes, sectors and
        footprint, shared requests and wavefronts (see vxsim_set_metrics in vxsim.h)."""
        return self.counters()["metrics"]

    def set_racecheck(self, on: bool | None) -> None:
        """Race detection on or off; None for VXSIM_RACECHECK (on by default)."""
        self._sim().vxsim_set_racecheck(-1 if on is None else int(on))

    def racecheck_enabled(self) -> bool:
        """Whether kernels are checked for shared-memory races (the checked sim build)."""
        return bool(self._sim().vxsim_racecheck_enabled())

    def set_global_racecheck(self, on: bool | None) -> None:
        """Global-memory hazards within a launch on or off (while race detection is on); None
        for VXSIM_GLOBAL_RACECHECK (on by default)."""
        self._sim().vxsim_set_global_racecheck(-1 if on is None else int(on))

    def global_racecheck_enabled(self) -> bool:
        """Whether kernels are checked for global-memory hazards within a launch."""
        return bool(self._sim().vxsim_global_racecheck_enabled())

    def set_initcheck(self, on: bool | None) -> None:
        """Kernel reads of device memory that nothing wrote fail their launch, or not; None for
        VXSIM_INITCHECK (on by default)."""
        self._sim().vxsim_set_initcheck(-1 if on is None else int(on))

    def initcheck_enabled(self) -> bool:
        """Whether kernel reads of unwritten device memory are looked for (the checked sim build)."""
        return bool(self._sim().vxsim_initcheck_enabled())

    def set_approx(self, seed: int | None) -> None:
        """Approximate device math in kernels, drawn by `seed` (0: off, exact); None for
        VXSIM_APPROX."""
        self._sim().vxsim_set_approx(-1 if seed is None else int(seed != 0), seed or 0)

    def approx_seed(self) -> int:
        """The approximate mode's seed in force, 0 when it is off."""
        return self._sim().vxsim_approx_seed()

    def exact_math(self) -> bool:
        """True when kernels' approximate functions (expf, logf, ex2.approx, ...) return the
        correctly rounded value: on the simulator outside its approximate mode, never on a GPU."""
        return self.simulated and self.approx_seed() == 0


# A child process's timeout in the tests only guards against a hang: a slow machine must not
# decide a pass.
HANG_SECONDS = 3600


def repo_root() -> Path:
    return Path(__file__).resolve().parent.parent


def build_variant() -> str:
    variant = os.environ.get("VARDOMIX_BUILD", "sim")
    if variant not in ("sim", "cuda"):
        raise RuntimeError(f"VARDOMIX_BUILD must be sim or cuda, not {variant!r}")
    return variant


def build_dir(variant: str | None = None) -> Path:
    """build/<variant>, or VARDOMIX_BUILD_DIR for the chosen variant (build/sim-asan is a
    sim build, for one)."""
    override = os.environ.get("VARDOMIX_BUILD_DIR")
    if override and (variant is None or variant == build_variant()):
        return Path(override).resolve()
    return repo_root() / "build" / (variant or build_variant())


def open_device(variant: str | None = None) -> Device:
    """The runtime that the module of `variant` talks to."""
    variant = variant or build_variant()
    if variant == "sim":
        return Device(str(build_dir("sim") / "libvxsim.so"), simulated=True)
    path = cudart_path()
    if path is None:
        raise RuntimeError("libcudart.so not found")
    return Device(path, simulated=False)
