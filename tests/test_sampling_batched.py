"""Batched GPU sampling: the staged and launch forms against the single-row samplers row by row,
chunks of 32 rows, one window for the open rows, masked, NaN and +inf rows, and the checks."""

from __future__ import annotations

import json
import math
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import sampling_model as model
import vxdev
from sampling_model import METHODS, PARAM
from test_sampling_cpu import BAD, BATCHED_CHECKS, RANGE_MSG, batched_args
from test_sampling import ABOVE_2_30, WINDOW_TOO_WIDE

SEED_GIVING_ONE = model.seed_for_output((1 << 64) - 1)

# parameters that cut a spread-out row somewhere inside
CUTTING = {"topp": 0.8, "topk": 20, "minp": 0.05, "topa": 0.2, "nsigma": 1.0, "tfs": 0.9, "eta": 0.1,
           "typical": 0.9}
# parameters that keep a whole plateau of equal maxima
PLATEAU = {"topp": 1.0, "minp": 0.5, "topa": 0.5, "nsigma": 1.0, "tfs": 1.0, "eta": 0.5, "typical": 1.0}


def staged_batch(vx, dev, buffers, method, x, param, seeds, t=1.0):
    return getattr(vx, f"sample_{method}_batched")(x, x.shape[0], x.shape[1], param, t, seeds)


def launch_batch(vx, dev, buffers, method, x, param, seeds, t=1.0):
    ptr = buffers(np.ascontiguousarray(x, np.float32))
    return getattr(vx, f"sample_{method}_batched_launch")(ptr, x.shape[0], x.shape[1], param, t, seeds)


FORMS = [staged_batch, launch_batch]


def single_rows(vx, method, x, param, seeds, t=1.0):
    f = getattr(vx, f"sample_{method}")
    return [f(x[r], param, t, int(seeds[r]) & ((1 << 64) - 1)) for r in range(x.shape[0])]


def as_int64(seed: int) -> int:
    return seed - (1 << 64) if seed >= 1 << 63 else seed


def seeds_for(rows: int) -> np.ndarray:
    return (np.arange(rows, dtype=np.int64) * 7919 - 3) * (1 << 40)  # negative ones included


def plateau_draw(where, seed: int) -> int:
    k = len(where)
    r = np.float32(np.float32(k) * np.float32(model.seed_uniform(seed)))
    return sorted(where)[min(max(int(math.ceil(float(r))) - 1, 0), k - 1)]


# ---- against the single-row samplers ------------------------------------------------------------

# (rows, n): 33 rows cross a chunk with the window the whole row; 5 rows of 3000 run the radix
# rounds, the chunk sorts and (with top-p) the emit+finish draw
SHAPES = [(33, 300), (5, 3000)]


@pytest.mark.parametrize("rows,n", SHAPES)
@pytest.mark.parametrize("form", FORMS, ids=["staged", "launch"])
@pytest.mark.parametrize("method", METHODS)
def test_each_row_as_sampled_alone(vx, dev, buffers, method, form, rows, n):
    x = (np.random.default_rng(rows * n).standard_normal((rows, n)) * 1.5).astype(np.float32)
    seeds = seeds_for(rows)
    got = form(vx, dev, buffers, method, x, CUTTING[method], seeds, 0.8)
    assert got.dtype == np.int64 and got.shape == (rows,)
    assert got.tolist() == single_rows(vx, method, x, CUTTING[method], seeds, 0.8)


@pytest.mark.parametrize("method", ["topp", "minp", "topa", "nsigma", "eta", "typical"])
def test_a_row_that_needs_a_wider_window_leaves_the_others_alone(vx, sim, buffers, method):
    """One flat row among peaked ones: only it is sampled again, in a window of at least 8192."""
    n, rows = 20000, 4
    rng = np.random.default_rng(5)
    x = (rng.standard_normal((rows, n)) * 3).astype(np.float32)
    x[2] = rng.standard_normal(n).astype(np.float32) * 0.01  # nearly flat: needs most of the row
    param = {"topp": 0.9, "minp": 0.5, "topa": 0.05, "nsigma": 2.0, "eta": 0.5, "typical": 0.9}[method]
    seeds = seeds_for(rows)
    sim.reset_counters()
    got = launch_batch(vx, sim, buffers, method, x, param, seeds)
    c = sim.counters()
    assert got.tolist() == single_rows(vx, method, x, param, seeds)
    peaked = launch_batch(vx, sim, buffers, method, x[[0, 1, 3]], param, seeds[[0, 1, 3]])
    assert peaked.tolist() == got[[0, 1, 3]].tolist()
    # the window grew for the open row: a second pass, sorting at least 8192 keys per row
    assert c["kernels"]["batch_preset_kernel"] >= 2
    sorts = [e["grid"][0] for e in c["launch_log"] if e["name"] == "chunk_sort_b_kernel"]
    assert sorts and sorts[-1] >= rows * 8


