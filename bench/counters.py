"""Per-call device work of the module's functions, read from the simulator's counters.

Each case runs once to warm up (first-use caches fill then), then once more between two
counter resets; the second call is the steady state that the performance constraints talk
about: how many launches of which kernels, and no allocation or host synchronization where
none is expected. Sim build only; nothing here is timed.

    VARDOMIX_BUILD=sim .venv/bin/python bench/counters.py [--json]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import vxdev  # noqa: E402

# CPU timings alone may run against either build: the sim build's host code carries the memory
# checks' hooks, so the product build (cuda) is the one whose CPU references are timed.
CPU_ONLY = os.environ.get("VARDOMIX_BENCH_CPU_ONLY") == "1"
if vxdev.build_variant() != "sim" and not CPU_ONLY:
    sys.exit("bench/counters.py reads the simulator's counters: run it with VARDOMIX_BUILD=sim")
sys.path.insert(0, str(vxdev.build_dir(vxdev.build_variant())))
import _vardomix as vx  # noqa: E402

dev = None if CPU_ONLY else vxdev.open_device("sim")

SHOWN = ["launches", "captured_launches", "graph_launches", "host_syncs", "device_syncs",
         "stream_syncs", "allocs", "frees", "alloc_bytes", "memcpy_sync", "memcpy_h2d", "memcpy_d2h",
         "memcpy_d2d", "memcpy_async", "memset_sync", "memset_async", "event_records"]


def axpy_cases(n: int):
    x = np.linspace(-1, 1, n, dtype=np.float32)
    d_in, d_out = dev.upload(x), dev.malloc(x.nbytes)
    yield f"axpy n={n}", lambda: vx.axpy(x, 2.0, 1.0), 2 * x.nbytes
    yield f"axpy_launch n={n}", lambda: vx.axpy_launch(d_in, d_out, n, 2.0, 1.0), 2 * x.nbytes


# One generator per family: yields (label, call, minimum) for an element count. The minimum is
# the device bytes the operation cannot avoid: every input byte it depends on read once, every
# output byte written once, a buffer passed twice or updated in place counted once (as the
# memory metrics' footprint counts distinct bytes).
CASES = [axpy_cases]


def best_of(fn, repeat: int = 5) -> float:
    """The shortest of `repeat` wall-clock runs of fn, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def measure(call, metrics: bool = False) -> dict:
    """The counters of the second of two calls. With `metrics`, also the memory metrics of that
    call's kernels, and the first call's launch log (a graph's kernels show their blocks and
    shared memory only when it is captured)."""
    if metrics:
        dev.reset_counters()
    call()
    dev.synchronize()
    first_log = dev.counters()["launch_log"] if metrics else None
    dev.reset_counters()
    if metrics:
        dev.set_metrics(True)
    try:
        call()
        counters = dev.counters()
        if metrics:
            dev.synchronize()  # queued kernels run, and are measured, only when waited for
            counters["metrics"] = dev.metrics()
    finally:
        if metrics:
            dev.set_metrics(None)
    out = {
        "kernels": counters["kernels"],
        "launch_log": counters["launch_log"],
        **{k: counters[k] for k in SHOWN},
    }
    if metrics:
        out.update(metrics=counters["metrics"], first_launch_log=first_log)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object per case")
    parser.add_argument("--n", type=int, action="append", help="element counts (default 1000, 1<<20)")
    args = parser.parse_args()

    results = {}
    for n in args.n or [1000, 1 << 20]:
        for cases in CASES:
            for name, call, _ in cases(n):
                results[name] = measure(call)

    if args.json:
        print(json.dumps(results, indent=2))
        return
    for name, r in results.items():
        print(f"{name}")
        for launch in r["launch_log"]:
            grid, block = launch["grid"], launch["block"]
            print(f"    launch {launch['name']:<24} grid {grid} block {block} smem {launch['smem']}")
        busy = {k: v for k, v in r.items() if k not in ("kernels", "launch_log") and v}
        print("    " + ", ".join(f"{k}={v}" for k, v in busy.items()) if busy else "    no other device work")


if __name__ == "__main__":
    main()
