#!/usr/bin/env python3
"""Barrier and fence mutation check for the module's kernels on the simulator.

Every __syncthreads / __syncwarp / __threadfence call in the kernel sources is one site. For
each site, a scratch copy of the tree gets that one call replaced by ((void)0), the sim module
is rebuilt (incrementally: one scratch tree per job, the file restored after each site) and the
pytest files of the site's family run. A removal should be caught by a race report.

  barrier_mutations.py --list                      the sites
  barrier_mutations.py --baseline                  the unmutated tree against each family
  barrier_mutations.py [--sites S ...] --out R.json [--jobs N] [--resume] [--keep-going]
  barrier_mutations.py --out NEW.json --compare OLD.json
        runs the sites, then prints those caught as a race in OLD and not now (exit 1)
  barrier_mutations.py --compare OLD.json NEW.json  the same for two result files
  barrier_mutations.py --show R.json               print a result file's table

Classes: race (a "memory race (" report), race-hidden (the simulator reported a race, but a test
that expected a fault there cleared it, and no failure reported one), fault (another simulator
fault), wrong (a test failed without a simulator fault), passed (nothing failed), build-error,
timeout, unchanged (the built module did not change: code the sim build does not compile),
not-mutable (a __syncthreads_count/_and/_or whose value is used).

A failed launch reaches Python as the runtime's generic error string; the simulator's own fault
text is read by this file acting as a pytest plugin (-p barrier_mutations) on each failure.
Scratch trees live in build/mutations/ (or --scratch), each a copy of --rev (default HEAD).
"""

from __future__ import annotations

import argparse
import datetime as dt
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, asdict, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_PYTHON = "/work/main/.venv/bin/python"
SOURCE_DIRS = ("module", "select", "ops", "quant", "attention")
SOURCE_SUFFIXES = (".cu", ".cuh", ".h")
MODULE_TARGET = "_vardomix"
# the tests also import the probe module; it has no kernels, so it builds once
BUILD_TARGETS = (MODULE_TARGET, "_vxprobe")

CALL_RE = re.compile(
    r"\b(__syncthreads_count|__syncthreads_and|__syncthreads_or|__syncthreads"
    r"|__syncwarp|__threadfence_block|__threadfence_system|__threadfence)\s*\(")
VALUE_FORMS = {"__syncthreads_count", "__syncthreads_and", "__syncthreads_or"}
REPLACEMENT = "((void)0)"

FAMILIES = {
    "select": ["tests/test_selection.py", "tests/test_sampling.py",
               "tests/test_sampling_batched.py", "tests/test_decode_step.py",
               "tests/test_penalties.py"],
    "norm": ["tests/test_norm.py"],
    # rowwise.h's block reductions serve the softmax kernels as well as the norms
    "rowwise": ["tests/test_norm.py", "tests/test_softmax.py"],
    "softmax": ["tests/test_softmax.py"],
    "rope": ["tests/test_rope.py"],
    "elementwise": ["tests/test_elementwise.py"],
    "quant": ["tests/test_quant.py"],
    "attention": ["tests/test_attention.py"],
    "module": ["tests/test_axpy.py"],
}

# The sanitized-free sim suite's environment, as tools/dev.sh runs it.
TEST_ENV = {"VARDOMIX_BUILD": "sim", "VXSIM_LANE_ORDER": "shuffle", "VXSIM_SEED": "1",
            "VXSIM_APPROX": "1"}

RACE_MARK = "memory race ("
FAULT_MARKS = ("illegal address", "uninitialized read", "misaligned address", "deadlock",
               "barrier", "warp collective", "no progress", "arithmetic trap",
               "segmentation fault", "illegal memory access", "timed out", "out of bounds",
               "unspecified launch failure")

# Worse-to-better order, for --compare; race is what a removal must stay caught as.
RANK = {"race": 0, "race-hidden": 0.5, "fault": 1, "wrong": 2, "timeout": 3, "passed": 4, "unchanged": 4,
        "build-error": 5, "not-mutable": 6, "error": 7}


