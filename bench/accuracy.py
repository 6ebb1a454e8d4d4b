"""Accuracy of geometry.trigonometry in units in the last place (ulp).

    python bench/accuracy.py [--markdown FILE] [--csv FILE]

For each function over its natural range it prints, as Markdown, the
largest error against the correctly rounded value and the argument where it
occurs, the median error and the share of results that are correctly
rounded; then the error of `cosin` as the angle approaches 90 and 270
degrees, where 1 - sin² cancels.

--markdown FILE  also writes those tables into FILE as a whole page, with
                 the explanation of the errors (docs/accuracy.md).
--csv FILE       also writes every point measured into FILE, one row per
                 call, plus a sweep of cosin and tan towards the zeros of
                 the cosine (90 + 180·k degrees, from -630 to 630) at
                 distances from 10 down to 1e-14 degrees. This is
                 the input of bench/plot_accuracy.py. Columns:
                   sweep              which set of arguments the row is from
                   function           sin, cosin, tan, _tan_rad, arctan, arctan2
                   arg1, arg2         the arguments, as repr (arg2 empty for
                                      one-argument functions)
                   result             repr of the float returned, empty if
                                      the call raised
                   correctly_rounded  repr of the correctly rounded value,
                                      empty where the function has no finite
                                      value (tan at its poles)
                   error_ulp          signed error in ulp, inf where the
                                      true value is 0 and the result is not,
                                      empty if there is no error to give
                   raised             the exception's type name, or empty

The reference is computed with `decimal` at 80 significant digits, from the
exact value of each argument (Decimal(float) is exact) and the true pi, not
the double in `constants.pi`: the error shown is everything between the
argument and the result, the rounding of pi included.

- pi: Machin's formula 16·atan(1/5) - 4·atan(1/239), summed as series.
- sin and cos of an angle in degrees: the angle is reduced exactly by the
  nearest multiple of 90 degrees to t in [-45, 45], the Maclaurin series of
  sin and cos are summed at t·pi/180 until a term falls below 1e-80 of the
  sum, and the quadrant picks the sign and which of the two is meant. The
  tangent is their quotient. A radian argument (for `_tan_rad`) is turned
  into degrees at full precision first.
- atan: 1/x and pi/2 for |x| > 1; the argument is then halved
  (atan x = 2·atan(x / (1 + sqrt(1 + x²)))) below 1/20 and the series
  summed. atan2 adds or subtracts pi by quadrant, as the mathematical
  function does.

The correctly rounded value is float() of the reference (the conversion of
a Decimal to float rounds correctly), and an ulp is math.ulp of that value.
The error is (result - reference) / ulp, signed in the "at" column;
a correctly rounded result has an error of at most 0.5. Arguments where a
call raises (the poles of the tangent) are counted apart. Random arguments
come from a fixed seed, so every run prints the same table.
"""

import argparse
import csv
import decimal
import math
import random
import statistics
import sys
from decimal import Decimal

import geometry.trigonometry as trig

PRECISION = 80
decimal.getcontext().prec = PRECISION
EPSILON = Decimal(10) ** -PRECISION


def _atan_series(x):
    """atan of a small Decimal x by its Maclaurin series."""
    x2 = x * x
    term, total, n = x, x, 1
    while abs(term) > abs(total) * EPSILON:
        term *= -x2
        n += 2
        total += term / n
    return total


def _compute_pi():
    with decimal.localcontext() as ctx:
        ctx.prec = PRECISION + 10
        value = 16 * _atan_series(Decimal(1) / 5) - 4 * _atan_series(Decimal(1) / 239)
    return +value


PI = _compute_pi()
HALF_PI = PI / 2


def _sin_cos_small(x):
    """(sin x, cos x) for |x| <= pi/4, by their Maclaurin series."""
    x2 = x * x
    s_term, s_total = x, x
    c_term, c_total = Decimal(1), Decimal(1)
    k = 1
    while abs(s_term) > abs(s_total) * EPSILON or abs(c_term) > EPSILON:
        s_term *= -x2 / ((2 * k) * (2 * k + 1))
        c_term *= -x2 / ((2 * k - 1) * (2 * k))
        s_total += s_term
        c_total += c_term
        k += 1
    return s_total, c_total


