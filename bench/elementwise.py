"""Per-call device work of the elementwise and rotary functions, read from the simulator's
counters (sim build only), and the speed of the CPU references against numpy.

Launch forms: one launch group per call (the vector kernel and at most one tail launch), no
allocation and no host synchronization; the kernel each alignment and count takes (float4 or
scalar for float32; 8-wide, 4-wide or scalar for bfloat16). Staged forms for comparison.
CPU references: silu_cpu, sigmoid_cpu, swiglu_cpu, tanh_cpu, gelu_tanh_cpu and rope_cpu at 1M
elements against the same formula in numpy.

    VARDOMIX_BUILD=sim .venv/bin/python bench/elementwise.py [--json] [--skip-cpu]
"""

from __future__ import annotations

import argparse
import json

import ml_dtypes
import numpy as np

from counters import best_of, dev, measure, vx

F32 = np.float32
BF16 = ml_dtypes.bfloat16
KEYS = ["launches", "allocs", "frees", "host_syncs", "device_syncs", "stream_syncs",
        "memcpy_h2d", "memcpy_d2h", "memcpy_async"]


def placed(x: np.ndarray, shift_bytes: int) -> int:
    base = dev.malloc(x.nbytes + 64)
    dev.h2d(base + shift_bytes, x)
    return base + shift_bytes


def launch_cases(n: int):
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n).astype(F32)
    # Minimum: the inputs and the output, once each.
    for label, shift in (("16B-aligned", 0), ("shifted 4B", 4)):
        a, b = placed(x, 0), placed(x, 0)
        out = placed(x, shift)
        yield f"silu_launch n={n} {label}", lambda a=a, out=out: vx.silu_launch(a, out, n), 2 * x.nbytes
        yield f"temperature_launch n={n} {label}", (
            lambda a=a, out=out: vx.temperature_launch(a, out, n, 0.7)), 2 * x.nbytes
        yield (f"add_launch n={n} {label}", lambda a=a, b=b, out=out: vx.add_launch(a, b, out, n),
               3 * x.nbytes)
    xb = x.astype(BF16)
    for label, shift in (("16B-aligned", 0), ("8B-aligned", 8), ("shifted 2B", 2)):
        a, b = placed(xb, 0), placed(xb, 0)
        out = placed(xb, shift)
        yield (f"gelu_launch_bf16 n={n} {label}", lambda a=a, out=out: vx.gelu_launch_bf16(a, out, n),
               2 * xb.nbytes)
        yield f"swiglu_launch_bf16 n={n} {label}", (
            lambda a=a, b=b, out=out: vx.swiglu_launch_bf16(a, b, out, n)), 3 * xb.nbytes
    yield f"silu (staged) n={n}", lambda: vx.silu(x), 2 * x.nbytes


def rope_cases(seq: int, dim: int):
    q = np.random.default_rng(seq).standard_normal((seq, dim)).astype(F32)
    d, db = placed(q, 0), placed(q.astype(BF16), 0)
    # The launch forms rotate one buffer in place; the staged form rotates q and k, each from
    # an uploaded buffer into another.
    yield (f"rope_launch seq={seq} dim={dim}", lambda: vx.rope_launch(False, d, d, seq, dim, 1e4, 7),
           q.nbytes)
    yield f"rope_neox_launch_bf16 seq={seq} dim={dim}", (
        lambda: vx.rope_neox_launch_bf16(db, db, seq, dim, 1e4, 7)), q.nbytes // 2
    yield f"rope (staged, q and k) seq={seq} dim={dim}", lambda: vx.rope(True, q, q, 1e4, 7), 4 * q.nbytes


def rope_numpy(q: np.ndarray, theta: float, pos_offset: int) -> np.ndarray:
    seq, dim = q.shape
    j = np.arange(dim // 2, dtype=np.float64)
    freq = np.float64(np.float32(theta)) ** ((j * -2.0) / dim)
    phi = (np.arange(seq, dtype=np.float64) + pos_offset)[:, None] * freq[None, :]
    c, s = np.cos(phi), np.sin(phi)
    a, b = q[:, 0::2].astype(np.float64), q[:, 1::2].astype(np.float64)
    out = np.empty_like(q)
    out[:, 0::2] = a * c - b * s
    out[:, 1::2] = b * c + a * s
    return out


def cpu_timings() -> dict:
    n = 1 << 20
    x = np.random.default_rng(1).standard_normal(n).astype(F32)
    up = np.random.default_rng(2).standard_normal(n).astype(F32)
    q = x.reshape(8192, 128)
    one = F32(1)
    # The references that call expf, then those built on tanhf (no vector form: the C library's
    # tanhf has no error bound tight enough to decide its rounding from a close value).
    pairs = {
        "silu_cpu 1M": (lambda: vx.silu_cpu(x), lambda: x / (np.exp(-x) + one)),
        "sigmoid_cpu 1M": (lambda: vx.sigmoid_cpu(x), lambda: one / (np.exp(-x) + one)),
        "swiglu_cpu 1M": (lambda: vx.swiglu_cpu(x, up), lambda: (x / (np.exp(-x) + one)) * up),
        "tanh_cpu 1M": (lambda: vx.tanh_cpu(x), lambda: np.tanh(x)),
        "gelu_tanh_cpu 1M": (lambda: vx.gelu_tanh_cpu(x), lambda: (np.tanh(
            (((x * F32(0.044715)) * x) * x + x) * F32(0.7978846)) + one) * (x * F32(0.5))),
    }
    out = {}
    for name, (mod, ref) in pairs.items():
        t_mod, t_np = best_of(mod, repeat=9), best_of(ref, repeat=9)
        out[name] = {"module_ms": t_mod * 1e3, "numpy_ms": t_np * 1e3, "ratio": t_mod / t_np}
    rope_mod = best_of(lambda: vx.rope_cpu(False, q, None, 1e4, 0), repeat=3)
    rope_np = best_of(lambda: rope_numpy(q, 1e4, 0), repeat=3)
    out["rope_cpu 1M (8192x128)"] = {"module_ms": rope_mod * 1e3, "numpy_ms": rope_np * 1e3,
                                     "ratio": rope_mod / rope_np}
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--skip-cpu", action="store_true", help="leave out the CPU timings")
    args = parser.parse_args()

    results = {}
    cases = [c for n in (1003, 1 << 20) for c in launch_cases(n)] + list(rope_cases(512, 128))
    for name, call, _ in cases:
        r = measure(call)
        results[name] = {"kernels": [(e["name"], e["grid"][0]) for e in r["launch_log"]],
                         **{k: r[k] for k in KEYS}}
    cpu = {} if args.skip_cpu else cpu_timings()

    if args.json:
        print(json.dumps({"device": results, "cpu": cpu}, indent=2))
        return
    for name, r in results.items():
        kernels = " + ".join(f"{k}[{g}]" for k, g in r["kernels"])
        busy = ", ".join(f"{k}={r[k]}" for k in KEYS if r[k])
        print(f"{name:<44} {kernels:<48} {busy}")
    for name, t in cpu.items():
        print(f"{name:<28} module {t['module_ms']:8.2f} ms  numpy {t['numpy_ms']:8.2f} ms  "
              f"ratio {t['ratio']:.2f}")


if __name__ == "__main__":
    main()
