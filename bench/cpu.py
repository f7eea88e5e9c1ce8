"""The CPU references side by side with numpy: for each `_cpu` function the module's time, the
time of the obvious numpy expression of the same computation, and their ratio (below 1 the
module is faster). Best of several runs, wall clock; time it on the cuda build (the sim build's
host code carries the memory checks' hooks).

Sizes: 2048 x 2048 float32 for the elementwise functions, one row of 131,072 logits for
selection and sampling (k = 50), 8 such rows for the batched forms.

The numpy side is the formulation one would write, not a bit-exact twin: a sampler's is an
argsort (or, for the methods that keep a head of the row, a filter or a partition) of the
scores, float32 weights, one cumulative sum and one search. numpy has no erf; gelu is timed
against the Abramowitz-Stegun erf (7.1.26), the usual numpy stand-in.

    VARDOMIX_BUILD=cuda .venv/bin/python bench/cpu.py [--json] [--only WORDS] [--repeat N]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

if __name__ == "__main__":
    os.environ.setdefault("VARDOMIX_BENCH_CPU_ONLY", "1")  # no device needed, either build
from counters import vx  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from sampling_model import seed_uniform  # noqa: E402

F32 = np.float32
SHAPE = (2048, 2048)
N = 131072
K = 50
ROWS = 8
SEED = 7


def best_of(fn, repeat: int) -> float:
    """The shortest of `repeat` runs of fn after one warm-up run, in seconds."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# ---- numpy formulations ---------------------------------------------------------------------

def erf_as(x):
    t = F32(1) / (F32(1) + F32(0.3275911) * np.abs(x))
    y = F32(1) - ((((F32(1.061405429) * t - F32(1.453152027)) * t + F32(1.421413741)) * t
                   - F32(0.284496736)) * t + F32(0.254829592)) * t * np.exp(-x * x)
    return np.copysign(y, x)


def quantize_np(x):
    scale = np.abs(x).max() / F32(127)
    return np.clip(np.rint(x * (F32(1) / scale)), -127, 127).astype(np.int8), scale


def topk_np(x, k):
    i = np.argpartition(-x, k - 1)[:k]
    i = i[np.lexsort((i, -x[i]))]
    return x[i], i


def topp_np(probs, p):
    o = np.argsort(-probs)
    c = np.cumsum(probs[o])
    k = min(int(np.searchsorted(c, F32(p))) + 1, len(o))
    return probs[o[:k]], o[:k]


def draw(ids, w):
    """The token whose running weight first reaches u times the kept mass."""
    c = np.cumsum(w)
    return int(ids[min(int(np.searchsorted(c, seed_uniform(SEED) * c[-1])), len(c) - 1)])


def head(s, keep):
    """The kept tokens in descending score order."""
    i = np.flatnonzero(keep)
    return i[np.argsort(-s[i])]


def sample_np(method, x, param):
    s = x * F32(1)  # the scores at t = 1
    m = s.max()
    if method == "topk":
        i = np.argpartition(-s, param - 1)[:param]
        i = i[np.lexsort((i, -s[i]))]
        return draw(i, np.exp(s[i] - m))
    if method in ("topp", "tfs", "typical"):
        o = np.argsort(-s)
        w = np.exp(s[o] - m)
        if method == "topp":
            c = np.cumsum(w)
            k = int(np.searchsorted(c, F32(param) * c[-1])) + 1
            return draw(o[:k], w[:k])
        q = w / w.sum()
        if method == "tfs":
            d = np.abs(2 * q[1:-1] - q[:-2] - q[2:])
            flat = np.flatnonzero(d < (1 - param) * d.max())
            k = flat[0] + 2 if len(flat) else len(o)
            return draw(o[:k], w[:k])
        logq = np.log(q)
        by_dev = np.argsort(np.abs(-logq + np.sum(q * logq)))
        k = int(np.searchsorted(np.cumsum(q[by_dev]), param)) + 1
        return draw(o[by_dev[:k]], w[by_dev[:k]])
    w = np.exp(s - m)
    if method == "minp":
        keep = w >= param
    elif method == "topa":
        z = w.sum()
        keep = w / z >= param / (z * z)
    elif method == "nsigma":
        keep = s >= m + (s - m).mean() - param * s.std()
    elif method == "eta":
        z = w.sum()
        entropy = np.log(z) - np.sum((s - m) * w) / z
        keep = w / z >= min(1.0, np.exp(-entropy)) * param
    i = head(s, keep)
    return draw(i, w[i])


def penalised(x, ids, penalty):
    y = x.copy()
    y[ids] = np.where(x[ids] > 0, x[ids] / F32(penalty), x[ids] * F32(penalty))
    return y


# ---- the cases ------------------------------------------------------------------------------

SAMPLERS = [("topp", 0.9), ("topk", K), ("minp", 0.05), ("topa", 0.2), ("nsigma", 1.0),
            ("tfs", 0.95), ("eta", 0.1), ("typical", 0.9)]


