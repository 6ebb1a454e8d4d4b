"""Faults from outside: allocations that fail at every point of a call, and
at every point of the create and exec steps. Every sweep runs in an
interpreter of its own, so that a crash shows as its exit status. (Imports
that fail for other reasons are in test_import.py.)"""

import gc
import math
import re
import sys
import types
import unittest
from fractions import Fraction

import geometry.trigonometry as trig

from importing import HEALTHY, ImportTestCase
from oracle import NAMES
from support import ORIGINAL
from support.children import finished, reported, start_python
from support.namespaces import DELETE, rebound, restoring
from support.objects import Name, refuse
from support.outcomes import described

NAN = math.nan
INF = math.inf

# Siblings that are no modules keep every call on the interpreter's generic
# operations, with plain floats and ints.
GENERIC = {"constants": types.SimpleNamespace(pi=math.pi),
           "algebra": types.SimpleNamespace(sqrt=math.sqrt)}

# group -> [(function, args, keywords, rebinding of module globals)]; every
# object is made here, before any allocation is made to fail.
SWEEP_CASES = {
    "floats and ints": [
        ("sin", (30,), {}, {}), ("sin", (200.5,), {}, {}), ("sin", (10**300 + 30,), {}, {}),
        ("cosin", (120,), {}, {}), ("cosin", (-1e-20,), {}, {}), ("tan", (45,), {}, {}),
        ("tan", (-30.0,), {}, {}), ("_tan_rad", (0.5,), {}, {}), ("_tan_rad", (2,), {}, {}),
        ("arctan", (0.5,), {}, {}), ("arctan", (-4, 3), {}, {}), ("arctan", (10**400,), {}, {}),
        ("arctan2", (1, -1), {}, {}), ("arctan2", (-1.0, -1.0), {}, {}),
        ("arctan2", (1, 0), {}, {}), ("arctan2", (0, 0), {}, {}),
        ("sin", (), {"angle": 30}, {}), ("arctan", (), {"iter": 3, "x": 0.5}, {}),
        ("arctan2", (), {"x": -1, "y": 1}, {}), ("cosin", (), {Name("angle"): 30}, {}),
    ],
    "generic operations": [
        ("sin", (Fraction(1, 3),), {}, {}), ("cosin", (Fraction(200, 3),), {}, {}),
        ("tan", (Fraction(1, 7),), {}, {}), ("_tan_rad", (Fraction(1, 2),), {}, {}),
        ("arctan", (Fraction(7, 2), 2), {}, {}),
        ("arctan2", (Fraction(-1, 2), Fraction(-1, 3)), {}, {}),
        ("sin", (30,), {}, GENERIC), ("cosin", (120,), {}, GENERIC), ("tan", (30,), {}, GENERIC),
        ("_tan_rad", (0.5,), {}, GENERIC), ("arctan", (-4, 2), {}, GENERIC),
        ("arctan2", (-1, -1), {}, GENERIC),
        ("tan", (30,), {}, {"cosin": lambda angle: 2}),
    ],
    "errors": [
        ("sin", (None,), {}, {}), ("sin", ("%s",), {}, {}), ("cosin", (NAN,), {}, {}),
        ("tan", (90,), {}, {}), ("tan", (INF,), {}, {}), ("arctan", (5, 2.0), {}, {}),
        ("arctan", (NAN,), {}, {}), ("arctan2", (10**400, 1), {}, {}),
        ("_tan_rad", ("x",), {}, {}), ("_tan_rad", (10**400,), {}, {}),
        ("sin", (), {}, {}), ("arctan", (1, 2, 3), {}, {}), ("sin", (), {"deg": 1}, {}),
        ("sin", (1,), {"angle": 2}, {}), ("arctan2", (1,), {1: 2}, {}),
        ("cosin", (), {Name("deg"): 1}, {}),
        ("tan", (45,), {}, {"sin": DELETE}), ("arctan", (0.5, 2), {}, {"_tan_rad": DELETE}),
        ("sin", (30,), {}, {"constants": types.SimpleNamespace()}),
        ("cosin", (30,), {}, {"algebra": types.SimpleNamespace(sqrt=refuse)}),
    ],
}

# Blocks that a sweep repeated after two others may still differ by.
BLOCK_SLACK = 5


