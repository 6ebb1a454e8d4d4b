"""A call owns what it uses, and a long call shares the interpreter.

- A Python function's frame holds its own reference to every argument, so
  a caller may drop its references in the middle of the call: here a
  functools.partial whose state is replaced while the module function it
  calls is running, from inside an operation on an argument, a rebound
  module global or a keyword name. The module must then give what the
  model gives, and not read what has been freed.
- A foreign sqrt that rebinds algebra.sqrt while it runs, and so would be
  freed in its own call, is held by the call until it returns.
- A call that runs long lets other threads run, stops for a watchdog that
  interrupts the main thread, for a signal handler that raises and for an
  exception that another thread sets for its thread, with the traceback
  entry of the loop that was running.
- Threads that rebind the namespace while others call.

Every scenario runs in an interpreter of its own, so that a crash shows as
its exit status. A scenario that drops a function drops the suite's own
record of it (support.ORIGINAL) too, so that it has no other holder.
"""

import _thread
import collections
import functools
import gc
import math
import operator
import os
import random
import signal
import sys
import threading
import time
import traceback
import types
import unittest
import weakref
from decimal import Decimal

import geometry.trigonometry as trig

from oracle import MODEL_PATH, entries, model_line, new_model
from support import FUNCTIONS, ORIGINAL
from support.children import in_new_interpreter
from support.comparing import Comparison
from support.namespaces import rebound, restoring
from support.objects import THREE, half, module_with
from support.outcomes import described, outcome


# --- 1. arguments and functions dropped in the middle of a call ----------------

def _unwrap(obj):
    return obj.value if isinstance(obj, Held) else obj


class Held:
    """A number with no holder but the one it is given to. It acts as its
    plain value, returning plain results, and notes in a shared log each
    operation made on it and its own end. `hook` is (operation, action):
    the action runs once, the first time that operation is made."""

    def __init__(self, value, log, hook=None):
        self.value = value
        self.log = log
        self.hook = hook

    def __repr__(self):
        return f"Held({self.value!r})"

    def __del__(self):
        self.log.append(f"end of {self!r}")


def _held_method(name, op):
    def method(self, *others):
        self.log.append(f"{self!r}.{name}")
        if self.hook and self.hook[0] == name:
            action, self.hook = self.hook[1], None
            action()
        return op(self.value, *map(_unwrap, others))
    return method


for _name in ("mod", "mul", "truediv", "sub", "add", "gt", "lt", "ge", "le", "eq"):
    _op = getattr(operator, _name)
    setattr(Held, f"__{_name}__", _held_method(f"__{_name}__", _op))
for _name in ("mul", "truediv", "sub", "add"):
    _op = getattr(operator, _name)
    setattr(Held, f"__r{_name}__", _held_method(f"__r{_name}__", lambda a, b, op=_op: op(b, a)))
Held.__hash__ = None


class Key(str):
    """A keyword name of a str subtype, compared by its own equality; the
    first comparison runs `action` (set on the class by a scenario)."""

    action = None

    def __eq__(self, other):
        action, Key.action = Key.action, None
        if action:
            action()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def _nothing(*args, **kw):
    return None


def drop(box):
    """Replaces the state of the partial in box[0], which then holds neither
    its function nor its arguments, and collects whatever that freed."""
    box[0].__setstate__((_nothing, (), {}, None))
    gc.collect()


def _partial(box, fn, *args):
    box.append(functools.partial(fn, *args))
    return box[0]


def _sole_function(p):
    # The partial's reference and the one passed to getrefcount.
    return sys.getrefcount(p.func) == 2


def _arctan_by_comparison(space, log):
    box = []
    p = _partial(box, space.arctan, Held(0.5, log, ("__gt__", lambda: drop(box))), 3)
    return described(p)


def _tan_by_rebound_sin(space, log):
    box = []
    original = space.sin

    def sin(angle):
        drop(box)
        return original(angle)

    p = _partial(box, space.tan, Held(30, log))
    with rebound(space, sin=sin):
        return described(p)


def _arctan2_by_comparison(space, log):
    box = []
    p = _partial(box, space.arctan2, Held(1.0, log), Held(2.0, log, ("__gt__", lambda: drop(box))))
    return described(p)


