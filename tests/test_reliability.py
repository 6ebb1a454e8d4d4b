"""Nothing a Python caller can do may crash the module, leak memory or
references, or make it use a binding that is no longer there: repeated
calls on every path, call chains that never end, hostile arguments and
siblings, namespace changes in the middle of a call, and threads that
rebind the namespace while others call.

Scenarios that could take the interpreter down run in a new interpreter
first (a crash then shows as its exit status) and only then in this one.
"""

import collections
import gc
import math
import operator
import sys
import threading
import tracemalloc
import types
import unittest
from decimal import Decimal
from fractions import Fraction

import geometry.trigonometry as trig

from oracle import DELETE, Num, entries, new_model, rebound
from support import (FUNCTIONS, ORIGINAL, Disagreements, Name, Refused, at_depth,
                     call_described, describe, exit_status, module_with, outcome, refuse, reported,
                     restoring, run_python, stops_recursion_through_defaults)

NAN = math.nan
INF = math.inf


def in_new_interpreter(test, function, *args):
    """Calls function(*args) of this module in a new interpreter; returns what
    it returned (through JSON)."""
    code = (f"import json, test_reliability as t\n"
            f"print(json.dumps(t.{function}(*{args!r})))\n")
    return reported(test, run_python(code), f"{function}{args!r}")


# --- objects that the tests hand to the module ---------------------------------

class Truthless:
    def __bool__(self):
        raise Refused("no truth value")

    def __repr__(self):
        return "Truthless()"


def half(angle):
    return 0.5


# A sibling module that a fast path may use as it is (an exact module with
# an exact float pi), with another pi.
THREE = module_with("three", pi=3.0)


def _plain(value):
    return value.value if isinstance(value, Tame) else value


class Tame:
    """A number that wraps an int or a float and keeps every arithmetic
    result wrapped in its own class, so that an operation that a subclass
    overrides is met wherever the algorithms use the value or anything made
    from it. `space` is the namespace that a mutating subclass changes."""

    __slots__ = ("value", "space")
    __hash__ = None

    def __init__(self, value, space=None):
        self.value = value
        self.space = space

    def _wrap(self, result):
        if isinstance(result, (int, float)) and not isinstance(result, bool):
            return type(self)(result, self.space)
        return result

    def __repr__(self):
        return f"{type(self).__name__}({self.value!r})"

    def __bool__(self):
        return bool(self.value)

    def __float__(self):
        return float(self.value)

    def __index__(self):
        return operator.index(self.value)

    def __pow__(self, other, modulo=None):
        return self._wrap(pow(self.value, _plain(other)))

    def __rpow__(self, other):
        return self._wrap(pow(_plain(other), self.value))


def _tame_binary(op):
    return lambda self, other: self._wrap(op(self.value, _plain(other)))


def _tame_reflected(op):
    return lambda self, other: self._wrap(op(_plain(other), self.value))


for _name in ("add", "sub", "mul", "truediv", "mod"):
    _op = getattr(operator, _name)
    setattr(Tame, f"__{_name}__", _tame_binary(_op))
    setattr(Tame, f"__r{_name}__", _tame_reflected(_op))
    setattr(Tame, f"__i{_name}__", _tame_binary(_op))
for _name in ("lt", "le", "eq", "ne", "gt", "ge"):
    setattr(Tame, f"__{_name}__", (lambda op: lambda self, other: op(self.value, _plain(other)))(
        getattr(operator, _name)))
for _name, _op in (("neg", operator.neg), ("pos", operator.pos), ("abs", abs)):
    setattr(Tame, f"__{_name}__", (lambda op: lambda self: self._wrap(op(self.value)))(_op))

# Every special method that the algorithms can reach on an argument or on
# what is made from it.
HOSTILE_OPS = ("__mod__", "__rmod__", "__ge__", "__gt__", "__le__", "__lt__", "__eq__",
               "__sub__", "__rsub__", "__isub__", "__add__", "__radd__", "__iadd__",
               "__mul__", "__rmul__", "__imul__", "__truediv__", "__rtruediv__",
               "__pow__", "__neg__", "__abs__", "__float__", "__index__", "__bool__")

# How an overridden operation misbehaves.
BEHAVIOURS = {
    "raises": lambda original: lambda self, *args: _raise(Refused("refused")),
    "returns NotImplemented": lambda original: lambda self, *args: NotImplemented,
    "returns a value without truth": lambda original: lambda self, *args: Truthless(),
    # Another number, which every loop of the algorithms ends on.
    "returns the float 0.0": lambda original: lambda self, *args: 0.0,
}


def _raise(exc):
    raise exc


