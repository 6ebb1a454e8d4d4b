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
import os
import sys
import threading
import traceback
import types
import unittest
from fractions import Fraction

import geometry.trigonometry as trig

from oracle import new_model
from support import FUNCTIONS, ORIGINAL
from support.children import exit_status, in_new_interpreter, reported, run_python, stops_recursion_through_defaults
from support.comparing import Comparison, twins
from support.namespaces import rebound, restoring
from support.objects import at_depth
from support.outcomes import described, record


# --- call chains that never end --------------------------------------------------

# Whether the suite runs under the sanitizers, whose frames are larger.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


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
            result[side] = described(lambda: own[name](*args), message=False)
    result["afterwards"] = [described(lambda: ORIGINAL["arctan2"](1, -1), message=False),
                            described(lambda: ORIGINAL["tan"](30), message=False)]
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
                normal = {case: described(lambda: ORIGINAL[case[0]](*case[1]), message=False)
                          for case in DEPTH_CALLS}
                sys.setrecursionlimit(limit)
                try:
                    room = _depth()
                    for n in range(max(0, room - 40), room + 3):
                        for case in DEPTH_CALLS:
                            try:
                                result = at_depth(n, ORIGINAL[case[0]], case[1])
                            except RecursionError:
                                continue  # the frames on the way down ran out first
                            got = described(lambda: result, message=False, caught=True)
                            if got not in (normal[case], "raised RecursionError"):
                                unexpected.append(f"{case} at {n} frames below the limit "
                                                  f"({sorted(names)}): {got}")
                finally:
                    sys.setrecursionlimit(saved)
    finally:
        sys.setrecursionlimit(saved)
    return {"unexpected": unexpected, "frames before": before, "frames after": _depth()}


class Reentrant:
    """A number whose `%` and `/` call the module function `name` of the
    space again with itself, so that the chain never ends; `levels` counts
    its calls."""

    def __init__(self, space, name):
        self.space, self.name, self.levels = space, name, 0

    def _again(self, other):
        self.levels += 1
        return getattr(self.space, self.name)(self)

    __mod__ = __rtruediv__ = _again

    def __gt__(self, other):
        return True

    __ge__ = __gt__

    def __lt__(self, other):
        return False


