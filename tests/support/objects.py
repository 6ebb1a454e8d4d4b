"""Arguments and siblings that the tests hand to the module: floats over
every bit pattern, the worked calls of the results table, a call made deeper in the stack, number types whose
conversions or truth values do odd things, modules made for a test."""

import math
import random
import struct
import types

def any_float(rng):
    # Uniform over bit patterns: every exponent, subnormals, NaN payloads.
    return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]


def worked_calls():
    """The calls of the platform's results table (tests/platform_results.txt):
    (function name, arguments), the same on every platform: boundaries,
    specials and random arguments of every magnitude."""
    rng = random.Random(20261219)
    special = [0, 1, -1, 0.0, -0.0, math.inf, -math.inf, math.nan, True, 2 ** 53, -(2 ** 53) - 1, 10 ** 30]
    wide = [rng.choice((-1, 1)) * 10.0 ** rng.uniform(-300, 300) for _ in range(40)]
    angles = (special + list(range(-720, 721, 15)) + [rng.uniform(-1000, 1000) for _ in range(60)] + wide
              + [rng.randrange(-10 ** 6, 10 ** 6) + 0.5 for _ in range(20)])
    calls = [(name, (a,)) for name in ("sin", "cosin", "tan") for a in angles]
    radians = special + [rng.uniform(-4, 4) for _ in range(60)] + wide
    calls += [("_tan_rad", (r,)) for r in radians]
    ratios = special + [rng.uniform(-10, 10) for _ in range(60)] + wide
    calls += [("arctan", (r,)) for r in ratios]
    calls += [("arctan", (rng.uniform(-3, 3), n)) for n in (0, 1, 3, 10, 40) for _ in range(12)]
    coordinates = [0.0, -0.0, 1.0, -1.0, 2.5, -3, math.inf, -math.inf, 1e-300, 1e300]
    calls += [("arctan2", (y, x)) for y in coordinates for x in coordinates]
    calls += [("arctan2", (rng.uniform(-5, 5), rng.uniform(-5, 5))) for _ in range(40)]
    return calls


def at_depth(n, fn, args):
    """fn(*args) called n frames below this one: its result, or the
    exception it raised (a RecursionError of the frames on the way down
    propagates)."""
    if n:
        return at_depth(n - 1, fn, args)
    try:
        return fn(*args)
    except Exception as exc:
        # Described only once the stack has unwound.
        return exc


class FloatOverride(float):
    """A float subclass whose __float__ and arithmetic disagree with its
    value: a conversion to a C double must ignore them, and an
    implementation that took float shortcuts for it would give another
    result."""

    def __float__(self):
        return 2.0

    def __mul__(self, other):
        return 0.0

    __rmul__ = __truediv__ = __rtruediv__ = __mul__

    def __repr__(self):
        return f"FloatOverride({float.__repr__(self)})"


class OnlyIndex:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n

    def __repr__(self):
        return f"OnlyIndex({self.n})"


class Refused(Exception):
    """Raised by the hostile operations of the tests."""


class Name(str):
    """A keyword name of a str subtype: compared by its equality."""


def refuse(*args):
    raise Refused("sqrt refused")


def module_with(name, **attrs):
    module = types.ModuleType(name)
    vars(module).update(attrs)
    return module


def half(angle):
    """A stand-in for a module function: 0.5 for any angle."""
    return 0.5


# A sibling module that a fast path may use as it is (an exact module with
# an exact float pi), with another pi.
THREE = module_with("three", pi=3.0)


class Truthless:
    def __bool__(self):
        raise Refused("no truth value")

    def __repr__(self):
        return "Truthless()"
