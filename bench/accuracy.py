"""Accuracy of geometry.trigonometry in units in the last place (ulp).

    python bench/accuracy.py

For each function over its natural range it prints, as Markdown, the
largest error against the correctly rounded value and the argument where it
occurs, the median error and the share of results that are correctly
rounded; then the error of `cosin` as the angle approaches 90 and 270
degrees, where 1 - sin² cancels.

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


def measure(name, reference, points):
    """Error statistics of trig.<name> over points (tuples of arguments)."""
    fn = getattr(trig, name)
    errors = []
    worst = None
    raised = {}
    for args in points:
        try:
            result = fn(*args)
        except Exception as exc:  # poles and special values are counted, not fatal
            raised[type(exc).__name__] = raised.get(type(exc).__name__, 0) + 1
            continue
        exact = reference(*args)
        if exact is None:  # no finite value exists there
            continue
        error = ulp_error(result, exact)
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


def row(name, label, reference, points):
    points = list(points)
    errors, worst, raised = measure(name, reference, points)
    error, args, result, rounded = worst
    exact_share = 100 * sum(e <= 0.5 for e in errors) / len(errors)
    raised_text = ", ".join(f"{n} {t}" for t, n in sorted(raised.items())) or "-"
    print(f"| `{name}` | {label} | {len(points)} | {show_error(abs(error))} "
          f"| `{call_text(name, args)}` = {result!r} (correctly rounded {rounded!r}, {show_error(error)}) "
          f"| {show_error(statistics.median(errors))} | {exact_share:.1f} % | {raised_text} |",
          flush=True)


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


def cancellation_table():
    print("| angle | cosin(angle) | correctly rounded | error (ulp) | correct digits |")
    print("|---:|---:|---:|---:|---:|")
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
                print(f"| {text} | raises {type(exc).__name__}: {exc} | {float(exact)!r} | - | 0 |",
                      flush=True)
                continue
            error = ulp_error(result, exact)
            relative = abs((Decimal(result) - exact) / exact)
            digits = "all" if relative == 0 else f"{max(0.0, -math.log10(relative)):.1f}"
            print(f"| {text} | {result!r} | {float(exact)!r} | {show_error(error)} | {digits} |",
                  flush=True)


def main():
    rng = random.Random(20240601)
    ints = [(a,) for a in range(-720, 721)]
    degree_grid = grid(-720.0, 720.0, 28800)  # steps of 0.05 degrees
    degree_random = [(rng.uniform(-720.0, 720.0),) for _ in range(20000)]

    print(f"geometry.trigonometry with pi = {trig.constants.pi!r} and sqrt from {trig.algebra.__name__}; "
          f"reference: decimal, {PRECISION} digits, true pi")
    print()
    print("| function | arguments | points | max \\|error\\| (ulp) | at | median \\|error\\| (ulp) "
          "| correctly rounded | raised |")
    print("|---|---|---:|---:|---|---:|---:|---|")
    for name, reference in (("sin", ref_sin), ("cosin", ref_cosin), ("tan", ref_tan)):
        row(name, "int degrees -720..720", reference, ints)
        row(name, "float degrees -720..720, steps of 0.05", reference, degree_grid)
        row(name, "20000 random floats in [-720, 720]", reference, degree_random)
    row("_tan_rad", "[-1.5, 1.5], steps of 0.001", ref_tan_rad, grid(-1.5, 1.5, 3000))
    row("_tan_rad", "5000 random floats in [-1.5, 1.5]", ref_tan_rad,
        [(rng.uniform(-1.5, 1.5),) for _ in range(5000)])
    row("arctan", "[-10, 10], steps of 0.01", ref_arctan, grid(-10.0, 10.0, 2000))
    row("arctan", "2000 random floats in [-10, 10]", ref_arctan,
        [(rng.uniform(-10.0, 10.0),) for _ in range(2000)])
    row("arctan", "±10^e, e = 0..300 in steps of 0.1", ref_arctan, log_sweep(0, 300, 10))
    row("arctan", "±10^e, e = -300..0 in steps of 0.1", ref_arctan, log_sweep(-300, 0, 10))
    row("arctan2", "2000 random points in [-10, 10]²", ref_arctan2,
        [(rng.uniform(-10.0, 10.0), rng.uniform(-10.0, 10.0)) for _ in range(2000)])
    row("arctan2", "2000 random points, \\|x\\|, \\|y\\| in [1e-10, 1e10], random signs", ref_arctan2,
        [(rng.choice((-1, 1)) * 10.0 ** rng.uniform(-10, 10), rng.choice((-1, 1)) * 10.0 ** rng.uniform(-10, 10))
         for _ in range(2000)])
    print()
    print("Cancellation of cosin near 90 and 270 degrees (1 - sin² loses the leading digits):")
    print()
    cancellation_table()
    return 0


if __name__ == "__main__":
    sys.exit(main())