def _arctan_by_keyword(space, log):
    box = []
    p = _partial(box, space.arctan, Held(0.5, log))
    Key.action = lambda: drop(box)
    try:
        return described(lambda: p(**{Key("iter"): 3}))
    finally:
        Key.action = None


def _deleted_arctan_by_rebound_tan_rad(space, log):
    box = []
    original = space._tan_rad

    def _tan_rad(theta):
        if box[0].func is not _nothing:
            drop(box)
        return original(theta)

    # The suite's own record of the functions lets go too: the scenario
    # runs in an interpreter of its own.
    if space is trig:
        ORIGINAL.pop("arctan", None)
    p = _partial(box, vars(space).pop("arctan"), Held(0.5, log), 3)
    log.append(f"the partial holds the only reference to the function: {_sole_function(p)}")
    with rebound(space, _tan_rad=_tan_rad):
        return described(p)


# scenario -> a function of (namespace, log) that makes the call and
# returns what it gave.
OWNERSHIP = {
    "arctan, its argument's __gt__ drops the partial's state": _arctan_by_comparison,
    "tan, a rebound sin drops the partial's state": _tan_by_rebound_sin,
    "arctan2, __gt__ of x drops the partial's state": _arctan2_by_comparison,
    "arctan, a keyword's __eq__ drops the partial's state during binding": _arctan_by_keyword,
    "arctan deleted from its module, a rebound _tan_rad drops the partial's state":
        _deleted_arctan_by_rebound_tan_rad,
}


def _settled(log):
    # Objects that end together may end in either order.
    out, ends = [], []
    for entry in log + [None]:
        if entry is not None and entry.startswith("end of "):
            ends.append(entry)
            continue
        out.extend(sorted(ends))
        ends = []
        if entry is not None:
            out.append(entry)
    return out


def ownership_outcome(scenario):
    """The scenario on the module and on a model instance: each call's
    result and log, the log ending with the call's return."""
    result = {}
    for side, space in (("module", trig), ("model", new_model())):
        log = []
        outcome = OWNERSHIP[scenario](space, log)
        log.append("returned")
        result[side] = {"result": outcome, "log": _settled(log)}
    return result


# --- a sqrt freed in the middle of its own call ------------------------------------
#
# Each sqrt below rebinds `algebra.sqrt` to math.sqrt at its first call, and
# nothing else holds it: the call that runs it must hold it until it returns.

def _logged_end(log, obj):
    weakref.finalize(obj, log.append, "sqrt freed")
    return obj


def _rebind_and_root(log, algebra, v):
    log.append(f"sqrt({v!r})")
    algebra.sqrt = math.sqrt
    root = math.sqrt(v)
    log.append("sqrt returns")
    return root


def _cached_sqrt(log, algebra):
    return _logged_end(log, functools.lru_cache(maxsize=None)(lambda v: _rebind_and_root(log, algebra, v)))


class _Root:
    def __init__(self, log, algebra):
        self.log, self.algebra = log, algebra

    def sqrt(self, v):
        return _rebind_and_root(self.log, self.algebra, v)

    def __del__(self):
        self.log.append("sqrt freed")


def _method_of_a_temporary(log, algebra):
    return _Root(log, algebra).sqrt


def _rebound_by_a_thread(log, algebra):
    def sqrt(v):
        log.append(f"sqrt({v!r})")
        rebinder = threading.Thread(target=setattr, args=(algebra, "sqrt", math.sqrt))
        rebinder.start()
        rebinder.join()
        log.append("sqrt returns")
        return math.sqrt(v)
    return _logged_end(log, sqrt)


SELF_FREEING_SQRTS = {
    "an lru_cache sqrt": _cached_sqrt,
    "the bound method of a temporary": _method_of_a_temporary,
    "a sqrt that a thread rebinds": _rebound_by_a_thread,
}
# The calls that take a fast path with the siblings as imported.
SQRT_CALLS = [("cosin", (30,)), ("cosin", (120.0,)), ("tan", (30,)), ("_tan_rad", (0.5,)),
              ("arctan", (0.5, 3)), ("arctan2", (1.0, -2.0))]


