"""Every family's figures in one report, a table per family.

1. Device work per call in steady state, from the simulator's counters (the second of two
   calls, first-use caches and tuning left out): launches, host synchronizations, allocations
   and copies, with the kernels launched. The cases are the family benches' own.
2. CPU references against a numpy formulation of the same computation (wall-clock ratio;
   below 1 the module is faster): bench/cpu.py's side-by-side table of every `_cpu` function,
   then the other families' own CPU comparisons.
3. Registers, spills and static shared memory of every kernel of the cuda build for sm_86,
   from ptxas (nvcc --resource-usage over each source file with build/cuda's include flags).
4. Memory efficiency of every kernel of the same steady-state calls, from the simulator's
   memory metrics: footprint against the case's minimum, global sector efficiency of loads
   and stores, shared-memory wavefronts per request and the bank-conflict degree, and the
   theoretical occupancy on sm_86 from the ptxas resources of 3 and the launch's block and
   dynamic shared memory. The metrics make a simulated call slower; --memory narrows the
   families measured.

A family whose functions the module lacks is reported as "not built".

    VARDOMIX_BUILD=sim .venv/bin/python bench/report.py [--json] [--skip-cpu] [--skip-nvcc]
                                                        [--memory all|none|WORDS] [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import counters
from counters import dev, measure, vx, vxdev
from sm86 import instance_of, occupancy

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ["module/vardomix.cu", "select/topk.cu", "select/sampling.cu", "attention/attention.cu",
           "ops/activations.cu", "ops/rmsnorm.cu", "ops/layernorm.cu", "ops/softmax.cu", "ops/rope.cu",
           "quant/quantize.cu", "quant/qgemm.cu"]


def has(*names: str) -> bool:
    return all(hasattr(vx, n) for n in names)


# ---- per-call device work ---------------------------------------------------------------------

def frame_cases():
    yield from counters.axpy_cases(1 << 16)


def selection_cases():
    import selection
    yield from selection.selection_cases(50000)
    yield from selection.sampling_cases(32768)
    rows, n = 8, selection.BATCH_N
    for method in ("topp", "minp"):
        batched, _ = selection.batched_cases(method, dict(selection.SAMPLERS)[method], "peaked", rows)
        # Minimum: the rows, an int64 seed and an int64 token per row.
        yield f"sample_{method}_batched_launch rows={rows} n={n}", batched, 4 * rows * n + 16 * rows


def penalty_cases():
    import decode
    yield from decode.penalty_cases()


def decode_step_cases():
    import decode
    yield from decode.decode_cases((2,)) if QUICK else decode.decode_cases()


def attention_cases():
    import attention
    # Minimum: the new key and value rows read and written, lens (and the table entry of each
    # sequence's row).
    batch, hkv, dim, rows = 4, 8, 128, 256
    for label, call, appended, _ in attention.append_cases(batch, hkv, dim, rows):
        if "launch" in label and "_fp16" not in label:
            yield label, call, 2 * appended + 4 * batch * (2 if "paged" in label else 1)
    # The single-pass decode (a short cache) and the split decode with its reduction. Minimum:
    # q, the valid key and value rows (decode_cases fills each sequence to rows - 3), lens, the
    # table entries of the valid rows, the output.
    for batch, hq, hkv, rows, dim in ((4, 8, 8, 256, 128), (1, 32, 8, 2048, 128)):
        for label, call, _, _, kv in attention.decode_cases(batch, hq, hkv, rows, dim):
            if "_fp16" in label:
                continue
            size = 2 if "_bf16" in label else 4
            least = kv + 2 * batch * hq * dim * size + 4 * batch
            if "paged" in label:
                least += 4 * batch * -(-(rows - 3) // 16)
            yield label, call, least
    batch, hq, hkv, seq, dim = 1, 8, 2, 200, 64
    rng = np.random.default_rng(7)
    q = dev.upload(rng.standard_normal((batch, hq, seq, dim)).astype(np.float32))
    k = dev.upload(rng.standard_normal((batch, hkv, seq, dim)).astype(np.float32))
    out = dev.malloc(4 * batch * hq * seq * dim)
    # Minimum: q, k (passed as the values too) and the output.
    yield (f"attention_prefill_launch batch={batch} hq={hq} hkv={hkv} seq={seq} dim={dim} causal",
           lambda: vx.attention_prefill_launch(q, k, k, out, batch, hq, hkv, seq, dim, True),
           4 * (2 * batch * hq + batch * hkv) * seq * dim)


def elementwise_cases():
    import elementwise
    yield from elementwise.launch_cases(1 << 16)
    yield from elementwise.rope_cases(64, 128)


def norm_cases():
    import norm
    yield from norm.device_cases(8)


def quant_cases():
    import quant
    yield from quant.counter_cases()


# --quick: the batched decode step at 2 rows, not 8 and 32 (their flat rows are sorted whole,
# minutes of simulation), for a run that checks the report rather than reads it.
QUICK = False

# family: (functions it needs, case generator)
FAMILIES = {
    "frame": (["axpy_launch"], frame_cases),
    "selection and sampling": (["argmax_launch", "sample_topp_launch", "sample_topp_batched_launch"],
                               selection_cases),
    "logit penalties": (["repetition_penalty_launch", "logit_penalties_launch",
                         "logit_penalties_batched_launch"], penalty_cases),
    "decode step": (["decode_step_launch", "decode_step_batched_launch"], decode_step_cases),
    "attention and key/value cache": (["kv_append_launch", "attention_decode_launch",
                                       "attention_decode_paged_launch", "attention_prefill_launch"],
                                      attention_cases),
    "elementwise and rotary": (["silu_launch", "rope_launch"], elementwise_cases),
    "normalization and softmax": (["rmsnorm_launch", "layernorm_launch", "softmax_launch"], norm_cases),
    "int8 quantization and GEMM": (["quantize_launch", "qgemm_launch"], quant_cases),
}


def per_call(row: dict) -> dict:
    return {"launches": row["launches"], "graphs": row["graph_launches"], "syncs": row["host_syncs"], "allocs": row["allocs"],
            "copies": row["memcpy_sync"] + row["memcpy_async"],
            "kernels": " + ".join(f"{k}x{v}" if v > 1 else k for k, v in row["kernels"].items())}


def device_work(memory: set[str]) -> tuple[dict, dict]:
    """The device-work table, and for the families in `memory` what the memory table needs of
    the same steady-state calls."""
    out, measured = {}, {}
    for family, (needs, cases) in FAMILIES.items():
        missing = [n for n in needs if not has(n)]
        if missing:
            out[family] = {"not built": missing}
            continue
        out[family] = {}
        for label, call, minimum in cases():
            r = measure(call, metrics=family in memory)
            out[family][label] = per_call(r)
            if family in memory:
                measured.setdefault(family, {})[label] = {
                    "minimum": minimum, **{k: r[k] for k in ("metrics", "launch_log", "first_launch_log")}}
        dev.synchronize()
    return out, measured


# ---- memory efficiency per kernel ---------------------------------------------------------------

def ratio(a: int, b: int, digits: int = 3):
    return round(a / b, digits) if b else None


def figures(m: dict, minimum: int) -> dict:
    """The table's figures from summed metrics."""
    return {
        "footprint_per_min": ratio(m["footprint"], minimum),
        "used_per_min": ratio(m["load_used"] + m["store_used"], minimum),
        "load_efficiency": ratio(m["load_used"], 32 * m["load_sectors"]),
        "store_efficiency": ratio(m["store_used"], 32 * m["store_sectors"]),
        "wavefronts_per_request": ratio(m["wavefronts"], m["shared_requests"], 2),
        "conflict_degree": ratio(m["wavefronts"], m["ideal_wavefronts"]),
    }


