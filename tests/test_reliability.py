"""Nothing a Python caller can do may crash the module, leak memory or
references, or make it use a binding that is no longer there: repeated
calls on every path, hostile arguments and siblings, and namespace changes
in the middle of a call. (Chains of calls that never end are in
test_recursion.py, threads in test_liveness.py.)

Scenarios that could take the interpreter down run in a new interpreter
first (a crash then shows as its exit status) and only then in this one.
"""

import collections
import gc
import math
import operator
import sys
import tracemalloc
import types
import unittest
from decimal import Decimal
from fractions import Fraction

import geometry.trigonometry as trig

from oracle import Num, new_model
from support import FUNCTIONS, ORIGINAL
from support.children import in_new_interpreter
from support.comparing import Differential
from support.namespaces import DELETE, rebound, restoring
from support.objects import THREE, Name, Refused, Truthless, half, module_with, refuse
from support.outcomes import described, outcome

NAN = math.nan
INF = math.inf


# --- objects that the tests hand to the module ---------------------------------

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


# --- 2. hostile objects -------------------------------------------------------------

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
                # attribute for a module subclass without looking at the
                # subclass: once specialised, the read gives the value in the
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

    def test_classes_that_change_after_the_first_call(self):
        # What a call has seen of a sibling's class or of pi's class must
        # not outlive a change to that class.
        # Each gives the bindings, the change, and the bindings that hold
        # what every read after the change gives.
        def float_pi(method):
            cls = type("P", (float,), {})
            names = {"constants": module_with("constants", pi=cls(math.pi))}
            return names, lambda: setattr(cls, method, lambda self, *other: 2.0), names

        def property_sibling(base, sibling, name, value):
            cls = type("S", (base,), {})
            obj = cls(sibling) if base is types.ModuleType else cls()
            setattr(obj, name, getattr(ORIGINAL[sibling], name))
            return ({sibling: obj}, lambda: setattr(cls, name, property(lambda self: value)),
                    {sibling: module_with(sibling, **{name: value})})
        changes = {f"a float-subclass pi whose class gains {method}": lambda method=method: float_pi(method)
                   for method in ("__mul__", "__rmul__", "__truediv__", "__rtruediv__", "__neg__")}
        for base in (types.ModuleType, types.SimpleNamespace):
            changes[f"a {base.__name__} subclass whose class gains a property pi"] = (
                lambda base=base: property_sibling(base, "constants", "pi", 3.0))
            changes[f"a {base.__name__} subclass whose class gains a property sqrt"] = (
                lambda base=base: property_sibling(base, "algebra", "sqrt", lambda v: 0.75))
        # The model's second call is made by another instance, with what every
        # read after the change gives: from 3.14 the interpreter's read of a
        # module attribute, once specialised, goes on reading the module's
        # dict past a property that the module's class gained.
        def twice(space, then, name, args, names, change, after):
            with restoring(space), rebound(space, **names):
                first = outcome(ORIGINAL[name] if space is trig else vars(space)[name], *args)
                change()
                if then is trig:
                    return first, outcome(ORIGINAL[name], *args)
            with rebound(then, **after):
                return first, outcome(vars(then)[name], *args)
        bad = []
        for label, make in changes.items():
            for name, args in PLAIN_CALLS:
                got = [twice(trig, trig, name, args, *make()), twice(new_model(), new_model(), name, args, *make())]
                if got[0] != got[1]:
                    bad.append(f"{name}{args} with {label}:\n  module: {got[0]}\n  model:  {got[1]}")
        self.assertEqual(bad, [])

    def test_keys_whose_equality_runs_at_every_lookup(self):
        got = equality_counts()
        bad = [f"{case}: module {sides['module']}, model {sides['model']}"
               for case, sides in got.items() if sides["module"] != sides["model"]]
        self.assertEqual(bad, [])

    def test_namespace_keys_whose_equality_changes_the_namespace(self):
        # A key in a namespace that the module reads, of a str subtype with
        # the hash of a name that is looked up there: looking that name up
        # runs the key's equality. Such a lookup may run only where the
        # model makes it. Run in an interpreter of its own: a lookup in a
        # namespace that the equality has freed can crash it.
        # From 3.14 the interpreter's specialised read of a module attribute
        # may skip the class, so that the model's read may not call the
        # key's equality: then the outcome without that call counts too.
        result = in_new_interpreter(self, "test_reliability", "namespace_key_outcomes")
        bad = []
        for scenario, sides in result.items():
            allowed = {sides["model"]}
            if sys.version_info >= (3, 14) and "unarmed" in sides:
                allowed.add(sides["unarmed"])
            if sides["module"] not in allowed:
                bad.append(f"{scenario}: module {sides['module']}, model {sides['model']}")
        self.assertEqual(bad, [])


