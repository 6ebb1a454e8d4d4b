"""Helpers that the test modules share; the model itself and what reads
its traces are in oracle.py.

- FUNCTIONS, ORIGINAL, NEWEST_SUPPORTED: the six functions' names, what the
  module's names were bound to when the suite was loaded, and the newest
  supported version (from the installed distribution's classifiers).
- ENTRY_FILE: the file name of the traceback entries that the module adds.
- record / outcome / described: what a call did, as a comparable record or
  as a short text that passes through JSON.
- rebound / restoring / namespace_kept / DELETE: names of a module rebound
  or deleted for a `with` block, and put back.
- Disagreements: a test case that collects the calls on which two sides
  disagree and fails once, listing the first of them; Differential, its
  comparison with the model; Comparison, with the generic-only build.
- any_float, at_depth: floats over every bit pattern; a call made deeper
  in the stack.
- FloatOverride, OnlyIndex, Truthless, module_with, half, THREE, Name,
  Refused, refuse, twins: objects that the tests hand to the module.
- run_python, start_python, finished, reported, in_new_interpreter: code
  run in an interpreter of its own, from the tests directory, with a guard
  against a hang that shows where it hung, and what it printed last, as
  JSON.
"""

import contextlib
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

import variants
from oracle import NAMES, Num, Recorder, entries, new_model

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


def _raised(exc, message, chain):
    """How described() words a raised exception."""
    links = []
    # At most ten links: __context__ can be set by hand into a loop.
    while exc is not None and len(links) < (10 if chain else 1):
        links.append(type(exc).__name__ + (f": {exc}" if message else ""))
        exc = exc.__cause__ or exc.__context__
    return "raised " + " < ".join(links)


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


def half(angle):
    """A stand-in for a module function: 0.5 for any angle."""
    return 0.5


# A sibling module that a fast path may use as it is (an exact module with
# an exact float pi), with another pi.
THREE = module_with("three", pi=3.0)


def restoring(space):
    """A context that puts back, at its end, whatever the module globals that
    the functions use are bound to now."""
    return rebound(space, **{name: space.__dict__.get(name, DELETE) for name in NAMES})


# --- interpreters of their own -------------------------------------------------

# The command that starts another of this interpreter: under emulation the
# launcher that runs sys.executable, which ./dev gives in TRIGONOMETRY_PYTHON
# (an aarch64 sys.executable can't be started by itself here).
PYTHON = os.environ.get("TRIGONOMETRY_PYTHON") or sys.executable

# How long a child interpreter may run before it is taken to hang: many
# times what any of them takes, on a loaded machine, a debug build, under
# the sanitizers or emulation. It only guards against a hang.
HANG = 900


