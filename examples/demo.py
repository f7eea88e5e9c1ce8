"""One decode step of a tiny transformer layer, on device buffers, with the module's launch forms.

The token at position CONTEXT goes through: RMSNorm, an int8 projection to queries, keys and
values (quantize the activation, per-channel int8 GEMM), rotary embedding, the append of its key
and value to a paged cache, paged decode attention over the cache, the residual add, an int8
projection to the feed-forward gate and up halves, SwiGLU, the int8 logits projection, the logit
penalties over the tokens seen so far, and top-p sampling. Each stage's device work (launches,
host synchronizations, allocations) is printed from the simulator's counters on the sim build;
the same step computed with the `_cpu` functions must give the same token.

Runs on the build chosen by VARDOMIX_BUILD (sim by default): on the simulated device when there
is no GPU, on the GPU with the cuda build.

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

# The layer: hidden size D = HQ * HEAD, grouped-query attention (HQ query heads over HKV key/value
# heads), feed-forward width FFN, vocabulary VOCAB; a paged cache of PAGE-row blocks.
D, HQ, HKV, HEAD, FFN, VOCAB = 64, 4, 2, 16, 128, 512
PAGE, WIDTH, BLOCKS = 16, 4, 6
CONTEXT = 20                        # tokens already in the cache
THETA, EPS = 10000.0, 1e-6
REPETITION, PRESENCE, FREQUENCY = 1.3, 0.4, 0.1
TOP_P, TEMPERATURE, SEED = 0.9, 0.8, 2024

NEEDED = ["rmsnorm_launch", "quantize_launch", "qgemm_perchannel_launch", "rope_launch",
          "kv_append_paged_launch", "attention_decode_paged_launch", "add_launch", "swiglu_launch",
          "logit_penalties_launch", "sample_topp_launch"]


def quantize_rows(w: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per-output-channel int8 weights: each row with its own absmax scale."""
    pairs = [vx.quantize_int8_cpu(row) for row in w]
    return np.stack([q for q, _ in pairs]), np.array([s for _, s in pairs], np.float32)


def make_layer(rng: np.random.Generator) -> dict:
    def dense(rows, cols):
        return (rng.standard_normal((rows, cols)) / np.sqrt(cols)).astype(np.float32)

    layer = {"norm": (1.0 + 0.1 * rng.standard_normal(D)).astype(np.float32)}
    for name, rows, cols in (("qkv", (HQ + 2 * HKV) * HEAD, D), ("gate_up", 2 * FFN, D),
                             ("out", VOCAB, FFN)):
        layer[name] = quantize_rows(dense(rows, cols) * (4.0 if name == "out" else 1.0))
    return layer


def cpu_projection(x: np.ndarray, weight) -> np.ndarray:
    q, scale = vx.quantize_int8_cpu(x)
    wq, ws = weight
    return vx.qgemm_perchannel_cpu(q.reshape(1, -1), wq, ws, 1, wq.shape[0], wq.shape[1], scale)[0]


def cpu_step(layer, x, k_pool, v_pool, table, seen):
    """The same step with the CPU references; returns the token and the penalised logits."""
    h = vx.rmsnorm_cpu(x.reshape(1, D), layer["norm"], None, EPS)[0]
    qkv = cpu_projection(h, layer["qkv"])
    q, k, v = np.split(qkv, [HQ * HEAD, (HQ + HKV) * HEAD])
    # One row per head at the same position: rope_cpu's rows are positions, so one head at a time.
    q = np.stack([vx.rope_cpu(False, r.reshape(1, HEAD), None, THETA, CONTEXT)[0][0]
                  for r in q.reshape(HQ, HEAD)])
    k = np.stack([vx.rope_cpu(False, r.reshape(1, HEAD), None, THETA, CONTEXT)[0][0]
                  for r in k.reshape(HKV, HEAD)])
    lens = np.array([CONTEXT], np.int32)
    vx.kv_append_paged_cpu(k.reshape(1, HKV, HEAD), v.reshape(1, HKV, HEAD), table, lens, k_pool,
                           v_pool, 1, HKV, HEAD, PAGE, WIDTH, BLOCKS)
    attn = vx.attention_decode_paged_cpu(q.reshape(1, HQ, HEAD), k_pool, v_pool, table, lens + 1,
                                         1, HQ, HKV, PAGE, WIDTH, BLOCKS, HEAD).reshape(D)
    r = vx.add_cpu(x, attn)
    gate, up = np.split(cpu_projection(r, layer["gate_up"]), 2)
    f = vx.swiglu_cpu(gate, up)
    logits = cpu_projection(f, layer["out"])
    logits = vx.logit_penalties_cpu(logits, list(seen), REPETITION, PRESENCE, FREQUENCY)
    return vx.sample_topp_cpu(logits, TOP_P, TEMPERATURE, SEED), logits


