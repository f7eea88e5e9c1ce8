"""The module's function table: exactly these functions, in this registration order, each with
these argument names, type hints and defaults in the signature line the binding library writes
at the head of its __doc__, and nothing else in the namespace.

Shorthand in the table: `addr` a device address (hint int), `i` an integer (int32, int64 or
uint64), `f` a float or double, `f32[]`, `i32[]`, `i64[]`, `i8[]` numpy arrays of that dtype,
`obj` any object, `seq` a sequence; `tuple` is any tuple return.
"""

from __future__ import annotations

import re

import numpy as np

import pytest

HINTS = {
    "addr": "int",
    "i": "typing.SupportsInt | typing.SupportsIndex",
    "f": "typing.SupportsFloat | typing.SupportsIndex",
    "bool": "bool",
    "obj": "object",
    "seq": "collections.abc.Sequence",
    "f32[]": "numpy.typing.NDArray[numpy.float32]",
    "i32[]": "numpy.typing.NDArray[numpy.int32]",
    "i64[]": "numpy.typing.NDArray[numpy.int64]",
    "i8[]": "numpy.typing.NDArray[numpy.int8]",
    "int": "int",
    "None": "None",
}

EPS = "9.999999974752427e-07"  # 1e-6 in single precision
UNARY = ["silu", "gelu", "gelu_tanh", "relu", "tanh", "sigmoid"]

