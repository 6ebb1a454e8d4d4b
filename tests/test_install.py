"""Installing the module's wheel as a user does: into a clean venv, next to
the real sibling packages `geometry` and `brantel`, whose files it must
neither overwrite nor, when uninstalled, delete; and alone, where
`geometry` is a namespace package and the module finds its siblings
wherever they are on the path.

The wheel is the one that the venv running the suite was installed from:
./dev gives its path in TRIGONOMETRY_WHEEL. Without it the tests are
skipped. Everything is offline: the "real" siblings are made here as a
distribution of their own and built into a wheel with this venv's
setuptools and wheel, without build isolation, and pip installs with
--no-index and --no-deps, ignoring the machine's pip configuration.
"""

import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import textwrap
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import wheel_check  # noqa: E402  (tools/, beside the tests)

WHEEL = os.environ.get("TRIGONOMETRY_WHEEL")
TIMEOUT = 600
EXTENSION = "geometry/trigonometry" + sysconfig.get_config_var("EXT_SUFFIX")
ARRAYS_EXTENSION = "geometry/trigonometry_arrays" + sysconfig.get_config_var("EXT_SUFFIX")
MODULE_FILES = {EXTENSION, ARRAYS_EXTENSION, "geometry/trigonometry.pyi", "geometry/trigonometry_arrays.pyi",
                "geometry/py.typed"}

# The real siblings, as their own project would have them: a regular
# package `geometry`, whose constants.py has a name more than pi, and
# `brantel.algebra.algebra` with a sqrt that logs its calls.
SIBLINGS = {
    "geometry/__init__.py": '"""The real package geometry."""\nNAME = "real geometry"\n',
    "geometry/constants.py": "pi = 3.141592653589793\ntau = 6.283185307179586\n",
    "brantel/__init__.py": '"""The real package brantel."""\n',
    "brantel/algebra/__init__.py": "",
    "brantel/algebra/algebra.py": textwrap.dedent("""\
        \"\"\"The real algebra: a square root that logs its calls.\"\"\"
        import math

        CALLS = []


        def sqrt(x):
            CALLS.append(x)
            return math.sqrt(x)
    """),
}
SIBLINGS_PROJECT = {
    "pyproject.toml": textwrap.dedent("""\
        [build-system]
        requires = ["setuptools>=61", "wheel"]
        build-backend = "setuptools.build_meta"

        [project]
        name = "real-siblings"
        version = "1.0"

        [tool.setuptools]
        packages = ["geometry", "brantel", "brantel.algebra"]
    """),
    # The shim of the module's own setup.py, for Debian's setuptools on
    # CPython 3.12 and later (see there).
    "setup.py": textwrap.dedent("""\
        from setuptools import setup
        from setuptools.command.install import install


        class Install(install):
            def initialize_options(self):
                super().initialize_options()
                self.install_layout = None
                self.prefix_option = None


        setup(cmdclass={"install": Install})
    """),
}

# Run in the clean venv: imports the module and reports what it found.
IMPORT_REPORT = """
import json, sys, traceback
try:
    import geometry.trigonometry as t
except BaseException as exc:
    frames = traceback.extract_tb(exc.__traceback__)
    import geometry
    print(json.dumps({"failed": [type(exc).__name__, str(exc)],
                      "last entry": [frames[-1].name, frames[-1].filename, frames[-1].lineno],
                      "geometry file": geometry.__file__}))
    sys.exit()
import geometry, geometry.constants, brantel.algebra.algebra as algebra
calls_before = list(algebra.CALLS) if hasattr(algebra, "CALLS") else None
cosin_60 = t.cosin(60)
print(json.dumps({
    "failed": None,
    "geometry file": geometry.__file__,
    "module file": t.__file__,
    "constants": [t.constants is geometry.constants, t.constants.__file__,
                  sorted(n for n in vars(t.constants) if not n.startswith("__"))],
    "algebra": [t.algebra is algebra, algebra.__file__],
    "cosin(60)": cosin_60,
    "sqrt calls": [calls_before, getattr(algebra, "CALLS", None)],
}))
"""