def short_of(f: dict) -> list[str]:
    """The efficiency criteria a row misses: global sector efficiency below 80%, above two
    shared-memory wavefronts per request, a footprint above 1.25 times the minimum."""
    out = [what for what in ("load", "store")
           if f[f"{what}_efficiency"] is not None and f[f"{what}_efficiency"] < 0.8]
    if (f["wavefronts_per_request"] or 0) > 2:
        out.append("wavefronts")
    if (f["footprint_per_min"] or 0) > 1.25:
        out.append("footprint")
    return out


def launch_configs(kernel: str, steady: list, first: list) -> list[tuple[int, int]]:
    """(threads, dynamic shared memory) of the kernel's launches: the steady call's, or for a
    graph's kernels those of its capture in the first call."""
    for log in (steady, first or []):
        found = sorted({(e["block"][0] * e["block"][1] * e["block"][2], e["smem"])
                        for e in log if e["name"] == kernel})
        if found:
            return found
    return []


def kernel_row(kernel: str, m: dict, label: str, taken: dict, resources: dict) -> dict:
    f = figures(m, taken["minimum"])
    row = {"launches": m["launches"], **f, "short_of": short_of(f), "metrics": m, "launch": []}
    for threads, smem in launch_configs(kernel, taken["launch_log"], taken["first_launch_log"]):
        config = {"threads": threads, "dynamic_smem": smem}
        found = instance_of(kernel, label, threads, resources)
        if found:
            names, usage = found
            config.update(instances=names, registers=usage["registers"], static_smem=usage["smem"],
                          **occupancy(usage["registers"], threads, usage["smem"] + smem))
        row["launch"].append(config)
    return row


