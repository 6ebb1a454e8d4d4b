"""Arguments and siblings that the tests hand to the module: floats over
every bit pattern, a call made deeper in the stack, number types whose
conversions or truth values do odd things, modules made for a test."""

import struct
import types

def any_float(rng):
    # Uniform over bit patterns: every exponent, subnormals, NaN payloads.
    return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]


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