# From 3.11 the interpreter itself can lose the exception that a Python
# function raises when memory runs out as it raises, and then reports its
# own SystemError naming that function: the test's Python callees, never
# the module's functions, whose repr is "<built-in function ...>".
_LOST_BY_THE_INTERPRETER = re.compile(r"<function \S+ at 0x[0-9a-f]+> returned NULL without setting an exception\Z")


def _described(result):
    if isinstance(result, SystemError) and _LOST_BY_THE_INTERPRETER.match(str(result)):
        return "raised MemoryError, lost by the interpreter in a Python callee"
    return described(lambda: result, message=False, chain=True, caught=True)


def _acceptable(got, normal):
    """The normal outcome, MemoryError, or an exception raised because memory
    ran out (other than the SystemError of a function that returned a result
    with an error set, or no result without one)."""
    if got == normal or got.startswith("raised MemoryError"):
        return True
    return (got.startswith("raised ") and "MemoryError" in got
            and not got.startswith("raised SystemError"))


def _stir():
    # Changes the module's namespace (and so its version) without changing
    # a binding: the next call finds every cache of the module out of date.
    namespace = vars(trig)
    namespace["_stirred"] = None
    del namespace["_stirred"]


def _injected(testcapi, fn, args, keywords, start, stop, stir, collect=True):
    """Calls fn with allocations number start + 1 to stop failing (all from
    start + 1 on when stop is 0); returns its result or exception, and
    whether an allocation made right after the call still failed."""
    if stir:
        _stir()
    if collect:
        gc.collect()  # empties the free lists: every object comes from the allocator
    result = None
    probe_failed = True
    testcapi.set_nomemory(start, stop)
    try:
        try:
            result = fn(*args, **keywords)
        except BaseException as exc:
            result = exc
        try:
            [None] * 4
            probe_failed = False
        except MemoryError:
            pass
    finally:
        testcapi.remove_mem_hooks()
    return result, probe_failed


def _call(fn, args, keywords):
    try:
        return fn(*args, **keywords)
    except BaseException as exc:
        return exc


def _sweep(testcapi, fn, args, keywords, problems, label):
    """One sweep of a call in three ways: allocations failing from the n-th
    on, with the module's caches out of date and in date, for every n until
    the call makes no allocation that fails; then only the n-th allocation
    failing, for the same n. After each call the interpreter must be
    usable: the call, repeated without failures, gives its normal outcome.
    Returns the number of allocations of the call."""
    normal = _described(_call(fn, args, keywords))
    namespace = dict(vars(trig))
    allocations = 0
    for mode in ("from the n-th on, caches out of date", "from the n-th on",
                 "the n-th only"):
        n = 0
        while True:
            only = mode == "the n-th only"
            result, probe_failed = _injected(testcapi, fn, args, keywords, n,
                                             n + 1 if only else 0, mode.endswith("date"))
            got = _described(result)
            del result
            if not _acceptable(got, normal):
                problems.append(f"{label}, allocations {mode} failing, n={n}: {got}; "
                                f"normally {normal}")
            again = _described(_call(fn, args, keywords))
            if again != normal:
                problems.append(f"{label}, after allocations {mode} failed, n={n}: "
                                f"{again}; normally {normal}")
            if vars(trig) != namespace:
                problems.append(f"{label}, allocations {mode} failing, n={n}: the namespace "
                                f"changed")
                vars(trig).clear()
                vars(trig).update(namespace)
            if only:
                if n > allocations + 2:
                    break
            elif not probe_failed:
                allocations = max(allocations, n)
                break
            n += 1
            if n > 20000:
                problems.append(f"{label}: no end to its allocations")
                break
    return allocations


# The interpreter gives a code object its inline caches once it has run
# 1024 times; code run more often than that before blocks are counted makes
# none while they are.
WARM_UP = 1100


def _warm_up(testcapi, cases):
    for name, args, keywords, names in cases:
        with restoring(trig), rebound(trig, **names):
            for _ in range(WARM_UP):
                _call(ORIGINAL[name], args, keywords)
    for _ in range(WARM_UP):
        result, _ = _injected(testcapi, ORIGINAL["sin"], (None,), {}, 10**9, 0, True, False)
        _acceptable(_described(result), "")


