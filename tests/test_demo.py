"""The end-to-end example: one decode step of a tiny layer on device buffers agrees with the same
step through the CPU references, and its steady state allocates nothing and waits on the host
only where a value must come back."""

from __future__ import annotations

import runpy
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"

# Stages whose host waits are by design: the quantizing projection reads the activation scale
# back, the sampler reads the token back.
WAITING = {"int8 projection to q, k, v", "int8 projection to gate, up", "int8 logits projection",
           "top-p sampling"}


@pytest.fixture(scope="module")
def demo(vx):
    if not vx.cuda_available():
        pytest.skip("needs a device")
    module = runpy.run_path(str(DEMO), run_name="vardomix_demo")
    missing = [n for n in module["NEEDED"] if not hasattr(vx, n)]
    if missing:
        pytest.skip(f"not built yet: {', '.join(missing)}")
    return module


def test_step_matches_cpu_references(demo, capsys):
    assert demo["main"]() == 0
    out = capsys.readouterr().out
    assert "token " in out and "paged decode attention" in out


def test_steady_state_stages(demo, sim):
    r = demo["run"]()
    for name, launches, syncs, allocs in r["stages"].rows:
        assert allocs == 0, name
        assert launches >= 1, name
        if name not in WAITING:
            assert syncs == 0, name
