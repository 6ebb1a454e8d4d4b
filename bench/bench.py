"""Time per call of geometry.trigonometry, of the plain-Python model in
tests/model.py and of the nearest function of the `math` module.

    python bench/bench.py [--target SECONDS] [--repeat N] [--json FILE]

For every call in CASES, each of the three is timed with timeit: the loop
count is chosen so that one repeat takes about --target seconds, the three
take turns repeat by repeat, and the best of --repeat repeats is reported
(the minimum is the run least disturbed by the rest of the machine; on a
shared machine the absolute times still drift, the ratios much less). The
table is Markdown, so that it can go into the README as printed.

- model/module: the model's time over the extension's, i.e. how many
  times faster the extension is than the model, which performs the same
  operations statement for statement.
- math/module: the time of the platform's libm function (plus the degree
  conversion where the angle is in degrees) over the extension's; below 1
  where math is faster.
  It is a yardstick only: math computes other values by another method.
- same: whether the extension's result has the same repr as the model's.

The model is loaded from its file as a module of its own and given the
extension's sibling modules, so both evaluate with the same `pi` and
`sqrt`.

A second table times five calls of the module with other siblings, each as
a ratio to the same call with the siblings as installed (the first column,
"stand-in"), measured turn about in the same run:

- sqrt a Python function: `algebra` a module whose `sqrt` is
  `def sqrt(x): return math.sqrt(x)`;
- pi a float subclass: `constants.pi` an instance of `class PiFloat(float)`,
  which keeps float's arithmetic;
- constants a namespace: `constants` a `types.SimpleNamespace` with the same
  `pi`.

A ✓ marks a ratio within its target (TARGETS, printed under the table).

A third table times the array module per element over ELEMENTS doubles on
each instruction set of this machine (each in an interpreter of its own,
with TRIGONOMETRY_LANES), beside the scalar function mapped over a list of
the same floats, the plain C loop of bench/plain.c (compiled here; without
a C compiler that column is empty) and NumPy's expression for the same
function (numpy.sin(numpy.radians(x)), ...) on Debian's python3 where it
has NumPy. A fourth makes sin over one array of 10**7 doubles with
threads=1 to 4 (as many as this process may use), each time over one
thread's, measured in the same run.
"""

import argparse
import array
import contextlib
import ctypes
import importlib.util
import json
import math
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import timeit
import types
from fractions import Fraction

import geometry.trigonometry as trig
import geometry.trigonometry_arrays as arrays

from instructions import ELEMENTS, compiled, PLAIN

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_PATH = os.path.join(os.path.dirname(HERE), "tests", "model.py")


def load_model():
    spec = importlib.util.spec_from_file_location("trigonometry_bench_model", MODEL_PATH)
    model = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(model)
    model.constants = trig.constants
    model.algebra = trig.algebra
    return model


# (function name, arguments, the math expression closest to the call)
CASES = [
    ("sin", (30,), "sin(radians(a0))"),
    ("sin", (30.5,), "sin(radians(a0))"),
    ("sin", (-200,), "sin(radians(a0))"),
    ("cosin", (60,), "cos(radians(a0))"),
    ("cosin", (60.5,), "cos(radians(a0))"),
    ("tan", (30,), "tan(radians(a0))"),
    ("tan", (30.5,), "tan(radians(a0))"),
    ("_tan_rad", (0.5,), "tan(a0)"),
    ("_tan_rad", (1,), "tan(a0)"),
    ("arctan", (0.5,), "atan(a0)"),
    ("arctan", (2,), "atan(a0)"),
    ("arctan", (1, 5), "atan(a0)"),
    ("arctan2", (3, 4), "atan2(a0, a1)"),
    ("arctan2", (-3.0, -4.0), "atan2(a0, a1)"),
    ("sin", (Fraction(61, 2),), "sin(radians(a0))"),
    ("cosin", (Fraction(121, 2),), "cos(radians(a0))"),
    ("tan", (Fraction(61, 2),), "tan(radians(a0))"),
]

