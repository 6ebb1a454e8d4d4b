"""Importing the module: what one process records, importing under another
package name, failing siblings, a second interpreter, a foreign interpreter
version and the create and exec steps driven by hand. Every scenario runs
in a fresh interpreter (see importing.py)."""

import glob
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import geometry.trigonometry as trig

from support import ENTRY_FILE, FUNCTIONS
from importing import INSTALLED_BRANTEL, INSTALLED_MODULE, add_brantel, build_package, run

FUNCTION_NAMES = list(FUNCTIONS)
INIT_ENTRY = "init geometry.trigonometry"
# Calls of every function that reach constants.pi and algebra.sqrt.
SIBLING_CALLS = [("sin", (30.5,)), ("cosin", (120.5,)), ("tan", (30.5,)), ("_tan_rad", (0.5,)),
                 ("arctan", (-4, 3)), ("arctan2", (1, -1))]


NEWEST = (3, 13)


def newer_python():
    """pyenv's CPython of the next newer minor version than this one, or None."""
    root = os.environ.get("PYENV_ROOT")
    if not root:
        try:
            root = subprocess.run(["pyenv", "root"], capture_output=True, text=True,
                                  check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            root = os.path.expanduser("~/.pyenv")
    newer = f"3.{sys.version_info.minor + 1}"
    found = sorted(glob.glob(os.path.join(root, "versions", f"{newer}.*", "bin", f"python{newer}")),
                   key=lambda path: [int(part) for part in path.split("/versions/")[1].split("/")[0].split(".")])
    return found[-1] if found else None


class ImportTestCase(unittest.TestCase):

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = scratch.name

    def assertInitFailure(self, failure, exc_type, message, line):
        """An import failure whose traceback ends with the one entry that
        the exec step adds."""
        self.assertEqual((failure["type"], failure["message"]), (exc_type, message), failure)
        ours = [e for e in failure["entries"] if e[0] == INIT_ENTRY]
        self.assertEqual(len(ours), 1, failure["entries"])
        name, filename, lineno = failure["entries"][-1]
        self.assertEqual((name, lineno), (INIT_ENTRY, line))
        self.assertRegex(filename, ENTRY_FILE)


class RecordedModuleTest(ImportTestCase):

    def test_importing_again_gives_the_recorded_module_untouched(self):
        # -W error also shows that the matching version warns of nothing.
        result = run("""
            import importlib
            import geometry.trigonometry as first
            functions = [getattr(first, name) for name in NAMES]
            first.__test__ = "kept"
            del sys.modules["geometry.trigonometry"]
            second = importlib.import_module("geometry.trigonometry")
            report({
                "same module": second is first,
                "same functions": [getattr(second, name) is f for name, f in zip(NAMES, functions)],
                "__test__": second.__test__,
                "registered": sys.modules["geometry.trigonometry"] is first,
            })
        """, options=["-W", "error"], NAMES=FUNCTION_NAMES)
        self.assertEqual(result, {
            "same module": True,
            "same functions": [True] * 6,
            "__test__": "kept",
            "registered": True,
        })

    def test_first_import_under_another_package_name(self):
        module = build_package(self.root, "otherpkg", constants="pi = 3.0\n")
        result = run("""
            import importlib
            m = importlib.import_module("otherpkg.trigonometry")
            report({
                "__name__": m.__name__,
                "__package__": m.__package__,
                "__file__": m.__file__,
                "constants": [m.constants.__name__, m.constants.pi],
                "__module__": m.sin.__module__,
                "registered": sys.modules["geometry.trigonometry"] is m,
                "geometry.trigonometry": importlib.import_module("geometry.trigonometry") is m,
            })
        """, path=[self.root])
        self.assertEqual(result, {
            "__name__": "otherpkg.trigonometry",
            "__package__": "otherpkg",
            "__file__": module,
            "constants": ["otherpkg.constants", 3.0],
            "__module__": "geometry.trigonometry",
            "registered": True,
            "geometry.trigonometry": True,
        })

    def test_module_table_entry_of_the_full_name_is_kept(self):
        build_package(self.root, "otherpkg", constants="pi = 3.0\n")
        result = run("""
            import importlib, types
            placeholder = sys.modules["geometry.trigonometry"] = types.ModuleType("placeholder")
            m = importlib.import_module("otherpkg.trigonometry")
            report({
                "kept": sys.modules["geometry.trigonometry"] is placeholder,
                "other": sys.modules["otherpkg.trigonometry"] is m,
                "functions": [name in vars(m) for name in NAMES],
            })
        """, path=[self.root], NAMES=FUNCTION_NAMES)
        self.assertEqual(result, {"kept": True, "other": True, "functions": [True] * 6})

    def test_later_import_under_another_name_gets_the_recorded_module(self):
        build_package(self.root, "otherpkg", constants="pi = 3.0\n", link=True)
        result = run("""
            import importlib
            g = importlib.import_module("geometry.trigonometry")
            m = importlib.import_module("otherpkg.trigonometry")
            report({
                "same": m is g,
                "__name__": g.__name__,
                "constants": g.constants.__name__,
                "registered": [sys.modules["geometry.trigonometry"] is g,
                               sys.modules["otherpkg.trigonometry"] is g],
            })
        """, path=[self.root])
        self.assertEqual(result, {
            "same": True,
            "__name__": "geometry.trigonometry",
            "constants": "geometry.constants",
            "registered": [True, True],
        })


class SiblingTest(ImportTestCase):

    def test_missing_constants_then_a_retry(self):
        build_package(self.root, constants=None)
        result = run("""
            import importlib, os
            try:
                import geometry.trigonometry
            except BaseException as exc:
                failed = failure(exc)
            else:
                failed = None
            with open(os.path.join(ROOT, "geometry", "constants.py"), "w") as f:
                f.write("pi = 3.0\\n")
            importlib.invalidate_caches()
            import geometry.trigonometry as t
            report({"failed": failed, "pi": t.constants.pi,
                    "functions": [name in vars(t) for name in NAMES]})
        """, path=[self.root], ROOT=self.root, NAMES=FUNCTION_NAMES)
        self.assertInitFailure(result.pop("failed"), "ImportError", "cannot import name constants", 1)
        # Had the failed module stayed recorded, the retry would get it back
        # with an exec step that does nothing: no functions.
        self.assertEqual(result, {"pi": 3.0, "functions": [True] * 6})

    def test_missing_brantel_then_a_retry(self):
        build_package(self.root)
        result = run("""
            import importlib, shutil, os
            sys.path[:] = [p for p in sys.path if not p.endswith("site-packages")]
            try:
                import geometry.trigonometry
            except BaseException as exc:
                failed = failure(exc)
            else:
                failed = None
            shutil.copytree(BRANTEL, os.path.join(ROOT, "brantel"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            importlib.invalidate_caches()
            import geometry.trigonometry as t
            report({"failed": failed, "algebra": t.algebra.__name__, "file": t.algebra.__file__,
                    "functions": [name in vars(t) for name in NAMES]})
        """, path=[self.root], ROOT=self.root, BRANTEL=INSTALLED_BRANTEL, NAMES=FUNCTION_NAMES)
        self.assertInitFailure(result.pop("failed"), "ModuleNotFoundError", "No module named 'brantel'", 2)
        self.assertTrue(result.pop("file").startswith(self.root))
        self.assertEqual(result, {"algebra": "brantel.algebra.algebra", "functions": [True] * 6})

    def test_siblings_found_in_the_module_table(self):
        # A package attribute that is missing is looked up in sys.modules
        # under the package's name, a dot and the attribute's name.
        setups = {
            "algebra": """
                import types
                fakes = {n: types.ModuleType(n) for n in
                         ("brantel", "brantel.algebra", "brantel.algebra.algebra")}
                sys.modules.update(fakes)
                expected = fakes["brantel.algebra.algebra"]
            """,
            "constants": """
                import geometry, types
                expected = sys.modules["geometry.constants"] = types.ModuleType("geometry.constants")
            """,
        }
        for name, setup in setups.items():
            with self.subTest(name):
                result = run(textwrap.dedent(setup) + textwrap.dedent("""
                    import geometry.trigonometry as t
                    report(getattr(t, NAME) is expected)
                """), NAME=name)
                self.assertIs(result, True)

    def test_siblings_found_in_the_module_table_outlive_every_other_reference(self):
        # The module's own reference keeps a sibling found only in the module
        # table: once the table and every name have let it go and other
        # objects have taken the memory that it would have freed, it is still
        # the sibling, and the functions give what they give as installed.
        setups = {
            "constants": (["geometry.constants"], """
                import geometry, geometry.constants
                del geometry.constants
            """, "[t.constants.__name__, t.constants.pi]", ["geometry.constants", 3.141592653589793]),
            "algebra": (["brantel.algebra", "brantel.algebra.algebra"], """
                import math, brantel.algebra.algebra
                del brantel.algebra.algebra, brantel.algebra
            """, "[t.algebra.__name__, t.algebra.sqrt is math.sqrt]", ["brantel.algebra.algebra", True]),
        }
        expected = [getattr(trig, name)(*args) for name, args in SIBLING_CALLS]
        for name, (dropped, setup, sibling, want) in setups.items():
            with self.subTest(name):
                result = run(textwrap.dedent(setup) + textwrap.dedent(f"""
                    import gc, types
                    import geometry.trigonometry as t
                    for entry in DROPPED:
                        del sys.modules[entry]
                    gc.collect()
                    filler = [(types.ModuleType(f"filler{{i}}"), {{"pi": float(i)}}, [i] * 4)
                              for i in range(2000)]
                    try:
                        got = {{"sibling": {sibling},
                               "values": [getattr(t, f)(*a) for f, a in CALLS]}}
                    except BaseException as exc:
                        got = failure(exc)
                    report(got)
                """), DROPPED=dropped, CALLS=SIBLING_CALLS)
                self.assertEqual(result, {"sibling": want, "values": expected})

    def test_sibling_package_missing_from_the_module_table(self):
        result = run("""
            import types
            sys.modules.update({n: types.ModuleType(n) for n in ("brantel", "brantel.algebra.algebra")})
            try:
                import geometry.trigonometry
            except BaseException as exc:
                report(failure(exc))
            else:
                report(None)
        """)
        self.assertInitFailure(result, "ImportError", "cannot import name algebra", 2)


class InterpreterTest(ImportTestCase):

    def test_second_interpreter_is_refused(self):
        out = os.path.join(self.root, "out")
        result = run("""
            import _xxsubinterpreters as interpreters, importlib
            import geometry.trigonometry as t
            names = list(vars(t))
            before = t.sin(30)
            script = (
                "try:\\n"
                "    import geometry.trigonometry\\n"
                "except BaseException as exc:\\n"
                "    result = type(exc).__name__ + ': ' + str(exc)\\n"
                "else:\\n"
                "    result = 'imported'\\n"
                f"with open({OUT!r}, 'a') as f:\\n"
                "    f.write(result + '\\\\n')\\n"
            )
            one, two = interpreters.create(), interpreters.create()
            for interpreter in (one, one, two):
                interpreters.run_string(interpreter, script)
            interpreters.destroy(one)
            interpreters.destroy(two)
            with open(OUT) as f:
                results = f.read().splitlines()
            del sys.modules["geometry.trigonometry"]
            report({"results": results,
                    "unaffected": [list(vars(t)) == names, t.sin(30) == before],
                    "reimported": importlib.import_module("geometry.trigonometry") is t})
        """, OUT=out)
        refusal = ("ImportError: Interpreter change detected - this module can only be "
                   "loaded into one interpreter per process.")
        self.assertEqual(result, {"results": [refusal] * 3, "unaffected": [True, True],
                                  "reimported": True})


class VersionCheckTest(ImportTestCase):

    def test_newer_interpreter_version_warns(self):
        """This build, loaded into the next newer interpreter, the one
        direction in which a build loads at all."""
        if sys.version_info[:2] >= NEWEST:
            self.skipTest(f"{NEWEST[0]}.{NEWEST[1]} is the newest supported version: "
                          "there is no newer interpreter to load its build into")
        python = newer_python()
        if python is None:
            self.skipTest(f"pyenv has no CPython 3.{sys.version_info.minor + 1}")
        module = build_package(self.root)
        add_brantel(self.root)
        # Only with warnings as errors: running on past the warning would
        # use this build with the newer interpreter.
        result = run("""
            import importlib.machinery, importlib.util
            loader = importlib.machinery.ExtensionFileLoader("geometry.trigonometry", MODULE)
            spec = importlib.util.spec_from_file_location("geometry.trigonometry", MODULE, loader=loader)
            try:
                module = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(module)
            except BaseException as exc:
                report(failure(exc))
            else:
                report(None)
        """, path=[self.root], options=["-W", "error"], python=python, MODULE=module)
        self.assertIsNotNone(result, "no warning")
        this, newer = f"3.{sys.version_info.minor}", f"3.{sys.version_info.minor + 1}"
        self.assertEqual((result["type"], result["message"]), (
            "RuntimeWarning",
            f"compile time Python version {this} of module 'geometry.trigonometry' "
            f"does not match runtime version {newer}"))
        self.assertNotIn(INIT_ENTRY, [e[0] for e in result["entries"]])


class StepsTest(ImportTestCase):
    maxDiff = None

    def test_create_step_copies_spec_attributes(self):
        result = run("""
            import _imp, types
            ATTRIBUTES = ["__name__", "__doc__", "__loader__", "__file__", "__package__",
                          "__path__", "__spec__"]

            class ParentFails:
                name = "trigonometry"
                origin = MODULE
                loader = None

                @property
                def parent(self):
                    raise LookupError("parent")

            def created(**attributes):
                return _imp.create_dynamic(types.SimpleNamespace(origin=MODULE, **attributes))

            def seen(module):
                return {a: vars(module).get(a, "absent") for a in ATTRIBUTES}

            full = created(name="pkg.trigonometry", loader="the loader", parent="pkg",
                           submodule_search_locations=["a path"])
            bare = created(name="trigonometry")
            nones = created(name="x.trigonometry", loader=None, parent=None,
                            submodule_search_locations=None)
            try:
                _imp.create_dynamic(ParentFails())
            except BaseException as exc:
                parent_fails = failure(exc)
            else:
                parent_fails = None
            report({"full": seen(full), "bare": seen(bare), "nones": seen(nones),
                    "distinct": len({id(full), id(bare), id(nones)}),
                    "parent fails": parent_fails and [parent_fails["type"], parent_fails["message"]]})
        """, MODULE=INSTALLED_MODULE)
        plain = {"__doc__": None, "__loader__": None, "__file__": INSTALLED_MODULE,
                 "__package__": None, "__path__": "absent", "__spec__": None}
        self.assertEqual(result, {
            "full": dict(plain, __name__="pkg.trigonometry", __loader__="the loader",
                         __package__="pkg", __path__=["a path"]),
            "bare": dict(plain, __name__="trigonometry"),
            "nones": dict(plain, __name__="x.trigonometry"),
            # Nothing is recorded before an exec step has run.
            "distinct": 3,
            "parent fails": ["LookupError", "parent"],
        })

    def test_exec_step_refuses_a_second_module_object(self):
        result = run("""
            import importlib.util, geometry
            spec = importlib.util.find_spec("geometry.trigonometry")
            first = importlib.util.module_from_spec(spec)
            second = importlib.util.module_from_spec(spec)
            distinct = first is not second
            spec.loader.exec_module(first)
            registered = sys.modules.get("geometry.trigonometry") is first
            first.__test__ = "kept"
            try:
                spec.loader.exec_module(second)
            except BaseException as exc:
                refused = failure(exc)
            else:
                refused = None
            spec.loader.exec_module(first)
            report({
                "distinct": distinct,
                "registered": registered,
                "refused": refused,
                "second": [name for name in NAMES if name in vars(second)],
                "first": [first.__test__, importlib.util.module_from_spec(spec) is first],
            })
        """, NAMES=["__builtins__", "constants", "algebra", *FUNCTION_NAMES, "__test__"])
        refused = result.pop("refused")
        self.assertEqual((refused["type"], refused["message"]), (
            "RuntimeError",
            "Module 'trigonometry' has already been imported. Re-initialisation is not supported."))
        self.assertNotIn(INIT_ENTRY, [e[0] for e in refused["entries"]])
        self.assertEqual(result, {"distinct": True, "registered": True, "second": [],
                                  "first": ["kept", True]})


if __name__ == "__main__":
    unittest.main()
