"""The array module against the scalar functions: element for element the
same bits over the worked calls and a large random sample, under siblings
of every kind; each element's exception as the scalar call raises it, with
its index noted; buffers of the wrong kind, shared or changed under a call;
a long call, which serves signals and other threads between its runs,
counted in the elements it had made; and NumPy's arrays on Debian's
Python."""

import _thread
import array
import ast
import ctypes
import functools
import hashlib
import importlib.resources
import importlib.util
import inspect
import itertools
import json
import math
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import sysconfig
import textwrap
import threading
import traceback
import types
import unittest
from fractions import Fraction

import geometry.trigonometry as trig
import geometry.trigonometry_arrays as arrays

from support import FUNCTIONS
from support import HERE
from support.children import HANG, finished, in_new_interpreter, type_checked
from support.namespaces import rebound
from support.objects import any_float, at_depth, module_with, worked_calls
from support.outcomes import Raised, outcome

P = inspect.Parameter
# The random floats per function; TRIGONOMETRY_ARRAY_SAMPLE sets fewer
# where the scalar calls that give the expected bits are slow (emulation).
SAMPLE = int(os.environ.get("TRIGONOMETRY_ARRAY_SAMPLE", 10 ** 6))
# A bound on the elements that a long call makes after a signal, far
# below the call's length: the call looks at signals between its runs,
# each of which makes some ten thousand sines.
AFTER_SIGNAL = 1 << 16
# The scalar calls that the call makes between two looks at signals and
# other threads.
SCALAR_RUN = 256


def doubles(values):
    return array.array("d", values)


def bits(values):
    """The bytes of a sequence of floats, which tell every bit, the sign of
    zero and NaN payloads included."""
    return doubles(values).tobytes()


def at_offset(values, shift):
    """A memoryview of the doubles in a bytearray, `shift` bytes into it."""
    memory = bytearray(8 * len(values) + shift)
    view = memoryview(memory)[shift:].cast("d")
    view[:] = doubles(values)
    return view


# The byte order that is not this machine's, and doubles in it.
FOREIGN_ORDER = ">" if sys.byteorder == "little" else "<"


def foreign_order(values):
    kind = ctypes.c_double.__ctype_be__ if sys.byteorder == "little" else ctypes.c_double.__ctype_le__
    return (kind * len(values))(*values)


def _raise(exc):
    raise exc


def operands(name, args_list):
    """The columns of the array call for scalar calls: one of floats (two for
    arctan2)."""
    width = 2 if name == "arctan2" else 1
    return [doubles(float(args[k]) for args in args_list) for k in range(width)]


def scalar_outcomes(fn, columns, extra=()):
    """What the scalar function gives for each element: a float, or the
    exception it raised. Mapped a chunk at a time; a chunk in which a call
    raises is made again call by call."""
    results = []
    chunk = 4096
    for start in range(0, len(columns[0]), chunk):
        parts = [column[start:start + chunk] for column in columns]
        try:
            results += list(map(fn, *parts, *(itertools.repeat(e) for e in extra)))
        except Exception:
            for args in zip(*parts):
                try:
                    results.append(fn(*args, *extra))
                except Exception as exc:
                    results.append(exc)
    return results


class Agreement(unittest.TestCase):

    def assert_agrees(self, name, columns, extra=(), by_keyword=False):
        """The array function over the columns gives, for every element whose
        scalar call returns, its bits; and for the first few that raise, the
        same exception, text and traceback entries. `extra`: arctan's iter,
        given by keyword with `by_keyword`."""
        scalar = getattr(trig, name)
        expected = scalar_outcomes(scalar, columns, extra)
        kept = [i for i, e in enumerate(expected) if not isinstance(e, Exception)]
        chosen = [doubles(column[i] for i in kept) for column in columns]
        given = ((), {"iter": extra[0]}) if by_keyword else (extra, {})
        got = getattr(arrays, name)(*chosen, *given[0], **given[1])
        if got.tobytes() != bits(expected[i] for i in kept):
            differ = [(tuple(c[j] for c in chosen), expected[i], got[j]) for j, i in enumerate(kept)
                      if struct.pack("<d", got[j]) != struct.pack("<d", expected[i])]
            self.fail(f"{name}: {len(differ)} of {len(kept)} elements differ, the first: {differ[:5]}")
        raising = [i for i, e in enumerate(expected) if isinstance(e, Exception)]
        # With errors="nan" every element at once: NaN where the scalar call
        # raised (each of these calls raises an arithmetic error, a
        # ValueError or an UnboundLocalError).
        if all(isinstance(expected[i], (ArithmeticError, ValueError, UnboundLocalError)) for i in raising):
            whole = getattr(arrays, name)(*columns, *given[0], errors="nan", **given[1])
            nan_for = [math.nan if isinstance(e, Exception) else e for e in expected]
            self.assertEqual(whole.tobytes(), bits(nan_for), f"{name} with errors='nan'")
        for i in raising[:20]:
            one = [doubles([column[i]]) for column in columns]
            with self.subTest(call=f"{name}{tuple(column[i] for column in columns)}"):
                self.assert_same_raise(outcome(getattr(arrays, name), *one, *extra),
                                       outcome(scalar, *(column[i] for column in columns), *extra))

    def assert_same_raise(self, got, expected):
        self.assertIsInstance(got, Raised)
        self.assertEqual(got[:3], expected[:3])