def memory_table(measured: dict, resources: dict) -> dict:
    flat = {k: u for r in resources.values() if isinstance(r, dict) and "error" not in r
            for k, u in r.items()}
    out = {}
    for family, cases in measured.items():
        out[family] = {}
        for label, taken in cases.items():
            kernels = taken["metrics"]
            if not kernels:
                out[family][label] = {"minimum_bytes": taken["minimum"],
                                      "no metrics": "this build does not check kernel memory accesses"}
                continue
            total = {k: sum(m[k] for m in kernels.values()) for k in next(iter(kernels.values()))}
            f = figures(total, taken["minimum"])
            out[family][label] = {
                "minimum_bytes": taken["minimum"],
                "total": {"launches": total["launches"], **f, "short_of": short_of(f)},
                "kernels": {k: kernel_row(k, m, label, taken, flat) for k, m in kernels.items()}}
    return out


# ---- CPU references against numpy ---------------------------------------------------------------

def cpu_against_numpy() -> dict:
    """Timed on build/cuda when it is there (in a child process: one process holds one build)."""
    if vxdev.build_variant() == "sim" and (vxdev.build_dir("cuda")).exists() and \
            list(vxdev.build_dir("cuda").glob("_vardomix*.so")):
        env = {**os.environ, "VARDOMIX_BUILD": "cuda", "VARDOMIX_BENCH_CPU_ONLY": "1"}
        run = subprocess.run([sys.executable, __file__, "--cpu-json"] + (["--quick"] if QUICK else []),
                             env=env, check=True, capture_output=True, text=True)
        return {f"{k} [cuda build]": v for k, v in json.loads(run.stdout).items()}
    return cpu_timings_here()


def cpu_timings_here() -> dict:
    import attention
    import cpu
    import elementwise
    import norm
    import quant
    import selection
    out = {}
    # --quick: fewer timed runs of the side-by-side table, which is then still the whole table.
    for name, r in cpu.cpu_against_numpy(repeat=2 if QUICK else 7).items():
        out[name] = (r["module_ms"], r["numpy_ms"])
    for name, r in selection.cpu_against_numpy().items():
        out[name] = (r["module_ms"], r["numpy_ms"])
    for name, r in {**elementwise.cpu_timings(), **norm.cpu_timings()}.items():
        out[name] = (r["module_ms"], r["numpy_ms"])
    if has("attention_decode_cpu"):
        for name, r in attention.bench_cpu_decode(3).items():
            out[name] = (r["cpu_ms"], r["einsum_ms"])
        for name, r in attention.bench_cpu_references(7).items():
            out[name] = (r["cpu_ms"], r["numpy_ms"])
    q = quant.cpu_against_numpy()
    out["qgemm_cpu 512x512x512"] = (q["qgemm_cpu_s"] * 1e3, q["numpy_int32_matmul_s"] * 1e3)
    return {k: {"module_ms": round(a, 3), "numpy_ms": round(b, 3), "ratio": round(a / b, 2)}
            for k, (a, b) in out.items()}


