"""Per-call device work of argmax, topk, topp and the single-row samplers, read from the
simulator's counters (sim build only; nothing here is timed).

Steady state of the selection launch forms: one pinned upload of the argument record, one
event record and one graph launch per call, no allocation and no host synchronization;
argmax: one kernel, which leaves its two workspace words at 0 for the next call. Samplers: per
call the launches, host synchronizations, readbacks and the passes of the candidate window, for
peaked and flat rows. Batched samplers: per call for 1, 8, 32 and 64 rows of 128K logits, the
launches, stream synchronizations and readbacks per pass and the passes, beside the single-row
sampler called once per row, with the ratios of launches and of host synchronizations (what
batching saves).

    VARDOMIX_BUILD=sim .venv/bin/python bench/selection.py [--json]
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np

from counters import best_of, dev, measure, vx

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import sampling_model  # noqa: E402

SELECTION_KEYS = ["launches", "graph_launches", "memcpy_async", "event_records", "allocs",
                  "host_syncs", "memset_async"]
SAMPLING_KEYS = ["launches", "host_syncs", "device_syncs", "memcpy_d2h", "allocs"]

SAMPLERS = [
    ("topp", 0.9), ("topk", 50), ("minp", 0.05), ("topa", 0.2), ("nsigma", 1.0),
    ("tfs", 0.95), ("eta", 0.1), ("typical", 0.9),
]


def rows_of(n: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(n)
    flat = (rng.standard_normal(n) * 0.05).astype(np.float32)
    peaked = (rng.standard_normal(n) * 4.0).astype(np.float32)
    return {"peaked": peaked, "flat": flat}


def selection_cases(n: int):
    x = np.random.default_rng(0).standard_normal(n).astype(np.float32)
    xp = dev.upload(x)
    vp, ip, cp = dev.malloc(4 * n), dev.malloc(8 * n), dev.malloc(4)
    # Minimum: the row; the index, the k values and int64 indices, or the whole sorted row and
    # the count.
    yield f"argmax_launch n={n}", lambda: vx.argmax_launch(xp, cp, n), 4 * n + 4
    yield f"topk_launch n={n} k=50", lambda: vx.topk_launch(xp, vp, ip, n, 50), 4 * n + 12 * 50
    yield (f"topk_launch n={n} k=4096", lambda: vx.topk_launch(xp, vp, ip, n, 4096),
           4 * n + 12 * 4096)
    yield (f"topp_select_launch n={n} p=0.9", lambda: vx.topp_select_launch(xp, vp, ip, n, 0.9, cp),
           4 * n + 12 * n + 4)


def windows(launch_log) -> list[str]:
    """The window of each pass: a one-kernel top-p pass holds at most 1024 candidates; the
    others show their sort, one chunk per 1024 candidates."""
    out = []
    for e in launch_log:
        if e["name"] == "emit_finish_kernel":
            out.append("<=1024")
        elif e["name"] == "chunk_sort_kernel":
            out.append(str(e["grid"][0] * 1024))
    return out


def sampling_cases(n: int):
    for shape, x in rows_of(n).items():
        xp = dev.upload(x)
        for method, param in SAMPLERS:
            fn = getattr(vx, f"sample_{method}_launch")
            # Minimum: the row and the 4-byte token.
            yield (f"sample_{method}_launch n={n} {shape}", (lambda fn=fn, p=param: fn(xp, n, p, 1.0, 7)),
                   4 * n + 4)


def argsort_sample(method: str, x: np.ndarray, param, t: float, seed: int) -> int:
    """The same draw in numpy: a stable argsort of the negated scores, the method's kept set
    on the sorted probabilities, one cumulative-sum search."""
    s = sampling_model.scores(x, t)
    live = np.flatnonzero(s != -np.inf)
    ids = live[np.argsort(-s[live], kind="stable")]
    xs = s[ids].astype(np.float64)
    logp = (xs - xs[0]) - np.log(np.sum(np.exp(xs - xs[0])))
    p = np.exp(logp)
    keep = sampling_model._RULES[method](p, logp, xs, param)
    c = np.cumsum(np.where(keep, p, 0.0))
    return int(ids[min(np.searchsorted(c, sampling_model.seed_uniform(seed) * c[-1]), len(c) - 1)])


def cpu_against_numpy(n: int = 131072) -> dict:
    """Single-row CPU reference samplers against the argsort formulation, on one row of n
    logits (ratio below 1: the module is faster), and top-p against its barest argsort form.
    With the comparison sort it had before the radix sort of score keys, the module took 13 to
    15 ms a row here: ratios 0.78 to 0.94 against the formulation below, 1.15 against the bare
    top-p."""
    x = rows_of(n)["peaked"]
    out = {}
    for method, param in SAMPLERS:
        ref = getattr(vx, f"sample_{method}_cpu")
        t_mod = best_of(lambda: ref(x, param, 1.0, 7))
        t_np = best_of(lambda: argsort_sample(method, x, param, 1.0, 7))
        out[f"sample_{method}_cpu n={n} float64 model"] = {"module_ms": t_mod * 1e3, "numpy_ms": t_np * 1e3,
                                                            "ratio": t_mod / t_np}

    def bare_topp():
        o = np.argsort(-x, kind="stable")
        c = np.cumsum(np.exp(x[o] - x[o[0]]))
        k = int(np.searchsorted(c, np.float32(0.9) * c[-1])) + 1
        return int(o[np.searchsorted(c[:k], sampling_model.seed_uniform(7) * c[k - 1])])

    t_mod = best_of(lambda: vx.sample_topp_cpu(x, 0.9, 1.0, 7))
    t_np = best_of(bare_topp)
    out[f"sample_topp_cpu n={n} bare argsort"] = {"module_ms": t_mod * 1e3, "numpy_ms": t_np * 1e3,
                                                  "ratio": t_mod / t_np}
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object per case")
    parser.add_argument("--cpu-only", action="store_true", help="only the CPU references against numpy")
    parser.add_argument("--batched-only", action="store_true", help="only the batched samplers")
    parser.add_argument("--methods", default=",".join(m for m, _ in SAMPLERS),
                        help="comma-separated batched methods")
    args = parser.parse_args()
    if args.cpu_only:
        cpu = cpu_against_numpy()
        if args.json:
            print(json.dumps(cpu, indent=2))
        else:
            for name, r in cpu.items():
                print(f"{name:<32} module {r['module_ms']:7.2f} ms  numpy {r['numpy_ms']:7.2f} ms"
                      f"  ratio {r['ratio']:.2f}")
        return
    if args.batched_only:
        batched_report(args.methods.split(","), args.json)
        return

    results = {}
    for n in (50000, 1 << 20):
        for name, call, _ in selection_cases(n):
            r = measure(call)
            results[name] = {**{k: r[k] for k in SELECTION_KEYS}, "kernels": r["kernels"]}
    for n in (32768, 131072):
        for name, call, _ in sampling_cases(n):
            r = measure(call)
            results[name] = {**{k: r[k] for k in SAMPLING_KEYS}, "windows": windows(r["launch_log"])}

    if args.json:
        print(json.dumps(results, indent=2))
    else:
        for name, r in results.items():
            fields = ", ".join(f"{k}={v}" for k, v in r.items() if k not in ("kernels", "windows"))
            extra = f" passes={len(r['windows'])} windows={r['windows']}" if "windows" in r else ""
            print(f"{name:<44} {fields}{extra}")
    batched_report(args.methods.split(","), args.json)


BATCH_N = 131072
BATCH_ROWS = (1, 8, 32, 64)


def batched_cases(method: str, param, shape: str, rows: int):
    """(batched call, the same rows through the single-row sampler one by one)."""
    base = rows_of(BATCH_N)[shape]
    x = np.stack([np.roll(base, 97 * r) for r in range(rows)])
    xp = dev.upload(x)
    seeds = np.arange(rows, dtype=np.int64) + 11
    batched = getattr(vx, f"sample_{method}_batched_launch")
    single = getattr(vx, f"sample_{method}_launch")

    def one_by_one():
        for r in range(rows):
            single(xp + 4 * BATCH_N * r, BATCH_N, param, 1.0, int(seeds[r]))

    return (lambda: batched(xp, rows, BATCH_N, param, 1.0, seeds)), one_by_one


def batched_report(methods, as_json: bool) -> None:
    params = dict(SAMPLERS)
    out = {}
    for method in methods:
        for shape in ("peaked", "flat"):
            for rows in BATCH_ROWS:
                b_call, s_call = batched_cases(method, params[method], shape, rows)
                b, s = measure(b_call), measure(s_call)
                passes = max(b["kernels"].get("batch_preset_kernel", 0), 1)  # tail-free: per row
                b_syncs = b["stream_syncs"] + b["device_syncs"]
                s_syncs = s["stream_syncs"] + s["device_syncs"]
                out[f"sample_{method}_batched_launch rows={rows} n={BATCH_N} {shape}"] = {
                    "passes": passes, "launches": b["launches"], "host_syncs": b_syncs,
                    "readbacks": b["memcpy_d2h"], "per_pass": {
                        "launches": b["launches"] / passes, "host_syncs": b_syncs / passes,
                        "readbacks": b["memcpy_d2h"] / passes},
                    "single_row": {"launches": s["launches"], "host_syncs": s_syncs,
                                   "readbacks": s["memcpy_d2h"]},
                    "launch_ratio": s["launches"] / max(b["launches"], 1),
                    "sync_ratio": s_syncs / max(b_syncs, 1),
                    "allocs": b["allocs"]}
    if as_json:
        print(json.dumps(out, indent=2))
        return
    print(f"{'batched case':<58} passes launches syncs readbacks | single-row: launches syncs readbacks"
          f" | ratio launches syncs")
    for name, r in out.items():
        s = r["single_row"]
        print(f"{name:<58} {r['passes']:>6} {r['launches']:>8} {r['host_syncs']:>5} {r['readbacks']:>9} |"
              f" {s['launches']:>20} {s['host_syncs']:>5} {s['readbacks']:>9} |"
              f" {r['launch_ratio']:>14.1f} {r['sync_ratio']:>5.1f}")


if __name__ == "__main__":
    main()
