"""Draws the errors of geometry.trigonometry, as measured by
bench/accuracy.py, into one picture.

    .venv/bin/python bench/accuracy.py --csv /tmp/accuracy.csv
    /usr/bin/python3 bench/plot_accuracy.py /tmp/accuracy.csv docs/accuracy.png

It needs matplotlib and nothing else (on Debian: apt-get install
python3-matplotlib, then run it with /usr/bin/python3); it does not import
the module, only reads the CSV.

The picture has five panels, each the absolute error in ulp of the
correctly rounded value on a log scale:

- sin, cosin and tan over angles in degrees from -720 to 720 (the int
  angles, a grid of 0.05 degrees and random floats; for cosin and tan also
  the angles approaching the zeros of the cosine, 90 + 180·k degrees, which
  are shaded);
- cosin and tan as the angle approaches those zeros (90, 270, 450, ...
  degrees), against the distance to the nearest: the cancellation in
  sqrt(1 - sin²);
- arctan over |x| from 1e-300 to 1e300.

An error of at most 0.5 ulp is a correctly rounded result. Near 2**52 ulp
no digit is left: the error is then about as large as the value itself.
Errors below 0.01 ulp (exact results among them) are drawn at 0.01, and
calls that raise are drawn in a band at the top. Each panel's title gives
the median and largest error, and the calls that raise, of the points it
shows.
"""

import argparse
import csv
import math
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)

FLOOR = 1e-2  # smaller errors are drawn here
RAISED = 1e23  # calls that raise are drawn here
TOP = 1e24
NO_DIGITS = 2.0**52  # an error this large is about the size of the value
COLOURS = {"sin": "tab:blue", "cosin": "tab:orange", "tan": "tab:green", "arctan": "tab:purple"}
DEGREE_SWEEPS = ("int degrees -720..720", "float degrees -720..720, steps of 0.05",
                 "20000 random floats in [-720, 720]")
POLE_SWEEP = "towards 90 + 180k degrees"
ARCTAN_SWEEPS = ("±10^e, e = -300..0 in steps of 0.1", "±10^e, e = 0..300 in steps of 0.1")


def read(path):
    """The CSV rows of bench/accuracy.py, with the numbers as floats."""
    rows = []
    with open(path, newline="", encoding="utf-8") as f:
        for r in csv.DictReader(f):
            r["arg1"] = float(r["arg1"])
            r["error"] = abs(float(r["error_ulp"])) if r["error_ulp"] else None
            rows.append(r)
    return rows


def select(rows, function, sweeps):
    return [r for r in rows if r["function"] == function and r["sweep"] in sweeps]


def shown(error):
    return min(max(error, FLOOR), RAISED / 10)


def frame(ax, title, xlabel):
    ax.set_yscale("log")
    ax.set_ylim(FLOOR / 2, TOP)
    ax.set_yticks([1e-2, 1, 1e4, 1e8, 1e12, 1e16, 1e20, RAISED])
    ax.set_yticklabels(["≤0.01", "1", "1e4", "1e8", "1e12", "1e16", "1e20", "raises"])
    # Above the points, which would hide them.
    ax.axhline(0.5, color="0.3", lw=0.8, ls="--", zorder=3)
    ax.axhline(NO_DIGITS, color="tab:red", lw=0.8, ls="--", zorder=3)
    ax.axhspan(RAISED / 4, TOP, color="0.92", zorder=0)
    ax.set_title(title, loc="left", fontsize=10)
    ax.set_xlabel(xlabel, fontsize=9)
    ax.set_ylabel("|error| (ulp)", fontsize=9)
    ax.tick_params(labelsize=8)
    ax.grid(True, which="major", color="0.9", lw=0.5)


def line_labels(ax, x, y_factor=1.6):
    ax.text(x, 0.5 * 1.6, "0.5 ulp: correctly rounded below", fontsize=7, color="0.3", va="bottom")
    ax.text(x, NO_DIGITS * y_factor, "2⁵² ulp: no correct digit left", fontsize=7, color="tab:red",
            va="bottom" if y_factor > 1 else "top")


def summary(rows):
    errors = [r["error"] for r in rows if r["error"] is not None]
    raised = sum(1 for r in rows if r["raised"])
    text = f"median {statistics.median(errors):.2g} ulp, max {max(errors):.3g} ulp"
    return text + (f", {raised} calls raise" if raised else "")


