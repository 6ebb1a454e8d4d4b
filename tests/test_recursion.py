"""Calls near and past the recursion limit, and the C stack: chains of
calls through rebound globals or through arguments that never end raise
RecursionError as the model does and never crash, at a high limit and in
threads with small stacks too; a chain goes exactly as deep as the
interpreter lets a chain of C calls; near a low limit the fast path gives
what the generic path gives; a call refused at the limit leaves no
traceback entry, as a Python function refused entry does.

Scenarios that could take the interpreter down run in a new interpreter
first (a crash then shows as its exit status).
"""

import math
import subprocess
import sys
import threading
import traceback
import types
import unittest
from fractions import Fraction

import geometry.trigonometry as trig

from oracle import entries, new_model
from support import (FUNCTIONS, HERE, ORIGINAL, Comparison, at_depth, call_described, describe, exit_status,
                     in_new_interpreter, rebound, record, reported, restoring, run_python,
                     stops_recursion_through_defaults, twins)


# --- call chains that never end --------------------------------------------------

class Escalating:
    """Greater than 1 however often it is inverted: the reduction of arctan
    never reaches the iteration."""

    def __gt__(self, other):
        return True

    def __lt__(self, other):
        return False

    def __truediv__(self, other):
        return Escalating()

    def __rtruediv__(self, other):
        return Escalating()

    def __repr__(self):
        return "Escalating()"


def _forwarding(target):
    """A Python function that hands its arguments to target."""
    return lambda *args: target(*args)


# scenario -> (bindings made from the side's own functions, call)
RECURSIONS = {
    "sin bound to cosin": (lambda own: {"sin": own["cosin"]}, "cosin", (30,)),
    "sin bound to cosin, through tan": (lambda own: {"sin": own["cosin"]}, "tan", (30,)),
    "sin bound to tan": (lambda own: {"sin": own["tan"]}, "tan", (30,)),
    "sin bound to tan, through _tan_rad": (lambda own: {"sin": own["tan"]}, "_tan_rad", (0.5,)),
    "cosin bound to tan": (lambda own: {"cosin": own["tan"]}, "tan", (30,)),
    "_tan_rad bound to arctan": (lambda own: {"_tan_rad": own["arctan"]}, "arctan", (0.5,)),
    "sin bound to a Python function calling cosin":
        (lambda own: {"sin": _forwarding(own["cosin"])}, "cosin", (30,)),
    "arctan bound to a Python function inverting its argument":
        (lambda own: {"arctan": lambda x, steps: own["arctan"](1 / x, steps)}, "arctan", (2,)),
    "arctan of an argument that stays above 1": (lambda own: {}, "arctan", (Escalating(),)),
    "arctan2 of a quotient that stays above 1": (lambda own: {}, "arctan2", (Escalating(), 1)),
}


# The chains in which every call fills in arctan's default.
THROUGH_DEFAULTS = {"_tan_rad bound to arctan"}


def recursion_outcome(scenario, with_model=True):
    """What the scenario raises on the module and on the model (None when
    not with_model), and whether calls made after it still work."""
    bindings, name, args = RECURSIONS[scenario]
    result = {"model": None}
    sides = (("module", trig), ("model", new_model())) if with_model else (("module", trig),)
    for side, space in sides:
        own = ORIGINAL if space is trig else {n: space.__dict__[n] for n in FUNCTIONS}
        with restoring(space), rebound(space, **bindings(own)):
            result[side] = call_described(own[name], args)
    result["afterwards"] = [call_described(ORIGINAL["arctan2"], (1, -1)),
                            call_described(ORIGINAL["tan"], (30,))]
    return result


def _depth():
    """How many frames this thread can still open."""
    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n
    return down(0)


DEPTH_CALLS = [("sin", (30,)), ("cosin", (120,)), ("tan", (30,)), ("_tan_rad", (0.5,)),
               ("arctan", (4,)), ("arctan2", (1, -1)), ("arctan2", (Fraction(1), Fraction(-1)))]


