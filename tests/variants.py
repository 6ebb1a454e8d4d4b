"""Other builds of the extension, made from its own sources for comparison
with the installed one.

generic(): the module compiled with TRIG_GENERIC_ONLY, which leaves out
every fast path, so that each call runs the interpreter's generic
operations step by step. It is built with g++, with the recipe's sources
and flags (tools/recipe.py) and what this interpreter adds to an
extension's build, each source compiled in a process of its own, and imported as
`generic_geometry.trigonometry`: a package of its own beside a copy of the
installed `geometry/constants.py`, so that it has its own `constants`. It
shares `brantel.algebra.algebra` with the installed module, and, being a
shared library of its own, its own process-wide state. The build is made
once for all the processes of a run, in the directory that
TRIGONOMETRY_BUILDS names (tests/run.py sets it), or else once per process
in a temporary directory that goes when the process ends. Without g++ the
tests that need it are skipped.
"""

import atexit
import fcntl
import hashlib
import importlib
import os
import platform
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import geometry.trigonometry as installed

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.join(os.path.dirname(HERE), "geometry")
PACKAGE = "generic_geometry"

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import recipe  # noqa: E402  (tools/, beside the tests)

# As the wheel's build has them: the recipe's, and what this interpreter
# adds to an extension's build.
CXXFLAGS = recipe.CXXFLAGS + recipe.added_by_interpreter(sysconfig.get_config_var("CFLAGS"))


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
    flags = [*CXXFLAGS, "-DTRIG_GENERIC_ONLY", "-I" + sysconfig.get_paths()["include"]]
    objects = [os.path.join(root, os.path.basename(source) + ".o") for source in recipe.sources()]
    commands = [[cxx, *flags, "-c", source, "-o", obj] for source, obj in zip(recipe.sources(), objects)]
    with ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        made = list(pool.map(lambda command: subprocess.run(command, capture_output=True, text=True), commands))
    made.append(subprocess.run([cxx, "-shared", *objects, *recipe.LDFLAGS, "-o", target], capture_output=True,
                               text=True))
    for process in made:
        if process.returncode != 0:
            raise RuntimeError(f"building the generic-only module failed:\n{' '.join(process.args)}\n"
                               f"{process.stdout}{process.stderr}")


def _shared_root():
    """The directory of this interpreter's build in TRIGONOMETRY_BUILDS,
    built there first by whichever process gets there first; None where
    no such directory is named."""
    builds = os.environ.get("TRIGONOMETRY_BUILDS")
    if not builds:
        return None
    key = hashlib.sha256(f"{sys.executable} {sys.version} {installed.__file__}".encode()).hexdigest()[:16]
    root = os.path.join(builds, f"generic-{key}")
    with open(root + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(root, "built")):
            shutil.rmtree(root, ignore_errors=True)
            os.makedirs(root)
            _build(root)
            open(os.path.join(root, "built"), "w").close()
    return root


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
        try:
            root = _shared_root()
            if root is None:
                root = tempfile.mkdtemp(prefix="trig-generic-")
                atexit.register(shutil.rmtree, root, True)
                _build(root)
            _built["module"] = _load(root)
        except BaseException as exc:
            _built["failure"] = exc
            raise
    return _built["module"]
