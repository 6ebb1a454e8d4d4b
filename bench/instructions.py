"""Counts the instructions of one call of each function and of its nearest
`math` counterpart, with valgrind's callgrind, which counts the same for the
same program whatever else the machine is doing.

Run it as `python bench/instructions.py` with the module installed, valgrind
on the machine and a C compiler (`./dev bench --instructions [VERSION...]`
does so for each version).

Only the measured loop is counted: a small helper library, compiled here
against this interpreter's headers, calls the expression N times from one
function, `trig_measured_loop`, and callgrind collects only between the
client requests around that loop (--collect-atstart=no, and
CALLGRIND_TOGGLE_COLLECT from valgrind's callgrind.h). Start-up, imports
and the rest of the program are not counted at all. One call is the count of the
loop less the count of the same loop calling `lambda: None`, over N.
Before the loop each expression runs a while (so that the interpreter has
specialised its code and filled its caches) and the collector is stopped;
hash randomisation and address space randomisation are off, so that two
runs count the same.
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import sysconfig
import tempfile

N = 1000
WARM_UP = 200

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
    ("sin(Fraction(61, 2))", "math_sin(radians(Fraction(61, 2)))"),
    # By keyword, beside the same calls by position above.
    ("sin(angle=30.5)", "math_sin(radians(30.5))"),
    ("arctan2(y=1.0, x=2.0)", "atan2(1.0, 2.0)"),
]

# Per element over arrays of ELEMENTS doubles: the array module's call,
# the scalar function mapped over a list of the same floats, and the
# yardstick of the array module's loop, a plain C loop (the helper's
# trig_plain): the sine series for the degree functions, arctan's 20 Newton
# steps for arctan.
ELEMENTS = 10_000
ELEMENT_CASES = [
    ("sin", "arrays.sin(angles, out=out)", "list(map(sin, angle_list))", "plain(b'sin')"),
    ("cosin", "arrays.cosin(angles, out=out)", "list(map(cosin, angle_list))", "plain(b'sin')"),
    ("tan", "arrays.tan(angles, out=out)", "list(map(tan, angle_list))", "plain(b'sin')"),
    ("arctan", "arrays.arctan(ratios, out=out)", "list(map(arctan, ratio_list))", "plain(b'arctan')"),
]

# sin per element by the layout and kind of its argument, beside the
# contiguous float64 array into `out`, the first row.
LAYOUT_CASES = [
    ("float64, contiguous, into out", "arrays.sin(angles, out=out)"),
    ("float64, every other element, into out", "arrays.sin(strided, out=out)"),
    ("int64, into out", "arrays.sin(int64s, out=out)"),
    ("float32, into out", "arrays.sin(float32s, out=out)"),
    ("float64, contiguous, a new array.array", "arrays.sin(angles)"),
]

HELPER = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

/* The measured loop: callgrind collects between the two toggles alone. */
int trig_measured_loop(PyObject* f, long n)
{
    int status = 0;
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < n; ++i) {
        PyObject* r = PyObject_CallNoArgs(f);
        if (!r) {
            status = -1;
            break;
        }
        Py_DECREF(r);
    }
    CALLGRIND_TOGGLE_COLLECT;
    return status;
}
"""

PROGRAM = """
import array, ctypes, gc, math, random
from fractions import Fraction
from math import atan, atan2, cos as math_cos, radians, sin as math_sin, tan as math_tan
from geometry.trigonometry import sin, cosin, tan, _tan_rad, arctan, arctan2
import geometry.trigonometry_arrays as arrays
helper = ctypes.PyDLL({helper!r})
loop = helper.trig_measured_loop
loop.argtypes, loop.restype = (ctypes.py_object, ctypes.c_long), ctypes.c_int
rng = random.Random(1)
angle_list = [rng.uniform(-360.0, 360.0) for _ in range({elements})]
ratio_list = [rng.uniform(-1.0, 1.0) for _ in range({elements})]
angles, ratios, out = array.array("d", angle_list), array.array("d", ratio_list), array.array("d", angle_list)
strided = memoryview(array.array("d", [a for a in angle_list for _ in (0, 1)]))[::2]
int64s, float32s = array.array("q", [round(a) for a in angle_list]), array.array("f", angle_list)
Doubles = ctypes.c_double * {elements}
plain_out = Doubles()
plain_in = {{b"sin": Doubles(*angle_list), b"arctan": Doubles(*ratio_list)}}
def plain(name):
    helper.trig_plain(name, plain_in[name], plain_out, ctypes.c_long({elements}), ctypes.c_double(math.pi))
f = {f}
for _ in range({warm}):
    f()
gc.collect()
gc.disable()
if loop(f, {n}) != 0:
    raise SystemExit("the measured loop raised")
"""


PLAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plain.c")


def compiled(root, name, sources):
    """A shared library of C sources, compiled against this interpreter's
    headers into `root`; None without a C compiler."""
    compiler = shutil.which("gcc") or shutil.which("cc")
    if compiler is None:
        return None
    library = os.path.join(root, name + ".so")
    subprocess.run([compiler, "-O2", "-ffp-contract=off", "-fPIC", "-shared", "-I" + sysconfig.get_paths()["include"],
                    *sources, "-o", library, "-lm"], check=True)
    return library


def build_helper(root):
    source = os.path.join(root, "loop.c")
    with open(source, "w") as out:
        out.write(HELPER)
    library = compiled(root, "loop", [source, PLAIN])
    if library is None:
        sys.exit("instructions.py: no C compiler to build the measured loop with")
    return library