def family_of(rel: str) -> str:
    top, name = rel.split("/", 1)
    if top == "ops":
        if name.startswith("rowwise"):
            return "rowwise"
        for fam, stems in (("norm", ("rmsnorm", "layernorm")), ("softmax", ("softmax",)),
                           ("rope", ("rope",)), ("elementwise", ("activations", "elementwise"))):
            if name.startswith(stems):
                return fam
        return "norm"
    return top


# ---------------------------------------------------------------------------------------------
# Finding the sites

def strip_comments(text: str) -> str:
    """Comments become spaces (newlines kept), so offsets and lines still match the file."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            # a character or string literal; skip it whole (raw strings are not used here)
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        else:
            i += 1
    return "".join(out)


def blank_preprocessor(text: str) -> str:
    """Preprocessor lines (with continuations) become spaces: their braces are not code."""
    lines = text.split("\n")
    cont = False
    for i, line in enumerate(lines):
        if cont or line.lstrip().startswith("#"):
            cont = line.rstrip().endswith("\\")
            lines[i] = " " * len(line)
    return "\n".join(lines)


def matching_close(text: str, open_pos: int) -> int:
    depth = 0
    for i in range(open_pos, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


def matching_open(text: str, close_pos: int) -> int:
    depth = 0
    for i in range(close_pos, -1, -1):
        if text[i] == ")":
            depth += 1
        elif text[i] == "(":
            depth -= 1
            if depth == 0:
                return i
    return -1


NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof",
                 "decltype", "requires", "__launch_bounds__", "alignas", "noexcept", "constexpr"}
TRAILERS = re.compile(r"(\s*(const|noexcept|override|final|mutable|volatile|&&|&)\s*)*$")


def brace_owner(code: str, pos: int) -> str | None:
    """The function whose body opens at code[pos] == '{', or None (a block, class, lambda...)."""
    head = code[:pos].rstrip()
    head = head[:len(head) - len(TRAILERS.search(head).group(0))] if head else head
    # a trailing return type: ') -> T {'
    m = re.search(r"\)\s*->\s*[\w:<>,\s*&]+$", head)
    if m:
        head = head[:m.start() + 1]
    if not head.endswith(")"):
        return None
    op = matching_open(head, len(head) - 1)
    if op < 0:
        return None
    before = head[:op].rstrip()
    if before.endswith("]"):
        return "<lambda>"
    m = re.search(r"([A-Za-z_]\w*(?:\s*::\s*~?[A-Za-z_]\w*)*)$", before)
    if not m:
        return None
    name = re.sub(r"\s+", "", m.group(1))
    if name.split("::")[-1] in NOT_FUNCTIONS:
        return None
    # a constructor-style call in an initializer, `T x(...) {` cannot be; `= f(...) {` neither
    if before[:m.start()].rstrip().endswith(("=", ",", "(", "return")):
        return None
    return name


def enclosing_functions(code: str) -> list[tuple[int, int, str]]:
    """(body start, body end, name) of every function body found."""
    found, stack = [], []
    for i, c in enumerate(code):
        if c == "{":
            stack.append((i, brace_owner(code, i)))
        elif c == "}" and stack:
            start, name = stack.pop()
            if name:
                found.append((start, i, name))
    return found


@dataclass
class Site:
    id: str
    file: str
    line: int
    column: int
    call: str
    function: str
    family: str
    mutable: bool = True
    note: str = ""


def statement_context(code: str, start: int, end: int) -> bool:
    """True when the call is a whole expression statement (its value unused)."""
    before = code[:start].rstrip()
    after = code[end:].lstrip()
    if not after.startswith(";"):
        return False
    if not before or before[-1] in ";{}:":
        return True
    if before.endswith("else"):
        return True
    if before.endswith(")"):
        op = matching_open(before, len(before) - 1)
        kw = before[:op].rstrip()
        return bool(re.search(r"\b(if|for|while)$", kw) or re.search(r"\bif\s+constexpr$", kw))
    return False


def find_sites(root: Path) -> list[Site]:
    sites: list[Site] = []
    files = sorted(p for d in SOURCE_DIRS for p in (root / d).rglob("*")
                   if p.suffix in SOURCE_SUFFIXES and p.is_file())
    for path in files:
        rel = path.relative_to(root).as_posix()
        text = path.read_text()
        code = strip_comments(text)
        funcs = enclosing_functions(blank_preprocessor(code))
        per_line: dict[int, int] = {}
        for m in CALL_RE.finditer(code):
            # the same name inside a string literal is not a call
            line_start = code.rfind("\n", 0, m.start()) + 1
            if code[line_start:m.start()].count('"') % 2:
                continue
            close = matching_close(code, m.end() - 1)
            if close < 0:
                continue
            call = code[m.start():close + 1]
            line = code.count("\n", 0, m.start()) + 1
            per_line[line] = per_line.get(line, 0) + 1
            sid = f"{rel}:{line}" + (f"#{per_line[line]}" if per_line[line] > 1 else "")
            inner = [f for f in funcs if f[0] < m.start() < f[1]]
            names = [f[2] for f in sorted(inner, key=lambda f: f[0])]
            if names and names[-1] == "<lambda>":
                outer = [x for x in names if x != "<lambda>"]
                func = f"lambda in {outer[-1]}" if outer else "<lambda>"
            else:
                func = names[-1] if names else "?"
            site = Site(sid, rel, line, m.start() - line_start + 1, re.sub(r"\s+", " ", call),
                        func, family_of(rel))
            if m.group(1) in VALUE_FORMS and not statement_context(code, m.start(), close + 1):
                site.mutable = False
                site.note = "its value is used"
            sites.append(site)
    return sites


def mutate_text(text: str, site: Site) -> str:
    lines = text.split("\n")
    line = lines[site.line - 1]
    col = site.column - 1
    m = CALL_RE.match(line, col)
    if not m:
        raise RuntimeError(f"{site.id}: call not found at column {site.column}")
    close = matching_close(line, m.end() - 1)
    if close < 0:
        raise RuntimeError(f"{site.id}: call spans lines")
    lines[site.line - 1] = line[:col] + REPLACEMENT + line[close + 1:]
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# Scratch trees

def git(*args: str, cwd: Path = ROOT) -> str:
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def sync_tree(commit: str, dest: Path) -> None:
    """Makes dest a copy of commit (its build/ kept), writing only the files that differ: the
    others keep their mtimes, so the next build recompiles only what changed."""
    dest.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="mut-rev-") as tmp:
        archive = subprocess.run(["git", "archive", commit], cwd=ROOT, check=True,
                                 capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", tmp], input=archive, check=True)
        src = Path(tmp)
        wanted = set()
        for f in src.rglob("*"):
            if f.is_dir():
                continue
            rel = f.relative_to(src)
            wanted.add(rel)
            d = dest / rel
            if d.is_file() and d.read_bytes() == f.read_bytes():
                continue
            d.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(f, d)  # a fresh mtime: newer than any object built from the old one
            shutil.copymode(f, d)
        for f in sorted(dest.rglob("*"), reverse=True):
            rel = f.relative_to(dest)
            if rel.parts[0] in ("build", ".mutation-rev"):
                continue
            if f.is_file() and rel not in wanted:
                f.unlink()
            elif f.is_dir() and not any(f.iterdir()):
                f.rmdir()


class Tree:
    def __init__(self, path: Path, rev: str, python: str, build_jobs: int, log):
        self.path, self.rev, self.python, self.build_jobs, self.log = path, rev, python, build_jobs, log
        self.build = path / "build" / "sim"
        self.module_hash = ""

    def module_file(self) -> Path | None:
        found = sorted(self.build.glob(f"{MODULE_TARGET}*.so"))
        return found[0] if found else None

    def hash_module(self) -> str:
        f = self.module_file()
        return hashlib.sha256(f.read_bytes()).hexdigest() if f else ""

    def prepare(self) -> None:
        """A copy of rev with its own configured build dir, built unmutated."""
        commit = git("rev-parse", self.rev)
        stamp = self.path / ".mutation-rev"
        if not stamp.exists() or stamp.read_text().strip() != commit:
            self.log(f"syncing {self.path} to {commit[:10]}")
            sync_tree(commit, self.path)
            stamp.write_text(commit + "\n")
        if not (self.build / "CMakeCache.txt").exists():
            cmd = ["cmake", "-S", str(self.path), "-B", str(self.build),
                   "-DVARDOMIX_DEVICE=sim", f"-DPython_EXECUTABLE={self.python}",
                   "-DCMAKE_BUILD_TYPE=Release"]
            if shutil.which("ninja"):
                cmd[1:1] = ["-G", "Ninja"]
            subprocess.run(cmd, check=True, capture_output=True)
        ok, out = self.compile()
        if not ok:
            raise RuntimeError(f"unmutated build failed in {self.path}:\n{out[-3000:]}")
        self.module_hash = self.hash_module()

    def compile(self, timeout: float | None = None) -> tuple[bool, str]:
        cmd = ["cmake", "--build", str(self.build), "--target", *BUILD_TARGETS,
               "-j", str(self.build_jobs)]
        rc, out, timed_out = run_group(cmd, self.path, os.environ.copy(), timeout)
        return rc == 0 and not timed_out, out


def run_group(cmd, cwd, env, timeout) -> tuple[int, str, bool]:
    """Runs cmd in its own process group; on timeout that group (and only it) is killed."""
    with tempfile.TemporaryFile(mode="w+") as out:
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        timed_out = False
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        out.seek(0)
        return proc.returncode, out.read(), timed_out


# ---------------------------------------------------------------------------------------------
# Running the tests and reading their outcome

def tests_command(python: str, files: list[str], keep_going: bool = False) -> list[str]:
    return [python, "-m", "pytest", *files, *([] if keep_going else ["-x"]), "-q",
            "-p", "no:cacheprovider", "-rfE", "-p", Path(__file__).stem]


def test_env(tree: Tree, report: Path | None = None) -> dict:
    env = os.environ.copy()
    env.update(TEST_ENV)
    env["VARDOMIX_BUILD_DIR"] = str(tree.build)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # this file doubles as the pytest plugin that records the simulator's fault texts
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(__file__).resolve().parent),
                                                      env.get("PYTHONPATH")]))
    if report:
        env[REPORT_ENV] = str(report)
    return env


# ---------------------------------------------------------------------------------------------
# The pytest plugin (-p barrier_mutations). A launch failure reaches Python as the runtime's
# generic error string; what the simulator found (a race, an illegal address...) is in its
# fault message, read here from the library the tests already loaded.

REPORT_ENV = "VXMUT_REPORT"
_start_fault = {}


def _sim_fault() -> tuple[int, str] | None:
    build = os.environ.get("VARDOMIX_BUILD_DIR")
    if not build:
        return None
    lib_path = str(Path(build) / "libvxsim.so")
    try:
        with open("/proc/self/maps") as maps:
            if lib_path not in maps.read():
                return None  # not loaded yet: nothing can have faulted
        import ctypes
        lib = ctypes.CDLL(lib_path)
        lib.vxsim_counters_json.restype = ctypes.c_char_p
        data = json.loads(lib.vxsim_counters_json().decode(errors="replace"), strict=False)
        return int(data.get("sticky_error", 0)), str(data.get("fault_message", ""))
    except (OSError, ValueError, AttributeError):
        return None


_cleared: list[str] = []   # fault texts a test cleared itself, since the last report
_patched = False


def _watch_clears() -> None:
    """A test that expects a fault clears it (clear_sticky_error, reset): keep what it was, or a
    race that such a test took for its expected fault would pass unseen."""
    global _patched
    vxdev = sys.modules.get("vxdev")
    if _patched or vxdev is None:
        return
    _patched = True
    for name in ("clear_sticky_error", "reset"):
        original = getattr(vxdev.Device, name, None)
        if original is None:
            continue

        def wrapper(self, *a, _original=original, **k):
            state = _sim_fault()
            if state and state[1]:
                _cleared.append(state[1])
            return _original(self, *a, **k)
        setattr(vxdev.Device, name, wrapper)


def _record(entry: dict) -> None:
    with open(os.environ[REPORT_ENV], "a") as f:
        f.write(json.dumps(entry) + "\n")


def pytest_runtest_logstart(nodeid, location):
    if os.environ.get(REPORT_ENV):
        _watch_clears()
        _start_fault[nodeid] = _sim_fault()


def pytest_runtest_logreport(report):
    if not os.environ.get(REPORT_ENV):
        return
    _watch_clears()
    races = [t for t in _cleared if RACE_MARK in t]
    _cleared.clear()
    if races:
        _record({"test": report.nodeid, "when": report.when, "cleared_race": races[0]})
    if not report.failed:
        return
    crash = getattr(getattr(report, "longrepr", None), "reprcrash", None)
    message = crash.message if crash else str(report.longrepr).strip().splitlines()[-1:]
    if isinstance(message, list):
        message = message[0] if message else ""
    now = _sim_fault()
    before = _start_fault.get(report.nodeid)
    sticky, fault = now if now else (0, "")
    # a fault message left by an earlier test that expected its fault is not this test's
    own = bool(fault) and (sticky != 0 or before is None or before[1] != fault)
    _record({"test": report.nodeid, "when": report.when, "message": message,
             "sticky": sticky, "fault": fault if own else ""})


# ---------------------------------------------------------------------------------------------
# Reading the outcome

def classify_failure(rec: dict) -> tuple[str, str]:
    """(class, fault line) of one failure record of the plugin."""
    fault = rec.get("fault") or ""
    message = rec.get("message") or ""
    line = (fault or message).strip().splitlines()
    line = line[0] if line else ""
    if RACE_MARK in fault or RACE_MARK in message:
        return "race", line
    if fault or any(mark in message.lower() for mark in FAULT_MARKS):
        return "fault", line
    return "wrong", line


def classify(rc: int, out: str, timed_out: bool, records: list[dict]) -> tuple[str, str, str]:
    if timed_out:
        m = re.findall(r"^(tests/\S+\.py)", out, re.M)
        return "timeout", records[0]["test"] if records else (m[-1] if m else ""), \
            "no result within the per-site timeout"
    hidden = [r for r in records if "cleared_race" in r]
    records = [r for r in records if "cleared_race" not in r]
    if records:
        classes = [(classify_failure(r), r["test"]) for r in records]
        # with --keep-going, the strongest report of all failures; else the first failure's
        (cls, line), test = min(classes, key=lambda c: RANK[c[0][0]])
        if cls != "race" and hidden:
            # a race the simulator reported, taken by a test for the fault it expected
            return "race-hidden", hidden[0]["test"], hidden[0]["cleared_race"].splitlines()[0][:400]
        return cls, test, line[:400]
    if hidden:
        return "race-hidden", hidden[0]["test"], hidden[0]["cleared_race"].splitlines()[0][:400]
    if rc == 0:
        return "passed", "", ""
    if rc < 0 or rc > 5 or "Fatal Python error" in out or "Segmentation fault" in out:
        tail = [l for l in out.splitlines() if l.strip()]
        return "fault", "", (tail[-1] if tail else f"pytest ended with {rc}")[:400]
    tail = [l for l in out.splitlines() if l.strip()]
    return "error", "", (tail[-1] if tail else f"pytest exit {rc}")[:400]


@dataclass
class Result:
    id: str
    file: str
    line: int
    call: str
    function: str
    family: str
    tests: list[str] = field(default_factory=list)
    cls: str = ""
    first_test: str = ""
    fault: str = ""
    build_s: float = 0.0
    test_s: float = 0.0
    returncode: int | None = None
    summary: str = ""


def run_site(tree: Tree, site: Site, timeout: float, keep_logs: Path | None,
             keep_going: bool = False) -> Result:
    res = Result(site.id, site.file, site.line, site.call, site.function, site.family,
                 FAMILIES[site.family])
    if not site.mutable:
        res.cls, res.fault = "not-mutable", site.note
        return res
    path = tree.path / site.file
    original = path.read_text()
    try:
        path.write_text(mutate_text(original, site))
        t0 = time.monotonic()
        ok, out = tree.compile(timeout)
        res.build_s = round(time.monotonic() - t0, 1)
        if not ok:
            res.cls = "build-error"
            errs = [l for l in out.splitlines() if "error" in l]
            res.fault = (errs[0] if errs else out.strip().splitlines()[-1:] or [""])[0][:400]
            return res
        if tree.hash_module() == tree.module_hash:
            res.cls, res.fault = "unchanged", "the built module is the unmutated one"
            return res
        report = tree.path / "build" / "failures.jsonl"
        report.unlink(missing_ok=True)
        t0 = time.monotonic()
        rc, out, timed_out = run_group(tests_command(tree.python, res.tests, keep_going), tree.path,
                                       test_env(tree, report), max(1.0, timeout - res.build_s))
        res.test_s = round(time.monotonic() - t0, 1)
        res.returncode = rc
        records = [json.loads(l) for l in report.read_text().splitlines()] if report.exists() else []
        res.cls, res.first_test, res.fault = classify(rc, out, timed_out, records)
        res.summary = (out.strip().splitlines() or [""])[-1][:200]
        if keep_logs:
            keep_logs.mkdir(parents=True, exist_ok=True)
            (keep_logs / (re.sub(r"[/:#]", "_", site.id) + ".log")).write_text(out)
    finally:
        path.write_text(original)
        # the restored file must look newer than the mutated objects: next build recompiles it
        now = time.time()
        os.utime(path, (now, now))
    return res


# ---------------------------------------------------------------------------------------------
# Results

def load(path: Path) -> dict:
    return json.loads(path.read_text())


def save(path: Path, meta: dict, results: dict[str, dict], order: list[str]) -> None:
    data = {"meta": meta, "sites": [results[i] for i in order if i in results]}
    tmp = path.with_suffix(path.suffix + ".tmp")
    tmp.write_text(json.dumps(data, indent=1) + "\n")
    tmp.replace(path)


def table(rows: list[dict]) -> str:
    out = [f"{'site':34} {'call':22} {'function':34} {'class':11} first failing test / fault"]
    for r in rows:
        first = r.get("first_test") or ""
        fault = r.get("fault") or ""
        detail = first + (f"  | {fault[:110]}" if fault else "")
        out.append(f"{r['id']:34} {r['call'][:22]:22} {r['function'][:34]:34} {r['cls']:11} {detail}")
    counts: dict[str, int] = {}
    for r in rows:
        counts[r["cls"]] = counts.get(r["cls"], 0) + 1
    out.append("totals: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items(), key=lambda kv: RANK.get(kv[0], 9))))
    return "\n".join(out)


CAUGHT = ("race", "race-hidden")


def worse_now(old: str, new: str) -> bool:
    """A race report lost: race to anything else, a hidden race to no race at all."""
    return (old == "race" and new != "race") or (old == "race-hidden" and new not in CAUGHT)


def site_key(r: dict) -> tuple:
    return (r["file"], r["function"], r["call"])


def compare(old: dict, new: dict) -> int:
    """Prints the sites caught as a race before and not now; returns their count."""
    new_by_id = {r["id"]: r for r in new["sites"]}
    # sites whose lines moved: matched by file, function, call and rank among those
    def ordinal_map(sites):
        seen, m = {}, {}
        for r in sorted(sites, key=lambda r: (r["file"], r["line"])):
            k = site_key(r)
            seen[k] = seen.get(k, 0) + 1
            m[k + (seen[k],)] = r
        return m
    new_by_key = ordinal_map(new["sites"])
    old_ord = {id(v): k for k, v in ordinal_map(old["sites"]).items()}
    worse, changed, missing = [], [], []
    for r in old["sites"]:
        n = new_by_id.get(r["id"])
        if n is None or site_key(n) != site_key(r):
            n = new_by_key.get(old_ord[id(r)])
        if n is None:
            if r["cls"] in CAUGHT:
                missing.append(r)
            continue
        if worse_now(r["cls"], n["cls"]):
            worse.append((r, n))
        elif n["cls"] != r["cls"]:
            changed.append((r, n))
    print(f"compared {len(old['sites'])} old sites with {len(new['sites'])} new ones")
    if worse or missing:
        print(f"\nWORSE: {len(worse) + len(missing)} site(s) caught as a race before, not now")
        for r, n in worse:
            print(f"  {r['id']:34} {r['function'][:30]:30} {r['cls']} -> {n['cls']:10} "
                  f"{n.get('first_test') or ''} {(n.get('fault') or '')[:100]}")
        for r in missing:
            print(f"  {r['id']:34} {r['function'][:30]:30} {r['cls']} -> (site not run)")
    else:
        print("no site caught as a race before is missed now")
    if changed:
        print(f"\nother changes ({len(changed)}):")
        for r, n in changed:
            print(f"  {r['id']:34} {r['cls']} -> {n['cls']}  {n.get('first_test') or ''}")
    return len(worse) + len(missing)


# ---------------------------------------------------------------------------------------------
# Main

def select_sites(sites: list[Site], wanted: list[str] | None) -> list[Site]:
    if not wanted:
        return sites
    chosen = []
    for s in sites:
        for w in wanted:
            if (w == s.id or w == s.file or s.id.startswith(w + ":")
                    or (w.endswith("/") and s.file.startswith(w))
                    or (w.isdigit() and sites.index(s) == int(w))):
                chosen.append(s)
                break
    return chosen


def print_list(sites: list[Site]) -> None:
    for i, s in enumerate(sites):
        flag = "" if s.mutable else f"  (not mutable: {s.note})"
        print(f"{i:3} {s.id:34} {s.call:22} {s.function:36} {s.family}{flag}")
    per_file: dict[str, int] = {}
    for s in sites:
        per_file[s.file] = per_file.get(s.file, 0) + 1
    print(f"\n{len(sites)} sites")
    for f, n in per_file.items():
        print(f"  {n:3} {f}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("--list", action="store_true", help="print the sites and stop")
    ap.add_argument("--sites", nargs="+", metavar="S",
                    help="site ids (file:line), files, directories ending in /, or --list indexes")
    ap.add_argument("--out", type=Path, help="result JSON (written after every site)")
    ap.add_argument("--resume", action="store_true", help="keep the sites already in --out")
    ap.add_argument("--jobs", type=int, default=1, help="scratch trees run side by side (max 3)")
    ap.add_argument("--build-jobs", type=int, default=2, help="compile jobs per tree")
    ap.add_argument("--timeout", type=float, default=1200, help="seconds per site (build+tests)")
    ap.add_argument("--rev", default="HEAD", help="revision copied into the scratch trees")
    ap.add_argument("--scratch", type=Path, default=ROOT / "build" / "mutations")
    ap.add_argument("--python", default=DEFAULT_PYTHON if Path(DEFAULT_PYTHON).exists() else sys.executable)
    ap.add_argument("--keep-going", action="store_true",
                    help="run the whole family (no -x); the class is the strongest failure's")
    ap.add_argument("--logs", type=Path, help="keep each site's pytest output in this directory")
    ap.add_argument("--baseline", action="store_true",
                    help="run each family on the unmutated tree and report times")
    ap.add_argument("--compare", nargs="+", type=Path, metavar="JSON",
                    help="OLD [NEW]: sites caught as a race in OLD and not in NEW")
    ap.add_argument("--show", type=Path, help="print the table of a result file")
    args = ap.parse_args()

    if args.show:
        print(table(load(args.show)["sites"]))
        return 0
    if args.compare and len(args.compare) == 2:
        return 1 if compare(load(args.compare[0]), load(args.compare[1])) else 0
    if args.compare and len(args.compare) > 2:
        ap.error("--compare takes OLD [NEW]")

    commit = git("rev-parse", args.rev)
    listing = Path(tempfile.mkdtemp(prefix="mut-sites-"))
    try:
        archive = subprocess.run(["git", "archive", commit, *SOURCE_DIRS], cwd=ROOT, check=True,
                                 capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(listing)], input=archive, check=True)
        sites = find_sites(listing)
    finally:
        shutil.rmtree(listing)
    sites = select_sites(sites, args.sites)
    if args.list:
        print_list(sites)
        return 0
    if not sites and not args.baseline:
        ap.error("no site selected")

    jobs = max(1, min(args.jobs, 3))
    lock = threading.Lock()

    def log(msg: str) -> None:
        with lock:
            print(f"[{dt.datetime.now():%H:%M:%S}] {msg}", flush=True)

    trees = [Tree(args.scratch / f"tree{i}", commit, args.python, args.build_jobs, log)
             for i in range(jobs)]
    start = time.monotonic()

    if args.baseline:
        fams = sorted({s.family for s in sites}) if args.sites else list(FAMILIES)
        trees[0].prepare()
        failed = 0
        for fam in fams:
            t0 = time.monotonic()
            rc, out, timed_out = run_group(tests_command(args.python, FAMILIES[fam]), trees[0].path,
                                           test_env(trees[0]), args.timeout)
            summary = (out.strip().splitlines() or [""])[-1]
            cls = "ok" if rc == 0 and not timed_out else "FAILED"
            failed += cls != "ok"
            log(f"baseline {fam:12} {cls:6} {time.monotonic() - t0:7.1f}s  {summary}")
        return 1 if failed else 0

    if not args.out:
        ap.error("--out is needed to run sites")
    results: dict[str, dict] = {}
    meta = {"rev": commit, "started": dt.datetime.now().isoformat(timespec="seconds"),
            "env": TEST_ENV, "jobs": jobs, "build_jobs": args.build_jobs,
            "timeout_s": args.timeout, "replacement": REPLACEMENT,
            "keep_going": args.keep_going, "families": FAMILIES}
    if args.resume and args.out.exists():
        old = load(args.out)
        if old["meta"].get("rev") != commit:
            ap.error(f"{args.out} is of {old['meta'].get('rev')}, not {commit}")
        if bool(old["meta"].get("keep_going")) != args.keep_going:
            ap.error(f"{args.out} was run {'with' if old['meta'].get('keep_going') else 'without'} --keep-going")
        results = {r["id"]: r for r in old["sites"] if r["cls"] not in ("error",)}
        meta["started"] = old["meta"].get("started", meta["started"])
        meta["previous_seconds"] = old["meta"].get("total_seconds", 0)
    order = [s.id for s in sites]
    todo = [s for s in sites if s.id not in results]
    # the longest families first; sites of one file one after the other (incremental rebuilds)
    fam_cost = {"select": 0, "attention": 1, "quant": 2}
    todo.sort(key=lambda s: (fam_cost.get(s.family, 3), s.file, s.line))
    log(f"{len(todo)} site(s) to run ({len(sites) - len(todo)} already done), {jobs} tree(s)")

    queue = list(todo)
    errors: list[str] = []

    def worker(tree: Tree) -> None:
        try:
            tree.prepare()
        except Exception as e:  # noqa: BLE001 - reported, the others go on
            errors.append(f"{tree.path}: {e}")
            log(f"{tree.path.name}: preparation failed: {e}")
            return
        while True:
            with lock:
                if not queue:
                    return
                site = queue.pop(0)
            log(f"{tree.path.name}: {site.id} {site.call} in {site.function}")
            try:
                res = asdict(run_site(tree, site, args.timeout, args.logs, args.keep_going))
            except Exception as e:  # noqa: BLE001
                res = asdict(Result(site.id, site.file, site.line, site.call, site.function,
                                    site.family, FAMILIES[site.family], "error", "", str(e)[:400]))
            with lock:
                results[site.id] = res
                meta["total_seconds"] = round(meta.get("previous_seconds", 0)
                                              + time.monotonic() - start)
                save(args.out, meta, results, order)
            log(f"{tree.path.name}: {site.id} -> {res['cls']} {res['first_test']} "
                f"(build {res['build_s']}s, tests {res['test_s']}s)")

    threads = [threading.Thread(target=worker, args=(t,)) for t in trees]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    meta["finished"] = dt.datetime.now().isoformat(timespec="seconds")
    meta["total_seconds"] = round(meta.get("previous_seconds", 0) + time.monotonic() - start)
    save(args.out, meta, results, order)
    rows = [results[i] for i in order if i in results]
    print(table(rows))
    print(f"total run time {meta['total_seconds']}s")
    if errors:
        print("\n".join(errors), file=sys.stderr)
    if args.compare:
        return 1 if compare(load(args.compare[0]), {"meta": meta, "sites": rows}) else 0
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