TABLE = """
cuda_available() -> bool
axpy_cpu(x: f32[], a: f, b: f) -> f32[]
axpy(x: f32[], a: f, b: f) -> f32[]
silu_cpu(x: f32[]) -> f32[]
silu(x: f32[]) -> f32[]
gelu_cpu(x: f32[]) -> f32[]
gelu(x: f32[]) -> f32[]
gelu_tanh_cpu(x: f32[]) -> f32[]
gelu_tanh(x: f32[]) -> f32[]
relu_cpu(x: f32[]) -> f32[]
relu(x: f32[]) -> f32[]
tanh_cpu(x: f32[]) -> f32[]
tanh(x: f32[]) -> f32[]
sigmoid_cpu(x: f32[]) -> f32[]
sigmoid(x: f32[]) -> f32[]
temperature_cpu(x: f32[], t: f) -> f32[]
temperature(x: f32[], t: f) -> f32[]
add_cpu(a: f32[], b: f32[]) -> f32[]
add(a: f32[], b: f32[]) -> f32[]
mul_cpu(a: f32[], b: f32[]) -> f32[]
mul(a: f32[], b: f32[]) -> f32[]
swiglu_cpu(gate: f32[], up: f32[]) -> f32[]
swiglu(gate: f32[], up: f32[]) -> f32[]
axpy_launch(in: addr, out: addr, n: i, a: f, b: f, stream: i = 0) -> None
silu_launch(in: addr, out: addr, n: i, stream: i = 0) -> None
gelu_launch(in: addr, out: addr, n: i, stream: i = 0) -> None
gelu_tanh_launch(in: addr, out: addr, n: i, stream: i = 0) -> None
relu_launch(in: addr, out: addr, n: i, stream: i = 0) -> None
tanh_launch(in: addr, out: addr, n: i, stream: i = 0) -> None
sigmoid_launch(in: addr, out: addr, n: i, stream: i = 0) -> None
temperature_launch(in: addr, out: addr, n: i, t: f, stream: i = 0) -> None
add_launch(a: addr, b: addr, out: addr, n: i, stream: i = 0) -> None
mul_launch(a: addr, b: addr, out: addr, n: i, stream: i = 0) -> None
swiglu_launch(gate: addr, up: addr, out: addr, n: i, stream: i = 0) -> None
silu_launch_bf16(in: addr, out: addr, n: i, stream: i = 0) -> None
gelu_launch_bf16(in: addr, out: addr, n: i, stream: i = 0) -> None
gelu_tanh_launch_bf16(in: addr, out: addr, n: i, stream: i = 0) -> None
relu_launch_bf16(in: addr, out: addr, n: i, stream: i = 0) -> None
tanh_launch_bf16(in: addr, out: addr, n: i, stream: i = 0) -> None
sigmoid_launch_bf16(in: addr, out: addr, n: i, stream: i = 0) -> None
add_launch_bf16(a: addr, b: addr, out: addr, n: i, stream: i = 0) -> None
mul_launch_bf16(a: addr, b: addr, out: addr, n: i, stream: i = 0) -> None
swiglu_launch_bf16(gate: addr, up: addr, out: addr, n: i, stream: i = 0) -> None
rmsnorm_launch_bf16(x: addr, weight: addr, residual: obj, out: addr, rows: i, cols: i, eps: f, stream: i = 0) -> None
layernorm_launch_bf16(x: addr, weight: addr, bias: addr, out: addr, rows: i, cols: i, eps: f, stream: i = 0) -> None
softmax_launch_bf16(in: addr, out: addr, rows: i, cols: i, stream: i = 0) -> None
rope_launch_bf16(in: addr, out: addr, seq: i, dim: i, theta: f, pos_offset: i, stream: i = 0) -> None
rope_neox_launch_bf16(in: addr, out: addr, seq: i, dim: i, theta: f, pos_offset: i, stream: i = 0) -> None
rmsnorm_cpu(x: f32[], weight: f32[], residual: obj = None, eps: f = EPS) -> f32[]
rmsnorm(x: f32[], weight: f32[], residual: obj = None, eps: f = EPS) -> f32[]
rmsnorm_launch(x: addr, weight: addr, residual: obj, out: addr, rows: i, cols: i, eps: f, stream: i = 0) -> None
layernorm_cpu(x: f32[], weight: f32[], bias: f32[], eps: f = EPS) -> f32[]
layernorm(x: f32[], weight: f32[], bias: f32[], eps: f = EPS) -> f32[]
layernorm_launch(x: addr, weight: addr, bias: addr, out: addr, rows: i, cols: i, eps: f, stream: i = 0) -> None
softmax_cpu(x: f32[]) -> f32[]
softmax(x: f32[]) -> f32[]
softmax_launch(in: addr, out: addr, rows: i, cols: i, stream: i = 0) -> None
rope_cpu(neox: bool, q: f32[], k: obj, theta: f = 10000.0, pos_offset: i = 0) -> tuple
rope(neox: bool, q: f32[], k: obj, theta: f = 10000.0, pos_offset: i = 0) -> tuple
rope_launch(neox: bool, in: addr, out: addr, seq: i, dim: i, theta: f, pos_offset: i, stream: i = 0) -> None
argmax_cpu(x: f32[]) -> int
argmax(x: f32[]) -> int
argmax_batched_cpu(x: f32[], rows: i, n: i) -> i64[]
argmax_batched(x: f32[], rows: i, n: i) -> i64[]
argmax_batched_launch(x: addr, rows: i, n: i, out: addr, stream: i = 0) -> None
topk_cpu(x: f32[], k: i) -> tuple
topk(x: f32[], k: i) -> tuple
topp_cpu(probs: f32[], p: f) -> tuple
topp(probs: f32[], p: f) -> tuple
topk_launch(x: addr, vals: addr, idxs: addr, n: i, k: i, stream: i = 0) -> None
topp_select_launch(x: addr, vals: addr, idxs: addr, n: i, p: f, count: addr, stream: i = 0) -> None
argmax_launch(x: addr, out: addr, n: i, stream: i = 0) -> None
repetition_penalty_cpu(logits: f32[], token_ids: seq, penalty: f) -> f32[]
repetition_penalty(logits: f32[], token_ids: seq, penalty: f) -> f32[]
repetition_penalty_launch(logits: addr, token_ids: addr, out: addr, n: i, m: i, penalty: f, stream: i = 0) -> None
logit_penalties_cpu(logits: f32[], token_ids: seq, repetition: f, presence: f, frequency: f) -> f32[]
logit_penalties(logits: f32[], token_ids: seq, repetition: f, presence: f, frequency: f) -> f32[]
logit_penalties_launch(logits: addr, token_ids: addr, out: addr, n: i, m: i, repetition: f, presence: f, frequency: f, stream: i = 0) -> None
logit_penalties_batched_cpu(logits: f32[], rows: i, n: i, ids: i64[], offs: i64[], repetition: f = 1.0, presence: f = 0.0, frequency: f = 0.0) -> f32[]
logit_penalties_batched(logits: f32[], rows: i, n: i, ids: i64[], offs: i64[], repetition: f = 1.0, presence: f = 0.0, frequency: f = 0.0) -> f32[]
logit_penalties_batched_launch(logits: addr, token_ids: addr, ids_offsets: addr, out: addr, rows: i, n: i, repetition: f, presence: f, frequency: f, stream: i = 0) -> None
sample_topp_cpu(logits: f32[], p: f, t: f = 1.0, seed: i = 0) -> int
sample_topk_cpu(logits: f32[], k: i, t: f = 1.0, seed: i = 0) -> int
sample_topk(logits: f32[], k: i, t: f = 1.0, seed: i = 0) -> int
sample_topk_launch(x: addr, n: i, k: i, t: f = 1.0, seed: i = 0, stream: i = 0) -> int
sample_minp_cpu(logits: f32[], min_p: f, t: f = 1.0, seed: i = 0) -> int
sample_minp(logits: f32[], min_p: f, t: f = 1.0, seed: i = 0) -> int
sample_minp_launch(x: addr, n: i, min_p: f, t: f = 1.0, seed: i = 0, stream: i = 0) -> int
sample_topa_cpu(logits: f32[], top_a: f, t: f = 1.0, seed: i = 0) -> int
sample_topa(logits: f32[], top_a: f, t: f = 1.0, seed: i = 0) -> int
sample_topa_launch(x: addr, n: i, top_a: f, t: f = 1.0, seed: i = 0, stream: i = 0) -> int
sample_nsigma_cpu(logits: f32[], nsigma: f, t: f = 1.0, seed: i = 0) -> int
sample_nsigma(logits: f32[], nsigma: f, t: f = 1.0, seed: i = 0) -> int
sample_nsigma_launch(x: addr, n: i, nsigma: f, t: f = 1.0, seed: i = 0, stream: i = 0) -> int
sample_tfs_cpu(logits: f32[], z: f, t: f = 1.0, seed: i = 0) -> int
sample_tfs(logits: f32[], z: f, t: f = 1.0, seed: i = 0) -> int
sample_tfs_launch(x: addr, n: i, z: f, t: f = 1.0, seed: i = 0, stream: i = 0) -> int
sample_eta_cpu(logits: f32[], eta: f, t: f = 1.0, seed: i = 0) -> int
sample_eta(logits: f32[], eta: f, t: f = 1.0, seed: i = 0) -> int
sample_eta_launch(x: addr, n: i, eta: f, t: f = 1.0, seed: i = 0, stream: i = 0) -> int
sample_typical_cpu(logits: f32[], typical: f, t: f = 1.0, seed: i = 0) -> int
sample_typical(logits: f32[], typical: f, t: f = 1.0, seed: i = 0) -> int
sample_typical_launch(x: addr, n: i, typical: f, t: f = 1.0, seed: i = 0, stream: i = 0) -> int
sample_topp(logits: f32[], p: f, t: f = 1.0, seed: i = 0) -> int
sample_topp_launch(logits: addr, n: i, p: f, t: f = 1.0, seed: i = 0, stream: i = 0) -> int
sample_topp_batched_cpu(logits: f32[], rows: i, n: i, p: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_topk_batched_cpu(logits: f32[], rows: i, n: i, k: i, t: f = 1.0, seeds: i64[]) -> i64[]
sample_minp_batched_cpu(logits: f32[], rows: i, n: i, min_p: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_topp_batched(logits: f32[], rows: i, n: i, p: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_topk_batched(logits: f32[], rows: i, n: i, k: i, t: f = 1.0, seeds: i64[]) -> i64[]
sample_minp_batched(logits: f32[], rows: i, n: i, min_p: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_topp_batched_launch(logits: addr, rows: i, n: i, p: f, t: f = 1.0, seeds: i64[], stream: i = 0) -> i64[]
sample_topk_batched_launch(logits: addr, rows: i, n: i, k: i, t: f = 1.0, seeds: i64[], stream: i = 0) -> i64[]
sample_minp_batched_launch(logits: addr, rows: i, n: i, min_p: f, t: f = 1.0, seeds: i64[], stream: i = 0) -> i64[]
sample_topa_batched_cpu(logits: f32[], rows: i, n: i, top_a: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_topa_batched(logits: f32[], rows: i, n: i, top_a: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_topa_batched_launch(logits: addr, rows: i, n: i, top_a: f, t: f = 1.0, seeds: i64[], stream: i = 0) -> i64[]
sample_nsigma_batched_cpu(logits: f32[], rows: i, n: i, nsigma: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_nsigma_batched(logits: f32[], rows: i, n: i, nsigma: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_nsigma_batched_launch(logits: addr, rows: i, n: i, nsigma: f, t: f = 1.0, seeds: i64[], stream: i = 0) -> i64[]
sample_tfs_batched_cpu(logits: f32[], rows: i, n: i, z: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_tfs_batched(logits: f32[], rows: i, n: i, z: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_tfs_batched_launch(logits: addr, rows: i, n: i, z: f, t: f = 1.0, seeds: i64[], stream: i = 0) -> i64[]
sample_eta_batched_cpu(logits: f32[], rows: i, n: i, eta: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_eta_batched(logits: f32[], rows: i, n: i, eta: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_eta_batched_launch(logits: addr, rows: i, n: i, eta: f, t: f = 1.0, seeds: i64[], stream: i = 0) -> i64[]
sample_typical_batched_cpu(logits: f32[], rows: i, n: i, typical: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_typical_batched(logits: f32[], rows: i, n: i, typical: f, t: f = 1.0, seeds: i64[]) -> i64[]
sample_typical_batched_launch(logits: addr, rows: i, n: i, typical: f, t: f = 1.0, seeds: i64[], stream: i = 0) -> i64[]
decode_step_batched_cpu(logits: f32[], rows: i, n: i, ids: i64[], offs: i64[], penalty: f = 1.0, p: f = 0.9, t: f = 1.0, seeds: i64[]) -> i64[]
decode_step_batched(logits: f32[], rows: i, n: i, ids: i64[], offs: i64[], penalty: f = 1.0, p: f = 0.9, t: f = 1.0, seeds: i64[]) -> i64[]
decode_step_batched_launch(logits: addr, rows: i, n: i, ids: i64[], offs: i64[], penalty: f = 1.0, p: f = 0.9, t: f = 1.0, seeds: i64[], stream: i = 0) -> i64[]
quantize_int8_cpu(x: f32[]) -> tuple
dequantize_int8_cpu(q: i8[], scale: f) -> f32[]
quantize_launch(x: addr, q: addr, scale: addr, n: i, stream: i = 0) -> None
dequantize_launch(q: addr, x: addr, scale: f, n: i, stream: i = 0) -> None
qadd_launch(qa: addr, qb: addr, sa: f, sb: f, qy: addr, out_scale: addr, n: i, stream: i = 0) -> None
qgemm_cpu(a: i8[], b: i8[], m: i, n: i, k: i, sa: f, sb: f) -> f32[]
qgemm(a: i8[], b: i8[], m: i, n: i, k: i, sa: f, sb: f) -> f32[]
qgemm_launch(a: addr, b: addr, y: addr, m: i, n: i, k: i, sa: f, sb: f, stream: i = 0) -> None
qgemm_perchannel_cpu(a: i8[], b: i8[], sb: f32[], m: i, n: i, k: i, sa: f) -> f32[]
qgemm_perchannel(a: i8[], b: i8[], sb: f32[], m: i, n: i, k: i, sa: f) -> f32[]
qgemm_perchannel_launch(a: addr, b: addr, sb: addr, y: addr, m: i, n: i, k: i, sa: f, stream: i = 0) -> None
decode_step(logits: f32[], sampled_ids: i64[], penalty: f = 1.0, p: f = 0.9, t: f = 1.0, seed: i = 0) -> int
decode_step_launch(x: addr, ids: addr, n: i, m: i, penalty: f = 1.0, p: f = 0.9, t: f = 1.0, seed: i = 0, stream: i = 0) -> int
attention_decode_cpu(q: f32[], k: f32[], v: f32[], lens: obj, batch: i, hq: i, hkv: i, t_seq: i, dim: i) -> f32[]
attention_decode(q: f32[], k: f32[], v: f32[], lens: obj, batch: i, hq: i, hkv: i, t_seq: i, dim: i) -> f32[]
attention_decode_launch(q: addr, k: addr, v: addr, lens: obj, out: addr, batch: i, hq: i, hkv: i, t_seq: i, dim: i, stream: i = 0) -> None
attention_decode_launch_bf16(q: addr, k: addr, v: addr, lens: obj, out: addr, batch: i, hq: i, hkv: i, t_seq: i, dim: i, stream: i = 0) -> None
attention_decode_launch_fp16(q: addr, k: addr, v: addr, lens: obj, out: addr, batch: i, hq: i, hkv: i, t_seq: i, dim: i, stream: i = 0) -> None
attention_decode_paged_cpu(q: f32[], k_pool: f32[], v_pool: f32[], table: i32[], lens: obj, batch: i, hq: i, hkv: i, page: i, tbl_width: i, num_blocks: i, dim: i) -> f32[]
attention_decode_paged(q: f32[], k_pool: f32[], v_pool: f32[], table: i32[], lens: obj, batch: i, hq: i, hkv: i, page: i, tbl_width: i, num_blocks: i, dim: i) -> f32[]
attention_decode_paged_launch(q: addr, k_pool: addr, v_pool: addr, table: addr, lens: obj, out: addr, batch: i, hq: i, hkv: i, page: i, tbl_width: i, dim: i, stream: i = 0) -> None
attention_decode_paged_launch_bf16(q: addr, k_pool: addr, v_pool: addr, table: addr, lens: obj, out: addr, batch: i, hq: i, hkv: i, page: i, tbl_width: i, dim: i, stream: i = 0) -> None
attention_decode_paged_launch_fp16(q: addr, k_pool: addr, v_pool: addr, table: addr, lens: obj, out: addr, batch: i, hq: i, hkv: i, page: i, tbl_width: i, dim: i, stream: i = 0) -> None
kv_append_paged_cpu(k_new: f32[], v_new: f32[], table: i32[], lens: i32[], k_pool: f32[], v_pool: f32[], batch: i, hkv: i, dim: i, page: i, tbl_width: i, num_blocks: i) -> None
kv_append_paged(k_new: f32[], v_new: f32[], table: i32[], lens: i32[], k_pool: f32[], v_pool: f32[], batch: i, hkv: i, dim: i, page: i, tbl_width: i, num_blocks: i) -> None
kv_append_paged_launch(k_new: addr, v_new: addr, table: addr, lens: addr, k_pool: addr, v_pool: addr, batch: i, hkv: i, dim: i, page: i, tbl_width: i, stream: i = 0) -> None
kv_append_paged_launch_bf16(k_new: addr, v_new: addr, table: addr, lens: addr, k_pool: addr, v_pool: addr, batch: i, hkv: i, dim: i, page: i, tbl_width: i, stream: i = 0) -> None
kv_append_paged_launch_fp16(k_new: addr, v_new: addr, table: addr, lens: addr, k_pool: addr, v_pool: addr, batch: i, hkv: i, dim: i, page: i, tbl_width: i, stream: i = 0) -> None
kv_append_cpu(k_new: f32[], v_new: f32[], lens: i32[], k_cache: f32[], v_cache: f32[], batch: i, hkv: i, dim: i, t_rows: i) -> None
kv_append(k_new: f32[], v_new: f32[], lens: i32[], k_cache: f32[], v_cache: f32[], batch: i, hkv: i, dim: i, t_rows: i) -> None
kv_append_launch(k_new: addr, v_new: addr, lens: addr, k_cache: addr, v_cache: addr, batch: i, hkv: i, dim: i, t_rows: i, stream: i = 0) -> None
kv_append_launch_bf16(k_new: addr, v_new: addr, lens: addr, k_cache: addr, v_cache: addr, batch: i, hkv: i, dim: i, t_rows: i, stream: i = 0) -> None
kv_append_launch_fp16(k_new: addr, v_new: addr, lens: addr, k_cache: addr, v_cache: addr, batch: i, hkv: i, dim: i, t_rows: i, stream: i = 0) -> None
attention_prefill_cpu(q: f32[], k: f32[], v: f32[], batch: i, hq: i, hkv: i, seq: i, dim: i, causal: bool) -> f32[]
attention_prefill(q: f32[], k: f32[], v: f32[], batch: i, hq: i, hkv: i, seq: i, dim: i, causal: bool) -> f32[]
attention_prefill_launch(q: addr, k: addr, v: addr, out: addr, batch: i, hq: i, hkv: i, seq: i, dim: i, causal: bool, stream: i = 0) -> None
attention_prefill_launch_bf16(q: addr, k: addr, v: addr, out: addr, batch: i, hq: i, hkv: i, seq: i, dim: i, causal: bool, stream: i = 0) -> None
attention_prefill_launch_fp16(q: addr, k: addr, v: addr, out: addr, batch: i, hq: i, hkv: i, seq: i, dim: i, causal: bool, stream: i = 0) -> None
"""