def sin_cos_degrees(angle):
    """(sin, cos) of an angle in degrees, given as a Decimal."""
    quarter = (angle / 90).to_integral_value(decimal.ROUND_HALF_EVEN)
    t = angle - 90 * quarter  # exact: both have far fewer digits than PRECISION
    s, c = _sin_cos_small(t * PI / 180)
    return {0: (s, c), 1: (c, -s), 2: (-s, -c), 3: (-c, s)}[int(quarter) % 4]


def atan(x):
    if x == 0:
        return Decimal(0)
    if abs(x) > 1:
        return (HALF_PI if x > 0 else -HALF_PI) - atan(1 / x)
    halvings = 0
    while abs(x) > Decimal("0.05"):
        x = x / (1 + (1 + x * x).sqrt())
        halvings += 1
    return _atan_series(x) * 2 ** halvings


def atan2(y, x):
    if x > 0:
        return atan(y / x)
    if x < 0:
        return atan(y / x) + (PI if y >= 0 else -PI)
    if y == 0:
        return Decimal(0)
    return HALF_PI if y > 0 else -HALF_PI


# --- references of the six functions, from the exact arguments ---------------

def ref_sin(angle):
    return sin_cos_degrees(Decimal(angle))[0]


def ref_cosin(angle):
    return sin_cos_degrees(Decimal(angle))[1]


def ref_tan(angle):
    s, c = sin_cos_degrees(Decimal(angle))
    return None if c == 0 else s / c


def ref_tan_rad(rad):
    s, c = sin_cos_degrees(Decimal(rad) * 180 / PI)
    return s / c


def ref_arctan(x):
    return atan(Decimal(x))


def ref_arctan2(y, x):
    return atan2(Decimal(y), Decimal(x))


# --- measuring ----------------------------------------------------------------

def ulp_error(result, exact):
    """Signed error of a float result in ulps of the correctly rounded value."""
    rounded = float(exact)
    if exact == 0:
        return 0.0 if result == 0 else math.inf
    return float((Decimal(result) - exact) / Decimal(math.ulp(rounded)))


def call_text(name, args):
    return f"{name}({', '.join(map(repr, args))})"


class Report:
    """Where the output goes: stdout, and the Markdown page and the CSV rows
    when they were asked for."""

    def __init__(self, keep_lines, keep_points):
        self.lines = [] if keep_lines else None
        self.points = [] if keep_points else None

    def line(self, text="", markdown=None):
        """Prints text; the page gets markdown instead, if given."""
        print(text, flush=True)
        if self.lines is not None:
            self.lines.append(text if markdown is None else markdown)

    def point(self, sweep, name, args, result, exact, error, raised):
        if self.points is None:
            return
        self.points.append({
            "sweep": sweep,
            "function": name,
            "arg1": repr(args[0]),
            "arg2": repr(args[1]) if len(args) > 1 else "",
            "result": "" if result is None else repr(result),
            "correctly_rounded": "" if exact is None else repr(float(exact)),
            "error_ulp": "" if error is None else repr(error),
            "raised": raised or "",
        })


def call(fn, args):
    """(result, None), or (None, the exception's type name) if the call raises."""
    try:
        return fn(*args), None
    except Exception as exc:  # poles and special values are counted, not fatal
        return None, type(exc).__name__


def measure(report, sweep, name, reference, points):
    """Error statistics of trig.<name> over points (tuples of arguments)."""
    fn = getattr(trig, name)
    errors = []
    worst = None
    raised = {}
    for args in points:
        result, exc_name = call(fn, args)
        exact = reference(*args)
        if exc_name is not None:
            raised[exc_name] = raised.get(exc_name, 0) + 1
            report.point(sweep, name, args, None, exact, None, exc_name)
            continue
        if exact is None:  # no finite value exists there
            report.point(sweep, name, args, result, None, None, None)
            continue
        error = ulp_error(result, exact)
        report.point(sweep, name, args, result, exact, error, None)
        errors.append(abs(error))
        if worst is None or abs(error) > abs(worst[0]):
            worst = (error, args, result, float(exact))
    return errors, worst, raised


def show_error(error):
    if math.isinf(error):
        return "inf"
    if abs(error) >= 1e4:
        return f"{error:.3g}"
    return f"{error:.2f}"