MATH_NAMES = {name: getattr(math, name) for name in ("sin", "cos", "tan", "atan", "atan2", "radians")}


def call_text(name, args):
    return f"{name}({', '.join(map(repr, args))})"


def calibrated(stmt, namespace, target):
    """A timeit.Timer for stmt and the loop count that takes about `target` s."""
    # Unpacked in the setup, the names are locals of the timing loop, which
    # costs less to read than a global and the same for all three columns.
    setup = "; ".join(f"{name} = _namespace[{name!r}]" for name in namespace)
    timer = timeit.Timer(stmt, setup, globals={"_namespace": namespace})
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= target / 4:
            break
        number *= 2 if elapsed > target / 40 else 10
    return timer, max(1, round(number * target / elapsed))


def best_times(timings, repeat):
    """Best seconds per execution for each (stmt, namespace, target), or
    (stmt, namespace, target, context): context() gives the context manager
    that each of its timings runs in.

    The repeats take turns between the statements, so that a slow spell
    of the machine hits all of them alike instead of one column."""
    contexts = [timing[3] if len(timing) > 3 else contextlib.nullcontext for timing in timings]
    calibrations = []
    for (stmt, namespace, target, *_), context in zip(timings, contexts):
        with context():
            calibrations.append(calibrated(stmt, namespace, target))
    best = [float("inf")] * len(timings)
    for _ in range(repeat):
        for k, ((timer, number), context) in enumerate(zip(calibrations, contexts)):
            with context():
                best[k] = min(best[k], timer.timeit(number) / number)
    return best


# --- other siblings -----------------------------------------------------------

SIBLING_CASES = [("sin", (30.5,)), ("cosin", (60.5,)), ("tan", (30.5,)), ("arctan", (0.5,)), ("arctan2", (3, 4))]


class PiFloat(float):
    """A float subclass with float's own arithmetic."""


def python_algebra():
    """A module, to be bound as `algebra`, whose sqrt is a Python function."""
    module = types.ModuleType("bench_algebra")
    exec("import math\n\n\ndef sqrt(x):\n    return math.sqrt(x)\n", module.__dict__)
    return module


@contextlib.contextmanager
def bound(space, **names):
    """The attributes of space set to the values for the block, then put back."""
    saved = {name: getattr(space, name) for name in names}
    try:
        for name, value in names.items():
            setattr(space, name, value)
        yield
    finally:
        for name, value in saved.items():
            setattr(space, name, value)


def sibling_configurations():
    """(heading, context()) for the stand-in case and each other configuration."""
    pi = trig.constants.pi
    algebra = python_algebra()
    return [
        ("stand-in", contextlib.nullcontext),
        ("sqrt a Python function", lambda: bound(trig, algebra=algebra)),
        ("pi a float subclass", lambda: bound(trig.constants, pi=PiFloat(pi))),
        ("constants a namespace", lambda: bound(trig, constants=types.SimpleNamespace(pi=pi))),
    ]


# The greatest ratio to the stand-in time that meets the target, per
# configuration and function.
TARGETS = {
    "sqrt a Python function": {"sin": 1.2, "cosin": 2.5, "tan": 2.5, "arctan": 2.5, "arctan2": 2.5},
    "pi a float subclass": {"sin": 2, "cosin": 2, "tan": 2, "arctan": 4, "arctan2": 4},
    "constants a namespace": {"sin": 2, "cosin": 2, "tan": 2, "arctan": 4, "arctan2": 4},
}
TARGETS_TEXT = ("Targets: with sqrt a Python function, cosin, tan, arctan(0.5) and arctan2 within 2.5× "
                "and sin within 1.2×; with pi a float subclass or constants a namespace, sin, cosin "
                "and tan within 2×, arctan and arctan2 within 4×. ✓ marks a ratio that meets its target.")