class Stages:
    """Runs each stage and keeps its device work: counters on the simulator, none on a GPU."""

    def __init__(self, dev: vxdev.Device):
        self.dev, self.rows = dev, []

    def __call__(self, name: str, work):
        if self.dev.simulated:
            self.dev.synchronize()
            self.dev.reset_counters()
        result = work()
        if self.dev.simulated:
            c = self.dev.counters()
            self.rows.append((name, c["launches"], c["host_syncs"], c["allocs"]))
        else:
            self.rows.append((name, "-", "-", "-"))
        return result

    def show(self) -> None:
        print(f"{'stage':<34} {'launches':>8} {'syncs':>6} {'allocs':>6}")
        for name, launches, syncs, allocs in self.rows:
            print(f"{name:<34} {launches:>8} {syncs:>6} {allocs:>6}")


def device_step(dev, layer, x, k_pool, v_pool, table, seen, stream):
    """The step with launch forms on device buffers; returns the token and the logits."""
    f32 = 4
    up = dev.upload
    d = {"x": up(x), "norm": up(layer["norm"]), "h": dev.malloc(D * f32),
         "act_q": dev.malloc(FFN), "act_scale": dev.malloc(f32),
         "qkv": dev.malloc((HQ + 2 * HKV) * HEAD * f32), "rot": dev.malloc((HQ + HKV) * HEAD * f32),
         "k_pool": up(k_pool), "v_pool": up(v_pool), "table": up(table),
         "lens": up(np.array([CONTEXT], np.int32)), "lens_after": up(np.array([CONTEXT + 1], np.int32)),
         "attn": dev.malloc(D * f32), "res": dev.malloc(D * f32), "gu": dev.malloc(2 * FFN * f32),
         "ffn": dev.malloc(FFN * f32), "logits": dev.malloc(VOCAB * f32),
         "penalised": dev.malloc(VOCAB * f32), "seen": up(np.asarray(seen, np.int64))}
    for name in ("qkv", "gate_up", "out"):
        d["w_" + name] = (up(layer[name][0]), up(layer[name][1]))
    stage = Stages(dev)

    def projection(src, weight, dst, k):
        wq, ws = d["w_" + weight]
        rows = layer[weight][0].shape[0]
        vx.quantize_launch(src, d["act_q"], d["act_scale"], k, stream)
        # The activation scale is a host argument of the GEMM: one 4-byte readback.
        scale = float(dev.d2h(d["act_scale"], (1,))[0])
        vx.qgemm_perchannel_launch(d["act_q"], wq, ws, dst, 1, rows, k, scale, stream)

    def rope():
        # One head a row, all at position CONTEXT: rotated one row at a time.
        for head in range(HQ + HKV):
            vx.rope_launch(False, d["qkv"] + head * HEAD * f32, d["rot"] + head * HEAD * f32, 1, HEAD,
                           THETA, CONTEXT, stream)

    q_rot, k_rot = d["rot"], d["rot"] + HQ * HEAD * f32
    v_new = d["qkv"] + (HQ + HKV) * HEAD * f32

    stage("rmsnorm", lambda: vx.rmsnorm_launch(d["x"], d["norm"], None, d["h"], 1, D, EPS, stream))
    stage("int8 projection to q, k, v", lambda: projection(d["h"], "qkv", d["qkv"], D))
    stage("rope (q and k heads)", rope)
    stage("paged append of k, v", lambda: vx.kv_append_paged_launch(
        k_rot, v_new, d["table"], d["lens"], d["k_pool"], d["v_pool"], 1, HKV, HEAD, PAGE, WIDTH,
        stream))
    stage("paged decode attention", lambda: vx.attention_decode_paged_launch(
        q_rot, d["k_pool"], d["v_pool"], d["table"], d["lens_after"], d["attn"], 1, HQ, HKV, PAGE,
        WIDTH, HEAD, stream))
    stage("residual add", lambda: vx.add_launch(d["x"], d["attn"], d["res"], D, stream))
    stage("int8 projection to gate, up", lambda: projection(d["res"], "gate_up", d["gu"], D))
    stage("swiglu", lambda: vx.swiglu_launch(d["gu"], d["gu"] + FFN * f32, d["ffn"], FFN, stream))
    stage("int8 logits projection", lambda: projection(d["ffn"], "out", d["logits"], FFN))
    stage("logit penalties", lambda: vx.logit_penalties_launch(
        d["logits"], d["seen"], d["penalised"], VOCAB, len(seen), REPETITION, PRESENCE, FREQUENCY,
        stream))
    token = stage("top-p sampling", lambda: vx.sample_topp_launch(
        d["penalised"], VOCAB, TOP_P, TEMPERATURE, SEED, stream))
    dev.stream_synchronize(stream)
    logits = dev.d2h(d["penalised"], (VOCAB,))
    for ptr in d.values():
        for p in ptr if isinstance(ptr, tuple) else (ptr,):
            dev.free(p)
    return token, logits, stage


