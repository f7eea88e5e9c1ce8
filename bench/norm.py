"""Per-call device work of RMSNorm, LayerNorm and softmax, read from the simulator's counters
(sim build only), with the bytes each kernel moves per row, the register use of the register
softmax kernel from nvcc's resource usage, and the speed of the CPU references against numpy.

Launch forms after tuning: one launch, no allocation, no host synchronization, no event. The
first call of a shape (a miss) is shown too: up to 44 trial launches, one event wait per timed
candidate. Bytes per row follow from the kernels' passes over the row; the minimum reads every
input element once and writes every output element once (the float32 weight and bias are
counted once per row, as the kernels read them).

    VARDOMIX_BUILD=sim .venv/bin/python bench/norm.py [--json] [--skip-cpu] [--skip-nvcc]
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import subprocess
from pathlib import Path

import ml_dtypes
import numpy as np

from counters import best_of, dev, vx

F32 = np.float32
BF16 = ml_dtypes.bfloat16
KEYS = ["launches", "allocs", "frees", "host_syncs", "device_syncs", "stream_syncs", "event_syncs",
        "event_records", "memcpy_h2d", "memcpy_d2h"]
ROOT = Path(__file__).resolve().parent.parent


def device_cases(rows: int):
    rng = np.random.default_rng(rows)
    for cols in (4096, 16384):
        x = rng.standard_normal((rows, cols)).astype(F32)
        w, b = np.ones(cols, F32), np.zeros(cols, F32)
        for dtype, suffix in ((F32, ""), (BF16, "_bf16")):
            d_x, d_out = dev.upload(x.astype(dtype)), dev.upload(x.astype(dtype))
            d_w, d_b = dev.upload(w), dev.upload(b)
            shape = f"{rows}x{cols}"
            rms = getattr(vx, f"rmsnorm_launch{suffix}")
            ln = getattr(vx, f"layernorm_launch{suffix}")
            sm = getattr(vx, f"softmax_launch{suffix}")
            # Minimum: x and out once, the float32 weight (and bias) once; the residual case
            # passes x as the residual, one buffer.
            rows_bytes = 2 * rows * cols * np.dtype(dtype).itemsize
            if cols == 4096:
                yield (f"rmsnorm_launch{suffix} {shape}",
                       lambda f=rms, a=d_x, w=d_w, o=d_out, c=cols: f(a, w, None, o, rows, c, 1e-6),
                       rows_bytes + w.nbytes)
                yield (f"rmsnorm_launch{suffix} {shape} +residual",
                       lambda f=rms, a=d_x, w=d_w, o=d_out, c=cols: f(a, w, a, o, rows, c, 1e-6),
                       rows_bytes + w.nbytes)
                yield (f"layernorm_launch{suffix} {shape}",
                       lambda f=ln, a=d_x, w=d_w, bb=d_b, o=d_out, c=cols: f(a, w, bb, o, rows, c, 1e-6),
                       rows_bytes + w.nbytes + b.nbytes)
            yield (f"softmax_launch{suffix} {shape}",
                   lambda f=sm, a=d_x, o=d_out, c=cols: f(a, o, rows, c), rows_bytes)
    x = rng.standard_normal((rows, 4096)).astype(F32)
    yield (f"rmsnorm (staged) {rows}x4096", lambda: vx.rmsnorm(x, np.ones(4096, F32)),
           2 * x.nbytes + 4 * 4096)


def steady(call) -> dict:
    """The counters of a call after one more call of the same shape."""
    call()
    dev.synchronize()
    dev.reset_counters()
    call()
    return dev.counters()


def first_call(call) -> dict:
    """The miss: the counters of the call that tunes the shape."""
    dev.synchronize()
    dev.reset_counters()
    call()
    c = dev.counters()
    return {"launches": c["launches"], "event_syncs": c["event_syncs"],
            "event_records": c["event_records"]}


def bytes_per_row(cols: int) -> list[dict]:
    rows = []
    for name, size in (("f32", 4), ("bf16", 2)):
        table = [
            # kernel, passes over the row's inputs, input arrays, float32 column vectors
            ("rmsnorm", 2, 1, 1, "reads x twice by design: no register or shared-memory copy"),
            ("rmsnorm +residual", 2, 2, 1, "reads x and the residual twice by design"),
            ("layernorm", 3, 1, 2, "reads x three times: mean, variance, output"),
            ("softmax register (cols <= 8192)", 1, 1, 0, "row held in registers, read once"),
            ("softmax online (cols > 8192)", 2, 1, 0, "running max and sum, then the output"),
        ]
        for kernel, passes, inputs, vectors, note in table:
            moved = passes * inputs * cols * size + vectors * cols * 4 + cols * size
            least = inputs * cols * size + vectors * cols * 4 + cols * size
            rows.append({"kernel": kernel, "dtype": name, "bytes": moved, "minimum": least,
                         "ratio": moved / least, "note": note})
    return rows


def register_usage() -> dict:
    """ptxas's resource usage of softmax_reg_kernel, one line per instance, for sm_80/sm_86."""
    nvcc = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
    rsp = ROOT / "build/cuda/CMakeFiles/_vardomix.dir/includes_CUDA.rsp"
    if not Path(nvcc).exists() or not rsp.exists():
        return {"skipped": "needs nvcc and a configured build/cuda"}
    found = {}
    for arch in ("sm_80", "sm_86"):
        done = subprocess.run(
            [nvcc, "-O3", "-DNDEBUG", "-std=c++20", "-cubin", f"-arch={arch}", "--resource-usage",
             "--options-file", str(rsp), "-o", "/dev/null", str(ROOT / "ops/softmax.cu")],
            capture_output=True, text=True, cwd=rsp.parent.parent.parent)
        current = None
        for line in (done.stdout + done.stderr).splitlines():
            m = re.search(r"Function properties for \S*softmax_reg_kernelI(\w+?)Li(\d+)E", line)
            if m:
                current = f"{arch} {'bf16' if 'bfloat16' in m.group(1) else 'f32'} {m.group(2)}"
                continue
            if current and "spill stores" in line:
                s = re.search(r"(\d+) bytes spill stores, (\d+) bytes spill loads", line)
                found[current] = {"spill_stores": int(s.group(1)), "spill_loads": int(s.group(2))}
            elif current and "Used" in line:
                found[current]["registers"] = int(re.search(r"Used (\d+) registers", line).group(1))
                current = None
    order = lambda k: (k.split()[0], k.split()[1], int(k.split()[2]))  # noqa: E731
    return {k: found[k] for k in sorted(found, key=order)}


