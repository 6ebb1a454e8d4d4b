"""Time per call of geometry.trigonometry, of the plain-Python model in
tests/model.py and of the nearest function of the `math` module.

    python bench/bench.py [--target SECONDS] [--repeat N]

For every call in CASES, each of the three is timed with timeit: the loop
count is chosen so that one repeat takes about --target seconds, and the
best of --repeat repeats is reported (the minimum is the run least disturbed
by the rest of the machine). The table is Markdown, so that it can go into
the README as printed.

- model/module: how many times faster the extension is than the model,
  which performs the same operations statement for statement.
- math/module: the time of the platform's libm function (plus the degree
  conversion where the angle is in degrees) relative to the extension's.
  It is a yardstick only: math computes other values by another method.
- same: whether the extension's result has the same repr as the model's.

The model is loaded from its file as a module of its own and given the
extension's sibling modules, so both evaluate with the same `pi` and
`sqrt`.
"""

import argparse
import importlib.util
import math
import os
import platform
import sys
import timeit

import geometry.trigonometry as trig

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
]

MATH_NAMES = {name: getattr(math, name) for name in ("sin", "cos", "tan", "atan", "atan2", "radians")}


def call_text(name, args):
    return f"{name}({', '.join(map(repr, args))})"


def best_time(stmt, namespace, target, repeat):
    """Best seconds per execution of stmt over `repeat` repeats."""
    timer = timeit.Timer(stmt, globals=namespace)
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= target / 4:
            break
        number *= 2 if elapsed > target / 40 else 10
    number = max(1, round(number * target / elapsed))
    return min(timer.repeat(repeat=repeat, number=number)) / number


def outcome(fn, args):
    try:
        return repr(fn(*args))
    except Exception as exc:  # a raising call is compared by its exception
        return f"{type(exc).__name__}: {exc}"


def show_time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e9:.0f} ns"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", type=float, default=0.04,
                        help="seconds that one repeat should take (default 0.04)")
    parser.add_argument("--repeat", type=int, default=5, help="repeats per timing (default 5)")
    options = parser.parse_args(argv)

    model = load_model()
    print(f"geometry.trigonometry on CPython {platform.python_version()} ({platform.machine()}), "
          f"pi = {trig.constants.pi!r}, sqrt from {trig.algebra.__name__}; "
          f"best of {options.repeat} repeats of about {options.target:g} s each")
    print()
    print("| call | module | model | math | model/module | math/module | same as model |")
    print("|---|---:|---:|---:|---:|---:|:---:|")
    for name, args, math_expr in CASES:
        arg_names = {f"a{i}": a for i, a in enumerate(args)}
        stmt = f"f({', '.join(arg_names)})"
        module_fn, model_fn = getattr(trig, name), getattr(model, name)
        module_time = best_time(stmt, {"f": module_fn, **arg_names}, options.target, options.repeat)
        model_time = best_time(stmt, {"f": model_fn, **arg_names}, options.target, options.repeat)
        math_time = best_time(math_expr, {**MATH_NAMES, **arg_names}, options.target, options.repeat)
        same = outcome(module_fn, args) == outcome(model_fn, args)
        print(f"| `{call_text(name, args)}` | {show_time(module_time)} | {show_time(model_time)} "
              f"| {show_time(math_time)} | {model_time / module_time:.3g}× "
              f"| {math_time / module_time:.3g}× | {'yes' if same else '**NO**'} |",
              flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