# Namespace changes that an operation makes in the middle of a call, to the
# namespace of the side (module or model) that its object belongs to.
MUTATIONS = {
    "drops constants": lambda ns: ns.pop("constants", None),
    "binds constants to a module with pi 3.0": lambda ns: ns.__setitem__("constants", THREE),
    "drops sin": lambda ns: ns.pop("sin", None),
    "binds sin to a function giving 0.5": lambda ns: ns.__setitem__("sin", half),
    "drops cosin": lambda ns: ns.pop("cosin", None),
    "drops _tan_rad": lambda ns: ns.pop("_tan_rad", None),
    "binds algebra to an object without sqrt": lambda ns: ns.__setitem__(
        "algebra", types.SimpleNamespace()),
    "binds arctan to a function giving its argument": lambda ns: ns.__setitem__(
        "arctan", lambda x, *rest: x),
}


def _mutating(change):
    def behaviour(original):
        def method(self, *args):
            change(self.space.__dict__)
            return original(self, *args)
        return method
    return behaviour


_classes = {}


def hostile_class(base, op, behaviour):
    """A subclass of base (Tame, float or int) whose `op` misbehaves as
    named (a key of BEHAVIOURS or MUTATIONS); None when base lacks op."""
    key = (base, op, behaviour)
    if key not in _classes:
        original = getattr(base, op, None)
        if original is None:
            _classes[key] = None
        else:
            make = BEHAVIOURS.get(behaviour) or _mutating(MUTATIONS[behaviour])
            label = f"{base.__name__.title()}{op.strip('_').title()}"
            attrs = {op: make(original)}
            if base is Tame:
                attrs["__slots__"] = ()
            else:
                attrs["__repr__"] = lambda self: f"{type(self).__name__}({base.__repr__(self)})"
            _classes[key] = type(label, (base,), attrs)
    return _classes[key]


def hostile(cls, value, space):
    """An instance of a class that hostile_class made, bound to space."""
    if issubclass(cls, Tame):
        return cls(value, space)
    obj = cls(value)
    obj.space = space
    return obj


# Calls that put a hostile object in each argument position. The values
# are (for Tame and float subclasses, for int subclasses).
HOSTILE_CALLS = [
    ("sin", 0, (30.0,), (30,)),
    ("cosin", 0, (-120.0,), (-120,)),
    ("tan", 0, (200.0,), (200,)),
    ("_tan_rad", 0, (0.5,), (2,)),
    ("arctan", 0, (0.5, 2), (1, 2)),
    ("arctan", 0, (-4.0, 2), (-4, 2)),
    ("arctan", 1, (0.5, 2), (0.5, 2)),
    ("arctan2", 0, (1.0, 2.0), (1, 2)),
    ("arctan2", 1, (-1.0, -2.0), (-1, -2)),
    ("arctan2", 1, (1.0, 0.0), (1, 0)),
]


# --- 1. memory and references ---------------------------------------------------

def _proxy(value):
    # A logging number whose log keeps nothing.
    return Num(value, collections.deque(maxlen=0))


