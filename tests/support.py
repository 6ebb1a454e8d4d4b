"""Helpers that the test modules share.

- FUNCTIONS, ORIGINAL: the six functions' names, and what the module's
  names were bound to when the suite was loaded.
- ENTRY_FILE: the file name of the traceback entries that the module adds.
- record / outcome / describe: what a call did, as a comparable record or
  as a short text that passes through JSON.
- Disagreements: a test case that collects the calls on which two sides
  disagree and fails once, listing the first of them.
- any_float, at_depth: floats over every bit pattern; a call made deeper
  in the stack.
- FloatOverride, OnlyIndex, module_with, restoring, Name, Refused,
  refuse: objects that the tests
  hand to the module; putting its names back.
- run_python, reported: code run in an interpreter of its own, from the
  tests directory, and what it printed last, as JSON.
"""

import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import types
import unittest
from collections import namedtuple

import geometry.trigonometry as trig

from oracle import DELETE, NAMES, Num, entries, rebound

HERE = os.path.dirname(os.path.abspath(__file__))

FUNCTIONS = ("sin", "cosin", "tan", "_tan_rad", "arctan", "arctan2")


def _newest_supported():
    # The installed distribution's Python classifiers name the supported
    # versions.
    from importlib.metadata import metadata
    prefix = "Programming Language :: Python :: 3."
    return max((3, int(c[len(prefix):])) for c in metadata("geometry-trigonometry").get_all("Classifier")
               if c.startswith(prefix) and c[len(prefix):].isdigit())


NEWEST_SUPPORTED = _newest_supported()
# Captured at import, so that calls reach the real functions (and the
# siblings as imported) while a test has rebound or deleted their names.
ORIGINAL = {name: getattr(trig, name) for name in NAMES}

# A build may put a directory in front and an extension after it.
ENTRY_FILE = re.compile(r"(?:.*/)?geometry/trigonometry(?:\.\w+)?\Z")


# --- outcomes ---------------------------------------------------------------

Returned = namedtuple("Returned", "type repr negative")
Raised = namedtuple("Raised", "type message entries context")


def _negative(value):
    # The sign bit, which repr does not show for NaN.
    if isinstance(value, Num):
        value = value.value
    if isinstance(value, float):
        return math.copysign(1.0, value) < 0
    return None


# The module's UnboundLocalError for `cosine` has the same text on every
# interpreter version; from 3.11 the interpreter words its own differently,
# so what the model raises is read in the module's words.
MODULE_UNBOUND = "local variable 'cosine' referenced before assignment"


def _interpreter_unbound():
    def probe():
        if False:
            cosine = None
        return cosine
    try:
        probe()
    except UnboundLocalError as exc:
        return str(exc)


INTERPRETER_UNBOUND = _interpreter_unbound()
MODEL_PATH = os.path.join(HERE, "model.py")


def message(exc):
    """str(exc), with the model's UnboundLocalError in the module's words."""
    text = str(exc)
    if type(exc) is UnboundLocalError and text == INTERPRETER_UNBOUND:
        tb = exc.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        if tb is not None and tb.tb_frame.f_code.co_filename == MODEL_PATH:
            return MODULE_UNBOUND
    return text


def record(result):
    """A value or an exception as a comparable record: Returned(type, repr,
    sign bit of a float) or Raised(type, message, the traceback entries of
    the module and the model, type of the exception it was raised while
    handling, if any)."""
    if isinstance(result, BaseException):
        context = None if result.__context__ is None else type(result.__context__)
        return Raised(type(result), message(result), tuple(entries(result.__traceback__)), context)
    return Returned(type(result), repr(result), _negative(result))


def outcome(fn, *args, **kw):
    """Calls fn and describes what happened (see record)."""
    try:
        value = fn(*args, **kw)
    except Exception as exc:
        return record(exc)
    return record(value)


def _chain(exc):
    """The names of exc's type and of the exceptions it was raised while
    handling, or from, outermost first."""
    names = []
    while exc is not None and len(names) < 10:
        names.append(type(exc).__name__)
        exc = exc.__cause__ or exc.__context__
    return names


def describe(result, chain=False):
    """A short text for a value ("float 0.5") or an exception ("raised
    TypeError"; with chain, "raised A < B" for an A raised while handling
    a B)."""
    if isinstance(result, BaseException):
        return "raised " + (" < ".join(_chain(result)) if chain else type(result).__name__)
    return f"{type(result).__name__} {result!r}"


def call_described(fn, args):
    try:
        return describe(fn(*args))
    except Exception as exc:
        return describe(exc)


class Disagreements(unittest.TestCase):
    """Collects the calls on which two sides disagree (disagree()) and fails
    once at verdict(), with their count and the first SHOWN of them."""

    SHOWN = 25

    def setUp(self):
        self.found = []
        self.compared = 0

    def disagree(self, text):
        self.found.append(text)

    def verdict(self, what=""):
        """Fails if any call disagreed since the last verdict."""
        found, compared = self.found, self.compared
        self.found, self.compared = [], 0
        if found:
            shown = "\n".join(found[:self.SHOWN])
            self.fail(f"{len(found)} of {compared} calls disagree{what}:\n{shown}")


# --- arguments and calls -----------------------------------------------------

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


def restoring(space):
    """A context that puts back, at its end, whatever the module globals that
    the functions use are bound to now."""
    return rebound(space, **{name: space.__dict__.get(name, DELETE) for name in NAMES})


# --- interpreters of their own -------------------------------------------------

def run_python(code, timeout=120):
    """Runs code in a new interpreter whose working directory is the tests
    directory (so that it can import these modules)."""
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", code], cwd=HERE,
                          capture_output=True, text=True, timeout=timeout)


def start_python(code):
    """run_python, without waiting for the interpreter to end."""
    return subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", code], cwd=HERE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def exit_status(process):
    code = process.returncode
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit status {code}"


def reported(test, process, what):
    """The JSON that the last line of a scenario's output holds; fails the
    test with the scenario's exit status and output when it did not end
    normally."""
    if process.returncode != 0 or not process.stdout.strip():
        test.fail(f"{what}: the interpreter ended with {exit_status(process)}\n"
                  f"--- stdout\n{process.stdout[-3000:]}\n--- stderr\n{process.stderr[-6000:]}")
    return json.loads(process.stdout.strip().splitlines()[-1])


_PROBE = """
def f(x, d=1):
    return f(x)
try:
    f(0)
except RecursionError:
    print("stopped")
"""


def _limit_memory():
    import resource
    # The recursion that is not stopped grows without end (20 GB in 30 s).
    limit = 256 << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def stops_recursion_through_defaults():
    """Whether this interpreter stops an endless recursion through calls
    that fill in a default. 3.13.0 does not: such a recursion runs on
    forever, so a model case that takes that way can't be run there. The
    probe runs with its memory capped, and without the sanitizers' runtime,
    which needs far more address space than the cap."""
    global _stops
    if _stops is None:
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        try:
            done = subprocess.run([sys.executable, "-c", _PROBE], capture_output=True, text=True, timeout=20,
                                  env=env, preexec_fn=_limit_memory)
            _stops = done.stdout.strip() == "stopped"
        except subprocess.TimeoutExpired:
            _stops = False
    return _stops


_stops = None