def finished(process, timeout=HANG):
    """The CompletedProcess of a process started with its output piped,
    once it has ended. A process that runs past `timeout` is taken to hang:
    it is sent SIGABRT, at which an interpreter started with -X faulthandler
    shows where each of its threads was, and TimeoutExpired is raised with
    that in its stderr."""
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGABRT)
        try:
            out, err = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        raise subprocess.TimeoutExpired(process.args, timeout, out, err) from None
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def start_python(code, **kwargs):
    """Starts a new interpreter running code from the tests directory (so
    that it can import these modules), with its output piped."""
    return subprocess.Popen([PYTHON, "-X", "faulthandler", "-c", code], cwd=HERE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def run_python(code, timeout=HANG, **kwargs):
    """Runs code in a new interpreter (see start_python) to its end."""
    return finished(start_python(code, **kwargs), timeout)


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
    probe runs with its memory capped, so that a recursion that goes on
    ends when memory does, and without the sanitizers' runtime, which needs
    far more address space than the cap."""
    global _stops
    if _stops is None:
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        try:
            done = run_python(_PROBE, env=env, preexec_fn=_limit_memory)
            _stops = done.stdout.strip() == "stopped"
        except subprocess.TimeoutExpired:
            _stops = False
    return _stops


_stops = None


# --- rebinding and describing -----------------------------------------------------

DELETE = object()


@contextlib.contextmanager
def rebound(module, **names):
    """Bind each name of `module` to its value (DELETE removes it) for the
    block, and put back what was there before, whatever happens."""
    namespace = module.__dict__

    def bind(bindings):
        for name, value in bindings.items():
            if value is DELETE:
                namespace.pop(name, None)
            else:
                namespace[name] = value

    saved = {name: namespace.get(name, DELETE) for name in names}
    try:
        bind(names)
        yield module
    finally:
        bind(saved)


def described(call, *, message=True, chain=False, caught=False):
    """What call() did, as a short text: "float 0.5" for what it returned,
    "raised TypeError: message" for what it raised ("raised TypeError"
    without message; with chain, "raised A: a < B: b" for an A raised while
    handling, or from, a B).

    With caught, an exception that call() returns is one caught from a call
    made before, and is described as raised: `lambda: result` then
    describes a result or exception kept until the stack had unwound, or
    until memory could be allocated again."""
    try:
        value = call()
    except Exception as exc:
        # Described here and not kept: the traceback holds this frame.
        return _raised(exc, message, chain)
    if caught and isinstance(value, BaseException):
        return _raised(value, message, chain)
    return f"{type(value).__name__} {value!r}"


@contextlib.contextmanager
def namespace_kept(module):
    """Yields the module's namespace for a block to change, and puts it back
    afterwards as it was, in its order and compact, as a new dict of those
    names would be."""
    namespace = vars(module)
    saved = dict(namespace)
    try:
        yield namespace
    finally:
        namespace.clear()
        namespace.update(saved)


# --- comparing with the model -------------------------------------------------------

class Differential(Disagreements):
    """Every call runs once on the extension and once on a fresh model
    instance, under the same rebindings: run_both and assertAgree compare
    outcomes and the logs of the operations made, assertSameAsModel the
    outcome records of cases whose objects each side makes for itself."""

    SHOWN = 10

    def setUp(self):
        super().setUp()
        self.model = new_model()

    def function(self, space, name):
        return ORIGINAL[name] if space is trig else getattr(self.model, name)

    def run_both(self, name, args, kw=None, setup=None, wrap=False):
        """[(outcome, log) for the extension, same for the model].
        setup(space, log) returns the globals to rebind on that side; with
        wrap every argument is passed as a logging Num."""
        kw = kw or {}
        runs = []
        for space in (trig, self.model):
            fn = self.function(space, name)
            recorder = Recorder()
            names = setup(space, recorder.log) if setup else {}
            call_args = [recorder.num(a) for a in args] if wrap else list(args)
            with rebound(space, **names):
                result = outcome(fn, *call_args, **kw)
            runs.append((result, recorder.log))
        return runs

    def assertAgree(self, cases, setup=None, wrap=False):
        """cases: (function name, args[, kw]) tuples. Collects every
        disagreement and reports the first few in full."""
        for case in cases:
            name, args = case[0], case[1]
            kw = case[2] if len(case) > 2 else None
            (got, got_log), (want, want_log) = self.run_both(name, args, kw, setup, wrap)
            self.compared += 1
            if got != want:
                self.disagree(f"{name}{args!r} {kw or ''}\n  module: {got}\n  model:  {want}")
            elif got_log != want_log:
                first = next((i for i, (a, b) in enumerate(zip(got_log, want_log)) if a != b),
                             min(len(got_log), len(want_log)))
                self.disagree(f"{name}{args!r} {kw or ''}: logs differ at entry {first} "
                              f"(module {len(got_log)} entries, model {len(want_log)})\n"
                              f"  module: {got_log[max(0, first - 2):first + 3]}\n"
                              f"  model:  {want_log[max(0, first - 2):first + 3]}")
        self.verdict()

    def assertSameAsModel(self, cases):
        """cases: (label, make) pairs; make(space) returns (function name,
        args, bindings) for that side, its objects bound to that side. The
        module and a fresh model instance must give equal outcome records."""
        for label, make in cases:
            records = []
            for space in (trig, new_model()):
                name, args, names = make(space)
                fn = ORIGINAL[name] if space is trig else space.__dict__[name]
                with restoring(space), rebound(space, **names):
                    records.append(outcome(fn, *args))
            self.compared += 1
            if records[0] != records[1]:
                self.disagree(f"{label}\n  module: {records[0]}\n  model:  {records[1]}")
        self.verdict(" with the model")


def twins():
    """(name, module function, model function) for each function; the model's
    functions, of a new instance, carry the module's annotations, docstrings
    and module name, so that only behaviour tells them apart."""
    model = new_model()
    found = []
    for name in FUNCTIONS:
        fn = getattr(trig, name)
        twin = getattr(model, name)
        twin.__annotations__ = dict(fn.__annotations__)
        twin.__doc__ = fn.__doc__
        twin.__module__ = fn.__module__
        found.append((name, fn, twin))
    return found


class Truthless:
    def __bool__(self):
        raise Refused("no truth value")

    def __repr__(self):
        return "Truthless()"


# --- comparing with the generic build ----------------------------------------------

CHUNK = 20_000  # calls compared in one go

def run(fn, calls):
    """fn on each argument tuple: its result, or a Raised record."""
    out = []
    append = out.append
    for args in calls:
        try:
            append(fn(*args))
        except Exception as exc:
            append(record(exc))
    return out


def call_text(name, args):
    text = repr(args)
    if len(text) > 400:
        text = text[:200] + "..." + text[-200:]
    return f"{name}{text}"


class Comparison(Disagreements):
    """The installed module against the generic-only build."""

    def setUp(self):
        super().setUp()
        self.generic = variants.generic()  # built on first use; skips without g++
        self.label = ""  # the conditions of the calls being compared

    def tally(self, name, calls, a, b, where=None):
        """Notes each call whose two results differ; `where`, if given, says
        for each call under what conditions it was made."""
        self.compared += len(calls)
        for i, (args, x, y) in enumerate(zip(calls, a, b)):
            # Equal floats have one repr; only zeros need their sign looked at.
            if x.__class__ is float and y.__class__ is float and x == y and (
                    x or math.copysign(1.0, x) == math.copysign(1.0, y)):
                continue
            # run() has made the records of exceptions already.
            rx, ry = (r if isinstance(r, Raised) else record(r) for r in (x, y))
            if rx != ry:
                note = f" [{where[i]}]" if where else ""
                self.disagree(f"{self.label}{call_text(name, args)}{note}:\n"
                              f"    fast    {rx}\n    generic {ry}")

    def compare(self, name, calls):
        """The installed function against the generic variant's on every
        argument tuple of calls."""
        fast, generic = getattr(trig, name), getattr(self.generic, name)
        calls = list(calls)
        for start in range(0, len(calls), CHUNK):
            part = calls[start:start + CHUNK]
            self.tally(name, part, run(fast, part), run(generic, part))


# --- interpreters of their own, by test module ----------------------------------------

def in_new_interpreter(test, module, function, *args):
    """Calls function(*args) of the test module `module` in a new
    interpreter, so that a crash shows as its exit status; returns what it
    returned (through JSON), or fails the test with the interpreter's exit
    status and output."""
    code = f"import json, {module} as t\nprint(json.dumps(t.{function}(*{args!r})))\n"
    try:
        process = run_python(code)
    except subprocess.TimeoutExpired as hung:
        test.fail(f"{module}.{function}{args!r}: still running after {hung.timeout} s\n"
                  f"--- stdout\n{hung.stdout}\n--- stderr\n{hung.stderr}")
    return reported(test, process, f"{function}{args!r}")
