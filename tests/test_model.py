"""The extension against the model (model.py): results, exceptions with
their traceback entries, the special-method calls made on the arguments, the
uses of the sibling modules, and behaviour under rebound or deleted module
globals."""

import builtins
import cmath
import math
import os
import random
import re
import types
import unittest
from decimal import Decimal
from fractions import Fraction

import geometry.trigonometry as trig

from oracle import MODEL_PATH, NAMES, Num, recording, recording_algebra, recording_constants
from support import FUNCTIONS, ORIGINAL
from support.comparing import Differential
from support.namespaces import DELETE, rebound
from support.objects import FloatOverride, OnlyIndex, Truthless, any_float, module_with

NAN = math.nan
INF = math.inf
rng = random.Random(0x7A11)


# --- hostile argument types ---------------------------------------------------

class SubFloat(float):
    pass


class SubInt(int):
    pass


def _keep(base, name):
    op = getattr(base, name)

    def method(self, *args):
        result = op(self, *args)
        if result is NotImplemented or isinstance(result, bool):
            return result
        return type(self)(result)
    return method


class KeepFloat(float):
    """A float subclass whose arithmetic stays in the subclass: an
    implementation that takes float shortcuts for it would return plain
    floats. Its reflected methods take priority over float's own."""

    def __repr__(self):
        return f"{type(self).__name__}({float(self)!r})"


class KeepInt(int):
    def __repr__(self):
        return f"KeepInt({int(self)!r})"


for _cls, _base in ((KeepFloat, float), (KeepInt, int)):
    for _name in ("add", "sub", "mul", "truediv", "mod", "pow"):
        for _form in ("__%s__", "__r%s__"):
            setattr(_cls, _form % _name, _keep(_base, _form % _name))
    for _name in ("__neg__", "__abs__"):
        setattr(_cls, _name, _keep(_base, _name))


def _picky(op):
    """A KeepFloat whose comparison `op` gives a result without a truth
    value: the failure must come at the line of that comparison."""
    return type(f"Picky{op.strip('_').title()}", (KeepFloat,), {op: lambda self, other: Truthless()})


PICKY = {op: _picky(op) for op in ("__lt__", "__le__", "__gt__", "__ge__", "__eq__")}


class NoInPlaceProduct(KeepFloat):
    """A KeepFloat whose in-place product refuses: the sine series' last
    step fails, at the line of that step."""

    def __imul__(self, other):
        raise ArithmeticError("no in-place product")


class FloatyInt(int):
    """An int whose __float__ disagrees with its value."""

    def __float__(self):
        return 0.25

    def __repr__(self):
        return f"FloatyInt({int(self)})"


class BadFloat:
    def __float__(self):
        raise ValueError("no float here")

    def __repr__(self):
        return "BadFloat()"


class NonFloatFloat:
    def __float__(self):
        return 1

    def __repr__(self):
        return "NonFloatFloat()"


HOSTILE = [
    None, 1 + 2j, 0j, "abc", "", "%s", "%d", "%s%s", "%c", "%.3f deg", "%x",
    [], (), Decimal("30"), Decimal("-30"), Decimal("0.5"), Decimal("NaN"),
    Decimal("-Infinity"), Fraction(1, 3), Fraction(-361, 2), Fraction(90),
    Fraction(270), Fraction(-1, 10**30), SubFloat(30.0), SubFloat(-90.0),
    SubInt(150), SubInt(-270), KeepFloat(30.0), KeepFloat(-200.5),
    KeepFloat(90.0), KeepInt(30), KeepInt(-100), KeepInt(360), FloatyInt(45),
    FloatOverride(0.5), OnlyIndex(3), BadFloat(), NonFloatFloat(),
    NoInPlaceProduct(30.0), NoInPlaceProduct(-200.5), NoInPlaceProduct(2.5),
] + [cls(v) for cls in PICKY.values() for v in (-300.0, -100.0, -0.5, 0.0, 0.5, 30.0, 100.0,
                                                   200.0, 300.0)]

SPECIAL = [0, 0.0, -0.0, NAN, -NAN, INF, -INF, True, False, 1, -1, 5e-324,
           -5e-324, 1e-300, -1e-300, 1e-20, -1e-20, 1e-16, -1e-16, 1e-15,
           -1e-15, 1e-14, -1e-14, 1.7976931348623157e308, -1.7976931348623157e308,
           10**30 + 30, -(10**30) - 30, 10**400, -(10**400), 2**64, -(2**64) + 1,
           10**300 + 271]


