"""The demo and the counter bench keep working against the build under test."""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
import sys

import pytest

from conftest import VARIANT
import vxdev

ROOT = vxdev.repo_root()


def run(script: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(ROOT / script), *args], capture_output=True,
                          text=True, timeout=vxdev.HANG_SECONDS,
                          env={**os.environ, "VARDOMIX_BUILD": VARIANT})


DEMO_NEEDS = ["attention_decode_paged_launch", "logit_penalties_launch"]


def test_demo(vx):
    if not vx.cuda_available():
        pytest.skip("the demo runs on a device")
    if not all(hasattr(vx, n) for n in DEMO_NEEDS):
        pytest.skip("the demo's stages are not all built yet")
    out = run("examples/demo.py")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(vx.__doc__)
    assert "token " in out.stdout


@pytest.mark.skipif(VARIANT != "sim", reason="the counters come from the simulator")
def test_bench_counts_the_steady_state():
    out = run("bench/counters.py", "--json", "--n", "1000")
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    launch = report["axpy_launch n=1000"]
    assert launch["kernels"] == {"axpy_kernel": 1}
    assert launch["host_syncs"] == launch["allocs"] == launch["memcpy_h2d"] == 0
    staged = report["axpy n=1000"]
    assert staged["kernels"] == {"axpy_kernel": 1}
    assert (staged["allocs"], staged["frees"], staged["device_syncs"]) == (2, 2, 1)


@pytest.mark.skipif(VARIANT != "sim", reason="the counters come from the simulator")
def test_report_has_every_family(runtime):
    if runtime is not None and not runtime.memcheck():
        # The sanitized build: the report's host code is the benches', already run by the
        # plain sim build; here it would only cost minutes.
        pytest.skip("the report's figures come from the plain sim build")
    # The memory table for three families only: the metrics make a simulated call slower.
    out = run("bench/report.py", "--json", "--skip-cpu", "--skip-nvcc", "--memory", "frame,normalization,int8",
              "--quick")
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    device = report["device"]
    assert {"frame", "selection and sampling", "logit penalties", "decode step",
            "attention and key/value cache", "elementwise and rotary", "normalization and softmax",
            "int8 quantization and GEMM"} == set(device)
    for family, rows in device.items():
        if "not built" in rows:
            continue
        for call, r in rows.items():
            # Steady state: no launch form allocates, and each runs some device work.
            if "_launch" in call:
                assert r["allocs"] == 0, call
                assert r["launches"] + r["graphs"] >= 1, call

    memory = report["memory"]
    measured = {"frame", "normalization and softmax", "int8 quantization and GEMM"}
    assert set(memory) == {f for f in measured if "not built" not in device[f]}
    for family, cases in memory.items():
        assert set(cases) == set(device[family]), family
        for call, case in cases.items():
            # The metrics are those of the measured call's kernels, each with its launches.
            assert sum(k["launches"] for k in case["kernels"].values()) == device[family][call]["launches"], call
            assert all(k["launch"] and k["launch"][0]["threads"] > 0 for k in case["kernels"].values()), call
    figures = ("footprint_per_min", "used_per_min", "load_efficiency", "store_efficiency")
    # axpy reads x and writes y once, in whole sectors: the minimum exactly.
    axpy = memory["frame"]["axpy_launch n=65536"]
    assert axpy["minimum_bytes"] == 8 * 65536
    assert {f: axpy["total"][f] for f in figures} == dict.fromkeys(figures, 1.0)
    assert axpy["total"]["short_of"] == []
    if "normalization and softmax" in memory:
        # RMSNorm reads its row twice in one launch: a second read, but no more distinct bytes.
        rms = memory["normalization and softmax"]["rmsnorm_launch 8x4096"]["total"]
        assert rms["footprint_per_min"] == 1.0 and rms["used_per_min"] > 1.8
    if "int8 quantization and GEMM" in memory:
        # The quantizing form reads x in each of its two launches: the footprint counts both.
        q = memory["int8 quantization and GEMM"]["quantize_launch n=262144"]
        assert set(q["kernels"]) == {"absmax_kernel", "quantize_kernel"}
        assert q["total"]["footprint_per_min"] == pytest.approx(1.8, abs=1e-3)
        assert "footprint" in q["total"]["short_of"]