def sqrt_freed_outcome(kind):
    """Each call of SQRT_CALLS on the module and on a model instance, with
    algebra.sqrt the self-freeing sqrt of `kind`: result and log."""
    algebra = trig.algebra
    result = {}
    for side, space in (("module", trig), ("model", new_model())):
        for name, args in SQRT_CALLS:
            log = []
            algebra.sqrt = SELF_FREEING_SQRTS[kind](log, algebra)
            try:
                outcome = described(lambda: getattr(space, name)(*args))
            finally:
                algebra.sqrt = math.sqrt
            gc.collect()
            log.append("returned")
            result.setdefault(side, []).append([name, outcome, log])
    return result


class SelfFreeingSqrtTest(unittest.TestCase):

    def test_a_sqrt_that_frees_itself_while_it_runs(self):
        for kind in SELF_FREEING_SQRTS:
            with self.subTest(kind):
                got = in_new_interpreter(self, "test_liveness", "sqrt_freed_outcome", kind)
                # The fixture is right: on the model the sqrt is freed once
                # its call returned.
                for _, _, log in got["model"]:
                    self.assertIn("sqrt freed", log)
                    self.assertLess(log.index("sqrt returns"), log.index("sqrt freed"), log)
                self.assertEqual(got["module"], got["model"])


def vectorcall_from_a_dropped_tuple():
    """arctan called as C code calls it, with the arguments the items of a
    tuple that the caller drops while a keyword's __eq__ runs in binding:
    its result and the log of its argument, and the model's."""
    import ctypes
    log = []
    holder = [(Held(0.5, log), 3)]
    items = id(holder[0]) + tuple.__basicsize__  # the tuple's own array
    # The function's own vectorcall, as PyObject_Vectorcall finds it: at the
    # type's tp_vectorcall_offset, the seventh word of a type object.
    word = ctypes.sizeof(ctypes.c_void_p)
    offset = ctypes.c_ssize_t.from_address(id(type(trig.arctan)) + 7 * word).value
    address = ctypes.c_void_p.from_address(id(trig.arctan) + offset).value
    entry = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t,
                              ctypes.py_object)(address)

    def dropped():
        holder.clear()
        gc.collect()
        # New pairs, the first of which takes its memory where the freed
        # tuple goes to a free list: a read of it then finds (0.0, 0).
        dropped.pairs = [(float(i), i) for i in range(100)]

    Key.action = dropped
    try:
        module = described(lambda: entry(trig.arctan, items, 1, (Key("iter"),)))
    finally:
        Key.action = None
    log.append("returned")
    return {"module": module, "log": log, "model": described(lambda: new_model().arctan(0.5, 3))}


class OwnershipTest(unittest.TestCase):

    def test_what_a_caller_drops_in_the_middle_of_a_call(self):
        for scenario in OWNERSHIP:
            with self.subTest(scenario):
                got = in_new_interpreter(self, "test_liveness", "ownership_outcome", scenario)
                # The fixture is right: on the model the arguments end as
                # the call returns.
                model_log = got["model"]["log"]
                self.assertTrue(model_log[-2].startswith("end of "), model_log)
                self.assertNotIn("the partial holds the only reference to the function: False", model_log)
                self.assertEqual(got["module"], got["model"])

    def test_a_caller_in_c_that_frees_its_arguments_array(self):
        got = in_new_interpreter(self, "test_liveness", "vectorcall_from_a_dropped_tuple")
        self.assertEqual(got["module"], got["model"])
        self.assertEqual(got["log"][-2:], ["end of Held(0.5)", "returned"], got["log"])


# --- 2. long calls ----------------------------------------------------------------
#
# Liveness is a matter of events, not of time: a long loop takes a turn every
# Pacer_PASSES passes, and a signal, an interrupt or an exception that
# another thread sets is handled at the first turn after it was set; other
# threads run at the turns. The loops below run with a sqrt that counts its
# calls and runs no Python code (math.sqrt behind functools' C cache), so
# that nothing but the module's own turns lets another thread or a handler
# run, and the count of its calls says how many steps the loop made.