# (label, function, args, keywords, rebinding of module globals, what it raises)
LEAK_CASES = [
    ("int angle", "sin", (30,), {}, {}, None),
    ("float angle", "sin", (200.5,), {}, {}, None),
    ("angle of 301 digits", "sin", (10**300 + 30,), {}, {}, None),
    ("negative angle of 301 digits", "cosin", (-(10**300) - 60,), {}, {}, None),
    ("float angle", "cosin", (120.0,), {}, {}, None),
    ("int angle", "cosin", (120,), {}, {}, None),
    ("int angle", "tan", (45,), {}, {}, None),
    ("angle of 401 digits", "tan", (10**400,), {}, {}, None),
    ("int", "_tan_rad", (2,), {}, {}, None),
    ("int of 301 digits", "_tan_rad", (10**300,), {}, {}, None),
    ("float", "arctan", (0.5,), {}, {}, None),
    ("float with steps", "arctan", (0.5, 3), {}, {}, None),
    ("reduced int with two steps", "arctan", (-5, 2), {}, {}, None),
    ("reduced int with steps", "arctan", (-5, 3), {}, {}, None),
    ("int of 401 digits", "arctan", (10**400,), {}, {}, None),
    ("second quadrant", "arctan2", (1, -1), {}, {}, None),
    ("third quadrant", "arctan2", (-1.0, -1.0), {}, {}, None),
    ("third quadrant, ints", "arctan2", (-1, -1), {}, {}, None),
    ("y-axis", "arctan2", (1, 0), {}, {}, None),
    ("origin", "arctan2", (0.0, -0.0), {}, {}, None),
    ("x of 401 digits", "arctan2", (1, 10**400), {}, {}, None),
    ("Fraction", "sin", (Fraction(1, 3),), {}, {}, None),
    ("Fraction", "cosin", (Fraction(-361, 2),), {}, {}, None),
    ("Fraction", "tan", (Fraction(45),), {}, {}, None),
    ("Fraction", "_tan_rad", (Fraction(1, 2),), {}, {}, None),
    ("Fraction beyond 1", "arctan", (Fraction(3, 2), 2), {}, {}, None),
    ("Fractions", "arctan2", (Fraction(-1, 2), Fraction(-1, 3)), {}, {}, None),
    ("proxy", "sin", (_proxy(30.0),), {}, {}, None),
    ("proxy", "cosin", (_proxy(180),), {}, {}, None),
    ("proxy", "tan", (_proxy(-360),), {}, {}, None),
    ("proxy", "_tan_rad", (_proxy(0.5),), {}, {}, None),
    ("proxies for x and iter", "arctan", (_proxy(3), _proxy(2)), {}, {}, None),
    ("proxies", "arctan2", (_proxy(-1), _proxy(0)), {}, {}, None),
    ("keyword", "sin", (), {"angle": 30}, {}, None),
    ("keywords", "arctan", (), {"iter": 3, "x": 0.5}, {}, None),
    ("keywords", "arctan2", (), {"x": -1, "y": 1}, {}, None),
    ("keyword of a str subtype", "cosin", (), {Name("angle"): 30}, {}, None),
    ("no argument", "sin", (), {}, {}, TypeError),
    ("two arguments", "cosin", (1, 2), {}, {}, TypeError),
    ("count before keywords", "tan", (1, 2), {"angle": 3}, {}, TypeError),
    ("multiple values", "_tan_rad", (1,), {"rad": 2}, {}, TypeError),
    ("unexpected keyword", "arctan", (1,), {"deg": 2}, {}, TypeError),
    ("unexpected keyword of a str subtype", "sin", (), {Name("deg"): 1}, {}, TypeError),
    ("too few", "arctan", (), {"iter": 5}, {}, TypeError),
    ("too many", "arctan", (1, 2, 3), {}, {}, TypeError),
    ("missing y", "arctan2", (), {"x": 1}, {}, TypeError),
    ("keyword that is no string", "arctan2", (1,), {1: 2}, {}, TypeError),
    ("str argument", "_tan_rad", ("1",), {}, {}, TypeError),
    ("int too large for a double", "_tan_rad", (10**400,), {}, {}, OverflowError),
    ("None", "sin", (None,), {}, {}, TypeError),
    ("formatting str", "sin", ("%s",), {}, {}, TypeError),
    ("Decimal", "sin", (Decimal("30"),), {}, {}, TypeError),
    ("negative Decimal", "cosin", (Decimal("-30"),), {}, {}, UnboundLocalError),
    ("NaN", "cosin", (NAN,), {}, {}, UnboundLocalError),
    ("infinity", "tan", (INF,), {}, {}, UnboundLocalError),
    ("NaN", "arctan", (NAN,), {}, {}, UnboundLocalError),
    ("NaN with steps", "arctan", (NAN, 2), {}, {}, UnboundLocalError),
    ("Decimal", "arctan", (Decimal("0.5"), 1), {}, {}, TypeError),
    ("NaN y", "arctan2", (NAN, 1), {}, {}, UnboundLocalError),
    ("None y, x below 0", "arctan2", (None, -1), {}, {}, TypeError),
    ("90 degrees", "tan", (90,), {}, {}, ZeroDivisionError),
    ("quotient beyond doubles", "arctan2", (10**400, 1), {}, {}, OverflowError),
    ("float iter in the nested call", "arctan", (5, 2.0), {}, {}, TypeError),
    ("sin deleted", "tan", (45,), {}, {"sin": DELETE}, NameError),
    ("_tan_rad deleted", "arctan", (0.5, 2), {}, {"_tan_rad": DELETE}, NameError),
    ("constants deleted", "arctan2", (1, -1), {}, {"constants": DELETE}, NameError),
    ("constants without pi", "sin", (30,), {}, {"constants": types.SimpleNamespace()},
     AttributeError),
    ("algebra without sqrt", "cosin", (30,), {}, {"algebra": types.SimpleNamespace()},
     AttributeError),
    ("sqrt raising", "tan", (30,), {},
     {"algebra": types.SimpleNamespace(sqrt=refuse)}, Refused),
    ("cosin giving 2", "tan", (30,), {}, {"cosin": lambda angle: 2}, None),
    ("siblings that are no modules", "arctan2", (-1, -1), {},
     {"constants": types.SimpleNamespace(pi=math.pi),
      "algebra": types.SimpleNamespace(sqrt=math.sqrt)}, None),
]

WARM_UP = 1100
REPEAT = 2000
# The warm-up runs the Python code that a call reaches more often than the
# 1024 runs after which the interpreter gives a code object its inline
# caches, so that none is made while blocks are counted. BLOCK_SLACK is what
# the interpreter's other caches may still take; a leak on a path shows as
# one block or more per call.
BLOCK_SLACK = 10


def _repeat(call, times):
    for _ in range(times):
        call()


