"""The fast paths against the generic path.

The installed module computes the chains of generic operations on exact
floats and small exact ints as machine doubles when its namespace holds what
the chain assumes. variants.generic() is the same sources built with every
fast path left out. Both get the same arguments; a result must agree in
type, repr and sign bit, an exception in type, message and the module's
traceback entries (function names and lines).
"""

import cmath
import contextlib
import inspect
import math
import operator
import random
import sys
import types
import unittest
from decimal import Decimal
from fractions import Fraction

import geometry.trigonometry as trig

import variants
from oracle import recording_algebra, recording_constants, show
from support import FUNCTIONS
from support.comparing import CHUNK, Comparison, call_text, run
from support.namespaces import rebound, restoring
from support.objects import Refused, any_float, module_with
from support.outcomes import Raised, record

NAN = math.nan
INF = math.inf


def _float_division_by_zero():
    # The interpreter's own text: "division by zero" from 3.14.
    try:
        1.0 / 0.0
    except ZeroDivisionError as exc:
        return str(exc)


FLOAT_DIVISION_BY_ZERO = _float_division_by_zero()
MAX = sys.float_info.max
DEGREE_FUNCTIONS = ("sin", "cosin", "tan", "_tan_rad")
EXACT_EDGE = (2**53, -(2**53), 2**53 + 1, -(2**53) - 1)


def single(values):
    return [(v,) for v in values]


# --- arguments --------------------------------------------------------------

def log_float(rng):
    # Uniform in the binary exponent, from about 1e-320 to the largest finite.
    return rng.choice((-1.0, 1.0)) * math.ldexp(1.0 + rng.random(), rng.randint(-1063, 1023))


def random_int(rng):
    kind = rng.randrange(6)
    sign = rng.choice((-1, 1))
    if kind == 0:
        return rng.randint(-10**6, 10**6)
    if kind == 1:  # both sides of the largest exactly convertible magnitude
        return sign * (2**53 + rng.randint(-1000, 1000))
    if kind == 2:
        return sign * rng.randint(2**53 + 1, 2**64)
    if kind == 3:
        return sign * rng.randint(2**64, 2**400)
    if kind == 4:  # hundreds of digits
        return sign * rng.getrandbits(rng.randint(700, 1600))
    return rng.choice((True, False))


def neighbours(value, steps=3):
    """value and the `steps` floats on each side of it."""
    out = [value]
    up = down = value
    for _ in range(steps):
        up, down = math.nextafter(up, INF), math.nextafter(down, -INF)
        out += [up, down]
    return out


SPECIALS = [
    0.0, -0.0, NAN, -NAN, INF, -INF, 5e-324, -5e-324, 2.2250738585072014e-308,
    -2.2250738585072014e-308, 1e-300, -1e-300, 1e-20, -1e-20, 1e-16, -1e-16,
    1e-15, -1e-15, 1e-14, -1e-14, 1e-9, -1e-9, 1e300, -1e300, 1e307, -1e307,
    MAX, -MAX, 0, 1, -1, True, False,
    # The largest ints that the fast paths take as they are, and the first
    # they leave to the generic operations.
    *EXACT_EDGE,
]


def degree_boundaries():
    """Multiples of 90 at many scales, as floats with their neighbours and
    as ints with theirs: where angle % 360 lands on a quadrant's edge."""
    anchors = [90 * k for k in range(-16, 17)]
    for scale in (2**10, 2**30, 2**45, 2**51, 2**52, 2**53, 2**60, 10**20, 10**300):
        anchors += [90 * j * scale for j in (-4, -3, -2, -1, 1, 2, 3, 4)]
    values = list(SPECIALS)
    for a in anchors:
        values += [a - 1, a, a + 1]
        values += neighbours(float(a))
        values += [float(a) + d for d in (1e-13, -1e-13, 1e-9, -1e-9)]
    return values


def radian_boundaries():
    """Where rad * 180 / pi lands on a multiple of 90, where rad * 180
    overflows, and the specials."""
    values = list(SPECIALS)
    for k in range(-12, 13):
        values += neighbours(k * math.pi / 2, 4)
    for edge in (MAX / 180, -MAX / 180, 1e306, -1e306):
        values += neighbours(edge, 4)
    values += [2**53, -(2**53), 2**53 + 1, 10**308, -(10**308), 10**309, -(10**309)]
    return values


