"""Kernels on sm_86: the theoretical occupancy of a launch, and which of a kernel's ptxas entries
a launch ran. No device is touched.

Occupancy follows the allocation rules of the CUDA occupancy calculator. Per multiprocessor:
1536 threads (48 warps) and 16 blocks; 65536 registers in four sub-partitions, given to warps
in units of 256; 100 KiB of shared memory at the largest carve-out, given to blocks in units of
128 bytes with 1 KiB more reserved per block. A block that exceeds a per-block limit (1024
threads, 255 registers a thread, 65536 registers, 99 KiB of shared memory with the opt-in
attribute) does not launch: no block fits.
"""

from __future__ import annotations

import re

SM86 = {"threads": 1536, "warps": 48, "blocks": 16, "regs": 65536, "sub_partitions": 4,
        "reg_unit": 256, "smem": 100 * 1024, "smem_unit": 128, "reserved": 1024,
        "block_threads": 1024, "thread_regs": 255, "block_smem": 99 * 1024}


def _up(x: int, unit: int) -> int:
    return -(-x // unit) * unit


def occupancy(registers: int, threads: int, smem: int) -> dict:
    """Blocks per multiprocessor and the fraction of its warps they keep resident, for a block of
    `threads` using `registers` a thread and `smem` bytes of shared memory (static + dynamic)."""
    s = SM86
    warps = -(-threads // 32)
    per_warp = _up(registers * 32, s["reg_unit"])
    # Registers are granted per sub-partition; the per-block check assumes every sub-partition
    # gets the same number of the block's warps.
    fits = (threads <= s["block_threads"] and registers <= s["thread_regs"] and smem <= s["block_smem"]
            and per_warp * _up(warps, s["sub_partitions"]) <= s["regs"])
    by_threads = s["warps"] // warps
    if per_warp:
        by_regs = (s["regs"] // s["sub_partitions"] // per_warp) * s["sub_partitions"] // warps
    else:
        by_regs = s["blocks"]
    by_smem = s["smem"] // _up(smem + s["reserved"], s["smem_unit"])
    blocks = min(by_regs, by_threads, by_smem, s["blocks"]) if fits else 0
    return {"blocks_per_sm": blocks, "occupancy": round(blocks * warps / s["warps"], 3),
            "blocks_allowed_by": {"registers": by_regs, "threads": by_threads, "shared memory": by_smem}}


def template_args(name: str) -> list[str]:
    """The template arguments of a demangled kernel name, outermost level."""
    if "<" not in name:
        return []
    args, depth, start = [], 0, name.index("<") + 1
    for i in range(start, len(name)):
        depth += {"<": 1, ">": -1}.get(name[i], 0)
        if depth < 0 or (depth == 0 and name[i] == ","):
            args.append(name[start:i].strip())
            start = i + 1
        if depth < 0:
            break
    return args


def instance_of(kernel: str, label: str, threads: int, resources: dict):
    """(names, usage): the ptxas entries a call's launch of `kernel` may have run and their
    usage, or None. The simulator's counters name a kernel without its template arguments, so
    the call's element type, functor and flag (paged, per-channel), the launch's block size and
    the call's group size narrow the instances down; several left stand for one another when
    they use the same registers and static shared memory. `label` starts with the function
    called, e.g. "rmsnorm_launch_bf16"."""
    found = {n: u for n, u in resources.items() if n.split("<")[0] == kernel}
    function = label.split()[0]
    element = "__nv_bfloat16" if "_bf16" in function else "__half" if "_fp16" in function else "float"
    functor = "".join(w.capitalize() for w in function.split("_launch")[0].split("_")) + "Op"
    flag = "true" if "paged" in function or "perchannel" in function else "false"
    group = re.search(r"\bG=(\d+)", label)
    for wanted in (element, functor, str(threads), flag, group.group(1) if group else None):
        narrowed = {n: u for n, u in found.items() if wanted in template_args(n)}
        if narrowed:
            found = narrowed
    if len({(u["registers"], u["smem"]) for u in found.values()}) != 1:
        return None
    names = sorted(found)
    return names, found[names[0]]