def row(report, name, label, reference, points):
    points = list(points)
    errors, worst, raised = measure(report, label.replace("\\|", "|"), name, reference, points)
    error, args, result, rounded = worst
    exact_share = 100 * sum(e <= 0.5 for e in errors) / len(errors)
    raised_text = ", ".join(f"{n} {t}" for t, n in sorted(raised.items())) or "-"
    report.line(f"| `{name}` | {label} | {len(points)} | {show_error(abs(error))} "
                f"| `{call_text(name, args)}` = {result!r} (correctly rounded {rounded!r}, {show_error(error)}) "
                f"| {show_error(statistics.median(errors))} | {exact_share:.1f} % | {raised_text} |")


def grid(start, stop, step_count):
    """step_count + 1 evenly spaced floats from start to stop, both included."""
    return [(start + (stop - start) * k / step_count,) for k in range(step_count + 1)]


def log_sweep(low_exponent, high_exponent, per_decade):
    """Floats 10**e for e from low to high, per_decade to a decade, both signs."""
    values = []
    for k in range((high_exponent - low_exponent) * per_decade + 1):
        v = 10.0 ** (low_exponent + k / per_decade)
        values += [(v,), (-v,)]
    return values


def cancellation_table(report):
    report.line("| angle | cosin(angle) | correctly rounded | error (ulp) | correct digits |")
    report.line("|---:|---:|---:|---:|---:|")
    for whole in (89, 269):
        for nines in range(15):
            text = f"{whole}.{'9' * nines}" if nines else str(whole)
            angle = float(text) if nines else whole
            if angle == whole + 1:  # the nines have rounded up to 90 or 270 itself
                break
            exact = ref_cosin(angle)
            try:
                result = trig.cosin(angle)
            except Exception as exc:  # sqrt of a negative 1 - sin² when sin rounds above 1
                report.line(f"| {text} | raises {type(exc).__name__}: {exc} | {float(exact)!r} | - | 0 |")
                continue
            error = ulp_error(result, exact)
            relative = abs((Decimal(result) - exact) / exact)
            digits = "all" if relative == 0 else f"{max(0.0, -math.log10(relative)):.1f}"
            report.line(f"| {text} | {result!r} | {float(exact)!r} | {show_error(error)} | {digits} |")


def pole_sweep(per_decade=20):
    """Angles p ± d for the zeros p = 90 + 180·k of the cosine in [-720, 720]
    and d from 10 down to 1e-14 degrees, the floats that differ from p."""
    points = []
    for pole in range(-630, 721, 180):
        for k in range(15 * per_decade + 1):
            d = 10.0 ** (1 - k / per_decade)
            for angle in (pole - d, pole + d):
                if angle != pole:
                    points.append((angle,))
    return sorted(set(points))


