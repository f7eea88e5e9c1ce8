"""Every family's figures in one report, a table per family.

1. Device work per call in steady state, from the simulator's counters (the second of two
   calls, first-use caches and tuning left out): launches, host synchronizations, allocations
   and copies, with the kernels launched. The cases are the family benches' own.
2. CPU references against a numpy formulation of the same computation (wall-clock ratio;
   below 1 the module is faster).
3. Registers, spills and static shared memory of every kernel of the cuda build for sm_86,
   from ptxas (nvcc --resource-usage over each source file with build/cuda's include flags).

A family whose functions the module lacks is reported as "not built".

    VARDOMIX_BUILD=sim .venv/bin/python bench/report.py [--json] [--skip-cpu] [--skip-nvcc]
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
    for method in ("topp", "minp"):
        batched, _ = selection.batched_cases(method, dict(selection.SAMPLERS)[method], "peaked", 8)
        yield f"sample_{method}_batched_launch rows=8 n={selection.BATCH_N}", batched


def penalty_cases():
    import decode
    yield from decode.penalty_cases()


def decode_step_cases():
    import decode
    yield from decode.decode_cases()


def attention_cases():
    import attention
    for label, call, _, _ in attention.append_cases(4, 8, 128, 256):
        if "launch" in label and "_fp16" not in label:
            yield label, call
    # The single-pass decode (a short cache) and the split decode with its reduction.
    for shape in ((4, 8, 8, 256, 128), (1, 32, 8, 2048, 128)):
        for label, call, *_ in attention.decode_cases(*shape):
            if "_fp16" not in label:
                yield label, call
    batch, hq, hkv, seq, dim = 1, 8, 2, 200, 64
    rng = np.random.default_rng(7)
    q = dev.upload(rng.standard_normal((batch, hq, seq, dim)).astype(np.float32))
    k = dev.upload(rng.standard_normal((batch, hkv, seq, dim)).astype(np.float32))
    out = dev.malloc(4 * batch * hq * seq * dim)
    yield f"attention_prefill_launch batch={batch} hq={hq} hkv={hkv} seq={seq} dim={dim} causal", (
        lambda: vx.attention_prefill_launch(q, k, k, out, batch, hq, hkv, seq, dim, True))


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


def device_work() -> dict:
    out = {}
    for family, (needs, cases) in FAMILIES.items():
        missing = [n for n in needs if not has(n)]
        if missing:
            out[family] = {"not built": missing}
            continue
        out[family] = {label: per_call(measure(call)) for label, call in cases()}
        dev.synchronize()
    return out


# ---- CPU references against numpy ---------------------------------------------------------------

def cpu_against_numpy() -> dict:
    """Timed on build/cuda when it is there (in a child process: one process holds one build)."""
    if vxdev.build_variant() == "sim" and (vxdev.build_dir("cuda")).exists() and \
            list(vxdev.build_dir("cuda").glob("_vardomix*.so")):
        env = {**os.environ, "VARDOMIX_BUILD": "cuda", "VARDOMIX_BENCH_CPU_ONLY": "1"}
        run = subprocess.run([sys.executable, __file__, "--cpu-json"], env=env, check=True,
                             capture_output=True, text=True)
        return {f"{k} [cuda build]": v for k, v in json.loads(run.stdout).items()}
    return cpu_timings_here()


def cpu_timings_here() -> dict:
    import attention
    import elementwise
    import norm
    import quant
    import selection
    out = {}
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
    return {k: {"module_ms": round(a, 2), "numpy_ms": round(b, 2), "ratio": round(a / b, 2)}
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("--skip-cpu", action="store_true", help="leave out the CPU timings")
    parser.add_argument("--skip-nvcc", action="store_true", help="leave out the kernel resources")
    parser.add_argument("--cpu-json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cpu_json:
        print(json.dumps(cpu_timings_here()))
        return

    # ptxas runs beside the simulated calls, and is done before the CPU timings start.
    with ThreadPoolExecutor(max_workers=1) as background:
        resources = None if args.skip_nvcc else background.submit(kernel_resources)
        report = {"device": device_work(), "resources_sm86": resources.result() if resources else {}}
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