# ---- kernel resources from ptxas ----------------------------------------------------------------

def resources_of(nvcc: str, rsp: Path, source: str) -> dict:
    done = subprocess.run(
        [nvcc, "-O3", "-DNDEBUG", "-std=c++20", "-cubin", "-arch=sm_86", "--resource-usage",
         "--options-file", str(rsp), "-o", "/dev/null", str(ROOT / source)],
        capture_output=True, text=True, cwd=rsp.parent.parent.parent)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "nvcc failed"}
    found, current = {}, None
    for line in (done.stdout + done.stderr).splitlines():
        m = re.search(r"Compiling entry function '(\S+)'", line)
        if m:
            current = m.group(1)
            found[current] = {}
            continue
        if current is None:
            continue
        s = re.search(r"(\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if s:
            found[current]["spills"] = int(s.group(1)) + int(s.group(2))
        u = re.search(r"Used (\d+) registers", line)
        if u:
            found[current]["registers"] = int(u.group(1))
            sm = re.search(r"(\d+) bytes smem", line)
            found[current]["smem"] = int(sm.group(1)) if sm else 0
            current = None
    kernels = {k: v for k, v in found.items() if "registers" in v}
    pretty = subprocess.run(["c++filt"], input="\n".join(kernels) + "\n", capture_output=True,
                            text=True).stdout.splitlines()
    return {short_name(p): v for p, v in zip(pretty, kernels.values())}


def short_name(demangled: str) -> str:
    """The kernel's name and template arguments, without its namespaces and parameter list."""
    name = demangled.replace("(anonymous namespace)::", "").replace("vardomix::", "")
    name = name.removeprefix("void ")
    if name.endswith(")"):
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[i], 0)
            if depth == 0:
                return name[:i]
    return name


def kernel_resources() -> dict:
    nvcc = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
    rsp = ROOT / "build/cuda/CMakeFiles/_vardomix.dir/includes_CUDA.rsp"
    if not Path(nvcc).exists() or not rsp.exists():
        return {"skipped": "needs nvcc and a configured build/cuda"}
    with ThreadPoolExecutor(max_workers=3) as pool:
        runs = dict(zip(SOURCES, pool.map(lambda s: resources_of(nvcc, rsp, s), SOURCES)))
    return {src: r for src, r in runs.items() if r}


# ---- output -------------------------------------------------------------------------------------

def table(header: list[str], rows: list[list]) -> str:
    cells = [header] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"  # noqa: E731
    return "\n".join([line(cells[0]), "|" + "|".join("-" * (w + 2) for w in widths) + "|",
                      *map(line, cells[1:])])


def percent(x) -> str:
    return "-" if x is None else f"{100 * x:.1f}%"


def times(x) -> str:
    return "-" if x is None else f"{x:.2f}x"


def plain(x) -> str:
    return "-" if x is None else str(x)


