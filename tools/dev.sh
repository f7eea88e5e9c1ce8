#!/usr/bin/env bash
# Development entry points, each doing all set-up on a fresh clone:
#   tools/dev.sh demo   build the module (cuda on a machine with a GPU, sim otherwise) and run
#                       examples/demo.py on it
#   tools/dev.sh test   build both variants, run the simulator's own tests, then the pytest
#                       suite against each build
#   tools/dev.sh report build both variants and print bench/report.py's tables (the device
#                       figures from the sim build, the kernel resources from the cuda build)
# Each creates .venv (CPython 3.12 with the pinned packages) when it is missing.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
PY="$VENV/bin/python"
JOBS=$(nproc)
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

build() {
    local variant=$1
    say "building the $variant variant in build/$variant"
    cmake -S "$ROOT" -B "$ROOT/build/$variant" -DVARDOMIX_DEVICE="$variant" \
        -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=Release
    cmake --build "$ROOT/build/$variant" --parallel "$JOBS"
}

has_gpu() {
    command -v nvcc >/dev/null 2>&1 && command -v nvidia-smi >/dev/null 2>&1 \
        && nvidia-smi -L 2>/dev/null | grep -q '^GPU'
}

cmd_demo() {
    ensure_venv
    local variant=sim
    if has_gpu; then variant=cuda; fi
    build "$variant"
    say "running examples/demo.py on the $variant build"
    VARDOMIX_BUILD="$variant" "$PY" "$ROOT/examples/demo.py"
}

cmd_test() {
    ensure_venv
    command -v nvcc >/dev/null 2>&1 || [ -x /usr/local/cuda/bin/nvcc ] \
        || die "nvcc not found: the cuda variant needs the CUDA toolkit"
    command -v nvcc >/dev/null 2>&1 || export PATH="/usr/local/cuda/bin:$PATH"
    build sim
    build cuda

    local failed=()
    say "simulator tests (ctest)"
    ctest --test-dir "$ROOT/build/sim" --output-on-failure --parallel "$JOBS" || failed+=(ctest)
    for variant in sim cuda; do
        say "pytest on the $variant build"
        (cd "$ROOT" && VARDOMIX_BUILD="$variant" "$PY" -m pytest tests -q -ra) \
            || failed+=("pytest-$variant")
    done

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