class Arguments:
    """Arguments for all six functions, for the comparisons made in a
    changed namespace."""

    def __init__(self, degrees, radians, arctan, arctan2):
        self.degrees, self.radians = single(degrees), single(radians)
        self.arctan, self.arctan2 = arctan, arctan2

    @classmethod
    def small(cls, rng, count):
        """Arguments over every kind of number for the six functions, about
        `count` for each degree function."""
        degrees = ([rng.uniform(-1000, 1000) for _ in range(count // 4)] + rng.sample(degree_boundaries(), count // 4)
                   + [log_float(rng) for _ in range(count // 4)] + [random_int(rng) for _ in range(count // 4)])
        radians = ([rng.uniform(-1.6, 1.6) for _ in range(count // 2)] + rng.sample(radian_boundaries(), count // 4)
                   + [log_float(rng) for _ in range(count // 4)])
        xs = [rng.uniform(-3, 3) for _ in range(4)] + [1.0, -1.0, 0.5, -2, 7, NAN, -0.0, 1e-300, 1e300, INF]
        arctan = [(x,) for x in xs] + [(x, n) for x, n in zip(xs, (0, 1, 2, 3, 5, True, -1))]
        # Reduced, with no step or one: the result is +-pi / 2 less a value
        # that no NaN pi has reached yet.
        arctan += [(-2, 0), (2.5, 1), (-7.0, True), (3, False)]
        arctan2 = [(rng.uniform(-3, 3), rng.uniform(-3, 3)) for _ in range(6)] + [
            (1, 0), (-1, 0.0), (0.0, -1), (-0.0, -1.0), (NAN, 1.0), (1.0, NAN), (3, -4), (-3, -4), (0, 0)]
        arctan2 += [(-3, x) for x in EXACT_EDGE] + [(y, 3) for y in EXACT_EDGE]
        return cls(degrees, radians, arctan, arctan2)

    @classmethod
    def near_zero(cls, rng, count):
        """For a pi near 1e6: angles whose reduced value in radians stays
        below about 60, where the series still ends after a few hundred
        terms and no term overflows."""
        degrees = [a + rng.uniform(-0.01, 0.01) for a in (0, 180, 360, -180) for _ in range(count // 4)]
        degrees += [0, 180, 360, -180, 0.0, -0.0, 5e-324, -1e-20, False]
        radians = [rng.uniform(-50, 50) for _ in range(count // 2)] + [0.0, -0.0, 1e-300, -1e-20, 1, -1]
        xs = [rng.uniform(-1, 1) for _ in range(4)] + [1.0, -1.0, 0.5, -2, 7, NAN, 1e300]
        arctan = [(x,) for x in xs] + [(x, n) for x, n in zip(xs, (0, 1, 3, True))]
        arctan2 = [(rng.uniform(-3, 3), rng.uniform(-3, 3)) for _ in range(6)] + [(1, 0), (0.0, -1), (-3, -4)]
        return cls(degrees, radians, arctan, arctan2)

    def compare(self, test):
        for name in DEGREE_FUNCTIONS:
            test.compare(name, self.radians if name == "_tan_rad" else self.degrees)
        test.compare("arctan", self.arctan)
        test.compare("arctan2", self.arctan2)


# --- siblings that do odd things --------------------------------------------

class PiFloat(float):
    """A float subclass with float's own arithmetic."""


class LoggedFloat(float):
    """A float subclass whose arithmetic notes each operation in the log it
    carries and then gives float's result, a plain float."""

    def __new__(cls, value, log):
        self = super().__new__(cls, value)
        self.log = log
        return self

    def __repr__(self):
        return f"LoggedFloat({float.__repr__(self)})"


def _logged_operation(name, op, reflected=False):
    def method(self, *other):
        self.log.append((name, show(self)) + tuple(show(o) for o in other))
        if reflected:
            return op(*other, float(self))
        return op(float(self), *other)
    method.__name__ = name
    return method


for _name, _op in (("mul", operator.mul), ("truediv", operator.truediv), ("add", operator.add),
                   ("sub", operator.sub), ("pow", operator.pow)):
    setattr(LoggedFloat, f"__{_name}__", _logged_operation(f"__{_name}__", _op))
    setattr(LoggedFloat, f"__r{_name}__", _logged_operation(f"__r{_name}__", _op, reflected=True))
LoggedFloat.__neg__ = _logged_operation("__neg__", operator.neg)


class ModuleSubclass(types.ModuleType):
    """A module of a subclass of the module type, its attributes in its dict."""


class PropertyModule(types.ModuleType):
    """A module whose pi is a property, which wins over the `pi` its dict
    holds; each read is noted in the log the dict holds."""

    @property
    def pi(self):
        self.__dict__["_log"].append(("get", "constants.pi (property)"))
        return math.pi


class Holding:
    """An instance of an ordinary class, its attributes in the dict that the
    interpreter keeps for it (no dict offset of its own from 3.11)."""

    def __init__(self, **attrs):
        vars(self).update(attrs)


class Supplier:
    """An object that supplies its attributes through __getattr__, noting
    each read."""

    def __init__(self, log, **attrs):
        self._log, self._attrs = log, attrs

    def __getattr__(self, name):
        self._log.append(("__getattr__", name))
        try:
            return self._attrs[name]
        except KeyError:
            raise AttributeError(name) from None


class Side:
    """One module's run under a configuration: its own log of foreign calls,
    its own count of sqrt calls, and the stack that puts back its namespace,
    its siblings' and the recursion limit."""

    def __init__(self, module, stack):
        self.module, self.stack = module, stack
        self.log, self.roots = [], 0

    def note(self, *entry):
        self.log.append(entry)

    def bind(self, space, **names):
        self.stack.enter_context(rebound(space, **names))


def frame_depth():
    depth, frame = 0, sys._getframe(1)
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    return depth


# What a sqrt does on its n-th call, then it goes on to give its root.

def rebind_sin(side):
    original = side.module.__dict__["sin"]

    def sin(*args):
        side.note("sin", *map(show, args))
        return original(*args)

    side.module.sin = sin


def other_constants(side):
    side.module.constants = module_with("other_constants", pi=3.1416)


def nudge_pi(side):
    constants = side.module.constants
    constants.pi = math.nextafter(constants.pi, INF)


def refuse_root(side):
    raise Refused(f"sqrt refused at call {side.roots}")


def lowest_recursion_limit(side):
    # The lowest limit the interpreter accepts here: the calls still to
    # come in this one go no deeper than this frame.
    limit = frame_depth()
    while True:
        try:
            sys.setrecursionlimit(limit)
            return
        except RecursionError:
            limit += 1


def lowering_sqrt(n):
    """The configuration whose sqrt, at its n-th call, lowers the recursion
    limit to the lowest that the interpreter accepts in the sqrt's own
    frame, and takes its root two frames further down: from then on each
    of its calls raises RecursionError (and on 3.10 and 3.11, where calls
    of C functions count too, the generic chain's calls from lower down)."""
    def configure(side):
        def root(v):
            return plain_root(side.roots, v)

        def sqrt(*args):
            side.roots += 1
            side.note("sqrt", *map(show, args))
            if side.roots == n:
                limit = 1
                while True:
                    try:
                        sys.setrecursionlimit(limit)
                        break
                    except RecursionError:
                        limit += 1
            return root(*args)

        side.bind(side.module.algebra, sqrt=sqrt)
    return configure


def higher_recursion_limit(side):
    sys.setrecursionlimit(4 * sys.getrecursionlimit())


# What a sqrt gives, by the number of its call and its argument.

def plain_root(count, v):
    return math.sqrt(v)


class KeptFloat(float):
    """A root whose quotients keep its type: a tangent made of it is no
    exact float, and a Newton step that meets it hands its steps over."""

    def __rtruediv__(self, other):
        return KeptFloat(float(other) / float(self))


ROOT_KINDS = (
    (float, math.sqrt),
    (int, lambda v: round(math.sqrt(v))),
    (Fraction, lambda v: Fraction(math.sqrt(v))),
    (PiFloat, lambda v: PiFloat(math.sqrt(v))),
    (KeptFloat, lambda v: KeptFloat(math.sqrt(v))),
)


def one_operation_pi(op):
    """A float pi whose type overrides float's `op` alone, giving half more
    than float's own: a fast path that took it for a float gives
    otherwise."""
    def method(self, *others):
        return getattr(float, op)(self, *others) + 0.5
    return type(f"Pi{op.strip('_').capitalize()}", (float,), {op: method})(math.pi)


PI_OPERATIONS = ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
                 "__rtruediv__", "__neg__")


def roots_by_turns(log):
    makers = [make for _, make in ROOT_KINDS] + [lambda v: LoggedFloat(math.sqrt(v), log)]
    return lambda count, v: makers[(count - 1) % len(makers)](v)


def odd_sqrt(at=(), action=None, answer=None):
    """The configuration whose sqrt notes each call (type and repr of each
    argument), does `action` on each call whose number is in `at`, and then
    gives answer(log)(count, argument), by default math.sqrt's root."""
    def configure(side):
        give = plain_root if answer is None else answer(side.log)

        def sqrt(*args):
            side.roots += 1
            side.note("sqrt", *map(show, args))
            if side.roots in at:
                action(side)
            return give(side.roots, *args)

        side.bind(side.module.algebra, sqrt=sqrt)
    return configure


def odd_pi(make):
    def configure(side):
        side.bind(side.module.constants, pi=make(side.log))
    return configure


def odd_constants(make):
    def configure(side):
        side.bind(side.module, constants=make(side.log))
    return configure


def property_module(log):
    module = PropertyModule("constants")
    module.__dict__.update(pi=3.0, _log=log)  # the property's pi wins over this one
    return module


def subclass_module(log):
    module = ModuleSubclass("constants")
    module.pi = math.pi
    return module


def keyed_module(log):
    """A module whose dict has a key that is no str, which the cache does
    not read past."""
    module = types.ModuleType("constants")
    module.__dict__.update(pi=math.pi)
    module.__dict__[1] = "one"
    return module


def untagged_holder(log):
    """An instance of a class changed just now, which has no version tag
    until the interpreter next looks an attribute up in it."""
    cls = type("Untagged", (types.SimpleNamespace,), {})
    holder = cls(pi=math.pi)
    cls.changed = True
    return holder


# Holders whose pi the fast paths' cache can't read.
UNREADABLE_HOLDERS = (("a module subclass with pi a property", property_module),
                      ("a module with a key no str", keyed_module),
                      ("an instance of a class without a version tag", untagged_holder))


def unreadable_pi_and_math_sqrt(make):
    """constants becomes a holder whose pi (math.pi's value) the fast paths'
    cache can't read, and algebra.sqrt becomes math.sqrt again."""
    def act(side):
        side.module.constants = make(side.log)
        side.module.algebra.sqrt = math.sqrt
    return act


def raises(kind):
    return lambda outcomes: any(isinstance(r, Raised) and r.type is kind for r, _ in outcomes)


def returns(kind):
    return lambda outcomes: any(not isinstance(r, Raised) and r.type is kind for r, _ in outcomes)


def notes(first):
    return lambda outcomes: any(entry[0] == first for _, log in outcomes for entry in log)


def logged_root(log):
    return lambda count, v: LoggedFloat(math.sqrt(v), log)


def odd_configurations():
    """(label, configure(side), shows) for each configuration: configure
    makes the side's objects and binds them, for that side's module only;
    shows, if not None, tells from the generic side's outcomes that the
    configuration had its effect."""
    table = [("sqrt logging", odd_sqrt(), notes("sqrt"))]
    # The sqrt calls of arctan(0.5), the table's second call, are 2 to 41:
    # an even call is that of the first tangent of a Newton step.
    for n in (3, 4, 7, 45):
        table += [
            (f"sqrt rebinding sin at call {n}", odd_sqrt((n,), rebind_sin), notes("sin")),
            (f"sqrt rebinding constants at call {n}", odd_sqrt((n,), other_constants), None),
            (f"sqrt changing constants.pi at call {n}", odd_sqrt((n,), nudge_pi), None),
            (f"sqrt raising at call {n}", odd_sqrt((n,), refuse_root), raises(Refused)),
            (f"sqrt lowering the recursion limit at call {n}", odd_sqrt((n,), lowest_recursion_limit),
             raises(RecursionError) if sys.version_info < (3, 12) else None),
        ]
    table += [(f"sqrt lowering the recursion limit in its own frame at call {n}", lowering_sqrt(n),
               raises(RecursionError)) for n in (3, 45)]
    table.append(("sqrt raising the recursion limit at call 3", odd_sqrt((3,), higher_recursion_limit), None))
    table += [(f"sqrt giving a {kind.__name__}", odd_sqrt(answer=lambda log, make=make: lambda count, v: make(v)),
               returns(kind)) for kind, make in ROOT_KINDS[1:]]
    table += [
        ("sqrt giving a LoggedFloat", odd_sqrt(answer=logged_root), notes("__rtruediv__")),
        ("sqrt giving float, int, Fraction, PiFloat, LoggedFloat by turns", odd_sqrt(answer=roots_by_turns),
         lambda outcomes: all(returns(kind)(outcomes) for kind in (float, int, Fraction, PiFloat, LoggedFloat))),
        ("pi a PiFloat", odd_pi(lambda log: PiFloat(math.pi)), None),
    ]
    table += [(f"pi a float whose type overrides {op} alone", odd_pi(lambda log, op=op: one_operation_pi(op)),
               None) for op in PI_OPERATIONS]
    table += [(f"sqrt giving {sign}NaN", odd_sqrt(answer=lambda log, nan=nan: lambda count, v: nan), None)
              for sign, nan in (("", math.nan), ("-", -math.nan))]
    table += [
        ("pi a LoggedFloat", odd_pi(lambda log: LoggedFloat(math.pi, log)), notes("__rmul__")),
        ("constants a SimpleNamespace", odd_constants(lambda log: types.SimpleNamespace(pi=math.pi)), None),
        ("constants a module subclass", odd_constants(subclass_module), None),
        ("constants an instance of a class", odd_constants(lambda log: Holding(pi=math.pi)), None),
        ("algebra an instance of a class", lambda side: side.bind(side.module, algebra=Holding(sqrt=math.sqrt)),
         None),
        ("constants a module subclass with pi a property", odd_constants(property_module), notes("get")),
        ("constants supplying pi by __getattr__", odd_constants(lambda log: Supplier(log, pi=math.pi)),
         notes("__getattr__")),
        ("constants logging each read", odd_constants(recording_constants), notes("get")),
        ("algebra logging each read and call",
         lambda side: side.bind(side.module, algebra=recording_algebra(side.log)), notes("call")),
    ]
    return table


ODD_DEGREES = [0, 30, 30.5, 45, 60.5, 89, 90, 90.0, math.nextafter(90.0, 0.0), math.nextafter(90.0, 180.0),
               91, 179.5, 180, 269, 270, 270.0, math.nextafter(270.0, 0.0), math.nextafter(270.0, 360.0),
               300.5, 360, -30.5, -90, -270.0, 725, 1e6 + 0.5, True]
ODD_RADIANS = [0.5, 1, -2, 0.0, -0.7, math.pi / 2, math.nextafter(math.pi / 2, 0.0), 3]
ODD_ARCTAN = [(0.5,), (2,), (-3.5,), (1.0,), (-1,), (1e10,), (0.25, 0), (0.25, 1), (-0.25, 3), (3.0, 3),
              (-0.9, 20), (7, 100), (0.3, 100), (-2.0, 1), (5, 0), (-1.5, True)]
ODD_ARCTAN2 = [(3, 4), (-3.0, -4.0), (1, -1), (-1.0, 2), (0, 1), (1, 0), (-2, 0.0), (0.0, 0.0), (2.5, -0.5),
               (-1, -0.5), (0, -1), (0.0, -2.5), (-0.0, -1)]


def odd_calls(rng):
    """(name, args) over all six functions: the table above, then one of
    Arguments.small. The first calls reach sqrt once and then forty times
    within one arctan, so that a sqrt's n-th call falls inside one."""
    calls = [("cosin", (60.5,)), ("arctan", (0.5,))]
    calls += [(name, (a,)) for a in ODD_DEGREES for name in ("sin", "cosin", "tan")]
    calls += [("_tan_rad", (r,)) for r in ODD_RADIANS]
    calls += [("arctan", args) for args in ODD_ARCTAN] + [("arctan2", args) for args in ODD_ARCTAN2]
    small = Arguments.small(rng, 40)
    for name in DEGREE_FUNCTIONS:
        calls += [(name, args) for args in (small.radians if name == "_tan_rad" else small.degrees)]
    calls += [("arctan", args) for args in small.arctan] + [("arctan2", args) for args in small.arctan2]
    return calls


def run_side(module, configure, calls):
    """Each call, looked up in module's own namespace, under the
    configuration: per call, its record and the foreign calls it made."""
    with contextlib.ExitStack() as stack:
        stack.enter_context(restoring(module))
        stack.enter_context(rebound(module.constants, pi=module.constants.pi))
        stack.enter_context(rebound(module.algebra, sqrt=module.algebra.sqrt))
        limit = sys.getrecursionlimit()
        stack.callback(sys.setrecursionlimit, limit)
        side = Side(module, stack)
        configure(side)
        namespace, log = module.__dict__, side.log
        got, marks = [], []
        # No Python frame between here and the call: a lowered recursion
        # limit leaves this loop all the room the call had.
        for name, args in calls:
            marks.append(len(log))
            try:
                got.append(namespace[name](*args))
            except Exception as exc:
                got.append(exc)
        marks.append(len(log))
        # Back before the stack unwinds, which takes frames of its own.
        sys.setrecursionlimit(limit)
    # The records are made once the limit is back.
    return [(record(r), log[a:b]) for r, a, b in zip(got, marks, marks[1:])]


# --- the tests --------------------------------------------------------------

class Variant(unittest.TestCase):

    def test_a_library_of_its_own(self):
        generic = variants.generic()
        self.assertIs(sys.modules["geometry.trigonometry"], trig)
        self.assertIs(sys.modules["generic_geometry.trigonometry"], generic)
        self.assertIsNot(generic.sin, trig.sin)
        self.assertIs(generic.constants, sys.modules["generic_geometry.constants"])
        self.assertIs(generic.algebra, trig.algebra)
        self.assertEqual(generic.constants.pi, trig.constants.pi)


class DegreeFunctions(Comparison):

    # Each test compares hundreds of thousands of calls: tests/run.py runs
    # them in processes of their own.
    RUN_APART = True

    def test_random_floats(self):
        rng = random.Random(0x5EED01)
        draws = (lambda: rng.uniform(-1000, 1000), lambda: log_float(rng), lambda: any_float(rng))
        for draw in draws:
            for _ in range(14):
                values = single(draw() for _ in range(CHUNK))
                for name in DEGREE_FUNCTIONS:
                    self.compare(name, values)
        self.verdict()

    def test_random_ints(self):
        rng = random.Random(0x5EED02)
        for _ in range(8):
            values = single(random_int(rng) for _ in range(CHUNK))
            for name in DEGREE_FUNCTIONS:
                self.compare(name, values)
        self.verdict()

    def test_boundaries(self):
        degrees, radians = single(degree_boundaries()), single(radian_boundaries())
        for name in DEGREE_FUNCTIONS:
            self.compare(name, degrees)
            self.compare(name, radians)
        self.verdict()

    def test_tan_rad_of_small_radians(self):
        # The radians that arctan's steps hand to _tan_rad.
        rng = random.Random(0x5EED03)
        for _ in range(50):
            self.compare("_tan_rad", single(rng.uniform(-1.6, 1.6) for _ in range(CHUNK)))
        self.verdict()


class InverseTangents(Comparison):

    def test_arctan(self):
        rng = random.Random(0x5EED04)
        draws = (lambda: rng.uniform(-1, 1), lambda: rng.uniform(-50, 50), lambda: log_float(rng),
                 lambda: any_float(rng), lambda: random_int(rng))
        # Around 64 steps, from which a signal turn falls due within the loop.
        steps = list(range(-2, 26)) + [62, 63, 64, 65, 127, 128, True, False]
        calls = [(draw(),) for draw in draws for _ in range(300)]
        calls += [(draw(), rng.choice(steps)) for draw in draws for _ in range(300)]
        calls += [(x,) for x in SPECIALS] + [(x, n) for x in neighbours(1.0) + neighbours(-1.0) for n in (1, 2, 20)]
        calls += [(x, 20) for x in (2**53, -(2**53), 2**53 + 1, -(2**53) - 1, 10**400, -(10**400))]
        # Step counts the fast path leaves alone, with an x that ends them
        # early or makes none: a NaN fails in the second step.
        calls += [(NAN, n) for n in (2**20, 2**20 + 1, 2**70, -(2**70), *EXACT_EDGE)]
        calls += [(0.5, -(2**70)), (0.5, 2.0), (2.0, None), (0.5, -(2**53)), (-3, -(2**53) - 1)]
        self.compare("arctan", calls)
        self.verdict()

    def test_arctan2(self):
        rng = random.Random(0x5EED05)
        corners = [0, 0.0, -0.0, 1, -1, 2.5, -2.5, 1e-300, -1e-300, 1e300, -1e300, NAN, INF, -INF,
                   True, False, 3, -3, *EXACT_EDGE, 10**400]
        calls = [(y, x) for y in corners for x in corners]
        for draw in (lambda: rng.uniform(-1000, 1000), lambda: log_float(rng), lambda: random_int(rng)):
            calls += [(draw(), draw()) for _ in range(700)]
        self.compare("arctan2", calls)
        self.verdict()


def by_keyword(fn):
    """fn called with each argument by its parameter's name."""
    names = list(inspect.signature(fn).parameters)
    return lambda *args: fn(**dict(zip(names, args)))


class HeldWay(Comparison):
    """A call by keyword goes the held way, which runs the very chain that a
    call by position runs as a leaf but meets each event itself (a root of a
    negative number, a zero divisor, a series that may not end): on the same
    arguments it agrees with the generic variant too."""

    def test_calls_by_keyword(self):
        arguments = Arguments.small(random.Random(0x5EED0C), 800)
        for name in FUNCTIONS:
            calls = {"_tan_rad": arguments.radians, "arctan": arguments.arctan,
                     "arctan2": arguments.arctan2}.get(name, arguments.degrees)
            self.tally(name, calls, run(by_keyword(getattr(trig, name)), calls),
                       run(by_keyword(getattr(self.generic, name)), calls))
        self.verdict(" (by keyword)")


class NewtonSteps(Comparison):
    """arctan's generic steps around the fast _tan_rad: bound to a Python
    wrapper, _tan_rad is not the module's own, so arctan makes its steps
    with the generic operations while each _tan_rad still runs fast."""

    _run = None

    @classmethod
    def steps_run(cls, test):
        """Once per process: the calls, arctan's results through the wrapper,
        and the calls whose steps met a tangent t with t ** 2 != t * t."""
        if cls._run is None:
            rng = random.Random(0x5EED06)
            inside = [rng.uniform(-1, 1) for _ in range(100_000)]
            calls = [(x,) for x in inside]
            calls += [(1 / x, rng.randint(0, 25)) for x in inside if x]
            original = trig.__dict__["_tan_rad"]
            met = [False]

            def tan_rad(rad):
                t = original(rad)
                if t ** 2 != t * t:
                    met[0] = True
                return t

            results, meeting = [], []
            test.addCleanup(setattr, trig, "_tan_rad", original)
            trig._tan_rad = tan_rad
            for args in calls:
                met[0] = False
                try:
                    results.append(trig.arctan(*args))
                except Exception as exc:
                    results.append(record(exc))
                if met[0]:
                    meeting.append(args)
            trig._tan_rad = original
            cls._run = calls, results, meeting
        return cls._run

    def test_steps_with_fast_tangents(self):
        calls, stepped, _ = self.steps_run(self)
        self.tally("arctan", calls, run(trig.arctan, calls), stepped)
        self.verdict(" (fast arctan against its generic steps)")

    def test_square_by_pow(self):
        # A step squares the tangent with float's power, the C library's pow,
        # which misses the correctly rounded t * t now and then.
        _, _, meeting = self.steps_run(self)
        if not meeting:
            self.skipTest("this platform's pow(t, 2) gave t * t for every tangent met")
        self.compare("arctan", meeting)
        self.verdict(" where a step met t ** 2 != t * t")

        tan_rad = trig._tan_rad

        def with_product(x, n=20):
            theta = 0.0
            for _ in range(n):
                t = tan_rad(theta)
                theta = theta - (t - x) / (1 + t * t)
            return theta

        telling = [args for args in meeting if abs(args[0]) <= 1 and with_product(*args) != trig.arctan(*args)]
        self.assertTrue(telling, "no sampled x where t * t in place of t ** 2 changes arctan: "
                                 "the sample does not tell the two apart")


class Environments(Comparison):
    """Namespaces in which the fast paths must step aside, and float values
    of pi with which they still run: both modules get the same, and agree."""

    def setUp(self):
        super().setUp()
        self.rng = random.Random(0x5EED07)

    @contextlib.contextmanager
    def environment(self, pi=None, sqrt=None, constants=None, algebra=None):
        with contextlib.ExitStack() as stack:
            for module in (trig, self.generic):
                if constants is not None:
                    stack.enter_context(rebound(module, constants=constants))
                if algebra is not None:
                    stack.enter_context(rebound(module, algebra=algebra))
                if pi is not None:
                    stack.enter_context(rebound(module.constants, pi=pi))
            if sqrt is not None:  # the one algebra module both share
                stack.enter_context(rebound(trig.algebra, sqrt=sqrt))
            yield

    def raising_sqrt(self, v):
        raise ArithmeticError(f"no root of {v!r}")

    def test_namespaces_without_fast_paths(self):
        def python_sqrt(v):
            return math.sqrt(v)

        table = [
            ("pi a Fraction", dict(pi=Fraction(355, 113))),
            ("pi the int 3", dict(pi=3)),
            ("pi True", dict(pi=True)),
            ("pi a float subclass", dict(pi=type("PiFloat", (float,), {})(math.pi))),
            ("pi a Decimal", dict(pi=Decimal("3.14159"))),
            ("pi a complex", dict(pi=complex(math.pi, 0.0))),
            ("sqrt in Python", dict(sqrt=python_sqrt)),
            ("sqrt by power", dict(sqrt=lambda v: v ** 0.5)),
            ("sqrt of cmath", dict(sqrt=cmath.sqrt)),
            ("sqrt raising", dict(sqrt=self.raising_sqrt)),
            ("constants not a module", dict(constants=types.SimpleNamespace(pi=math.pi))),
            ("algebra not a module", dict(algebra=types.SimpleNamespace(sqrt=math.sqrt))),
        ]
        for label, changes in table:
            arguments = Arguments.small(self.rng, 800)
            self.label = f"[{label}] "
            with self.environment(**changes):
                arguments.compare(self)
        self.verdict()

    def test_float_pi_far_from_pi(self):
        table = [(pi, Arguments.small) for pi in (0.0, -0.0, NAN, -NAN, -math.pi, 3.0, 1e-300, 5e-324)]
        table += [(1e6, Arguments.near_zero), (-1e6, Arguments.near_zero)]
        for pi, make in table:
            arguments = make(self.rng, 800)
            # repr does not show the sign of a NaN.
            self.label = f"[pi={'-' if math.copysign(1.0, pi) < 0 and pi != pi else ''}{pi!r}] "
            with self.environment(pi=pi):
                arguments.compare(self)
                if pi == 0.0:
                    got = {run(fn, [(0.5,)])[0] for fn in (trig._tan_rad, self.generic._tan_rad)}
                    self.assertEqual(got, {Raised(ZeroDivisionError, FLOAT_DIVISION_BY_ZERO,
                                                  (("_tan_rad", 82),), None)}, self.label)
        self.verdict()


    def test_pi_changed_between_the_tangents_of_a_newton_step(self):
        # A sqrt that sets pi to inf in the first tangent of a step: the
        # second tangent reads the new pi, which _tan_rad's conversion does
        # not cancel as it cancels a pi near the true one (an infinite pi
        # makes its angle 0.0, whose sine is 0.0).
        calls = [(0.5, 3), (-0.3, 4), (2, 3), (0.9, 2)]
        for at in (1, 3, 5):
            self.label = f"[pi set to inf at sqrt call {at}] "
            got = []
            for space in (trig, self.generic):
                results = []
                for args in calls:
                    count = [0]

                    def sqrt(v):
                        count[0] += 1
                        if count[0] == at:
                            space.constants.pi = INF
                        return math.sqrt(v)
                    with rebound(space.constants, pi=space.constants.pi), rebound(space.algebra, sqrt=sqrt):
                        results += run(space.arctan, [args])
                got.append(results)
            self.tally("arctan", calls, *got)
        self.verdict()

    def test_siblings_whose_class_changed_before_the_first_call(self):
        # A class changed since the interpreter last looked an attribute up
        # in it has no version tag: nothing shows that it stays unchanged,
        # and an attribute that it gets later must win over the instance's.
        siblings = [("constants", "pi", math.pi, 3.0, [("sin", (30,)), ("arctan2", (1, -1))]),
                    ("algebra", "sqrt", math.sqrt, lambda v: 0.5, [("cosin", (30,)), ("arctan", (0.5, 3))])]
        for base in (types.SimpleNamespace, types.ModuleType):
            for sibling, attribute, value, later, calls in siblings:
                self.label = f"[{sibling} a {base.__name__} subclass's, {attribute} a property later] "
                got = []
                for space in (trig, self.generic):
                    cls = type("Changed", (base,), {})
                    holder = cls(sibling) if base is types.ModuleType else cls()
                    setattr(holder, attribute, value)
                    cls.changed = True
                    with rebound(space, **{sibling: holder}):
                        before = run(lambda name, args: space.__dict__[name](*args), calls)
                        setattr(cls, attribute, property(lambda self, later=later: later))
                        got.append(before + run(lambda name, args: space.__dict__[name](*args), calls))
                self.tally("", calls * 2, *got)
                self.assertNotEqual(got[1][:len(calls)], got[1][len(calls):], "the property changed nothing")
        self.verdict()

    def test_angles_that_become_floats_partway(self):
        # A Fraction angle, or a float-subclass one, meets pi and becomes an
        # exact float x: the series from there may run on machine doubles,
        # where |x| <= 2, which a pi far from the true one takes away (one
        # still small enough that the series ends: x up to 20).
        rng = random.Random(0x5EED08)
        angles = [Fraction(rng.randrange(-10**6, 10**6), rng.randrange(1, 1000)) for _ in range(300)]
        angles += [Fraction(0), Fraction(90), Fraction(-90), Fraction(180), Fraction(1, 10**20), Fraction(-1, 3)]
        angles += [PiFloat(rng.uniform(-720, 720)) for _ in range(100)] + [PiFloat(NAN), PiFloat(-0.0)]
        for pi in (None, 3.0, 40.0, NAN):
            self.label = f"[pi={pi!r}] "
            with self.environment(pi=pi):
                for name in DEGREE_FUNCTIONS:
                    self.compare(name, single(angles))
        self.verdict()

    def compare_sides(self, configure, calls):
        """Both modules under the configuration, each with objects of its
        own: the records of the calls and the foreign calls each made."""
        fast = run_side(trig, configure, calls)
        generic = run_side(self.generic, configure, calls)
        self.compared += len(calls)
        for (name, args), (rx, lx), (ry, ly) in zip(calls, fast, generic):
            if rx == ry and lx == ly:
                continue
            text = f"{self.label}{call_text(name, args)}:\n    fast    {rx}\n    generic {ry}"
            if lx != ly:
                k = next((i for i, (x, y) in enumerate(zip(lx, ly)) if x != y), min(len(lx), len(ly)))
                text += (f"\n    foreign calls differ from entry {k + 1} on, "
                         f"of {len(lx)} (fast) and {len(ly)} (generic):"
                         f"\n    fast    {lx[k:k + 3]}\n    generic {ly[k:k + 3]}")
            self.disagree(text)
        return generic

    def test_pi_read_anew_when_a_foreign_sqrt_gives_way_to_math_sqrt(self):
        # Within the nested arctan of arctan2, at its sqrt's n-th call,
        # constants becomes a holder whose pi the cache can't read and sqrt
        # math.sqrt again: the shift by pi must read pi as the generic path
        # does, from the holder.
        # With roots that keep their type, the nested arctan hands its steps
        # over at the first, and the shift follows them.
        calls = [("arctan2", args) for args in ODD_ARCTAN2 + [(-1, -2), (0.0, -1.0), (-0.0, -3), (0, -1)]]
        roots = (("", None), (" from KeptFloat roots", lambda log: lambda count, v: KeptFloat(math.sqrt(v))))
        for what, make in UNREADABLE_HOLDERS:
            for kind, answer in roots:
                for n in (1, 2, 3, 40):
                    self.label = f"[sqrt at call {n} making constants {what} and sqrt math.sqrt{kind}] "
                    for call in calls:
                        self.compare_sides(odd_sqrt((n,), unreadable_pi_and_math_sqrt(make), answer), [call])
        self.verdict()

    def test_odd_siblings(self):
        self.addCleanup(sys.setrecursionlimit, sys.getrecursionlimit())
        for label, configure, shows in odd_configurations():
            self.label = f"[{label}] "
            generic = self.compare_sides(configure, odd_calls(self.rng))
            if shows is not None:
                self.assertTrue(shows(generic), f"{label}: the configuration had no effect")
        self.verdict()

if __name__ == "__main__":
    unittest.main()
