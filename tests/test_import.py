"""Importing the module: what one process records, importing under another
package name, failing siblings, other interpreters, a foreign interpreter
version and the create and exec steps driven by hand, also while
allocations fail. Every scenario runs in a fresh interpreter (see
importing.py)."""

import glob
import os
import re
import subprocess
import sys
import textwrap
import unittest

import geometry.trigonometry as trig

from support import FUNCTIONS, NEWEST_SUPPORTED
from importing import HEALTHY, INIT_ENTRY, INSTALLED_MODULE, ImportTestCase, add_brantel, build_package, run

# Calls of every function that reach constants.pi and algebra.sqrt.
SIBLING_CALLS = [("sin", (30.5,)), ("cosin", (120.5,)), ("tan", (30.5,)), ("_tan_rad", (0.5,)),
                 ("arctan", (-4, 3)), ("arctan2", (1, -1))]


REFUSAL = ("ImportError: Interpreter change detected - this module can only be loaded "
           "into one interpreter per process.")

def _missing(sibling, provides):
    """The note on the ImportError of a sibling that can't be imported (on
    3.10, which has no notes, in __notes__ all the same)."""
    return [f'geometry.trigonometry needs the module {sibling}, which provides {provides}: '
            f'see "Sibling modules" in its README']


# Way of breaking the siblings (see importing.py) -> the error of the failed
# import, the line of the exec step's entry (that of the sibling's import),
# the entries after it (the raising sibling's, if one raised) and the notes.
FAILURES = {
    "no constants": ("ImportError", "cannot import name constants", 1, [], _missing("geometry.constants", "pi")),
    "constants raising": ("ValueError", "constants refused", 1,
                          [["<module>", os.path.join("geometry", "constants.py"), 1]]),
    "no brantel": ("ModuleNotFoundError", "No module named 'brantel'", 2, [],
                   _missing("brantel.algebra.algebra", "sqrt")),
    "algebra raising": ("RuntimeError", "algebra refused", 2,
                        [["<module>", os.path.join("brantel", "algebra", "algebra.py"), 1]]),
}


