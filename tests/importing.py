"""Import scenarios, each in an interpreter of its own.

The module keeps the first module object that a process makes of it, so
what an import does can be seen only once per process. A scenario builds
its package tree in a temporary directory from the installed files, runs
its code in a new interpreter and gets back what that code reported;
run_breaking runs one whose siblings it can break and put back.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

from support import ENTRY_FILE, FUNCTIONS
from support.children import PYTHON, finished

INSTALLED_MODULE = importlib.util.find_spec("geometry.trigonometry").origin
INSTALLED_BRANTEL = os.path.dirname(importlib.util.find_spec("brantel").origin)
PI = "pi = 3.141592653589793\n"

# Run before each scenario's code. `entries` gives a traceback as
# [name, file, line] lists; `report` hands the scenario's result back as the
# last line of its output.
PRELUDE = """\
import json, sys, traceback

def entries(exc):
    return [[f.name, f.filename, f.lineno] for f in traceback.extract_tb(exc.__traceback__)]

def failure(exc):
    found = {"type": type(exc).__name__, "message": str(exc), "entries": entries(exc)}
    if getattr(exc, "__notes__", None):
        found["notes"] = exc.__notes__
    return found

def report(result):
    print(json.dumps(result))

"""


def build_package(root, name="geometry", constants=PI, link=False):
    """Makes the package `name` in root with the module in it and, unless
    constants is None, a constants.py of that text. With link the module is
    a symbolic link to the installed library, which the dynamic loader then
    treats as the library already loaded (one process-wide record); a copy
    is a library of its own. Returns the module's path."""
    package = os.path.join(root, name)
    os.makedirs(package)
    with open(os.path.join(package, "__init__.py"), "w"):
        pass
    if constants is not None:
        with open(os.path.join(package, "constants.py"), "w") as f:
            f.write(constants)
    module = os.path.join(package, os.path.basename(INSTALLED_MODULE))
    if link:
        os.symlink(INSTALLED_MODULE, module)
    else:
        shutil.copy(INSTALLED_MODULE, module)
    return module


def add_brantel(root):
    shutil.copytree(INSTALLED_BRANTEL, os.path.join(root, "brantel"),
                    ignore=shutil.ignore_patterns("__pycache__"))