PAGE_HEAD = """\
# Accuracy

<!-- Written by: ./dev shell 3.10 bench/accuracy.py --markdown docs/accuracy.md -->

The error of each function of `geometry.trigonometry` in units in the last
place (ulp), against the correctly rounded value of the true function at
the exact argument. The reference is computed with `decimal` at {precision}
significant digits and the true π (not the double in `constants.pi`), so
the error shown is everything between the argument and the result, the
rounding of `pi` included. A correctly rounded result has an error of at
most 0.5 ulp. The arguments are fixed (random ones from a fixed seed), so
every run gives the same tables. The texts of the exceptions that the
interpreter raises are CPython 3.10's, as in the README (later versions
word some of them differently).

![Error in ulp of sin, cosin, tan and arctan](accuracy.png)

The picture is drawn by `bench/plot_accuracy.py` from
`bench/accuracy.py --csv`; see [CONTRIBUTING.md](../CONTRIBUTING.md#accuracy-tables-and-plot).

Most results are within one or two ulp (see the median column). The large
maxima have three causes, all in the algorithm itself:

- The sine series stops at an absolute term size of 1e-15. Small results
  (angles near a multiple of 180 degrees, small radian arguments of
  `_tan_rad`) therefore carry an absolute error of up to about 1e-15, which
  is many ulp of a small number. `sin(5)` and `sin(-715)` are 58 ulp off.
- `cosin` computes `sqrt(1 - sin²)`, which cancels near 90 and 270 degrees.
  At 89 degrees 12 digits are right, at 89.999 six, at 89.999999 less
  than one, and from 89.9999999 none; just below 90 it can even raise
  `ValueError` (see the second table). `tan` inherits this, and raises
  `ZeroDivisionError` wherever `sin` rounds to ±1.
- For tiny arguments, `arctan` keeps only the first term of the series, so
  the Newton steps converge to the wrong place. Below about 5e-17 each step
  adds `x`, so `arctan(1e-300)` is about `iter * 1e-300`, `2e-299`.
  `arctan2` with a tiny quotient behaves the same way.

## Errors by function and range

"""


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--markdown", metavar="FILE",
                        help="also write the tables into FILE as a page (docs/accuracy.md)")
    parser.add_argument("--csv", metavar="FILE",
                        help="also write every point measured into FILE (for bench/plot_accuracy.py)")
    options = parser.parse_args(argv)
    report = Report(keep_lines=options.markdown is not None, keep_points=options.csv is not None)

    rng = random.Random(20240601)
    ints = [(a,) for a in range(-720, 721)]
    degree_grid = grid(-720.0, 720.0, 28800)  # steps of 0.05 degrees
    degree_random = [(rng.uniform(-720.0, 720.0),) for _ in range(20000)]

    report.line(f"geometry.trigonometry with pi = {trig.constants.pi!r} and sqrt from {trig.algebra.__name__}; "
                f"reference: decimal, {PRECISION} digits, true pi")
    report.line()
    report.line("| function | arguments | points | max \\|error\\| (ulp) | at | median \\|error\\| (ulp) "
                "| correctly rounded | raised |")
    report.line("|---|---|---:|---:|---|---:|---:|---|")
    for name, reference in (("sin", ref_sin), ("cosin", ref_cosin), ("tan", ref_tan)):
        row(report, name, "int degrees -720..720", reference, ints)
        row(report, name, "float degrees -720..720, steps of 0.05", reference, degree_grid)
        row(report, name, "20000 random floats in [-720, 720]", reference, degree_random)
    row(report, "_tan_rad", "[-1.5, 1.5], steps of 0.001", ref_tan_rad, grid(-1.5, 1.5, 3000))
    row(report, "_tan_rad", "5000 random floats in [-1.5, 1.5]", ref_tan_rad,
        [(rng.uniform(-1.5, 1.5),) for _ in range(5000)])
    row(report, "arctan", "[-10, 10], steps of 0.01", ref_arctan, grid(-10.0, 10.0, 2000))
    row(report, "arctan", "2000 random floats in [-10, 10]", ref_arctan,
        [(rng.uniform(-10.0, 10.0),) for _ in range(2000)])
    row(report, "arctan", "±10^e, e = 0..300 in steps of 0.1", ref_arctan, log_sweep(0, 300, 10))
    row(report, "arctan", "±10^e, e = -300..0 in steps of 0.1", ref_arctan, log_sweep(-300, 0, 10))
    row(report, "arctan2", "2000 random points in [-10, 10]²", ref_arctan2,
        [(rng.uniform(-10.0, 10.0), rng.uniform(-10.0, 10.0)) for _ in range(2000)])
    row(report, "arctan2", "2000 random points, \\|x\\|, \\|y\\| in [1e-10, 1e10], random signs", ref_arctan2,
        [(rng.choice((-1, 1)) * 10.0 ** rng.uniform(-10, 10), rng.choice((-1, 1)) * 10.0 ** rng.uniform(-10, 10))
         for _ in range(2000)])
    report.line()
    report.line("Cancellation of cosin near 90 and 270 degrees (1 - sin² loses the leading digits):",
                markdown="## Cancellation of cosin near 90 and 270 degrees\n\n"
                         "1 - sin² loses the leading digits:")
    report.line()
    cancellation_table(report)

    if options.csv is not None:
        poles = pole_sweep()
        for name, reference in (("cosin", ref_cosin), ("tan", ref_tan)):
            measure(report, "towards 90 + 180k degrees", name, reference, poles)
        with open(options.csv, "w", newline="", encoding="utf-8") as f:
            writer = csv.DictWriter(f, fieldnames=list(report.points[0]))
            writer.writeheader()
            writer.writerows(report.points)
    if options.markdown is not None:
        with open(options.markdown, "w", encoding="utf-8") as f:
            f.write(PAGE_HEAD.format(precision=PRECISION))
            f.write("\n".join(report.lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