def reentrant_depths(side, limit):
    """How many levels chains through a number type's Python method reach on
    `side` ("module" or "model") at a recursion limit of `limit`, and how
    they end: `%` calling sin and cosin again, `/` calling arctan again (the
    number is greater than 1, so arctan inverts it at every level)."""
    space = trig if side == "module" else new_model()
    sys.setrecursionlimit(limit)
    got = {}
    for name in ("sin", "cosin", "arctan"):
        number = Reentrant(space, name)
        fn = getattr(space, name)
        ended = described(lambda: fn(number), message=False)
        got[name] = [number.levels, ended]
    return got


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

    def test_chains_through_a_python_method_go_as_deep_as_the_python_code(self):
        # The module's calls count as the Python functions of the model do:
        # where the limit stops a chain, both stop at the same level. At a
        # limit past what the stack holds, the module stops before the
        # stack overflows, at no less than half the model's depth (the
        # model's own recursion may crash the interpreter there).
        for limit in (1000, 3000, 10**6):
            with self.subTest(limit=limit):
                module = in_new_interpreter(self, "test_recursion", "reentrant_depths", "module", limit)
                process = run_python(f"import json, test_recursion as t\n"
                                     f"print(json.dumps(t.reentrant_depths('model', {limit})))")
                for name, (levels, ended) in module.items():
                    self.assertEqual(ended, "raised RecursionError", name)
                if process.returncode != 0:
                    self.assertGreater(limit, 3000, exit_status(process))
                    continue
                model = reported(self, process, "the model's chains")
                for name in module:
                    if limit <= 3000:
                        self.assertEqual(module[name], model[name], name)
                    elif not SANITIZED:  # whose frames are several times larger
                        self.assertGreaterEqual(module[name][0], model[name][0] // 2, (name, module, model))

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
import json, sys, threading, types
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
    # A foreign sqrt, a Python function, that calls cosin again.
    saved = trig.algebra
    trig.algebra = types.SimpleNamespace(sqrt=lambda v: trig.cosin(30))
    try:
        trig.cosin(30)
        outcomes["algebra.sqrt calling cosin"] = "returned"
    except RecursionError as exc:
        outcomes["algebra.sqrt calling cosin"] = f"RecursionError: {{exc}}"
    finally:
        trig.algebra = saved

sys.setrecursionlimit(10**6)
if kib:
    try:
        threading.stack_size(kib * 1024)
    except ValueError:  # smaller than this build's threads may have
        print(json.dumps(None))
        sys.exit()
    thread = threading.Thread(target=chains)
    thread.start()
    thread.join()
else:
    chains()
print(json.dumps(outcomes))
"""


_UNLIMITED_CALLS = """
import json, threading
from fractions import Fraction
import geometry.trigonometry as trig
from support.outcomes import described

class Sub(float):
    pass

def calls():
    out = []
    for name, args in (("sin", (30.5,)), ("sin", (Fraction(30),)), ("cosin", (Fraction(60),)),
                       ("arctan", (Sub(0.5),)), ("arctan2", (1, -1)), ("_tan_rad", (Fraction(1, 2),))):
        out.append(described(lambda: getattr(trig, name)(*args), message=False))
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


# Chains that never end, in the main thread, under no recursion limit to
# speak of: only the stack can stop them.
_UNBOUNDED_CHAINS = """
import json, sys
import geometry.trigonometry as trig
sys.setrecursionlimit(10**9)
outcomes = {}
cosin, tan_rad = trig.cosin, trig._tan_rad
for label, bindings, call in (("sin bound to cosin", {"sin": cosin}, lambda: cosin(30)),
                              ("sin bound to a Python function calling cosin", {"sin": lambda a: cosin(a)},
                               lambda: cosin(30)),
                              ("_tan_rad bound to arctan", {"_tan_rad": trig.arctan}, lambda: trig.arctan(0.5))):
    saved = {name: getattr(trig, name) for name in bindings}
    vars(trig).update(bindings)
    try:
        call()
        outcomes[label] = "returned"
    except RecursionError:
        outcomes[label] = "RecursionError"
    finally:
        vars(trig).update(saved)
print(json.dumps(outcomes))
"""

# What the chains' stacks may take: the address space they are given.
_ADDRESS_SPACE = 1 << 30


def _unlimited_stack_in_capped_memory():
    import resource
    _unlimited_stack()
    resource.setrlimit(resource.RLIMIT_AS, (_ADDRESS_SPACE, _ADDRESS_SPACE))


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
            process = run_python(_UNLIMITED_CALLS, preexec_fn=_unlimited_stack)
            self.assertEqual(reported(self, process, "calls under an unlimited stack"), expected)

    # The sanitizers' runtime needs far more address space than the cap.
    @unittest.skipIf(SANITIZED, "the sanitizers' runtime does not run in a capped address space")
    def test_endless_chains_under_an_unlimited_stack_and_recursion_limit(self):
        # The stack the C library reports is then the whole gap below it:
        # the module counts only on what memory can back, and the chains end
        # in RecursionError, never in a crash.
        import resource
        if resource.getrlimit(resource.RLIMIT_STACK)[1] != resource.RLIM_INFINITY:
            self.skipTest("the stack's hard limit is finite here")
        process = run_python(_UNBOUNDED_CHAINS, preexec_fn=_unlimited_stack_in_capped_memory)
        outcomes = reported(self, process, "endless chains under an unlimited stack")
        self.assertEqual(set(outcomes.values()), {"RecursionError"}, outcomes)

    def test_as_deep_as_the_model_in_small_thread_stacks(self):
        for kib in SMALL_STACKS:
            with self.subTest(kib=kib):
                model = deepest_call("model", kib)
                module = deepest_call("module", kib)
                self.assertGreater(model[0], 100, model)
                self.assertGreaterEqual(module[0], model[0], (module, model))

    def test_endless_chains_at_a_high_recursion_limit(self):
        for kib in (0, 64) + SMALL_STACKS + (1024,):
            with self.subTest(kib=kib or "main thread"):
                code = _CHAINS_AT_A_HIGH_LIMIT.format(kib=kib)
                outcomes = reported(self, run_python(code), f"chains with a stack of {kib} KiB")
                if outcomes is None:
                    self.skipTest(f"this build's threads take no stack of {kib} KiB")
                for text in outcomes.values():
                    if sys.version_info >= (3, 14):
                        # The module refuses before the interpreter's own
                        # check of the stack ("Stack overflow") can.
                        self.assertEqual(text, "RecursionError: maximum recursion depth exceeded", outcomes)
                    else:
                        # The refusing check may be the interpreter's own C
                        # recursion limit, in a comparison of the chain.
                        self.assertTrue(text.startswith("RecursionError: maximum recursion depth exceeded"),
                                        outcomes)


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


class Found(Exception):
    """Carries what the innermost comparison found out, straight back up."""


class Inner:
    """The innermost item of nested lists, whose comparison makes fn(*args):
    deep in a chain of C calls that the interpreter checks (each level of a
    list comparison is one; unlike repr(), whose every level searches the
    levels above it, a level costs the same at any depth)."""

    def __init__(self, fn, args):
        self.fn, self.args = fn, args

    def __eq__(self, other):
        # Called from this frame, and not from described() below it: the
        # level at which the call is refused is what is measured.
        try:
            value = self.fn(*self.args)
        except RecursionError as exc:
            found = f"raised RecursionError: {exc}"
        else:
            found = described(lambda: value, message=False)
        raise Found(found)

    __hash__ = None


def nested_comparison(fn, args, depth):
    """What fn(*args) does as the innermost item of lists nested `depth`
    deep, compared with lists as deep, or the RecursionError of the
    comparison itself."""
    nested, other = Inner(fn, args), 0
    for _ in range(depth):
        nested, other = [nested], [other]
    try:
        return f"compared: {nested == other}"
    except Found as found:
        return found.args[0]
    except RecursionError as exc:
        return f"the comparison raised RecursionError: {exc}"


class CheckedCalls(Comparison):
    """Deep in a chain of C calls that the interpreter checks, a call is
    refused where the generic chain is refused: at the C recursion limit of
    3.12 and 3.13, which the module's own calls do not count, to the level.
    From 3.14 the interpreter measures the C stack instead, and where a call
    is refused depends on the size of the frames of the build that makes
    it: the two builds' refusals lie within a kibibyte of stack of each
    other (a level of the module's own calls is four), and on either side
    of them the calls give the same."""

    CALLS = [("sin", (30.0,)), ("sin", (30,)), ("cosin", (30.0,)), ("tan", (30.0,)), ("_tan_rad", (0.5,)),
             ("arctan", (0.5,)), ("arctan", (2.0,)), ("arctan2", (1.0, 2.0)), ("arctan2", (1, -1))]
    # Larger than the C recursion limits of 3.12 and 3.13 need; from 3.14
    # the limit itself, small enough that the chains stay short.
    STACK = (16 << 20) if sys.version_info < (3, 14) else (512 << 10)

    def refused_from(self, fn, args):
        """The least depth at which the call in nested_comparison no longer
        gives its value."""
        normal = described(lambda: fn(*args), message=False)
        low, high = 1, 2
        while nested_comparison(fn, args, high) == normal:
            low, high = high, high * 2
        while high - low > 1:
            middle = (low + high) // 2
            low, high = (middle, high) if nested_comparison(fn, args, middle) == normal else (low, middle)
        return high

    # The sanitizers' allocator makes each of the chains' lists slow (there
    # are millions of them), and their larger frames move where calls are
    # refused: this is for the builds that users get.
    @unittest.skipIf(SANITIZED, "a chain of C calls is measured on the release build")
    def test_calls_deep_in_a_chain_of_checked_c_calls(self):
        got, refused = {}, {}

        def measure():
            for name, args in self.CALLS:
                starts = [self.refused_from(getattr(space, name), args) for space in (trig, self.generic)]
                refused[name, args] = starts
                for depth in range(min(starts) - 4, max(starts) + 4):
                    got[name, args, depth] = [nested_comparison(getattr(space, name), args, depth)
                                              for space in (trig, self.generic)]
        threading.stack_size(self.STACK)
        try:
            thread = threading.Thread(target=measure)
            thread.start()
            thread.join()
        finally:
            threading.stack_size(0)
        self.assertTrue(got)
        measured = sys.version_info >= (3, 14)
        for (name, args), (fast, generic) in refused.items():
            # The levels of comparison that a kibibyte of stack holds.
            slack = -(-1024 * generic // self.STACK) if measured else 0
            self.compared += 1
            # Never deeper than the generic chain: where it is refused, the
            # chain that the fast path stands in for would have been.
            if not 0 <= generic - fast <= slack:
                self.disagree(f"{name}{args} refused under {fast} levels of comparison, the generic chain "
                              f"under {generic} (no later, and at most {slack} before)")
            for depth in range(min(fast, generic) - 4, max(fast, generic) + 4):
                outcomes = got[name, args, depth]
                if min(fast, generic) <= depth < max(fast, generic):
                    continue
                self.compared += 1
                if outcomes[0] != outcomes[1]:
                    self.disagree(f"{name}{args} under {depth} levels of comparison:\n"
                                  f"    fast    {outcomes[0]}\n    generic {outcomes[1]}")
        self.verdict()


class ForeignRoom(Comparison):
    """A foreign sqrt runs as deep as the generic chain would call it: on the
    fast path, and after the fast path has handed its steps over."""

    class Odd(float):
        """A root whose quotients are its own: the tangent made of it is no
        float, and the fast path hands the steps after it over."""

        def __rtruediv__(self, other):
            return ForeignRoom.Odd(float(other) / float(self))

    def rooms(self, space, name, args, handing_over_at):
        """The frames left to each call of a foreign sqrt during the call;
        its call number `handing_over_at` gives an Odd root."""
        rooms = []

        def sqrt(v):
            rooms.append(_depth())
            return self.Odd(math.sqrt(v)) if len(rooms) == handing_over_at else math.sqrt(v)
        with restoring(space), rebound(space, algebra=types.SimpleNamespace(sqrt=sqrt)):
            result = at_depth(0, getattr(space, name), args)
            ended = described(lambda: result, message=False, caught=True)
        return ended, rooms

    def test_a_foreign_sqrt_sees_the_room_of_the_generic_chain(self):
        for name, args in (("arctan", (0.5, 4)), ("arctan", (3, 4)), ("arctan2", (1, -1)), ("tan", (30,)),
                           ("_tan_rad", (0.5,))):
            for at in (0, 1, 2, 5):
                fast, generic = (self.rooms(space, name, args, at) for space in (trig, self.generic))
                self.compared += 1
                if fast != generic:
                    self.disagree(f"{name}{args}, an Odd root from sqrt call {at}:\n"
                                  f"    fast    {fast}\n    generic {generic}")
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

    # 3.15 lets a Python function called through the call protocol (as
    # fn(*args) calls it) run at a depth where a frame that the interpreter
    # pushes itself is refused, and a function that calls nothing further
    # then runs at every depth the way down reaches: there is no depth at
    # which to compare a refused entry.
    @unittest.skipIf(sys.version_info >= (3, 15), "3.15 refuses no call-protocol entry that the way down reaches")
    def test_a_call_refused_at_the_recursion_limit_has_no_entry(self):
        for name, fn, twin in twins():
            with self.subTest(name):
                self.assertEqual(refused(fn, CALLS[name]), refused(twin, CALLS[name]))


if __name__ == "__main__":
    unittest.main()
