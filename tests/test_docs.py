"""The documents that ship with the module say what it does now: the
accuracy page is what its script writes."""

import os
import subprocess
import sys
import tempfile
import unittest

from support import HANG

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _source(path):
    return os.path.join(ROOT, *path.split("/"))


class AccuracyPageTest(unittest.TestCase):

    # The page quotes the exception texts of CPython 3.10, as the README does.
    @unittest.skipIf(sys.version_info[:2] != (3, 10), "docs/accuracy.md is written with CPython 3.10")
    def test_the_page_is_what_its_script_writes(self):
        with tempfile.TemporaryDirectory() as scratch:
            page = os.path.join(scratch, "accuracy.md")
            done = subprocess.run([sys.executable, _source("bench/accuracy.py"), "--markdown", page],
                                  capture_output=True, text=True, timeout=HANG)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(page, encoding="utf-8") as made, open(_source("docs/accuracy.md"), encoding="utf-8") as kept:
                self.assertEqual(made.read(), kept.read())


if __name__ == "__main__":
    unittest.main()
