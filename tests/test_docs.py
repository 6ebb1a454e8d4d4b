"""The documents that ship with the module say what it does now: their
examples pass as doctests, the README's figures are those of the benchmark
page that the same run wrote, the accuracy page is what its script
writes, and the README's own figures (tan's share of raising angles near
90 degrees, the median errors) are what the same measurements give."""

import doctest
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

from support.children import HANG
from support.namespaces import restoring

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIGURES = re.compile(r"<!-- figures[^\n]*-->\n(.*?)<!-- end of figures -->", re.S)


def _source(path):
    return os.path.join(ROOT, *path.split("/"))


def _read(path):
    with open(_source(path), encoding="utf-8") as f:
        return f.read()


def examples(text):
    """The interactive examples of a Markdown page: its Python code blocks
    that hold `>>>` lines, as one text for doctest, each block apart."""
    blocks = re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)
    return "\n".join(block for block in blocks if ">>>" in block)


class ExamplesTest(unittest.TestCase):

    def test_the_examples_pass_as_doctests(self):
        import geometry.trigonometry as trig

        for page in ("README.md", "docs/functions.md"):
            with self.subTest(page):
                test = doctest.DocTestParser().get_doctest(examples(_read(page)), {}, page, page, 0)
                self.assertTrue(test.examples, page)
                runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
                report = []
                with restoring(trig):
                    runner.run(test, out=report.append)
                self.assertEqual(runner.failures, 0, "".join(report))


class FiguresTest(unittest.TestCase):

    def test_the_readmes_figures_are_the_benchmark_pages(self):
        readme, page = (FIGURES.findall(_read(path)) for path in ("README.md", "docs/benchmarks.md"))
        self.assertEqual(len(readme), 1, "the README's block of figures")
        self.assertEqual(readme, page)


class AccuracyPageTest(unittest.TestCase):

    # The page quotes the exception texts of CPython 3.10, as the README does.
    @unittest.skipIf(sys.version_info[:2] != (3, 10), "docs/accuracy.md is written with CPython 3.10")
    def test_the_page_is_what_its_script_writes(self):
        with tempfile.TemporaryDirectory() as scratch:
            page = os.path.join(scratch, "accuracy.md")
            done = subprocess.run([sys.executable, _source("bench/accuracy.py"), "--markdown", page],
                                  capture_output=True, text=True, timeout=HANG)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(page, encoding="utf-8") as made:
                self.assertEqual(made.read(), _read("docs/accuracy.md"))


def marked(text, name):
    """The text between `<!-- name -->` and `<!-- end of name -->`, its
    Markdown quotes and line breaks made plain."""
    found = re.search(rf"<!-- {name} -->(.*?)<!-- end of\s+{name} -->", text, re.S)
    if not found:
        raise AssertionError(f"no block {name!r}")
    return " ".join(line.lstrip("> ").strip() for line in found.group(1).splitlines()).strip()


def tan_shares(width, n=160_000, seed=5):
    """The share of n random angles within `width` degrees of 90 or 270 at
    which tan raises ZeroDivisionError."""
    import geometry.trigonometry as trig

    rng = random.Random(seed)
    raised = 0
    for _ in range(n):
        try:
            trig.tan(rng.choice((90.0, 270.0)) + rng.uniform(-width, width))
        except ZeroDivisionError:
            raised += 1
        except ValueError:
            pass
    return raised / n


class ReadmeFiguresTest(unittest.TestCase):

    def test_tans_share_of_raising_angles(self):
        text = marked(_read("README.md"), "tan share")
        stated = [(float(share) / 100, float(width)) for share, width in
                  re.findall(r"(\d+) % (?:of the angles )?within ([\de.-]+)°", text)]
        self.assertEqual(len(stated), 2, text)
        for share, width in stated:
            with self.subTest(width=width):
                self.assertEqual(round(tan_shares(width), 2), share)

    def test_the_median_errors_are_the_accuracy_pages(self):
        medians = {}
        for line in _read("docs/accuracy.md").splitlines():
            cells = [cell.strip() for cell in re.split(r"(?<!\\)\|", line)[1:-1]]
            if len(cells) != 8 or not cells[0].startswith("`") or not re.fullmatch(r"[\d.]+", cells[5]):
                continue
            name, arguments, median = cells[0].strip("`"), cells[1], cells[5]
            if not (name == "arctan" and "-300..0" in arguments):  # the tiny arguments, a caveat of their own
                medians.setdefault(name, []).append(median)
        text = marked(_read("README.md"), "medians")
        stated = dict((name, (low, high)) for low, high, name in
                      re.findall(r"([\d.]+) to ([\d.]+)(?: ulp)? for `(\w+)`", text))
        self.assertEqual(set(stated), set(medians))
        for name, values in medians.items():
            self.assertEqual(stated[name], (min(values, key=float), max(values, key=float)), name)


if __name__ == "__main__":
    unittest.main()