def degree_panel(ax, rows, function):
    # The angles that approach a zero of the cosine lie within a hair of it
    # at this scale: those that raise are shown in the panel of their own,
    # so that no "raises" mark sits on an angle that does not raise.
    points = [r for r in select(rows, function, DEGREE_SWEEPS + (POLE_SWEEP,))
              if r["sweep"] != POLE_SWEEP or not r["raised"]]
    ok = [r for r in points if r["error"] is not None]
    bad = [r for r in points if r["raised"]]
    ax.scatter([r["arg1"] for r in ok], [shown(r["error"]) for r in ok],
               s=[3 if r["sweep"] == POLE_SWEEP else 0.6 for r in ok], lw=0,
               color=COLOURS[function], rasterized=True)
    kinds = ", ".join(sorted({r["raised"] for r in bad}))
    ax.scatter([r["arg1"] for r in bad], [RAISED] * len(bad), s=18, marker="x", color="tab:red",
               lw=1, label=f"raises ({kinds})" if bad else None)
    for pole in range(-630, 721, 180):
        ax.axvspan(pole - 3, pole + 3, color="tab:red", alpha=0.12, lw=0, zorder=0)
    frame(ax, f"{function}(angle), {len(points)} angles: {summary(points)}", "angle (degrees)")
    ax.set_xlim(-720, 720)
    ax.set_xticks(range(-720, 721, 90))
    ax.text(-710, NO_DIGITS * 1.6, "red dashed: 2⁵² ulp, no correct digit left; "
            "grey dashed: 0.5 ulp, correctly rounded below", fontsize=7, color="0.3", va="bottom")
    if bad:
        ax.legend(loc="center right", fontsize=7, framealpha=0.9)


def pole_panel(ax, rows):
    figures = []
    for function, marker in (("cosin", "o"), ("tan", "s")):
        points = select(rows, function, (POLE_SWEEP,))
        figures.append(f"{function}: {summary(points)}")
        ok = [r for r in points if r["error"] is not None]
        bad = [r for r in points if r["raised"]]
        distance = lambda r: abs((r["arg1"] - 90) - 180 * round((r["arg1"] - 90) / 180))  # noqa: E731
        ax.scatter([distance(r) for r in ok], [shown(r["error"]) for r in ok], s=7, marker=marker,
                   lw=0, alpha=0.7, color=COLOURS[function], label=function)
        ax.scatter([distance(r) for r in bad], [RAISED] * len(bad), s=10, marker="x", lw=0.8,
                   color=COLOURS[function])
    ax.set_xscale("log")
    ax.set_xlim(10, 1e-14)  # the pole on the right: the angle approaches it
    frame(ax, "cosin and tan towards 90°, 270°, ... (90 + 180·k, both sides)\n" + "\n".join(figures),
          "distance of the angle from the nearest 90 + 180·k (degrees)")
    ax.legend(loc="center left", fontsize=8, framealpha=0.9)
    line_labels(ax, 8)


def arctan_panel(ax, rows):
    points = select(rows, "arctan", ARCTAN_SWEEPS)
    ax.set_xscale("log")
    ax.set_xlim(1e-300, 1e300)
    for sign, marker, label in ((1, "o", "x > 0"), (-1, "s", "x < 0")):
        side = [r for r in points if math.copysign(1, r["arg1"]) == sign and r["error"] is not None]
        ax.scatter([abs(r["arg1"]) for r in side], [shown(r["error"]) for r in side], s=4, lw=0,
                   marker=marker, alpha=0.6, color=COLOURS["arctan"] if sign > 0 else "tab:brown",
                   label=label)
    ax.set_xticks([10.0**e for e in range(-300, 301, 100)])
    frame(ax, f"arctan(x) over |x|, iter = 20\n{len(points)} arguments: {summary(points)}", "|x|")
    ax.legend(loc="center right", fontsize=8, framealpha=0.9)
    line_labels(ax, 1e-290, y_factor=0.6)
    ax.annotate("|x| < 5e-17: about iter·x", xy=(1e-150, 1.2e17), xytext=(1e-200, 1e9), fontsize=7,
                arrowprops={"arrowstyle": "->", "lw": 0.6})


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("csv", help="the output of bench/accuracy.py --csv")
    parser.add_argument("png", help="the picture to write (docs/accuracy.png)")
    options = parser.parse_args(argv)
    rows = read(options.csv)

    fig = plt.figure(figsize=(12, 13.5), dpi=100, layout="constrained")
    grid = fig.add_gridspec(4, 2, height_ratios=[1, 1, 1, 1.35])
    for i, function in enumerate(("sin", "cosin", "tan")):
        degree_panel(fig.add_subplot(grid[i, :]), rows, function)
    pole_panel(fig.add_subplot(grid[3, 0]), rows)
    arctan_panel(fig.add_subplot(grid[3, 1]), rows)
    fig.suptitle("geometry.trigonometry: error in ulp against the correctly rounded value "
                 "(red bands: 90 + 180·k degrees, where cosin is 0)", fontsize=12)
    fig.savefig(options.png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