class Drifting(float):
    """A float whose subtraction from a float is code of its own: every
    Newton step runs Python code, and the arguments keep the generic path."""

    def __rsub__(self, other):
        return float(other) - float(self)


class Boundless(float):
    """An infinite pi of a float subclass, which keeps sin on its generic
    path: x is infinite, and the series never ends."""


def _mark(function, statement):
    """The extension's line for the first statement of the model's
    `function` that begins with `statement`."""
    with open(MODEL_PATH, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next(n for n, text in enumerate(lines) if text.startswith(f"def {function}("))
    for number, text in enumerate(lines[start:], start + 1):
        if text.strip().startswith(statement):
            return model_line(number)
    raise LookupError(statement)


NEWTON_STEP = ("arctan", _mark("arctan", "theta = theta -"))
SINE_SERIES = ("sin", _mark("sin", "while "))

# What each loop calls, directly or not.
CALLEES = {"arctan": {"_tan_rad", "sin", "cosin"}, "sin": set()}

# The passes of a long loop from one turn to the next: a call of arctan with
# this many steps takes its first turn after its last step.
Pacer_PASSES = 64
# A Newton step calls sqrt twice, once in each of its tangents.
SQRTS_PER_TURN = 2 * Pacer_PASSES
# Steps that take a minute or more: a call that is not stopped ends, and its
# test fails, long before the guard against a hang fires.
LONG = 10**8


def counting_sqrt():
    return functools.lru_cache(maxsize=None)(math.sqrt)


def sqrt_calls(sqrt):
    info = sqrt.cache_info()
    return info.hits + info.misses


# case -> (bindings of module globals, given the counting sqrt; function;
# arguments; the loop that runs; the sqrt calls from one turn to the next,
# None where the loop calls no sqrt or runs Python code between its turns)
LONG_CALLS = {
    "arctan with a huge iter, the fast path":
        (lambda sqrt: {"algebra": module_with("algebra", sqrt=sqrt)}, "arctan", (0.5, LONG), NEWTON_STEP,
         SQRTS_PER_TURN),
    "arctan with a huge iter, the generic loop":
        (lambda sqrt: {"algebra": module_with("algebra", sqrt=sqrt),
                       "_tan_rad": functools.partial(ORIGINAL["_tan_rad"])},
         "arctan", (0.5, LONG), NEWTON_STEP, SQRTS_PER_TURN),
    "arctan with a huge iter, an argument of a float subclass":
        (lambda sqrt: {"algebra": module_with("algebra", sqrt=sqrt)}, "arctan", (Drifting(0.5), LONG),
         NEWTON_STEP, None),
    "sin, constants an exact module with an infinite float pi":
        (lambda sqrt: {"constants": module_with("endless", pi=math.inf)}, "sin", (30,), SINE_SERIES, None),
    "sin, constants a SimpleNamespace with an infinite pi of a float subclass":
        (lambda sqrt: {"constants": types.SimpleNamespace(pi=Boundless("inf"))}, "sin", (30,), SINE_SERIES,
         None),
}


class Stop(BaseException):
    """Raised by the SIGALRM handler of a scenario, or set for the thread of
    the call by another; no Exception, so that nothing on the way takes it
    for the outcome of the call."""


def _raise_stop(signum, frame):
    raise Stop(f"signal {signum}")


def _set_async_exc(thread, exc_type):
    import ctypes
    set_exc = ctypes.pythonapi.PyThreadState_SetAsyncExc
    set_exc.argtypes = (ctypes.c_ulong, ctypes.py_object)
    return set_exc(thread.ident, exc_type)


# How another thread stops the call: a signal whose handler raises Stop, a
# watchdog's interrupt_main, an exception set for the call's thread.
STOPPERS = {
    "signal": lambda: os.kill(os.getpid(), signal.SIGALRM),
    "watchdog": _thread.interrupt_main,
    "async": lambda: _set_async_exc(threading.main_thread(), Stop),
}
# The other thread stops the call once it has run at this many turns.
TURNS_BEFORE_THE_STOP = 3


def _last_entries(exc):
    """The entries of exc's traceback but this module's own frames (its
    calls and its signal handler): what the call itself added."""
    return [(entry.name, entry.lineno) for entry in traceback.extract_tb(exc.__traceback__)
            if entry.filename != __file__]


def long_call_outcome(case, stopped_by):
    """Runs the long call of `case` in the main thread while another thread
    runs whenever it is let, noting the sqrt calls made so far each time;
    once it has run at TURNS_BEFORE_THE_STOP turns it stops the call as
    STOPPERS[stopped_by] does. What the call did, its entries, and the sqrt
    calls at each of the other thread's turns, at the stop's setting and at
    the end."""
    bindings, name, args, _, period = LONG_CALLS[case]
    sqrt = counting_sqrt()
    fn = getattr(trig, name)
    turns, stopped_at = [], []
    started, done = threading.Event(), threading.Event()

    def other():
        started.wait()
        while not done.is_set():
            # Every pass lets go of the lock and waits for it again, which
            # the call lets go of only at a turn.
            time.sleep(0)
            calls = sqrt_calls(sqrt)
            if done.is_set() or (period and calls in (0, *turns[-1:])):
                continue  # not in the call yet, or at the same turn again
            turns.append(calls)
            if len(turns) == TURNS_BEFORE_THE_STOP:
                STOPPERS[stopped_by]()
                stopped_at.append(calls)

    # interrupt_main does nothing while SIGINT is ignored, as it is for a
    # process started in the background.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGALRM, _raise_stop)
    sys.setswitchinterval(0.001)
    thread = threading.Thread(target=other)
    thread.start()
    try:
        with rebound(trig, **bindings(sqrt)):
            started.set()
            try:
                fn(*args)
                outcome, own, ours = "returned", [], []
            except (Stop, KeyboardInterrupt) as exc:
                outcome = f"raised {type(exc).__name__}"
                own, ours = _last_entries(exc), entries(exc.__traceback__)
            end = sqrt_calls(sqrt)
    finally:
        done.set()
        thread.join()
    return {"outcome": outcome, "entries": [list(entry) for entry in ours], "added": [list(e) for e in own],
            "turns": turns[:TURNS_BEFORE_THE_STOP], "set at": stopped_at[0] if stopped_at else None,
            "end": end}


class LongCallTest(unittest.TestCase):

    def assertStoppedInLoop(self, stopped_by):
        raised = "raised KeyboardInterrupt" if stopped_by == "watchdog" else "raised Stop"
        for case, (_, _, _, loop, period) in LONG_CALLS.items():
            with self.subTest(case):
                got = in_new_interpreter(self, "test_liveness", "long_call_outcome", case, stopped_by)
                self.assertEqual(got["outcome"], raised, got)
                # The call's own entry is at its loop; any entries after it
                # are of the functions that the loop calls.
                self.assertEqual(got["entries"][0], list(loop), got)
                self.assertLessEqual({name for name, _ in got["entries"][1:]}, CALLEES[loop[0]], got)
                if loop == NEWTON_STEP:
                    # Stopped within a turn's steps of being set.
                    self.assertLessEqual(got["end"] - got["set at"], SQRTS_PER_TURN, got)
                if period:
                    # The other thread ran at turns only, at more than one,
                    # and the stop came at the first turn after it was set,
                    # with no entry but the loop's.
                    self.assertEqual([n % period for n in got["turns"]], [0] * TURNS_BEFORE_THE_STOP, got)
                    self.assertEqual(len(set(got["turns"])), TURNS_BEFORE_THE_STOP, got)
                    self.assertEqual(got["end"] - got["set at"], period, got)
                    self.assertEqual(got["added"], [[f"geometry.trigonometry.{loop[0]}", loop[1]]], got)

    def test_a_signal_handler_stops_a_long_call_at_its_next_turn(self):
        self.assertStoppedInLoop("signal")

    def test_a_watchdog_interrupts_a_long_call_at_its_next_turn(self):
        self.assertStoppedInLoop("watchdog")

    def test_an_exception_set_by_another_thread_stops_a_long_call_at_its_next_turn(self):
        self.assertStoppedInLoop("async")


def resumes(interval, steps):
    """How many times a busy thread beside arctan(0.5, steps) resumes during
    the call, at a switch interval of `interval` seconds: the distinct sqrt
    counts it sees while the call runs."""
    sqrt = counting_sqrt()
    seen = set()
    started, done = threading.Event(), threading.Event()

    def busy():
        started.set()
        while not done.is_set():
            seen.add(sqrt_calls(sqrt))

    saved = sys.getswitchinterval()
    sys.setswitchinterval(interval)
    thread = threading.Thread(target=busy)
    try:
        with rebound(trig, algebra=module_with("algebra", sqrt=sqrt)):
            thread.start()
            started.wait()
            trig.arctan(0.5, steps)
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(saved)
    # The counts before and after the call are not resumes within it.
    return len(seen - {0, sqrt_calls(sqrt)})


def resumes_at(intervals, steps):
    return [resumes(interval, steps) for interval in intervals]


class SwitchIntervalTest(unittest.TestCase):

    def test_other_threads_run_at_the_interpreters_switch_interval(self):
        # A long call lets a busy thread run as often as the interpreter's
        # switch interval asks: at 50 times the interval, far fewer resumes.
        # (On a loaded machine the busy thread's own wake-ups come later,
        # which brings the counts closer; a call that kept a fixed interval
        # of its own would make them about equal.)
        short, long = in_new_interpreter(self, "test_liveness", "resumes_at", (0.001, 0.05), 2_000_000)
        self.assertGreaterEqual(long, 1, (short, long))
        self.assertGreater(short, 3 * long, (short, long))


def with_signal_pending(signum, call):
    """call() made with `signum` already pending: the signal is raised from
    C (PyErr_SetInterruptEx) and the call starts in the same run of C
    code, so that the interpreter has had no chance to handle it first."""
    import ctypes
    trip = functools.partial(ctypes.pythonapi.PyErr_SetInterruptEx, signum)
    return list(map(operator.methodcaller("__call__"), [trip, call]))[1]


def traced_after_a_stop():
    """A thread with a tracer, whose long call another thread stops with an
    exception set for it: whether it was stopped, and the Python functions
    that the tracer saw called after that."""
    seen, got = [], {}

    def tracer(frame, event, arg):
        if event == "call":
            seen.append(frame.f_code.co_name)

    def afterwards():
        pass

    sqrt = counting_sqrt()

    def run():
        sys.settrace(tracer)
        try:
            trig.arctan(0.5, LONG)
        except Stop:
            got["stopped"] = True
        seen.clear()
        afterwards()
        sys.settrace(None)
        got["traced"] = list(seen)

    worker = threading.Thread(target=run)
    with rebound(trig, algebra=module_with("algebra", sqrt=sqrt)):
        worker.start()
        # Set once the call is in its loop, whose turns alone let this
        # thread run.
        while not sqrt_calls(sqrt):
            time.sleep(0)
        _set_async_exc(worker, Stop)
        worker.join()
    return got


class TurnTest(Comparison):
    """What a long loop's turn does: a signal already pending when the loop
    starts is handled at its first turn, inside the call; what a handler
    changes there, the steps after it use; the stopping exception carries
    the loop's entry and nothing after it; a traced thread goes on being
    traced."""

    def test_a_signal_pending_as_the_call_starts_is_handled_at_the_first_turn(self):
        # The first turn comes after the Pacer_PASSES-th step: a call with
        # fewer steps is short, as a builtin's would be, and the signal is
        # handled after it has returned.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        # Both ways of the fast path (a foreign sqrt takes the held one), and
        # the generic loop.
        cases = ((Pacer_PASSES - 1, []), (Pacer_PASSES, [("arctan", 108)]), (LONG, [("arctan", 108)]))
        for space in (trig, self.generic):
            for sqrt in (math.sqrt, counting_sqrt()):
                for steps, added in cases:
                    with rebound(space, algebra=module_with("algebra", sqrt=sqrt)):
                        try:
                            with_signal_pending(signal.SIGINT, functools.partial(space.arctan, 0.5, steps))
                        except KeyboardInterrupt as exc:
                            got = [(name.rpartition(".")[2], line) for name, line in _last_entries(exc)]
                        else:
                            got = "no KeyboardInterrupt"
                    self.compared += 1
                    if got != added:
                        self.disagree(f"{space.__name__}.arctan(0.5, {steps}), sqrt {sqrt!r}, SIGINT pending: "
                                      f"{got}, not {added}")
        self.verdict()

    def test_a_handler_that_rebinds_at_the_turn_changes_the_steps_after_it(self):
        # The rest of the steps, made by the fast path's own loop or handed to
        # the generic one, see what the handler bound, as the generic-only
        # build's steps do.
        rebindings = {
            "_tan_rad": lambda space: {"_tan_rad": lambda theta: math.tan(theta) * 1.5},
            "algebra.sqrt": lambda space: {"algebra": module_with("algebra", sqrt=lambda v: math.sqrt(v) / 2)},
            # pi cancels out of _tan_rad, unless the next step can't use it.
            "pi": lambda space: {"constants": module_with("constants", pi=Decimal(3))},
        }
        usr1 = signal.getsignal(signal.SIGUSR1)
        self.addCleanup(signal.signal, signal.SIGUSR1, usr1)
        for what, rebind in rebindings.items():
            got = []
            for space in (trig, self.generic):
                with restoring(space):
                    signal.signal(signal.SIGUSR1, lambda signum, frame: vars(space).update(rebind(space)))
                    call = functools.partial(space.arctan, 0.5, 100)
                    got.append(outcome(with_signal_pending, signal.SIGUSR1, call))
            self.compared += 1
            if got[0] != got[1]:
                self.disagree(f"arctan(0.5, 100), {what} rebound at the first turn:\n"
                              f"  fast    {got[0]}\n  generic {got[1]}")
            self.assertNotEqual(got[1], outcome(trig.arctan, 0.5, 100), f"rebinding {what} changed nothing")
        self.verdict()

    def test_a_thread_stopped_in_a_long_loop_is_traced_afterwards(self):
        got = in_new_interpreter(self, "test_liveness", "traced_after_a_stop")
        self.assertEqual(got, {"stopped": True, "traced": ["afterwards"]})


# --- 3. threads that rebind while others call -------------------------------------------------------------------------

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
                found.setdefault(described(lambda: result[1], message=False, caught=True), result)
                trail = chooser.trail
                while trail and trail[-1][0] + 1 == trail[-1][1]:
                    trail.pop()
                if not trail:
                    break
                script = [i for i, _ in trail[:-1]] + [trail[-1][0] + 1]
            self.memo[key] = list(found.values())
        return self.memo[key]

    def outcome_texts(self, name, args):
        return {described(lambda: value, message=False, caught=True) for _, value in self.outcomes(name, args)}


# (function, args, whether every mixture of bindings can be enumerated)
THREAD_CALLS = [
    ("sin", (30,), True), ("sin", (200.5,), True), ("cosin", (30,), True),
    ("cosin", (120.0,), True), ("tan", (30,), True), ("tan", (90,), True),
    ("_tan_rad", (0.5,), True), ("arctan", (0.5, 1), True), ("arctan", (4, 1), True),
    ("arctan", (0.5,), False), ("arctan2", (1, 0), True), ("arctan2", (-1, 0.0), True),
    ("arctan2", (0, 0), True), ("arctan2", (1, -1), False), ("arctan2", (-1, -2), False),
    ("arctan2", (0.0, -1.0), False),
]

def _keyed(name, **attrs):
    """A module whose dict has a key that is no str: the fast paths read no
    attribute of it from their cache."""
    module = module_with(name, **attrs)
    vars(module)[1] = "a key no str"
    return module


# Each binding the rebinding thread cycles through, per name. The second
# algebra gives the same square root through another module object.
THREAD_BINDINGS = {
    "sin": (ORIGINAL["sin"], half),
    "constants": (trig.constants, THREE),
    "algebra": (trig.algebra, module_with("algebra2", sqrt=math.sqrt)),
}
# Bindings that change no value: the same pi and the same roots, through
# holders that the fast paths read from their cache, or must read anew
# (a key no str), and through a sqrt of Python code, in which the threads
# may switch in the middle of a call. Every call gives what it gives under
# the first, whenever the bindings change; the states come in a random
# order, so that any one may follow any other.
SAME_VALUE_BINDINGS = {
    "constants": (trig.constants, _keyed("constants2", pi=math.pi), types.SimpleNamespace(pi=math.pi)),
    "algebra": (trig.algebra, module_with("algebra2", sqrt=lambda v: math.sqrt(v)),
                _keyed("algebra3", sqrt=math.sqrt)),
}


def _thread_state(bindings, k):
    """The bindings of the rebinding thread's k-th state."""
    state = {}
    for name, options in bindings.items():
        k, digit = divmod(k, len(options))
        state[name] = options[digit]
    return state


def thread_outcomes(enough, same_values=False):
    """Threads call the six functions while another rebinds `sin`,
    `constants` and `algebra` (with `same_values`, only the last two, to
    holders of the same values), one name at a time, and back, until it has
    rebound them `enough` times and the callers have made as many calls
    under one binding and as many while it rebound. A call
    during which no binding changed must give what the model gives under the
    bindings of that moment; any other call, an outcome that some choice of
    bindings at each lookup gives (or, where those cannot be enumerated, a
    float; with `same_values`, what the model gives)."""
    bindings = SAME_VALUE_BINDINGS if same_values else THREAD_BINDINGS
    states = math.prod(len(options) for options in bindings.values())
    expected = {}
    for k in range(states):
        model = new_model()
        own = {name: model.__dict__[name] for name in FUNCTIONS}
        names = _thread_state(bindings, k)
        if "sin" in names:
            names["sin"] = own["sin"] if names["sin"] is ORIGINAL["sin"] else names["sin"]
        with rebound(model, **names):
            for name, args, _ in THREAD_CALLS:
                expected[k, name, args] = described(lambda: own[name](*args), message=False)
    mixtures = Mixtures([half], [math.pi, THREE.pi])
    mixed_allowed = {(name, args): mixtures.outcome_texts(name, args)
                     for name, args, enumerable in THREAD_CALLS if enumerable}
    problems = [f"{name}{args} under state {k} gives {want}, not a mixture"
                for (k, name, args), want in expected.items()
                if (name, args) in mixed_allowed and want not in mixed_allowed[name, args]]

    generation = [0]  # odd while a rebinding is under way
    stop = threading.Event()
    counts = collections.Counter()

    def rebinder():
        k = 0
        order = random.Random(k)
        while not stop.is_set():
            k = order.randrange(states) if same_values else k + 1
            generation[0] += 1
            for name, value in _thread_state(bindings, k % states).items():
                setattr(trig, name, value)
            generation[0] += 1
            if k % 5 == 0:
                # A while under one binding, a different one each time.
                stop.wait(0.0005)

    def caller():
        while not stop.is_set():
            for name, args, enumerable in THREAD_CALLS:
                before = generation[0]
                got = described(lambda: ORIGINAL[name](*args), message=False)
                after = generation[0]
                if before == after and before % 2 == 0:
                    counts["calls under one binding"] += 1
                    want = expected[(before // 2) % states, name, args]
                    ok = got == want
                elif same_values:
                    counts["calls while rebinding"] += 1
                    want = expected[0, name, args]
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
            while min(counts["calls under one binding"], counts["calls while rebinding"],
                      generation[0] // 2) < enough:
                stop.wait(0.01)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
            sys.setswitchinterval(interval)
    return {"problems": problems, "counts": dict(counts), "rebindings": generation[0] // 2}


class ThreadTest(unittest.TestCase):

    def test_rebinding_while_other_threads_call(self):
        for where, result in (("alone", lambda: in_new_interpreter(self, "test_liveness", "thread_outcomes", 200)),
                              ("here", lambda: thread_outcomes(200))):
            with self.subTest(where):
                self.assertEqual(result()["problems"], [])

    def test_rebinding_to_the_same_values_while_other_threads_call(self):
        got = in_new_interpreter(self, "test_liveness", "thread_outcomes", 2000, True)
        self.assertEqual(got["problems"], [])


if __name__ == "__main__":
    unittest.main()