def depth_outcomes(limit):
    """Each call of DEPTH_CALLS made at every depth up to and past the
    recursion limit, with the siblings as imported and with siblings that
    keep every call on the interpreter's generic operations: the outcomes
    that are neither the call's normal result nor RecursionError, and the
    frames available before and after."""
    before = _depth()
    saved = sys.getrecursionlimit()
    unexpected = []
    generic = {"constants": types.SimpleNamespace(pi=math.pi),
               "algebra": types.SimpleNamespace(sqrt=math.sqrt)}
    try:
        for names in ({}, generic):
            with restoring(trig), rebound(trig, **names):
                normal = {case: call_described(ORIGINAL[case[0]], case[1]) for case in DEPTH_CALLS}
                sys.setrecursionlimit(limit)
                try:
                    room = _depth()
                    for n in range(max(0, room - 40), room + 3):
                        for case in DEPTH_CALLS:
                            try:
                                got = describe(at_depth(n, ORIGINAL[case[0]], case[1]))
                            except RecursionError:
                                continue  # the frames on the way down ran out first
                            if got not in (normal[case], "raised RecursionError"):
                                unexpected.append(f"{case} at {n} frames below the limit "
                                                  f"({sorted(names)}): {got}")
                finally:
                    sys.setrecursionlimit(saved)
    finally:
        sys.setrecursionlimit(saved)
    return {"unexpected": unexpected, "frames before": before, "frames after": _depth()}


class RecursionTest(unittest.TestCase):
    """Chains of calls through rebound globals, or through arguments, that
    never end: RecursionError, as the model raises it, and not a crash."""

    def test_endless_chains(self):
        for scenario in RECURSIONS:
            with self.subTest(scenario):
                with_model = scenario not in THROUGH_DEFAULTS or stops_recursion_through_defaults()
                alone = in_new_interpreter(self, "test_recursion", "recursion_outcome", scenario, with_model)
                here = recursion_outcome(scenario, with_model)
                for result in (alone, here):
                    self.assertEqual(result["module"], "raised RecursionError", result)
                    self.assertEqual(result["afterwards"],
                                     ["float 2.356194490192345", "float 0.5773502691896258"])
                    if with_model:
                        self.assertEqual(result["module"], result["model"], result)
                if not with_model:
                    self.skipTest("the model's chain fills in a default at every call, a recursion "
                                  "that this interpreter never stops")

    def test_no_frames_are_lost(self):
        frames = _depth()
        for scenario in RECURSIONS:
            recursion_outcome(scenario, scenario not in THROUGH_DEFAULTS or stops_recursion_through_defaults())
        self.assertEqual(_depth(), frames)

    def test_calls_at_the_recursion_limit(self):
        for limit in (120, 1000):
            with self.subTest(limit=limit):
                alone = in_new_interpreter(self, "test_recursion", "depth_outcomes", limit)
                here = depth_outcomes(limit)
                for result in (alone, here):
                    self.assertEqual(result["unexpected"], [])
                    self.assertEqual(result["frames after"], result["frames before"])


# Thread stacks that some platforms and servers give their threads.
SMALL_STACKS = (128, 256, 512)  # KiB

_LADDER = """
import os, sys, threading
side, kib = {side!r}, {kib}
if side == "model":
    from oracle import new_model
    fn = new_model().sin
else:
    from geometry.trigonometry import sin as fn

def down(depth):
    if fn(30) != 0.5:
        raise AssertionError(depth)
    os.write(1, b"%d\\n" % depth)
    down(depth + 1)

def run():
    try:
        down(1)
    except RecursionError:
        os.write(1, b"end\\n")

threading.stack_size(kib * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


def deepest_call(side, kib):
    """The deepest Python depth at which sin(30) of `side` still returned
    its value in a thread with a stack of `kib` KiB, and how the thread
    ended: at the recursion limit, or with the interpreter (up to 3.10,
    Python frames use the C stack, and the recursion itself may overflow
    it)."""
    process = run_python(_LADDER.format(side=side, kib=kib))
    lines = process.stdout.split()
    depths = [int(line) for line in lines if line.isdigit()]
    return (depths[-1] if depths else 0), ("end" in lines or exit_status(process))


_CHAINS_AT_A_HIGH_LIMIT = """
import json, sys, threading
import geometry.trigonometry as trig
kib = {kib}
outcomes = {{}}

def chains():
    for name, target, call, args in (("sin", "cosin", "cosin", (30,)), ("sin", "tan", "tan", (30,)),
                                     ("_tan_rad", "arctan", "arctan", (0.5,))):
        saved = getattr(trig, name)
        setattr(trig, name, getattr(trig, target))
        try:
            getattr(trig, call)(*args)
            outcomes[f"{{name}} bound to {{target}}"] = "returned"
        except RecursionError as exc:
            outcomes[f"{{name}} bound to {{target}}"] = f"RecursionError: {{exc}}"
        finally:
            setattr(trig, name, saved)

