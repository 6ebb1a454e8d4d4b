"""Import scenarios, each in an interpreter of its own.

The module keeps the first module object that a process makes of it, so
what an import does can be seen only once per process. A scenario builds
its package tree in a temporary directory from the installed files, runs
its code in a new interpreter and gets back what that code reported.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap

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
    return {"type": type(exc).__name__, "message": str(exc), "entries": entries(exc)}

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


def run(code, path=(), options=(), python=sys.executable, **values):
    """Runs code in a new interpreter (isolated from the environment) with
    the directories of path in front of sys.path and with each keyword
    argument bound to a global of that name; returns what it reported."""
    setup = f"sys.path[:0] = {list(path)!r}\n"
    setup += "".join(f"{name} = {value!r}\n" for name, value in values.items())
    process = subprocess.run(
        [python, "-I", *options, "-c", PRELUDE + setup + textwrap.dedent(code)],
        capture_output=True, text=True, timeout=300)
    if process.returncode != 0 or not process.stdout:
        raise AssertionError(f"scenario ended with status {process.returncode}:\n"
                             f"{process.stdout}{process.stderr}")
    return json.loads(process.stdout.splitlines()[-1])
