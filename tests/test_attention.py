"""Attention: the layouts and shape checks shared by the family, the CPU references of decode,
paged decode and prefill, and the key/value appends in their CPU, staged and launch forms."""

from __future__ import annotations

import ctypes
import ctypes.util
import re

import ml_dtypes
import numpy as np
import pytest

import vxdev
from conftest import BUILD_DIR

F32 = np.float32
BF16 = ml_dtypes.bfloat16

SHAPES = "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1"
GROUPS = "q heads must be a multiple of kv heads (contiguous GQA groups)"
DIM = "dim must be a multiple of 4 and at most 512"
SIZE = "attention operand size mismatch"
LENS_COUNT = "lens must have batch entries"
LENS_ROWS = "lens entries must be within [0, cache rows]"
LENS_PAGED = "lens entries must be within [0, table width * page]"
PAGE = "page size must be >= 1"
TABLE = "block table must be [batch, tbl_width]"
BLOCK_IDS = "block table entries must be valid pool block ids"
APPEND_SIZE = "kv append operand size mismatch"
APPEND_DIM = "dim must be a multiple of 4"
APPEND_ROWS = "lens entries must be within [0, cache rows)"
APPEND_PAGED = "lens entries must be within [0, table width * page)"
CAPACITY = "table capacity too large"
NOT_WRITEABLE = "array is not writeable"


def exact(text: str) -> str:
    """A pattern for pytest.raises matching the whole message."""
    return f"^{re.escape(text)}$"


def rand(rng, *shape) -> np.ndarray:
    return rng.standard_normal(shape).astype(F32)


# ---- float64 model of scaled dot-product attention -----------------------------------------


def model_rows(q: np.ndarray, k: np.ndarray, v: np.ndarray) -> np.ndarray:
    """softmax(q k^T / sqrt(dim)) v for query rows q [n, dim] over keys k, v [L, dim]."""
    if len(k) == 0:
        return np.zeros(q.shape, np.float64)
    s = q.astype(np.float64) @ k.astype(np.float64).T / np.sqrt(q.shape[-1])
    w = np.exp(s - s.max(axis=-1, keepdims=True))
    return (w / w.sum(axis=-1, keepdims=True)) @ v.astype(np.float64)