def _measure(call, objects):
    """Calls call WARM_UP times, then REPEAT times more: the growth of the
    allocated blocks and of the reference count of each object over the
    second run. The counts are kept as large ints, so that keeping them
    adds no reference to the small ints that may be among the objects."""
    _repeat(call, WARM_UP)
    gc.collect()
    before = [sys.getrefcount(obj) + _OFFSET for obj in objects]
    blocks_before = sys.getallocatedblocks() + _OFFSET
    _repeat(call, REPEAT)
    gc.collect()
    # One block more: blocks_before itself.
    blocks_after = sys.getallocatedblocks() + _OFFSET - 1
    after = [sys.getrefcount(obj) + _OFFSET for obj in objects]
    return blocks_after - blocks_before, [a - b for a, b in zip(after, before)]


_OFFSET = 10**20


class LeakTest(unittest.TestCase):
    """Every path, repeated after a warm-up: the interpreter's allocated
    blocks must not grow, and no object that a call touches may gain or
    lose a reference."""

    def touched(self, args, keywords):
        objects = {f"the function {name}": ORIGINAL[name] for name in FUNCTIONS}
        objects["the module's namespace"] = vars(trig)
        objects["the defaults of arctan"] = trig.arctan.__defaults__
        for name in ("constants", "algebra", "sin", "cosin", "_tan_rad", "arctan"):
            if name in vars(trig):
                objects[f"the binding of {name}"] = vars(trig)[name]
        for sibling, attribute in (("constants", "pi"), ("algebra", "sqrt")):
            holder = vars(trig).get(sibling)
            if hasattr(holder, attribute):
                objects[f"{sibling}.{attribute}"] = getattr(holder, attribute)
        for i, arg in enumerate(args):
            objects[f"argument {i}"] = arg
        for key, value in keywords.items():
            objects[f"keyword {key!r}"] = key
            objects[f"value of keyword {key!r}"] = value
        for value in (None, True, False, 0, 1, 2, 20, -1, 90, 180):
            objects[f"the shared {value!r}"] = value
        return objects

    def test_no_path_leaks(self):
        problems = []
        for label, name, args, keywords, names, raises in LEAK_CASES:
            fn = ORIGINAL[name]
            expected = raises or ()

            def call():
                try:
                    fn(*args, **keywords)
                except expected:
                    pass

            with self.subTest(f"{name}: {label}"), restoring(trig), rebound(trig, **names):
                # The path is the one named: the call returns, or raises that.
                try:
                    fn(*args, **keywords)
                except Exception as exc:
                    self.assertIsNotNone(raises, f"{name}: {label} raised {exc!r}")
                    self.assertIsInstance(exc, raises)
                    del exc
                else:
                    self.assertIsNone(raises, f"{name}: {label} returned")
                objects = self.touched(args, keywords)
                growth, counts = _measure(call, list(objects.values()))
                changed = {what: change for what, change in zip(objects, counts) if change}
                if growth > BLOCK_SLACK or changed:
                    problems.append(f"{name}: {label}: {growth} more blocks after {REPEAT} calls; "
                                    f"references changed: {changed}")
        if problems:
            self.fail("\n".join(problems))

    def test_traced_memory_does_not_grow(self):
        # What the blocks miss: a block that grows. Every path, also under
        # siblings and names that make it fail, over repeated rounds.
        def fail(v):
            raise ValueError(v)

        settings = [{}, {"algebra": types.SimpleNamespace(sqrt=fail)},
                    {"constants": types.SimpleNamespace()}, {"cosin": DELETE}]

        def rounds(n):
            for _ in range(n):
                for extra in settings:
                    for _, name, args, keywords, names, _ in LEAK_CASES:
                        with rebound(trig, **names), rebound(trig, **extra):
                            try:
                                ORIGINAL[name](*args, **keywords)
                            except Exception:
                                pass

        def traced_after(n):
            rounds(n)
            gc.collect()
            return tracemalloc.get_traced_memory()[0]

        with restoring(trig):
            rounds(2)
            tracemalloc.start()
            try:
                # Growth from the first rounds (the namespace dict and the
                # interpreter's caches settling after the rebindings, more of
                # them after other tests) is not counted; 40 more rounds must
                # add nothing.
                settled = traced_after(20)
                growth = traced_after(40) - settled
            finally:
                tracemalloc.stop()
        self.assertLess(growth, 500, "bytes kept by 40 rounds of calls")


# --- 2. call chains that never end --------------------------------------------------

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
                alone = in_new_interpreter(self, "recursion_outcome", scenario, with_model)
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
                alone = in_new_interpreter(self, "depth_outcomes", limit)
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