def sqrt_calls(name, args):
    """How many times one call calls algebra.sqrt."""
    count = [0]

    def sqrt(x):
        count[0] += 1
        return math.sqrt(x)

    with bound(trig, algebra=types.SimpleNamespace(sqrt=sqrt)):
        getattr(trig, name)(*args)
    return count[0]


BEYOND = "sqrt a Python function, beyond its calls"


def sibling_table(options):
    configurations = sibling_configurations()
    headings = [heading for heading, _ in configurations]
    headings.insert(2, BEYOND)
    print("| call | " + " | ".join(headings) + " |")
    print("|---|" + "---:|" * len(headings))
    # One call of the Python sqrt from C, as the module makes it.
    roots = [0.75] * 100
    one_call = best_times([("list(map(s, xs))", {"s": python_algebra().sqrt, "xs": roots}, options.target)],
                          options.repeat)[0] / len(roots)
    for name, args in SIBLING_CASES:
        arg_names = {f"a{i}": a for i, a in enumerate(args)}
        stmt = f"f({', '.join(arg_names)})"
        namespace = {"f": getattr(trig, name), **arg_names}
        calls = sqrt_calls(name, args)
        # The time beyond the Python sqrt's calls is a difference of two
        # timings: where the machine's drift makes it no time at all, the
        # row is measured again, and a second failure is said so.
        for _ in range(3):
            times = best_times([(stmt, namespace, options.target, context) for _, context in configurations],
                               options.repeat)
            beyond = (times[1] - calls * one_call) / times[0]
            if beyond > 0:
                break
        ratios = {heading: seconds / times[0] for (heading, _), seconds in zip(configurations[1:], times[1:])}
        ratios[BEYOND] = beyond
        targets = {**TARGETS, BEYOND: TARGETS["sqrt a Python function"]}
        cells = [show_time(times[0])] + [
            "not measured (its calls of sqrt measured longer than the call)" if ratios[heading] <= 0 else
            f"{ratios[heading]:.3g}×{' ✓' if ratios[heading] <= targets[heading][name] else ''}"
            for heading in headings[1:]]
        print(f"| `{call_text(name, args)}` | " + " | ".join(cells) + " |", flush=True)
    print()
    print(TARGETS_TEXT)
    print(f"{BEYOND}: its time less that of the calls it makes of the Python sqrt, "
          f"{show_time(one_call)} each (one call from C, measured in this run), over the stand-in time: "
          "those calls are the floor.")


def outcome(fn, args):
    try:
        return repr(fn(*args))
    except Exception as exc:  # a raising call is compared by its exception
        return f"{type(exc).__name__}: {exc}"


# --- arrays -------------------------------------------------------------------

def plain_loop(root):
    """The plain C loops as a function of (name, array of doubles), or None
    without a C compiler."""
    library = compiled(root, "plain", [PLAIN])
    if library is None:
        return None
    plain = ctypes.CDLL(library).trig_plain
    plain.argtypes = (ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long, ctypes.c_double)

    def run(name, values, out):
        address = values.buffer_info()[0]
        plain(name, address, out.buffer_info()[0], len(values), math.pi)
    return run


ELEMENT_FUNCTIONS = [("sin", "angles", b"sin", "sin(radians(v))"), ("cosin", "angles", b"sin", "cos(radians(v))"),
                     ("tan", "angles", b"sin", "tan(radians(v))"), ("arctan", "ratios", b"arctan", "arctan(v)")]


def element_operands():
    rng = random.Random(1)
    angles = array.array("d", (rng.uniform(-360.0, 360.0) for _ in range(ELEMENTS)))
    ratios = array.array("d", (rng.uniform(-1.0, 1.0) for _ in range(ELEMENTS)))
    return {"angles": angles, "ratios": ratios}


def element_times(options):
    """Seconds per element of each array function, in this process's
    instruction set."""
    operands = element_operands()
    out = array.array("d", operands["angles"])
    timings = [("f(v, out=o)", {"f": getattr(arrays, name), "v": operands[kind], "o": out}, options.target)
               for name, kind, _, _ in ELEMENT_FUNCTIONS]
    return [t / ELEMENTS for t in best_times(timings, options.repeat)]


