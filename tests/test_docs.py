"""The documents that ship with the module say what it does now: their
examples pass as doctests, the README's figures are those of the benchmark
page that the same run wrote, and the accuracy page is what its script
writes."""

import doctest
import os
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


if __name__ == "__main__":
    unittest.main()