def test_nsigma_reads_back_once_per_pass_for_all_rows(vx, sim, buffers):
    """Rows with most tokens masked miss the first window together. Synchronous copies: the
    tokens of each pass and, at the miss, the window masses, Z, sum_d, and sum_d2 with the live
    counts behind it, one copy each for all rows: six. The live counts set the second window,
    as for the row alone."""
    rows, n = 3, 30000
    rng = np.random.default_rng(1)
    row = rng.standard_normal(n).astype(np.float32)
    row[rng.random(n) < 0.8] = -np.inf
    x = np.stack([np.roll(row, 7 * r) for r in range(rows)])
    seeds = seeds_for(rows)
    sim.reset_counters()
    got = launch_batch(vx, sim, buffers, "nsigma", x, 1.0, seeds)
    c = sim.counters()
    assert sort_grids(c) == [rows * 1, rows * 16]
    assert c["memcpy_d2h"] == 6
    assert got.tolist() == single_rows(vx, "nsigma", x, 1.0, seeds)


def sort_grids(counters) -> list[int]:
    return [e["grid"][0] for e in counters["launch_log"] if e["name"] == "chunk_sort_b_kernel"]


def test_typical_widens_eightfold_whatever_the_masses(vx, sim):
    """Rows whose most typical token is the last: windows of 1024, 8192, then the row (one sort
    chunk per 1024 candidates and row)."""
    n = 10000
    x = np.tile(np.linspace(0, -12, n).astype(np.float32), (2, 1))
    seeds = seeds_for(2)
    got = vx.sample_typical_batched(x, 2, n, 1.0, 1.0, seeds)
    assert sort_grids(sim.counters()) == [2 * 1, 2 * 8, 2 * 16]
    assert got.tolist() == single_rows(vx, "typical", x, 1.0, seeds)


def test_topp_with_a_small_window_ends_the_pass_in_emit_finish(vx, sim):
    x = (np.random.default_rng(2).standard_normal((3, 3000)) * 4).astype(np.float32)
    seeds = seeds_for(3)
    got = vx.sample_topp_batched(x, 3, 3000, 0.9, 1.0, seeds)
    kernels = sim.counters()["kernels"]
    assert kernels["emit_finish_b_kernel"] == 1 and kernels["batch_preset_kernel"] == 1
    assert not {"emit_b_kernel", "exp_window_b_kernel", "sample_serial_b_kernel"} & set(kernels)
    assert got.tolist() == single_rows(vx, "topp", x, 0.9, seeds)


def test_topk_beyond_the_row_samples_the_row_without_a_radix_select(vx, sim, buffers):
    x = (np.random.default_rng(4).standard_normal((3, 50)) * 2).astype(np.float32)
    seeds = seeds_for(3)
    alone = single_rows(vx, "topk", x, 50, seeds)
    for form in FORMS:
        sim.reset_counters()
        assert form(vx, sim, buffers, "topk", x, 500, seeds).tolist() == alone
        assert "select_round_b_kernel" not in sim.counters()["kernels"]


CAPPED_SORT = """
    import json, sys
    sys.path[:0] = [{tests!r}, {build!r}]
    import numpy as np, _vardomix as vx, vxdev
    sim = vxdev.open_device("sim")
    n, rows = 65536, 32
    x = np.tile(np.linspace(0, -12, n).astype(np.float32), (rows, 1))
    seeds = np.arange(rows, dtype=np.int64) * 7919 - 3
    sim.reset_counters()
    got = vx.sample_typical_batched(x, rows, n, 1.0, 1.0, seeds)
    merges = [e["grid"][0] for e in sim.counters()["launch_log"] if e["name"] == "merge_level_b_kernel"]
    alone = [vx.sample_typical(x[r], 1.0, 1.0, int(seeds[r]) % 2**64) for r in (0, 17, 31)]
    print(json.dumps(dict(merges=merges, got=got[[0, 17, 31]].tolist(), alone=alone)))
"""


