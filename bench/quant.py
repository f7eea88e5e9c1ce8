"""Int8 quantization and GEMM: per-call device work, kernel resources, and figures on paper.

1. Per call after the first (scratch floats made, shapes tuned), from the simulator's counters:
   launches, allocations (none), host synchronizations (the quantizing forms: one stream
   synchronize and one 4-byte readback, by design; the others none).
2. Registers, spills and shared memory of every GEMM/GEMV instance from ptxas (a separate nvcc
   run of quant/qgemm.cu for sm_86), and the occupancy on sm_86 that follows.
3. On paper: the arithmetic intensity of each tiling at m = n = k = 4096 against the A100 int8
   tensor-core peak and memory bandwidth.
4. `qgemm_cpu` against numpy's int32 matmul at 512 x 512 x 512 (host time).

    VARDOMIX_BUILD=sim .venv/bin/python bench/quant.py [--json] [--no-ptxas]
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from counters import dev, vx
from sm86 import occupancy

ROOT = Path(__file__).resolve().parent.parent
KEYS = ["launches", "allocs", "host_syncs", "stream_syncs", "device_syncs", "event_syncs",
        "memcpy_h2d", "memcpy_d2h", "memcpy_async", "memset_async", "event_records"]

# tile, bk, threads, dynamic shared memory: the autotuner's rows.
TILINGS = [(64, 64, 256, 32768), (64, 128, 256, 49152), (128, 64, 512, 98304)]

# A100 (SXM, 80 GB): dense int8 tensor-core peak and HBM bandwidth.
A100_INT8_OPS = 624e12
A100_BYTES_PER_S = 2.039e12


def measure(call) -> dict:
    """The second of two calls, between counter resets: first-use and tuning work stays out."""
    call()
    dev.synchronize()
    dev.reset_counters()
    call()
    dev.synchronize()
    counters = dev.counters()
    counters["host_syncs"] -= 1  # the synchronize above is the bench's own
    counters["device_syncs"] -= 1
    return counters


def counter_cases():
    rng = np.random.default_rng(0)
    n = 1 << 18
    x = rng.standard_normal(n).astype(np.float32)
    xp, qp, q2, yp, sp = dev.upload(x), dev.malloc(n), dev.malloc(n), dev.malloc(n), dev.malloc(4)
    vx.quantize_launch(xp, q2, sp, n)
    # Minimum: the inputs (float32 or int8, the per-channel scales) read once, the outputs (and
    # the 4-byte scale) written once.
    yield f"quantize_launch n={n}", lambda: vx.quantize_launch(xp, qp, sp, n), 5 * n + 4
    yield f"dequantize_launch n={n}", lambda: vx.dequantize_launch(qp, xp, 0.01, n), 5 * n
    yield f"qadd_launch n={n}", lambda: vx.qadd_launch(qp, q2, 0.01, 0.02, yp, sp, n), 3 * n + 4
    for m, nn, k in [(128, 128, 128), (1, 4096, 1024)]:
        a = rng.integers(-128, 128, (m, k)).astype(np.int8)
        b = rng.integers(-128, 128, (nn, k)).astype(np.int8)
        ap, bp, out = dev.upload(a), dev.upload(b), dev.malloc(4 * m * nn)
        scales = dev.upload(np.ones(nn, np.float32))
        least = a.nbytes + b.nbytes + 4 * m * nn
        yield f"qgemm_launch m={m} n={nn} k={k}", lambda ap=ap, bp=bp, out=out, m=m, nn=nn, k=k: \
            vx.qgemm_launch(ap, bp, out, m, nn, k, 0.5, 0.5), least
        yield f"qgemm_perchannel_launch m={m} n={nn} k={k}", \
            lambda ap=ap, bp=bp, out=out, m=m, nn=nn, k=k, s=scales: \
            vx.qgemm_perchannel_launch(ap, bp, s, out, m, nn, k, 0.5), least + 4 * nn


def ptxas_usage() -> dict[str, dict]:
    """Resource usage of every kernel instance of quant/qgemm.cu for sm_86, by demangled name."""
    nvcc = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
    includes = subprocess.run([sys.executable, "-m", "pybind11", "--includes"], check=True,
                              capture_output=True, text=True).stdout.split()
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [nvcc, "-std=c++20", "-O3", "-arch=sm_86", "--resource-usage", "-c",
               str(ROOT / "quant" / "qgemm.cu"), "-o", str(Path(tmp) / "qgemm.o"),
               f"-I{ROOT}", f"-I{ROOT / 'module'}", *includes]
        run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(run.stderr[-2000:])
    usage: dict[str, dict] = {}
    current = None
    for line in run.stderr.splitlines():
        m = re.search(r"Function properties for (\S+)", line) or re.search(r"Compiling entry function '(\S+)'", line)
        if m:
            current = m.group(1)
            continue
        m = re.search(r"Used (\d+) registers", line)
        if m and current:
            entry = usage.setdefault(current, {})
            entry["registers"] = int(m.group(1))
            s = re.search(r"(\d+) bytes smem", line)
            entry["static_smem"] = int(s.group(1)) if s else 0
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m and current:
            usage.setdefault(current, {}).update(stack=int(m.group(1)), spill_stores=int(m.group(2)),
                                                 spill_loads=int(m.group(3)))
    names = subprocess.run(["c++filt"], input="\n".join(usage), capture_output=True, text=True).stdout.split("\n")
    return {pretty: usage[raw] for raw, pretty in zip(usage, names) if "qg" in pretty}


def on_paper(size: int = 4096) -> dict:
    out = {}
    ops = 2.0 * size ** 3
    for row, (tile, bk, threads, smem) in enumerate(TILINGS):
        # Every block streams its A and B panels once: (m/tile)(n/tile) blocks x k x 2 tile bytes.
        traffic = (size / tile) ** 2 * size * 2 * tile + 4.0 * size * size
        intensity = ops / traffic
        attainable = min(A100_INT8_OPS, intensity * A100_BYTES_PER_S)
        out[f"row {row} ({tile}x{tile}x{bk})"] = {
            "ops_per_byte": round(intensity, 1),
            "ridge_ops_per_byte": round(A100_INT8_OPS / A100_BYTES_PER_S, 1),
            "bound_TOPS_without_L2_reuse": round(attainable / 1e12, 1),
            "fraction_of_peak": round(attainable / A100_INT8_OPS, 3),
            "ideal_ms_at_peak": round(ops / A100_INT8_OPS * 1e3, 3),
        }
    return out


def cpu_against_numpy(size: int = 512) -> dict:
    rng = np.random.default_rng(1)
    a = rng.integers(-128, 128, (size, size)).astype(np.int8)
    b = rng.integers(-128, 128, (size, size)).astype(np.int8)
    t0 = time.perf_counter()
    y = vx.qgemm_cpu(a, b, size, size, size, 1.0, 1.0)
    t1 = time.perf_counter()
    ref = a.astype(np.int32) @ b.astype(np.int32).T
    t2 = time.perf_counter()
    assert np.array_equal(y, ref.astype(np.float32))
    return {"qgemm_cpu_s": round(t1 - t0, 4), "numpy_int32_matmul_s": round(t2 - t1, 4),
            "ratio": round((t1 - t0) / (t2 - t1), 2)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--no-ptxas", action="store_true", help="skip the nvcc resource-usage run")
    args = parser.parse_args()

    results: dict = {"per_call": {}}
    for name, call, _ in counter_cases():
        r = measure(call)
        results["per_call"][name] = {"kernels": r["kernels"], **{k: r[k] for k in KEYS if r[k]},
                                     "launch_log": [(e["name"], e["grid"], e["block"], e["smem"])
                                                    for e in r["launch_log"]]}
    if not args.no_ptxas:
        usage = ptxas_usage()
        results["resources_sm86"] = usage
        occ = {}
        for name, u in usage.items():
            m = re.search(r"qgemm_pipe_kernel<(\d+), (\d+), (\d+), \d+, \d+, (\d+), (\w+)>", name)
            if m:
                tile, bk, threads = int(m.group(1)), int(m.group(3)), int(m.group(4))
                smem = next(s for t, b, th, s in TILINGS if t == tile and b == bk)
                occ[name] = occupancy(u["registers"], threads, smem + u["static_smem"])
            elif "qgemv_kernel" in name:
                occ[name] = occupancy(u["registers"], 256, u["static_smem"])
        results["occupancy_sm86"] = occ
    results["on_paper_4096"] = on_paper()
    results["qgemm_cpu_512"] = cpu_against_numpy()

    if args.json:
        print(json.dumps(results, indent=2))
        return
    for section, body in results.items():
        print(section)
        for name, r in body.items() if isinstance(body, dict) else []:
            print(f"  {name}")
            if isinstance(r, dict):
                for k, v in r.items():
                    print(f"      {k}: {v}")
            else:
                print(f"      {r}")


if __name__ == "__main__":
    main()
