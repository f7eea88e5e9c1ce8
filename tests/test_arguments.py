"""Argument conversion of the binding layer, one table per declared type.

The probe module declares one identity function per type with the same binding pieces as the
real module, so every type is checked before the families that use it exist; the rows that the
built functions reach are checked on them as well."""

from __future__ import annotations

import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest


class Index:
    """Has __index__ only, like an integer-valued user type."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


REFUSED = TypeError

INTEGER_ROWS = [
    # value, int32, int64, uint64
    (7, 7, 7, 7),
    (True, 1, 1, 1),
    (np.int64(-3), -3, -3, REFUSED),
    (np.uint64(2**63), REFUSED, REFUSED, 2**63),
    (Index(5), 5, 5, 5),
    (np.float32(2.7), 2, 2, 2),     # not a Python float: truncated through int()
    (Decimal("-2.7"), -2, -2, REFUSED),
    (Fraction(7, 2), 3, 3, 3),
    (2.0, REFUSED, REFUSED, REFUSED),
    (np.float64(2.0), REFUSED, REFUSED, REFUSED),  # a subclass of float
    ("3", REFUSED, REFUSED, REFUSED),
    (None, REFUSED, REFUSED, REFUSED),
    (2**31 - 1, 2**31 - 1, 2**31 - 1, 2**31 - 1),
    (-2**31, -2**31, -2**31, REFUSED),
    (2**31, REFUSED, 2**31, 2**31),
    (-2**31 - 1, REFUSED, -2**31 - 1, REFUSED),
    (2**63, REFUSED, REFUSED, 2**63),
    (-2**63, REFUSED, -2**63, REFUSED),
    (2**64 - 1, REFUSED, REFUSED, 2**64 - 1),
    (2**64, REFUSED, REFUSED, REFUSED),
    (-1, -1, -1, REFUSED),
]


def check(fn, value, expected):
    if expected is REFUSED:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            fn(value)
    else:
        got = fn(value)
        assert type(got) is type(expected) and got == expected


@pytest.mark.parametrize("kind", ["int32", "int64", "uint64"])
@pytest.mark.parametrize("row", INTEGER_ROWS, ids=lambda r: repr(r[0]))
def test_integers(probe, kind, row):
    value, *expected = row
    check(getattr(probe, kind), value, expected[["int32", "int64", "uint64"].index(kind)])


F32_MAX_ROUNDING_TO_INF = float(np.finfo(np.float32).max) * (1 + 2**-24)

REAL_ROWS = [
    # value, double, float (single precision, returned widened)
    (0.1, 0.1, float(np.float32(0.1))),
    (2, 2.0, 2.0),
    (True, 1.0, 1.0),
    (np.float32(1.5), 1.5, 1.5),
    (Fraction(1, 3), 1 / 3, float(np.float32(1 / 3))),
    (Index(4), 4.0, 4.0),
    (1e300, 1e300, math.inf),
    (-1e300, -1e300, -math.inf),
    (F32_MAX_ROUNDING_TO_INF, F32_MAX_ROUNDING_TO_INF, math.inf),
    (1e-50, 1e-50, 0.0),
    ("1.0", REFUSED, REFUSED),
    (None, REFUSED, REFUSED),
    (object(), REFUSED, REFUSED),
    ([1.0], REFUSED, REFUSED),
]


@pytest.mark.parametrize("kind", ["double", "float32"])
@pytest.mark.parametrize("row", REAL_ROWS, ids=lambda r: repr(r[0])[:20])
def test_reals(probe, kind, row):
    value, *expected = row
    check(getattr(probe, kind), value, expected[["double", "float32"].index(kind)])


def test_nan_survives_both_real_types(probe):
    assert math.isnan(probe.double(math.nan)) and math.isnan(probe.float32(math.nan))


class NoTruth:
    pass


@pytest.mark.parametrize("value, expected", [
    (True, True), (False, False),
    (None, False),
    (np.bool_(True), True),
    (0, False), (3, True),
    (0.0, False), (-0.5, True),
    (np.float64(0.0), False), (np.int32(2), True),
    ("", REFUSED), ("yes", REFUSED),
    ([], REFUSED), ([1], REFUSED),
    (NoTruth(), REFUSED),
])
def test_bool(probe, value, expected):
    check(probe.boolean, value, expected)


def test_object_passes_anything_unchanged(probe):
    for value in (None, 1.5, "s", [1], NoTruth()):
        assert probe.object(value) is value


@pytest.mark.parametrize("value, expected", [
    ([1, 2], 2), ((1,), 1), (range(5), 5), (np.arange(3), 3), ("ab", 2),
    ({1, 2}, REFUSED), ({"a": 1}, REFUSED), (iter([1]), REFUSED), (3, REFUSED), (None, REFUSED),
])
def test_sequence(probe, value, expected):
    check(probe.sequence, value, expected)


# -- arrays ----------------------------------------------------------------------------------

F64_GRID = np.arange(6, dtype=np.float64).reshape(2, 3) + 0.25
STRIDED_I64 = np.arange(10, dtype=np.int64)[::3]

ARRAY_ROWS = [
    # probe name, value, expected dtype or REFUSED, expected values
    ("f32_array", [1, 2.5], np.float32, [1, 2.5]),
    ("f32_array", F64_GRID[:, ::2], np.float32, F64_GRID[:, ::2]),
    ("f32_array", np.array([1.1], np.float64), np.float32, [np.float32(1.1)]),
    ("f32_array", np.array([3], np.int64), np.float32, [3]),
    ("f32_array", "text", REFUSED, None),
    ("i32_array", np.array([1.7, -2.7]), np.int32, [1, -2]),
    ("i32_array", np.array([2**40]), np.int32, None),  # any cast numpy can make, even lossy
    ("i32_array", [[1, 2], [3, 4]], np.int32, [[1, 2], [3, 4]]),
    ("i64_array", [1, 2, 3], np.int64, [1, 2, 3]),
    ("i64_array", (4, 5), np.int64, [4, 5]),
    ("i64_array", np.array([1, 2], np.int32), np.int64, [1, 2]),
    ("i64_array", np.array([1, 2], np.uint32), np.int64, [1, 2]),
    ("i64_array", STRIDED_I64, np.int64, STRIDED_I64),
    ("i64_array", np.array([1.0, 2.0]), REFUSED, None),
    ("i64_array", np.array([1], np.uint64), REFUSED, None),
    ("i64_array", ["a"], REFUSED, None),
    ("i8_array", [1, -2, 127], np.int8, [1, -2, 127]),
    ("i8_array", np.array([1, 2], np.int8)[::-1], np.int8, [2, 1]),
    ("i8_array", np.array([True, False]), np.int8, [1, 0]),
    ("i8_array", [300], REFUSED, None),
    ("i8_array", np.array([1], np.int16), REFUSED, None),
    ("i8_array", np.array([1], np.int32), REFUSED, None),
    ("i8_array", np.array([1], np.int64), REFUSED, None),
    ("i8_array", np.array([1], np.uint8), REFUSED, None),
    ("i8_array", np.array([1.0], np.float32), REFUSED, None),
]


@pytest.mark.parametrize("name, value, dtype, values", ARRAY_ROWS,
                         ids=lambda v: v if isinstance(v, str) else None)
def test_arrays(probe, name, value, dtype, values):
    fn = getattr(probe, name)
    if dtype is REFUSED:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            fn(value)
        return
    array, received_dtype, contiguous = fn(value)
    assert received_dtype == np.dtype(dtype) and contiguous
    if values is not None:
        np.testing.assert_array_equal(array, np.asarray(values, dtype=dtype))


def test_contiguous_input_of_the_right_type_is_not_copied(probe):
    x = np.arange(4, dtype=np.float32)
    assert probe.f32_array(x)[0] is x


HINTS = [
    ("address", "int"),
    ("int32", "typing.SupportsInt | typing.SupportsIndex"),
    ("int64", "typing.SupportsInt | typing.SupportsIndex"),
    ("uint64", "typing.SupportsInt | typing.SupportsIndex"),
    ("double", "typing.SupportsFloat | typing.SupportsIndex"),
    ("float32", "typing.SupportsFloat | typing.SupportsIndex"),
    ("boolean", "bool"),
    ("object", "object"),
    ("sequence", "collections.abc.Sequence"),
    ("f32_array", "numpy.typing.NDArray[numpy.float32]"),
    ("i32_array", "numpy.typing.NDArray[numpy.int32]"),
    ("i64_array", "numpy.typing.NDArray[numpy.int64]"),
    ("i8_array", "numpy.typing.NDArray[numpy.int8]"),
]


@pytest.mark.parametrize("name, hint", HINTS)
def test_signature_hints(probe, name, hint):
    assert getattr(probe, name).__doc__.startswith(f"{name}(")
    assert f": {hint})" in getattr(probe, name).__doc__.splitlines()[0]


# -- device addresses --------------------------------------------------------------------------


class IntSubclass(int):
    pass


@pytest.mark.parametrize("value, expected", [
    (0, 0), (2**64 - 1, 2**64 - 1), (True, 1), (IntSubclass(12), 12),
    (np.int64(5), REFUSED), (np.uint64(5), REFUSED), (Index(5), REFUSED), (5.0, REFUSED),
    (None, REFUSED),
])
def test_address_accepts_python_ints_only(probe, value, expected):
    check(probe.address, value, expected)


@pytest.mark.parametrize("value", [-1, 2**64, -2**70])
def test_address_out_of_range_is_overflow(probe, value):
    with pytest.raises(OverflowError):
        probe.address(value)


class Broken:
    def __int__(self):
        raise KeyError("from __int__")


@pytest.mark.parametrize("value, expected", [
    (None, 0), (16, 16), (np.uint64(32), 32), (Index(64), 64), (2.9, 2),
])
def test_optional_address(probe, value, expected):
    assert probe.optional_address(value) == expected


@pytest.mark.parametrize("value, error", [
    (-1, OverflowError), (2**64, OverflowError), ("x", ValueError), (Broken(), KeyError),
    ([1], TypeError),
])
def test_optional_address_errors_pass_through(probe, value, error):
    with pytest.raises(error):
        probe.optional_address(value)


# -- the same rules on the built functions -----------------------------------------------------


def test_keywords_name_every_argument(vx):
    x = np.arange(3, dtype=np.float32)
    np.testing.assert_array_equal(vx.axpy_cpu(b=1, a=2, x=x), 2 * x + 1)
    vx.axpy_launch(**{"in": 0, "out": 0, "n": 0, "a": 1.0, "b": 2.0, "stream": 0})


@pytest.mark.parametrize("call", [
    lambda vx: vx.axpy_cpu(np.ones(2), "2", 1),
    lambda vx: vx.axpy_cpu(np.ones(2), None, 1),
    lambda vx: vx.axpy_cpu(np.ones(2), 2),
    lambda vx: vx.axpy_cpu(np.ones(2), 2, 1, 0),
    lambda vx: vx.axpy_cpu(np.ones(2), 2, c=1),
    lambda vx: vx.axpy_launch(0, 0, 2.0, 1, 1),
    lambda vx: vx.axpy_launch(np.int64(0), 0, 0, 1, 1),
    lambda vx: vx.axpy_launch(0, None, 0, 1, 1),
    lambda vx: vx.axpy_launch(0, 0, 0, 1, 1, stream=-1),
    lambda vx: vx.axpy_launch(0, 0, 0, 1, 1, stream=2**64),
    lambda vx: vx.axpy_launch(0, 0, 0, 1, 1, stream=0.0),
    lambda vx: vx.axpy_launch(0, 0, 2**63, 1, 1),
], ids=["a-str", "a-none", "missing", "extra", "unknown-keyword", "n-float", "addr-numpy",
        "addr-none", "stream-negative", "stream-2**64", "stream-float", "n-beyond-int64"])
def test_unconvertible_arguments_are_type_errors(vx, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(vx)


def test_numpy_scalars_are_fine_as_stream_and_count(vx):
    vx.axpy_launch(0, 0, np.int32(0), np.float32(1), np.float64(1), stream=np.uint64(0))
