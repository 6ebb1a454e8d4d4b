"""What the test modules share, by concern, as CPython's test.support is
split (the model itself and what reads its traces are in oracle.py):

- support (here): the six functions' names (FUNCTIONS), what the module's
  names were bound to when the suite was loaded (ORIGINAL), the newest
  supported version (NEWEST_SUPPORTED), the file name of the module's
  traceback entries (ENTRY_FILE).
- support.outcomes: what a call did, as a comparable record (record,
  outcome) or as a short text that passes through JSON (described).
- support.namespaces: names of a module rebound or deleted for a `with`
  block, and put back (rebound, restoring, namespace_kept, DELETE).
- support.objects: floats over every bit pattern, a call made deeper in
  the stack, and the objects that the tests hand to the module.
- support.comparing: tests that compare two sides and fail once, listing
  the calls on which they disagree: with the model (Differential) and with
  the generic-only build (Comparison); the model's twins of the functions.
- support.children: code run in an interpreter of its own, from the tests
  directory, with a guard against a hang that shows where it hung, and
  what it printed last, as JSON.
"""

import os
import re

import geometry.trigonometry as trig

from oracle import NAMES

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FUNCTIONS = ("sin", "cosin", "tan", "_tan_rad", "arctan", "arctan2")


def _newest_supported():
    # The installed distribution's Python classifiers name the supported
    # versions.
    from importlib.metadata import metadata
    prefix = "Programming Language :: Python :: 3."
    return max((3, int(c[len(prefix):])) for c in metadata("geometry-trigonometry").get_all("Classifier")
               if c.startswith(prefix) and c[len(prefix):].isdigit())


NEWEST_SUPPORTED = _newest_supported()
# Captured at import, so that calls reach the real functions (and the
# siblings as imported) while a test has rebound or deleted their names.
ORIGINAL = {name: getattr(trig, name) for name in NAMES}

# A build may put a directory in front and an extension after it.
ENTRY_FILE = re.compile(r"(?:.*/)?geometry/trigonometry(?:\.\w+)?\Z")