def _around(points):
    values = []
    for p in points:
        f = float(p)
        values += [p, f, math.nextafter(f, INF), math.nextafter(f, -INF),
                   f + 1e-9, f - 1e-9, f + 1e-13, f - 1e-13]
    return values


DEGREE_BOUNDARIES = _around([0, 90, -90, 180, -180, 270, -270, 360, -360,
                             450, 540, 630, 720, -720, 360 * 10**6, -360 * 10**6,
                             89, 91, 179, 181, 269, 271, 359, 361])


def _random_float(r, low=-30, high=30):
    return r.choice((-1, 1)) * r.random() * 10 ** r.uniform(low, high)


DEGREE_RANDOM = (
    [_random_float(rng) for _ in range(600)]
    + [any_float(rng) for _ in range(300)]
    + [rng.uniform(-720, 720) for _ in range(600)]
    + [rng.randrange(-10**6, 10**6) for _ in range(200)]
    + [rng.randrange(-10**300, 10**300) for _ in range(40)]
)

DEGREE_ARGS = SPECIAL + DEGREE_BOUNDARIES + DEGREE_RANDOM + HOSTILE

_HALF_PI = math.pi / 2
RADIAN_ARGS = (
    SPECIAL + HOSTILE
    + _around([_HALF_PI, -_HALF_PI, 3 * _HALF_PI, math.pi, 2 * math.pi, 1, -1, 0.5])
    + [9.987e305, -9.987e305, 9.98e305, 1e306, 7.0685834705770345, 10**308, 10**309]
    + [_random_float(rng, -20, 6) for _ in range(400)]
    + [any_float(rng) for _ in range(200)]
)

ARCTAN_X = (
    SPECIAL + HOSTILE
    + _around([1, -1, 0.5, -0.5, 2, -2])
    + [0.1, 0.75, 3, 10, -10, 1e6, -1e6, 1e308, 1e-6, 0.001, 5e-17, -5e-17]
    + [_random_float(rng, -25, 25) for _ in range(300)]
    + [any_float(rng) for _ in range(200)]
    + [rng.uniform(-1.5, 1.5) for _ in range(300)]
)

ITERS = [0, 1, 2, 3, 5, 7, 8, -1, -(10**30), True, False, OnlyIndex(4),
         OnlyIndex(-2), SubInt(6), 2.0, "3", None, Decimal(4), Fraction(4)]

ARCTAN2_VALUES = [0, 0.0, -0.0, 1, -1, 2.5, -2.5, 1e-300, -1e-300, 1e-17, -1e-17,
                  1e300, NAN, INF, -INF, 10**400, -(10**400), True, False,
                  Fraction(-3, 4), None, "%s", 1j, Decimal("-2"), PICKY["__gt__"](1.0),
                  PICKY["__lt__"](-1.0), PICKY["__eq__"](0.0), PICKY["__ge__"](-2.0)]


class Values(Differential):
    """Plain calls: results, exception types, messages, traceback entries."""

    def test_degree_functions(self):
        self.assertAgree([(name, (a,)) for name in ("sin", "cosin", "tan")
                          for a in DEGREE_ARGS])

    def test_tan_rad(self):
        self.assertAgree([("_tan_rad", (a,)) for a in RADIAN_ARGS])

    def test_arctan_default_steps(self):
        self.assertAgree([("arctan", (x,)) for x in ARCTAN_X])

    def test_arctan_step_counts(self):
        xs = [0.5, -0.5, 1, -1, 5, -5, 0.0, NAN, 1e-300, "%s", None]
        cases = [("arctan", (x, n)) for x in xs for n in ITERS]
        cases += [("arctan", (x,), {"iter": n}) for x in (0.3, 4) for n in (3, -3, 2.5)]
        cases += [("arctan", (), {"iter": 3, "x": -7}), ("arctan", (), {"x": 0.25})]
        r = random.Random(103)
        cases += [("arctan", (r.uniform(-3, 3), r.randrange(-2, 12))) for _ in range(150)]
        self.assertAgree(cases)

    def test_arctan2_grid(self):
        self.assertAgree([("arctan2", (y, x)) for y in ARCTAN2_VALUES for x in ARCTAN2_VALUES])

    def test_arctan2_random(self):
        r = random.Random(126)
        cases = [("arctan2", (_random_float(r, -8, 8), _random_float(r, -8, 8)))
                 for _ in range(300)]
        cases += [("arctan2", (r.randrange(-10**5, 10**5), r.randrange(-10**5, 10**5)))
                  for _ in range(100)]
        cases += [("arctan2", (), {"x": -1, "y": 1}), ("arctan2", (3,), {"x": -4})]
        self.assertAgree(cases)