def test_capped_sort_grids_still_sort_every_row(sim):
    """32 rows whose most typical token is the last: the windows 1024, 8192 and 65536 all miss
    but the row itself, and the last pass merges 32 x 256 tiles per level on a grid capped at
    4096 blocks. In a process of its own: the workspace it grows to would outgrow what other
    tests expect of a fresh one."""
    here = Path(__file__).resolve().parent
    code = textwrap.dedent(CAPPED_SORT.format(tests=str(here), build=str(vxdev.build_dir("sim"))))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=vxdev.HANG_SECONDS)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    assert max(r["merges"]) == 4096
    assert r["got"] == r["alone"]


TWO_CHUNKS_A_BLOCK = """
    import json, sys
    sys.path[:0] = [{tests!r}, {build!r}]
    import numpy as np, _vardomix as vx, vxdev
    sim = vxdev.open_device("sim")
    x, seeds = np.load(sys.argv[1]), np.load(sys.argv[2])
    sim.reset_counters()
    got = vx.sample_topp_batched(x, x.shape[0], x.shape[1], 1.0, 1.0, seeds)
    sorts = [e["grid"][0] for e in sim.counters()["launch_log"] if e["name"] == "chunk_sort_b_kernel"]
    print(json.dumps(dict(sorts=sorts, got=got.tolist())))
"""


@pytest.mark.kernel_heavy
def test_a_capped_chunk_sort_block_sorts_two_chunks(vx, sim, tmp_path):
    """Top-p 1 over 17 rows. Rows 0 and 16 are plateaus of 2^17 scattered tokens: the first
    window holds 1024 of their mass 2^17, so the second is the row, sorted as 2^18 keys in 256
    chunks. 17 x 256 (row, chunk) items overflow the sort grid's cap of 4096 blocks (17 rows is
    the fewest that do with a window past 2^17), so blocks 0-255 sort chunk b of row 0 and then
    chunk b of row 16; rows 1-15 closed in the first pass and their items are skipped. Weights
    are exactly 1 or 0, so every draw is exact. In a process of its own: the workspace it grows
    to would outgrow what other tests expect of a fresh one."""
    rows, n = 17, 140000
    rng = np.random.default_rng(17)
    where = [rng.choice(n, 1 << 17 if r in (0, 16) else 3, replace=False) for r in range(rows)]
    x = np.full((rows, n), -200.0, np.float32)
    for r in range(rows):
        x[r, where[r]] = 0.0
    seeds = seeds_for(rows)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "seeds.npy", seeds)
    here = Path(__file__).resolve().parent
    code = textwrap.dedent(TWO_CHUNKS_A_BLOCK.format(tests=str(here), build=str(vxdev.build_dir("sim"))))
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "x.npy"), str(tmp_path / "seeds.npy")],
                         capture_output=True, text=True, timeout=vxdev.HANG_SECONDS)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    assert r["sorts"] == [4096]
    expect = [plateau_draw(where[i].tolist(), int(seeds[i]) & ((1 << 64) - 1)) for i in range(rows)]
    assert r["got"] == expect
    assert vx.sample_topp_batched_cpu(x, rows, n, 1.0, 1.0, seeds).tolist() == expect


@pytest.mark.parametrize("n,where", [(300, (4, 17, 299)), (5000, (0, 9, 4000, 4999))])
@pytest.mark.parametrize("method", METHODS)
def test_plateaus_agree_whether_the_window_is_the_row_or_not(vx, dev, buffers, method, n, where):
    rows = 6
    x = np.full((rows, n), -200.0, np.float32)
    x[:, list(where)] = 0.0
    seeds = np.array([0, 1, 2, 12345, as_int64(SEED_GIVING_ONE), 2**62 + 5], np.int64)
    param = len(where) if method == "topk" else PLATEAU[method]
    expect = [plateau_draw(where, int(s) & ((1 << 64) - 1)) for s in seeds]
    for form in FORMS:
        assert form(vx, dev, buffers, method, x, param, seeds).tolist() == expect


# ---- masked, NaN and +inf rows ---------------------------------------------------------------------

