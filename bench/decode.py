"""Per-call device work of decode_step, decode_step_batched and the logit penalties, read from
the simulator's counters (sim build only; nothing here is timed).

decode_step_launch at n = 128K with 0, 16 and 1024 sampled ids, on a peaked and a flat row:
launches (the bitmap kernel among them), host synchronizations, readbacks and the passes of
the candidate window; decode_step_batched_launch for 8 and 32 rows of 128K with 16 ids a row.
The penalty launch forms in steady state (the count caches warm): one launch per kernel, no
allocation and no host synchronization. Then the repetition kernel's global load requests and
bytes at m = 1024 and 8192 ids (the memory metrics), out of place, where every entry writes
its token with no comparison, and in place, where each entry compares its id with the earlier
ones a tile at a time through shared memory: out of place they grow like m.

    VARDOMIX_BUILD=sim .venv/bin/python bench/decode.py [--json]
"""

from __future__ import annotations

import argparse
import json

import numpy as np

from counters import dev, measure, vx

N = 131072
KEYS = ["launches", "host_syncs", "device_syncs", "stream_syncs", "memcpy_d2h", "allocs", "memset_async"]


def rows() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(N)
    return {"peaked": (rng.standard_normal(N) * 4.0).astype(np.float32),
            "flat": (rng.standard_normal(N) * 0.05).astype(np.float32)}


def passes(kernels: dict) -> int:
    """Single row: one emit per pass; batched: one preset per pass."""
    return kernels.get("emit_kernel", 0) + kernels.get("emit_finish_kernel", 0) + kernels.get("batch_preset_kernel", 0)


def decode_cases(batch_rows=(8, 32)):
    rng = np.random.default_rng(1)
    for shape, x in rows().items():
        xp = dev.upload(x)
        for m in (0, 16, 1024):
            ids = rng.integers(0, N, max(m, 1)).astype(np.int64)
            ip = dev.upload(ids)
            # Minimum: the row, the int64 ids and the 4-byte token.
            yield (f"decode_step_launch n={N} ids={m} {shape}",
                   lambda xp=xp, ip=ip, m=m: vx.decode_step_launch(xp, ip, N, m, 1.3, 0.9, 1.0, 5),
                   4 * N + 8 * m + 4)
        for r in batch_rows:
            batch = np.stack([np.roll(x, 97 * i) for i in range(r)])
            bp = dev.upload(batch)
            ids = rng.integers(0, N, 16 * r).astype(np.int64)
            offs = np.arange(0, 16 * r + 1, 16, dtype=np.int64)
            seeds = np.arange(r, dtype=np.int64)
            # Minimum: the rows, the ids, offsets and seeds (int64, uploaded) and an int64 token
            # per row.
            yield (f"decode_step_batched_launch rows={r} n={N} ids=16/row {shape}",
                   lambda bp=bp, r=r, ids=ids, offs=offs, seeds=seeds:
                   vx.decode_step_batched_launch(bp, r, N, ids, offs, 1.3, 0.9, 1.0, seeds),
                   batch.nbytes + ids.nbytes + offs.nbytes + seeds.nbytes + 8 * r)


def penalty_cases():
    rng = np.random.default_rng(2)
    x = rng.standard_normal(N).astype(np.float32)
    xp, op = dev.upload(x), dev.malloc(x.nbytes)
    ip = dev.upload(rng.integers(0, N, 1024).astype(np.int64))
    rows_, n = 8, N // 8
    offs = dev.upload(np.arange(0, 1025, 128, dtype=np.int64))
    # Minimum: the logits and the int64 ids (and offsets) read, the penalised logits written.
    yield (f"repetition_penalty_launch n={N} m=1024",
           lambda: vx.repetition_penalty_launch(xp, ip, op, N, 1024, 1.3), 2 * x.nbytes + 8 * 1024)
    yield (f"logit_penalties_launch n={N} m=1024",
           lambda: vx.logit_penalties_launch(xp, ip, op, N, 1024, 1.3, 0.5, 0.1), 2 * x.nbytes + 8 * 1024)
    yield (f"logit_penalties_batched_launch rows={rows_} n={n} m=1024",
           lambda: vx.logit_penalties_batched_launch(xp, ip, offs, op, rows_, n, 1.3, 0.5, 0.1),
           2 * x.nbytes + 8 * 1024 + 8 * (rows_ + 1))


def repetition_scaling() -> list[dict]:
    """repetition_penalty_kernel's loads per launch, by m and by whether out is the logits."""
    rng = np.random.default_rng(3)
    x = rng.standard_normal(N).astype(np.float32)
    xp, op = dev.upload(x), dev.malloc(x.nbytes)
    out = []
    for m in (1024, 8192):
        ip = dev.upload(rng.integers(0, N, m).astype(np.int64))
        for in_place in (False, True):
            dst = xp if in_place else op
            vx.repetition_penalty_launch(xp, ip, dst, N, m, 1.3)  # warm
            dev.synchronize()
            dev.set_metrics(True)
            dev.reset_counters()
            vx.repetition_penalty_launch(xp, ip, dst, N, m, 1.3)
            dev.synchronize()
            k = dev.metrics()["repetition_penalty_kernel"]
            dev.set_metrics(False)
            out.append({"m": m, "in_place": in_place, "load_requests": k["load_requests"],
                        "load_bytes": k["load_bytes"], "shared_requests": k["shared_requests"]})
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    args = parser.parse_args()
    out = {}
    for name, call, _ in list(decode_cases()) + list(penalty_cases()):
        r = measure(call)
        dev.synchronize()
        out[name] = {**{k: r[k] for k in KEYS}, "passes": passes(r["kernels"]), "kernels": r["kernels"]}
    scaling = repetition_scaling()
    if args.json:
        print(json.dumps({"calls": out, "repetition_scaling": scaling}, indent=2))
        return
    for name, r in out.items():
        fields = " ".join(f"{k}={r[k]}" for k in KEYS)
        extra = f" passes={r['passes']}" if name.startswith("decode") else ""
        kernels = ",".join(f"{k}:{v}" for k, v in sorted(r["kernels"].items())) if "penalt" in name else ""
        print(f"{name:<62} {fields}{extra} {kernels}")
    print()
    print("repetition_penalty_kernel per launch      load requests  load bytes  shared requests")
    base = {r["in_place"]: r for r in scaling if r["m"] == 1024}
    for r in scaling:
        ratio = r["load_requests"] / base[r["in_place"]]["load_requests"]
        where = "in place" if r["in_place"] else "out of place"
        print(f"  m={r['m']:<5} {where:<14} {r['load_requests']:>22} {r['load_bytes']:>11}"
              f" {r['shared_requests']:>16}   x{ratio:.1f} of m=1024")


if __name__ == "__main__":
    main()