class Protocol(Differential):
    """The same calls with logging arguments and recording siblings: the
    extension must make the model's special-method calls and sibling uses,
    one for one, in the same order, with the same operands."""

    @staticmethod
    def siblings(space, log):
        return {"constants": recording_constants(log), "algebra": recording_algebra(log)}

    def test_degree_functions(self):
        inner = [0, 30, 90, 180, 270, -90, -200, 359, 10**30 + 30, 30.0, -0.0, 90.0,
                 -1e-20, 200.5, NAN, INF, Fraction(1, 3), Decimal(-30), Decimal(30),
                 "%s", None, KeepFloat(60.0)]
        cases = [(name, (a,)) for name in ("sin", "cosin", "tan") for a in inner]
        self.assertAgree(cases, setup=self.siblings, wrap=True)

    def test_tan_rad(self):
        # The argument is converted once (one __float__); sin and cosin see floats.
        inner = [0, 0.5, -1, 2, 1e306, NAN, "1", OnlyIndex(2)]
        self.assertAgree([("_tan_rad", (a,)) for a in inner], setup=self.siblings, wrap=True)

    def test_arctan(self):
        inner = [(0.5, 3), (-0.5, 2), (1, 4), (-1, 1), (5, 2), (-5, 3), (0, 2),
                 (NAN, 2), (INF, 1), (Fraction(1, 2), 2), (Decimal("0.5"), 2),
                 (0.5, 0), (3, -1), (0.5, 2.0), (None, 1)]
        self.assertAgree([("arctan", args) for args in inner], setup=self.siblings, wrap=True)

    def test_arctan_default(self):
        self.assertAgree([("arctan", (x,)) for x in (0.75, -3)], setup=self.siblings,
                         wrap=True)

    def test_arctan2(self):
        values = [0, -0.0, 1, -1, 2.5, NAN, INF, -INF]
        cases = [("arctan2", (y, x)) for y in values for x in values]
        cases += [("arctan2", (y, x)) for y, x in ((None, 1), (None, -1), (None, 0),
                                                     (1, None), (10**400, 1), ("%s", 2))]
        self.assertAgree(cases, setup=self.siblings, wrap=True)

    def test_logging_results_of_callees(self):
        # Results of sin, cosin, sqrt, _tan_rad and arctan, and pi, come back as Nums,
        # which shows the operand placement of what the callers do with them
        # (1 - s * s, -1 * root, T1 - x, 1 + T2 ** 2, arctan(...) + pi, ...).
        def setup(space, log):
            def logging(fn):
                return lambda *args: Num(fn(*args), log)
            names = {name: logging(space.__dict__[name])
                     for name in ("sin", "cosin", "_tan_rad", "arctan")}
            names["algebra"] = recording_algebra(log, sqrt=logging(math.sqrt))
            names["constants"] = recording_constants(log, pi=Num(math.pi, log))
            return names
        cases = [("cosin", (30,)), ("cosin", (120,)), ("tan", (30,)), ("tan", (90,)),
                 ("_tan_rad", (0.5,)), ("arctan", (0.5, 2)), ("arctan", (-3, 2)),
                 ("arctan2", (1, -1)), ("arctan2", (-1, -1)), ("arctan2", (1, 1))]
        self.assertAgree(cases, setup=setup)

    def test_plain_arguments_with_recording_siblings(self):
        cases = [("sin", (45,)), ("cosin", (-60,)), ("cosin", (NAN,)), ("tan", (200,)),
                 ("_tan_rad", (2,)), ("arctan", (-2, 3)), ("arctan2", (-3, -4)),
                 ("arctan2", (1, 0)), ("arctan2", (-1, 0.0))]
        self.assertAgree(cases, setup=self.siblings)


def _recording_functions(*names):
    """A setup that binds, for each name, a recorder that logs the call and
    hands it on to that side's own function."""
    def setup(space, log):
        return {name: recording(name, space.__dict__[name], log) for name in names}
    return setup