def cpu_timings() -> dict:
    x = np.random.default_rng(1).standard_normal((4096, 4096)).astype(F32)
    r = np.random.default_rng(2).standard_normal((4096, 4096)).astype(F32)
    w, b, eps = np.ones(4096, F32), np.zeros(4096, F32), F32(1e-6)

    def rms_np():
        return x / np.sqrt((x * x).mean(axis=1, keepdims=True) + eps) * w

    def rms_residual_np():
        v = x + r
        return v / np.sqrt((v * v).mean(axis=1, keepdims=True) + eps) * w

    def ln_np():
        d = x - x.mean(axis=1, keepdims=True)
        return d / np.sqrt((d * d).mean(axis=1, keepdims=True) + eps) * w + b

    def sm_np():
        e = np.exp(x - x.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)

    out = {}
    for name, mod, ref in (("rmsnorm_cpu", lambda: vx.rmsnorm_cpu(x, w), rms_np),
                           ("rmsnorm_cpu +residual", lambda: vx.rmsnorm_cpu(x, w, r),
                            rms_residual_np),
                           ("layernorm_cpu", lambda: vx.layernorm_cpu(x, w, b), ln_np),
                           ("softmax_cpu", lambda: vx.softmax_cpu(x), sm_np)):
        t_mod, t_np = best_of(mod, repeat=3), best_of(ref, repeat=3)
        out[f"{name} 4096x4096"] = {"module_ms": t_mod * 1e3, "numpy_ms": t_np * 1e3,
                                    "ratio": t_mod / t_np}
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--skip-cpu", action="store_true", help="leave out the CPU timings")
    parser.add_argument("--skip-nvcc", action="store_true", help="leave out the resource usage")
    parser.add_argument("--rows", type=int, default=16)
    args = parser.parse_args()

    results = {}
    for name, call, _ in device_cases(args.rows):
        miss = first_call(call)
        r = steady(call)
        results[name] = {"kernels": [(e["name"], e["grid"][0], e["block"][0])
                                     for e in r["launch_log"]],
                         "first_call": miss, **{k: r[k] for k in KEYS}}
    report = {"device": results, "bytes_per_row_4096": bytes_per_row(4096),
              "softmax_reg_kernel": {} if args.skip_nvcc else register_usage(),
              "cpu": {} if args.skip_cpu else cpu_timings()}

    if args.json:
        print(json.dumps(report, indent=2))
        return
    print("per call after tuning (first call in brackets)")
    for name, r in results.items():
        kernels = " + ".join(f"{k}[{g}x{b}]" for k, g, b in r["kernels"])
        busy = ", ".join(f"{k}={r[k]}" for k in KEYS if r[k]) or "no other device work"
        miss = r["first_call"]
        print(f"  {name:<38} {kernels:<32} {busy}  [{miss['launches']} launches, "
              f"{miss['event_syncs']} event waits]")
    print("bytes per row at 4096 columns")
    for row in report["bytes_per_row_4096"]:
        print(f"  {row['kernel']:<32} {row['dtype']:<5} {row['bytes']:>7} vs {row['minimum']:>7}"
              f"  x{row['ratio']:.2f}  {row['note']}")
    print("softmax_reg_kernel resource usage")
    for inst, u in report["softmax_reg_kernel"].items():
        print(f"  {inst:<16} {u}" if isinstance(u, dict) else f"  {inst}: {u}")
    for name, t in report["cpu"].items():
        print(f"{name:<32} module {t['module_ms']:8.2f} ms  numpy {t['numpy_ms']:8.2f} ms  "
              f"ratio {t['ratio']:.2f}")


if __name__ == "__main__":
    main()
