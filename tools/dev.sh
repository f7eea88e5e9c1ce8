#!/usr/bin/env bash
# Development entry points, each doing all set-up on a fresh clone:
#   tools/dev.sh demo   build the module alone (cuda on a machine with a GPU, sim otherwise, with
#                       the simulator library it loads) and run examples/demo.py on it
#   tools/dev.sh test   build both variants and the sanitized sim build, run the simulator's
#                       own tests, then the pytest suite: on the sim build with a shuffled
#                       lane order (VXSIM_SEED picks it) and approximate device math
#                       (VXSIM_APPROX picks its seed, 0 turns it off; both printed), on the
#                       cuda build, and on the sanitized sim build beside those
#   tools/dev.sh report build both variants and print bench/report.py's tables (the device
#                       figures from the sim build, the kernel resources from the cuda build)
# Each creates .venv (CPython 3.12 with the pinned packages) when it is missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
PY="$VENV/bin/python"
JOBS=${JOBS:-$(nproc)}
PACKAGES=(numpy==2.3.5 pybind11==3.0.4 pytest ml_dtypes)

say() { printf '\n== %s\n' "$*"; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

find_python312() {
    local candidate
    if command -v pyenv >/dev/null 2>&1; then
        candidate=$(ls -d "$(pyenv root)"/versions/3.12*/bin/python 2>/dev/null | sort -V | tail -n 1 || true)
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then echo "$candidate"; return; fi
    fi
    command -v python3.12 || die "CPython 3.12 not found (install it with pyenv or put python3.12 on PATH)"
}

ensure_venv() {
    if [ ! -x "$PY" ]; then
        local base
        base=$(find_python312)
        say "creating .venv with $base"
        "$base" -m venv "$VENV"
    fi
    "$PY" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' \
        || die ".venv is not CPython 3.12; remove it and run again"
    if ! "$PY" -c 'import numpy, pybind11, pytest, ml_dtypes' >/dev/null 2>&1; then
        say "installing ${PACKAGES[*]}"
        "$PY" -m pip install --quiet --disable-pip-version-check "${PACKAGES[@]}"
    fi
}

# build <variant> [<dir> [cmake options...]]: everything (TARGETS="..." narrows it, e.g. to the
# module and the simulator library it loads)
build() {
    local variant=$1 dir=${2:-$1} targets=()
    shift $(( $# < 2 ? $# : 2 ))
    for t in ${TARGETS:-}; do targets+=(--target "$t"); done
    say "building the $variant variant in build/$dir${TARGETS:+ ($TARGETS)}"
    cmake -S "$ROOT" -B "$ROOT/build/$dir" -DVARDOMIX_DEVICE="$variant" \
        -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=Release "$@"
    cmake --build "$ROOT/build/$dir" --parallel "$JOBS" "${targets[@]}"
}

# The sanitizers' settings: every report fails the run; a failed huge allocation returns null
# (the tests ask for some); the simulator's own handlers turn kernel faults into launch errors.
ASAN_SETTINGS=detect_leaks=0:allocator_may_return_null=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_stack_use_after_return=0:halt_on_error=1
UBSAN_SETTINGS=halt_on_error=1:print_stacktrace=1

# A CPython that is not sanitized loads the sanitized module only with both runtimes
# preloaded (AddressSanitizer alone aborts on the first C++ exception).
sanitizer_preload() {
    local cxx=${CXX:-c++} lib path libs=()
    for lib in libasan.so libubsan.so; do
        path=$("$cxx" -print-file-name="$lib")
        [ -f "$path" ] || die "$lib not found next to $cxx"
        libs+=("$path")
    done
    echo "${libs[*]}"
}

# step <name> <command...>: runs one step, records its time and whether it failed.
STEPS=()
step() {
    local name=$1 start=$SECONDS rc=0
    shift
    "$@" || rc=$?
    STEPS+=("$(printf '%-24s %4ds %s' "$name" $((SECONDS - start)) "$([ $rc = 0 ] && echo ok || echo FAILED)")")
    [ $rc = 0 ] || failed+=("$name")
}

# bg_step <name> <log> <command...>: a step run in the background, its output kept in <log>;
# wait_steps prints it and records it. The sanitized suite, the longest step and mostly one
# core's work, runs beside the others this way.
BG=()
bg_step() {
    local name=$1 log=$2
    shift 2
    (
        start=$SECONDS rc=0
        "$@" >"$log" 2>&1 || rc=$?
        echo "$rc $((SECONDS - start))" >"$log.rc"
    ) &
    BG+=("$name|$log|$!")
}
wait_steps() {
    local entry name log pid rc secs
    for entry in "${BG[@]}"; do
        IFS='|' read -r name log pid <<<"$entry"
        wait "$pid" || true
        say "$name (ran beside the steps above)"
        cat "$log"
        read -r rc secs <"$log.rc" || { rc=1; secs=0; }
        STEPS+=("$(printf '%-24s %4ds %s' "$name" "$secs" "$([ "$rc" = 0 ] && echo ok || echo FAILED)")")
        [ "$rc" = 0 ] || failed+=("$name")
    done
}

has_gpu() {
    command -v nvcc >/dev/null 2>&1 && command -v nvidia-smi >/dev/null 2>&1 \
        && nvidia-smi -L 2>/dev/null | grep -q '^GPU'
}

cmd_demo() {
    ensure_venv
    local variant=sim
    if has_gpu; then variant=cuda; fi
    # The demo needs the module alone (and, simulated, the library it loads): no tests, no bench.
    TARGETS=_vardomix build "$variant"
    say "running examples/demo.py on the $variant build"
    VARDOMIX_BUILD="$variant" "$PY" "$ROOT/examples/demo.py"
}

cmd_test() {
    ensure_venv
    command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ] \
        || die "nvcc not found: the cuda variant needs the CUDA toolkit"
    command -v nvcc >/dev/null 2>&1 || export PATH="/usr/local/cuda/bin:$PATH"
    local preload seed=${VXSIM_SEED:-1} approx=${VXSIM_APPROX:-1}
    unset VXSIM_APPROX  # the plain sim suite's alone: ctest and the sanitized suite stay exact
    preload=$(sanitizer_preload)
    failed=()
    step build-sim build sim
    step build-cuda build cuda
    step build-sim-asan build sim sim-asan -DVXSIM_SANITIZE=ON

    say "pytest on the sanitized sim build, in the background"
    bg_step pytest-sim-asan "$ROOT/build/sim-asan/pytest.log" \
        env -C "$ROOT" VARDOMIX_BUILD=sim VARDOMIX_BUILD_DIR="$ROOT/build/sim-asan" \
        LD_PRELOAD="$preload" ASAN_OPTIONS="$ASAN_SETTINGS" UBSAN_OPTIONS="$UBSAN_SETTINGS" \
        "$PY" -m pytest tests -q -ra

    say "simulator tests (ctest), plain and sanitized"
    step ctest-sim ctest --test-dir "$ROOT/build/sim" --output-on-failure --parallel "$JOBS"
    step ctest-sim-asan env ASAN_OPTIONS="$ASAN_SETTINGS" UBSAN_OPTIONS="$UBSAN_SETTINGS" \
        ctest --test-dir "$ROOT/build/sim-asan" --output-on-failure --parallel "$JOBS"

    # All of the simulator's checks are on by default; the one suite run on the plain sim
    # build also shuffles the lane order and moves the approximate functions' results within
    # the GPU's documented error, which cost little.
    say "pytest on the sim build, lane order shuffled with VXSIM_SEED=$seed, approximate math with VXSIM_APPROX=$approx"
    step pytest-sim env -C "$ROOT" VARDOMIX_BUILD=sim VXSIM_LANE_ORDER=shuffle VXSIM_SEED="$seed" \
        VXSIM_APPROX="$approx" "$PY" -m pytest tests -q -ra
    say "pytest on the cuda build"
    step pytest-cuda env -C "$ROOT" VARDOMIX_BUILD=cuda "$PY" -m pytest tests -q -ra
    wait_steps

    say "times"
    printf '%s\n' "${STEPS[@]}"
    printf '%-24s %4ds\n' total "$SECONDS"
    if [ ${#failed[@]} -gt 0 ]; then
        say "FAILED: ${failed[*]}"
        exit 1
    fi
    say "all passed"
}

cmd_report() {
    ensure_venv
    command -v nvcc >/dev/null 2>&1 || export PATH="/usr/local/cuda/bin:$PATH"
    build sim
    build cuda
    (cd "$ROOT" && VARDOMIX_BUILD=sim "$PY" bench/report.py)
}

case "${1:-}" in
    demo) cmd_demo ;;
    test) cmd_test ;;
    report) cmd_report ;;
    *) echo "usage: $0 demo|test|report" >&2; exit 2 ;;
esac
