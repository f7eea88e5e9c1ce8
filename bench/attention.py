"""Per-call device work of the key/value appends, read from the simulator's counters, and the
speed of the CPU decode reference against a numpy formulation of the same product.

Appends, steady state (second call): launches, allocations and host waits per call, and the
bytes each form moves against the bytes of the rows it appends. A launch form writes exactly
the appended rows (one thread per four-element chunk, one 16- or 8-byte move each for the key
and the value); a staged form uploads both whole caches and downloads them again.

CPU reference: attention_decode_cpu against np.einsum of the same softmax(q k^T / sqrt(d)) v
at batch 1, 32 query heads, 2048 rows, dim 128 (best of several runs; wall-clock time).

    VARDOMIX_BUILD=sim .venv/bin/python bench/attention.py [--json]
"""

from __future__ import annotations

import argparse
import json
import time

import ml_dtypes
import numpy as np

from counters import dev, measure, vx

KEYS = ["launches", "allocs", "host_syncs", "memcpy_h2d", "memcpy_d2h", "memcpy_async", "alloc_bytes"]
TYPES = {"float32": (np.float32, ""), "bfloat16": (ml_dtypes.bfloat16, "_bf16"),
         "float16": (np.float16, "_fp16")}


def append_cases(batch: int, hkv: int, dim: int, rows: int):
    """Yields (label, call, appended bytes, bytes the call moves)."""
    rng = np.random.default_rng(0)
    lens = (np.arange(batch, dtype=np.int32) * 7) % rows
    page = 16
    tbl_width = rows // page
    table = np.arange(batch * tbl_width, dtype=np.int32).reshape(batch, tbl_width)
    num_blocks = batch * tbl_width
    for name, (t, suffix) in TYPES.items():
        size = np.dtype(t).itemsize
        new = rng.standard_normal((batch, hkv, dim)).astype(t)
        appended = 2 * new.nbytes
        cache_bytes = batch * hkv * rows * dim * size
        k_new, v_new, d_lens, d_table = dev.upload(new), dev.upload(new), dev.upload(lens), dev.upload(table)
        k_cache, v_cache = dev.malloc(cache_bytes), dev.malloc(cache_bytes)
        shape = f"batch={batch} hkv={hkv} dim={dim} rows={rows}"
        yield (f"kv_append_launch{suffix} {shape}",
               lambda f=getattr(vx, "kv_append_launch" + suffix): f(
                   k_new, v_new, d_lens, k_cache, v_cache, batch, hkv, dim, rows),
               appended, appended)
        yield (f"kv_append_paged_launch{suffix} {shape} page={page}",
               lambda f=getattr(vx, "kv_append_paged_launch" + suffix): f(
                   k_new, v_new, d_table, d_lens, k_cache, v_cache, batch, hkv, dim, page, tbl_width),
               appended, appended)
        if name != "float32":
            continue
        kc = np.zeros((batch, hkv, rows, dim), np.float32)
        vc = np.zeros_like(kc)
        # Up: the new rows, lens (and table) and both caches; down: both caches.
        staged = 2 * new.nbytes + lens.nbytes + 2 * kc.nbytes + 2 * kc.nbytes
        yield (f"kv_append {shape}", lambda: vx.kv_append(new, new, lens, kc, vc, batch, hkv, dim, rows),
               appended, staged)
        yield (f"kv_append_paged {shape} page={page}",
               lambda: vx.kv_append_paged(new, new, table, lens, kc, vc, batch, hkv, dim, page,
                                          tbl_width, num_blocks),
               appended, staged + table.nbytes)


def bench_appends() -> dict:
    results = {}
    for shape in [(1, 8, 128, 256), (16, 8, 128, 1024), (4, 32, 132, 64)]:
        for label, call, appended, moved in append_cases(*shape):
            r = measure(call)
            grid = [e["grid"] for e in r["launch_log"]]
            results[label] = {**{k: r[k] for k in KEYS}, "grids": grid,
                              "appended_bytes": appended, "moved_bytes": moved,
                              "moved_per_appended": round(moved / appended, 2)}
    return results


def best_time(fn, repeats: int) -> float:
    fn()
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def einsum_decode(q, k, v, dim):
    s = np.einsum("bhd,bhjd->bhj", q, k) / np.float32(np.sqrt(dim))
    w = np.exp(s - s.max(axis=-1, keepdims=True))
    w /= w.sum(axis=-1, keepdims=True)
    return np.einsum("bhj,bhjd->bhd", w, v)


def bench_cpu_decode(repeats: int) -> dict:
    batch, hq, rows, dim = 1, 32, 2048, 128
    results = {}
    for hkv in (32, 8):
        rng = np.random.default_rng(1)
        q = rng.standard_normal((batch, hq, dim)).astype(np.float32)
        k = rng.standard_normal((batch, hkv, rows, dim)).astype(np.float32)
        v = rng.standard_normal((batch, hkv, rows, dim)).astype(np.float32)
        g = hq // hkv
        ke, ve = np.repeat(k, g, axis=1), np.repeat(v, g, axis=1)
        ours = best_time(lambda: vx.attention_decode_cpu(q, k, v, None, batch, hq, hkv, rows, dim), repeats)
        ref = best_time(lambda: einsum_decode(q, ke, ve, dim), repeats)
        err = float(np.abs(vx.attention_decode_cpu(q, k, v, None, batch, hq, hkv, rows, dim)
                           - einsum_decode(q, ke, ve, dim)).max())
        results[f"attention_decode_cpu batch={batch} hq={hq} hkv={hkv} rows={rows} dim={dim}"] = {
            "cpu_ms": round(ours * 1e3, 2), "einsum_ms": round(ref * 1e3, 2),
            "ratio": round(ours / ref, 2), "max_abs_diff": err}
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs of the CPU decode")
    args = parser.parse_args()

    appends = bench_appends()
    cpu = bench_cpu_decode(args.repeats)
    if args.json:
        print(json.dumps({"appends": appends, "cpu_decode": cpu}, indent=2))
        return
    for name, r in appends.items():
        counts = ", ".join(f"{k}={r[k]}" for k in KEYS)
        print(f"{name:<58} {counts} grids={r['grids']} "
              f"moved/appended={r['moved_bytes']}/{r['appended_bytes']} ({r['moved_per_appended']}x)")
    for name, r in cpu.items():
        print(f"{name:<58} cpu {r['cpu_ms']} ms, einsum {r['einsum_ms']} ms, ratio {r['ratio']}, "
              f"max |diff| {r['max_abs_diff']:.2e}")


if __name__ == "__main__":
    main()