class StackTest(unittest.TestCase):
    """The module's calls need the C stack only where they may descend into
    code that calls back; they never overflow it, and they work as deep in
    a thread's stack as the plain-Python code does."""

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
        got = in_new_interpreter(self, "refused_depth")
        self.assertEqual((got["tan"], got["cosin"]), (got["repr"] + 1, got["repr"] + 1), got)

    def test_endless_chains_at_a_high_recursion_limit(self):
        for kib in (0,) + SMALL_STACKS:
            with self.subTest(kib=kib or "main thread"):
                code = _CHAINS_AT_A_HIGH_LIMIT.format(kib=kib)
                outcomes = reported(self, run_python(code), f"chains with a stack of {kib} KiB")
                # The refusing check may be the interpreter's own, in an
                # operation of the chain: " in comparison" then follows.
                for outcome in outcomes.values():
                    self.assertTrue(outcome.startswith("RecursionError: maximum recursion depth exceeded"), outcomes)


# --- 3. hostile objects -------------------------------------------------------------

class Differential(Disagreements):

    SHOWN = 10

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


def _hostile_cases(bases, ops, behaviours):
    cases = []
    for base in bases:
        for op in ops:
            for behaviour in behaviours:
                cls = hostile_class(base, op, behaviour)
                if cls is None:
                    continue
                for name, position, real, integral in HOSTILE_CALLS:
                    values = integral if base is int else real

                    def make(space, cls=cls, name=name, position=position, values=values):
                        args = list(values)
                        args[position] = hostile(cls, args[position], space)
                        return name, tuple(args), {}
                    cases.append((f"{name}{values}, argument {position} a {cls.__name__} "
                                  f"whose {op} {behaviour}", make))
    return cases


class PiProperty:
    """A `constants` whose pi is computed at every read by `read(n)`, n
    counting the reads of this object."""

    def __init__(self, read):
        self.read = read
        self.reads = 0

    @property
    def pi(self):
        self.reads += 1
        return self.read(self.reads)


PI_READS = {
    "raises": lambda n: _raise(Refused("no pi")),
    "raises AttributeError": lambda n: _raise(AttributeError("pi withheld")),
    "changes type at every read": lambda n: (
        math.pi, Fraction(355, 113), 3, Decimal("3.14159"), Tame(math.pi), "pi")[n % 6],
    "is a float only at the first read": lambda n: math.pi if n == 1 else Fraction(22, 7),
    "has no truth": lambda n: Truthless(),
}

PLAIN_CALLS = [("sin", (30,)), ("sin", (-100.0,)), ("cosin", (60,)), ("cosin", (200.0,)),
               ("tan", (45,)), ("_tan_rad", (0.5,)), ("arctan", (2, 3)), ("arctan", (-0.5, 2)),
               ("arctan2", (1, -1)), ("arctan2", (-1, -1.0)), ("arctan2", (1, 0)),
               ("arctan2", (-1, 0))]


