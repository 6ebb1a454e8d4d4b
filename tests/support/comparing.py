"""Tests that compare two sides and fail once, listing the first calls on
which they disagree: the module and the model (Differential), the module
and its generic-only build (Comparison); the model's twins of the
functions."""

import math
import unittest

import geometry.trigonometry as trig

import variants
from oracle import Recorder, new_model
from support import FUNCTIONS, ORIGINAL
from support.namespaces import rebound, restoring
from support.outcomes import Raised, outcome, record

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