def clean_environment():
    """The environment for pip and the venv's interpreter: no pip
    configuration of the machine (its PIP_FIND_LINKS, say) and no Python
    path. What a sanitizer run needs (LD_PRELOAD, PYTHONMALLOC, ...) stays."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIP_") and k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    return env


def base_python():
    """The interpreter the running venv was made from."""
    candidate = os.path.join(sys.base_prefix, "bin", "python%d.%d" % sys.version_info[:2])
    return candidate if os.path.exists(candidate) else os.path.realpath(sys.executable)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check(command, **kwargs):
    process = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT,
                             env=clean_environment(), **kwargs)
    if process.returncode != 0:
        raise AssertionError(f"{' '.join(command)} ended with status {process.returncode}:\n"
                             f"{process.stdout}{process.stderr}")
    return process.stdout


class Venv:
    """A clean venv of the running interpreter's version, made with pip."""

    def __init__(self, root):
        self.root = root
        check([base_python(), "-m", "venv", root])
        self.python = os.path.join(root, "bin", "python")
        self.site = check([self.python, "-I", "-c",
                           "import sysconfig; print(sysconfig.get_paths()['purelib'])"]).strip()

    def pip(self, *args):
        return check([self.python, "-I", "-m", "pip", *args])

    def install(self, wheel):
        self.pip("install", "--no-index", "--no-deps", "--no-build-isolation", wheel)

    def run(self, code, path=()):
        """Runs code in the venv's interpreter, isolated, with the
        directories of path in front of sys.path; returns what it printed
        last, as JSON."""
        setup = f"import sys; sys.path[:0] = {list(path)!r}\n"
        out = check([self.python, "-I", "-c", setup + code], cwd=self.root)
        return json.loads(out.splitlines()[-1])

    def files(self, top):
        """The files under site-packages/top, relative to site-packages,
        without byte code, each with its digest."""
        found = {}
        for directory, dirs, names in os.walk(os.path.join(self.site, top)):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for name in names:
                path = os.path.join(directory, name)
                found[os.path.relpath(path, self.site)] = digest(path)
        return found