def model_decode(q, k, v, lens, batch, hq, hkv, t_seq, dim):
    q = q.reshape(batch, hq, dim)
    k = k.reshape(batch, hkv, t_seq, dim)
    v = v.reshape(batch, hkv, t_seq, dim)
    g = hq // hkv
    out = np.zeros((batch, hq, dim))
    for b in range(batch):
        n = t_seq if lens is None else lens[b]
        for h in range(hq):
            out[b, h] = model_rows(q[b, h][None], k[b, h // g, :n], v[b, h // g, :n])[0]
    return out


def model_prefill(q, k, v, batch, hq, hkv, seq, dim, causal):
    q = q.reshape(batch, hq, seq, dim)
    k = k.reshape(batch, hkv, seq, dim)
    v = v.reshape(batch, hkv, seq, dim)
    g = hq // hkv
    out = np.zeros((batch, hq, seq, dim))
    for b in range(batch):
        for h in range(hq):
            for i in range(seq):
                n = i + 1 if causal else seq
                out[b, h, i] = model_rows(q[b, h, i][None], k[b, h // g, :n], v[b, h // g, :n])[0]
    return out


def close(got, want):
    np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-6)


def to_pool(k: np.ndarray, page: int, tbl_width: int, rng, spare: int = 1):
    """Scatters a contiguous cache [batch, hkv, rows, dim] into a pool whose blocks sit in a
    shuffled order, with `spare` unused blocks of garbage; returns (pool, table, num_blocks)."""
    batch, hkv, rows, dim = k.shape
    assert rows <= page * tbl_width
    num_blocks = batch * tbl_width + spare
    order = rng.permutation(num_blocks)[: batch * tbl_width].reshape(batch, tbl_width)
    pool = rand(rng, num_blocks, hkv, page, dim) * 100
    for b in range(batch):
        for j in range(rows):
            pool[order[b, j // page], :, j % page] = k[b, :, j]
    return pool, order.astype(np.int32), num_blocks


# ---- layouts: GQA grouping, lengths, L = 0 ---------------------------------------------------


@pytest.mark.parametrize("hq, hkv", [(4, 4), (4, 2), (8, 2), (8, 1), (16, 2)],
                         ids=lambda x: str(x))
def test_one_valid_row_returns_that_value_row_of_the_group(vx, hq, hkv):
    """With lens 1 every head's output is exactly row 0 of its key/value head: head h reads
    kv head h // G, and sequence b's slab starts at row (b*hkv + kvh)*t_seq."""
    batch, t_seq, dim = 2, 5, 4
    rng = np.random.default_rng(hq * 10 + hkv)
    q, k = rand(rng, batch, hq, dim), rand(rng, batch, hkv, t_seq, dim)
    v = np.arange(batch * hkv * t_seq * dim, dtype=F32).reshape(batch, hkv, t_seq, dim)
    out = vx.attention_decode_cpu(q, k, v, [1, 1], batch, hq, hkv, t_seq, dim)
    g = hq // hkv
    for b in range(batch):
        for h in range(hq):
            np.testing.assert_array_equal(out[b, h], v[b, h // g, 0])


def test_zero_length_rows_are_zero_and_none_means_all_rows(vx):
    batch, hq, hkv, t_seq, dim = 3, 4, 2, 6, 8
    rng = np.random.default_rng(1)
    q, k, v = rand(rng, batch, hq, dim), rand(rng, batch, hkv, t_seq, dim), rand(rng, batch, hkv, t_seq, dim)
    out = vx.attention_decode_cpu(q, k, v, np.array([0, 6, 2], np.int32), batch, hq, hkv, t_seq, dim)
    assert out.shape == (batch, hq, dim) and out.dtype == F32
    assert (out[0] == 0).all() and not np.signbit(out[0]).any()
    full = vx.attention_decode_cpu(q, k, v, None, batch, hq, hkv, t_seq, dim)
    np.testing.assert_array_equal(out[1], full[1])
    close(full, model_decode(q, k, v, None, batch, hq, hkv, t_seq, dim))
    close(out, model_decode(q, k, v, [0, 6, 2], batch, hq, hkv, t_seq, dim))


@pytest.mark.parametrize("lens", [[2.9, 6.2, 0.5], np.array([2, 6, 0], np.int64), (2, 6, 0)],
                         ids=["floats-truncate", "int64", "tuple"])
def test_lens_is_forced_to_int32(vx, lens):
    batch, hq, hkv, t_seq, dim = 3, 2, 1, 6, 4
    rng = np.random.default_rng(2)
    q, k, v = rand(rng, batch, hq, dim), rand(rng, batch, hkv, t_seq, dim), rand(rng, batch, hkv, t_seq, dim)
    want = vx.attention_decode_cpu(q, k, v, np.array([2, 6, 0], np.int32), batch, hq, hkv, t_seq, dim)
    np.testing.assert_array_equal(vx.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim), want)


@pytest.mark.parametrize("lens, error", [("abc", ValueError), (object(), TypeError)])
def test_lens_conversion_errors_pass_through(vx, lens, error):
    with pytest.raises(error, match="int"):
        vx.attention_decode_cpu(np.zeros(4), np.zeros(4), np.zeros(4), lens, 1, 1, 1, 1, 4)


DECODE_CASES = [
    # (batch, hq, hkv, t_seq, dim, lens)
    (1, 1, 1, 1, 4, None),
    (2, 8, 8, 17, 16, [17, 3]),
    (2, 8, 2, 33, 32, None),
    (1, 32, 4, 40, 128, [39]),
    (3, 12, 4, 9, 12, [9, 0, 4]),  # G = 3: the CPU accepts any divisor
    (1, 2, 1, 3, 512, None),
]


@pytest.mark.parametrize("case", DECODE_CASES, ids=str)
def test_decode_matches_model(vx, case):
    batch, hq, hkv, t_seq, dim, lens = case
    rng = np.random.default_rng(t_seq)
    q, k, v = rand(rng, batch, hq, dim), rand(rng, batch, hkv, t_seq, dim), rand(rng, batch, hkv, t_seq, dim)
    got = vx.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim)
    close(got, model_decode(q, k, v, lens, batch, hq, hkv, t_seq, dim))


def test_equal_scores_average_the_value_rows(vx):
    t_seq, dim = 7, 8
    rng = np.random.default_rng(3)
    k = np.ones((1, 1, t_seq, dim), F32)
    v = rand(rng, 1, 1, t_seq, dim)
    out = vx.attention_decode_cpu(np.ones(dim, F32), k, v, None, 1, 1, 1, t_seq, dim)
    np.testing.assert_allclose(out[0, 0], v[0, 0].mean(axis=0), rtol=1e-6, atol=1e-7)


# ---- paged decode reference ------------------------------------------------------------------


@pytest.mark.parametrize("hq, hkv, page, lens", [
    (4, 4, 4, [9, 1]), (8, 2, 1, None), (8, 1, 3, [0, 7]), (16, 2, 16, [12, 5]), (6, 2, 2, [4, 3]),
], ids=str)
def test_paged_decode_equals_contiguous_on_shuffled_blocks(vx, hq, hkv, page, lens):
    """The same keys and values through a block table give bit-identical rows."""
    batch, dim = 2, 8
    tbl_width = -(-12 // page)
    rows = page * tbl_width
    rng = np.random.default_rng(page * 7 + hq)
    q, k, v = rand(rng, batch, hq, dim), rand(rng, batch, hkv, rows, dim), rand(rng, batch, hkv, rows, dim)
    k_pool, table, num_blocks = to_pool(k, page, tbl_width, np.random.default_rng(99))
    v_pool, _, _ = to_pool(v, page, tbl_width, np.random.default_rng(99))
    got = vx.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page,
                                        tbl_width, num_blocks, dim)
    want = vx.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, rows, dim)
    np.testing.assert_array_equal(got, want)


def test_paged_decode_reads_only_the_pages_a_length_reaches(vx):
    """lens [5] with page 4 looks at table entries 0 and 1; -1 past them is accepted."""
    dim, page = 4, 4
    rng = np.random.default_rng(4)
    pool = rand(rng, 3, 1, page, dim)
    table = np.array([[2, 0, -1, -1]], np.int32)
    q = rand(rng, 1, 1, dim)
    got = vx.attention_decode_paged_cpu(q, pool, pool, table, [5], 1, 1, 1, page, 4, 3, dim)
    rows = np.concatenate([pool[2, 0], pool[0, 0, :1]])
    close(got[0, 0], model_rows(q[0, 0][None], rows, rows)[0])
    with pytest.raises(ValueError, match=exact(BLOCK_IDS)):
        vx.attention_decode_paged_cpu(q, pool, pool, table, [9], 1, 1, 1, page, 4, 3, dim)


@pytest.mark.parametrize("page, tbl_width", [(1 << 16, 1 << 15), (1 << 16, 1 << 16)],
                         ids=["capacity-2^31", "capacity-2^32"])
def test_paged_capacity_beyond_32_bits(vx, page, tbl_width):
    """The capacity page * tbl_width is a 64-bit count: 2^31 and 2^32 rows are valid shapes,
    not a negative or zero row count."""
    dim = 4
    rng = np.random.default_rng(5)
    pool = rand(rng, 1, 1, page, dim)
    table = np.zeros(tbl_width, np.int32)
    q = rand(rng, 1, 1, dim)
    got = vx.attention_decode_paged_cpu(q, pool, pool, table, [5], 1, 1, 1, page, tbl_width, 1, dim)
    close(got[0, 0], model_rows(q[0, 0][None], pool[0, 0, :5], pool[0, 0, :5])[0])

    k_new = rand(rng, 1, 1, dim)
    last = page * tbl_width - 1 if page * tbl_width <= 2**31 else 2**31 - 1
    k_pool, v_pool = pool.copy(), pool.copy()
    vx.kv_append_paged_cpu(k_new, -k_new, table, np.array([last], np.int32), k_pool, v_pool,
                           1, 1, dim, page, tbl_width, 1)
    np.testing.assert_array_equal(k_pool[0, 0, last % page], k_new[0, 0])
    np.testing.assert_array_equal(v_pool[0, 0, last % page], -k_new[0, 0])


# ---- prefill reference -----------------------------------------------------------------------


@pytest.mark.parametrize("batch, hq, hkv, seq, dim", [(1, 1, 1, 1, 4), (2, 4, 2, 9, 8), (1, 8, 1, 20, 64)],
                         ids=str)
def test_prefill_matches_model(vx, batch, hq, hkv, seq, dim):
    rng = np.random.default_rng(seq)
    q = rand(rng, batch, hq, seq, dim)
    k, v = rand(rng, batch, hkv, seq, dim), rand(rng, batch, hkv, seq, dim)
    causal = vx.attention_prefill_cpu(q, k, v, batch, hq, hkv, seq, dim, True)
    full = vx.attention_prefill_cpu(q, k, v, batch, hq, hkv, seq, dim, None)
    assert causal.shape == full.shape == (batch, hq, seq, dim)
    close(causal, model_prefill(q, k, v, batch, hq, hkv, seq, dim, True))
    close(full, model_prefill(q, k, v, batch, hq, hkv, seq, dim, False))
    g = hq // hkv
    for h in range(hq):
        np.testing.assert_array_equal(causal[:, h, 0], v[:, h // g, 0])
    np.testing.assert_array_equal(causal[:, :, -1], full[:, :, -1])


def test_prefill_of_zero_rows_is_empty(vx):
    out = vx.attention_prefill_cpu(np.zeros(0), np.zeros(0), np.zeros(0), 2, 4, 2, 0, 8, True)
    assert out.shape == (2, 4, 0, 8) and out.dtype == F32


# ---- the references' own order of operations, bit for bit -------------------------------------

_LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
_LIBM.expf.restype = ctypes.c_float
_LIBM.expf.argtypes = [ctypes.c_float]


def ordered_rows(q: np.ndarray, k: np.ndarray, v: np.ndarray) -> np.ndarray:
    """One query row q [dim] over keys k, v [L, dim] in the references' order, in float32:
    each score summed in ascending d, S in ascending j, out[d] += w_j * v_j[d] in ascending j,
    every product and sum rounded on its own, the C library's expf."""
    out = np.zeros(q.shape, F32)
    if len(k) == 0:
        return out
    dot = np.zeros(len(k), F32)
    for d in range(q.shape[-1]):
        dot = dot + q[d] * k[:, d]
    s = dot * (F32(1) / np.sqrt(F32(q.shape[-1])))
    e = np.array([_LIBM.expf(float(x)) for x in s - np.fmax.reduce(s)], F32)
    w = e / np.add.accumulate(e)[-1]
    for j in range(len(k)):
        out = w[j] * v[j] + out
    return out


def spread(rng, *shape) -> np.ndarray:
    """Values over six decades, so that any other order of a sum changes its last bits."""
    return (rng.standard_normal(shape) * 10.0 ** rng.uniform(-3, 3, shape)).astype(F32)


# Group sizes 1, 3 and 6 (rows shared by passes of up to four heads), key counts that leave a
# partial step of keys, dims that leave a partial chunk of the weighted sum.
ORDER_CASES = [(2, 3, 3, 11, 12, [11, 0]), (1, 6, 1, 37, 132, None), (1, 4, 4, 9, 4, [5])]


@pytest.mark.parametrize("batch, hq, hkv, rows, dim, lens", ORDER_CASES, ids=str)
def test_references_keep_their_order_of_operations(vx, batch, hq, hkv, rows, dim, lens):
    rng = np.random.default_rng(rows)
    # Moderate scores spread the weights over many keys; the values span six decades.
    q, k, v = rand(rng, batch, hq, dim), rand(rng, batch, hkv, rows, dim), spread(rng, batch, hkv, rows, dim)
    g = hq // hkv
    want = np.array([[ordered_rows(q[b, h], k[b, h // g, :(rows if lens is None else lens[b])],
                                   v[b, h // g, :(rows if lens is None else lens[b])])
                      for h in range(hq)] for b in range(batch)])
    same_bits(vx.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, rows, dim), want)
    page = 3
    tbl_width = -(-rows // page)
    k_pool, table, nb = to_pool(k, page, tbl_width, np.random.default_rng(1))
    v_pool, _, _ = to_pool(v, page, tbl_width, np.random.default_rng(1))
    # The pool's capacity passes rows: its lengths are always given.
    paged_lens = [rows] * batch if lens is None else lens
    same_bits(vx.attention_decode_paged_cpu(q, k_pool, v_pool, table, paged_lens, batch, hq, hkv,
                                            page, tbl_width, nb, dim), want)
    pq = rand(rng, batch, hq, rows, dim)
    for causal in (False, True):
        want = np.array([[[ordered_rows(pq[b, h, i], k[b, h // g, :(i + 1 if causal else rows)],
                                        v[b, h // g, :(i + 1 if causal else rows)])
                           for i in range(rows)] for h in range(hq)] for b in range(batch)])
        same_bits(vx.attention_prefill_cpu(pq, k, v, batch, hq, hkv, rows, dim, causal), want)


@pytest.mark.parametrize("dtype", [np.float16, BF16], ids=["float16", "bfloat16"])
def test_16_bit_caches_give_the_results_of_their_float32_conversion(vx, dtype):
    """A 16-bit cache is read in place: every bit pattern as a value (one valid row gives
    the value row itself) and as a key, and the three references against the converted cache,
    also with one cache 16-bit and the other float32, and with a non-contiguous cache."""
    every = np.arange(1 << 16, dtype=np.uint16).view(dtype)
    dim = 512
    heads = every.size // dim
    v = every.reshape(1, heads, 1, dim)
    k = np.ones((1, heads, 1, dim), dtype)
    q = np.zeros((1, heads, dim), F32)
    same_bits(vx.attention_decode_cpu(q, k, v, None, 1, heads, heads, 1, dim),
              vx.attention_decode_cpu(q, k.astype(F32), v.astype(F32), None, 1, heads, heads, 1, dim))
    keys = every.reshape(1, 1, -1, 4)
    ones = np.ones_like(keys)
    for d in range(4):
        onehot = np.eye(4, dtype=F32)[d].reshape(1, 1, 4)
        np.testing.assert_array_equal(
            vx.attention_decode_cpu(onehot, keys, ones, None, 1, 1, 1, keys.shape[2], 4),
            vx.attention_decode_cpu(onehot, keys.astype(F32), ones.astype(F32), None, 1, 1, 1,
                                    keys.shape[2], 4))
    rng = np.random.default_rng(8)
    batch, hq, hkv, rows, dim, page = 2, 12, 2, 21, 12, 4
    q = rand(rng, batch, hq, dim)
    k16, v16 = (rand(rng, batch, hkv, rows, dim) * 4).astype(dtype), rand(rng, batch, hkv, rows, dim).astype(dtype)
    k32, v32 = k16.astype(F32), v16.astype(F32)
    lens = np.array([rows, 6], np.int32)
    want = vx.attention_decode_cpu(q, k32, v32, lens, batch, hq, hkv, rows, dim)
    for kk, vv in [(k16, v16), (k32, v16), (np.asfortranarray(k16), v16)]:
        same_bits(vx.attention_decode_cpu(q, kk, vv, lens, batch, hq, hkv, rows, dim), want)
    tbl_width = -(-rows // page)
    k_pool, table, nb = to_pool(k32, page, tbl_width, np.random.default_rng(2))
    v_pool, _, _ = to_pool(v32, page, tbl_width, np.random.default_rng(2))
    same_bits(vx.attention_decode_paged_cpu(q, k_pool.astype(dtype), v_pool.astype(dtype), table, lens,
                                            batch, hq, hkv, page, tbl_width, nb, dim),
              vx.attention_decode_paged_cpu(q, k_pool.astype(dtype).astype(F32), v_pool.astype(dtype).astype(F32),
                                            table, lens, batch, hq, hkv, page, tbl_width, nb, dim))
    pq = rand(rng, batch, hq, rows, dim)
    for causal in (False, True):
        same_bits(vx.attention_prefill_cpu(pq, k16, v16, batch, hq, hkv, rows, dim, causal),
                  vx.attention_prefill_cpu(pq, k32, v32, batch, hq, hkv, rows, dim, causal))


# ---- check order and texts, one table per function -------------------------------------------


def decode_args(**over):
    a = dict(q=np.zeros(8), k=np.zeros(16), v=np.zeros(16), lens=None, batch=1, hq=2, hkv=1,
             t_seq=4, dim=4)
    a.update(over)
    return a


@pytest.mark.parametrize("over, match", [
    (dict(q=np.zeros(9)), SIZE),
    (dict(v=np.zeros(15), lens=[1, 2]), SIZE),
    (dict(lens=[1, 2], hkv=0, k=np.zeros(0), v=np.zeros(0)), LENS_COUNT),
    (dict(hq=0, q=np.zeros(0)), SHAPES),
    (dict(batch=-1, hq=-2, hkv=-1), SHAPES),
    (dict(hkv=0, k=np.zeros(0), v=np.zeros(0)), SHAPES),
    (dict(t_seq=-4, k=np.zeros(0), v=np.zeros(0), batch=0, q=np.zeros(0), lens=[]), SHAPES),
    (dict(dim=0, q=np.zeros(0), k=np.zeros(0), v=np.zeros(0)), SHAPES),
    (dict(hkv=2, k=np.zeros(32), v=np.zeros(32), hq=3, q=np.zeros(12)), GROUPS),
    (dict(dim=6, q=np.zeros(12), k=np.zeros(24), v=np.zeros(24)), DIM),
    (dict(dim=516, q=np.zeros(1032), k=np.zeros(2064), v=np.zeros(2064)), DIM),
    (dict(lens=[5]), LENS_ROWS),
    (dict(lens=[-1]), LENS_ROWS),
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_decode_cpu_checks(vx, over, match):
    with pytest.raises(ValueError, match=exact(match)):
        vx.attention_decode_cpu(**decode_args(**over))


@pytest.mark.parametrize("over, shape", [
    (dict(batch=0, q=np.zeros(0), k=np.zeros(0), v=np.zeros(0), lens=[]), (0, 2, 4)),
    (dict(dim=512, q=np.zeros(1024), k=np.zeros(2048), v=np.zeros(2048)), (1, 2, 512)),
    (dict(t_seq=0, k=np.zeros(0), v=np.zeros(0)), (1, 2, 4)),
    (dict(lens=[4]), (1, 2, 4)),
])
def test_decode_cpu_accepts_edges(vx, over, shape):
    out = vx.attention_decode_cpu(**decode_args(**over))
    assert out.shape == shape and (out == 0).all()


def paged_args(**over):
    a = dict(q=np.zeros(8), k_pool=np.zeros(32), v_pool=np.zeros(32), table=np.zeros(2, np.int32),
             lens=None, batch=1, hq=2, hkv=1, page=4, tbl_width=2, num_blocks=2, dim=4)
    a.update(over)
    return a


@pytest.mark.parametrize("over, match", [
    (dict(lens=[1, 2], page=0), LENS_COUNT),
    (dict(hkv=0, k_pool=np.zeros(0), v_pool=np.zeros(0)), SHAPES),  # not a division by zero
    (dict(page=-1, q=np.zeros(0)), SHAPES),
    (dict(hq=3, hkv=2, page=0), GROUPS),
    (dict(page=-2, tbl_width=-3, q=np.zeros(0)), PAGE),
    (dict(page=0, q=np.zeros(0)), PAGE),
    (dict(q=np.zeros(7), table=np.zeros(1, np.int32)), SIZE),
    (dict(v_pool=np.zeros(31), table=np.zeros(1, np.int32)), SIZE),
    (dict(table=np.zeros(1, np.int32), lens=[9]), TABLE),
    (dict(lens=[9], table=[[0, 5]]), LENS_PAGED),
    (dict(table=[[0, 2]]), BLOCK_IDS),
    (dict(table=[[0, -1]]), BLOCK_IDS),
    (dict(lens=[5], table=[[1, 2]]), BLOCK_IDS),
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_decode_paged_cpu_checks(vx, over, match):
    with pytest.raises(ValueError, match=exact(match)):
        vx.attention_decode_paged_cpu(**paged_args(**over))


@pytest.mark.parametrize("over", [
    dict(q=np.zeros(9), k_pool=np.zeros(40), table=np.zeros(3, np.int32)),  # extra elements ignored
    dict(lens=[4], table=[[1, -1]]),
    dict(lens=[0], table=[[-7, 99]]),
    dict(lens=[8]),
], ids=str)
def test_decode_paged_cpu_accepts(vx, over):
    assert vx.attention_decode_paged_cpu(**paged_args(**over)).shape == (1, 2, 4)


def prefill_args(**over):
    a = dict(q=np.zeros(24), k=np.zeros(12), v=np.zeros(12), batch=1, hq=2, hkv=1, seq=3, dim=4,
             causal=False)
    a.update(over)
    return a


@pytest.mark.parametrize("over, match", [
    (dict(q=np.zeros(25)), SIZE),
    (dict(k=np.zeros(11), hkv=0), SIZE),
    (dict(hkv=0, k=np.zeros(0), v=np.zeros(0)), SHAPES),
    (dict(hq=3, hkv=2, q=np.zeros(36), k=np.zeros(24), v=np.zeros(24)), GROUPS),
    (dict(dim=2, q=np.zeros(12), k=np.zeros(6), v=np.zeros(6)), DIM),
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_prefill_cpu_checks(vx, over, match):
    with pytest.raises(ValueError, match=exact(match)):
        vx.attention_prefill_cpu(**prefill_args(**over))


# ---- appends: a numpy model on raw bits ------------------------------------------------------

# Raw bit patterns of each element type: random words hold NaNs with payloads, infinities,
# subnormals and both zeros, which a copy through floating-point registers could alter.
DTYPES = {"float32": (F32, np.uint32), "float16": (np.float16, np.uint16), "bfloat16": (BF16, np.uint16)}


def raw(rng, dtype, *shape) -> np.ndarray:
    t, word = DTYPES[dtype]
    bits = rng.integers(0, np.iinfo(word).max + 1, size=shape, dtype=np.uint64).astype(word)
    flat = bits.reshape(-1)
    if flat.size >= 4:  # make sure the awkward values are there
        if word == np.uint32:
            flat[:4] = [0x80000000, 0x7FA00001, 0xFFC12345, 0x00000001]
        else:
            flat[:4] = [0x8000, 0x7C01, 0xFF81, 0x0001]
    return bits.view(t)


def model_append(k_new, lens, cache):
    """cache [batch, hkv, rows, dim] with row lens[b] of every head set from k_new [batch, hkv, dim]."""
    out = cache.copy()
    for b, pos in enumerate(lens):
        out[b, :, pos] = k_new[b]
    return out


def model_append_paged(k_new, table, lens, pool, page):
    out = pool.copy()
    for b, pos in enumerate(lens):
        out[table[b, pos // page], :, pos % page] = k_new[b]
    return out


def same_bits(got, want):
    assert got.dtype == want.dtype and got.shape == want.shape
    word = np.uint32 if got.dtype.itemsize == 4 else np.uint16
    np.testing.assert_array_equal(got.view(word), want.view(word))


@pytest.fixture
def contiguous_case():
    """batch 3, hkv 2, 5 rows, dim 8; the last sequence appends into its last row."""
    def make(dtype="float32", batch=3, hkv=2, t_rows=5, dim=8):
        rng = np.random.default_rng(dim)
        k_new, v_new = raw(rng, dtype, batch, hkv, dim), raw(rng, dtype, batch, hkv, dim)
        k_cache, v_cache = raw(rng, dtype, batch, hkv, t_rows, dim), raw(rng, dtype, batch, hkv, t_rows, dim)
        lens = (np.arange(batch) * 2 + t_rows - 1) % t_rows
        lens[-1] = t_rows - 1
        return k_new, v_new, lens.astype(np.int32), k_cache, v_cache
    return make


@pytest.fixture
def paged_case():
    """batch 2, hkv 2, page 4, tbl_width 3, 7 blocks; tables name blocks out of order, the
    entries past each sequence's append block hold -1."""
    def make(dtype="float32", hkv=2, dim=8):
        rng = np.random.default_rng(dim + 1)
        k_new, v_new = raw(rng, dtype, 2, hkv, dim), raw(rng, dtype, 2, hkv, dim)
        k_pool, v_pool = raw(rng, dtype, 7, hkv, 4, dim), raw(rng, dtype, 7, hkv, 4, dim)
        table = np.array([[5, 2, -1], [0, 6, 3]], np.int32)
        lens = np.array([7, 8], np.int32)  # offset 3 of table[0][1], offset 0 of table[1][2]
        return k_new, v_new, table, lens, k_pool, v_pool
    return make


@pytest.mark.parametrize("form", ["cpu", "staged"])
def test_append_float32_bit_for_bit(vx, runtime, form, contiguous_case, paged_case):
    if form == "staged" and runtime is None:
        pytest.skip("no CUDA device")
    k_new, v_new, lens, k_cache, v_cache = contiguous_case()
    want_k, want_v = model_append(k_new, lens, k_cache), model_append(v_new, lens, v_cache)
    lens_before = lens.copy()
    fn = vx.kv_append_cpu if form == "cpu" else vx.kv_append
    assert fn(k_new, v_new, lens, k_cache, v_cache, 3, 2, 8, 5) is None
    same_bits(k_cache, want_k)
    same_bits(v_cache, want_v)
    np.testing.assert_array_equal(lens, lens_before)

    k_new, v_new, table, lens, k_pool, v_pool = paged_case()
    want_k = model_append_paged(k_new, table, lens, k_pool, 4)
    want_v = model_append_paged(v_new, table, lens, v_pool, 4)
    fn = vx.kv_append_paged_cpu if form == "cpu" else vx.kv_append_paged
    assert fn(k_new, v_new, table, lens, k_pool, v_pool, 2, 2, 8, 4, 3, 7) is None
    same_bits(k_pool, want_k)
    same_bits(v_pool, want_v)


LAUNCH_SUFFIX = {"float32": "", "bfloat16": "_bf16", "float16": "_fp16"}


@pytest.mark.parametrize("dtype", list(DTYPES))
@pytest.mark.parametrize("hkv, dim", [(2, 8), (8, 128), (8, 132), (3, 4)])
def test_append_launch_bit_for_bit(vx, dev, buffers, dtype, hkv, dim, contiguous_case, paged_case):
    suffix = LAUNCH_SUFFIX[dtype]
    k_new, v_new, lens, k_cache, v_cache = contiguous_case(dtype, batch=3, hkv=hkv, t_rows=5, dim=dim)
    d = [buffers(a) for a in (k_new, v_new, lens, k_cache, v_cache)]
    getattr(vx, "kv_append_launch" + suffix)(*d, 3, hkv, dim, 5)
    dev.synchronize()
    same_bits(dev.d2h(d[3], k_cache.shape, k_cache.dtype), model_append(k_new, lens, k_cache))
    same_bits(dev.d2h(d[4], v_cache.shape, v_cache.dtype), model_append(v_new, lens, v_cache))
    np.testing.assert_array_equal(dev.d2h(d[2], lens.shape, np.int32), lens)

    k_new, v_new, table, lens, k_pool, v_pool = paged_case(dtype, hkv=hkv, dim=dim)
    d = [buffers(a) for a in (k_new, v_new, table, lens, k_pool, v_pool)]
    getattr(vx, "kv_append_paged_launch" + suffix)(*d, 2, hkv, dim, 4, 3)
    dev.synchronize()
    same_bits(dev.d2h(d[4], k_pool.shape, k_pool.dtype), model_append_paged(k_new, table, lens, k_pool, 4))
    same_bits(dev.d2h(d[5], v_pool.shape, v_pool.dtype), model_append_paged(v_new, table, lens, v_pool, 4))


@pytest.mark.parametrize("hkv, dim, grid_y", [(8, 128, 1), (8, 132, 2), (1, 4, 1), (64, 128, 8)])
def test_append_launch_is_one_kernel_on_the_callers_stream(vx, sim, buffers, stream, hkv, dim, grid_y):
    """One launch of (batch, ceil(hkv*dim/4 / 256)) blocks; no allocation, copy or host wait."""
    batch, t_rows = 2, 3
    k = buffers(nbytes=batch * hkv * t_rows * dim * 4)
    v = buffers(nbytes=batch * hkv * t_rows * dim * 4)
    new = buffers(np.ones(batch * hkv * dim, F32))
    lens = buffers(np.array([0, 2], np.int32))
    table = buffers(np.array([0, 1], np.int32))
    sim.reset_counters()
    vx.kv_append_launch(new, new, lens, k, v, batch, hkv, dim, t_rows, stream)
    vx.kv_append_paged_launch(new, new, table, lens, k, v, batch, hkv, dim, t_rows, 1, stream)
    c = sim.counters()
    assert [(e["name"], e["grid"], e["block"], e["smem"]) for e in c["launch_log"]] == \
        [("kv_append_kernel", [batch, grid_y, 1], [256, 1, 1], 0)] * 2
    assert (c["allocs"], c["host_syncs"], c["memcpy_async"]) == (0, 0, 0)


def test_append_launch_records_into_a_graph(vx, dev, buffers, stream):
    """Nothing comes back to the host, so the append can be captured and replayed; the replay
    reads lens from device memory at run time."""
    dim, t_rows = 4, 4
    k = buffers(np.zeros(t_rows * dim, F32))
    v = buffers(np.zeros(t_rows * dim, F32))
    new = buffers(np.arange(1, dim + 1, dtype=F32))
    lens = buffers(np.array([0], np.int32))
    dev.begin_capture(stream)
    vx.kv_append_launch(new, new, lens, k, v, 1, 1, dim, t_rows, stream)
    graph = dev.end_capture(stream)
    exe = dev.graph_instantiate(graph)
    try:
        for pos in (2, 1):
            dev.h2d(lens, np.array([pos], np.int32))
            dev.graph_launch(exe, stream)
            dev.stream_synchronize(stream)
        got = dev.d2h(k, (t_rows, dim))
        np.testing.assert_array_equal(got[[1, 2]], [[1, 2, 3, 4]] * 2)
        assert (got[[0, 3]] == 0).all()
    finally:
        dev.graph_exec_destroy(exe)
        dev.graph_destroy(graph)


# ---- host-entry checks of the launch forms ---------------------------------------------------


@pytest.mark.parametrize("paged", [False, True])
@pytest.mark.parametrize("suffix", list(LAUNCH_SUFFIX.values()))
def test_launch_with_nothing_to_do_or_a_bad_dim_makes_no_cuda_call(vx, paged, suffix):
    """Runs on every build: these return or raise before the runtime is touched."""
    if paged:
        fn = getattr(vx, "kv_append_paged_launch" + suffix)
        call = lambda batch, dim, page=4: fn(0, 0, 0, 0, 0, 0, batch, 1, dim, page, 1)
    else:
        fn = getattr(vx, "kv_append_launch" + suffix)
        call = lambda batch, dim, page=4: fn(0, 0, 0, 0, 0, batch, 1, dim, 4)
    assert call(0, 3, page=0) is None
    assert call(-5, -3) is None
    with pytest.raises(ValueError, match=exact(APPEND_DIM)):
        call(1, 3, page=0)
    with pytest.raises(ValueError, match=exact(APPEND_DIM)):
        call(1, -6)
    if paged:
        with pytest.raises(ValueError, match=exact(PAGE)):
            call(1, 4, page=0)


@pytest.mark.parametrize("hkv, dim", [(0, 4), (1, 0), (1, -4), (-3, 8), (70000, 1024)])
@pytest.mark.parametrize("paged", [False, True])
def test_launch_with_an_empty_grid_fails_in_the_launch_check(vx, dev, hkv, dim, paged):
    name = "kv append paged kernel launch" if paged else "kv append kernel launch"
    with pytest.raises(RuntimeError, match=f"^{name}: invalid configuration argument$"):
        if paged:
            vx.kv_append_paged_launch(16, 16, 16, 16, 16, 16, 1, hkv, dim, 4, 1)
        else:
            vx.kv_append_launch(16, 16, 16, 16, 16, 1, hkv, dim, 4)


def test_launch_address_overflow_comes_before_any_check(vx):
    with pytest.raises(OverflowError):
        vx.kv_append_launch(0, 0, -1, 0, 0, 1, 1, 3, 4)
    with pytest.raises(OverflowError):
        vx.kv_append_paged_launch_bf16(0, 0, 0, 0, 0, 2**64, 1, 1, 3, 0, 1)


# ---- append checks: CPU and staged, contiguous and paged -------------------------------------


def append_args(**over):
    a = dict(k_new=np.zeros(8, F32), v_new=np.zeros(8, F32), lens=np.array([0, 2], np.int32),
             k_cache=np.zeros(24, F32), v_cache=np.zeros(24, F32), batch=2, hkv=1, dim=4, t_rows=3)
    a.update(over)
    return a


# Cases both layers refuse with the same text. A negative hkv, dim or t_rows whose product
# still matches the arrays must not get through to address rows before the caches.
APPEND_COMMON = [
    (dict(k_cache=np.zeros(23, F32)), APPEND_SIZE),
    (dict(lens=np.array([0], np.int32)), APPEND_SIZE),
    (dict(hkv=-1, dim=-4), APPEND_SIZE),
    (dict(hkv=-1, t_rows=-3), APPEND_SIZE),
    (dict(lens=np.array([0, 3], np.int32)), APPEND_ROWS),
    (dict(lens=np.array([-1, 0], np.int32)), APPEND_ROWS),
]


@pytest.mark.parametrize("over, match", APPEND_COMMON + [
    (dict(dim=6, k_cache=np.zeros(0, F32)), APPEND_DIM),   # the reference tests dim first
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_append_cpu_checks(vx, over, match):
    a = append_args(**over)
    before = a["k_cache"].copy(), a["v_cache"].copy()
    with pytest.raises(ValueError, match=exact(match)):
        vx.kv_append_cpu(**a)
    np.testing.assert_array_equal(a["k_cache"], before[0])
    np.testing.assert_array_equal(a["v_cache"], before[1])


@pytest.mark.parametrize("over, match", APPEND_COMMON + [
    (dict(k_new=np.zeros(9, F32)), APPEND_SIZE),  # exact counts
    (dict(v_cache=np.zeros(25, F32)), APPEND_SIZE),
    (dict(dim=6, k_new=np.zeros(12, F32), v_new=np.zeros(12, F32), k_cache=np.zeros(36, F32),
          v_cache=np.zeros(36, F32)), APPEND_DIM),  # left to the host entry
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_append_staged_checks(vx, dev, over, match):
    a = append_args(**over)
    before = a["k_cache"].copy(), a["v_cache"].copy()
    with pytest.raises(ValueError, match=exact(match)):
        vx.kv_append(**a)
    np.testing.assert_array_equal(a["k_cache"], before[0])
    np.testing.assert_array_equal(a["v_cache"], before[1])


def paged_append_args(**over):
    a = dict(k_new=np.zeros(8, F32), v_new=np.zeros(8, F32), table=np.array([[0, 1], [2, -1]], np.int32),
             lens=np.array([5, 1], np.int32), k_pool=np.zeros(48, F32), v_pool=np.zeros(48, F32),
             batch=2, hkv=1, dim=4, page=4, tbl_width=2, num_blocks=3)
    a.update(over)
    return a


PAGED_COMMON = [
    (dict(v_pool=np.zeros(47, F32)), APPEND_SIZE),
    (dict(table=np.zeros(3, np.int32)), APPEND_SIZE),
    (dict(hkv=-1, dim=-4), APPEND_SIZE),
    (dict(lens=np.array([8, 0], np.int32)), APPEND_PAGED),
    (dict(lens=np.array([0, -1], np.int32)), APPEND_PAGED),
    (dict(lens=np.array([0, 4], np.int32)), BLOCK_IDS),
    (dict(table=np.array([[0, 3], [2, -1]], np.int32)), BLOCK_IDS),
]


@pytest.mark.parametrize("over, match", PAGED_COMMON + [
    (dict(dim=6, page=0), APPEND_DIM),
    (dict(page=0, k_pool=np.zeros(0, F32)), PAGE),
    (dict(page=-4, num_blocks=-3), PAGE),
    (dict(tbl_width=-2, table=np.zeros(8, np.int32)), APPEND_SIZE),
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_append_paged_cpu_checks(vx, over, match):
    a = paged_append_args(**over)
    before = a["k_pool"].copy(), a["v_pool"].copy()
    with pytest.raises(ValueError, match=exact(match)):
        vx.kv_append_paged_cpu(**a)
    np.testing.assert_array_equal(a["k_pool"], before[0])
    np.testing.assert_array_equal(a["v_pool"], before[1])


@pytest.mark.parametrize("over, match", PAGED_COMMON + [
    (dict(page=0, k_pool=np.zeros(0, F32), v_pool=np.zeros(0, F32)), PAGE),
    (dict(page=-4, num_blocks=-3), APPEND_SIZE),
    (dict(k_new=np.zeros(4, F32), v_new=np.zeros(4, F32), table=np.zeros(1024, np.int32),
          lens=np.array([0], np.int32), k_pool=np.zeros(0, F32), v_pool=np.zeros(0, F32), batch=1,
          page=1 << 21, tbl_width=1 << 10, num_blocks=0), CAPACITY),
    (dict(k_new=np.zeros(4, F32), v_new=np.zeros(4, F32), table=np.zeros(1 << 15, np.int32),
          lens=np.array([0], np.int32), k_pool=np.zeros(0, F32), v_pool=np.zeros(0, F32), batch=1,
          page=1 << 16, tbl_width=1 << 15, num_blocks=0), CAPACITY),
    (dict(k_pool=np.zeros(47, F32), dim=6), APPEND_SIZE),
    (dict(dim=6, k_new=np.zeros(12, F32), v_new=np.zeros(12, F32), k_pool=np.zeros(72, F32),
          v_pool=np.zeros(72, F32)), APPEND_DIM),
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_append_paged_staged_checks(vx, dev, over, match):
    a = paged_append_args(**over)
    before = a["k_pool"].copy(), a["v_pool"].copy()
    with pytest.raises(ValueError, match=exact(match)):
        vx.kv_append_paged(**a)
    np.testing.assert_array_equal(a["k_pool"], before[0])
    np.testing.assert_array_equal(a["v_pool"], before[1])


def test_paged_capacity_2_to_the_30_is_accepted_by_the_staged_form(vx, dev):
    k_new = np.arange(4, dtype=F32)
    pool = np.zeros((1, 1, 1 << 10, 4), F32)
    table = np.zeros(1 << 20, np.int32)
    vx.kv_append_paged(k_new, k_new, table, np.array([(1 << 30) - 1], np.int32), pool, pool.copy(),
                       1, 1, 4, 1 << 10, 1 << 20, 1)
    np.testing.assert_array_equal(pool[0, 0, -1], k_new)
    assert (pool[0, 0, :-1] == 0).all()


def test_cpu_append_takes_arrays_longer_than_needed(vx):
    """The CPU sizes are lower bounds: extra elements are ignored and kept."""
    a = append_args(k_new=np.ones(9, F32), v_new=np.ones(8, F32), v_cache=np.full(30, 5.0, F32))
    vx.kv_append_cpu(**a)
    np.testing.assert_array_equal(a["k_cache"].reshape(2, 3, 4)[[0, 1], [0, 2]], np.ones((2, 4)))
    np.testing.assert_array_equal(a["v_cache"][24:], np.full(6, 5.0))


def test_cpu_append_failing_late_writes_nothing_back(vx):
    """The reference has written sequence 0 into its copies when sequence 1 fails; the caller's
    caches see neither."""
    a = append_args(lens=np.array([1, 3], np.int32), k_new=np.ones(8, F32), v_new=np.ones(8, F32))
    with pytest.raises(ValueError, match=exact(APPEND_ROWS)):
        vx.kv_append_cpu(**a)
    assert (a["k_cache"] == 0).all() and (a["v_cache"] == 0).all()


@pytest.mark.parametrize("offset", [0, 10, 24], ids=["same-array", "overlapping", "adjacent"])
def test_cpu_append_into_caches_sharing_memory(vx, offset):
    """Both caches views of one buffer: it ends as writing back a whole updated copy of the key
    cache, then of the value cache, leaves it; a new key row that is a view of the key cache is
    read before anything is written."""
    rng = np.random.default_rng(offset)
    base = rand(rng, 48)
    a = append_args(k_cache=base[:24], v_cache=base[offset:offset + 24], k_new=base[4:12],
                    v_new=rand(rng, 8), lens=np.array([2, 1], np.int32))
    shape = (2, 1, 3, 4)
    k_copy = model_append(base[4:12].reshape(2, 1, 4), a["lens"], base[:24].reshape(shape))
    v_copy = model_append(a["v_new"].reshape(2, 1, 4), a["lens"], base[offset:offset + 24].reshape(shape))
    want = base.copy()
    want[:24] = k_copy.ravel()
    want[offset:offset + 24] = v_copy.ravel()
    vx.kv_append_cpu(**a)
    same_bits(base, want)


# ---- the caller's cache arrays ---------------------------------------------------------------


def caches_like(bad: str):
    good = np.zeros(24, F32)
    return {
        "float64": np.zeros(24, np.float64),
        "strided": np.zeros(48, F32)[::2],
        "fortran": np.asfortranarray(np.zeros((4, 6), F32)),
        "big-endian": np.zeros(24, ">f4"),
        "list": [0.0] * 24,
        "none": None,
    }[bad], good


CACHE_KINDS = ["float64", "strided", "fortran", "big-endian", "list", "none"]


@pytest.mark.parametrize("bad", CACHE_KINDS)
@pytest.mark.parametrize("which", ["k", "v"])
@pytest.mark.parametrize("form", ["kv_append_cpu", "kv_append", "kv_append_paged_cpu", "kv_append_paged"])
def test_a_cache_that_would_be_copied_is_refused_before_any_work(vx, runtime, form, which, bad):
    """Converting it would append into a copy and report success with the caller's cache
    unchanged; it is refused before anything is checked, allocated or written."""
    bad_cache, good = caches_like(bad)
    paged = "paged" in form
    name = ("k_pool" if paged else "k_cache") if which == "k" else ("v_pool" if paged else "v_cache")
    other = "v" if which == "k" else "k"
    a = paged_append_args() if paged else append_args()
    a[name] = bad_cache
    a[name.replace(which + "_", other + "_")] = good
    a["batch"] = 7  # a size mismatch too: the cache test comes first
    if runtime is not None and runtime.simulated:
        runtime.reset_counters()
    with pytest.raises(ValueError, match=exact(f"{name} must be a C-contiguous float32 array")):
        getattr(vx, form)(**a)
    assert (good == 0).all()
    if runtime is not None and runtime.simulated:
        c = runtime.counters()
        assert (c["allocs"], c["launches"], c["memcpy_sync"]) == (0, 0, 0)


@pytest.mark.parametrize("readonly", ["k", "v"])
@pytest.mark.parametrize("form", ["kv_append_cpu", "kv_append", "kv_append_paged_cpu", "kv_append_paged"])
def test_read_only_cache_changes_neither_cache(vx, runtime, form, readonly):
    if not form.endswith("_cpu") and runtime is None:
        pytest.skip("no CUDA device")
    paged = "paged" in form
    a = paged_append_args() if paged else append_args()
    a["k_new"] = np.ones(8, F32)
    a["v_new"] = np.full(8, 2.0, F32)
    k, v = ("k_pool", "v_pool") if paged else ("k_cache", "v_cache")
    a[readonly + k[1:]].flags.writeable = False
    # The write-back is the last step: a bad length is reported as such, and a valid call
    # is refused only after the append itself has run.
    bad_lens = np.array([0, 8], np.int32) if paged else np.array([0, 3], np.int32)
    with pytest.raises(ValueError, match=exact(APPEND_PAGED if paged else APPEND_ROWS)):
        getattr(vx, form)(**dict(a, lens=bad_lens))
    if runtime is not None and runtime.simulated:
        runtime.reset_counters()
    with pytest.raises(ValueError, match=exact(NOT_WRITEABLE)):
        getattr(vx, form)(**a)
    assert (a[k] == 0).all() and (a[v] == 0).all()
    if not form.endswith("_cpu") and runtime.simulated:
        assert runtime.counters()["kernels"] == {"kv_append_kernel": 1}


def test_staged_append_on_the_counters(vx, sim, contiguous_case):
    """Both caches up, one kernel, both caches down: the staged form is the launch form plus
    buffers, whatever the number of rows appended."""
    k_new, v_new, lens, k_cache, v_cache = contiguous_case()
    before = sim.live_bytes()
    vx.kv_append(k_new, v_new, lens, k_cache, v_cache, 3, 2, 8, 5)
    c = sim.counters()
    assert c["kernels"] == {"kv_append_kernel": 1}
    assert (c["allocs"], c["frees"], c["memcpy_h2d"], c["memcpy_d2h"], c["device_syncs"]) == (5, 5, 5, 2, 1)
    assert c["alloc_bytes"] == 2 * k_new.nbytes + lens.nbytes + 2 * k_cache.nbytes
    assert sim.live_bytes() == before


def test_staged_append_of_no_sequences_still_synchronizes(vx, sim):
    vx.kv_append(np.zeros(0, F32), np.zeros(0, F32), np.zeros(0, np.int32), np.zeros(0, F32),
                 np.zeros(0, F32), 0, 4, 3, 9)
    c = sim.counters()
    assert (c["launches"], c["allocs"], c["device_syncs"]) == (0, 0, 1)


def test_staged_append_kernel_fault_surfaces_at_the_copy_back(vx, sim):
    a = append_args()
    sim.fault_next_kernel()
    with pytest.raises(RuntimeError, match=r"^D2H copy failed: "):
        vx.kv_append(**a)
    assert (a["k_cache"] == 0).all()


def test_lens_is_not_advanced_by_the_append(vx):
    """A decode with the old lens ignores the appended row; with lens + 1 it attends to it."""
    batch, hkv, t_rows, dim = 2, 1, 4, 4
    rng = np.random.default_rng(9)
    k, v = rand(rng, batch, hkv, t_rows, dim), rand(rng, batch, hkv, t_rows, dim)
    lens = np.array([1, 3], np.int32)
    q = rand(rng, batch, 2, dim)
    old = vx.attention_decode_cpu(q, k, v, lens, batch, 2, hkv, t_rows, dim)
    k_new, v_new = rand(rng, batch, hkv, dim) * 5, rand(rng, batch, hkv, dim) * 5
    vx.kv_append_cpu(k_new, v_new, lens, k, v, batch, hkv, dim, t_rows)
    np.testing.assert_array_equal(lens, [1, 3])
    np.testing.assert_array_equal(vx.attention_decode_cpu(q, k, v, lens, batch, 2, hkv, t_rows, dim), old)
    grown = vx.attention_decode_cpu(q, k, v, lens + 1, batch, 2, hkv, t_rows, dim)
    close(grown, model_decode(q, k, v, lens + 1, batch, 2, hkv, t_rows, dim))
    assert not np.allclose(grown, old)


# ==== decode, paged decode and prefill on the device ==========================================

SPLIT_GROUPS = "paged decode supports GQA group sizes 1/2/4/8/16 (use the contiguous op for other divisors)"
PAGED_CAPTURE = ("paged decode workspace must be allocated outside a CUDA graph capture - warm the "
                 "shape up once before capturing")
PAGED_ALLOC = "paged decode workspace allocation failed"

# Per element type: the numpy type to upload, and tolerances against the float reference.
GPU_TYPES = {"float32": (F32, 1e-5, 1e-5), "float16": (np.float16, 1e-3, 1e-3),
             "bfloat16": (BF16, 1.6e-2, 1e-2)}


def split_count(batch, hkv, rows, sm):
    """The split decode's number of splits for a cache of `rows` rows."""
    if rows < 512:
        return 1
    target = (4 * sm) // max(batch * hkv, 1)
    if target <= 1:
        return 1
    per = max(-(-rows // target), 256)
    return min(-(-rows // per), 32)


def kernels_run(sim) -> list[str]:
    return [e["name"] for e in sim.counters()["launch_log"]]


def grid_of(sim, name) -> int:
    (entry,) = [e for e in sim.counters()["launch_log"] if e["name"] == name]
    return entry["grid"][0]


def gpu_close(got, want, dtype="float32"):
    _, rtol, atol = GPU_TYPES[dtype]
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol)


def decode_inputs(batch, hq, hkv, t_seq, dim, seed=0):
    rng = np.random.default_rng(seed)
    return rand(rng, batch, hq, dim), rand(rng, batch, hkv, t_seq, dim), rand(rng, batch, hkv, t_seq, dim)


SINGLE, SPLIT = ["attn_decode_kernel"], ["attn_split_kernel", "attn_reduce_kernel"]

# (batch, hq, hkv, t_seq, dim, lens, kernels): every group size on the split path, lengths 0
# and 1 and lengths that leave later splits empty; G = 3 and short caches take the single pass.
DECODE_GPU_CASES = [
    (2, 4, 2, 7, 8, [7, 0], SINGLE),
    (3, 6, 2, 600, 12, [1, 0, 600], SINGLE),
    (1, 2, 1, 3, 512, None, SINGLE),
    (1, 2, 2, 512, 8, None, SPLIT),
    (1, 4, 2, 700, 16, [700], SPLIT),
    (2, 8, 2, 520, 4, [0, 300], SPLIT),
    (1, 8, 1, 1030, 36, [1], SPLIT),
    (1, 16, 1, 600, 132, [599], SPLIT),
    (1, 8, 1, 520, 512, [517], SPLIT),
    (1, 16, 1, 520, 512, [517], SPLIT),
]


@pytest.mark.parametrize("case", DECODE_GPU_CASES, ids=str)
def test_decode_on_the_device_matches_the_reference(vx, sim, case):
    batch, hq, hkv, t_seq, dim, lens, kernels = case
    q, k, v = decode_inputs(batch, hq, hkv, t_seq, dim, seed=t_seq + dim)
    got = vx.attention_decode(q, k, v, lens, batch, hq, hkv, t_seq, dim)
    assert kernels_run(sim) == kernels
    gpu_close(got, vx.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim))
    if lens is not None:
        assert not got[np.array(lens) == 0].any()
    if kernels == SPLIT:
        nsplit = split_count(batch, hkv, t_seq, sim.sm_count())
        assert nsplit > 1
        assert grid_of(sim, "attn_split_kernel") == nsplit * batch * hkv
        assert grid_of(sim, "attn_reduce_kernel") == batch * hq


def test_reduce_reads_whole_sectors_and_zeroes_a_row_of_no_keys(vx, sim, buffers):
    """dim 132 is 33 chunks: the zero row of a sequence without keys takes thread 32, in the
    second warp, for its last chunk. The split states come one request per warp rather than two
    one-word broadcasts per split, so the reduce's loads use 80% of the sectors they move."""
    batch, hq, hkv, t_seq, dim = 2, 2, 1, 520, 132
    q, k, v = decode_inputs(batch, hq, hkv, t_seq, dim, seed=5)
    lens = np.array([0, 517], np.int32)
    d = [buffers(a) for a in (q, k, v, lens)]
    out = buffers(nbytes=q.nbytes)  # fresh device memory reads as NaN until written
    sim.set_metrics(True)
    vx.attention_decode_launch(*d, out, batch, hq, hkv, t_seq, dim)
    sim.synchronize()
    metrics = sim.metrics() if sim.memcheck() else None  # the metrics come from checked accesses
    sim.set_metrics(False)
    assert kernels_run(sim) == SPLIT
    got = sim.d2h(out, q.shape)
    assert not got[0].any()
    gpu_close(got, vx.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim))
    if metrics is not None:
        reduce = metrics["attn_reduce_kernel"]
        assert reduce["load_used"] >= 0.8 * 32 * reduce["load_sectors"]


@pytest.mark.parametrize("batch, hkv, t_seq", [(1, 8, 4096), (1, 1, 100000), (64, 8, 4096),
                                               (4, 8, 2048), (1, 1, 511), (1, 1, 512)], ids=str)
def test_split_count_follows_the_multiprocessor_count(vx, sim, buffers, batch, hkv, t_seq):
    """Lengths of 0 keep the kernels cheap; the split count depends on the cache size only."""
    dim, hq = 4, hkv
    q = buffers(np.zeros(batch * hq * dim, np.float32))  # read though no key is
    k = buffers(nbytes=batch * hkv * t_seq * dim * 4)
    lens, out = buffers(np.zeros(batch, np.int32)), buffers(nbytes=batch * hq * dim * 4)
    vx.attention_decode_launch(q, k, k, lens, out, batch, hq, hkv, t_seq, dim)
    nsplit = split_count(batch, hkv, t_seq, sim.sm_count())
    if nsplit == 1:
        assert kernels_run(sim) == SINGLE
    else:
        assert grid_of(sim, "attn_split_kernel") == nsplit * batch * hkv
    np.testing.assert_array_equal(sim.d2h(out, (batch, hq, dim)), 0)


def test_split_counts_at_28_multiprocessors(variant):
    """A process of its own, so the count the module fixes on first use is the one set here."""
    import os
    import subprocess
    import sys
    code = """
import sys; sys.path[:0] = [sys.argv[1], sys.argv[2]]
import numpy as np, vxdev, _vardomix as vx
dev = vxdev.open_device("sim")
for batch, hkv, t_seq in [(4, 8, 2048), (1, 1, 100000), (2, 1, 4096)]:
    q, k = dev.upload(np.zeros(batch * hkv * 4, np.float32)), dev.malloc(batch * hkv * t_seq * 16)
    lens, out = dev.upload(np.zeros(batch, np.int32)), dev.malloc(batch * hkv * 16)
    dev.reset_counters()
    vx.attention_decode_launch(q, k, k, lens, out, batch, hkv, hkv, t_seq, 4)
    log = dev.counters()["launch_log"]
    print(log[0]["grid"][0] // (batch * hkv) if log[0]["name"] == "attn_split_kernel" else 1)
"""
    if variant != "sim":
        pytest.skip("needs the simulator")
    from pathlib import Path
    here = Path(__file__).resolve().parent
    env = dict(os.environ, VXSIM_SM_COUNT="28")
    run = subprocess.run([sys.executable, "-c", code, str(here), str(BUILD_DIR)],
                         env=env, capture_output=True, text=True, timeout=vxdev.HANG_SECONDS)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [str(split_count(4, 8, 2048, 28)), str(split_count(1, 1, 100000, 28)),
                                  str(split_count(2, 1, 4096, 28))] == ["3", "32", "16"]


@pytest.mark.parametrize("skip", [0, 1], ids=["first-half-fails", "second-half-fails"])
def test_failed_workspace_allocation_falls_back_to_the_single_pass(vx, sim, buffers, skip):
    """Nothing is kept from a failed allocation (the half that succeeded is freed), so the next
    call of the shape allocates again and takes the split path."""
    batch, hq, hkv, t_seq, dim = 1, 4, 1, 777, 20 + 4 * skip
    q, k, v = decode_inputs(batch, hq, hkv, t_seq, dim, seed=skip)
    want = vx.attention_decode_cpu(q, k, v, None, batch, hq, hkv, t_seq, dim)
    dq, dk, dv, out = buffers(q), buffers(k), buffers(v), buffers(nbytes=q.nbytes)
    live = sim.live_bytes()
    sim.reset_counters()
    sim.fail_allocs_after(skip, 1)
    vx.attention_decode_launch(dq, dk, dv, None, out, batch, hq, hkv, t_seq, dim)
    assert kernels_run(sim) == SINGLE and sim.live_bytes() == live
    single = sim.d2h(out, q.shape)
    gpu_close(single, want)

    sim.reset_counters()
    vx.attention_decode_launch(dq, dk, dv, None, out, batch, hq, hkv, t_seq, dim)
    assert kernels_run(sim) == SPLIT and sim.counters()["allocs"] == 2
    gpu_close(sim.d2h(out, q.shape), want)
    np.testing.assert_allclose(sim.d2h(out, q.shape), single, rtol=1e-5, atol=1e-6)

    sim.reset_counters()
    vx.attention_decode_launch(dq, dk, dv, None, out, batch, hq, hkv, t_seq, dim)
    c = sim.counters()
    assert c["allocs"] == 0 and c["host_syncs"] == 0 and c["launches"] == 2


def capture(dev, stream, fn):
    """Records fn() on `stream` and returns the instantiated graph."""
    dev.begin_capture(stream)
    try:
        fn()
    finally:
        graph = dev.end_capture(stream)
    exec_ = dev.graph_instantiate(graph)
    dev.graph_destroy(graph)
    return exec_


def test_capture_records_the_single_pass_until_the_shape_is_warm(vx, sim, buffers, stream):
    batch, hq, hkv, t_seq, dim = 1, 8, 2, 640, 44
    q, k, v = decode_inputs(batch, hq, hkv, t_seq, dim, seed=5)
    want = vx.attention_decode_cpu(q, k, v, [600], batch, hq, hkv, t_seq, dim)
    dq, dk, dv, lens = buffers(q), buffers(k), buffers(v), buffers(np.array([600], np.int32))
    out = buffers(nbytes=q.nbytes)
    call = lambda s: vx.attention_decode_launch(dq, dk, dv, lens, out, batch, hq, hkv, t_seq, dim, s)
    for warm, kernels in [(False, SINGLE), (True, SPLIT)]:
        if warm:
            call(0)
            sim.synchronize()
        sim.memset(out, 0, q.nbytes)
        sim.reset_counters()
        exec_ = capture(sim, stream, lambda: call(stream))
        assert kernels_run(sim) == kernels and sim.counters()["allocs"] == 0
        sim.graph_launch(exec_, stream)
        sim.stream_synchronize(stream)
        sim.graph_exec_destroy(exec_)
        gpu_close(sim.d2h(out, q.shape), want)


# ---- paged decode ------------------------------------------------------------------------

# (batch, hq, hkv, page, tbl_width, lens): every group size; lengths 0, 1, page - 1, page and
# a full table; capacities past 512 rows split, the lengths leaving some splits empty.
PAGED_GPU_CASES = [
    (2, 2, 2, 4, 3, [0, 1]),
    (2, 4, 2, 4, 3, [3, 4]),
    (2, 8, 2, 4, 3, None),
    (1, 8, 1, 16, 40, [640]),
    (2, 16, 1, 16, 33, [15, 528]),
    (1, 4, 4, 32, 20, [33]),
    (1, 8, 8, 16, 64, [1000]),  # four splits of 256 rows for 8 kv heads; the last one partly used
]


def paged_inputs(batch, hq, hkv, page, tbl_width, dim, seed=0):
    rng = np.random.default_rng(seed)
    rows = page * tbl_width
    q, k, v = rand(rng, batch, hq, dim), rand(rng, batch, hkv, rows, dim), rand(rng, batch, hkv, rows, dim)
    k_pool, table, num_blocks = to_pool(k, page, tbl_width, np.random.default_rng(seed + 1))
    v_pool, _, _ = to_pool(v, page, tbl_width, np.random.default_rng(seed + 1))
    return q, k, v, k_pool, v_pool, table, num_blocks


@pytest.mark.parametrize("case", PAGED_GPU_CASES, ids=str)
def test_paged_decode_on_the_device_matches_the_reference(vx, sim, case):
    batch, hq, hkv, page, tbl_width, lens = case
    dim = 8
    q, k, v, k_pool, v_pool, table, nb = paged_inputs(batch, hq, hkv, page, tbl_width, dim, seed=page + hq)
    got = vx.attention_decode_paged(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width, nb, dim)
    assert kernels_run(sim) == ["attn_split_paged_kernel", "attn_reduce_kernel"]
    nsplit = split_count(batch, hkv, page * tbl_width, sim.sm_count())
    assert grid_of(sim, "attn_split_paged_kernel") == nsplit * batch * hkv
    gpu_close(got, vx.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, page * tbl_width, dim))
    gpu_close(got, vx.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page,
                                                 tbl_width, nb, dim))


def test_paged_launch_reads_only_the_table_entries_a_length_reaches(vx, dev, buffers):
    """Entries past ceil(L / page) hold -1: the staged form refuses the table, the launch form
    and the CPU form read around them."""
    batch, hq, hkv, page, tbl_width, dim = 2, 4, 2, 4, 6, 8
    lens = np.array([5, 0], np.int32)
    q, k, v, k_pool, v_pool, table, nb = paged_inputs(batch, hq, hkv, page, tbl_width, dim, seed=7)
    table[0, 2:] = -1
    table[1, :] = -1
    want = vx.attention_decode_paged_cpu(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width, nb, dim)
    gpu_close(want, vx.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, page * tbl_width, dim))
    with pytest.raises(ValueError, match=exact(BLOCK_IDS)):
        vx.attention_decode_paged(q, k_pool, v_pool, table, lens, batch, hq, hkv, page, tbl_width, nb, dim)
    out = buffers(nbytes=q.nbytes)
    vx.attention_decode_paged_launch(buffers(q), buffers(k_pool), buffers(v_pool), buffers(table),
                                     buffers(lens), out, batch, hq, hkv, page, tbl_width, dim)
    gpu_close(dev.d2h(out, q.shape), want)


def test_paged_capture_refuses_a_cold_shape_then_replays_once_warm(vx, sim, buffers, stream):
    batch, hq, hkv, page, tbl_width, dim = 1, 4, 2, 8, 70, 52
    q, k, v, k_pool, v_pool, table, nb = paged_inputs(batch, hq, hkv, page, tbl_width, dim, seed=9)
    lens = np.array([555], np.int32)
    want = vx.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, page * tbl_width, dim)
    d = [buffers(a) for a in (q, k_pool, v_pool, table, lens)]
    out = buffers(nbytes=q.nbytes)
    call = lambda s: vx.attention_decode_paged_launch(*d, out, batch, hq, hkv, page, tbl_width, dim, s)
    live = sim.live_bytes()
    sim.begin_capture(stream)
    with pytest.raises(RuntimeError, match=exact(PAGED_CAPTURE)):
        call(stream)
    assert sim.capture_status(stream) == vxdev_status_active()
    sim.graph_destroy(sim.end_capture(stream))
    assert sim.live_bytes() == live and kernels_run(sim) == []

    call(0)
    sim.synchronize()
    sim.memset(out, 0, q.nbytes)
    exec_ = capture(sim, stream, lambda: call(stream))
    sim.graph_launch(exec_, stream)
    sim.stream_synchronize(stream)
    sim.graph_exec_destroy(exec_)
    gpu_close(sim.d2h(out, q.shape), want)


def vxdev_status_active():
    import vxdev
    return vxdev.STATUS_ACTIVE


@pytest.mark.parametrize("skip", [0, 1], ids=["first-half-fails", "second-half-fails"])
def test_paged_allocation_failure_is_an_error_and_keeps_nothing(vx, sim, buffers, skip):
    batch, hq, hkv, page, tbl_width, dim = 1, 2, 1, 16, 36, 56 + 4 * skip
    q, k, v, k_pool, v_pool, table, nb = paged_inputs(batch, hq, hkv, page, tbl_width, dim, seed=skip)
    d = [buffers(a) for a in (q, k_pool, v_pool, table)]
    out = buffers(nbytes=q.nbytes)
    live = sim.live_bytes()
    sim.fail_allocs_after(skip, 1)
    with pytest.raises(RuntimeError, match=exact(PAGED_ALLOC)):
        vx.attention_decode_paged_launch(*d, None, out, batch, hq, hkv, page, tbl_width, dim)
    assert sim.live_bytes() == live and sim.last_error() == 0
    sim.reset_counters()
    vx.attention_decode_paged_launch(*d, None, out, batch, hq, hkv, page, tbl_width, dim)
    assert sim.counters()["allocs"] == 2
    gpu_close(sim.d2h(out, q.shape), vx.attention_decode_cpu(q, k, v, None, batch, hq, hkv, page * tbl_width, dim))


def test_contiguous_and_paged_decode_share_a_workspace(vx, sim, buffers):
    batch, hq, hkv, rows, dim = 1, 4, 2, 640, 60
    page = 16
    q, k, v, k_pool, v_pool, table, nb = paged_inputs(batch, hq, hkv, page, rows // page, dim, seed=3)
    out = buffers(nbytes=q.nbytes)
    dq, dk, dv = buffers(q), buffers(k), buffers(v)
    d = [dq] + [buffers(a) for a in (k_pool, v_pool, table)]
    sim.reset_counters()
    vx.attention_decode_launch(dq, dk, dv, None, out, batch, hq, hkv, rows, dim)
    assert sim.counters()["allocs"] == 2
    sim.reset_counters()
    vx.attention_decode_paged_launch(*d, None, out, batch, hq, hkv, page, rows // page, dim)
    assert sim.counters()["allocs"] == 0
    gpu_close(sim.d2h(out, q.shape), vx.attention_decode_cpu(q, k, v, None, batch, hq, hkv, rows, dim))


# ---- prefill -----------------------------------------------------------------------------

# (batch, hq, hkv, seq, dim): each tier with seq not a multiple of its query tile, GQA groups.
PREFILL_GPU_CASES = [
    (1, 2, 1, 70, 64),
    (2, 4, 2, 33, 132),
    (1, 2, 2, 17, 260),
    (1, 1, 1, 1, 8),
]


@pytest.mark.parametrize("causal", [False, True], ids=["full", "causal"])
@pytest.mark.parametrize("case", PREFILL_GPU_CASES, ids=str)
def test_prefill_on_the_device_matches_the_reference(vx, sim, case, causal):
    batch, hq, hkv, seq, dim = case
    rng = np.random.default_rng(seq + dim)
    q, k, v = rand(rng, batch, hq, seq, dim), rand(rng, batch, hkv, seq, dim), rand(rng, batch, hkv, seq, dim)
    q[:, :, -1] = q[:, :, 0]  # the last row sits in another query tile when seq passes one
    got = vx.attention_prefill(q, k, v, batch, hq, hkv, seq, dim, causal)
    gpu_close(got, vx.attention_prefill_cpu(q, k, v, batch, hq, hkv, seq, dim, causal))
    if causal:
        g = hq // hkv
        for h in range(hq):
            gpu_close(got[:, h, 0], v[:, h // g, 0])
    else:
        # Every row sees the same keys in the same order, whatever its tile.
        np.testing.assert_array_equal(got[:, :, -1], got[:, :, 0])


@pytest.mark.parametrize("dim, bm, bn", [(4, 64, 16), (128, 64, 16), (132, 32, 8), (256, 32, 8),
                                         (260, 16, 4), (512, 16, 4)])
def test_prefill_tier_by_dim(vx, sim, dim, bm, bn):
    batch, hq, hkv, seq = 2, 2, 1, 20
    rng = np.random.default_rng(dim)
    q, k = rand(rng, batch, hq, seq, dim), rand(rng, batch, hkv, seq, dim)
    got = vx.attention_prefill(q, k, k, batch, hq, hkv, seq, dim, True)
    (entry,) = sim.counters()["launch_log"]
    assert entry["name"] == "attn_prefill_kernel" and entry["block"][0] == 256
    assert entry["grid"][0] == -(-seq // bm) * batch * hq
    assert entry["smem"] == (bm + 2 * bn) * dim * 4 <= 49152
    gpu_close(got, vx.attention_prefill_cpu(q, k, k, batch, hq, hkv, seq, dim, True))


@pytest.mark.parametrize("batch, seq", [(0, 5), (2, 0)])
def test_prefill_with_nothing_to_do_launches_nothing(vx, sim, buffers, batch, seq):
    out = vx.attention_prefill(np.zeros(0), np.zeros(0), np.zeros(0), batch, 2, 1, seq, 8, False)
    assert out.shape == (batch, 2, seq, 8)
    vx.attention_prefill_launch(0, 0, 0, 0, batch, 2, 1, seq, 8, True)
    c = sim.counters()
    assert c["launches"] == 0 and c["allocs"] == 0 and c["host_syncs"] == 0


# ---- 16-bit element types: the float arithmetic on the widened inputs, rounded once --------


def launch_op(vx, dev, buffers, op, dtype, arrays, shape_args, out_shape):
    t = GPU_TYPES[dtype][0]
    d = [buffers(a.astype(t)) if a.dtype != np.int32 else buffers(a) for a in arrays]
    out = buffers(nbytes=int(np.prod(out_shape)) * np.dtype(t).itemsize)
    fn = getattr(vx, op + "_launch" + LAUNCH_SUFFIX[dtype])
    if op == "attention_decode":
        fn(d[0], d[1], d[2], d[3] if len(d) > 3 else None, out, *shape_args)
    elif op == "attention_decode_paged":
        fn(d[0], d[1], d[2], d[3], d[4] if len(d) > 4 else None, out, *shape_args)
    else:
        fn(*d, out, *shape_args)
    dev.synchronize()
    return dev.d2h(out, out_shape, t)


OP_CASES = {
    "decode-single": ("attention_decode", (2, 4, 2, 9, 12)),
    "decode-split": ("attention_decode", (1, 8, 2, 530, 16)),
    "paged": ("attention_decode_paged", (1, 4, 1, 8, 70, 8)),
    "paged-G16": ("attention_decode_paged", (1, 16, 1, 8, 70, 132)),
    "prefill": ("attention_prefill", (1, 4, 2, 21, 136)),
}


def op_arrays(name, rng):
    op, shape = OP_CASES[name]
    if op == "attention_decode":
        batch, hq, hkv, t_seq, dim = shape
        lens = np.array([t_seq - 1] + [3] * (batch - 1), np.int32)
        arrays = [rand(rng, batch, hq, dim), rand(rng, batch, hkv, t_seq, dim), rand(rng, batch, hkv, t_seq, dim), lens]
        return op, arrays, list(shape), (batch, hq, dim)
    if op == "attention_decode_paged":
        batch, hq, hkv, page, tbl_width, dim = shape
        q, k, v, k_pool, v_pool, table, nb = paged_inputs(batch, hq, hkv, page, tbl_width, dim, seed=4)
        lens = np.array([page * tbl_width - 3], np.int32)
        return op, [q, k_pool, v_pool, table, lens], [batch, hq, hkv, page, tbl_width, dim], (batch, hq, dim)
    batch, hq, hkv, seq, dim = shape
    arrays = [rand(rng, batch, hq, seq, dim), rand(rng, batch, hkv, seq, dim), rand(rng, batch, hkv, seq, dim)]
    return op, arrays, list(shape) + [True], (batch, hq, seq, dim)


def reference(vx, op, arrays, shape_args):
    if op == "attention_decode":
        return vx.attention_decode_cpu(*arrays[:3], arrays[3], *shape_args)
    if op == "attention_decode_paged":
        batch, hq, hkv, page, tbl_width, dim = shape_args
        return vx.attention_decode_paged_cpu(*arrays[:4], arrays[4], batch, hq, hkv, page, tbl_width,
                                             len(arrays[1]), dim)
    return vx.attention_prefill_cpu(*arrays, *shape_args)


@pytest.mark.parametrize("dtype", ["float16", "bfloat16"])
@pytest.mark.parametrize("name", list(OP_CASES))
def test_16_bit_forms_equal_the_float_form_on_widened_inputs(vx, dev, buffers, name, dtype):
    op, arrays, shape_args, out_shape = op_arrays(name, np.random.default_rng(len(name)))
    t = GPU_TYPES[dtype][0]
    widened = [a.astype(t).astype(F32) if a.dtype == F32 else a for a in arrays]
    got = launch_op(vx, dev, buffers, op, dtype, arrays, shape_args, out_shape)
    as_float = launch_op(vx, dev, buffers, op, "float32", widened, shape_args, out_shape)
    same_bits(got, as_float.astype(t))
    gpu_close(got.astype(F32), reference(vx, op, widened, shape_args), dtype)


# ---- NaN inputs reach the output on every path ---------------------------------------------


@pytest.mark.parametrize("where", ["q", "k", "v"])
@pytest.mark.parametrize("name", list(OP_CASES))
def test_a_nan_input_is_never_a_finite_output(vx, dev, buffers, name, where):
    """One NaN, in a key far from the first so that a single warp or split sees it: the heads
    that read it come out NaN where the reference has NaN, the others stay finite."""
    op, arrays, shape_args, out_shape = op_arrays(name, np.random.default_rng(11))
    q = arrays[0]
    kv = arrays[{"k": 1, "v": 2}.get(where, 1)]
    if where == "q":
        q.reshape(-1)[1] = np.nan
    elif op == "attention_decode_paged":
        blk = arrays[3][0, 5]
        kv[blk, 0, 3, 2] = np.nan  # logical row 5 * page + 3
    elif op == "attention_decode":
        kv[0, 0, 5, 2] = np.nan
    else:
        kv[0, 0, 19, 2] = np.nan
    want = reference(vx, op, arrays, shape_args)
    assert np.isnan(want).any()
    got = launch_op(vx, dev, buffers, op, "float32", arrays, shape_args, out_shape)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    gpu_close(got, want)


# ---- scores of -inf weigh nothing on every path --------------------------------------------

# (op, shape without the batch, kernels): the single pass; the split decode holding its G
# heads in registers, with the query rows in shared memory (G = 8) and spread across warps
# (G = 16); the paged decode for every group size; the prefill tiles. 520 cache rows make
# three splits of 174 rows.
MASK_PATHS = {
    "single": ("attention_decode", (4, 2, 40, 8), SINGLE),
    "split-G1": ("attention_decode", (1, 1, 520, 8), SPLIT),
    "split-G8": ("attention_decode", (8, 1, 520, 8), SPLIT),
    "split-G16": ("attention_decode", (16, 1, 520, 8), SPLIT),
    **{f"paged-G{g}": ("attention_decode_paged", (g, 1, 8, 65, 8),
                       ["attn_split_paged_kernel", "attn_reduce_kernel"]) for g in (1, 2, 4, 8, 16)},
    "prefill": ("attention_prefill", (2, 1, 21, 8, False), ["attn_prefill_kernel"]),
    "prefill-causal": ("attention_prefill", (2, 1, 21, 8, True), ["attn_prefill_kernel"]),
}
SPLIT_PATHS = [p for p, (_, _, kernels) in MASK_PATHS.items() if kernels[-1] == "attn_reduce_kernel"]
MASK_FORMS = ["float32", "float16", "bfloat16", "staged"]


def key_units(dev, op, batch, hkv, rows):
    """The first key of each run of keys that a block walks from a fresh state: the splits of
    the decode (one for the single pass) or the prefill key tiles (16 keys at dim 8)."""
    if op == "attention_prefill":
        return list(range(0, rows, 16))
    chunk = -(-rows // split_count(batch, hkv, rows, dev.sm_count()))
    return list(range(0, rows, chunk))


def warp_firsts(units, rows):
    """The first key of every warp of every unit (of every row's threads in prefill)."""
    return sorted({u + w for u in units for w in range(8) if u + w < rows})


def masked_case(dev, path, patterns, lens):
    """Inputs of `path` with one sequence per pattern; pattern(q, k, v, units) edits that
    sequence's q [hq, (seq,) dim], k and v [hkv, rows, dim], and lens(units) is its length
    in a decode (prefill reads every row). The first element of every query is positive, so
    a key whose first element is -inf scores -inf."""
    op, shape, _ = MASK_PATHS[path]
    batch = len(patterns)
    rng = np.random.default_rng(len(path))
    if op == "attention_decode_paged":
        hq, hkv, page, tbl_width, dim = shape
        rows = page * tbl_width
    else:
        hq, hkv, rows, dim = shape[:4]
    q = rand(rng, batch, hq, *([rows] if op == "attention_prefill" else []), dim)
    q[..., 0] = np.abs(q[..., 0]) + 0.5
    k, v = rand(rng, batch, hkv, rows, dim), rand(rng, batch, hkv, rows, dim)
    units = key_units(dev, op, batch, hkv, rows)
    for b, pattern in enumerate(patterns):
        pattern(q[b], k[b], v[b], units)
    lens = np.array([min(rows, n(units)) for n in lens], np.int32)
    if op == "attention_decode":
        return op, [q, k, v, lens], [batch, hq, hkv, rows, dim], (batch, hq, dim)
    if op == "attention_decode_paged":
        k_pool, table, _ = to_pool(k, page, tbl_width, np.random.default_rng(1))
        v_pool, _, _ = to_pool(v, page, tbl_width, np.random.default_rng(1))
        return op, [q, k_pool, v_pool, table, lens], [batch, hq, hkv, page, tbl_width, dim], (batch, hq, dim)
    return op, [q, k, v], [batch, hq, hkv, rows, dim, shape[4]], (batch, hq, rows, dim)


def staged_op(vx, op, arrays, shape_args):
    if op == "attention_decode":
        return vx.attention_decode(*arrays, *shape_args)
    if op == "attention_decode_paged":
        batch, hq, hkv, page, tbl_width, dim = shape_args
        return vx.attention_decode_paged(*arrays, batch, hq, hkv, page, tbl_width, len(arrays[1]), dim)
    return vx.attention_prefill(*arrays, *shape_args)


def check_masked(vx, dev, buffers, path, form, cases):
    """cases: name -> (pattern, lens). Every sequence on `form` equals the reference on the
    same (widened) inputs, NaNs included; returns the reference."""
    patterns, lens = zip(*cases.values())
    op, arrays, shape_args, out_shape = masked_case(dev, path, patterns, lens)
    dtype = "float32" if form == "staged" else form
    t = GPU_TYPES[dtype][0]
    if dev.simulated:
        dev.reset_counters()
    with np.errstate(over="ignore"):  # -1e38 is -inf in float16
        widened = [a.astype(t).astype(F32) if a.dtype == F32 else a for a in arrays]
        if form == "staged":
            got = staged_op(vx, op, arrays, shape_args)
        else:
            got = launch_op(vx, dev, buffers, op, dtype, arrays, shape_args, out_shape).astype(F32)
    if dev.simulated:
        assert kernels_run(dev) == MASK_PATHS[path][2]
    want = reference(vx, op, widened, shape_args)
    _, rtol, atol = GPU_TYPES[dtype]
    for b, name in enumerate(cases):
        np.testing.assert_allclose(got[b], want[b], rtol=rtol, atol=atol, err_msg=name)
    return want


def mask_keys(k, keys):
    k[:, keys, 0] = -np.inf


def first_keys(q, k, v, units):
    mask_keys(k, warp_firsts(units, k.shape[1]))


def overflowing_first_keys(q, k, v, units):
    """q.k = 1e3 * -1e38 rounds to -inf in float32 (float16 holds -1e38 as -inf already)."""
    q[..., 0] = 1e3
    k[:, :, 0] = 0
    k[:, warp_firsts(units, k.shape[1]), 0] = -1e38


def warp0_masked_with_a_nan_value(q, k, v, units):
    """Warp 0 of every unit sees only -inf keys, one with a NaN value element: 0 * NaN."""
    mask_keys(k, [j for j in range(k.shape[1]) if (j - max(u for u in units if u <= j)) % 8 == 0])
    v[:, 0, 2] = np.nan


def nan_score_after_first_keys(q, k, v, units):
    """Key 8 follows eight -inf keys in warp 0 (single pass, first split, prefill row)."""
    first_keys(q, k, v, units)
    k[:, 8, 1] = np.nan


def all_keys(q, k, v, units):
    mask_keys(k, slice(None))


def into_second_unit(units):
    return units[1] + 16 if len(units) > 1 else 1 << 30


def short(units):
    return 24


# The first pattern reaches the first keys of a second split; the others stay in the first.
MASK_PATTERNS = {
    "-inf first keys of warps, splits and tiles": (first_keys, into_second_unit),
    "-inf from a q.k overflow": (overflowing_first_keys, short),
    "-inf keys of a warp, one with a NaN value": (warp0_masked_with_a_nan_value, short),
    "a NaN score after -inf ones": (nan_score_after_first_keys, short),
    "-inf keys only": (all_keys, short),
}


@pytest.mark.parametrize("form", MASK_FORMS)
@pytest.mark.parametrize("path", list(MASK_PATHS))
def test_a_minus_inf_score_has_weight_zero(vx, dev, buffers, path, form):
    """A key of score -inf is left out wherever a warp, split or tile meets it first; a NaN,
    in a value of such a key or a score after it, still comes out NaN, and a row of -inf
    scores only comes out as the reference gives it."""
    want = check_masked(vx, dev, buffers, path, form, MASK_PATTERNS)
    # Causal rows 0 to 7 see -inf first keys only.
    finite = want[:2, :, 8:] if path == "prefill-causal" else want[:2]
    assert np.isfinite(finite).all() and all(np.isnan(want[b]).any() for b in (2, 3, 4))


def masked_first_split_with_a_nan_value(q, k, v, units):
    mask_keys(k, slice(0, units[1]))
    v[:, 3, 2] = np.nan


# Pattern and length of each sequence, in splits of 174 keys: the lengths leave the later
# splits with no key, and the reduce must tell those from splits of -inf keys.
SPLIT_MASKS = {
    "a split of -inf keys, one with a NaN value, then 10 keys, then none":
        (masked_first_split_with_a_nan_value, lambda units: units[1] + 10),
    "5 keys of -inf, then splits of no keys": (all_keys, lambda units: 5),
    "no keys": (all_keys, lambda units: 0),
}


@pytest.mark.parametrize("form", MASK_FORMS)
@pytest.mark.parametrize("path", SPLIT_PATHS)
def test_a_split_of_minus_inf_scores_only_merges_soundly(vx, dev, buffers, path, form):
    """Such a split adds nothing but the NaN of 0 * NaN; when no split saw a finite score the
    row is NaN as in the reference, and a row of no keys stays 0."""
    op, shape, _ = MASK_PATHS[path]
    rows = shape[2] * shape[3] if op == "attention_decode_paged" else shape[2]
    assert key_units(dev, op, len(SPLIT_MASKS), 1, rows) == [0, 174, 348]
    want = check_masked(vx, dev, buffers, path, form, SPLIT_MASKS)
    assert np.isnan(want[0]).sum() == want.shape[1] and np.isnan(want[0, :, 2]).all()
    assert np.isnan(want[1]).all() and not want[2].any()


# ---- launch forms and staged forms: conversions, checks and their order --------------------


def test_decode_launch_lens_none_and_device_lens(vx, dev, buffers):
    batch, hq, hkv, t_seq, dim = 2, 4, 4, 6, 8
    q, k, v = decode_inputs(batch, hq, hkv, t_seq, dim, seed=2)
    d = [buffers(a) for a in (q, k, v)]
    out = buffers(nbytes=q.nbytes)
    vx.attention_decode_launch(*d, None, out, batch, hq, hkv, t_seq, dim)
    gpu_close(dev.d2h(out, q.shape), vx.attention_decode(q, k, v, None, batch, hq, hkv, t_seq, dim))
    lens = np.array([2, 5], np.int32)
    vx.attention_decode_launch(*d, buffers(lens), out, batch, hq, hkv, t_seq, dim)
    gpu_close(dev.d2h(out, q.shape), vx.attention_decode_cpu(q, k, v, lens, batch, hq, hkv, t_seq, dim))


LAUNCH_FORMS = {
    "decode": lambda vx, sfx, **a: getattr(vx, "attention_decode_launch" + sfx)(
        a.get("q", 0), 0, 0, a.get("lens"), 0, a.get("batch", 1), a.get("hq", 2), a.get("hkv", 1),
        a.get("rows", 4), a.get("dim", 4)),
    "paged": lambda vx, sfx, **a: getattr(vx, "attention_decode_paged_launch" + sfx)(
        a.get("q", 0), 0, 0, 0, a.get("lens"), 0, a.get("batch", 1), a.get("hq", 2), a.get("hkv", 1),
        a.get("page", 4), a.get("tbl_width", 1), a.get("dim", 4)),
    "prefill": lambda vx, sfx, **a: getattr(vx, "attention_prefill_launch" + sfx)(
        a.get("q", 0), 0, 0, 0, a.get("batch", 1), a.get("hq", 2), a.get("hkv", 1),
        a.get("rows", 4), a.get("dim", 4), True),
}


@pytest.mark.parametrize("suffix", ["", "_bf16", "_fp16"])
@pytest.mark.parametrize("form, args, error, match", [
    ("decode", dict(q=-1, hkv=0), OverflowError, None),
    ("decode", dict(lens=-1, hkv=0), OverflowError, None),
    ("decode", dict(lens="x", hkv=0), ValueError, "invalid literal"),
    ("decode", dict(lens=object(), hkv=0), TypeError, None),
    ("decode", dict(hkv=0), ValueError, exact(SHAPES)),
    ("decode", dict(rows=-1, batch=0), ValueError, exact(SHAPES)),
    ("decode", dict(hq=3, hkv=2), ValueError, exact(GROUPS)),
    ("decode", dict(dim=516), ValueError, exact(DIM)),
    ("paged", dict(page=1024, tbl_width=2**20 + 1, hkv=0), ValueError, exact(CAPACITY)),
    ("paged", dict(page=-1, tbl_width=3), ValueError, exact(SHAPES)),
    ("paged", dict(hkv=0), ValueError, exact(SHAPES)),
    ("paged", dict(page=0, hkv=2, hq=3), ValueError, exact(GROUPS)),
    ("paged", dict(page=0), ValueError, exact(PAGE)),
    ("paged", dict(hq=12, hkv=4), ValueError, exact(SPLIT_GROUPS)),
    ("paged", dict(hq=12, hkv=4, batch=0), ValueError, exact(SPLIT_GROUPS)),
    ("paged", dict(dim=6, hq=3), ValueError, exact(DIM)),
    ("prefill", dict(hkv=0), ValueError, exact(SHAPES)),
    ("prefill", dict(dim=6), ValueError, exact(DIM)),
], ids=lambda x: str(x) if isinstance(x, (str, dict)) else None)
def test_launch_checks_come_before_any_cuda_call(vx, form, args, error, match, suffix):
    with pytest.raises(error, match=match):
        LAUNCH_FORMS[form](vx, suffix, **args)


@pytest.mark.parametrize("form, args", [
    ("decode", dict(batch=0, lens=3.9)), ("decode", dict(batch=0, hq=3, hkv=1)),
    ("paged", dict(batch=0, page=2**15, tbl_width=2**15)), ("prefill", dict(batch=0)),
    ("prefill", dict(rows=0)),
], ids=str)
def test_launch_with_nothing_to_do_makes_no_cuda_call(vx, form, args, runtime):
    """Works without a device too: nothing is enqueued, so nothing can fail."""
    if runtime is not None and runtime.simulated:
        runtime.reset_counters()
    LAUNCH_FORMS[form](vx, "", **args)
    if runtime is not None and runtime.simulated:
        assert runtime.counters()["launches"] == 0


@pytest.mark.parametrize("over, match", [
    (dict(q=np.zeros(9)), SIZE),
    (dict(k=np.zeros(17), lens=[1, 2]), SIZE),
    (dict(lens=[1, 2]), LENS_COUNT),
    (dict(lens=[1, 2], batch=-1, q=np.zeros(0)), SIZE),
    (dict(lens=[5]), LENS_ROWS),
    (dict(lens=[-1]), LENS_ROWS),
    (dict(batch=-1, hq=-2, hkv=-1), SHAPES),
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_decode_staged_checks(vx, over, match):
    with pytest.raises(ValueError, match=exact(match)):
        vx.attention_decode(**decode_args(**over))


@pytest.mark.parametrize("over, match", [
    (dict(q=np.zeros(7)), SIZE),
    (dict(q=np.zeros(9)), SIZE),  # exact counts, where the CPU form takes more
    (dict(table=np.zeros(3, np.int32)), SIZE),
    (dict(lens=[1, 2], page=0, k_pool=np.zeros(0), v_pool=np.zeros(0)), LENS_COUNT),
    (dict(page=0, k_pool=np.zeros(0), v_pool=np.zeros(0), table=[[-1, -1]]), PAGE),
    (dict(table=[[0, -1]], lens=[9]), BLOCK_IDS),
    (dict(table=[[0, -1]], lens=[4]), BLOCK_IDS),
    (dict(table=[[0, 2]], lens=[1]), BLOCK_IDS),
    (dict(lens=[9]), LENS_PAGED),
    (dict(lens=[-1]), LENS_PAGED),
    # counts that match with negative extents: the shape check, not a result of shape (-1, -2, 4)
    (dict(batch=-1, hq=-2, tbl_width=-2), SHAPES),
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_decode_paged_staged_checks(vx, over, match):
    with pytest.raises(ValueError, match=exact(match)):
        vx.attention_decode_paged(**paged_args(**over))


@pytest.mark.parametrize("over, match", [
    (dict(q=np.zeros(25)), SIZE),
    (dict(v=np.zeros(11)), SIZE),
    (dict(batch=-1, hq=-2, hkv=-1), SHAPES),
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_prefill_staged_checks(vx, over, match):
    with pytest.raises(ValueError, match=exact(match)):
        vx.attention_prefill(**prefill_args(**over))


@pytest.mark.parametrize("fn, over, match", [
    ("decode", dict(hkv=0, k=np.zeros(0), v=np.zeros(0)), SHAPES),
    ("decode", dict(hkv=2, k=np.zeros(32), v=np.zeros(32), hq=3, q=np.zeros(12)), GROUPS),
    ("decode", dict(dim=6, q=np.zeros(12), k=np.zeros(24), v=np.zeros(24)), DIM),
    ("paged", dict(hq=3, hkv=2, k_pool=np.zeros(64), v_pool=np.zeros(64), q=np.zeros(12)), GROUPS),
    ("paged", dict(hq=4, hkv=1, q=np.zeros(16)), None),
    ("paged", dict(hq=3, hkv=1, q=np.zeros(12)), SPLIT_GROUPS),
    ("prefill", dict(hkv=0, k=np.zeros(0), v=np.zeros(0)), SHAPES),
    ("prefill", dict(dim=2, q=np.zeros(12), k=np.zeros(6), v=np.zeros(6)), DIM),
], ids=lambda x: str(x) if isinstance(x, str) else None)
def test_staged_host_entry_checks(vx, dev, fn, over, match):
    """Tests the staged forms leave to the host entry, raised after the uploads."""
    call = {"decode": lambda: vx.attention_decode(**decode_args(**over)),
            "paged": lambda: vx.attention_decode_paged(**paged_args(**over)),
            "prefill": lambda: vx.attention_prefill(**prefill_args(**over))}[fn]
    if match is None:
        assert (call() == 0).all()
        return
    with pytest.raises(ValueError, match=exact(match)):
        call()


@pytest.mark.parametrize("fn, shape", [
    (lambda vx: vx.attention_decode(np.zeros(0), np.zeros(96), np.zeros(96), None, 3, 0, 1, 4, 8), (3, 0, 8)),
    (lambda vx: vx.attention_decode(np.zeros(0), np.zeros(0), np.zeros(0), [], 0, 2, 1, 4, 8), (0, 2, 8)),
    (lambda vx: vx.attention_decode_paged(np.zeros(0), np.zeros(0), np.zeros(0), np.zeros(0, np.int32),
                                          None, 0, 2, 1, 4, 2, 0, 8), (0, 2, 8)),
    (lambda vx: vx.attention_prefill(np.zeros(0), np.zeros(0), np.zeros(0), 2, 4, 2, 0, 8, True), (2, 4, 0, 8)),
], ids=["decode-hq-0", "decode-batch-0", "paged-batch-0", "prefill-seq-0"])
def test_staged_empty_results_touch_no_device(vx, runtime, fn, shape):
    if runtime is not None and runtime.simulated:
        runtime.reset_counters()
    out = fn(vx)
    assert out.shape == shape and out.dtype == F32
    if runtime is not None and runtime.simulated:
        c = runtime.counters()
        assert c["allocs"] == 0 and c["launches"] == 0 and c["host_syncs"] == 0


def test_staged_decode_on_the_counters(vx, sim):
    """Uploads in argument order (lens only when given), the host entry, one download, one
    device synchronize."""
    batch, hq, hkv, t_seq, dim = 1, 2, 1, 8, 4
    q, k, v = decode_inputs(batch, hq, hkv, t_seq, dim)
    vx.attention_decode(q, k, v, [3], batch, hq, hkv, t_seq, dim)
    c = sim.counters()
    assert (c["allocs"], c["memcpy_h2d"], c["memcpy_d2h"], c["device_syncs"]) == (5, 4, 1, 1)
    sim.reset_counters()
    vx.attention_decode(q, k, v, None, batch, hq, hkv, t_seq, dim)
    c = sim.counters()
    assert (c["allocs"], c["memcpy_h2d"], c["memcpy_d2h"], c["device_syncs"]) == (4, 3, 1, 1)
    assert c["live_bytes"] == sim.live_bytes()


def test_a_failed_multiprocessor_count_query_counts_as_28(variant):
    """A process of its own: the module asks once and keeps the answer. With 108 reported the
    shape would take 8 splits; with the query failing it takes the 3 of 28 multiprocessors,
    and the failure leaves no error behind for a later launch check."""
    import subprocess
    import sys
    from pathlib import Path
    if variant != "sim":
        pytest.skip("needs the simulator")
    code = """
import sys; sys.path[:0] = [sys.argv[1], sys.argv[2]]
import numpy as np, vxdev, _vardomix as vx
dev = vxdev.open_device("sim")
batch, hkv, t_seq = 4, 8, 2048
q, k = dev.malloc(batch * hkv * 16), dev.malloc(batch * hkv * t_seq * 16)
lens, out = dev.upload(np.zeros(batch, np.int32)), dev.malloc(batch * hkv * 16)
dev.fail_next_attribute_queries(1)
for _ in range(2):
    dev.reset_counters()
    vx.attention_decode_launch(q, k, k, lens, out, batch, hkv, hkv, t_seq, 4)
    print(dev.counters()["launch_log"][0]["grid"][0] // (batch * hkv), dev.last_error())
"""
    here = Path(__file__).resolve().parent
    run = subprocess.run([sys.executable, "-c", code, str(here), str(BUILD_DIR)],
                         capture_output=True, text=True, timeout=vxdev.HANG_SECONDS)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["3", "0", "3", "0"]
    assert split_count(4, 8, 2048, 108) == 8


@pytest.mark.parametrize("t_seq, kernels", [(7, SINGLE), (600, SPLIT)], ids=["single", "split"])
def test_equal_scores_average_the_value_rows_on_both_paths(vx, sim, t_seq, kernels):
    hq, dim, valid = 2, 8, t_seq - 2
    rng = np.random.default_rng(t_seq)
    v = rand(rng, 1, 1, t_seq, dim)
    out = vx.attention_decode(rand(rng, 1, hq, dim), np.zeros((1, 1, t_seq, dim), F32), v, [valid],
                              1, hq, 1, t_seq, dim)
    assert kernels_run(sim) == kernels
    for h in range(hq):
        np.testing.assert_allclose(out[0, h], v[0, 0, :valid].mean(axis=0), rtol=1e-5, atol=1e-6)
