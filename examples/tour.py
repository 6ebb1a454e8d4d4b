"""A short tour of geometry.trigonometry: each of its six functions on a few
arguments, with what it returns or raises; then the same functions over
arrays (geometry.trigonometry_arrays)."""

import array
import platform
import sys

import geometry.trigonometry as trig
import geometry.trigonometry_arrays as arrays

CALLS = [
    ("sin", (30,)), ("sin", (90,)), ("sin", (-45.0,)), ("sin", (10**30 + 30,)),
    ("cosin", (60,)), ("cosin", (90,)), ("cosin", (180,)), ("cosin", (float("nan"),)),
    ("tan", (45,)), ("tan", (180,)), ("tan", (90,)),
    ("_tan_rad", (0.7853981633974483,)), ("_tan_rad", (1,)),
    ("arctan", (1,)), ("arctan", (0.5, 5)), ("arctan", (-10,)), ("arctan", (float("inf"),)),
    ("arctan2", (1, 1)), ("arctan2", (1, -1)), ("arctan2", (-1, 0)), ("arctan2", (0, 0)),
]


def show(name, args):
    call = f"{name}({', '.join(map(repr, args))})"
    try:
        result = repr(getattr(trig, name)(*args))
    except Exception as exc:  # the tour shows what each call raises
        result = f"raises {type(exc).__name__}: {exc}"
    print(f"  {call:<32} {result}")


def main():
    # The texts of some exceptions are the interpreter's own, and differ
    # between versions.
    print(f"CPython {platform.python_version()} on {platform.machine()} ({sys.executable})")
    print(f"geometry.trigonometry, with pi = {trig.constants.pi!r} and sqrt from {trig.algebra.__name__}")
    for name, args in CALLS:
        show(name, args)
    print(f"geometry.trigonometry_arrays, on the {arrays.instruction_set} instruction set of this machine:")
    angles = array.array("d", [0.0, 30.0, 90.0, 180.0, 390.0])
    print(f"  sin({angles})\n    = {arrays.sin(angles)}")
    print(f"  arctan2(1.0, {array.array('d', [1.0, -1.0, 0.0])})\n"
          f"    = {arrays.arctan2(1.0, array.array('d', [1.0, -1.0, 0.0]))}")
    try:
        arrays.tan(array.array("d", [45.0, 90.0]))
    except ZeroDivisionError as exc:
        print(f"  tan(array('d', [45.0, 90.0])) raises ZeroDivisionError: {exc} ({', '.join(exc.__notes__)})")
    print(f"  tan(array('d', [45.0, 90.0]), errors='nan')\n"
          f"    = {arrays.tan(array.array('d', [45.0, 90.0]), errors='nan')}")
    print(f"tour done: {len(CALLS)} calls of geometry.trigonometry and 4 of geometry.trigonometry_arrays "
          f"on CPython {platform.python_version()}")


if __name__ == "__main__":
    main()