class HostileObjectTest(Differential):
    """Arguments, siblings and namespaces that misbehave: every call gives
    the model's outcome record, traceback entries included."""

    def test_operations_that_fail(self):
        self.assertSameAsModel(_hostile_cases((Tame, float, int), HOSTILE_OPS, BEHAVIOURS))

    def test_operations_that_change_the_namespace(self):
        ops = ("__mod__", "__ge__", "__gt__", "__lt__", "__mul__", "__rtruediv__", "__sub__",
               "__float__", "__index__")
        self.assertSameAsModel(_hostile_cases((Tame, float), ops, MUTATIONS))

    def test_a_sqrt_that_gives_nan(self):
        # The sign of the NaN that cosin negates in [90, 270) (-1 * root), and
        # what tan, _tan_rad, arctan and arctan2 make of it.
        calls = [("cosin", (30,)), ("cosin", (120,)), ("cosin", (200.0,)), ("cosin", (300,)), ("tan", (100,)),
                 ("tan", (30.0,)), ("_tan_rad", (2.0,)), ("arctan", (0.5,)), ("arctan", (-3,)),
                 ("arctan2", (1, -1)), ("arctan2", (-1.0, -2.0))]
        self.assertSameAsModel([
            (f"{name}{args} with a sqrt giving {nan!r}",
             lambda space, name=name, args=args, nan=nan: (name, args, {"algebra": module_with(
                 "algebra", sqrt=lambda v: nan)}))
            for name, args in calls for nan in (math.nan, -math.nan)])

    def test_siblings_that_change_the_namespace(self):
        # sqrt, or the read of pi, changes the namespace and then gives the
        # usual value; later uses in the same call must see the change.
        def mutating_sqrt(change):
            return lambda space: {"algebra": types.SimpleNamespace(
                sqrt=lambda v: (change(space.__dict__), math.sqrt(v))[1])}

        def mutating_pi(change):
            return lambda space: {"constants": PiProperty(
                lambda n: (change(space.__dict__), math.pi)[1])}
        cases = []
        for mutation, change in MUTATIONS.items():
            for trigger, names in (("sqrt", mutating_sqrt(change)),
                                   ("reading pi", mutating_pi(change))):
                for name, args in PLAIN_CALLS:
                    cases.append((f"{name}{args} with {trigger} that {mutation}",
                                  lambda space, name=name, args=args, names=names:
                                      (name, args, names(space))))
        self.assertSameAsModel(cases)

    def test_pi_that_misbehaves(self):
        cases = [(f"{name}{args} with a pi that {what}",
                  lambda space, name=name, args=args, read=read:
                      (name, args, {"constants": PiProperty(read)}))
                 for what, read in PI_READS.items() for name, args in PLAIN_CALLS]
        self.assertSameAsModel(cases)

    def test_keyword_whose_equality_changes_the_namespace(self):
        # Binding compares a keyword of a str subtype by its equality, which
        # here rebinds constants before the body runs. Python's binder makes
        # its comparisons in its own way, so only outcomes are compared.
        class Rebinding(Name):
            __hash__ = str.__hash__

            def __eq__(self, other):
                MUTATIONS["binds constants to a module with pi 3.0"](self.space.__dict__)
                return str.__eq__(self, other)

        bad = []
        for name, keyword, arg in (("sin", "angle", 30), ("cosin", "angle", 30),
                                   ("_tan_rad", "rad", 0.5), ("arctan", "x", 0.5),
                                   ("arctan2", "x", -1.0)):
            got = []
            for space in (trig, new_model()):
                fn = ORIGINAL[name] if space is trig else space.__dict__[name]
                key = Rebinding(keyword)
                key.space = space
                args = (1.0,) if name == "arctan2" else ()
                with restoring(space):
                    got.append(outcome(fn, *args, **{key: arg}))
            if got[0] != got[1]:
                bad.append(f"{name}(**{{{keyword!r}: {arg!r}}}):\n"
                           f"  module: {got[0]}\n  model:  {got[1]}")
        self.assertEqual(bad, [])

    def test_sibling_module_that_changes_class(self):
        # A sibling that was a plain module when the module last looked at
        # it, and then became an instance of a module subclass whose
        # property gives pi (or sqrt): attribute reads go through the
        # property from then on.
        class PiModule(types.ModuleType):
            @property
            def pi(self):
                return 3.0

        class SqrtModule(types.ModuleType):
            @property
            def sqrt(self):
                return lambda v: 7.0

        def switched(space, sibling, attrs, cls, name, args):
            module = module_with(sibling, **attrs)
            fn = ORIGINAL[name] if space is trig else space.__dict__[name]
            with restoring(space), rebound(space, **{sibling: module}):
                first = outcome(fn, *args)
                module.__class__ = cls
                return first, outcome(fn, *args)

        def as_read_after(sibling, attrs, cls, name):
            """The model with a plain module that holds what the switched
            module's properties give: what every read gives after the
            switch."""
            space = new_model()
            values = module_with(sibling, **{attr: getattr(cls(sibling), attr) for attr in attrs})
            with restoring(space), rebound(space, **{sibling: values}):
                return outcome(space.__dict__[name], *args)
        bad, stale = [], []
        for sibling, attrs, cls in (("constants", {"pi": math.pi}, PiModule),
                                    ("algebra", {"sqrt": math.sqrt}, SqrtModule)):
            for name, args in PLAIN_CALLS:
                module = switched(trig, sibling, attrs, cls, name, args)
                model = switched(new_model(), sibling, attrs, cls, name, args)
                # From 3.14 the interpreter specialises a read of a module
                # attribute for a module subclass without looking at its
                # type: once specialised, the read gives the value in the
                # module's dict and not the property's, even in code that
                # first runs after the switch. Where the model reads so,
                # its result is the interpreter's fault, and the module is
                # compared with what every read after the switch gives.
                sound = (model[0], as_read_after(sibling, attrs, cls, name))
                if model != sound:
                    stale.append(f"{name}{args}")
                if module != sound:
                    bad.append(f"{name}{args} with {sibling} switched to {cls.__name__}:\n"
                               f"  module: {module[1]}\n  model:  {sound[1]}")
        if bad:
            self.fail(f"{len(bad)} calls differ from the model:\n" + "\n".join(bad[:6]))
        if sys.version_info < (3, 14):
            self.assertEqual(stale, [], "the model reads a value the sibling no longer gives")

    def test_namespace_keys_whose_equality_changes_the_namespace(self):
        # A key in a namespace that the module reads, of a str subtype with
        # the hash of a name that is looked up there: looking that name up
        # runs the key's equality. Such a lookup may run only where the
        # model makes it. Run in an interpreter of its own: a lookup in a
        # namespace that the equality has freed can crash it.
        result = in_new_interpreter(self, "namespace_key_outcomes")
        bad = [f"{scenario}: module {sides['module']}, model {sides['model']}"
               for scenario, sides in result.items() if sides["module"] != sides["model"]]
        self.assertEqual(bad, [])


class CollidingKey(str):
    """A namespace key with the hash of `name`; equality with that name runs
    `action` once, when armed, and then answers no."""

    def __new__(cls, name, action):
        key = super().__new__(cls, f"not {name}")
        key.name = name
        key.action = action
        key.armed = False
        return key

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed and type(other) is str and str.__eq__(other, self.name):
            self.armed = False
            self.action()
        return str.__eq__(self, other)

    __ne__ = str.__ne__