@pytest.mark.parametrize("method", METHODS)
def test_masked_nan_and_infinite_rows_inside_a_batch(vx, dev, buffers, method):
    n = 2500
    rng = np.random.default_rng(11)
    x = rng.standard_normal((5, n)).astype(np.float32)
    masked = rng.choice(n, n // 3, replace=False)
    x[0, masked] = -np.inf                  # masked tokens: never drawn
    x[1, rng.choice(n, 3, replace=False)] = np.nan
    x[2, :] = np.nan                        # a row of NaNs still gives a token in range
    x[3, [5, 70, 2400]] = np.inf            # the +inf tokens share all the mass
    x[4, :] = -np.inf                       # nothing live: sampled literally, as alone
    seeds = seeds_for(5)
    param = CUTTING[method]
    for form in FORMS:
        got = form(vx, dev, buffers, method, x, param, seeds)
        assert ((got >= 0) & (got < n)).all()
        assert got[0] not in masked and got[3] in (5, 70, 2400)
        alone = single_rows(vx, method, x, param, seeds)
        assert got[[0, 3, 4]].tolist() == [alone[0], alone[3], alone[4]]


def test_scores_overflowing_at_a_tiny_temperature(vx, dev, buffers):
    x = np.tile(np.array([1, 5, 3, -2], np.float32), (3, 1))
    for method in METHODS:
        param = 3 if method == "topk" else CUTTING[method]
        for form in FORMS:
            assert form(vx, dev, buffers, method, x, param, seeds_for(3), 1e-38).tolist() == [1, 1, 1]


# ---- checks and arguments ---------------------------------------------------------------------------

# The launch forms check rows, n, the parameter, t and the seeds, and read no address before.
LAUNCH_CHECKS = [
    (dict(rows=-1, n=0, param="bad", t=0.0, seeds=[0]), "rows must be >= 0"),
    (dict(n=0, param="bad", t=0.0, seeds=[0]), "sample of empty logits"),
    (dict(rows=0, n=0, seeds=[]), "sample of empty logits"),  # though no row is sampled
    (dict(param="bad", t=0.0, seeds=[0]), "range"),
    (dict(t=0.0, seeds=[0]), "temperature must be > 0"),
    (dict(t=math.nan), "temperature must be > 0"),
    (dict(seeds=[0, 1, 2]), "seeds must have one entry per row"),
    (dict(param="tiny"), "range"),  # refused by the host entry in float32
    (dict(t=1e-50), "temperature must be > 0"),
]


def apply_changes(method, kwargs, changes):
    for key, value in changes.items():
        if key == "param":
            value = {"bad": BAD[method][0], "tiny": 1e-50}[value]
            key = PARAM[method]
        if key == "seeds":
            value = np.asarray(value, np.int64)
        kwargs[key] = value
    return kwargs


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("changes, message", BATCHED_CHECKS)
def test_staged_check_order(vx, dev, method, changes, message):
    if changes.get("param") == "tiny" and method == "topk":
        pytest.skip("k has no float32 rounding")
    kwargs = apply_changes(method, batched_args(method), changes)
    with pytest.raises(ValueError) as e:
        getattr(vx, f"sample_{method}_batched")(**kwargs)
    assert str(e.value) == (RANGE_MSG[method] if message == "range" else message)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("changes, message", LAUNCH_CHECKS)
def test_launch_check_order(vx, dev, buffers, method, changes, message):
    if changes.get("param") == "tiny" and method == "topk":
        pytest.skip("k has no float32 rounding")
    kwargs = apply_changes(method, batched_args(method), changes)
    x = kwargs.pop("logits")
    # the body's checks come before the address is read (a negative one would raise
    # OverflowError); values that only float32 refuses reach the host entry, with a real row
    entry = changes.get("param") == "tiny" or changes.get("t") == 1e-50
    addr = buffers(x) if entry else -1
    with pytest.raises(ValueError) as e:
        getattr(vx, f"sample_{method}_batched_launch")(addr, **kwargs)
    assert str(e.value) == (RANGE_MSG[method] if message == "range" else message)


# (rows, n, k): a first window of min(n, k) > 2^30 keys in every row, whose sort would be 2^31
# long; 33 rows make two chunks, and the first is refused before anything of its pass.
WIDE_TOPK_BATCHES = [
    pytest.param(1, ABOVE_2_30, ABOVE_2_30, id="k-just-above-2^30"),
    pytest.param(33, 2**31 - 1, 2**31 - 1, id="two-chunks-of-the-longest-rows"),
    pytest.param(2, ABOVE_2_30, 2**31 - 1, id="k-beyond-the-row"),
]


@pytest.mark.parametrize("rows,n,k", WIDE_TOPK_BATCHES)
def test_a_window_the_sort_cannot_hold_is_refused_before_any_device_work(vx, sim, buffers, rows, n, k):
    """As for a single row: the rows are never read, and a late refusal would meet the failing
    allocation instead of taking gigabytes."""
    ptr = buffers(nbytes=16)
    sim.reset_counters()
    sim.fail_next_allocs(1)
    with pytest.raises(ValueError) as e:
        vx.sample_topk_batched_launch(ptr, rows, n, k, 1.0, seeds_for(rows))
    assert str(e.value) == WINDOW_TOO_WIDE
    c = sim.counters()
    assert c["launches"] == 0 and c["allocs"] == 0 and c["memcpy_async"] == 0


@pytest.mark.parametrize("method", METHODS)
def test_seed_shapes_keywords_and_no_rows(vx, dev, buffers, method):
    x = np.random.default_rng(3).standard_normal((3, 50)).astype(np.float32)
    param = CUTTING[method]
    staged = getattr(vx, f"sample_{method}_batched")
    launch = getattr(vx, f"sample_{method}_batched_launch")
    flat = staged(x, 3, 50, param, 1.0, np.array([4, 5, 6], np.int64))
    # any shape with one seed per row; t omitted with seeds by keyword
    assert staged(x, 3, 50, param, seeds=np.array([[4], [5], [6]], np.int64)).tolist() == flat.tolist()
    assert launch(buffers(x), 3, 50, param, seeds=np.array([[4], [5], [6]], np.int64)).tolist() == flat.tolist()
    with pytest.raises(ValueError, match="seeds must have one entry per row"):
        staged(x, 3, 50, param, seeds=np.arange(4, dtype=np.int64))
    with pytest.raises(ValueError, match="seeds must have one entry per row"):
        launch(buffers(x), 3, 50, param, seeds=np.arange(4, dtype=np.int64))
    # no rows: an empty result without any CUDA call (a bad address is never read), and the
    # host entry's float32 checks are not reached
    empty = np.empty((0, 50), np.float32)
    tiny = param if method == "topk" else 1e-50
    if dev.simulated:
        dev.reset_counters()
    for out in (staged(empty, 0, 50, param, seeds=np.empty(0, np.int64)),
                launch(0, 0, 50, param, seeds=np.empty(0, np.int64)),
                staged(empty, 0, 50, tiny, 1e-50, np.empty(0, np.int64)),
                launch(0, 0, 50, tiny, 1e-50, np.empty(0, np.int64))):
        assert out.dtype == np.int64 and out.shape == (0,)
    if dev.simulated:
        c = dev.counters()
        assert c["launches"] == 0 and c["allocs"] == 0 and c["memcpy_sync"] + c["memcpy_async"] == 0


# The check that reports a failed first launch (the preset of the per-row arrays, which has no
# check of its own): the radix rounds' when the window (or k) is below the row, else the statistics',
# else the tail's; tail-free runs the single-row driver.
def first_check(method, n):
    if method == "tfs":
        return "tfs mass launch"
    if n > 1024 or method == "topk":  # top-k selects its k < n values
        return "batch selection launch"
    return "batch tail launch" if method == "minp" else "batch mass launch"


@pytest.mark.parametrize("n", [300, 3000])
@pytest.mark.parametrize("method", METHODS)
def test_a_failed_first_launch_ends_the_call_and_leaves_the_next_one_sound(vx, sim, buffers, method, n):
    x = np.random.default_rng(n).standard_normal((3, n)).astype(np.float32)
    seeds = seeds_for(3)
    expect = launch_batch(vx, sim, buffers, method, x, CUTTING[method], seeds).tolist()
    sim.fail_next_launches(1)
    with pytest.raises(RuntimeError, match="^" + first_check(method, n) + ": "):
        launch_batch(vx, sim, buffers, method, x, CUTTING[method], seeds)
    assert launch_batch(vx, sim, buffers, method, x, CUTTING[method], seeds).tolist() == expect


@pytest.mark.parametrize("method", METHODS)
def test_a_faulting_kernel_is_reported_by_the_stream_wait(vx, sim, buffers, method):
    x = np.random.default_rng(6).standard_normal((2, 3000)).astype(np.float32)
    text = {"topk": "batch top-k failed: ", "tfs": "tfs kernel failed: "}.get(method, "batch sampling failed: ")
    sim.fault_next_kernel()
    try:
        with sim.streams("async"), pytest.raises(RuntimeError) as e:
            launch_batch(vx, sim, buffers, method, x, CUTTING[method], seeds_for(2))
    finally:
        sim.clear_sticky_error()
    assert str(e.value).startswith(text + "an illegal memory access"), str(e.value)