def write_tree(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def build_siblings(root):
    """The wheel of the real siblings' distribution, built with this venv's
    setuptools and wheel."""
    source = os.path.join(root, "real-siblings")
    write_tree(source, {**SIBLINGS_PROJECT, **SIBLINGS})
    out = os.path.join(root, "wheels")
    check([sys.executable, "-I", "-m", "pip", "wheel", "--no-index", "--no-deps",
           "--no-build-isolation", "-w", out, source])
    [wheel] = os.listdir(out)
    return os.path.join(out, wheel)


def siblings_digests():
    return {name: hashlib.sha256(text.encode()).hexdigest() for name, text in SIBLINGS.items()}


class SourceTreeTest(unittest.TestCase):

    def test_python_run_from_the_repository_root_finds_the_installed_module(self):
        # The source folder geometry/ has no __init__.py: from the root, where
        # it comes first on the path, it is a portion of the namespace
        # package the installed module is in, and hides nothing.
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        code = "import geometry.trigonometry as t; print(t.__file__); print(t.sin(30))"
        done = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True,
                              env=clean_environment(), timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        where, value = done.stdout.split()
        self.assertEqual(os.path.dirname(where), os.path.join(sysconfig.get_paths()["purelib"], "geometry"))
        self.assertEqual(value, "0.5")


class WheelTestCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        if not WHEEL:
            self.skipTest("TRIGONOMETRY_WHEEL is not set: ./dev test gives the path of the "
                          "module's wheel that the test venv was installed from")
        tag = "cp%d%d" % sys.version_info[:2]
        if f"-{tag}-" not in os.path.basename(WHEEL):
            self.fail(f"TRIGONOMETRY_WHEEL {WHEEL} is not a wheel for {tag}")
        scratch = tempfile.TemporaryDirectory(prefix="trig-install-")
        self.addCleanup(scratch.cleanup)
        self.root = scratch.name


class WheelContentTest(WheelTestCase):

    def test_wheel_holds_only_the_modules_own_files(self):
        with zipfile.ZipFile(WHEEL) as wheel:
            # auditwheel writes entries for the directories too.
            names = [n for n in wheel.namelist() if not n.endswith("/")]
            metadata = wheel.read(next(n for n in names if n.endswith(".dist-info/METADATA")))
        dist_info = {n for n in names if n.split("/")[0].endswith(".dist-info")}
        self.assertEqual(set(names) - dist_info, MODULE_FILES)
        self.assertEqual({n.split("/")[0] for n in dist_info},
                         {"geometry_trigonometry-0.1.0.dist-info"})
        self.assertIn(b"\nName: geometry-trigonometry\n", metadata)
        self.assertIn(b"\nRequires-Python: >=3.10\n", metadata)
        for line in (b"License: MIT", b"Author: The geometry.trigonometry authors",
                     b"Classifier: License :: OSI Approved :: MIT License",
                     b"Classifier: Programming Language :: Python :: %d.%d" % sys.version_info[:2]):
            self.assertIn(b"\n" + line + b"\n", metadata)
        self.assertIn(b"\nKeywords: trigonometry,", metadata)
        with zipfile.ZipFile(WHEEL) as wheel:
            license_text = wheel.read("geometry_trigonometry-0.1.0.dist-info/LICENSE")
        self.assertIn(b"Copyright (c) 2026 The geometry.trigonometry authors", license_text)

    def test_the_install_page_lists_the_wheels_files(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        with open(os.path.join(root, "docs", "install.md"), encoding="utf-8") as page:
            listed = re.search(r"<!-- the wheel's files -->(.*?)<!-- end of the wheel's files -->", page.read(), re.S)
        # The page names CPython 3.12's files on x86-64.
        named = {re.sub(r"\.cpython-312-x86_64-linux-gnu\.so$", sysconfig.get_config_var("EXT_SUFFIX"), name)
                 for name in re.findall(r"`(geometry/[^`]+)`", listed.group(1))}
        self.assertEqual(named, MODULE_FILES)

    def test_metadata_as_installers_read_it(self):
        # WHEEL's tags are those of the file name, and RECORD says each
        # file's hash and size: what an installer that reads them finds.
        self.assertEqual(wheel_check.problems(WHEEL), [])

    def test_a_manylinux_wheel_without_debug_information_or_search_path(self):
        if "asan" in os.environ.get("LD_PRELOAD", ""):
            self.skipTest("the sanitizers' build needs their libraries and is for the tests only")
        if os.environ.get("TRIGONOMETRY_UNLABELLED"):
            self.skipTest("built without auditwheel: the plain linux wheel, which only release wheels relabel")
        # glibc 2.17 and later, under both names that auditwheel gives it.
        machine = os.uname().machine
        platform = os.path.basename(WHEEL)[:-len(".whl")].split("-")[-1]
        self.assertEqual(platform, f"manylinux2014_{machine}.manylinux_2_17_{machine}")
        for name in (EXTENSION, ARRAYS_EXTENSION):
            with self.subTest(name), zipfile.ZipFile(WHEEL) as wheel:
                extension = wheel.extract(name, self.root)
                dynamic = check(["readelf", "--dynamic", "--wide", extension])
                sections = check(["readelf", "--section-headers", "--wide", extension])
                self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)")
                self.assertEqual(re.findall(r"\.debug_\w+", sections), [])
                self.assertEqual(sorted(re.findall(r"Shared library: \[(\S+)\]", dynamic)), ["libc.so.6", "libm.so.6"])


REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def debian_wheels():
    """Debian's setuptools and wheel wheels, which build offline."""
    found = [sorted(glob.glob(f"/usr/share/python-wheels/{name}-*.whl"))[-1:] for name in ("setuptools", "wheel")]
    return [paths[0] for paths in found] if all(found) else None


class SourceDistributionTest(WheelTestCase):

    def test_a_wheel_built_from_the_source_distribution(self):
        tools = debian_wheels()
        if tools is None:
            self.skipTest("no setuptools and wheel in /usr/share/python-wheels (python3-setuptools-whl, "
                          "python3-wheel-whl) to build with offline")
        out = os.path.join(self.root, "sdist")
        check([sys.executable, "setup.py", "-q", "egg_info", "--egg-base", self.root, "sdist", "--dist-dir", out],
              cwd=REPOSITORY)
        [archive] = glob.glob(os.path.join(out, "*.tar.gz"))
        # Named as PEP 625 has it.
        self.assertEqual(os.path.basename(archive), "geometry_trigonometry-0.1.0.tar.gz")
        with tarfile.open(archive) as tar:
            self.assertEqual({name.split("/", 1)[0] for name in tar.getnames()}, {"geometry_trigonometry-0.1.0"})
            held = {name.split("/", 1)[1] for name in tar.getnames() if "/" in name}
        tracked = check(["git", "ls-files"], cwd=REPOSITORY).split() if os.path.isdir(
            os.path.join(REPOSITORY, ".git")) else []
        wanted = {name for name in tracked if name.startswith(("geometry/", "tests/", "stand_ins/", "bench/"))}
        wanted |= {"LICENSE", "README.md", "CONTRIBUTING.md", "setup.py", "pyproject.toml"}
        self.assertEqual(wanted - held, set())

        venv = Venv(os.path.join(self.root, "venv"))
        venv.pip("install", "--no-index", *tools)
        built = os.path.join(self.root, "built")
        venv.pip("wheel", "--no-index", "--no-build-isolation", "--no-deps", "-w", built, archive)
        [wheel] = glob.glob(os.path.join(built, "*.whl"))
        venv.install(build_siblings(self.root))
        venv.install(wheel)
        report = venv.run(IMPORT_REPORT)
        self.assertEqual((report["failed"], report["cosin(60)"]), (None, 0.5000000000000003), report)


class BesideRealSiblingsTest(WheelTestCase):
    """The real siblings installed first, then the module; the module
    uninstalled again."""

    def test_install_and_uninstall_leave_the_real_siblings_alone(self):
        siblings = build_siblings(self.root)
        venv = Venv(os.path.join(self.root, "venv"))
        venv.install(siblings)
        real = {**venv.files("geometry"), **venv.files("brantel")}
        self.assertEqual(real, siblings_digests())

        venv.install(WHEEL)
        installed = {**venv.files("geometry"), **venv.files("brantel")}
        self.assertEqual({name: installed.get(name) for name in real}, real,
                         "installing the module changed a real sibling's file")
        self.assertEqual(set(installed) - set(real), MODULE_FILES)

        result = venv.run(IMPORT_REPORT)
        self.assertIsNone(result["failed"], result)
        self.assertEqual(result["geometry file"], os.path.join(venv.site, "geometry", "__init__.py"))
        self.assertEqual(result["module file"], os.path.join(venv.site, EXTENSION))
        self.assertEqual(result["constants"], [
            True, os.path.join(venv.site, "geometry", "constants.py"), ["pi", "tau"]])
        self.assertEqual(result["algebra"], [
            True, os.path.join(venv.site, "brantel", "algebra", "algebra.py")])
        # The real sqrt, not math.sqrt: once, on 1 - sin(60)**2.
        self.assertEqual(result["cosin(60)"], 0.5000000000000003)
        self.assertEqual(result["sqrt calls"], [[], [0.25000000000000033]])

        venv.pip("uninstall", "--yes", "geometry-trigonometry")
        after = {**venv.files("geometry"), **venv.files("brantel")}
        self.assertEqual(after, real, "uninstalling the module changed the real siblings' files")
        result = venv.run("""
import json, importlib.util
import geometry, geometry.constants, brantel.algebra.algebra as algebra
print(json.dumps([geometry.NAME, geometry.constants.tau, algebra.sqrt(4.0), algebra.CALLS,
                  importlib.util.find_spec("geometry.trigonometry")]))
""")
        self.assertEqual(result, ["real geometry", 6.283185307179586, 2.0, [4.0], None])
        listed = venv.pip("list", "--format", "json")
        names = {p["name"].lower() for p in json.loads(listed)}
        self.assertIn("real-siblings", names)
        self.assertNotIn("geometry-trigonometry", names)


class AloneTest(WheelTestCase):
    """The module installed on its own: `geometry` is a namespace package
    until the real siblings come."""

    def test_alone_then_siblings_on_the_path_then_installed(self):
        venv = Venv(os.path.join(self.root, "venv"))
        venv.install(WHEEL)
        self.assertEqual(set(venv.files("geometry")), MODULE_FILES)

        # Nothing of the siblings anywhere: the module's own ImportError.
        result = venv.run(IMPORT_REPORT)
        self.assertEqual(result["failed"], ["ImportError", "cannot import name constants"])
        name, filename, line = result["last entry"]
        self.assertEqual((name, line), ("init geometry.trigonometry", 1))
        self.assertRegex(filename, r"(?:.*/)?geometry/trigonometry(?:\.\w+)?\Z")
        self.assertIsNone(result["geometry file"], "geometry is not a namespace package")

        # The siblings as namespace portions in another directory of the
        # path: `from . import constants` finds the constants there.
        portions = os.path.join(self.root, "portions")
        write_tree(portions, {name: text for name, text in SIBLINGS.items()
                              if name != "geometry/__init__.py"})
        result = venv.run(IMPORT_REPORT, path=[portions])
        self.assertIsNone(result["failed"], result)
        self.assertIsNone(result["geometry file"])
        self.assertEqual(result["module file"], os.path.join(venv.site, EXTENSION))
        self.assertEqual(result["constants"], [
            True, os.path.join(portions, "geometry", "constants.py"), ["pi", "tau"]])
        self.assertEqual(result["algebra"], [
            True, os.path.join(portions, "brantel", "algebra", "algebra.py")])
        self.assertEqual(result["sqrt calls"], [[], [0.25000000000000033]])

        # The real siblings installed after the module: the regular package
        # geometry, in the same directory as the module.
        venv.install(build_siblings(self.root))
        installed = {**venv.files("geometry"), **venv.files("brantel")}
        self.assertEqual({name: installed.get(name) for name in SIBLINGS}, siblings_digests())
        result = venv.run(IMPORT_REPORT)
        self.assertIsNone(result["failed"], result)
        self.assertEqual(result["geometry file"], os.path.join(venv.site, "geometry", "__init__.py"))
        self.assertEqual(result["constants"][:2], [
            True, os.path.join(venv.site, "geometry", "constants.py")])
        self.assertEqual(result["sqrt calls"], [[], [0.25000000000000033]])


class ReadmeInstallTest(WheelTestCase):
    """The README's routes for a new user: the two minimal siblings that its
    commands write, and the error it quotes for a regular `geometry`
    elsewhere on the path."""

    def test_the_readmes_sibling_files_and_its_regular_package_error(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
            text = readme.read()
        commands = re.search(r"<!-- sibling files -->\n```sh\n(.*?)```", text, re.S).group(1)
        venv = Venv(os.path.join(self.root, "venv"))
        venv.install(WHEEL)
        work = os.path.join(self.root, "work")
        os.mkdir(work)
        env = {**os.environ, "PATH": os.path.dirname(venv.python) + os.pathsep + os.environ["PATH"]}
        env.pop("PYTHONPATH", None)
        done = subprocess.run(["bash", "-euc", commands], cwd=work, env=env, capture_output=True, text=True,
                              timeout=TIMEOUT)
        self.assertEqual((done.returncode, done.stdout), (0, "0.5\n"), done.stderr)
        quoted = re.search(r"<!-- regular package -->.*?raises\s+`([^`]+)`", text, re.S).group(1)
        regular = os.path.join(self.root, "regular")
        write_tree(regular, {"geometry/__init__.py": "", "geometry/constants.py": "pi = 3.141592653589793\n"})
        result = venv.run("import json\ntry:\n    import geometry.trigonometry\nexcept ImportError as e:\n"
                          "    print(json.dumps(f'{type(e).__name__}: {e}'))\n", path=[regular])
        self.assertEqual(result, quoted)


if __name__ == "__main__":
    unittest.main()
