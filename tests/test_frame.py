"""Module frame: import and the version gate, identity on re-import, subinterpreters, the
function table, the library's exports and its device code."""

from __future__ import annotations

import ctypes
import glob
import importlib
import os
import re
import shutil
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vxdev
from conftest import BUILD_DIR, VARIANT

MODULE_DOC = "vardomix native module: CPU reference, staged CUDA, and raw device-pointer launchers"


def _sampling_block():
    methods = ["topk", "minp", "topa", "nsigma", "tfs", "eta", "typical"]
    names = ["sample_topp_cpu"]
    for m in methods:
        names += [f"sample_{m}_cpu", f"sample_{m}", f"sample_{m}_launch"]
    names += ["sample_topp", "sample_topp_launch"]
    first = ["topp", "topk", "minp"]
    for suffix in ("_cpu", "", "_launch"):
        names += [f"sample_{m}_batched{suffix}" for m in first]
    for m in ["topa", "nsigma", "tfs", "eta", "typical"]:
        names += [f"sample_{m}_batched_cpu", f"sample_{m}_batched", f"sample_{m}_batched_launch"]
    return names


def _function_table():
    unary = ["silu", "gelu", "gelu_tanh", "relu", "tanh", "sigmoid"]
    attention_launch = lambda base: [base, base + "_bf16", base + "_fp16"]  # noqa: E731
    return (
        ["cuda_available", "axpy_cpu", "axpy"]
        + [n for op in unary for n in (op + "_cpu", op)]
        + ["temperature_cpu", "temperature", "add_cpu", "add", "mul_cpu", "mul",
           "swiglu_cpu", "swiglu", "axpy_launch"]
        + [op + "_launch" for op in unary]
        + ["temperature_launch", "add_launch", "mul_launch", "swiglu_launch"]
        + [op + "_launch_bf16" for op in unary]
        + ["add_launch_bf16", "mul_launch_bf16", "swiglu_launch_bf16",
           "rmsnorm_launch_bf16", "layernorm_launch_bf16", "softmax_launch_bf16",
           "rope_launch_bf16", "rope_neox_launch_bf16"]
        + [n for op in ("rmsnorm", "layernorm", "softmax", "rope")
           for n in (op + "_cpu", op, op + "_launch")]
        + ["argmax_cpu", "argmax", "argmax_batched_cpu", "argmax_batched", "argmax_batched_launch",
           "topk_cpu", "topk", "topp_cpu", "topp", "topk_launch", "topp_select_launch",
           "argmax_launch"]
        + [n for op in ("repetition_penalty", "logit_penalties", "logit_penalties_batched")
           for n in (op + "_cpu", op, op + "_launch")]
        + _sampling_block()
        + ["decode_step_batched_cpu", "decode_step_batched", "decode_step_batched_launch",
           "quantize_int8_cpu", "dequantize_int8_cpu", "quantize_launch", "dequantize_launch",
           "qadd_launch", "qgemm_cpu", "qgemm", "qgemm_launch", "qgemm_perchannel_cpu",
           "qgemm_perchannel", "qgemm_perchannel_launch", "decode_step", "decode_step_launch"]
        + ["attention_decode_cpu", "attention_decode"]
        + attention_launch("attention_decode_launch")
        + ["attention_decode_paged_cpu", "attention_decode_paged"]
        + attention_launch("attention_decode_paged_launch")
        + ["kv_append_paged_cpu", "kv_append_paged"]
        + attention_launch("kv_append_paged_launch")
        + ["kv_append_cpu", "kv_append"]
        + attention_launch("kv_append_launch")
        + ["attention_prefill_cpu", "attention_prefill"]
        + attention_launch("attention_prefill_launch")
    )


FUNCTION_TABLE = _function_table()
BUILT_NOW = ["cuda_available", "axpy_cpu", "axpy", "axpy_launch"]


def module_file() -> Path:
    return Path(glob.glob(str(BUILD_DIR / "_vardomix*.so"))[0])


