"""Cost of the simulator's checks: ns per simulated thread of a 1024-thread block that sums its
values with warp shuffles and shared memory, ns per shared-memory access of 256 threads that
reread a tile between barriers, and ns per global-memory access of 256 threads that read a
slice of a buffer every block reads (sim/bench/reduce.cpp, built as vxsim_bench with the memory
and race checks compiled in, as the module is), once per setting of the checks. Blocks run one
at a time on one thread; the best of several rounds is shown, so the figures hold on a busy
machine too.

Then the race detector's memory (`vxsim_bench memory`, every check on, blocks in parallel, one
process per case): bytes gained per device byte a kernel touched, at the launch's peak and
still resident after it, for 32 MB of floats each thread loads and stores as its own, the same
as 16-bit halves, and 256 KB that each of 64 blocks reads whole; and a global spin lock taken
800 times by lane 0 of each of 4 blocks: its seconds, the peak megabytes it added, and the
megabytes still resident once the launch ended.

    .venv/bin/python bench/simulator.py [--json] [--blocks N]

Rows with the sanitized build appear when build/sim-asan exists.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import vxdev  # noqa: E402

ROOT = vxdev.repo_root()

# name, build directory, environment: the defaults have every check on.
ALL_OFF = {"VXSIM_BARRIER_CHECK": "0", "VXSIM_TIMEOUT_MS": "0", "VXSIM_LANE_ORDER": "fixed"}
SETTINGS = [
    ("defaults (all checks on, fixed lane order)", "sim", {}),
    ("race detector off (shared and global)", "sim", {"VXSIM_RACECHECK": "0"}),
    ("global hazards off", "sim", {"VXSIM_GLOBAL_RACECHECK": "0"}),
    ("unwritten-read check off", "sim", {"VXSIM_INITCHECK": "0"}),
    ("memory metrics on", "sim", {"VXSIM_METRICS": "1"}),
    ("lane order reversed", "sim", {"VXSIM_LANE_ORDER": "reverse"}),
    ("lane order shuffled", "sim", {"VXSIM_LANE_ORDER": "shuffle", "VXSIM_SEED": "1"}),
    ("barrier call-site checks off", "sim", {"VXSIM_BARRIER_CHECK": "0"}),
    ("watchdog off (no preemption, no timeout)", "sim", {"VXSIM_TIMEOUT_MS": "0"}),
    ("schedule, barrier and watchdog checks off", "sim", ALL_OFF),
    ("sanitized build, defaults", "sim-asan", {}),
    ("sanitized build, lane order shuffled", "sim-asan", {"VXSIM_LANE_ORDER": "shuffle"}),
]

ASAN_OPTIONS = ("detect_leaks=0:allocator_may_return_null=1:handle_segv=0:handle_sigbus=0:"
                "handle_sigfpe=0:detect_stack_use_after_return=0:halt_on_error=1")


def measure(build: str, extra: dict, blocks: int) -> tuple[float, float, float] | None:
    exe = ROOT / "build" / build / "vxsim_bench"
    if not exe.exists():
        return None
    env = {k: v for k, v in os.environ.items() if not k.startswith("VXSIM_")}
    env.update(extra)
    if build.endswith("asan"):
        env.update(ASAN_OPTIONS=ASAN_OPTIONS, UBSAN_OPTIONS="halt_on_error=1")
    out = subprocess.run([str(exe), str(blocks), "10", "7"], env=env, capture_output=True,
                         text=True, check=True)
    fields = out.stdout.split()
    return float(fields[0]), float(fields[2]), float(fields[3])


MEMORY_CASES = {
    "own": ("floats, each thread its own", ("peak", "left")),
    "halves": ("16-bit halves, each thread its own", ("peak", "left")),
    "every": ("read whole by each of 64 blocks", ("peak", "left")),
    "lock": ("spin lock", ("seconds", "peak_mb", "left_mb")),
}


def measure_memory() -> dict | None:
    exe = ROOT / "build" / "sim" / "vxsim_bench"
    if not exe.exists():
        return None
    env = {k: v for k, v in os.environ.items() if not k.startswith("VXSIM_")}
    got = {}
    for case, (_, fields) in MEMORY_CASES.items():
        out = subprocess.run([str(exe), "memory", case], env=env, capture_output=True, text=True,
                             check=True)
        got[case] = dict(zip(fields, map(float, out.stdout.split())))
    return got


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--blocks", type=int, default=16)
    args = ap.parse_args()
    rows = []
    for name, build, env in SETTINGS:
        got = measure(build, env, args.blocks)
        if got is not None:
            rows.append({"setting": name, "build": build, "env": env, "ns_per_thread": got[0],
                         "ns_per_shared_access": got[1], "ns_per_global_access": got[2]})
    if not rows:
        sys.exit("no vxsim_bench: build the sim variant first")
    memory = measure_memory()
    if args.json:
        print(json.dumps({"settings": rows, "race_memory": memory}, indent=2))
        return
    base = rows[0]["ns_per_thread"]
    print(f"{'setting':<46} {'build':<9} {'reduction':>14} {'':6} {'tile rereads':>20}"
          f" {'global slices':>20}")
    for r in rows:
        print(f"{r['setting']:<46} {r['build']:<9} {r['ns_per_thread']:8.1f} ns/thread"
              f" {r['ns_per_thread'] / base:5.2f}x {r['ns_per_shared_access']:8.2f} ns/access"
              f" {r['ns_per_global_access']:8.2f} ns/access")

    if memory:
        print()
        print(f"{'race detector, bytes per device byte touched':<46} {'at the peak':>12} {'after':>8}")
        for case in ("own", "halves", "every"):
            m = memory[case]
            print(f"  {MEMORY_CASES[case][0]:<44} {m['peak']:>12.2f} {m['left']:>8.2f}")
        lock = memory["lock"]
        print(f"global spin lock, 800 rounds x 4 blocks: {lock['seconds']:.3f} s,"
              f" peak +{lock['peak_mb']:.1f} MB, {lock['left_mb']:.1f} MB resident after")


if __name__ == "__main__":
    main()
