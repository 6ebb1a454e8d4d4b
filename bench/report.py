"""Writes docs/benchmarks.md whole, and the figures that the README quotes
from it, in one run:

    python bench/report.py PYTHON...

Each PYTHON is an interpreter with the module and the stand-ins installed
(`./dev bench --report [VERSION...]` gives the venvs' own, oldest first).
For each it runs bench/instructions.py (instructions per call, counted by
callgrind: the same for the same program, whatever else the machine is
doing) and bench/bench.py (time per call, which moves with the machine);
on the newest also bench/allocations.py (the floats a call makes). The
page's text is here, so edit this script, not the page. The summary that
opens the page is the README's block between `<!-- figures` and `<!-- end
of figures -->`, written into both, and test_docs checks that the two
agree.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PAGE = os.path.join(ROOT, "docs", "benchmarks.md")
README = os.path.join(ROOT, "README.md")
FIGURES = re.compile(r"(<!-- figures[^\n]*-->\n)(.*?)(<!-- end of figures -->)", re.S)

# (the module's call, as both scripts name it; its math counterpart)
SUMMARY = [("sin(30.5)", "`math.sin(math.radians(30.5))`"), ("tan(30.5)", None),
           ("arctan(0.5)", "`math.atan(0.5)`")]

INTRODUCTION = """\
# Benchmarks

How fast `geometry.trigonometry` is per call, in instructions and in time,
and how many objects a call makes, on every supported version: all of it
from one run of `bench/report.py` (`./dev bench --report`), which also
writes the README's figures. How the fast paths work is in
[CONTRIBUTING.md](../CONTRIBUTING.md).

## Summary

"""

INSTRUCTIONS = """\
## Instructions per call

`bench/instructions.py` counts the instructions of one call of each
function and of its nearest `math` expression, and nothing else: a helper
compiled against the interpreter's headers calls the expression 1000 times
between two callgrind client requests that switch collection on and off,
after 200 calls to warm up, with the collector stopped and hash and address
randomisation off; one call is that count less the same loop's calling
`lambda: None`, over 1000. Two runs give the same counts to the
instruction (the Fraction row within a few dozen). The `math` functions
are bound to names of their own, as the module's are. From 3.11 the
interpreter gives a builtin function such as `math.sin` a specialised call
that no other callable can get, worth about 100 instructions.

