"""Counts the floats that one call of each function makes, on its fast path
and, for comparison, with the fast paths turned off by a rebinding that
changes nothing of the result.

Run it as `python bench/allocations.py` with the module installed and
valgrind on the machine. Each case runs its calls under callgrind, which
records how often each C function was called; the calls of
PyFloat_FromDouble, less those of the same program making no call,
divided by the number of calls, are the floats one call makes. (Counting
the allocator's calls would not do: a freed float goes to the
interpreter's free list and the next one comes from there.)
"""

import os
import re
import subprocess
import sys
import tempfile

FAST_CALLS = 2000
GENERIC_CALLS = 20

CASES = [
    ("sin(30.5)", "sin", "(30.5,)"),
    ("_tan_rad(0.5)", "_tan_rad", "(0.5,)"),
    ("arctan(0.5)", "arctan", "(0.5,)"),
    ("arctan2(3, 4)", "arctan2", "(3, 4)"),
]

# A `constants` that gives the same pi through a property, which the fast
# paths do not read (a namespace or a module they do), keeps every fast
# path off, so the generic path runs with the same numbers.
PROGRAM = """
import geometry.trigonometry as t
if {generic}:
    class Constants:
        pi = property(lambda self, pi=t.constants.pi: pi)
    t.constants = Constants()
f, args = t.{name}, {args}
for _ in range({n}):
    f(*args)
"""

WATCHED = "PyFloat_FromDouble"


def calls_made(program):
    """Calls of the watched C function in a run of `program`, from the
    callgrind output's call records (cfn= names the callee, calls= counts)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        sys.executable, "-c", program],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp)
        names, count, callee = {}, 0, None
        with open(out) as lines:
            for line in lines:
                if line.startswith("cfn="):
                    m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.strip())
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    callee = names.get(m.group(1))
                elif line.startswith("calls=") and callee == WATCHED:
                    count += int(line.split("=")[1].split()[0])
        return count


def per_call(name, args, generic, n):
    base = calls_made(PROGRAM.format(generic=generic, name=name, args=args, n=0))
    full = calls_made(PROGRAM.format(generic=generic, name=name, args=args, n=n))
    return (full - base) / n


def main():
    print(f"floats made per call, counted by callgrind over {FAST_CALLS} calls on the fast path"
          f" and {GENERIC_CALLS} on the generic path")
    print()
    print("| call | fast path | generic path |")
    print("|---|---:|---:|")
    for label, name, args in CASES:
        fast = per_call(name, args, False, FAST_CALLS)
        generic = per_call(name, args, True, GENERIC_CALLS)
        print(f"| `{label}` | {fast:.2f} | {generic:.1f} |")


if __name__ == "__main__":
    main()