def cases():
    """(label, module call, numpy call) for every CPU reference timed here."""
    rng = np.random.default_rng(2048)
    a = rng.standard_normal(SHAPE).astype(F32)
    b = rng.standard_normal(SHAPE).astype(F32)
    q, scale = quantize_np(a)
    one, half = F32(1), F32(0.5)
    e = f"{SHAPE[0]}x{SHAPE[1]}"
    yield f"relu_cpu {e}", lambda: vx.relu_cpu(a), lambda: np.maximum(a, F32(0))
    yield f"add_cpu {e}", lambda: vx.add_cpu(a, b), lambda: a + b
    yield f"mul_cpu {e}", lambda: vx.mul_cpu(a, b), lambda: a * b
    yield f"temperature_cpu {e}", lambda: vx.temperature_cpu(a, 0.7), lambda: a / F32(0.7)
    yield f"axpy_cpu {e}", lambda: vx.axpy_cpu(a, 2.0, 1.0), lambda: F32(2) * a + F32(1)
    yield (f"dequantize_int8_cpu {e}", lambda: vx.dequantize_int8_cpu(q, scale),
           lambda: q.astype(F32) * scale)
    yield f"quantize_int8_cpu {e}", lambda: vx.quantize_int8_cpu(a), lambda: quantize_np(a)
    yield f"silu_cpu {e}", lambda: vx.silu_cpu(a), lambda: a / (np.exp(-a) + one)
    yield f"sigmoid_cpu {e}", lambda: vx.sigmoid_cpu(a), lambda: one / (np.exp(-a) + one)
    yield (f"swiglu_cpu {e}", lambda: vx.swiglu_cpu(a, b),
           lambda: (a / (np.exp(-a) + one)) * b)
    yield (f"gelu_cpu {e}", lambda: vx.gelu_cpu(a),
           lambda: (erf_as(a / F32(1.4142135)) + one) * (a * half))
    yield f"tanh_cpu {e}", lambda: vx.tanh_cpu(a), lambda: np.tanh(a)
    yield (f"gelu_tanh_cpu {e}", lambda: vx.gelu_tanh_cpu(a),
           lambda: (np.tanh((((a * F32(0.044715)) * a) * a + a) * F32(0.7978846)) + one) * (a * half))

    x = (np.random.default_rng(N).standard_normal(N) * 4).astype(F32)
    ex = np.exp(x - x.max())
    probs = (ex / ex.sum()).astype(F32)
    rows = np.stack([np.roll(x, 97 * r) for r in range(ROWS)])
    seeds = np.arange(ROWS, dtype=np.int64) + 11
    yield f"argmax_cpu n={N}", lambda: vx.argmax_cpu(x), lambda: np.argmax(x)
    yield (f"argmax_batched_cpu {ROWS}x{N}", lambda: vx.argmax_batched_cpu(rows, ROWS, N),
           lambda: np.argmax(rows, axis=1))
    yield f"topk_cpu n={N} k={K}", lambda: vx.topk_cpu(x, K), lambda: topk_np(x, K)
    yield f"topp_cpu n={N} p=0.9", lambda: vx.topp_cpu(probs, 0.9), lambda: topp_np(probs, 0.9)
    for method, param in SAMPLERS:
        ref = getattr(vx, f"sample_{method}_cpu")
        yield (f"sample_{method}_cpu n={N}", lambda ref=ref, p=param: ref(x, p, 1.0, SEED),
               lambda m=method, p=param: sample_np(m, x, p))
    for method, param in SAMPLERS:
        ref = getattr(vx, f"sample_{method}_batched_cpu")
        yield (f"sample_{method}_batched_cpu {ROWS}x{N}",
               lambda ref=ref, p=param: ref(rows, ROWS, N, p, 1.0, seeds),
               lambda m=method, p=param: [sample_np(m, r, p) for r in rows])
    # Each row's ids: 64 earlier tokens, penalised before the top-p draw.
    ids = np.random.default_rng(3).integers(0, N, ROWS * 64).astype(np.int64)
    offs = np.arange(0, ROWS * 64 + 1, 64, dtype=np.int64)
    yield (f"decode_step_batched_cpu {ROWS}x{N}",
           lambda: vx.decode_step_batched_cpu(rows, ROWS, N, ids, offs, 1.3, 0.9, 1.0, seeds),
           lambda: [sample_np("topp", penalised(r, ids[64 * i:64 * i + 64], 1.3), 0.9)
                    for i, r in enumerate(rows)])


def cpu_against_numpy(repeat: int = 7, only: list[str] | None = None) -> dict:
    out = {}
    for label, mod, ref in cases():
        if only and not any(w in label for w in only):
            continue
        t_mod, t_np = best_of(mod, repeat), best_of(ref, repeat)
        out[label] = {"module_ms": t_mod * 1e3, "numpy_ms": t_np * 1e3, "ratio": t_mod / t_np}
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--only", default="", help="comma-separated words of the labels to time")
    parser.add_argument("--repeat", type=int, default=7, help="timed runs per call (the best counts)")
    args = parser.parse_args()
    only = [w for w in args.only.split(",") if w]
    results = cpu_against_numpy(args.repeat, only)
    if args.json:
        print(json.dumps(results, indent=2))
        return
    print(f"| {'reference':<36} | module ms | numpy ms | ratio |")
    print(f"|{'-' * 38}|-----------|----------|-------|")
    for label, r in results.items():
        print(f"| {label:<36} | {r['module_ms']:9.3f} | {r['numpy_ms']:8.3f} | {r['ratio']:5.2f} |")


if __name__ == "__main__":
    main()
