"""Per-call device work of the attention functions, read from the simulator's counters; the
kernels' resource usage from the cuda build's compiler; and the speed of the CPU decode
reference against a numpy formulation of the same product.

Decode, paged decode and prefill, steady state (second call of a shape): launches by kernel,
workspace allocations (none), host waits (none in the launch forms), and the key/value bytes
the kernels read against the minimum of reading each valid cache row once per key/value head.
The bytes follow from the launch log and the kernels' access pattern: a single-pass block
(one per query head) reads all valid rows of its key/value head, a split block (one per key/
value head and split) reads its own range once for the G query heads of the group, a prefill
block reads every key tile up to its limit once for its BM query rows.

Resource usage (--resources; needs build/cuda and nvcc): registers, spill bytes and static
shared memory per kernel instance for sm_86 from `nvcc --resource-usage`, and the occupancy
that follows on sm_86 (bench/sm86.py: 65536 registers, 1536 threads, 16 blocks, 100 KiB
shared memory per multiprocessor, 1 KiB reserved per block).

Appends, steady state (second call): launches, allocations and host waits per call, and the
bytes each form moves against the bytes of the rows it appends. A launch form writes exactly
the appended rows (one thread per four-element chunk, one 16- or 8-byte move each for the key
and the value); a staged form uploads both whole caches and downloads them again.

CPU reference: attention_decode_cpu against np.einsum of the same softmax(q k^T / sqrt(d)) v
at batch 1, 32 query heads, 2048 rows, dim 128 (best of several runs; wall-clock time). Then
every attention CPU reference against a numpy formulation of the same computation, in float32
and with float16 and bfloat16 caches (numpy widens them with astype; the references read them
in place): the contiguous and paged decode (numpy gathers the blocks), the prefill with and
without the causal mask (grouped einsum, no repeated heads), and both appends (numpy's indexed
assignment). The CPU timings mean something on build/cuda only: bench/report.py runs them there.

    VARDOMIX_BUILD=sim .venv/bin/python bench/attention.py [--json] [--resources]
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

from counters import best_of, dev, measure, vx
from sm86 import occupancy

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


DECODE_KEYS = ["launches", "allocs", "host_syncs", "memcpy_h2d", "memcpy_d2h"]


def kv_bytes_read(log, lens_total_rows: int, row_bytes: int, prefill_rows=None) -> int:
    """Key plus value bytes the logged kernels read. lens_total_rows is the sum over query
    heads' (sequence, head) pairs of the valid rows for the single pass, and over (sequence,
    kv head) pairs for the split path; see the module docstring."""
    total = 0
    for e in log:
        if e["name"] in ("attn_decode_kernel", "attn_split_kernel", "attn_split_paged_kernel"):
            total += 2 * lens_total_rows[e["name"]] * row_bytes
        elif e["name"] == "attn_prefill_kernel":
            total += 2 * prefill_rows * row_bytes
    return total


def decode_cases(batch: int, hq: int, hkv: int, rows: int, dim: int, page: int = 16):
    """Yields (label, call, read, minimum) for the contiguous decode on both paths and the paged
    decode, in every element type."""
    rng = np.random.default_rng(2)
    lens = np.full(batch, rows - 3, np.int32)
    tbl_width = rows // page
    table = rng.permutation(batch * tbl_width).astype(np.int32).reshape(batch, tbl_width)
    g = hq // hkv
    valid = int(lens.sum())
    minimum_rows = valid * hkv
    for name, (t, suffix) in TYPES.items():
        size = np.dtype(t).itemsize
        row_bytes = dim * size
        q = dev.upload(rng.standard_normal((batch, hq, dim)).astype(t))
        k = dev.upload(rng.standard_normal((batch, hkv, rows, dim)).astype(t))
        v = dev.upload(rng.standard_normal((batch, hkv, rows, dim)).astype(t))
        d_lens, d_table = dev.upload(lens), dev.upload(table)
        out = dev.malloc(batch * hq * dim * size)
        reads = {"attn_decode_kernel": valid * hq, "attn_split_kernel": minimum_rows,
                 "attn_split_paged_kernel": minimum_rows}
        shape = f"batch={batch} hq={hq} hkv={hkv} G={g} rows={rows} dim={dim}"
        decode = getattr(vx, "attention_decode_launch" + suffix)
        paged = getattr(vx, "attention_decode_paged_launch" + suffix)
        yield (f"attention_decode_launch{suffix} {shape}",
               lambda f=decode: f(q, k, v, d_lens, out, batch, hq, hkv, rows, dim),
               reads, row_bytes, minimum_rows * 2 * row_bytes)
        yield (f"attention_decode_paged_launch{suffix} {shape} page={page}",
               lambda f=paged: f(q, k, v, d_table, d_lens, out, batch, hq, hkv, page, tbl_width, dim),
               reads, row_bytes, minimum_rows * 2 * row_bytes)


def bench_decodes() -> dict:
    results = {}
    # The single pass (short cache, or G = 3) and the split path for every group size.
    shapes = [(4, 8, 8, 256, 128), (2, 12, 4, 256, 128)]
    shapes += [(1, 8 * g, 8, 2048, 128) for g in (1, 2, 4, 8)] + [(1, 16, 1, 2048, 128)]
    for shape in shapes:
        for label, call, reads, row_bytes, minimum in decode_cases(*shape):
            if "paged" in label and shape[1] // shape[2] not in (1, 2, 4, 8, 16):
                continue
            dev.reset_counters()
            call()
            first_allocs = dev.counters()["allocs"]
            r = measure(call)
            read = kv_bytes_read(r["launch_log"], reads, row_bytes)
            results[label] = {"first_call_allocs": first_allocs, **{k: r[k] for k in DECODE_KEYS},
                              "kernels": [(e["name"], e["grid"][0]) for e in r["launch_log"]],
                              "kv_bytes_read": read, "kv_bytes_min": minimum,
                              "read_per_min": round(read / minimum, 2)}
    return results


def bench_prefill() -> dict:
    results = {}
    for batch, hq, hkv, seq, dim in [(1, 8, 2, 200, 64), (1, 8, 2, 200, 128), (1, 4, 4, 100, 256),
                                     (1, 4, 1, 50, 512)]:
        rng = np.random.default_rng(seq)
        for causal in (False, True):
            # The counters are the same in every element type: float32 stands for all three.
            for name, (t, suffix) in list(TYPES.items())[:1]:
                size = np.dtype(t).itemsize
                q = dev.upload(rng.standard_normal((batch, hq, seq, dim)).astype(t))
                k = dev.upload(rng.standard_normal((batch, hkv, seq, dim)).astype(t))
                out = dev.malloc(batch * hq * seq * dim * size)
                f = getattr(vx, "attention_prefill_launch" + suffix)
                r = measure(lambda: f(q, k, k, out, batch, hq, hkv, seq, dim, causal))
                (e,) = r["launch_log"]
                bm, bn = (64, 16) if dim <= 128 else (32, 8) if dim <= 256 else (16, 4)
                nqt = -(-seq // bm)
                # Key rows each block loads: all tiles below seq, or below the end of its
                # query tile when causal; once per block, shared by its BM rows.
                per_block = [min(((min((t + 1) * bm, seq) if causal else seq) + bn - 1) // bn * bn, -(-seq // bn) * bn)
                             for t in range(nqt)]
                loaded = sum(per_block) * batch * hq
                minimum = batch * hkv * seq
                label = f"attention_prefill_launch{suffix} batch={batch} hq={hq} hkv={hkv} seq={seq} dim={dim} causal={causal}"
                results[label] = {**{k: r[k] for k in DECODE_KEYS},
                                  "grid": e["grid"][0], "smem": e["smem"],
                                  "kv_rows_loaded": loaded, "kv_rows_min": minimum,
                                  "read_per_min": round(loaded / minimum, 2)}
    return results


# -- resource usage from the cuda build ----------------------------------------------------

PREFILL_SMEM = 49152  # every tier at its largest dim


def resource_usage() -> dict:
    build = Path(__file__).resolve().parent.parent / "build" / "cuda"
    nvcc = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
    rsp = build / "CMakeFiles" / "_vardomix.dir" / "includes_CUDA.rsp"
    if not rsp.exists() or not Path(nvcc).exists():
        return {"error": "needs build/cuda and nvcc"}
    src = Path(__file__).resolve().parent.parent / "attention" / "attention.cu"
    cmd = [nvcc, "--options-file", str(rsp), "-O3", "-DNDEBUG", "-std=c++20",
           "--generate-code=arch=compute_86,code=[sm_86]", "-Xcompiler", "-fPIC",
           "-Xcompiler", "-ffp-contract=off", "--resource-usage", "-c", str(src), "-o", "/dev/null"]
    text = subprocess.run(cmd, capture_output=True, text=True, cwd=build).stderr
    names = subprocess.run(["c++filt"], input=text, capture_output=True, text=True).stdout
    results = {}
    current = None
    for line in names.splitlines():
        m = re.search(r"Compiling entry function '(.*)' for", line)
        if m:
            current = re.sub(r"vardomix::\(anonymous namespace\)::|\(.*\)$|^void ", "", m.group(1))
            continue
        m = re.search(r"(\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m and current:
            results.setdefault(current, {})["spill_bytes"] = int(m.group(1)) + int(m.group(2))
        m = re.search(r"Used (\d+) registers(?:.*?, (\d+) bytes smem)?", line)
        if m and current:
            entry = results.setdefault(current, {})
            entry["registers"] = int(m.group(1))
            entry["static_smem"] = int(m.group(2) or 0)
    for name, e in results.items():
        if "registers" not in e:
            continue
        smem = e["static_smem"] + (PREFILL_SMEM if name.startswith("attn_prefill") else 0)
        e["smem"] = smem
        occ = occupancy(e["registers"], 256, smem)
        e["blocks_per_sm"], e["occupancy"] = occ["blocks_per_sm"], occ["occupancy"]
    return results


def alternated(ours, theirs, repeats: int) -> tuple[float, float]:
    """Best times of two functions run in turn, so that both see the same load of a shared
    machine."""
    ours(), theirs()
    t_ours = t_theirs = float("inf")
    for _ in range(repeats):
        t_ours = min(t_ours, best_of(ours, repeat=1))
        t_theirs = min(t_theirs, best_of(theirs, repeat=1))
    return t_ours, t_theirs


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
        ours, ref = alternated(lambda: vx.attention_decode_cpu(q, k, v, None, batch, hq, hkv, rows, dim),
                               lambda: einsum_decode(q, ke, ve, dim), repeats)
        err = float(np.abs(vx.attention_decode_cpu(q, k, v, None, batch, hq, hkv, rows, dim)
                           - einsum_decode(q, ke, ve, dim)).max())
        results[f"attention_decode_cpu batch={batch} hq={hq} hkv={hkv} rows={rows} dim={dim}"] = {
            "cpu_ms": round(ours * 1e3, 2), "einsum_ms": round(ref * 1e3, 2),
            "ratio": round(ours / ref, 2), "max_abs_diff": err}
    return results


def grouped_softmax_v(s, v):
    """softmax over the last axis of s [b, kvh, g, i, j], weighting v [b, kvh, j, d]."""
    w = np.exp(s - s.max(axis=-1, keepdims=True))
    w /= w.sum(axis=-1, keepdims=True)
    return np.einsum("bkgij,bkjd->bkgid", w, v)


def numpy_decode(q, k, v, batch, hq, hkv, dim):
    """The decode from the caller's arrays: widened to float32, grouped without copies."""
    q, k, v = (a.astype(np.float32, copy=False) for a in (q, k, v))
    qg = q.reshape(batch, hkv, hq // hkv, 1, dim)
    s = np.einsum("bkgid,bkjd->bkgij", qg, k) * np.float32(1 / np.sqrt(dim))
    return grouped_softmax_v(s, v).reshape(batch, hq, dim)


def numpy_paged(q, k_pool, v_pool, table, batch, hq, hkv, page, tbl_width, dim):
    """The paged decode: gather each sequence's blocks into a contiguous cache, then decode."""
    def gather(pool):
        rows = pool.astype(np.float32, copy=False)[table]  # [batch, tbl_width, hkv, page, dim]
        return rows.transpose(0, 2, 1, 3, 4).reshape(batch, hkv, tbl_width * page, dim)
    return numpy_decode(q, gather(k_pool), gather(v_pool), batch, hq, hkv, dim)


def numpy_prefill(q, k, v, batch, hq, hkv, seq, dim, causal):
    q, k, v = (a.astype(np.float32, copy=False) for a in (q, k, v))
    qg = q.reshape(batch, hkv, hq // hkv, seq, dim)
    s = np.einsum("bkgid,bkjd->bkgij", qg, k) * np.float32(1 / np.sqrt(dim))
    if causal:
        s = np.where(np.tri(seq, dtype=bool), s, np.float32(-np.inf))
    return grouped_softmax_v(s, v).reshape(batch, hq, seq, dim)


def bench_cpu_references(repeats: int) -> dict:
    """Every attention CPU reference in every input type against its numpy formulation (the
    16-bit inputs are widened by the call's own conversion, and by astype in numpy)."""
    results = {}
    rng = np.random.default_rng(3)

    def row(label, ours, theirs, runs=repeats):
        t_ours, t_np = alternated(ours, theirs, runs)
        err = float(np.abs(ours() - theirs()).max())
        results[label] = {"cpu_ms": round(t_ours * 1e3, 4), "numpy_ms": round(t_np * 1e3, 4),
                          "ratio": round(t_ours / t_np, 2), "max_abs_diff": err}

    batch, hq, rows, dim, page = 1, 32, 2048, 128, 16
    tbl_width = rows // page
    for name, (t, _) in TYPES.items():
        for hkv in (32, 8):
            q = rng.standard_normal((batch, hq, dim)).astype(t)
            k = rng.standard_normal((batch, hkv, rows, dim)).astype(t)
            v = rng.standard_normal((batch, hkv, rows, dim)).astype(t)
            shape = f"batch={batch} hq={hq} hkv={hkv} rows={rows} dim={dim} {name}"
            row(f"attention_decode_cpu {shape}",
                lambda: vx.attention_decode_cpu(q, k, v, None, batch, hq, hkv, rows, dim),
                lambda: numpy_decode(q, k, v, batch, hq, hkv, dim))
            nb = batch * tbl_width
            table = rng.permutation(nb).astype(np.int32).reshape(batch, tbl_width)
            k_pool = np.empty((nb, hkv, page, dim), t)
            v_pool = np.empty_like(k_pool)
            k_pool[table.reshape(-1)] = k.reshape(batch, hkv, tbl_width, page, dim).transpose(0, 2, 1, 3, 4).reshape(nb, hkv, page, dim)
            v_pool[table.reshape(-1)] = v.reshape(batch, hkv, tbl_width, page, dim).transpose(0, 2, 1, 3, 4).reshape(nb, hkv, page, dim)
            row(f"attention_decode_paged_cpu {shape} page={page}",
                lambda: vx.attention_decode_paged_cpu(q, k_pool, v_pool, table, None, batch, hq, hkv,
                                                      page, tbl_width, nb, dim),
                lambda: numpy_paged(q, k_pool, v_pool, table, batch, hq, hkv, page, tbl_width, dim))
        pb, phq, phkv, seq, pdim = 1, 8, 2, 256, 128
        q = rng.standard_normal((pb, phq, seq, pdim)).astype(t)
        k = rng.standard_normal((pb, phkv, seq, pdim)).astype(t)
        v = rng.standard_normal((pb, phkv, seq, pdim)).astype(t)
        for causal in (False, True):
            row(f"attention_prefill_cpu batch={pb} hq={phq} hkv={phkv} seq={seq} dim={pdim} "
                f"causal={causal} {name}",
                lambda: vx.attention_prefill_cpu(q, k, v, pb, phq, phkv, seq, pdim, causal),
                lambda: numpy_prefill(q, k, v, pb, phq, phkv, seq, pdim, causal))
    # The appends: two rows per (sequence, head) written into the caller's caches in place;
    # microseconds, so the best of many runs.
    batch, hkv, dim, rows = 16, 8, 128, 1024
    tbl_width = rows // page
    nb = batch * tbl_width
    k_new, v_new = rand32(rng, batch, hkv, dim), rand32(rng, batch, hkv, dim)
    lens = (np.arange(batch, dtype=np.int32) * 37) % rows
    table = rng.permutation(nb).astype(np.int32).reshape(batch, tbl_width)
    k_cache, v_cache = np.zeros((batch, hkv, rows, dim), np.float32), np.zeros((batch, hkv, rows, dim), np.float32)
    seqs = np.arange(batch)

    def numpy_append():
        k_cache[seqs, :, lens] = k_new
        v_cache[seqs, :, lens] = v_new

    def numpy_append_paged():
        blk, off = table[seqs, lens // page], lens % page
        k_pool[blk, :, off] = k_new
        v_pool[blk, :, off] = v_new

    shape = f"batch={batch} hkv={hkv} dim={dim} rows={rows}"
    row(f"kv_append_cpu {shape}",
        lambda: vx.kv_append_cpu(k_new, v_new, lens, k_cache, v_cache, batch, hkv, dim, rows) or k_cache,
        lambda: numpy_append() or k_cache, runs=max(repeats, 200))
    k_pool, v_pool = k_cache.reshape(nb, hkv, page, dim), v_cache.reshape(nb, hkv, page, dim)
    row(f"kv_append_paged_cpu {shape} page={page}",
        lambda: vx.kv_append_paged_cpu(k_new, v_new, table, lens, k_pool, v_pool, batch, hkv, dim,
                                       page, tbl_width, nb) or k_pool,
        lambda: numpy_append_paged() or k_pool, runs=max(repeats, 200))
    return results


def rand32(rng, *shape):
    return rng.standard_normal(shape).astype(np.float32)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs of the CPU decode")
    parser.add_argument("--resources", action="store_true",
                        help="also compile attention.cu for sm_86 and report its resource usage")
    args = parser.parse_args()

    appends = bench_appends()
    decodes = bench_decodes()
    prefill = bench_prefill()
    cpu = bench_cpu_decode(args.repeats)
    cpu_refs = bench_cpu_references(args.repeats)
    resources = resource_usage() if args.resources else {}
    if args.json:
        print(json.dumps({"appends": appends, "decode": decodes, "prefill": prefill,
                          "cpu_decode": cpu, "cpu_references": cpu_refs, "resources": resources},
                         indent=2))
        return
    for name, r in decodes.items():
        counts = ", ".join(f"{k}={r[k]}" for k in DECODE_KEYS)
        print(f"{name:<78} first call allocs={r['first_call_allocs']}, {counts} kernels={r['kernels']} "
              f"kv read/min={r['kv_bytes_read']}/{r['kv_bytes_min']} ({r['read_per_min']}x)")
    for name, r in prefill.items():
        counts = ", ".join(f"{k}={r[k]}" for k in DECODE_KEYS)
        print(f"{name:<78} {counts} grid={r['grid']} smem={r['smem']} "
              f"kv rows loaded/min={r['kv_rows_loaded']}/{r['kv_rows_min']} ({r['read_per_min']}x)")
    for name, e in sorted(resources.items()):
        if name == "error":
            print(f"resources: {e}")
            continue
        print(f"{name:<44} registers={e['registers']:<3} spill_bytes={e['spill_bytes']:<5} "
              f"smem={e['smem']:<6} blocks/SM={e['blocks_per_sm']} occupancy={e['occupancy']}")
    for name, r in appends.items():
        counts = ", ".join(f"{k}={r[k]}" for k in KEYS)
        print(f"{name:<58} {counts} grids={r['grids']} "
              f"moved/appended={r['moved_bytes']}/{r['appended_bytes']} ({r['moved_per_appended']}x)")
    for name, r in cpu.items():
        print(f"{name:<58} cpu {r['cpu_ms']} ms, einsum {r['einsum_ms']} ms, ratio {r['ratio']}, "
              f"max |diff| {r['max_abs_diff']:.2e}")
    for name, r in cpu_refs.items():
        print(f"{name:<84} cpu {r['cpu_ms']} ms, numpy {r['numpy_ms']} ms, ratio {r['ratio']}, "
              f"max |diff| {r['max_abs_diff']:.2e}")


if __name__ == "__main__":
    main()