class ElementsTest(Agreement):

    RUN_APART = True

    def test_the_worked_calls(self):
        calls = worked_calls()
        for name in FUNCTIONS:
            groups = {}
            for fn, args in calls:
                if fn == name:
                    groups.setdefault(args[2:] if name == "arctan2" else args[1:], []).append(args)
            for extra, rows in groups.items():
                with self.subTest(name=name, extra=extra):
                    self.assert_agrees(name, operands(name, rows), extra)

    def test_random_floats(self):
        rng = random.Random(37)
        for name in FUNCTIONS:
            width = 2 if name == "arctan2" else 1
            columns = [doubles(any_float(rng) if k % 2 else rng.uniform(-720, 720) for k in range(SAMPLE))
                       for _ in range(width)]
            with self.subTest(name=name):
                self.assert_agrees(name, columns)

    def test_other_siblings_and_rebound_functions(self):
        # Each makes every element a scalar call, or the machine loop's
        # refusal a call of the scalar function: the bits are the same.
        rng = random.Random(41)
        columns = [doubles(rng.uniform(-400, 400) for _ in range(300)) for _ in range(2)]

        class Pi(float):
            pass

        scenes = {
            "a Python sqrt": dict(algebra=types.SimpleNamespace(sqrt=lambda x: math.sqrt(x))),
            "a sqrt with other roots": dict(algebra=types.SimpleNamespace(sqrt=lambda x: x ** 0.5 + 1e-9)),
            "a float subclass pi": dict(constants=types.SimpleNamespace(pi=Pi(math.pi))),
            "pi 3.0": dict(constants=types.SimpleNamespace(pi=3.0)),
            # The series of a reduced angle beyond 72 degrees may not end by
            # the table: the leaf leaves it, in both branches of cosin.
            "pi 5.0": dict(constants=types.SimpleNamespace(pi=5.0)),
            "an int pi": dict(constants=types.SimpleNamespace(pi=3)),
            "sin rebound": dict(sin=lambda angle: 0.25),
            "_tan_rad rebound": dict(_tan_rad=lambda x: x / 2),
        }
        for scene, names in scenes.items():
            with rebound(trig, **names):
                for name in FUNCTIONS:
                    with self.subTest(scene=scene, name=name):
                        self.assert_agrees(name, columns[:2 if name == "arctan2" else 1])

    def test_arctan_iter(self):
        xs = doubles([0.5, -2.0, 0.0, 7.5, -0.25, math.inf])
        for iter in [0, 1, 3, True, -4, 63, 64, 100]:
            with self.subTest(iter=iter):
                self.assert_agrees("arctan", [xs], (iter,))
                self.assert_agrees("arctan", [xs], (iter,), by_keyword=True)
        # Beyond the machine loop's steps: the scalar call's.
        self.assert_agrees("arctan", [doubles([0.5])], (2 ** 20 + 1,))
        # One that the scalar function refuses is refused once, before any
        # element, with its exception and no index: for no element too.
        for iter in [3.0, "3", None]:
            expected = outcome(trig.arctan, 0.5, iter)
            for given in (xs, doubles([])):
                with self.subTest(iter=iter, elements=len(given)):
                    with self.assertRaises(TypeError) as caught:
                        arrays.arctan(given, iter)
                    self.assertEqual((TypeError, str(caught.exception)), expected[:2])
                    self.assertIsNone(getattr(caught.exception, "__notes__", None))


def random_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n)) if n < 64 else rng.randbytes(n)


# The casts: each format an element may have, made from random bytes (every
# value of the ints, every bit pattern of the floats), as memoryviews, and
# the other byte order through ctypes.
def cast_operands(rng, n):
    def view(code, size):
        return memoryview(rng.randbytes(n * size)).cast(code)

    def foreign(kind, size):
        return (kind * n).from_buffer_copy(rng.randbytes(n * size))

    order = "__ctype_be__" if sys.byteorder == "little" else "__ctype_le__"
    table = {}
    for code in "bBhHiIlLqQnNfe":
        try:
            table[code] = view(code, struct.calcsize(code))
        except ValueError:  # a format that memoryview casts to only from a later version (3.12's 'e')
            pass
    table["?"] = memoryview(bytes(rng.getrandbits(1) for _ in range(n))).cast("?")
    for kind in (ctypes.c_int32, ctypes.c_uint16, ctypes.c_int64, ctypes.c_float, ctypes.c_double):
        table[f"{kind.__name__} of the other byte order"] = foreign(getattr(kind, order), ctypes.sizeof(kind))
    return table


def flat(values):
    """The elements of a buffer of any shape, as float() reads them, in C
    order."""
    if isinstance(values, ctypes.Array):
        return [float(v) for v in values]

    def walk(items):
        for item in items:
            if isinstance(item, list):
                yield from walk(item)
            else:
                yield float(item)

    listed = memoryview(values).tolist()
    return list(walk(listed if isinstance(listed, list) else [listed]))