def run_python(python: str, code: str, **env) -> subprocess.CompletedProcess:
    return subprocess.run([python, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=vxdev.HANG_SECONDS, env={**os.environ, **env})


# -- import --------------------------------------------------------------------------------


def test_docstring_and_nothing_else_on_the_module(vx):
    assert vx.__doc__ == MODULE_DOC
    public = [k for k in vars(vx) if not k.startswith("__")]
    assert all(callable(getattr(vx, k)) for k in public)


def test_reimport_returns_the_cached_module(vx):
    axpy = vx.axpy
    del sys.modules["_vardomix"]
    again = importlib.import_module("_vardomix")
    assert again is vx
    assert importlib.reload(again) is vx
    assert vx.axpy is axpy, "functions were registered a second time"


def pyenv_interpreter(version: str) -> str | None:
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    found = sorted(glob.glob(f"{root}/versions/{version}.*/bin/python"))
    return found[-1] if found else None


@pytest.fixture(scope="module")
def plain_copy(tmp_path_factory):
    """The module under a generic extension name (plus the simulator it links), loadable by
    any interpreter."""
    d = tmp_path_factory.mktemp("plain")
    shutil.copy(module_file(), d / "_vardomix.so")
    if VARIANT == "sim":
        shutil.copy(BUILD_DIR / "libvxsim.so", d / "libvxsim.so")
    return d


IMPORT_AND_REPORT = """
    import sys
    sys.path.insert(0, {path!r})
    try:
        import _vardomix
    except ImportError as e:
        print("ImportError", e, sep="\\n", end="")
    else:
        print("ok", _vardomix.__doc__, sep="\\n", end="")
"""


# Every CPython 3 that pyenv may hold: older interpreters lack functions the module refers to
# (weakly), and must still reach the version test rather than fail on an undefined symbol.
@pytest.mark.parametrize("version", ["3.6", "3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13"])
def test_version_gate(plain_copy, version):
    python = pyenv_interpreter(version)
    if python is None:
        pytest.skip(f"no pyenv interpreter {version}")
    out = run_python(python, IMPORT_AND_REPORT.format(path=str(plain_copy)))
    assert out.returncode == 0, out.stderr
    full_version = run_python(python, "import sys; print(sys.version, end='')").stdout
    if version == "3.12":
        assert out.stdout == f"ok\n{MODULE_DOC}"
    else:
        assert out.stdout == (
            "ImportError\nPython version mismatch: module was compiled for Python 3.12, but the "
            f"interpreter version is incompatible: {full_version}.")


def test_import_needs_no_device(variant):
    """No CUDA call at import: a process without any device imports and runs the CPU layer."""
    out = run_python(sys.executable, f"""
        import sys
        sys.path.insert(0, {str(BUILD_DIR)!r})
        import numpy as np, _vardomix as vx
        print(vx.cuda_available(), vx.axpy_cpu(np.ones(2), 2, 1).tolist(), end="")
    """, VXSIM_DEVICE_COUNT="0", CUDA_VISIBLE_DEVICES="")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "False [3.0, 3.0]"


def test_import_alone_makes_no_cuda_call(variant):
    """Nothing is created at import: no device or pinned memory, no stream, no launch."""
    if variant != "sim":
        pytest.skip("the counters exist only in the sim build")
    out = run_python(sys.executable, f"""
        import json, sys
        sys.path[:0] = [{str(Path(__file__).parent)!r}, {str(BUILD_DIR)!r}]
        import vxdev, _vardomix
        c = vxdev.open_device("sim").counters()
        print(json.dumps({{k: v for k, v in c.items() if isinstance(v, int) and v}}), c["kernels"], end="")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "{} {}"


def test_isolated_subinterpreter_refuses_the_module():
    out = run_python(sys.executable, f"""
        import _xxsubinterpreters as interpreters
        iid = interpreters.create(isolated=True)
        setup = "import sys; sys.path.insert(0, {str(BUILD_DIR)!r}); import importlib.util; "
        interpreters.run_string(iid, setup + "assert importlib.util.find_spec('_vardomix')")
        try:
            interpreters.run_string(iid, setup + "import _vardomix")
        except interpreters.RunFailedError as e:
            print("refused:", e, end="")
        else:
            print("imported", end="")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused: <class 'ImportError'>")
    assert "does not support loading in subinterpreters" in out.stdout


# -- function table --------------------------------------------------------------------------


def test_functions_follow_the_table_order(vx):
    assert len(set(FUNCTION_TABLE)) == len(FUNCTION_TABLE) == 170, "the reference table itself"
    registered = [k for k in vars(vx) if not k.startswith("__")]
    assert set(registered) <= set(FUNCTION_TABLE)
    assert registered == [n for n in FUNCTION_TABLE if n in registered]
    assert set(BUILT_NOW) <= set(registered)


@pytest.mark.parametrize("registered, order, installed", [
    (["b", "a"], ["a", "b", "c"], ["a", "b"]),
    (["c", "a", "b"], ["c", "b", "a"], ["c", "b", "a"]),
    ([], ["a"], []),
])
def test_registry_installs_in_table_order(probe, registered, order, installed):
    assert probe.install(registered, order) == installed


@pytest.mark.parametrize("registered, message", [
    (["a", "stray"], "function missing from the table: stray"),
    (["a", "a"], "function registered twice: a"),
])
def test_registry_refuses_what_the_table_does_not_allow(probe, registered, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        probe.install(registered, ["a", "b"])


SIGNATURES = {
    "cuda_available": "cuda_available() -> bool",
    "axpy_cpu": "axpy_cpu(x: numpy.typing.NDArray[numpy.float32], "
                "a: typing.SupportsFloat | typing.SupportsIndex, "
                "b: typing.SupportsFloat | typing.SupportsIndex) "
                "-> numpy.typing.NDArray[numpy.float32]",
    "axpy": "axpy(x: numpy.typing.NDArray[numpy.float32], "
            "a: typing.SupportsFloat | typing.SupportsIndex, "
            "b: typing.SupportsFloat | typing.SupportsIndex) "
            "-> numpy.typing.NDArray[numpy.float32]",
    "axpy_launch": "axpy_launch(in: int, out: int, n: typing.SupportsInt | typing.SupportsIndex, "
                   "a: typing.SupportsFloat | typing.SupportsIndex, "
                   "b: typing.SupportsFloat | typing.SupportsIndex, "
                   "stream: typing.SupportsInt | typing.SupportsIndex = 0) -> None",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_line(vx, name):
    assert getattr(vx, name).__doc__.splitlines()[0] == SIGNATURES[name]


def test_only_cuda_available_has_a_docstring(vx):
    assert vx.cuda_available.__doc__.splitlines()[2:] == [
        "True if a CUDA device context can be created."]
    for name in ("axpy_cpu", "axpy", "axpy_launch"):
        assert getattr(vx, name).__doc__.strip() == SIGNATURES[name]


# -- the library file --------------------------------------------------------------------------


def test_exports_only_the_init_function_and_the_optimus_flag(vx):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not installed")
    out = subprocess.run([nm, "-D", "-S", "--defined-only", str(module_file())],
                         capture_output=True, text=True, check=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        symbols[fields[-1]] = fields
    assert set(symbols) == {"PyInit__vardomix", "NvOptimusEnablementCuda"}
    assert int(symbols["NvOptimusEnablementCuda"][1], 16) == 4
    flag = ctypes.c_int32.in_dll(ctypes.CDLL(vx.__file__), "NvOptimusEnablementCuda")
    assert flag.value == 1


def elf_headers(data: bytes) -> list[tuple[str, tuple]]:
    """(name, Elf64_Shdr fields) of every section, in section index order."""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = headers[shstrndx]
    out = []
    for h in headers:
        start = strtab[4] + h[0]
        out.append((data[start:data.index(b"\0", start)].decode(), h))
    return out


def elf_section(data: bytes, wanted: str) -> bytes:
    for name, h in elf_headers(data):
        if name == wanted:
            return data[h[4]:h[4] + h[5]]
    raise KeyError(wanted)


FATBIN_MAGIC = 0xBA55ED50
KIND_PTX, KIND_ELF = 1, 2


def fatbinaries(section: bytes):
    """Yields each embedded fat binary as a list of (kind, sm, payload) entries."""
    pos = 0
    while pos + 16 <= len(section):
        magic, _version, header_size, size = struct.unpack_from("<IHHQ", section, pos)
        if magic != FATBIN_MAGIC:
            pos += 8  # fat binaries are 8-byte aligned within the section
            continue
        entries, p, end = [], pos + header_size, pos + header_size + size
        while p < end:
            kind, _ev, entry_header = struct.unpack_from("<HHI", section, p)
            payload_size, = struct.unpack_from("<Q", section, p + 8)
            sm, = struct.unpack_from("<I", section, p + 28)
            payload = section[p + entry_header:p + entry_header + payload_size]
            entries.append((kind, sm, payload))
            p += entry_header + payload_size
        yield entries
        pos = end


@pytest.mark.skipif(VARIANT != "cuda", reason="device code exists only in the cuda build")
def test_every_source_carries_sm80_sm86_and_compute86_ptx():
    section = elf_section(module_file().read_bytes(), ".nv_fatbin")
    binaries = list(fatbinaries(section))
    assert binaries
    for entries in binaries:
        assert sorted((kind, sm) for kind, sm, _ in entries) == [
            (KIND_PTX, 86), (KIND_ELF, 80), (KIND_ELF, 86)]
        for kind, _sm, payload in entries:
            if kind == KIND_ELF:
                assert payload[:4] == b"\x7fELF"
    # The main source file comes first and holds axpy_kernel as machine code for both GPUs.
    cubins = [payload for kind, _sm, payload in binaries[0] if kind == KIND_ELF]
    assert all(b"axpy_kernel" in c for c in cubins)


# Kernel attributes in a cubin's .nv.info.<kernel> section: a format byte, an attribute byte and
# a 16-bit word, which for the sized format is the length of the data that follows. The
# max-threads attribute (x, y, z counts) is there only for a kernel with __launch_bounds__.
EIFMT_SVAL = 0x04
EIATTR_MAX_THREADS = 0x05


def cubin_bounds(cubin: bytes) -> dict[str, int | None]:
    """Each kernel's thread bound as nvcc recorded it, by mangled name."""
    bounds = {}
    for name, h in elf_headers(cubin):
        if not name.startswith(".nv.info."):
            continue
        info, pos, bound = cubin[h[4]:h[4] + h[5]], 0, None
        while pos < len(info):
            fmt, attr, word = struct.unpack_from("<BBH", info, pos)
            size = word if fmt == EIFMT_SVAL else 0
            if attr == EIATTR_MAX_THREADS:
                x, y, z = struct.unpack_from("<III", info, pos + 4)
                bound = x * y * z
            pos += 4 + size
        bounds[name.removeprefix(".nv.info.")] = bound
    return bounds


def function_symbols(data: bytes) -> dict[str, list[int]]:
    """Addresses of the functions an ELF file defines, by name (local names may repeat)."""
    headers = elf_headers(data)
    symtab = next(h for name, h in headers if name == ".symtab")
    strtab = headers[symtab[6]][1]
    functions: dict[str, list[int]] = {}
    for off in range(symtab[4], symtab[4] + symtab[5], 24):
        st_name, info, _other, shndx, value, _size = struct.unpack_from("<IBBHQQ", data, off)
        if info & 0xF == 2 and shndx != 0:  # STT_FUNC, defined here
            start = strtab[4] + st_name
            functions.setdefault(data[start:data.index(b"\0", start)].decode(), []).append(value)
    return functions


def anonymous_namespaces_alike(mangled: str) -> str:
    """nvcc gives each file's anonymous namespace a name of its own, g++ calls them all
    _GLOBAL__N_1: both become one token, the rest of the name is kept."""
    out, pos = [], 0
    for m in re.finditer(r"(\d+)_GLOBAL__N_", mangled):
        if m.start() < pos:
            continue
        out.append(mangled[pos:m.start()] + "<anonymous>")
        pos = m.start(1) + len(m.group(1)) + int(m.group(1))
    return "".join(out) + mangled[pos:]


@pytest.mark.skipif(VARIANT != "sim", reason="reads the bounds the simulator checks")
def test_every_kernel_bound_is_the_one_nvcc_records(sim, vx):
    cuda_modules = glob.glob(str(vxdev.build_dir("cuda") / "_vardomix*.so"))
    if not cuda_modules:
        pytest.skip("needs the cuda build too")
    per_sm: dict[int, dict[str, int | None]] = {}
    section = elf_section(Path(cuda_modules[0]).read_bytes(), ".nv_fatbin")
    for entries in fatbinaries(section):
        for kind, sm, payload in entries:
            if kind == KIND_ELF:
                per_sm.setdefault(sm, {}).update(cubin_bounds(payload))
    assert sorted(per_sm) == [80, 86]
    assert per_sm[80] == per_sm[86]
    nvcc = {anonymous_namespaces_alike(k): v for k, v in per_sm[86].items()}
    assert len(nvcc) == len(per_sm[86]), "two kernels differ only in their anonymous namespace"
    assert any(nvcc.values()) and not all(nvcc.values())

    data = module_file().read_bytes()
    functions = function_symbols(data)
    [init] = functions["PyInit__vardomix"]
    base = ctypes.cast(ctypes.CDLL(vx.__file__).PyInit__vardomix, ctypes.c_void_p).value - init
    simulated: dict[str, list[int | None]] = {}
    for name, addresses in functions.items():
        for a in addresses:
            simulated.setdefault(anonymous_namespaces_alike(name), []).append(
                sim.launch_bound(base + a) or None)
    # Each kernel nvcc built is one function of the sim build, bounded alike; the simulator
    # finds a bound on no other function, and one for every record the compiler left.
    assert {k: simulated.get(k) for k in nvcc} == {k: [v] for k, v in nvcc.items()}
    bounded = sorted(k for k, found in simulated.items() for b in found if b)
    assert bounded == sorted(k for k, v in nvcc.items() if v)
    assert len(elf_section(data, "__patchable_function_entries")) == 8 * len(bounded)