def collected(helper, expression, n=N, lanes=None):
    """The instructions that callgrind counts inside the loop of n calls of
    expression (None: of `lambda: None`), with the array module's
    instruction set `lanes` (None: the one it chooses)."""
    f = f"lambda: {expression}" if expression else "lambda: None"
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--collect-atstart=no",
               sys.executable, "-c",
               PROGRAM.format(helper=helper, f=f, warm=min(n, WARM_UP), n=n, elements=ELEMENTS)]
    setarch = shutil.which("setarch")
    if setarch:
        command = [setarch, platform.machine(), "--addr-no-randomize", *command]
    done = subprocess.run(command, capture_output=True, text=True, check=True,
                          env=dict(os.environ, PYTHONHASHSEED="0",
                                   **({"TRIGONOMETRY_LANES": lanes} if lanes else {})),
                          cwd=tempfile.gettempdir())  # not beside a source tree's geometry/
    for line in done.stderr.splitlines():
        if "Collected" in line:
            return int(line.split()[-1])
    raise RuntimeError(f"no count from callgrind:\n{done.stderr[-2000:]}")


def instruction_sets():
    """The array module's instruction sets on this machine, widest first, as
    it chooses them (under valgrind, which has the processor's sets; its
    tool none, which needs no symbols of the dynamic linker)."""
    code = ("import geometry.trigonometry_arrays as a, json, os; print(json.dumps(a.instruction_set))")
    chosen = json.loads(subprocess.run(["valgrind", "-q", "--tool=none", sys.executable, "-c", code],
                                       capture_output=True, text=True, check=True,
                                       cwd=tempfile.gettempdir()).stdout)
    known = {"x86_64": ["avx2", "sse2", "scalar"], "aarch64": ["neon", "scalar"]}.get(platform.machine(), ["scalar"])
    return known[known.index(chosen):]


def per_element(helper):
    """The table of instructions per element, and its rows."""
    calls = 5
    empty = collected(helper, None, calls)

    def count(expression, lanes=None):
        return (collected(helper, expression, calls, lanes) - empty) / calls / ELEMENTS if expression else None

    sets = instruction_sets()
    print(f"\ninstructions per element over {ELEMENTS:,} doubles (angles in [-360, 360], arctan's x in "
          f"[-1, 1]), in a loop of {calls} calls; the array module on each instruction set "
          f"(TRIGONOMETRY_LANES), the first the one it chooses here\n")
    print("| function | " + " | ".join(f"array module, {name}" for name in sets) +
          " | map over a list | plain C loop | " + " | ".join(f"{name}/scalar" for name in sets[:-1]) +
          " | array/plain |")
    print("|---|" + "---:|" * (2 * len(sets) + 2))
    rows = []
    for name, array_call, mapped, plain in ELEMENT_CASES:
        by_set = {lanes: count(array_call, lanes) for lanes in sets}
        row = {"function": name, "array": by_set[sets[0]], "sets": by_set, "map": count(mapped),
               "plain": count(plain)}
        ratio = f"{row['array'] / row['plain']:.2f}×" if row["plain"] else ""
        plain_text = f"{row['plain']:,.0f}" if row["plain"] else ""
        over_scalar = " | ".join(f"{by_set[lanes] / by_set['scalar']:.2f}×" for lanes in sets[:-1])
        print(f"| `{name}` | " + " | ".join(f"{by_set[lanes]:,.0f}" for lanes in sets) +
              f" | {row['map']:,.0f} | {plain_text} | {over_scalar} | {ratio} |", flush=True)
        row["sets"] = {lanes: round(value) for lanes, value in by_set.items()}
        rows.append({key: round(value) if isinstance(value, float) else value for key, value in row.items()})
    print(f"\ninstructions per element of sin over {ELEMENTS:,} elements, by the layout and kind of its argument\n")
    print("| argument | array module | beside the first |")
    print("|---|---:|---:|")
    first = None
    for label, call in LAYOUT_CASES:
        made = count(call)
        first = first or made
        print(f"| {label} | {made:,.1f} | {made / first:.2f}× |", flush=True)
        rows.append({"function": "sin", "layout": label, "array": round(made, 1)})
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description="Instructions per call, by callgrind.")
    parser.add_argument("--json", metavar="FILE", help="also write the counts into FILE as JSON")
    options = parser.parse_args(argv)
    rows = []
    with tempfile.TemporaryDirectory(prefix="trig-instructions-") as root:
        helper = build_helper(root)
        empty = collected(helper, None)
        print(f"instructions per call on CPython {platform.python_version()} ({platform.machine()}), "
              f"counted by callgrind in a loop of {N} calls alone, net of the loop calling nothing\n")
        print("| call | module | math counterpart | math | module/math |")
        print("|---|---:|---|---:|---:|")
        for call, counterpart in CASES:
            module = (collected(helper, call) - empty) / N
            math_count = (collected(helper, counterpart) - empty) / N
            print(f"| `{call}` | {module:,.0f} | `{counterpart}` | {math_count:,.0f} | {module / math_count:.2f}× |",
                  flush=True)
            rows.append({"call": call, "module": round(module), "counterpart": counterpart,
                         "math": round(math_count)})
        element_rows = per_element(helper)
    if options.json:
        with open(options.json, "w") as out:
            json.dump({"version": platform.python_version(), "machine": platform.machine(), "rows": rows,
                       "elements": element_rows}, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