def in_sets(options):
    """{instruction set: [seconds per element of each function]}, each set
    timed in an interpreter of its own (the set is chosen at import), the
    one the module chooses first."""
    known = {"x86_64": ["avx2", "sse2", "scalar"], "aarch64": ["neon", "scalar"]}.get(platform.machine(), ["scalar"])
    sets = known[known.index(arrays.instruction_set):]
    times = {}
    for name in sets:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--element-times", "--target",
                               str(options.target), "--repeat", str(options.repeat)], capture_output=True, text=True,
                              check=True, env=dict(os.environ, TRIGONOMETRY_LANES=name))
        times[name] = json.loads(done.stdout)
    return times


NUMPY_TIMES = """
import json, random, sys, timeit
import numpy
from numpy import arctan, cos, radians, sin, tan
rng = random.Random(1)
angles = numpy.array([rng.uniform(-360.0, 360.0) for _ in range({n})])
ratios = numpy.array([rng.uniform(-1.0, 1.0) for _ in range({n})])
operands = {{"angles": angles, "ratios": ratios}}
times = []
for expression, kind in {cases!r}:
    timer = timeit.Timer(expression, globals={{**globals(), "v": operands[kind]}})
    number = max(1, round({target} / min(timer.repeat(3, 1))))
    times.append(min(timer.repeat({repeat}, number)) / number / {n})
print(json.dumps(times))
"""


def numpy_times(options):
    """Seconds per element of each function's NumPy expression, by Debian's
    python3 where it has NumPy (the interpreters under test have none);
    None where there is none."""
    python = shutil.which("python3", path="/usr/bin")
    if python is None:
        return None
    code = NUMPY_TIMES.format(n=ELEMENTS, cases=[(e, kind) for _, kind, _, e in ELEMENT_FUNCTIONS],
                              target=options.target, repeat=options.repeat)
    done = subprocess.run([python, "-c", code], capture_output=True, text=True)
    return json.loads(done.stdout) if done.returncode == 0 else None


def element_table(options):
    operands = element_operands()
    out = array.array("d", operands["angles"])
    sets = in_sets(options)
    numpy_side = numpy_times(options)
    names = list(sets)
    print(f"Per element over {ELEMENTS:,} doubles (angles in [-360, 360], arctan's x in [-1, 1]), the array "
          f"module on each instruction set (TRIGONOMETRY_LANES; {names[0]} is the one it chooses here), beside "
          "map over a list, the plain C loop and NumPy's expression (`numpy.sin(numpy.radians(x))`, "
          "`numpy.arctan(x)`, by Debian's python3, timed in the same run):")
    print()
    print("| function | " + " | ".join(names) + " | map over a list | plain C loop | NumPy | "
          + " | ".join(f"{name}/scalar" for name in names[:-1]) + f" | NumPy/{names[0]} |")
    print("|---|" + "---:|" * (2 * len(names) + 3))
    with tempfile.TemporaryDirectory(prefix="trig-bench-") as root:
        plain = plain_loop(root)
        for k, (name, kind, yardstick, _) in enumerate(ELEMENT_FUNCTIONS):
            values = operands[kind]
            timings = [("list(map(f, v))", {"f": getattr(trig, name), "v": values.tolist()}, options.target)]
            if plain:
                timings.append(("p(n, v, o)", {"p": plain, "n": yardstick, "v": values, "o": out}, options.target))
            times = [t / ELEMENTS for t in best_times(timings, options.repeat)]
            mapped, plain_time = times[0], times[1] if plain else None
            by_set = {name: sets[name][k] for name in names}
            numpy_time = numpy_side[k] if numpy_side else None
            cells = [show_time(by_set[n]) for n in names] + [show_time(mapped),
                                                             show_time(plain_time) if plain_time else "",
                                                             show_time(numpy_time) if numpy_time else ""]
            cells += [f"{by_set[n] / by_set['scalar']:.2f}×" for n in names[:-1]]
            cells.append(f"{numpy_time / by_set[names[0]]:.2g}×" if numpy_time else "")
            print(f"| `{name}` | " + " | ".join(cells) + " |", flush=True)