sys.setrecursionlimit(10**6)
if kib:
    threading.stack_size(kib * 1024)
    thread = threading.Thread(target=chains)
    thread.start()
    thread.join()
else:
    chains()
print(json.dumps(outcomes))
"""


def _checked_call(kind, depth=0):
    """From one fixed depth: repr() of lists nested `depth` deep, one call
    of the interpreter's recursion check a level, or `kind` ("tan" or
    "cosin") through a sin rebound to it, one call of the module a level.
    The RecursionError it raised, or None."""
    if kind == "repr":
        nested = []
        for _ in range(depth - 1):
            nested = [nested]
        call = lambda: repr(nested)
    else:
        call = lambda: ORIGINAL[kind](30)
    try:
        call()
    except RecursionError as exc:
        return exc
    return None


def refused_depth():
    """In a thread whose stack holds far more than the interpreter's limit,
    how deep repr() goes, and how many frames of tan and of cosin a chain
    of each leaves in its RecursionError, all from the same depth."""
    got = {}

    def measure():
        low, high = 1, 2
        while _checked_call("repr", high) is None:
            low, high = high, high * 2
        while high - low > 1:
            middle = (low + high) // 2
            low, high = (middle, high) if _checked_call("repr", middle) is None else (low, middle)
        got["repr"] = low
        for kind in ("tan", "cosin"):
            with restoring(trig), rebound(trig, sin=ORIGINAL[kind]):
                exc = _checked_call(kind)
            got[kind] = sum(1 for name, _ in entries(exc.__traceback__) if name == kind)
    threading.stack_size(256 << 20)
    thread = threading.Thread(target=measure)
    thread.start()
    thread.join()
    return got


_UNLIMITED_CALLS = """
import json, threading
from fractions import Fraction
import geometry.trigonometry as trig
from support import describe

class Sub(float):
    pass

def calls():
    out = []
    for name, args in (("sin", (30.5,)), ("sin", (Fraction(30),)), ("cosin", (Fraction(60),)),
                       ("arctan", (Sub(0.5),)), ("arctan2", (1, -1)), ("_tan_rad", (Fraction(1, 2),))):
        try:
            out.append(describe(getattr(trig, name)(*args)))
        except Exception as exc:
            out.append(describe(exc))
    return out

got = {"main thread": calls()}
thread = threading.Thread(target=lambda: got.__setitem__("thread", calls()))
thread.start()
thread.join()
print(json.dumps(got))
"""


def _unlimited_stack():
    import resource
    resource.setrlimit(resource.RLIMIT_STACK, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class StackTest(unittest.TestCase):
    """The module's calls need the C stack only where they may descend into
    code that calls back; they never overflow it, and they work as deep in
    a thread's stack as the plain-Python code does."""

    def test_calls_under_an_unlimited_stack(self):
        # The C library then gives the main thread a stack of tens of
        # terabytes, which reaches down to the heap: where the process was
        # laid out decides its size, so several processes are tried.
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
        if hard != resource.RLIM_INFINITY:
            self.skipTest("the stack's hard limit is finite here")
        expected = reported(self, run_python(_UNLIMITED_CALLS), "calls under the usual stack limit")
        self.assertNotIn("raised RecursionError", expected["main thread"])
        for attempt in range(6):
            process = subprocess.run([sys.executable, "-c", _UNLIMITED_CALLS], cwd=HERE, capture_output=True,
                                     text=True, timeout=60, preexec_fn=_unlimited_stack)
            self.assertEqual(reported(self, process, "calls under an unlimited stack"), expected)

    def test_as_deep_as_the_model_in_small_thread_stacks(self):
        for kib in SMALL_STACKS:
            with self.subTest(kib=kib):
                model = deepest_call("model", kib)
                module = deepest_call("module", kib)
                self.assertGreater(model[0], 100, model)
                self.assertGreaterEqual(module[0], model[0], (module, model))

    @unittest.skipIf(sys.version_info >= (3, 14), "from 3.14 the C stack alone limits a chain of C calls")
    def test_a_chain_goes_as_deep_as_the_interpreter_lets_c_calls(self):
        # Each call of a chain counts as one checked call, as each level of
        # repr() does, and as the call of the built-in function repr itself
        # does: a chain is refused where repr() is, not a call before or
        # after. tan's chain is refused on entering a call; cosin's by the
        # interpreter, in a comparison, at the same depth.
        got = in_new_interpreter(self, "test_recursion", "refused_depth")
        self.assertEqual((got["tan"], got["cosin"]), (got["repr"] + 1, got["repr"] + 1), got)

    def test_endless_chains_at_a_high_recursion_limit(self):
        for kib in (0,) + SMALL_STACKS:
            with self.subTest(kib=kib or "main thread"):
                code = _CHAINS_AT_A_HIGH_LIMIT.format(kib=kib)
                outcomes = reported(self, run_python(code), f"chains with a stack of {kib} KiB")
                # The refusing check may be the interpreter's own, in an
                # operation of the chain: " in comparison" then follows.
                for text in outcomes.values():
                    self.assertTrue(text.startswith("RecursionError: maximum recursion depth exceeded"), outcomes)