def sweep_outcomes(group):
    """Every call of SWEEP_CASES[group], swept three times (see _sweep); the
    allocated blocks and the reference counts of what the call touches must
    be the same after the third sweep as after the second."""
    import _testcapi
    report = {"problems": [], "allocations": {}}
    _warm_up(_testcapi, SWEEP_CASES[group])
    # What exists now is left out of every collection, which then only
    # empties the free lists and collects what the sweeps made.
    gc.freeze()
    for name, args, keywords, names in SWEEP_CASES[group]:
        label = f"{name}{args}{' ' + repr(keywords) if keywords else ''}"
        if names:
            label += " with " + ", ".join(sorted(names)) + " rebound"
        fn = ORIGINAL[name]
        with restoring(trig), rebound(trig, **names):
            # Small ints are shared by the whole interpreter: anything may
            # take or drop a reference to one.
            touched = [obj for obj in (fn, vars(trig), *args, *keywords.values(),
                                       *[vars(trig)[n] for n in NAMES if n in vars(trig)])
                       if not (type(obj) is int and -5 <= obj <= 256)]
            # The counts are kept as large ints, so that they hold no
            # reference to a small int among the touched objects, and only
            # the last ones are kept, so that each count sees the same.
            blocks = counts = previous = None
            found = []
            for _ in range(3):
                count = _sweep(_testcapi, fn, args, keywords, found, label)
                gc.collect()
                previous = blocks, counts
                blocks = sys.getallocatedblocks() + 10**20
                counts = [sys.getrefcount(obj) + 10**20 for obj in touched]
            report["problems"] += found[:5]
            report["allocations"][label] = count
            growth = blocks - previous[0]
            references = [b - a for a, b in zip(previous[1], counts)]
            if growth > BLOCK_SLACK or any(references):
                report["problems"].append(f"{label}: a sweep after two others kept {growth} "
                                          f"blocks more; reference counts changed by "
                                          f"{references}")
    return report


class AllocationFailureTest(unittest.TestCase):
    """A call whose allocations fail at any point returns its normal result
    or raises MemoryError (or an exception raised because of it), leaves the
    interpreter usable, and leaks nothing."""

    def test_every_allocation_of_every_call(self):
        processes = {group: start_python(f"import json, test_faults as t\n"
                                   f"print(json.dumps(t.sweep_outcomes({group!r})))\n")
                     for group in SWEEP_CASES}
        for group, process in processes.items():
            done = finished(process)
            with self.subTest(group):
                result = reported(self, done, f"the sweeps of {group}")
                self.assertEqual(result["problems"], [])
                # Each call was made to fail at all: it allocates.
                self.assertTrue(all(result["allocations"].values()), result["allocations"])


class ImportStepsTest(ImportTestCase):

    def test_create_and_exec_steps_under_allocation_failures(self):
        # The two steps driven by hand, with allocations failing from the
        # n-th on, for every n until both succeed: each failure is an
        # exception, and the module that is finally made is whole.
        result = self.scenario("""
            import _imp, _testcapi
            fix()
            import geometry, geometry.constants, brantel.algebra.algebra
            spec = importlib.util.find_spec("geometry.trigonometry")

            def under_failures(step, arg, n):
                gc.collect()
                _testcapi.set_nomemory(n, 0)
                try:
                    try:
                        return step(arg)
                    except BaseException as exc:
                        return exc
                finally:
                    _testcapi.remove_mem_hooks()

            failures = {}
            for n in range(100000):
                made = under_failures(_imp.create_dynamic, spec, n)
                if isinstance(made, BaseException):
                    failures.setdefault("create " + type(made).__name__, []).append(n)
                    continue
                done = under_failures(_imp.exec_dynamic, made, n)
                if isinstance(done, BaseException):
                    failures.setdefault("exec " + type(done).__name__, []).append(n)
                    sys.modules.pop("geometry.trigonometry", None)
                    continue
                break
            sys.modules.pop("geometry.trigonometry", None)
            t = importlib.import_module("geometry.trigonometry")
            report({"kinds": sorted(failures), "steps": n, "same": t is made,
                    "healthy": healthy(t)})
        """)
        # An attribute read of a sibling that fails for want of memory is
        # reported as the name that cannot be imported.
        self.assertLessEqual({"create MemoryError", "exec MemoryError"}, set(result["kinds"]))
        self.assertLessEqual(set(result["kinds"]),
                             {"create MemoryError", "exec MemoryError", "exec ImportError"}, result)
        self.assertGreater(result["steps"], 10)
        self.assertEqual((result["same"], result["healthy"]), (True, HEALTHY))


if __name__ == "__main__":
    unittest.main()