def equality_counts():
    """For keys colliding with a name that the functions look up (in the
    namespace, in constants' dict, in algebra's), how often calls look that
    name up, counted by the key's comparisons with it, and what the calls
    give, on the module and on the model: the same lookups must be made. A
    model of its own for each case, whose code has run no lookup yet. A
    lookup may meet the key more than once on its way through a dict's
    table, as the hashes of the process lay it out: the comparisons of one
    lookup are counted first, and divide the total."""
    got = {}
    for holder, name, calls in (("namespace", "sin", [("cosin", (60,)), ("tan", (30,)), ("arctan2", (1, -1))]),
                                ("constants", "pi", [("sin", (30,)), ("arctan2", (1, -1))]),
                                ("algebra", "sqrt", [("cosin", (60,)), ("arctan", (0.5,))])):
        for fn, args in calls:
            case = f"a key colliding with {name!r} in the {holder}, five {fn}{args}"
            for side in ("module", "model"):
                space = trig if side == "module" else new_model(fresh=True)
                count = [0]
                with restoring(space):
                    if holder != "namespace":
                        original = vars(space)[holder]
                        vars(space)[holder] = module_with(holder, **{name: getattr(original, name)})
                    target = space if holder == "namespace" else vars(space)[holder]
                    key = _colliding(target, name, lambda: None)
                    key.action = lambda: count.__setitem__(0, count[0] + 1)
                    key.rearm = True
                    vars(target)[name]
                    per_lookup, count[0] = count[0], 0
                    results = [described(lambda: (vars(space)[fn] if side == "model" else ORIGINAL[fn])(*args),
                                         message=False)
                               for _ in range(5)]
                    key.armed = key.rearm = False
                    del vars(target)[key]
                lookups, odd = divmod(count[0], per_lookup)
                got.setdefault(case, {})[side] = (lookups, odd, results[-1])
    return got


class CollidingKey(str):
    """A namespace key with the hash of `name`; equality with that name runs
    `action` once, when armed (at every comparison with `rearm`), and then
    answers no."""

    def __new__(cls, name, action):
        key = super().__new__(cls, f"not {name}")
        key.name = name
        key.action = action
        key.armed = False
        return key

    def __hash__(self):
        return hash(self.name)

    rearm = False  # stays armed after its action: it acts at every comparison

    def __eq__(self, other):
        if self.armed and type(other) is str and str.__eq__(other, self.name):
            self.armed = self.rearm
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


def _with_colliding_class(sibling, attrs, name, action):
    """A module named `sibling`, holding attrs, of a module subclass whose
    own dict has a key colliding with `name` (see CollidingKey), armed:
    every read of an attribute of that name searches the class first."""
    key = CollidingKey(name, action)
    module = type(f"{sibling}_class", (types.ModuleType,), {key: None})(sibling)
    vars(module).update(attrs)
    key.armed = True
    return module, key


def namespace_key_outcomes():
    """Outcomes of calls whose lookups meet a colliding key (see
    CollidingKey) that changes the side's namespace; for the keys in a
    sibling's class, also the outcome of the same call with the key left
    unarmed ("unarmed")."""
    two = module_with("two", pi=2.0)
    class_keys = []

    def scenarios(space):
        ns = space.__dict__

        def sibling_key(sibling, attrs, name, action):
            module = module_with(sibling, **attrs)
            ns[sibling] = module
            _colliding(module, name, action)

        def class_key(sibling, attrs, name, action):
            ns[sibling], key = _with_colliding_class(sibling, attrs, name, action)
            class_keys.append(key)
        return {
            # The class of a sibling: its dict is searched before the
            # instance's own, at every read of the attribute.
            "a key in the class of constants dropping constants, sin(30)": (
                lambda: class_key("constants", {"pi": 2.0}, "pi",
                                  _filling_free_lists(lambda: ns.__setitem__("constants", two))),
                "sin", (30,)),
            "a key in the class of constants binding sin to a constant, cosin(30)": (
                lambda: class_key("constants", {"pi": 2.0}, "pi",
                                  lambda: ns.__setitem__("sin", lambda angle: 0.25)),
                "cosin", (30,)),
            "a key in the class of algebra dropping algebra, tan(30)": (
                lambda: class_key("algebra", {"sqrt": math.sqrt}, "sqrt",
                                  _filling_free_lists(lambda: ns.pop("algebra", None))),
                "tan", (30,)),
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
    for side, armed in (("module", True), ("model", True), ("unarmed", False)):
        for scenario in list(scenarios(trig)):
            # A model of its own for each call, whose code has read no
            # attribute yet, so that the interpreter has specialised no read.
            space = trig if side == "module" else new_model(fresh=True)
            setup, name, args = scenarios(space)[scenario]
            fn = ORIGINAL if space is trig else space.__dict__
            with restoring(space):
                if space is trig:
                    fn[name](*args)  # the module has looked at its namespace as it is
                setup()
                if class_keys or armed:
                    for key in class_keys:
                        key.armed = armed
                    result[scenario][side] = described(lambda: fn[name](*args), message=False)
                # Disarmed before the names are put back: putting them back
                # looks them up.
                for key in [k for k in space.__dict__ if type(k) is CollidingKey]:
                    key.armed = False
                    del space.__dict__[key]
                for key in class_keys:
                    key.armed = False
                class_keys.clear()
    return result


if __name__ == "__main__":
    unittest.main()