def _colliding(holder, name, action):
    """Puts a key colliding with `name` into holder's namespace, in front of
    `name` itself, and arms it."""
    namespace = vars(holder)
    value = namespace.pop(name, DELETE)
    key = CollidingKey(name, action)
    namespace[key] = None
    if value is not DELETE:
        namespace[name] = value
    key.armed = True
    return key


def _filling_free_lists(drop):
    """drop, made to free what it frees back to the allocator: the free
    lists of dicts, of their key tables and of floats are filled first, so
    that a sanitizer sees any later use of a namespace, or of a float in
    it, that drop frees."""
    def action():
        junk = [({i: i}, i + 0.5) for i in range(300)]
        del junk
        drop()
    return action


def namespace_key_outcomes():
    """Outcomes of calls whose lookups meet a colliding key (see
    CollidingKey) that changes the side's namespace."""
    two = module_with("two", pi=2.0)

    def scenarios(space):
        ns = space.__dict__

        def sibling_key(sibling, attrs, name, action):
            module = module_with(sibling, **attrs)
            ns[sibling] = module
            _colliding(module, name, action)
        return {
            "a key in constants dropping constants, sin(30)": (
                # A pi of its own, which the namespace alone holds.
                lambda: sibling_key("constants", {"pi": float(repr(math.pi))}, "pi",
                                    _filling_free_lists(lambda: ns.pop("constants", None))),
                "sin", (30,)),
            "a key in constants binding constants to pi 2.0, sin(30)": (
                lambda: sibling_key("constants", {"pi": math.pi}, "pi",
                                    lambda: ns.__setitem__("constants", two)), "sin", (30,)),
            "a key in algebra dropping algebra, cosin(30)": (
                lambda: sibling_key("algebra", {"sqrt": math.sqrt}, "sqrt",
                                    _filling_free_lists(lambda: ns.pop("algebra", None))),
                "cosin", (30,)),
            "a key in the namespace beside cosin binding constants to pi 2.0, sin(30)": (
                lambda: _colliding(space, "cosin", lambda: ns.__setitem__("constants", two)),
                "sin", (30,)),
        }
    result = collections.defaultdict(dict)
    for side, space in (("module", trig), ("model", new_model())):
        fn = ORIGINAL if space is trig else space.__dict__
        for scenario, (setup, name, args) in scenarios(space).items():
            with restoring(space):
                fn[name](*args)  # the module has looked at its namespace as it is
                setup()
                result[scenario][side] = call_described(fn[name], args)
                # Disarmed before the names are put back: putting them back
                # looks them up.
                for key in [k for k in space.__dict__ if type(k) is CollidingKey]:
                    key.armed = False
                    del space.__dict__[key]
    return result


# --- 4. threads -------------------------------------------------------------------------

class _Chooser:
    """Replays one path through the choices of a run: `script` gives the
    choice at each point (0 past its end); `trail` records (choice, number
    of options) as the run goes."""

    def __init__(self, script):
        self.script = script
        self.trail = []

    def pick(self, options):
        k = len(self.trail)
        i = self.script[k] if k < len(self.script) else 0
        self.trail.append((i, len(options)))
        return options[i]


class Mixtures:
    """The outcomes that a call can give when each lookup of `sin` may find
    the module's own function or any of `sines`, and each read of
    `constants.pi` any of `pis`, independently of all other lookups: what
    threads rebinding those names can make of a call. Runs the model along
    every combination, the outcomes of nested calls enumerated once per
    argument."""

    def __init__(self, sines, pis):
        model = new_model()
        self.own = {name: model.__dict__[name] for name in FUNCTIONS}
        self.sines = sines
        self.choosers = []
        self.memo = {}
        mixtures = self

        class Constants:
            @property
            def pi(self):
                return mixtures.choose([("ok", p) for p in pis])
        model.constants = Constants()
        for name in ("sin", "cosin", "_tan_rad", "arctan"):
            model.__dict__[name] = self._dispatcher(name)

    def _dispatcher(self, name):
        def dispatch(*args):
            options = list(self.outcomes(name, args))
            if name == "sin":
                options += [("ok", sine(*args)) for sine in self.sines]
            return self.choose(options)
        return dispatch

    def choose(self, options):
        kind, value = self.choosers[-1].pick(options)
        if kind == "raise":
            raise value.with_traceback(None)
        return value

    def outcomes(self, name, args):
        key = (name,) + tuple((type(a), repr(a)) for a in args)
        if key not in self.memo:
            found = {}
            script = []
            while True:
                chooser = _Chooser(script)
                self.choosers.append(chooser)
                try:
                    result = ("ok", self.own[name](*args))
                except Exception as exc:
                    result = ("raise", exc)
                finally:
                    self.choosers.pop()
                found.setdefault(describe(result[1]), result)
                trail = chooser.trail
                while trail and trail[-1][0] + 1 == trail[-1][1]:
                    trail.pop()
                if not trail:
                    break
                script = [i for i, _ in trail[:-1]] + [trail[-1][0] + 1]
            self.memo[key] = list(found.values())
        return self.memo[key]

    def described(self, name, args):
        return {describe(value) for _, value in self.outcomes(name, args)}