def bench_module(name: str):
    """A bench module that touches no device, loaded from its file."""
    spec = importlib.util.spec_from_file_location(name, ROOT / "bench" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# registers, threads, shared memory -> blocks per multiprocessor and occupancy on sm_86
OCCUPANCY = [
    ((32, 256, 0), 6, 1.0),           # threads bound
    ((128, 256, 0), 2, 0.333),        # registers bound
    ((64, 1024, 0), 1, 0.667),
    ((80, 160, 0), 4, 0.417),         # per sub-partition: 6 warps each, not 25 in all
    ((32, 256, 25600), 3, 0.5),       # 1 KiB more per block: 3 blocks, not 4
    ((32, 256, 33076), 2, 0.333),     # 34100 bytes taken in 128-byte units: 2 blocks, not 3
    ((16, 32, 0), 16, 0.333),         # blocks bound
    ((65, 1024, 0), 0, 0.0),          # 73728 registers: the block does not launch
    ((32, 256, 99 * 1024 + 1), 0, 0.0),
]


@pytest.mark.parametrize("args,blocks,occupancy", OCCUPANCY, ids=[str(c[0]) for c in OCCUPANCY])
def test_occupancy_on_sm86(args, blocks, occupancy):
    got = bench_module("sm86").occupancy(*args)
    assert (got["blocks_per_sm"], got["occupancy"]) == (blocks, occupancy)


# ptxas entries by demangled name; the kernels that share a name differ in usage, but for two.
PTXAS = ["rmsnorm_kernel<float, 128>", "rmsnorm_kernel<__nv_bfloat16, 128>", "rmsnorm_kernel<float, 256>",
         "unary_f1_kernel<__nv_bfloat16, GeluOp>", "unary_f1_kernel<__nv_bfloat16, GeluTanhOp>",
         "unary_f1_kernel<float, GeluOp>", "unary_f4_kernel<GeluOp>", "attn_split_kernel<4, float>",
         "attn_split_kernel<8, float>", "attn_split_kernel<4, __nv_bfloat16>", "kv_append_kernel<true, float>",
         "kv_append_kernel<false, float>", "qgemm_pipe_kernel<64, 64, 64, 2, 1, 256, true>",
         "qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, true>", "qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, false>",
         "axpy_kernel"]
USAGE = {name: {"registers": 16 + i, "smem": 0} for i, name in enumerate(PTXAS)}
USAGE.update({"attn_prefill_kernel<64, 16, 4, float>": {"registers": 125, "smem": 0},
              "attn_prefill_kernel<32, 8, 8, float>": {"registers": 125, "smem": 0}})

# kernel, call label, block threads -> the instances the launch ran (None: no single usage)
INSTANCES = [
    ("rmsnorm_kernel", "rmsnorm_launch_bf16 8x4096", 128, ["rmsnorm_kernel<__nv_bfloat16, 128>"]),
    ("rmsnorm_kernel", "rmsnorm (staged) 8x4096", 256, ["rmsnorm_kernel<float, 256>"]),
    ("unary_f1_kernel", "gelu_launch_bf16 n=65536 shifted 2B", 256, ["unary_f1_kernel<__nv_bfloat16, GeluOp>"]),
    ("unary_f4_kernel", "gelu_launch n=65536 16B-aligned", 256, ["unary_f4_kernel<GeluOp>"]),
    ("attn_split_kernel", "attention_decode_launch batch=1 hq=32 hkv=8 G=4 rows=2048 dim=128", 256,
     ["attn_split_kernel<4, float>"]),
    ("kv_append_kernel", "kv_append_paged_launch batch=4 hkv=8 dim=128 rows=256 page=16", 256,
     ["kv_append_kernel<true, float>"]),
    ("qgemm_pipe_kernel", "qgemm_perchannel_launch m=128 n=128 k=128", 512,
     ["qgemm_pipe_kernel<128, 128, 64, 2, 2, 512, true>"]),
    ("axpy_kernel", "axpy_launch n=65536", 256, ["axpy_kernel"]),
    ("attn_prefill_kernel", "attention_prefill_launch batch=1 hq=8 hkv=2 seq=200 dim=64 causal", 256,
     ["attn_prefill_kernel<32, 8, 8, float>", "attn_prefill_kernel<64, 16, 4, float>"]),
    ("attn_split_kernel", "attention_decode_launch_fp16 batch=1 hq=16 hkv=8 G=2 rows=2048 dim=128", 256, None),
    ("softmax_reg_kernel", "softmax_launch 8x4096", 128, None),
]


@pytest.mark.parametrize("kernel,label,threads,names", INSTANCES, ids=[f"{c[0]} {c[1].split()[0]}" for c in INSTANCES])
def test_ptxas_instance_of_a_launch(kernel, label, threads, names):
    found = bench_module("sm86").instance_of(kernel, label, threads, USAGE)
    assert (found and found[0]) == names
    if found:
        assert found[1] == USAGE[names[0]]