def newer_python():
    """pyenv's CPython of the next newer minor version than this one, or None;
    for a debug build, the debug build of that version, the only one that
    loads a debug build's extensions."""
    root = os.environ.get("PYENV_ROOT")
    if not root:
        try:
            root = subprocess.run(["pyenv", "root"], capture_output=True, text=True,
                                  check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            root = os.path.expanduser("~/.pyenv")
    newer = f"3.{sys.version_info.minor + 1}"
    debug = hasattr(sys, "gettotalrefcount")
    pattern = os.path.join(root, "versions", f"{newer}.*-debug" if debug else f"{newer}.*",
                           "bin", f"python{newer}d" if debug else f"python{newer}")
    found = sorted((path for path in glob.glob(pattern) if debug or "-debug" not in path),
                   key=lambda path: [int(part) for part in re.findall(r"\d+", path.split("/versions/")[1])])
    return found[-1] if found else None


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
        """, options=["-W", "error"], NAMES=FUNCTIONS)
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
        """, path=[self.root], NAMES=FUNCTIONS)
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

    def test_failed_imports_then_a_retry(self):
        # Every failure empties the module's record, so the same failure
        # comes again on the next attempt, and a retry after any of them,
        # with the siblings put in place and the package still imported,
        # makes the whole module of the siblings now in the scenario's
        # directory: had the failed module stayed recorded, the retry would
        # get it back with an exec step that does nothing, no functions.
        # Then the module and its functions stay what they are, however the
        # module is imported again, with or without its siblings.
        for last in FAILURES:
            order = [name for name in FAILURES if name != last] + [last]
            with self.subTest(last=last):
                result = self.scenario("""
                    failures = []
                    for round in range(3):
                        for name in ORDER:
                            fix()
                            breaks[name]()
                            failures.append(attempt())
                    fix()
                    importlib.invalidate_caches()
                    import geometry.trigonometry as t
                    first = healthy(t)
                    siblings = [os.path.relpath(t.constants.__file__, ROOT), t.constants.pi,
                                t.algebra.__name__, os.path.relpath(t.algebra.__file__, ROOT)]
                    functions = [getattr(t, name) for name in NAMES]
                    namespace = dict(vars(t))
                    no_constants()
                    no_brantel()
                    again = []
                    forget()
                    again.append(importlib.import_module("geometry.trigonometry"))
                    again.append(importlib.reload(t))
                    spec = importlib.util.find_spec("geometry.trigonometry")
                    made = importlib.util.module_from_spec(spec)
                    spec.loader.exec_module(made)
                    again.append(made)
                    report({"failures": failures, "first": first, "siblings": siblings,
                            "same module": [m is t for m in again],
                            "same functions": [getattr(t, name) is f
                                               for name, f in zip(NAMES, functions)],
                            "same namespace": vars(t) == namespace, "still healthy": healthy(t)})
                """, ORDER=order)
                failures = result.pop("failures")
                self.assertEqual(len(failures), 3 * len(order))
                for name, failed in zip(order * 3, failures):
                    self.assertIs(failed.pop("left in sys.modules"), False, name)
                    self.assertInitFailure(failed, *FAILURES[name])
                self.assertEqual(result, {
                    "first": HEALTHY,
                    "siblings": [os.path.join("geometry", "constants.py"), 3.141592653589793,
                                 "brantel.algebra.algebra",
                                 os.path.join("brantel", "algebra", "algebra.py")],
                    "same module": [True] * 3, "same functions": [True] * 6,
                    "same namespace": True, "still healthy": HEALTHY})

    def test_failed_imports_leak_nothing(self):
        # A module left behind by a failed import would stay among the
        # collector's objects, and its namespace would hold the builtins.
        result = self.scenario("""
            import builtins

            def cycles(n):
                for _ in range(n):
                    for name, make in breaks.items():
                        fix()
                        make()
                        attempt()
                fix()
                gc.collect()
                modules = [o for o in gc.get_objects() if isinstance(o, type(sys))
                           and o.__name__ == "geometry.trigonometry"]
                return len(modules), sys.getrefcount(builtins)
            cycles(5)
            before = cycles(0)
            after = cycles(40)
            t = attempt()
            report({"before": before, "after": after, "healthy": healthy(t)})
        """)
        self.assertEqual(result["before"][0], 0)
        self.assertEqual(result["after"], result["before"])
        self.assertEqual(result["healthy"], HEALTHY)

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
                import brantel.algebra.algebra
                SQRT = brantel.algebra.algebra.sqrt
                del brantel.algebra.algebra, brantel.algebra
            """, "[t.algebra.__name__, t.algebra.sqrt is SQRT]", ["brantel.algebra.algebra", True]),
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
        self.assertInitFailure(result, "ImportError", "cannot import name algebra", 2,
                               notes=_missing("brantel.algebra.algebra", "sqrt"))


class InterpreterTest(ImportTestCase):

    @unittest.skipIf(sys.version_info < (3, 12), "isolated interpreters come with 3.12")
    def test_an_isolated_interpreter_refuses_the_module_itself(self):
        # The module claims no per-interpreter state, so an isolated
        # interpreter refuses it before its create step runs; the module of
        # the main interpreter goes on as it was.
        result = run("""
            import geometry.trigonometry as t
            script = f"import sys\\nsys.path[:] = {sys.path!r}\\nimport geometry.trigonometry\\n"
            try:
                import _interpreters as interpreters
                one = interpreters.create("isolated")
                raised = interpreters.run_string(one, script)
                raised = raised and f"{raised.type.__name__}: {raised.msg}"
            except ImportError:
                import _xxsubinterpreters as interpreters
                one = interpreters.create(isolated=True)
                try:
                    interpreters.run_string(one, script)
                    raised = None
                except interpreters.RunFailedError as exc:
                    raised = str(exc).replace("<class 'ImportError'>", "ImportError")
            interpreters.destroy(one)
            report({"raised": raised, "sin": t.sin(30)})
        """)
        self.assertEqual(result, {"raised": "ImportError: module geometry.trigonometry does not support "
                                            "loading in subinterpreters", "sin": 0.5})

    def test_second_interpreters_are_refused_every_time(self):
        # Once an interpreter has run the create step, every other is
        # refused, even while no module is recorded (its import failed),
        # each time that it tries and while others live too; the refusals
        # leave the module as it was.
        result = self.scenario("""
            script = (
                f"import sys\\n"
                f"sys.path[:] = {sys.path!r}\\n"
                f"results = []\\n"
                f"for _ in range(3):\\n"
                f"    try:\\n"
                f"        import geometry.trigonometry\\n"
                f"    except BaseException as exc:\\n"
                f"        results.append(type(exc).__name__ + ': ' + str(exc))\\n"
                f"    else:\\n"
                f"        results.append('imported')\\n"
                f"with open({os.path.join(ROOT, 'out')!r}, 'a') as f:\\n"
                f"    f.write(repr(results) + '\\\\n')\\n"
            )

            def in_others(count):
                others = [new_interpreter() for _ in range(count)]
                raised = [run_in(one, script) for one in others for _ in range(2)]
                for one in others:
                    interpreters.destroy(one)
                return raised

            no_constants()
            failed = attempt()["type"]
            raised = in_others(2)
            fix()
            t = attempt()
            functions = [getattr(t, name) for name in NAMES]
            namespace = list(vars(t).items())
            raised += in_others(3)
            unchanged = list(vars(t).items()) == namespace
            forget()
            again = importlib.import_module("geometry.trigonometry")
            with open(os.path.join(ROOT, "out")) as f:
                results = [eval(line) for line in f]
            report({"failed": failed, "raised": raised, "results": results,
                    "unchanged": unchanged, "healthy": healthy(t),
                    "same": again is t and [getattr(t, n) for n in NAMES] == functions})
        """)
        self.assertEqual(result, {"failed": "ImportError", "raised": [None] * 10,
                                  "results": [[REFUSAL] * 3] * 10, "unchanged": True,
                                  "healthy": HEALTHY, "same": True})

    def test_interpreter_that_imported_first_is_gone(self):
        # The interpreter that first imported the module ends; the module
        # still belongs to it: every other interpreter is refused, and the
        # process ends normally.
        result = self.scenario("""
            fix()
            owner = new_interpreter()
            owned = run_in(owner, (
                f"import sys\\n"
                f"sys.path[:] = {sys.path!r}\\n"
                f"import geometry.trigonometry as t\\n"
                f"assert t.arctan2(1, -1) == 2.356194490192345\\n"))
            interpreters.destroy(owner)
            gc.collect()
            results = []
            for _ in range(3):
                failed = attempt()
                results.append(failed["type"] + ": " + failed["message"])
            other = new_interpreter()
            results.append(run_in(other, (
                f"import sys\\n"
                f"sys.path[:] = {sys.path!r}\\n"
                f"import geometry.trigonometry\\n")))
            interpreters.destroy(other)
            report({"owned": owned, "results": results})
        """)
        self.assertEqual(result, {"owned": None, "results": [REFUSAL] * 4})


class DictWatcherTest(ImportTestCase):

    @unittest.skipIf(sys.version_info < (3, 12), "dict watchers come with 3.12")
    def test_import_and_calls_when_every_dict_watcher_is_taken(self):
        # The caches that rest on watching dicts stay off; the module works,
        # and sees a rebinding at once.
        result = run("""
            import ctypes
            callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object,
                                        ctypes.py_object)(lambda *args: 0)
            add = ctypes.pythonapi.PyDict_AddWatcher
            add.argtypes, add.restype = (type(callback),), ctypes.c_int
            taken = 0
            while True:
                try:
                    add(callback)
                except RuntimeError as exc:
                    error = str(exc)
                    break
                taken += 1
            import geometry.trigonometry as t
            before = [t.sin(30), t.cosin(60), t.tan(45), t._tan_rad(0.5), t.arctan(0.5), t.arctan2(1, -1)]
            t.constants = type(t)("other")
            t.constants.pi = 3
            report({"error": error, "calls": before, "other pi": t.sin(30)})
        """)
        self.assertEqual(result, {
            "error": "no more dict watcher IDs available",
            "calls": [0.5, 0.5000000000000003, 0.9999999999999999, 0.5463024898437905, 0.4636476090008061,
                      2.356194490192345],
            "other pi": 0.479425538604203,  # sin(30) with a pi of 3: the series at 0.5
        })


class VersionCheckTest(ImportTestCase):

    def test_newer_interpreter_version_warns(self):
        """This build, loaded into the next newer interpreter, the one
        direction in which a build loads at all."""
        if sys.version_info[:2] >= NEWEST_SUPPORTED:
            self.skipTest(f"{NEWEST_SUPPORTED[0]}.{NEWEST_SUPPORTED[1]} is the newest supported version: "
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
        """, NAMES=["__builtins__", "constants", "algebra", *FUNCTIONS, "__test__"])
        refused = result.pop("refused")
        self.assertEqual((refused["type"], refused["message"]), (
            "RuntimeError",
            "Module 'trigonometry' has already been imported. Re-initialisation is not supported."))
        self.assertNotIn(INIT_ENTRY, [e[0] for e in refused["entries"]])
        self.assertEqual(result, {"distinct": True, "registered": True, "second": [],
                                  "first": ["kept", True]})


if __name__ == "__main__":
    unittest.main()
