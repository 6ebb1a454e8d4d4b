"""Other builds of the extension, made from its own sources for comparison
with the installed one.

generic(): the module compiled with TRIG_GENERIC_ONLY, which leaves out
every fast path, so that each call runs the interpreter's generic
operations step by step. It is built once per process with g++, with the
sources and flags of setup.py, into a temporary directory that goes when the process
ends, and imported as `generic_geometry.trigonometry`: a package of its own
beside a copy of the installed `geometry/constants.py`, so that it has its
own `constants`. It shares `brantel.algebra.algebra` with the installed
module, and, being a shared library of its own, its own process-wide state.
Without g++ the tests that need it are skipped.
"""

import atexit
import importlib
import os
import platform
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

import geometry.trigonometry as installed

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.join(os.path.dirname(HERE), "geometry")
PACKAGE = "generic_geometry"

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import build_flags  # noqa: E402  (tools/, beside the tests)

CXXFLAGS = build_flags.CXXFLAGS


def compiler():
    """The C++ compiler for this interpreter's machine: the one named for
    its architecture where there is one (the cross compiler when an
    aarch64 interpreter runs under emulation), else g++; None without."""
    return shutil.which(f"{platform.machine()}-linux-gnu-g++") or shutil.which("g++")


_built = {}


def _build(root):
    cxx = compiler()
    if cxx is None:
        raise unittest.SkipTest("g++ is not available to build the generic-only module")
    package = os.path.join(root, PACKAGE)
    os.makedirs(package)
    with open(os.path.join(package, "__init__.py"), "w"):
        pass
    # The installed package's constants module, as it is.
    constants = importlib.import_module("geometry.constants").__file__
    shutil.copy(constants, os.path.join(package, os.path.basename(constants)))
    target = os.path.join(package, "trigonometry" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [cxx, *CXXFLAGS, "-fPIC", "-shared", "-DTRIG_GENERIC_ONLY",
               "-I" + sysconfig.get_paths()["include"], *build_flags.SOURCES, "-o", target]
    process = subprocess.run(command, capture_output=True, text=True)
    if process.returncode != 0:
        raise RuntimeError(f"building the generic-only module failed:\n{' '.join(command)}\n"
                           f"{process.stdout}{process.stderr}")


def _load(root):
    sys.path.insert(0, root)
    try:
        module = importlib.import_module(PACKAGE + ".trigonometry")
    finally:
        sys.path.remove(root)
    if sys.modules.get("geometry.trigonometry") is not installed:
        raise RuntimeError("importing the generic-only module replaced geometry.trigonometry")
    if module is installed or os.path.dirname(module.__file__) != os.path.join(root, PACKAGE):
        raise RuntimeError(f"the generic-only module was not loaded from {root}: {module!r}")
    if module.constants is installed.constants:
        raise RuntimeError("the generic-only module shares the installed module's constants")
    return module


def generic():
    """The generic-only module, built and imported on first use. Raises
    unittest.SkipTest when g++ is missing; any other failure raises again at
    every call."""
    if "module" not in _built:
        if "failure" in _built:
            raise _built["failure"]
        root = tempfile.mkdtemp(prefix="trig-generic-")
        atexit.register(shutil.rmtree, root, True)
        try:
            _build(root)
            _built["module"] = _load(root)
        except BaseException as exc:
            _built["failure"] = exc
            raise
    return _built["module"]