class Globals(Differential):
    """Rebound and deleted module globals: both sides must look each name up
    at the same moment and use whatever it holds."""

    def test_cosin_returning_two(self):
        two = lambda space, log: {"cosin": lambda angle: 2}
        (got, _), (want, _) = self.run_both("tan", (30,), setup=two)
        self.assertEqual(got, want)
        self.assertEqual(got.repr, "0.25")
        self.assertAgree([("tan", (a,)) for a in (0, 90, -45, NAN, "%s")], setup=two)

    def test_calls_between_functions(self):
        cases = [("cosin", (a,)) for a in (0, 30, 120, 240, 330, -1e-20, 360.0)]
        cases += [("tan", (a,)) for a in (30, 135, NAN)]
        cases += [("_tan_rad", (a,)) for a in (0.5, -1, 3, INF)]
        cases += [("arctan", (x, 3)) for x in (0.5, 4, -4, NAN)]
        cases += [("arctan2", (y, x)) for y, x in ((1, 1), (1, -1), (-1, -1), (1, 0), (NAN, 1))]
        self.assertAgree(cases, setup=_recording_functions(
            "sin", "cosin", "_tan_rad", "arctan"))

    def test_sin_sees_degrees_from_tan_rad(self):
        log = []
        with rebound(trig, sin=recording("sin", ORIGINAL["sin"], log)):
            ORIGINAL["_tan_rad"](SubFloat(1.0))
        # once for the dividend, twice inside cosin
        self.assertEqual(log, [("call", "sin", "float:57.29577951308232")] * 3)

    def test_deleted_names(self):
        args = {"sin": [30, NAN], "cosin": [30, NAN], "tan": [30, NAN],
                "_tan_rad": [0.5, "x"], "arctan": [0.5, 3, -3, NAN],
                "arctan2": [(1, 1), (1, -1), (-1, -1), (1, 0), (-1, 0), (0, 0)]}
        for gone in NAMES:
            with self.subTest(deleted=gone):
                cases = [(name, a if isinstance(a, tuple) else (a,))
                         for name in FUNCTIONS for a in args[name]]
                self.assertAgree(cases, setup=lambda space, log: {gone: DELETE})

    def test_names_found_among_builtins(self):
        fake_constants = types.SimpleNamespace(pi=3.0)
        fake_algebra = types.SimpleNamespace(sqrt=lambda v: v)
        cases = [("sin", (30,)), ("cosin", (120,)), ("tan", (30,)), ("arctan", (4, 3)),
                 ("arctan2", (1, 0)), ("_tan_rad", (1,))]
        saved = {n: builtins.__dict__.get(n, DELETE) for n in ("constants", "algebra", "sin")}
        try:
            builtins.constants = fake_constants
            builtins.algebra = fake_algebra
            builtins.sin = lambda angle: 0.5
            self.assertAgree(cases, setup=lambda space, log: {
                "constants": DELETE, "algebra": DELETE, "sin": DELETE})
        finally:
            for name, value in saved.items():
                if value is DELETE:
                    builtins.__dict__.pop(name, None)
                else:
                    setattr(builtins, name, value)

    def test_other_siblings(self):
        cases = [("sin", (30,)), ("sin", (-100,)), ("cosin", (60,)), ("cosin", (200,)),
                 ("tan", (45,)), ("_tan_rad", (0.5,)), ("arctan", (2, 3)),
                 ("arctan", (-2, 3)), ("arctan", (0.5, 2)), ("arctan2", (1, -1)),
                 ("arctan2", (-1, -1)), ("arctan2", (1, 0)), ("arctan2", (-1, 0)),
                 # Reduced with no step: +-pi / 2 less 0.0, a NaN pi's sign kept.
                 ("arctan", (2.5, 0)), ("arctan", (-2, 0))]
        siblings = [
            {"constants": types.SimpleNamespace()},
            {"algebra": types.SimpleNamespace()},
            {"constants": types.SimpleNamespace(pi=3)},
            {"constants": types.SimpleNamespace(pi=Fraction(355, 113))},
            {"constants": types.SimpleNamespace(pi=Decimal("3.14159"))},
            {"constants": types.SimpleNamespace(pi="pi")},
            {"constants": types.SimpleNamespace(pi=0)},
            {"algebra": types.SimpleNamespace(sqrt=lambda v: -1)},
            {"algebra": types.SimpleNamespace(sqrt=lambda v: v ** 0.5)},
            {"algebra": types.SimpleNamespace(sqrt=lambda v: "root")},
            {"algebra": types.SimpleNamespace(sqrt=math.log)},
            {"algebra": 7},
            # Modules, which the fast paths may use as they stand.
            {"constants": module_with("constants", pi=NAN)},
            {"constants": module_with("constants", pi=-NAN)},
            {"algebra": module_with("algebra", sqrt=cmath.sqrt)},
            {"algebra": module_with("algebra", sqrt=math.fabs)},
        ]
        for names in siblings:
            with self.subTest(names=names):
                self.assertAgree(cases, setup=lambda space, log: names)

    def test_other_functions(self):
        def fail(*args):
            raise ValueError("replaced")

        cases = [("tan", (30,)), ("cosin", (30,)), ("cosin", (100,)), ("_tan_rad", (0.5,)),
                 ("arctan", (0.5, 2)), ("arctan", (3, 2)), ("arctan", (-3,)),
                 ("arctan2", (1, 2)), ("arctan2", (-1, -2)), ("arctan2", (2, -1))]
        replacements = [
            {"sin": fail}, {"cosin": fail}, {"_tan_rad": fail}, {"arctan": fail},
            {"sin": lambda a: 1}, {"cosin": lambda a: 0}, {"cosin": lambda a: "c"},
            {"_tan_rad": lambda t: 0}, {"_tan_rad": lambda t: 2 * t},
            {"_tan_rad": lambda t: Fraction(1, 3)}, {"arctan": lambda *a: a[0]},
            {"arctan": lambda *a: "angle"}, {"sin": None},
        ]
        for names in replacements:
            with self.subTest(names=names):
                self.assertAgree(cases, setup=lambda space, log: names)

    def test_rebinding_during_a_call(self):
        # The first _tan_rad of every step rebinds _tan_rad to a recorder: the
        # second call of that same step must already find the new binding.
        def setup(space, log):
            original = space.__dict__["_tan_rad"]
            replacement = recording("replacement", original, log)

            def first(theta):
                log.append(("first", repr(theta)))
                space.__dict__["_tan_rad"] = replacement
                return original(theta)
            return {"_tan_rad": first, "sin": recording("sin", space.__dict__["sin"], log)}
        self.assertAgree([("arctan", (0.5, 3)), ("arctan", (-4, 2))], setup=setup)

    def test_sin_rebinding_its_callers_names(self):
        # The first sin call swaps `sin` and `constants`: _tan_rad's second
        # pi, cosin's second sin and anything later must see the new ones.
        def setup(space, log):
            original = space.__dict__["sin"]

            def first(angle):
                log.append(("first", repr(angle)))
                space.__dict__["sin"] = recording("second sin", original, log)
                space.__dict__["constants"] = recording_constants(log, pi=3.0)
                return original(angle)
            return {"sin": first, "constants": space.__dict__["constants"]}
        cases = [("_tan_rad", (0.5,)), ("cosin", (30,)), ("cosin", (200,)), ("tan", (30,)),
                 ("arctan", (0.5, 2)), ("arctan", (3, 2)), ("arctan2", (-1, -2))]
        self.assertAgree(cases, setup=setup)


class SourceLinesTest(unittest.TestCase):
    """The source lines that the module's traceback entries carry are named
    once, in geometry/lines.h, each beside the statement it is the line
    of: each must be the line that the model marks on that statement."""

    LINES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "geometry", "lines.h")

    def test_each_named_line_is_the_models_mark_of_its_statement(self):
        if not os.path.exists(self.LINES):
            self.skipTest("the sources are not beside the tests")
        with open(MODEL_PATH, encoding="utf-8") as f:
            marks = {}
            for text in f.read().splitlines():
                found = re.match(r"(.*?)\s*#@\s*(\d+)\s*$", text)
                if found:
                    marks.setdefault(found.group(1).strip(), set()).add(int(found.group(2)))
        with open(self.LINES, encoding="utf-8") as f:
            named = re.findall(r"^constexpr int (\w+) = (\d+);\s*// (.*)$", f.read(), re.M)
        self.assertGreater(len(named), 40)
        for name, line, statement in named:
            with self.subTest(name):
                self.assertIn(statement, marks, "no such statement in the model")
                self.assertIn(int(line), marks[statement])


if __name__ == "__main__":
    unittest.main()
