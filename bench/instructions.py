"""Counts the instructions of one call of each function and of its nearest
`math` counterpart, with valgrind's callgrind, which counts the same for the
same program whatever else the machine is doing.

Run it as `python bench/instructions.py` with the module installed and
valgrind on the machine (`./dev bench --instructions [VERSION...]` does so
for each version). Each expression runs in a loop of N and of 2N calls, and
the same loops with no call at all; one call is the difference of the two
differences over N. Hash randomisation is off, so that the runs repeat.
"""

import os
import platform
import subprocess
import sys
import tempfile

N = 2000

# (the module's call, its math counterpart or None)
# The math functions are bound to names of their own, as the module's are,
# so that both calls look their names up the same way.
CASES = [
    ("sin(30.5)", "math_sin(radians(30.5))"),
    ("cosin(30.5)", "math_cos(radians(30.5))"),
    ("tan(30.5)", "math_tan(radians(30.5))"),
    ("_tan_rad(0.5)", "math_tan(0.5)"),
    ("arctan(0.5)", "atan(0.5)"),
    ("arctan2(1.0, 2.0)", "atan2(1.0, 2.0)"),
]

PROGRAM = """
from math import atan, atan2, cos as math_cos, radians, sin as math_sin, tan as math_tan
from geometry.trigonometry import sin, cosin, tan, _tan_rad, arctan, arctan2
f = {f}
for _ in range({n}):
    f()
"""


def collected(expression, n):
    """The instructions callgrind counts for the program with the loop of n
    calls of expression (None: a loop that calls nothing)."""
    f = f"lambda: {expression}" if expression else "lambda: None"
    env = dict(os.environ, PYTHONHASHSEED="0")
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           sys.executable, "-c", PROGRAM.format(f=f, n=n)],
                          capture_output=True, text=True, env=env, check=True,
                          cwd=tempfile.gettempdir())  # not beside a source tree's geometry/
    for line in done.stderr.splitlines():
        if "Collected" in line:
            return int(line.split()[-1])
    raise RuntimeError(f"no count from callgrind:\n{done.stderr[-2000:]}")


def per_call(expression, empty):
    return ((collected(expression, 2 * N) - collected(expression, N)) - empty) / N


def main():
    empty = collected(None, 2 * N) - collected(None, N)
    print(f"instructions per call on CPython {platform.python_version()} ({platform.machine()}), "
          f"counted by callgrind: loops of {N} and {2 * N} calls, net of the empty loop\n")
    print("| call | module | math counterpart | math | module/math |")
    print("|---|---:|---|---:|---:|")
    for call, counterpart in CASES:
        module = per_call(call, empty)
        math_count = per_call(counterpart, empty)
        print(f"| `{call}` | {module:,.0f} | `{counterpart}` | {math_count:,.0f} | {module / math_count:.2f}× |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