class LayoutsTest(unittest.TestCase):
    """Every layout and every format of element against doubles in C order:
    the float64 path's bits, which ElementsTest holds to the scalar
    functions', for float(element) of each element in C order."""

    def same_as_doubles(self, operand):
        """Each function of `operand` (arctan2 of it twice) against the same
        of its elements as doubles in C order, read once."""
        reference = doubles(flat(operand))
        for name in FUNCTIONS:
            fn = getattr(arrays, name)
            count = 2 if name == "arctan2" else 1
            with self.subTest(name=name):
                got = fn(*[operand] * count, errors="nan")
                expected = fn(*[reference] * count, errors="nan")
                self.assertEqual(bytes(memoryview(got).cast("B")), expected.tobytes())

    def test_layouts_of_doubles(self):
        rng = random.Random(43)
        n = SAMPLE // 4  # per layout: over the six, more than SAMPLE elements a function
        values = doubles(any_float(rng) if k % 2 else rng.uniform(-720, 720) for k in range(3 * n))
        whole = memoryview(values)
        order = "__ctype_be__" if sys.byteorder == "little" else "__ctype_le__"
        layouts = {
            "every third": whole[::3],
            "backwards": whole[::-1][:n],
            "rows of a matrix": whole.cast("B").cast("d", (n, 3)),
            "every other row": whole.cast("B").cast("d", (n, 3))[::2],
            "at byte 4": at_offset(values[:n].tolist(), 4),
            "of the other byte order": (getattr(ctypes.c_double, order) * n)(*values[:n]),
        }
        for layout, operand in layouts.items():
            with self.subTest(layout=layout):
                self.same_as_doubles(operand)

    def test_formats_cast_as_float_reads_them(self):
        rng = random.Random(44)
        for label, operand in cast_operands(rng, SAMPLE // 4).items():
            with self.subTest(format=label):
                self.same_as_doubles(operand)

    def test_out_of_any_layout(self):
        rng = random.Random(45)
        angles = doubles(rng.uniform(-720, 720) for _ in range(1000))
        expected = arrays.sin(angles).tobytes()
        order = "__ctype_be__" if sys.byteorder == "little" else "__ctype_le__"
        outs = {
            "every other": lambda: memoryview(doubles([7.0] * 2000))[::2],
            "at byte 4": lambda: at_offset([7.0] * 1000, 4),
            "of the other byte order": lambda: (getattr(ctypes.c_double, order) * 1000)(),
        }
        for label, make in outs.items():
            with self.subTest(label):
                out = make()
                self.assertIs(arrays.sin(angles, out=out), out)
                self.assertEqual(doubles(flat(out)).tobytes(), expected)


class KindsTest(unittest.TestCase):

    def test_the_result_is_of_the_arguments_kind_and_shape(self):
        # (argument, the type and shape of the result, the elements as
        # float() reads them). Without NumPy, which the suite's interpreters
        # do not have, a sequence is taken as array.array('d', ...) takes it.
        numpy_there = importlib.util.find_spec("numpy") is not None
        matrix = memoryview(doubles(range(6))).cast("B").cast("d", (2, 3))
        cases = [
            (doubles([30.0, 45.0]), array.array, (2,), [30.0, 45.0]),
            (memoryview(doubles([30.0, 45.0])), array.array, (2,), [30.0, 45.0]),
            (b"\x1e-", array.array, (2,), [30.0, 45.0]),
            (matrix, memoryview, (2, 3), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
            (memoryview(doubles([30.0])).cast("B").cast("d", ()), float, (), [30.0]),
            (30, float, (), [30.0]), (30.5, float, (), [30.5]), (True, float, (), [1.0]),
            (Fraction(61, 2), float, (), [30.5]),
        ]
        if not numpy_there:
            cases += [([30, 45], array.array, (2,), [30.0, 45.0]), ((30.0, 45.5), array.array, (2,), [30.0, 45.5]),
                      (range(3), array.array, (3,), [0.0, 1.0, 2.0]),
                      ((a for a in (1, 2)), array.array, (2,), [1.0, 2.0])]
        for argument, kind, shape, values in cases:
            with self.subTest(argument=argument):
                got = arrays.sin(argument)
                self.assertIs(type(got), kind)
                self.assertEqual(memoryview(got).shape if kind is not float else (), shape)
                self.assertEqual(bits([got] if kind is float else flat(got)), bits(map(trig.sin, values)))

    def test_broadcasting(self):
        rng = random.Random(46)

        def operand(shape):
            values = doubles(rng.uniform(-5, 5) for _ in range(max(math.prod(shape), 1)))
            return values[0] if shape == () else memoryview(values).cast("B").cast("d", shape)

        def element(op, shape, index):
            # As NumPy broadcasts: aligned on the last dimensions, a
            # dimension of 1 repeated.
            if shape == ():
                return op
            own = index[len(index) - len(shape):]
            return float(op[tuple(0 if size == 1 else k for size, k in zip(shape, own))])

        for first, second, result in [((3,), (), (3,)), ((), (3,), (3,)), ((2, 3), (3,), (2, 3)),
                                      ((2, 1), (1, 3), (2, 3)), ((4, 1, 2), (3, 1), (4, 3, 2)),
                                      ((1,), (5,), (5,)), ((), (), ())]:
            with self.subTest(y=first, x=second):
                y, x = operand(first), operand(second)
                got = arrays.arctan2(y, x)
                self.assertEqual(memoryview(got).shape if result else (), result)
                pairs = [(element(y, first, i), element(x, second, i))
                         for i in itertools.product(*(range(d) for d in result))]
                self.assertEqual(bits(flat(got) if result else [got]), bits(itertools.starmap(trig.arctan2, pairs)))


class ErrorsTest(Agreement):

    def test_the_first_raising_element_with_its_index(self):
        # An element whose scalar call raises: NaN, which no branch of cosin
        # takes, on the machine loop's way (its leaf leaves it); for sin,
        # which raises for no float, a pi that refuses one angle, on the
        # scalar calls' way.
        class Refusing(float):
            def __rmul__(self, other):
                if other == 7.0:
                    raise ArithmeticError("refused")
                return float(self) * other

        for name in FUNCTIONS:
            pair = name == "arctan2"
            bad = (math.nan, 1.0) if pair else 7.0 if name == "sin" else math.nan
            good = [(0.5, 2.0)] * 3 if pair else [30.0, 0.5, 45.0]
            rows = good[:2] + [bad] + good[2:] + [bad]
            columns = [doubles(r[k] for r in rows) for k in range(2)] if pair else [doubles(rows)]
            out = doubles([-7.0] * len(rows))
            pi = Refusing(math.pi) if name == "sin" else math.pi
            with self.subTest(name=name), rebound(trig, constants=types.SimpleNamespace(pi=pi)):
                scalar = getattr(trig, name)
                expected = outcome(scalar, *(bad if pair else (bad,)))
                self.assertIsInstance(expected, Raised)
                self.assert_same_raise(outcome(getattr(arrays, name), *columns, out=out), expected)
                with self.assertRaises(Exception) as caught:
                    getattr(arrays, name)(*columns, out=out)
                self.assertEqual(getattr(caught.exception, "__notes__", None), ["at index 2"])
                self.assertEqual(out[:2].tobytes(), bits(scalar(*(r if pair else (r,))) for r in rows[:2]))
                self.assertEqual(list(out[2:]), [-7.0] * 3)

    def test_arguments_and_buffers_of_the_wrong_kind(self):
        one = doubles([1.0, 2.0])
        readonly = memoryview(bytes(16)).cast("d")
        cases = [
            (lambda: arrays.sin("30"), TypeError, "angles must be a number, a buffer or a sequence of numbers, not 'str'"),
            (lambda: arrays.sin(None), TypeError,
             "angles must be a number, a buffer or a sequence of numbers, not 'NoneType'"),
            (lambda: arrays.sin(1j), TypeError, "angles must be real numbers, not complex"),
            (lambda: arrays.arctan2(one, [1.0, "x"]), TypeError, "must be real number, not str"),
            (lambda: arrays.sin(memoryview(b"ab").cast("c")), TypeError,
             "angles must hold real numbers, not elements of this format (format 'c')"),
            (lambda: arrays.sin(one, out=doubles([0.0])), ValueError,
             "out must have the result's shape, (2,), not (1,)"),
            (lambda: arrays.sin(one, out=doubles([0.0] * 3)), ValueError,
             "out must have the result's shape, (2,), not (3,)"),
            (lambda: arrays.sin(one, out=memoryview(doubles([0.0] * 2)).cast("B").cast("d", (1, 2))), ValueError,
             "out must have the result's shape, (2,), not (1, 2)"),
            (lambda: arrays.sin(30.0, out=doubles([0.0])), ValueError, "out must have the result's shape, (), not (1,)"),
            (lambda: arrays.sin(one, out=bytes(16)), TypeError,
             "out must be a writable buffer of doubles, not read-only 'bytes'"),
            (lambda: arrays.sin(one, out=readonly), TypeError,
             "out must be a writable buffer of doubles, not read-only 'memoryview'"),
            (lambda: arrays.sin(one, out=bytearray(16)), TypeError,
             "out must hold doubles (format 'd'), not format 'B'"),
            (lambda: arrays.sin(one, out=array.array("f", [0, 0])), TypeError,
             "out must hold doubles (format 'd'), not format 'f'"),
            (lambda: arrays.sin(one, out=[0.0, 0.0]), TypeError, "out must be a buffer of doubles, not 'list'"),
            (lambda: arrays.arctan2(one, doubles([1.0, 2.0, 3.0])), ValueError,
             "y and x could not be broadcast together, with shapes (2,) and (3,)"),
            (lambda: arrays.sin(one, errors="ignore"), ValueError, "errors must be 'raise' or 'nan', not 'ignore'"),
            (lambda: arrays.sin(one, errors=None), TypeError, "errors must be 'raise' or 'nan', not None"),
            # As a Python function of the same signature words them.
            (lambda: arrays.sin(one, one), TypeError, "sin() takes 1 positional argument but 2 were given"),
            (lambda: arrays.sin(), TypeError, "sin() missing 1 required positional argument: 'angles'"),
            (lambda: arrays.sin(angles=one), TypeError,
             "sin() got some positional-only arguments passed as keyword arguments: 'angles'"),
            (lambda: arrays.sin(one, deg=one), TypeError, "sin() got an unexpected keyword argument 'deg'"),
            (lambda: arrays.arctan(one, 3, one), TypeError,
             "arctan() takes from 1 to 2 positional arguments but 3 were given"),
            (lambda: arrays.arctan(one, 3, iter=4), TypeError, "arctan() got multiple values for argument 'iter'"),
            (lambda: arrays.arctan2(one), TypeError, "arctan2() missing 1 required positional argument: 'x'"),
            (lambda: arrays.arctan2(), TypeError, "arctan2() missing 2 required positional arguments: 'y' and 'x'"),
            (lambda: arrays.arctan2(y=one, x=one), TypeError,
             "arctan2() got some positional-only arguments passed as keyword arguments: 'y, x'"),
        ]
        for call, kind, text in cases:
            with self.subTest(text):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertEqual(str(caught.exception), text)

    def test_out_that_cannot_be_exported_raises_its_own_error(self):
        one = doubles([1.0, 2.0])
        released = memoryview(bytearray(16)).cast("d")
        released.release()
        cases = [(released, ValueError, "operation forbidden on released memoryview object")]
        if sys.version_info >= (3, 12):
            # Objects that export through __buffer__, which raises.
            for kind in (MemoryError, KeyboardInterrupt, BufferError):
                exporter = type("Exporter", (), {"__buffer__": lambda self, flags, kind=kind: _raise(kind("no"))})()
                cases.append((exporter, kind, "no"))
        for out, kind, text in cases:
            with self.subTest(out=out, kind=kind):
                for call in (lambda: arrays.sin(one, out=out), lambda: arrays.sin(out)):
                    with self.assertRaises(kind) as caught:
                        call()
                    self.assertEqual(str(caught.exception), text)

    def test_buffers_at_any_address(self):
        # Doubles that do not lie at an address of a double, read and
        # written as their bytes.
        values = [0.0, -0.0, 30.5, 89.5, -1e-300, 4.5e15, 0.25, -135.0]
        for name in FUNCTIONS:
            width = 2 if name == "arctan2" else 1
            expected = bits(scalar_outcomes(getattr(trig, name), [doubles(values)] * width))
            for shifts in [(3,) * width + (0,), (0,) * width + (5,), (1,) * width + (1,)]:
                with self.subTest(name=name, shifts=shifts):
                    args = [at_offset(values, shift) for shift in shifts[:-1]]
                    out = at_offset([7.0] * len(values), shifts[-1])
                    self.assertIs(getattr(arrays, name)(*args, out=out), out)
                    self.assertEqual(out.tobytes(), expected)
                    self.assertEqual(getattr(arrays, name)(*args).tobytes(), expected)

    def test_every_buffer_is_released_when_a_call_ends(self):
        # After each call, made or refused, the exporters may resize again.
        data, out = doubles([1.0, 2.0]), doubles([0.0, 0.0])
        calls = [lambda: arrays.sin(data, out=out), lambda: arrays.sin(data, out=doubles([0.0])),
                 lambda: arrays.sin(data, out=bytearray(16)), lambda: arrays.arctan2(data, array.array("f", [1, 2])),
                 lambda: arrays.arctan2(data, doubles([1.0])), lambda: arrays.arctan(data, "3"),
                 lambda: arrays.sin(array.array("f", [1.0]))]
        for call in calls:
            try:
                call()
            except (TypeError, ValueError):
                pass
            data.append(3.0), out.append(3.0)
            del data[-1], out[-1]

    def test_a_scalar_result_that_float_refuses_is_the_elements_exception(self):
        with rebound(trig, sin=lambda angle: "a sine" if angle == 45.0 else 0.25):
            with self.assertRaises(TypeError) as caught:
                arrays.sin(doubles([30.0, 45.0]))
            self.assertEqual(str(caught.exception), "must be real number, not str")
            self.assertEqual(getattr(caught.exception, "__notes__", None), ["at index 1"])

    def test_results_into_out_of_any_shape_and_sharing(self):
        values = [0.0, -0.0, 30.0, 45.5, 90.0, 1e300, -720.25, 5e-324]
        expected = bits(map(trig.sin, values))
        self.assertEqual(arrays.sin(doubles(values)).tobytes(), expected)
        self.assertEqual(arrays.sin(doubles([])).tobytes(), b"")
        # In place, and into a memoryview of another shape.
        data = doubles(values)
        self.assertIs(arrays.sin(data, out=data), data)
        self.assertEqual(data.tobytes(), expected)
        square = memoryview(doubles(values)).cast("B").cast("d", (2, 4))
        out = bytearray(64)
        view = memoryview(out).cast("d", (2, 4))
        self.assertIs(arrays.sin(square, out=view), view)
        self.assertEqual(bytes(out), expected)
        # An out that overlaps the argument one element on: the results are
        # those of the argument as it was.
        for shift in (1, -1):
            data = doubles(values + [0.0])
            whole = memoryview(data)
            source, target = (whole[:-1], whole[1:]) if shift == 1 else (whole[1:], whole[:-1])
            before = bits(map(trig.sin, source.tolist()))
            arrays.sin(source, out=target)
            self.assertEqual(target.tobytes(), before)
        ys, xs = doubles([1.0, -0.0, 2.0]), doubles([-1.0, -3.0, 0.0])
        expected = bits(map(trig.arctan2, ys, xs))
        self.assertIs(arrays.arctan2(ys, xs, out=xs), xs)
        self.assertEqual(xs.tobytes(), expected)
        # An out one element on from x, and from y.
        for shift in (1, -1):
            for straddled in (0, 1):
                data = doubles([1.0, -2.0, 0.5, -0.0, 3.0, 0.0])
                whole = memoryview(data)
                source, target = (whole[:-1], whole[1:]) if shift == 1 else (whole[1:], whole[:-1])
                other = doubles([-1.5, 2.0, -3.0, 0.25, -0.5])
                pair = (other, source) if straddled else (source, other)
                before = bits(map(trig.arctan2, *(p.tolist() for p in pair)))
                arrays.arctan2(*pair, out=target)
                self.assertEqual(target.tobytes(), before)


def described_at(depth, fn, args):
    """What fn(*args) does called `depth` frames down: the bytes of its
    result, or the type, text and notes of its exception."""
    try:
        got = at_depth(depth, fn, args)
    except RecursionError as exc:  # on the way down, before the call
        got = exc
    if isinstance(got, BaseException):
        return type(got).__name__, str(got), getattr(got, "__notes__", None)
    return got.tobytes()


def frame_depth():
    depth, frame = 0, sys._getframe(1)
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    return depth


class RecursionTest(unittest.TestCase):

    def test_each_element_near_the_recursion_limit_is_its_scalar_calls(self):
        # Where the chain of an element's scalar call would not fit under
        # the limit, the machine loop gives way: each element is what the
        # scalar call at that depth gives, RecursionError included. Beside a
        # constants whose pi the fast paths can't read, every element is a
        # scalar call on the generic path, at the same depth.
        keyed = module_with("constants", pi=math.pi)
        vars(keyed)[1] = "a key no str"
        column = doubles([30.0, -45.5, 100.0])
        below = sys.getrecursionlimit() - frame_depth()
        told = set()
        for name in FUNCTIONS:
            fn = getattr(arrays, name)
            args = [column] * (2 if name == "arctan2" else 1)
            for depth in range(below - 40, below + 1):
                with self.subTest(name=name, depth=depth):
                    machine = described_at(depth, fn, args)
                    with rebound(trig, constants=keyed):
                        generic = described_at(depth, fn, args)
                    self.assertEqual(machine, generic)
                    told.add(isinstance(machine, bytes))
        self.assertEqual(told, {True, False}, "no depth told results from RecursionError")


class BufferChangesTest(unittest.TestCase):

    def test_buffers_resized_or_released_while_a_call_runs(self):
        # A foreign sqrt runs in each element's scalar call, while the
        # call holds its buffers: their exporters refuse to change them.
        data = doubles([10.0, 20.0, 30.0])
        out = doubles([0.0] * 3)
        view = memoryview(data)
        attempts = {
            "the argument grows": lambda: data.append(1.0),
            "out shrinks": lambda: out.pop(),
            "the argument's memoryview is released": view.release,
        }
        for what, change in attempts.items():
            def sqrt(x, change=change):
                change()
                return math.sqrt(x)

            with self.subTest(what), rebound(trig, algebra=types.SimpleNamespace(sqrt=sqrt)):
                with self.assertRaises(BufferError):
                    arrays.cosin(view, out=out)
                self.assertEqual(len(data), 3)
                self.assertEqual(len(out), 3)
        self.assertEqual(arrays.cosin(view).tobytes(), bits(map(trig.cosin, data)))


class Stopped(Exception):
    """What another thread sets for the thread of a long call."""


def set_async_exc(thread, exc_type):
    set_exc = ctypes.pythonapi.PyThreadState_SetAsyncExc
    set_exc.argtypes = (ctypes.c_ulong, ctypes.py_object)
    return set_exc(thread.ident, exc_type)


def first_unmade(out):
    """How many leading elements of `out`, made in order over NaNs, a call
    has made: the index of the first NaN."""
    low, high = 0, len(out)
    while low < high:
        middle = (low + high) // 2
        if math.isnan(out[middle]):
            high = middle
        else:
            low = middle + 1
    return low


class LongCallTest(unittest.TestCase):

    N = 4 * 10 ** 6

    def setUp(self):
        self.angles = doubles(itertools.islice(itertools.cycle([30.5, 45.0, -1e3, 1e-3]), self.N))
        self.out = doubles([math.nan]) * self.N
        # interrupt_main does nothing while SIGINT is ignored, as it is for
        # a process started in the background by a shell.
        self.addCleanup(signal.signal, signal.SIGINT, signal.signal(signal.SIGINT, signal.default_int_handler))

    def watch(self, act, name="sin", after=0):
        """Runs the array function `name` over the angles into self.out in
        this thread, while another thread waits for it to have made more
        than `after` elements, calls `act` and records how many it had made
        then; the call's exception, or None, and that count."""
        seen = []

        def watcher():
            while first_unmade(self.out) <= after:
                pass
            seen.append(first_unmade(self.out))
            act()

        thread = threading.Thread(target=watcher)
        thread.start()
        try:
            getattr(arrays, name)(self.angles, out=self.out)
        except BaseException as exc:
            caught = exc
        else:
            caught = None
        try:
            thread.join()
            for _ in range(1000):  # a signal pending still is handled here
                pass
        except KeyboardInterrupt:
            caught = caught or "a KeyboardInterrupt after the call had returned"
        return caught, seen[0]

    def assertStoppedWithin(self, name, bound, after=0):
        """A signal while the call runs stops it within `bound` elements,
        every element before written as the scalar call makes it."""
        caught, at_signal = self.watch(_thread.interrupt_main, name, after)
        self.assertIsInstance(caught, KeyboardInterrupt)
        made = first_unmade(self.out)
        self.assertLess(made - at_signal, bound)
        self.assertEqual(self.out[:made].tobytes(), bits(map(getattr(trig, name), self.angles[:made])))

    def test_a_signal_stops_a_long_call_after_the_run_it_falls_in(self):
        self.assertStoppedWithin("sin", AFTER_SIGNAL)

    def test_an_exception_set_by_another_thread_stops_a_long_call_after_its_run(self):
        # As a scalar call's turn raises it: at the end of the run it falls
        # in, with no entry of its own nor of the code that delivers it.
        caught, at_signal = self.watch(lambda: set_async_exc(threading.main_thread(), Stopped))
        self.assertIsInstance(caught, Stopped)
        made = first_unmade(self.out)
        self.assertLess(made - at_signal, AFTER_SIGNAL)
        frames = traceback.extract_tb(caught.__traceback__)
        self.assertEqual({frame.filename for frame in frames}, {__file__}, frames)

    def test_a_signal_stops_a_long_call_without_out_as_soon(self):
        # The result is not filled before the runs begin: a call that makes
        # it serves a signal within the same bound as one into `out`,
        # counted in the elements that the machine loop made.
        start = arrays._counts()["loop"]
        seen = []

        def watcher():
            while arrays._counts()["loop"] == start:
                pass
            seen.append(arrays._counts()["loop"] - start)
            _thread.interrupt_main()

        thread = threading.Thread(target=watcher)
        thread.start()
        with self.assertRaises(KeyboardInterrupt):
            try:
                arrays.sin(self.angles)
            finally:
                thread.join()
        self.assertLess(arrays._counts()["loop"] - start - seen[0], AFTER_SIGNAL)

    def test_a_run_is_counted_in_loop_passes(self):
        # An element of arctan is its steps: a run of 2**14 passes makes
        # some 800 of them.
        self.angles = doubles(itertools.islice(itertools.cycle([0.5, -0.3, 2.0, 0.9]), self.N // 20))
        self.out = self.out[:len(self.angles)]
        self.assertStoppedWithin("arctan", 4 * (1 << 14) // 20)

    def test_the_scalar_calls_serve_signals_at_every_run(self):
        # With a sqrt that is not math.sqrt, every element is a call of the
        # scalar function: signals are served between runs of those, far
        # into the call too.
        self.angles, self.out = self.angles[:10 ** 6], self.out[:10 ** 6]
        with rebound(trig, algebra=module_with("algebra", sqrt=functools.partial(math.sqrt))):
            self.assertStoppedWithin("cosin", 2 * SCALAR_RUN, after=40 * SCALAR_RUN)

    def test_every_element_follows_the_siblings_as_its_scalar_call_finds_them(self):
        # Another thread changes pi while the call runs: the elements made
        # after the change see it, as each element's scalar call would, and
        # none made before does. With pi 5.0 every other element is one that
        # the machine loop leaves to a scalar call.
        n = 4 * 10 ** 5
        self.angles = doubles(itertools.islice(itertools.cycle([30.0, 80.0]), n))
        self.out = self.out[:n]
        holder = types.SimpleNamespace()
        expected = []
        with rebound(trig, constants=holder):
            for pi in (5.0, 5.5):
                holder.pi = pi
                expected.append(bits(map(trig.sin, self.angles)))
            holder.pi = 5.0
            caught, at_change = self.watch(lambda: setattr(holder, "pi", 5.5), after=1000)
        self.assertIsNone(caught)
        got = self.out.tobytes()
        changed = next((i for i in range(0, len(got), 8) if got[i:i + 8] != expected[0][i:i + 8]), None)
        self.assertIsNotNone(changed, "the other thread ran only once the call had ended")
        self.assertGreaterEqual(changed, 8 * at_change)
        self.assertEqual(got[changed:], expected[1][changed:])

    def test_other_threads_run_while_a_long_call_runs(self):
        # The machine loop's runs, and the scalar calls' (with a sqrt that is
        # not math.sqrt), far into the call too.
        ways = {"the machine loop": {}, "scalar calls": {"algebra": module_with("algebra", sqrt=functools.partial(math.sqrt))}}
        for way, bindings in ways.items():
            progress = set()
            done = threading.Event()
            self.out = doubles([math.nan]) * self.N

            def sampler():
                while not done.is_set():
                    progress.add(first_unmade(self.out))
                    done.wait(0.0005)

            thread = threading.Thread(target=sampler)
            with self.subTest(way), rebound(trig, **bindings):
                thread.start()
                try:
                    arrays.cosin(self.angles, out=self.out)
                finally:
                    done.set()
                    thread.join()
                # The other thread saw the call at several points of its way,
                # in its second half too.
                made = progress - {0, self.N}
                self.assertGreaterEqual(len(made), 3, sorted(progress))
                self.assertTrue(any(k > self.N // 2 for k in made), sorted(progress))

    def test_threads_over_separate_arrays_make_the_same_bits(self):
        angles = self.angles[:10 ** 5]
        expected = arrays.sin(angles).tobytes()
        results = [None] * 4

        def run(k):
            results[k] = arrays.sin(angles).tobytes()

        threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results, [expected] * 4)


# Each version of geometry/loops.h, the contract between the two modules,
# by the kVersion it holds: a change to the file is a new version, which
# the array module of another build refuses.
LOOPS_H = {
    2: "b15ae1164087b7100485f11b99d601af939268301045f53f440c737e8d886b30",
}
OFFER_KEY = "geometry.trigonometry._machine_loops"


def with_offer_changed(field):
    """In an interpreter of its own: the array module imported after the
    scalar module's offer was replaced by a copy with its `field` (version,
    size or table) changed, as an offer of another build would be; whether
    it took the offer, the elements made each way, and whether the bits
    are those of the scalar functions."""
    api = ctypes.pythonapi
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_GetDict.restype = ctypes.py_object
    api.PyInterpreterState_GetDict.argtypes = [ctypes.c_void_p]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api.PyCapsule_New.restype = ctypes.py_object
    api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    namespace = api.PyInterpreterState_GetDict(api.PyInterpreterState_Get())
    api.Py_IncRef(ctypes.py_object(namespace))  # ctypes took the borrowed reference for its own
    name = OFFER_KEY.encode()
    pointer = api.PyCapsule_GetPointer(namespace[OFFER_KEY], name)
    size = (ctypes.c_uint32 * 2).from_address(pointer)[1]
    global _foreign  # the copy and the capsule's name live as long as the capsule
    _foreign = ctypes.create_string_buffer(ctypes.string_at(pointer, size), size), ctypes.c_char_p(name)
    (ctypes.c_uint32 * 3).from_buffer(_foreign[0])[("version", "size", "table").index(field)] += 1
    namespace[OFFER_KEY] = api.PyCapsule_New(ctypes.addressof(_foreign[0]), _foreign[1], None)
    sys.modules.pop("geometry.trigonometry_arrays")
    import geometry.trigonometry_arrays as fresh
    angles = doubles(random.Random(5).uniform(-400, 400) for _ in range(1000))
    same = all(getattr(fresh, name)(*[angles] * (2 if name == "arctan2" else 1)).tobytes() ==
               bits(map(getattr(trig, name), *[angles] * (2 if name == "arctan2" else 1))) for name in FUNCTIONS)
    return {"took": fresh.machine_loops, "counts": fresh._counts(), "same": same}


class OfferTest(unittest.TestCase):

    def test_the_machine_loop_makes_the_elements_it_may(self):
        self.assertIs(arrays.machine_loops, True)
        angles = doubles([30.0, 90.0, 1e300, -45.5] * 250)
        for bindings, way in [({}, "loop"), ({"algebra": module_with("algebra", sqrt=functools.partial(math.sqrt))},
                                             "calls")]:
            with self.subTest(way), rebound(trig, **bindings):
                before = arrays._counts()
                arrays.cosin(angles)
                after = arrays._counts()
                on_lanes = way == "loop" and arrays.instruction_set != "scalar"
                self.assertEqual({key: after[key] - before[key] for key in after},
                                 {"loop": 1000 if way == "loop" else 0, "lanes": 1000 if on_lanes else 0,
                                  "calls": 0 if way == "loop" else 1000})

    def test_an_offer_of_another_build_gives_scalar_calls_with_the_same_bits(self):
        for field in ("version", "size", "table"):
            with self.subTest(field):
                got = in_new_interpreter(self, "test_arrays", "with_offer_changed", field)
                self.assertEqual(got, {"took": False, "counts": {"loop": 0, "lanes": 0, "calls": 6000}, "same": True})

    def test_the_contract_is_a_new_version_with_any_change(self):
        with open(os.path.join(os.path.dirname(HERE), "geometry", "loops.h"), "rb") as source:
            text = source.read()
        version = int(re.search(rb"kVersion = (\d+);", text).group(1))
        self.assertEqual(hashlib.sha256(text).hexdigest(), LOOPS_H.get(version),
                         f"geometry/loops.h changed since its version {version}: bump kVersion, and record the "
                         "new text's hash in LOOPS_H")


class StubTest(unittest.TestCase):

    def stub(self):
        return importlib.resources.files("geometry") / "trigonometry_arrays.pyi"

    def test_the_stub_declares_what_the_module_has(self):
        # Each parameter's name and kind, and its default where the stub has
        # one that is a value (the overloads' `out` is their own).
        declared = {}
        for node in ast.parse(self.stub().read_text(encoding="utf-8")).body:
            if isinstance(node, ast.FunctionDef):
                args = node.args
                positional = args.posonlyargs + args.args
                defaults = dict(zip([a.arg for a in positional[len(positional) - len(args.defaults):]], args.defaults))
                defaults.update((a.arg, d) for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None)
                names = [[a.arg for a in kind] for kind in (args.posonlyargs, args.args, args.kwonlyargs)]
                values = {name: ast.literal_eval(d) for name, d in defaults.items() if isinstance(d, ast.Constant)
                          and d.value is not Ellipsis and name != "out"}
                declared.setdefault(node.name, []).append((names, values))
        self.assertEqual(set(declared), set(FUNCTIONS))
        for name in FUNCTIONS:
            parameters = inspect.signature(getattr(arrays, name)).parameters.values()
            runtime = [[p.name for p in parameters if p.kind == kind]
                       for kind in (P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY)]
            runtime_defaults = {p.name: p.default for p in parameters if p.default is not P.empty and p.name != "out"}
            for names, values in declared[name]:
                with self.subTest(name):
                    self.assertEqual(names, runtime)
                    self.assertEqual(values, runtime_defaults)
        # The scalar module's default steps, which the array module's arctan
        # gives too.
        self.assertEqual(inspect.signature(arrays.arctan).parameters["iter"].default, trig.arctan.__defaults__[0])

    def test_a_type_checker_reads_the_results_and_refuses_wrong_calls(self):
        head = ["from array import array", "import geometry.trigonometry_arrays as a", "d = array('d', [1.0])",
                "b = bytearray(8)"]
        flagged, output = type_checked({"trigonometry_arrays.pyi": self.stub()}, head,
                                       [call for call, _ in ARRAY_STUB_CALLS])
        self.assertEqual([(call, i in flagged) for i, (call, _) in enumerate(ARRAY_STUB_CALLS)], ARRAY_STUB_CALLS,
                         output)


# Lines, and whether a type checker must flag them.
ARRAY_STUB_CALLS = [
    ("x: array[float] = a.sin(d)", False), ("y: bytearray = a.cosin(d, out=b)", False),
    ("z: array[float] = a.arctan(d, 5, out=d)", False), ("w: array[float] = a.arctan2(d, d)", False),
    ("a._tan_rad(memoryview(b))", False), ("a.sin([1.0, 2])", False), ("f: float = a.tan(1.0)", False),
    ("g: float = a.arctan2(1.0, 2)", False), ("a.sin(d, errors='nan')", False),
    ("a.sin(d, d)", True), ("a.arctan(d, 2.5)", True), ("a.arctan2(d)", True), ("v: bytearray = a.sin(d)", True),
    ("a.sin(angles=d)", True), ("a.sin(d, errors='ignore')", True), ("a.sin('30')", True),
]


if __name__ == "__main__":
    unittest.main()