# --- near a low limit, fast against generic ---------------------------------------

class RecursionLimit(Comparison):
    """Each function called at every depth up to past a low recursion limit:
    where the generic chain of nested calls and comparisons no longer fits,
    the fast path must give the same RecursionError."""

    CALLS = [
        ("sin", (30.0,)), ("sin", (30,)), ("sin", (10**30 + 30,)), ("cosin", (30.0,)), ("cosin", (-1e-20,)),
        ("cosin", (200,)), ("tan", (30.0,)), ("tan", (100,)), ("_tan_rad", (0.5,)), ("_tan_rad", (-2,)),
        ("arctan", (0.5,)), ("arctan", (2.0,)), ("arctan", (-3, 4)), ("arctan2", (1.0, 2.0)),
        ("arctan2", (2, -1)), ("arctan2", (1.0, 0.0)),
    ]
    ROOM = 60

    def outcomes(self, fn, args):
        got = []
        for k in range(self.ROOM + 10):
            try:
                result = at_depth(k, fn, args)
            except RecursionError as exc:
                result = exc
            got.append(record(result) if isinstance(result, BaseException) else result)
        return got

    def test_calls_near_the_limit(self):
        depth, frame = 0, sys._getframe()
        while frame is not None:
            depth, frame = depth + 1, frame.f_back
        limit = sys.getrecursionlimit()
        self.addCleanup(sys.setrecursionlimit, limit)
        low = depth + self.ROOM
        for name, args in self.CALLS:
            sys.setrecursionlimit(low)
            try:
                fast = self.outcomes(getattr(trig, name), args)
                generic = self.outcomes(getattr(self.generic, name), args)
            finally:
                sys.setrecursionlimit(limit)
            where = [f"{k} frames below a test {depth} frames deep, limit {low}" for k in range(len(fast))]
            self.tally(name, [args] * len(fast), fast, generic, where)
        self.verdict()


# --- a call refused at the limit -------------------------------------------------------

CALLS = {"sin": (30,), "cosin": (60,), "tan": (45,), "_tan_rad": (0.5,), "arctan": (0.5,),
         "arctan2": (1, -1)}


def _descend(n, fn, args):
    """Calls fn(*args) n frames further down; the RecursionError that the
    call raised there, or None. The deepest frame calls nothing else: any
    call there could be refused as well."""
    if n:
        return _descend(n - 1, fn, args)
    try:
        fn(*args)
    except RecursionError as exc:
        return exc
    return None


def _starts():
    pass


def _attempt(n, fn, args):
    # Probes and the call itself start at the same depth.
    try:
        return _descend(n, fn, args)
    except RecursionError:
        return "the way down was too deep already"


def refused(fn, args):
    """The names in the traceback of the RecursionError that a call of fn
    raises at the recursion limit, where a Python function is refused
    entry, as seen from the frame that made the call; "ran" when the call
    was not refused."""
    low, high = 0, sys.getrecursionlimit()
    while low < high:  # the fewest frames down at which a call is refused
        middle = (low + high) // 2
        if _attempt(middle, _starts, ()) is not None:
            high = middle
        else:
            low = middle + 1
    exc = _attempt(low, fn, args)
    if exc is None:
        return "ran"
    return [entry.name for entry in traceback.extract_tb(exc.__traceback__)]


class RefusedEntryTest(unittest.TestCase):

    @unittest.skipIf(sys.version_info >= (3, 12),
                     "from 3.12 the module's calls count against the C recursion limit, "
                     "which a chain of Python frames never reaches")
    def test_a_call_refused_at_the_recursion_limit_has_no_entry(self):
        for name, fn, twin in twins():
            with self.subTest(name):
                self.assertEqual(refused(fn, CALLS[name]), refused(twin, CALLS[name]))


if __name__ == "__main__":
    unittest.main()