def print_memory(memory: dict) -> None:
    print("## Memory efficiency per kernel, steady state (simulator memory metrics)\n")
    print("Per call, a row for the case (its minimum: every input byte read once, every output "
          "byte written once) and one per kernel it launches. footprint: distinct global bytes "
          "per launch, summed over launches; used: distinct bytes per warp request, summed; "
          "loads, stores: used bytes over the bytes of the 32-byte sectors the requests touch; "
          "wf/req: shared-memory wavefronts per request; conflict: wavefronts over the ideal "
          "(one per phase, and one per 128 distinct bytes in it: 8-byte accesses take 2, 16-byte "
          "ones 4); smem: static (ptxas) + "
          "dynamic (the launch) bytes; occupancy on sm_86 from ptxas's registers with the "
          "launch's block and shared memory. A buffer read and written in place counts once in "
          "the minimum and twice in used. Short of: sector efficiency below 80%, above 2 "
          "wavefronts per request, a footprint above 1.25 times the minimum.\n")
    header = ["case / kernel", "launches", "footprint/min", "used/min", "loads", "stores", "wf/req",
              "conflict", "block", "smem", "regs", "occupancy", "short of"]
    for family, cases in memory.items():
        rows = []
        for label, case in cases.items():
            if "no metrics" in case:
                rows.append([f"{label} (min {case['minimum_bytes']:,} B)", "no metrics"] + [""] * 11)
                continue
            entries = [(f"{label} (min {case['minimum_bytes']:,} B)", case["total"], [])]
            entries += [(f"  {k}", r, r["launch"]) for k, r in case["kernels"].items()]
            for name, r, launch in entries:
                cell = lambda key: " / ".join(plain(c.get(key)) for c in launch)  # noqa: E731
                smem = " / ".join(f"{c['static_smem']}+{c['dynamic_smem']}" if "static_smem" in c
                                  else f"?+{c['dynamic_smem']}" for c in launch)
                occ = " / ".join(f"{c['occupancy']:.2f} ({c['blocks_per_sm']}/SM)" if "occupancy" in c else "?"
                                 for c in launch)
                rows.append([name, r["launches"], times(r["footprint_per_min"]), times(r["used_per_min"]),
                             percent(r["load_efficiency"]), percent(r["store_efficiency"]),
                             plain(r["wavefronts_per_request"]), times(r["conflict_degree"]),
                             cell("threads"), smem, cell("registers"), occ, ", ".join(r["short_of"])])
        print(f"### {family}\n")
        print(table(header, rows) + "\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--skip-cpu", action="store_true", help="leave out the CPU timings")
    parser.add_argument("--skip-nvcc", action="store_true", help="leave out the kernel resources")
    parser.add_argument("--memory", default="all", metavar="WORDS",
                        help="the families in the memory table: 'all' (the default), 'none', or "
                             "comma-separated words of their names")
    parser.add_argument("--quick", action="store_true",
                        help="the batched decode step at 2 rows only: seconds, not minutes")
    parser.add_argument("--cpu-json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    global QUICK
    QUICK = args.quick
    if args.cpu_json:
        print(json.dumps(cpu_timings_here()))
        return
    words = [w.strip() for w in args.memory.split(",") if w.strip()]
    memory = {f for f in FAMILIES if args.memory == "all" or any(w in f for w in words)}

    # ptxas runs beside the simulated calls, and is done before the CPU timings start.
    with ThreadPoolExecutor(max_workers=1) as background:
        resources = None if args.skip_nvcc else background.submit(kernel_resources)
        device, measured = device_work(memory)
        report = {"device": device, "resources_sm86": resources.result() if resources else {}}
    report["memory"] = memory_table(measured, report["resources_sm86"])
    report["cpu"] = {} if args.skip_cpu else cpu_against_numpy()
    if args.json:
        print(json.dumps(report, indent=2))
        return

    print("## Device work per call, steady state (simulator counters)\n")
    for family, rows in report["device"].items():
        print(f"### {family}\n")
        if "not built" in rows:
            print(f"not built (missing: {', '.join(rows['not built'])})\n")
            continue
        print(table(["call", "launches", "graph launches", "syncs", "allocs", "copies", "kernels"],
                    [[k, r["launches"], r["graphs"], r["syncs"], r["allocs"], r["copies"], r["kernels"]]
                     for k, r in rows.items()]) + "\n")
    if report["memory"]:
        print_memory(report["memory"])
    if report["cpu"]:
        print("## CPU references against numpy (wall clock)\n")
        print(table(["reference", "module ms", "numpy ms", "ratio"],
                    [[k, r["module_ms"], r["numpy_ms"], r["ratio"]] for k, r in report["cpu"].items()]) + "\n")
    if report["resources_sm86"]:
        print("## Kernel resources, sm_86 (ptxas)\n")
        res = report["resources_sm86"]
        if "skipped" in res:
            print(f"skipped: {res['skipped']}\n")
            return
        for src, kernels in res.items():
            print(f"### {src}\n")
            if "error" in kernels:
                print(f"nvcc failed: {kernels['error']}\n")
                continue
            print(table(["kernel", "registers", "spills (bytes)", "static smem (bytes)"],
                        [[k, u["registers"], u.get("spills", 0), u["smem"]] for k, u in kernels.items()])
                  + "\n")


if __name__ == "__main__":
    main()