def run() -> dict:
    """The step on the device (twice: the first fills the module's caches, the second is the
    steady state shown) and with the CPU references."""
    rng = np.random.default_rng(7)
    layer = make_layer(rng)
    x = rng.standard_normal(D).astype(np.float32)
    pool_shape = (BLOCKS, HKV, PAGE, HEAD)
    k_pool = (0.5 * rng.standard_normal(pool_shape)).astype(np.float32)
    v_pool = rng.standard_normal(pool_shape).astype(np.float32)
    table = np.array([[3, 0, 5, 1]], np.int32)   # the sequence's blocks, out of pool order
    seen = rng.integers(0, VOCAB, CONTEXT).astype(np.int64)

    cpu_token, cpu_logits = cpu_step(layer, x, k_pool.copy(), v_pool.copy(), table, seen)
    dev = vxdev.open_device(variant)
    stream = dev.stream_create()
    try:
        first = device_step(dev, layer, x, k_pool, v_pool, table, seen, stream)
        token, logits, stages = device_step(dev, layer, x, k_pool, v_pool, table, seen, stream)
    finally:
        dev.stream_destroy(stream)
    return {"token": token, "first_token": first[0], "logits": logits, "stages": stages,
            "cpu_token": cpu_token, "cpu_logits": cpu_logits, "simulated": dev.simulated}


def main() -> int:
    print(vx.__doc__)
    print(f"build: {variant}, cuda_available() = {vx.cuda_available()}")
    missing = [n for n in NEEDED if not hasattr(vx, n)]
    if missing:
        print(f"this build lacks {', '.join(missing)}")
        return 1
    if not vx.cuda_available():
        print("no CUDA device: the launch forms need one (try VARDOMIX_BUILD=sim)")
        return 1
    r = run()
    where = "the simulated device" if r["simulated"] else "the GPU"
    print(f"one decode step on {where}: position {CONTEXT}, vocabulary {VOCAB}; device work per "
          f"stage in steady state (the step's second run)")
    r["stages"].show()
    diff = float(np.max(np.abs(r["logits"] - r["cpu_logits"])))
    print(f"token {r['token']} (CPU references: {r['cpu_token']}); "
          f"max |logit difference| {diff:.2e}")
    assert r["token"] == r["first_token"] == r["cpu_token"], "the device and CPU steps drew different tokens"
    assert np.allclose(r["logits"], r["cpu_logits"], rtol=1e-3, atol=1e-3), "the logits differ"
    return 0


if __name__ == "__main__":
    sys.exit(main())
