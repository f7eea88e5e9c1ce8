"""Per-call device work of argmax, topk, topp and the single-row samplers, read from the
simulator's counters (sim build only; nothing here is timed).

Steady state of the selection launch forms: one pinned upload of the argument record, one
event record and one graph launch per call, no allocation and no host synchronization;
argmax: one kernel. Samplers: per call the launches, host synchronizations, readbacks and the
passes of the candidate window, for peaked and flat rows.

    VARDOMIX_BUILD=sim .venv/bin/python bench/selection.py [--json]
"""

from __future__ import annotations

import argparse
import json

import numpy as np

from counters import dev, measure, vx

SELECTION_KEYS = ["launches", "graph_launches", "memcpy_async", "event_records", "allocs",
                  "host_syncs", "memset_async"]
SAMPLING_KEYS = ["launches", "host_syncs", "device_syncs", "memcpy_d2h", "allocs"]

SAMPLERS = [
    ("topp", 0.9), ("topk", 50), ("minp", 0.05), ("topa", 0.2), ("nsigma", 1.0),
    ("tfs", 0.95), ("eta", 0.1), ("typical", 0.9),
]


def rows(n: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(n)
    flat = (rng.standard_normal(n) * 0.05).astype(np.float32)
    peaked = (rng.standard_normal(n) * 4.0).astype(np.float32)
    return {"peaked": peaked, "flat": flat}


def selection_cases(n: int):
    x = np.random.default_rng(0).standard_normal(n).astype(np.float32)
    xp = dev.upload(x)
    vp, ip, cp = dev.malloc(4 * n), dev.malloc(8 * n), dev.malloc(4)
    yield f"argmax_launch n={n}", lambda: vx.argmax_launch(xp, cp, n)
    yield f"topk_launch n={n} k=50", lambda: vx.topk_launch(xp, vp, ip, n, 50)
    yield f"topk_launch n={n} k=4096", lambda: vx.topk_launch(xp, vp, ip, n, 4096)
    yield f"topp_select_launch n={n} p=0.9", lambda: vx.topp_select_launch(xp, vp, ip, n, 0.9, cp)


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
    for shape, x in rows(n).items():
        xp = dev.upload(x)
        for method, param in SAMPLERS:
            fn = getattr(vx, f"sample_{method}_launch")
            yield f"sample_{method}_launch n={n} {shape}", (lambda fn=fn, p=param: fn(xp, n, p, 1.0, 7))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object per case")
    args = parser.parse_args()

    results = {}
    for n in (50000, 1 << 20):
        for name, call in selection_cases(n):
            r = measure(call)
            results[name] = {**{k: r[k] for k in SELECTION_KEYS}, "kernels": r["kernels"]}
    for n in (32768, 131072):
        for name, call in sampling_cases(n):
            r = measure(call)
            results[name] = {**{k: r[k] for k in SAMPLING_KEYS}, "windows": windows(r["launch_log"])}

    if args.json:
        print(json.dumps(results, indent=2))
        return
    for name, r in results.items():
        fields = ", ".join(f"{k}={v}" for k, v in r.items() if k not in ("kernels", "windows"))
        extra = f" passes={len(r['windows'])} windows={r['windows']}" if "windows" in r else ""
        print(f"{name:<44} {fields}{extra}")


if __name__ == "__main__":
    main()