def run(code, path=(), options=(), python=PYTHON, **values):
    """Runs code in a new interpreter (isolated from the environment) with
    the directories of path in front of sys.path and with each keyword
    argument bound to a global of that name; returns what it reported."""
    setup = f"sys.path[:0] = {list(path)!r}\n"
    setup += "".join(f"{name} = {value!r}\n" for name, value in values.items())
    process = finished(subprocess.Popen(
        [python, "-I", "-X", "faulthandler", *options, "-c", PRELUDE + setup + textwrap.dedent(code)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    if process.returncode != 0 or not process.stdout:
        raise AssertionError(f"scenario ended with status {process.returncode}:\n"
                             f"{process.stdout}{process.stderr}")
    return json.loads(process.stdout.splitlines()[-1])


# Run in front of the code of run_breaking: `attempt()` imports the module
# afresh and returns it, or what its failure showed (with the files in the
# scenario's directory relative to it); `fix()` puts the
# siblings in place and `breaks` names the ways of making the import fail;
# `healthy(t)` calls each function once and lists those that t has;
# `new_interpreter()` makes another interpreter and `run_in(interpreter,
# code)` runs code there, returning its exception as "Type: message", or
# None.
BREAKING_PRELUDE = """
import gc, importlib, importlib.util, os, re, shutil, sys
GEOMETRY = os.path.join(ROOT, "geometry")
BRANTEL = os.path.join(ROOT, "brantel")
sys.path[:] = [ROOT] + [p for p in sys.path if not p.endswith("site-packages")]

def write(path, text):
    with open(path, "w") as f:
        f.write(text)

def forget():
    # The packages go too: a package keeps its submodules as attributes.
    for name in [n for n in sys.modules if n.split(".")[0] in ("brantel", "geometry")]:
        del sys.modules[name]
    importlib.invalidate_caches()

def attempt():
    forget()
    try:
        import geometry.trigonometry as t
    except BaseException as exc:
        failed = failure(exc)
        for entry in failed["entries"]:
            if entry[1].startswith(ROOT + os.sep):
                entry[1] = os.path.relpath(entry[1], ROOT)
        failed["left in sys.modules"] = "geometry.trigonometry" in sys.modules
        return failed
    return t

def healthy(t):
    return [t.sin(30), t.cosin(120), t.tan(45), t._tan_rad(0.5), t.arctan(-4, 3),
            t.arctan2(1, -1), sorted(n for n in NAMES if n in vars(t))]

def fix():
    shutil.rmtree(BRANTEL, ignore_errors=True)
    shutil.copytree(BRANTEL_SOURCE, BRANTEL, ignore=shutil.ignore_patterns("__pycache__"))
    write(os.path.join(GEOMETRY, "constants.py"), "pi = 3.141592653589793\\n")

def no_constants():
    os.remove(os.path.join(GEOMETRY, "constants.py"))

def constants_raising():
    write(os.path.join(GEOMETRY, "constants.py"), "raise ValueError('constants refused')\\n")

def no_brantel():
    shutil.rmtree(BRANTEL)

def algebra_raising():
    write(os.path.join(BRANTEL, "algebra", "algebra.py"),
          "raise RuntimeError('algebra refused')\\n")

breaks = {"no constants": no_constants, "constants raising": constants_raising,
          "no brantel": no_brantel, "algebra raising": algebra_raising}

# Other interpreters are made with the legacy settings, those of the main
# one, so that the module's create step decides: the interpreter itself
# refuses the module an isolated one.
try:
    import _interpreters as interpreters  # 3.13 on

    def new_interpreter():
        return interpreters.create("legacy")

    def run_in(interpreter, code):
        raised = interpreters.run_string(interpreter, code)
        return raised and raised.formatted
except ImportError:
    import _xxsubinterpreters as interpreters

    def new_interpreter():
        return interpreters.create(isolated=False)

    def run_in(interpreter, code):
        try:
            interpreters.run_string(interpreter, code)
        except interpreters.RunFailedError as exc:
            # "<class 'ImportError'>: message"
            return re.sub(r"\\A<class '(\\w+)'>", r"\\1", str(exc))
        return None
"""


def run_breaking(root, code, **values):
    """Runs code as run does, after BREAKING_PRELUDE, with the package
    (its module linked) in root and site-packages off the path."""
    build_package(root, link=True)
    return run(BREAKING_PRELUDE + textwrap.dedent(code), ROOT=root,
               BRANTEL_SOURCE=INSTALLED_BRANTEL, NAMES=FUNCTIONS, **values)


INIT_ENTRY = "init geometry.trigonometry"
# What healthy(t) gives for a module that works.
HEALTHY = [0.5, -0.5000000000000003, 0.9999999999999999, 0.5463024898437905,
           -1.3258176636578307, 2.356194490192345, sorted(FUNCTIONS)]


class ImportTestCase(unittest.TestCase):

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = scratch.name

    def scenario(self, code, **values):
        """Runs code with run_breaking (see importing.py), in a directory of
        its own."""
        return run_breaking(tempfile.mkdtemp(dir=self.root), code, **values)

    def assertInitFailure(self, failure, exc_type, message, line, after=(), notes=None):
        """An import failure whose traceback has the one entry that the exec
        step adds, followed by the entries after (by default none: it is the
        last), with those notes (by default none)."""
        self.assertEqual((failure["type"], failure["message"]), (exc_type, message), failure)
        self.assertEqual(failure.get("notes"), notes, failure)
        ours = [i for i, e in enumerate(failure["entries"]) if e[0] == INIT_ENTRY]
        self.assertEqual(len(ours), 1, failure["entries"])
        name, filename, lineno = failure["entries"][ours[0]]
        self.assertEqual((name, lineno), (INIT_ENTRY, line))
        self.assertRegex(filename, ENTRY_FILE)
        self.assertEqual(failure["entries"][ours[0] + 1:], [list(e) for e in after])