def threads_table(options):
    cores = min(4, len(os.sched_getaffinity(0)))
    n = 10 ** 7
    rng = random.Random(2)
    angles = array.array("d", (rng.uniform(-360.0, 360.0) for _ in range(n)))
    out = array.array("d", bytes(8 * n))
    print(f"`sin` over one array of {n:,} doubles, made by `threads` threads in one call "
          f"({cores} of the cores this process may use):")
    print()
    print("| threads | per element | over one thread's time |")
    print("|---:|---:|---:|")
    timings = [("f(v, out=o, threads=k)", {"f": arrays.sin, "v": angles, "o": out, "k": k}, options.target)
               for k in range(1, cores + 1)]
    times = best_times(timings, options.repeat)
    for k, seconds in enumerate(times, 1):
        print(f"| {k} | {show_time(seconds / n)} | {times[0] / seconds:.2f}× |", flush=True)


def processor():
    """The processor's model, as the kernel names it."""
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith(("model name", "Model")):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "an unnamed processor"


def show_time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e9:.0f} ns" if seconds >= 1e-7 else f"{seconds * 1e9:.1f} ns"


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Times geometry.trigonometry against its plain-Python model and the math module.")
    parser.add_argument("--target", type=float, default=0.02,
                        help="seconds that one repeat should take (default 0.02)")
    parser.add_argument("--repeat", type=int, default=9, help="repeats per timing (default 9)")
    parser.add_argument("--json", metavar="FILE", help="also write the times of the first table into FILE as JSON")
    parser.add_argument("--element-times", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    if options.element_times:
        print(json.dumps(element_times(options)))
        return 0
    rows = []

    model = load_model()
    # Let the processor reach its working clock before the first row counts.
    best_times([("f(30)", {"f": trig.sin}, 10 * options.target)], 1)
    print(f"geometry.trigonometry on CPython {platform.python_version()} ({platform.machine()}, "
          f"{processor()}, {len(os.sched_getaffinity(0))} cores for this process), "
          f"pi = {trig.constants.pi!r}, sqrt from {trig.algebra.__name__}; "
          f"best of {options.repeat} repeats of about {options.target:g} s each")
    print()
    print("| call | module | model | math | model/module | math/module | same as model |")
    print("|---|---:|---:|---:|---:|---:|:---:|")
    for name, args, math_expr in CASES:
        arg_names = {f"a{i}": a for i, a in enumerate(args)}
        stmt = f"f({', '.join(arg_names)})"
        module_fn, model_fn = getattr(trig, name), getattr(model, name)
        module_time, model_time, math_time = best_times([
            (stmt, {"f": module_fn, **arg_names}, options.target),
            (stmt, {"f": model_fn, **arg_names}, options.target),
            (math_expr, {**MATH_NAMES, **arg_names}, options.target),
        ], options.repeat)
        same = outcome(module_fn, args) == outcome(model_fn, args)
        print(f"| `{call_text(name, args)}` | {show_time(module_time)} | {show_time(model_time)} "
              f"| {show_time(math_time)} | {model_time / module_time:.3g}× "
              f"| {math_time / module_time:.3g}× | {'yes' if same else '**NO**'} |",
              flush=True)
        rows.append({"call": call_text(name, args), "module": module_time, "model": model_time, "math": math_time})
    print()
    print("With other siblings, the time of each call over its time with the siblings as installed "
          "(stand-in), measured turn about:")
    print()
    sibling_table(options)
    print()
    element_table(options)
    print()
    threads_table(options)
    if options.json:
        with open(options.json, "w") as out:
            json.dump({"version": platform.python_version(), "machine": platform.machine(),
                       "repeat": options.repeat, "target": options.target, "rows": rows}, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
