"""A tour of the module's three layers on axpy (out = a*x + b).

Runs on the build chosen by VARDOMIX_BUILD (sim by default): on the simulated device when
there is no GPU, on the GPU with the cuda build.

    VARDOMIX_BUILD=sim .venv/bin/python examples/demo.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import vxdev  # noqa: E402  (ctypes access to device memory and streams)

variant = vxdev.build_variant()
sys.path.insert(0, str(vxdev.build_dir(variant)))
import _vardomix as vx  # noqa: E402

print(vx.__doc__)
print(f"build: {variant}, cuda_available() = {vx.cuda_available()}")

x = np.array([1 / 3, 0.5, -2.0, 10.0], dtype=np.float32)
a, b = 3.0, -1.0

# CPU reference: numpy in, numpy out, no device involved.
cpu = vx.axpy_cpu(x, a, b)
print(f"axpy_cpu    {cpu}")

if not vx.cuda_available():
    print("no CUDA device: the staged and launch layers need one (try VARDOMIX_BUILD=sim)")
    sys.exit(0)

# Staged: the module allocates, copies, launches and copies back.
staged = vx.axpy(x, a, b)
print(f"axpy        {staged}")

# Launch: the caller owns device memory and the stream; the module only enqueues.
dev = vxdev.open_device(variant)
d_in, d_out = dev.upload(x), dev.malloc(x.nbytes)
stream = dev.stream_create()
try:
    vx.axpy_launch(d_in, d_out, x.size, a, b, stream=stream)
    dev.stream_synchronize(stream)
    launched = dev.d2h(d_out, x.shape)
    print(f"axpy_launch {launched}")
finally:
    dev.stream_destroy(stream)
    dev.free(d_in)
    dev.free(d_out)

# The device fuses a*x + b into one rounding; the CPU reference rounds twice. For x = 1/3 the
# product rounds to exactly 1 on the CPU, so the results differ there by 2^-25.
print(f"x = 1/3: cpu {float(cpu[0])!r}, device {float(staged[0])!r} (2^-25 = {2.0**-25!r})")
assert np.array_equal(staged, launched)