A second table counts the array module (`geometry.trigonometry_arrays`)
per element over 10,000 doubles, on each instruction set of the machine
(each in an interpreter of its own, with `TRIGONOMETRY_LANES`), beside the
scalar function mapped over a list of the same floats and a plain C loop of
the same algorithm (`bench/plain.c`: the sine series, which is also the
yardstick of `cosin` and `tan`, and arctan's 20 Newton steps); a third
counts `sin` by the layout and kind of its argument.

"""

TIMES = """\
## Time per call

`bench/bench.py` times each function per call, on int and float
arguments, against the plain-Python model in `tests/model.py`, which
performs the same operations statement for statement, and against the
nearest function of `math` (`math.sin(math.radians(a))`, `math.atan(x)`,
...), a yardstick only, since `math` computes other values by another
method. The last column checks that the module returns what the model
returns. Each is timed with `timeit`, turn about, and the best of the
repeats is kept. Times move with the machine and what else runs on it, by
tens of percent from run to run; the ratios of one run less.

- model/module: how many times faster the module is than the model.
- math/module: the time of the `math` expression over the module's, below
  1 where `math` is faster.

`arctan` makes 20 Newton steps by default, each calling `_tan_rad` twice,
so it costs about 40 radian tangents. A second table times five calls with
other siblings, each as a ratio to the same call with the siblings as
installed (the stand-in time, in its first column), turn about in the same
run: `algebra` a module whose `sqrt` is `def sqrt(x): return math.sqrt(x)`;
`constants.pi` an instance of `class PiFloat(float)`, with float's own
arithmetic; `constants` a `types.SimpleNamespace` with the same `pi`. The
Python sqrt's own calls (40 for `arctan`) are a floor that the column
"beyond its calls" takes away.

A third table times the array module per element on each instruction
set, beside `map` over a list, the plain C loop and NumPy's expression
(`numpy.sin(numpy.radians(x))`, `numpy.arctan(x)`) on Debian's python3,
timed in the same run: NumPy computes other values, by its own method,
with the widest instructions the processor has. A fourth times one call of
`sin` over an array of 10,000,000 doubles with `threads=1` to 4, each over
one thread's time.

"""

ALLOCATIONS = """\
## Objects made per call

For exact floats and ints (and bools) the functions compute on machine
doubles and make no object but their result, as long as the module's
namespace binds its own six functions, `constants` is a module, a module
subclass or a namespace object that adds no lookup of its own, its `pi` is
a float or a float subclass with float's own arithmetic, and `algebra.sqrt`
is `math.sqrt` itself. Any other `sqrt` is called as the algorithm calls
it, with a new float argument each time. Otherwise (other number types,
replaced functions, other siblings) a call takes the generic path, one
interpreter operation and one new object per step.

`bench/allocations.py` counts the floats a call makes with valgrind's
callgrind: the calls of `PyFloat_FromDouble` per call, on the fast path and
with a `constants` that gives the same `pi` through a property, which the
fast paths do not read, on the newest version.

"""


def run(python, script, *args):
    """What `python bench/SCRIPT ARGS` printed; it fails the report if it fails."""
    done = subprocess.run([python, os.path.join(HERE, script), *args], capture_output=True, text=True,
                          cwd=tempfile.gettempdir())
    if done.returncode != 0:
        sys.exit(f"report.py: {python} {script} failed:\n{done.stdout}{done.stderr}")
    return done.stdout.strip()


def measured(python):
    """(instructions' table, times' tables, their JSON) of one interpreter."""
    with tempfile.TemporaryDirectory(prefix="trig-report-") as scratch:
        counts_file, times_file = os.path.join(scratch, "counts.json"), os.path.join(scratch, "times.json")
        counts_table = run(python, "instructions.py", "--json", counts_file)
        times_table = run(python, "bench.py", "--json", times_file)
        with open(counts_file) as counts, open(times_file) as times:
            return counts_table, times_table, json.load(counts), json.load(times)


def by_call(rows):
    return {row["call"]: row for row in rows}


def ratio(x):
    return f"{x:.0f}" if x >= 10 else f"{x:.2g}"


def spread(values, unit="×"):
    """`a× to b×`, from the least and the greatest."""
    low, high = ratio(min(values)), ratio(max(values))
    return f"{low}{unit} to {high}{unit}" if low != high else f"{low}{unit}"


def summary(runs):
    """The figures block: instructions per version, and the timed ratios as
    the ranges measured over the versions, with their conditions."""
    lines = ["| CPython | " + " | ".join(
        f"`{call}`" + (f" | {math}" if math else "") for call, math in SUMMARY) + " |"]
    lines.append("|---|" + "---:|" * sum(2 if math else 1 for _, math in SUMMARY))
    for counts, _ in runs:
        rows = by_call(counts["rows"])
        cells = []
        for call, math in SUMMARY:
            cells.append(f"{rows[call]['module']:,}")
            if math:
                cells.append(f"{rows[call]['math']:,}")
        lines.append(f"| {counts['version']} | " + " | ".join(cells) + " |")
    times = [by_call(t["rows"]) for _, t in runs]
    first = runs[0][1]
    model = {call: spread([t[call]["model"] / t[call]["module"] for t in times]) for call, _ in SUMMARY}
    over_math = spread([t["sin(30.5)"]["module"] / t["sin(30.5)"]["math"] for t in times], "")
    text = (f"Instructions of one call, counted by callgrind. Timed in the same run, on one "
            f"{first['machine']} machine (the best of {first['repeat']} repeats of about {first['target']:g} s "
            f"each; other work on the machine moves such times by tens of percent), the module was "
            f"{model['sin(30.5)']} as fast as the same algorithm in plain Python for `sin(30.5)`, "
            f"{model['tan(30.5)']} for `tan(30.5)` and {model['arctan(0.5)']} for `arctan(0.5)`, "
            f"over CPython {runs[0][0]['version']} to {runs[-1][0]['version']}, and `sin(30.5)` took "
            f"{over_math} times the time of `math.sin(math.radians(30.5))`.")
    # The rows by function (the rows by layout, sin's too, are the page's alone).
    elements = [{row["function"]: row for row in counts["elements"] if "layout" not in row} for counts, _ in runs]
    chosen = ", ".join(sorted({next(iter(e["sin"]["sets"])) for e in elements}))
    text += (f" Over arrays (`geometry.trigonometry_arrays`), `sin` took "
             f"{spread([e['sin']['array'] for e in elements], '')} instructions per element on the "
             f"instruction set it chooses here ({chosen}), "
             f"{spread([e['sin']['array'] / e['sin']['plain'] for e in elements])} those of a plain C loop "
             f"of the series, where `map` over a list took {spread([e['sin']['map'] for e in elements], '')}.")
    lines += [""] + textwrap.wrap(text, 75, break_on_hyphens=False)
    return "\n".join(lines) + "\n"


def main(pythons):
    if not pythons:
        sys.exit("usage: python bench/report.py PYTHON...")
    runs, counts_tables, times_tables = [], [], []
    for python in pythons:
        counts_table, times_table, counts, times = measured(python)
        print(f"report.py: measured CPython {counts['version']}", file=sys.stderr, flush=True)
        runs.append((counts, times))
        counts_tables.append((counts["version"], counts_table))
        times_tables.append((counts["version"], times_table))
    allocations = run(pythons[-1], "allocations.py")
    figures = summary(runs)
    page = INTRODUCTION + "<!-- figures: the README's -->\n" + figures + "<!-- end of figures -->\n\n"
    page += INSTRUCTIONS
    for version, table in counts_tables:
        page += f"### CPython {version}\n\n{table}\n\n"
    page += TIMES
    for version, table in times_tables:
        page += f"### CPython {version}\n\n{table}\n\n"
    page += ALLOCATIONS + f"### CPython {runs[-1][0]['version']}\n\n{allocations}\n"
    with open(PAGE, "w", encoding="utf-8") as out:
        out.write(page)
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    if not FIGURES.search(readme):
        sys.exit("report.py: the README has no block of figures")
    with open(README, "w", encoding="utf-8") as out:
        out.write(FIGURES.sub(lambda m: m.group(1) + figures + m.group(3), readme))
    print(f"report.py: wrote {os.path.relpath(PAGE, ROOT)} and the README's figures", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