# (function, args, whether every mixture of bindings can be enumerated)
THREAD_CALLS = [
    ("sin", (30,), True), ("sin", (200.5,), True), ("cosin", (30,), True),
    ("cosin", (120.0,), True), ("tan", (30,), True), ("tan", (90,), True),
    ("_tan_rad", (0.5,), True), ("arctan", (0.5, 1), True), ("arctan", (4, 1), True),
    ("arctan", (0.5,), False), ("arctan2", (1, 0), True), ("arctan2", (-1, 0.0), True),
    ("arctan2", (0, 0), True), ("arctan2", (1, -1), False),
]

# Each binding the rebinding thread cycles through, per name. The second
# algebra gives the same square root through another module object.
THREAD_BINDINGS = {
    "sin": (ORIGINAL["sin"], half),
    "constants": (trig.constants, THREE),
    "algebra": (trig.algebra, module_with("algebra2", sqrt=math.sqrt)),
}


def _thread_state(k):
    """The bindings of the rebinding thread's k-th state."""
    return {name: options[(k >> bit) & 1]
            for bit, (name, options) in enumerate(THREAD_BINDINGS.items())}


def thread_outcomes(seconds):
    """Threads call the six functions while another rebinds `sin`,
    `constants` and `algebra`, one name at a time, and back. A call during
    which no binding changed must give what the model gives under the
    bindings of that moment; any other call, an outcome that some choice of
    bindings at each lookup gives (or, where those cannot be enumerated, a
    float)."""
    states = 1 << len(THREAD_BINDINGS)
    expected = {}
    for k in range(states):
        model = new_model()
        own = {name: model.__dict__[name] for name in FUNCTIONS}
        names = _thread_state(k)
        names["sin"] = own["sin"] if names["sin"] is ORIGINAL["sin"] else names["sin"]
        with rebound(model, **names):
            for name, args, _ in THREAD_CALLS:
                expected[k, name, args] = call_described(own[name], args)
    mixtures = Mixtures([half], [math.pi, THREE.pi])
    mixed_allowed = {(name, args): mixtures.described(name, args)
                     for name, args, enumerable in THREAD_CALLS if enumerable}
    problems = [f"{name}{args} under state {k} gives {want}, not a mixture"
                for (k, name, args), want in expected.items()
                if (name, args) in mixed_allowed and want not in mixed_allowed[name, args]]

    generation = [0]  # odd while a rebinding is under way
    stop = threading.Event()
    counts = collections.Counter()

    def rebinder():
        k = 0
        while not stop.is_set():
            k += 1
            generation[0] += 1
            for name, value in _thread_state(k % states).items():
                setattr(trig, name, value)
            generation[0] += 1
            if k % 5 == 0:
                # A while under one binding, a different one each time.
                stop.wait(0.0005)

    def caller():
        while not stop.is_set():
            for name, args, enumerable in THREAD_CALLS:
                before = generation[0]
                got = call_described(ORIGINAL[name], args)
                after = generation[0]
                if before == after and before % 2 == 0:
                    counts["calls under one binding"] += 1
                    want = expected[(before // 2) % states, name, args]
                    ok = got == want
                else:
                    counts["calls while rebinding"] += 1
                    ok = (got in mixed_allowed[name, args] if enumerable
                          else got.startswith("float "))
                    want = "a mixture"
                if not ok and len(problems) < 20:
                    problems.append(f"{name}{args} gave {got}, not {want}")

    interval = sys.getswitchinterval()
    threads = [threading.Thread(target=caller) for _ in range(3)]
    threads.append(threading.Thread(target=rebinder))
    with restoring(trig):
        sys.setswitchinterval(1e-5)
        try:
            for thread in threads:
                thread.start()
            stop.wait(seconds)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
            sys.setswitchinterval(interval)
    return {"problems": problems, "counts": dict(counts), "rebindings": generation[0] // 2}


class ThreadTest(unittest.TestCase):

    def test_rebinding_while_other_threads_call(self):
        for where, result in (("alone", lambda: in_new_interpreter(self, "thread_outcomes", 0.6)),
                              ("here", lambda: thread_outcomes(0.6))):
            with self.subTest(where):
                got = result()
                self.assertEqual(got["problems"], [])
                self.assertGreater(got["rebindings"], 10, got)
                self.assertGreater(got["counts"].get("calls under one binding", 0), 100, got)


if __name__ == "__main__":
    unittest.main()
