"""The demo and the counter bench keep working against the build under test."""

from __future__ import annotations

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
    out = run("bench/report.py", "--json", "--skip-cpu", "--skip-nvcc")
    assert out.returncode == 0, out.stderr
    device = json.loads(out.stdout)["device"]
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