# Functions on their way into the module, while a family is being built: allowed to be absent,
# and only these. Each one that arrives must match its row like the rest. Empty: all are in.
NOT_YET_BUILT: list[str] = []


def split_top(text: str) -> list[str]:
    """Splits at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += c in "[(" and 1 or (c in "])" and -1 or 0)
        if c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


SIGNATURE = re.compile(r"^(\w+)\((.*)\) -> (.+)$")


def parse(line: str) -> tuple[str, list[tuple[str, str, str | None]], str]:
    """(name, [(argument, hint, default text or None)], return hint)."""
    m = SIGNATURE.match(line)
    assert m, f"not a signature line: {line!r}"
    args = []
    for part in split_top(m.group(2)):
        name, _, rest = part.partition(": ")
        hint, _, default = rest.partition(" = ")
        args.append((name, hint, default or None))
    return m.group(1), args, m.group(3)


def expected_rows() -> list[tuple[str, list, str]]:
    rows = []
    for line in TABLE.strip().splitlines():
        name, args, ret = parse(line)
        args = [(a, HINTS[h], EPS if d == "EPS" else d) for a, h, d in args]
        rows.append((name, args, ret if ret == "tuple" else HINTS[ret]))
    return rows


EXPECTED = expected_rows()
EXPECTED_NAMES = [name for name, _, _ in EXPECTED]


def public_names(module) -> list[str]:
    return [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))]


def test_table_itself_is_whole():
    # The data above: one row per function, no name twice, and every allowance a real row.
    assert len(EXPECTED_NAMES) == 170
    assert len(set(EXPECTED_NAMES)) == 170
    assert set(NOT_YET_BUILT) <= set(EXPECTED_NAMES)


def test_namespace_is_the_table_in_order(vx):
    present = public_names(vx)
    extra = [n for n in present if n not in EXPECTED_NAMES]
    assert extra == [], f"not in the table: {extra}"
    missing = [n for n in EXPECTED_NAMES if n not in present]
    assert [n for n in missing if n not in NOT_YET_BUILT] == [], "missing from the module"
    assert present == [n for n in EXPECTED_NAMES if n in present], "out of registration order"


@pytest.mark.parametrize("name,args,ret", EXPECTED, ids=EXPECTED_NAMES)
def test_signature(vx, name, args, ret):
    if name in NOT_YET_BUILT and not hasattr(vx, name):
        pytest.skip("not built yet")
    fn = getattr(vx, name)
    doc = fn.__doc__ or ""
    assert "Overloaded function" not in doc
    got_name, got_args, got_ret = parse(doc.splitlines()[0])
    assert got_name == name
    assert got_args == args
    if ret == "tuple":
        assert got_ret == "tuple" or got_ret.startswith("tuple[")
    else:
        assert got_ret == ret


def test_only_cuda_available_has_docstring_text(vx):
    for name in public_names(vx):
        body = getattr(vx, name).__doc__.split("\n", 1)[1].strip()
        assert body == ("True if a CUDA device context can be created." if name == "cuda_available" else "")


# -- defaults and conversions as the table declares them, on the built functions -------------


def test_t_default_applies_when_seeds_come_by_keyword(vx):
    logits = np.array([[0.0, 1.0, 2.0, 0.5], [3.0, 0.0, 0.0, 2.9]], np.float32)
    seeds = np.array([5, 1 << 40], np.int64)
    for fn in (vx.sample_topp_batched_cpu, vx.sample_minp_batched_cpu):
        np.testing.assert_array_equal(fn(logits, 2, 4, 0.5, seeds=seeds), fn(logits, 2, 4, 0.5, 1.0, seeds))


def test_decode_step_defaults_apply_when_seeds_come_by_keyword(vx):
    """Three defaults stand before the required seeds: penalty 1.0, p 0.9, t 1.0. The rows are
    flat enough that a nearby value of any of them changes some tokens."""
    rows, n = 16, 32
    logits = np.tile(np.linspace(0, 3, n, dtype=np.float32), (rows, 1))
    ids, offs = np.full(rows, n - 1, np.int64), np.arange(rows + 1, dtype=np.int64)
    seeds = np.arange(rows, dtype=np.int64) * 977

    def tokens(*args, **kwargs):
        return vx.decode_step_batched_cpu(logits, rows, n, ids, offs, *args, **kwargs).tolist()

    defaults = tokens(seeds=seeds)
    assert defaults == tokens(1.0, 0.9, 1.0, seeds)
    for near in [(1.1, 0.9, 1.0), (1.0, 0.8, 1.0), (1.0, 0.9, 0.9)]:
        assert defaults != tokens(*near, seeds)
    assert tokens(t=0.9, seeds=seeds) == tokens(1.0, 0.9, 0.9, seeds)


@pytest.mark.parametrize("call", [
    lambda vx, p: vx.topk_cpu(np.ones(4, np.float32), 2.0),
    lambda vx, p: vx.sample_topk_cpu(np.ones(4, np.float32), 2.0),
    lambda vx, p: vx.argmax_launch(np.int64(p), p + 8, 4),
    lambda vx, p: vx.argmax_launch(p, p + 8, 4, stream=-1),
    lambda vx, p: vx.qgemm_cpu(np.ones((1, 2), np.int32), np.ones((1, 2), np.int8), 1, 1, 2, 1.0, 1.0),
], ids=["topk-k-float", "sample-k-float", "addr-numpy-int64", "stream-negative", "qgemm-int32-array"])
def test_refused_conversions(vx, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(vx, 0)


def test_accepted_conversions(vx, dev, buffers):
    x = buffers(np.array([1.0, 4.0, -2.0, 4.0], np.float32))
    out = buffers(nbytes=4)
    vx.argmax_launch(x, out, np.int32(4), stream=np.uint64(0))
    dev.synchronize()
    assert int(dev.d2h(out, (1,), np.int32)[0]) == 1
    y = vx.qgemm_cpu([[1, -2]], np.array([[3, 4]], np.int8), 1, 1, 2, 2, 1)
    np.testing.assert_array_equal(y, [[-10.0]])
