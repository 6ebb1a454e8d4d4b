"""What Python's own tools see of the six functions: inspect.signature,
help(), repr, pickle and copy, functools.wraps, and the typing stub that
the installed package carries; and where nothing else fixes their
behaviour, the function objects behave as the model's Python functions:
as methods, with attributes of their own, weak references, the checks and
deletions of their attributes, and the exceptions that their calls raise."""

import ast
import contextlib
import copy
import functools
import gc
import importlib.resources
import inspect
import pickle
import pydoc
import re
import sys
import types
import unittest
import weakref

import geometry.trigonometry as trig

from oracle import new_model
from support.children import in_new_interpreter, type_checked
from support.comparing import twins
from support.namespaces import namespace_kept
from support.outcomes import described

P = inspect.Parameter

# name -> (str of the signature, [(parameter, default)])
SIGNATURES = {
    "sin": ("(angle: 'int | float')", [("angle", P.empty)]),
    "cosin": ("(angle: 'int | float')", [("angle", P.empty)]),
    "tan": ("(angle: 'int | float')", [("angle", P.empty)]),
    "_tan_rad": ("(rad: 'float')", [("rad", P.empty)]),
    "arctan": ("(x: 'float | int', iter=20)", [("x", P.empty), ("iter", 20)]),
    "arctan2": ("(y: 'float | int', x: 'float | int') -> 'float'", [("y", P.empty), ("x", P.empty)]),
}
NAMES = tuple(SIGNATURES)


def help_signature(name):
    """How help() shows a Python function of the same signature: from 3.14
    it shows string annotations without their quotes."""
    namespace = {}
    exec(f"def {name}{SIGNATURES[name][0]}: pass", namespace)
    return pydoc.render_doc(namespace[name], renderer=pydoc.plaintext).splitlines()[2]


def functions():
    return [(name, getattr(trig, name)) for name in NAMES]


class SignatureTest(unittest.TestCase):
    def test_signature_of_each_function(self):
        for name, fn in functions():
            text, params = SIGNATURES[name]
            with self.subTest(name):
                signature = inspect.signature(fn)
                self.assertEqual(str(signature), text)
                self.assertEqual([(p.name, p.default) for p in signature.parameters.values()], params)
                self.assertEqual({p.kind for p in signature.parameters.values()}, {P.POSITIONAL_OR_KEYWORD})

    def test_signature_binds_as_the_function_does(self):
        bound = inspect.signature(trig.arctan).bind(2)
        bound.apply_defaults()
        self.assertEqual(bound.arguments, {"x": 2, "iter": 20})
        self.assertEqual(inspect.signature(trig.arctan2).bind(x=1, y=2).args, (2, 1))
        with self.assertRaises(TypeError):
            inspect.signature(trig.sin).bind(1, 2)


class HelpTest(unittest.TestCase):
    def test_help_lists_each_function_with_signature_and_docstring(self):
        text = pydoc.render_doc(trig, renderer=pydoc.plaintext)
        self.assertIn("\nFUNCTIONS\n", text)
        functions_section = text.split("\nFUNCTIONS\n", 1)[1]
        functions_section = re.split(r"\n[A-Z]+\n", functions_section, maxsplit=1)[0]
        # pydoc hides names with a leading underscore in a module without
        # __all__, so _tan_rad is looked at on its own below.
        for name, fn in functions():
            if name.startswith("_"):
                continue
            with self.subTest(name):
                self.assertIn(f"\n    {help_signature(name)}\n", "\n" + functions_section)
                for line in inspect.getdoc(fn).splitlines():
                    self.assertIn(line.strip(), functions_section)

    def test_each_is_a_function_to_help_and_inspect(self):
        # As the Python function of the same definition: help() heads its
        # page "function sin" on every version (3.14 would otherwise call
        # it a method descriptor), and inspect takes it for a function.
        def observe(f):
            return [pydoc.describe(f), inspect.isfunction(f), inspect.isbuiltin(f), inspect.isroutine(f),
                    inspect.ismethoddescriptor(f), isinstance(f, types.FunctionType)]
        for name, fn, twin in twins():
            with self.subTest(name):
                self.assertEqual(observe(fn), observe(twin))
                self.assertEqual(pydoc.render_doc(fn, renderer=pydoc.plaintext).splitlines()[0],
                                 f"Python Library Documentation: function {name} in module geometry.trigonometry")

    def test_the_type_names_its_module(self):
        for name, fn in functions():
            with self.subTest(name):
                self.assertEqual(type(fn).__module__, "geometry.trigonometry")
                self.assertEqual(fn.__module__, "geometry.trigonometry")

    def test_help_of_the_internal_function(self):
        text = pydoc.render_doc(trig._tan_rad, renderer=pydoc.plaintext)
        self.assertIn(help_signature("_tan_rad"), text)


class IdentityTest(unittest.TestCase):
    def test_repr_names_the_function(self):
        for name, fn in functions():
            with self.subTest(name):
                self.assertRegex(repr(fn), rf"(?<![\w]){re.escape(name)}(?![\w])")

    def test_pickle_and_copy_give_the_function_itself(self):
        for name, fn in functions():
            with self.subTest(name):
                for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                    self.assertIs(pickle.loads(pickle.dumps(fn, protocol)), fn)
                self.assertIs(copy.copy(fn), fn)
                self.assertIs(copy.deepcopy(fn), fn)
                self.assertIs(copy.deepcopy({"f": [fn]})["f"][0], fn)

    def test_functools_wraps_copies_the_metadata(self):
        for name, fn in functions():
            with self.subTest(name):
                @functools.wraps(fn)
                def wrapper(*args, **kw):
                    return fn(*args, **kw)

                for attribute in ("__name__", "__qualname__", "__module__", "__doc__"):
                    self.assertEqual(getattr(wrapper, attribute), getattr(fn, attribute), attribute)
                self.assertEqual(wrapper.__annotations__, fn.__annotations__)
                self.assertEqual(wrapper.__qualname__, name)
                self.assertEqual(wrapper.__module__, "geometry.trigonometry")
                self.assertIs(wrapper.__wrapped__, fn)
                self.assertEqual(str(inspect.signature(wrapper)), SIGNATURES[name][0])


class TypingStubTest(unittest.TestCase):
    def package_file(self, name):
        resource = importlib.resources.files("geometry") / name
        self.assertTrue(resource.is_file(), f"the installed package has no {name}")
        return resource

    def test_package_is_marked_typed(self):
        self.assertEqual(self.package_file("py.typed").read_text(), "")

    def test_stub_declares_what_the_module_has(self):
        tree = ast.parse(self.package_file("trigonometry.pyi").read_text(encoding="utf-8"))
        declared = {}
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                declared.setdefault(node.name, []).append(node.args)
        variables = {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
        self.assertEqual(variables, {"constants", "algebra", "__test__"})
        self.assertEqual(set(declared), set(NAMES))
        for name, fn in functions():
            runtime = [(p.name, p.default) for p in inspect.signature(fn).parameters.values()]
            for args in declared[name]:
                with self.subTest(name):
                    self.assertEqual(args.posonlyargs + args.kwonlyargs, [])
                    self.assertIsNone(args.vararg)
                    self.assertIsNone(args.kwarg)
                    defaults = [P.empty] * (len(args.args) - len(args.defaults))
                    defaults += [ast.literal_eval(d) for d in args.defaults]
                    self.assertEqual([(a.arg, d) for a, d in zip(args.args, defaults)], runtime)

    def test_a_type_checker_refuses_plainly_wrong_calls(self):
        """mypy on calls checked against the installed stub: it must flag the
        calls with a str or None and accept the number types."""
        head = ["from decimal import Decimal", "from fractions import Fraction", "from geometry import trigonometry as t"]
        flagged, output = type_checked({"trigonometry.pyi": self.package_file("trigonometry.pyi")}, head,
                                       [f"t.{call}" for call, _ in STUB_CALLS])
        self.assertEqual([(call, i in flagged) for i, (call, _) in enumerate(STUB_CALLS)], STUB_CALLS, output)


# Calls, and whether a type checker must flag them.
STUB_CALLS = [
    ("sin(30)", False), ("sin(30.5)", False), ("sin(True)", False), ("sin(Fraction(1, 3))", False),
    ("sin(Decimal('30'))", False), ("cosin(60)", False), ("tan(45)", False), ("_tan_rad(0.5)", False),
    ("arctan(0.5)", False), ("arctan(Fraction(1, 2), 10)", False), ("arctan2(1, -1)", False),
    ("arctan2(Fraction(1), 2.0)", False),
    ("sin('a')", True), ("sin(None)", True), ("cosin('a')", True), ("tan(None)", True),
    ("arctan('a')", True), ("arctan(None)", True), ("arctan(0.5, 2.5)", True),
    ("arctan2('a', 1)", True), ("arctan2(1, None)", True), ("_tan_rad('a')", True),
]


# --- behaving as Python functions ---------------------------------------------------

ATTRIBUTES = ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__",
              "__defaults__", "__kwdefaults__")


@contextlib.contextmanager
def restored(fn):
    """Puts the function's attributes back after the block: the functions
    are shared by the whole suite."""
    # From 3.14 setting __annotations__ clears __annotate__, which is put
    # back after it.
    saved = {attribute: getattr(fn, attribute) for attribute in ATTRIBUTES + ("__annotate__",)
             if hasattr(fn, attribute)}
    own = dict(fn.__dict__) if hasattr(fn, "__dict__") else None
    try:
        yield fn
    finally:
        for attribute, value in saved.items():
            setattr(fn, attribute, value)
        if own is not None:
            fn.__dict__ = own


def views(fn):
    """What introspection makes of the function now."""
    def helped():
        pydoc.render_doc(fn, renderer=pydoc.plaintext)
    return {"signature": described(lambda: str(inspect.signature(fn))), "help": described(helped)}


# (function, the instance's value, further arguments): called as a method of
# a float subclass, and as the function with the instance first.
METHOD_CALLS = [
    ("sin", 30.0, ()),
    ("cosin", 60.0, ()),
    ("tan", 45.0, ()),
    ("_tan_rad", 0.5, ()),
    ("arctan", 0.5, ()),
    ("arctan", 0.5, (3,)),
    ("arctan2", 1.0, (2,)),
]

# Attribute values that a Python function takes or refuses, and the texts
# with which it refuses them.
ASSIGNMENTS = [
    ("__defaults__", (1,)), ("__defaults__", None), ("__defaults__", [1]), ("__defaults__", 5),
    ("__name__", "renamed"), ("__name__", 5), ("__name__", None),
    ("__qualname__", "C.renamed"), ("__qualname__", b"renamed"),
    ("__annotations__", {"angle": "float"}), ("__annotations__", None), ("__annotations__", [("x", 1)]),
    ("__kwdefaults__", {"x": 1}), ("__kwdefaults__", None), ("__kwdefaults__", (1,)),
    ("__doc__", 5), ("__module__", None), ("__module__", 5),
    ("__dict__", {"registered": True}), ("__dict__", 5),
    ("__closure__", None), ("__builtins__", {}),
]
DELETIONS = ("__name__", "__qualname__", "__defaults__", "__kwdefaults__", "__annotations__",
             "__doc__", "__module__", "__dict__", "__closure__", "__builtins__")
# Functions have __type_params__ from 3.12 (before, a missing attribute's
# text would name the types, which differ).
if sys.version_info >= (3, 12):
    ASSIGNMENTS += [("__type_params__", ()), ("__type_params__", None), ("__type_params__", [1])]
    DELETIONS += ("__type_params__",)
# One function without defaults, one with.
CHANGED = ("sin", "arctan")

# (missing global, function, arguments)
MISSING = [
    ("sin", "tan", (45,)),
    ("cosin", "tan", (45,)),
    ("constants", "sin", (30,)),
    ("algebra", "cosin", (30,)),
    ("sin", "cosin", (30,)),
    ("_tan_rad", "arctan", (0.5,)),
    ("arctan", "arctan2", (1, 1)),
]

def weakref_and_dict(side):
    """_tan_rad of the module or of a model, taken out of its namespace so
    that nothing else holds it, with an attribute of its own and a weak
    reference together, then dropped."""
    import support
    space = trig if side == "module" else new_model()
    fn = vars(space).pop("_tan_rad")
    support.ORIGINAL.pop("_tan_rad")
    log = []
    fn.note = "kept"
    ref = weakref.ref(fn, lambda r: log.append("collected"))
    steps = [ref() is fn, fn.note, vars(fn) == {"note": "kept"}, repr(fn(0.5))]
    del fn
    gc.collect()
    return steps + [ref() is None, log]


def descr_get_slot(fn):
    """The type's __get__ slot, called as C code calls it."""
    import ctypes
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.argtypes, get_slot.restype = (ctypes.py_object, ctypes.c_int), ctypes.c_void_p
    Py_tp_descr_get = 54  # typeslots.h
    address = get_slot(type(fn), Py_tp_descr_get)
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.py_object)(address)


class PythonFunctionTest(unittest.TestCase):

    def test_a_function_in_a_class_is_a_method(self):
        pairs = {name: (fn, twin) for name, fn, twin in twins()}
        for name, value, rest in METHOD_CALLS:
            with self.subTest(name, rest=rest):
                got = {}
                for side, fn in zip(("module", "model"), pairs[name]):
                    cls = type("C", (float,), {"m": fn})
                    obj = cls(value)
                    got[side] = (described(lambda: obj.m(*rest)), described(lambda: fn(obj, *rest)))
                self.assertEqual(got["module"][0], got["module"][1])
                self.assertEqual(got["module"], got["model"])

    def assertLikeTwins(self, observe):
        """observe(f) of each function and of its model twin, equal; the
        observations of the module's functions."""
        seen = []
        for name, fn, twin in twins():
            with self.subTest(name):
                got = [observe(f) for f in (fn, twin)]
                self.assertEqual(got[0], got[1])
                seen.append(got[0])
        return seen

    def test_what_a_class_and_its_instance_give(self):
        def observe(f):
            cls = type("C", (float,), {"m": f})
            obj = cls(0.5)
            bound = obj.m
            return {"from the class": cls.m is f, "from an instance": type(bound).__name__,
                    "its function": getattr(bound, "__func__", None) is f,
                    "its instance": getattr(bound, "__self__", None) is obj}
        self.assertLikeTwins(observe)

    def test_attributes_of_its_own(self):
        for name, fn, twin in twins():
            with self.subTest(name):
                got = []
                for f in (fn, twin):
                    with restored(f):
                        steps = [described(lambda: dict(vars(f)))]
                        steps.append(described(lambda: setattr(f, "registered", True)))
                        steps.append(described(lambda: f.registered))
                        steps.append(described(lambda: dict(vars(f))))
                        steps.append(described(lambda: delattr(f, "registered")))
                        steps.append(described(lambda: hasattr(f, "registered")))
                        got.append(steps)
                self.assertEqual(got[0], got[1])

    def test_the_attributes_of_a_python_function(self):
        for name, fn, twin in twins():
            with self.subTest(name):
                self.assertEqual(set(dir(fn)), set(dir(twin)))
                self.assertIs(fn.__builtins__, twin.__builtins__)
                self.assertIsNone(fn.__closure__)

    def test_weak_references(self):
        for name, fn in functions():
            with self.subTest(name):
                self.assertIs(weakref.ref(fn)(), fn)

    def test_weak_references_and_attributes_together(self):
        got = {side: in_new_interpreter(self, "test_introspection", "weakref_and_dict", side)
               for side in ("module", "model")}
        self.assertEqual(got["model"][-2:], [True, ["collected"]])
        self.assertEqual(got["module"], got["model"])

    def test_get_through_the_type_slot(self):
        # C code calls tp_descr_get with NULL or None for the instance: a
        # Python function gives itself for both.
        def observe(f):
            get = descr_get_slot(f)
            return [get(f, None, type(f)) is f, get(f, id(None), type(f)) is f,
                    type(get(f, id(1.5), type(f))).__name__]
        for seen in self.assertLikeTwins(observe):
            self.assertEqual(seen, [True, True, "method"])

    def test_assigned_attributes(self):
        for name, fn, twin in twins():
            if name not in CHANGED:
                continue
            for attribute, value in ASSIGNMENTS:
                with self.subTest(name, attribute=attribute, value=value):
                    got = []
                    for f in (fn, twin):
                        with restored(f):
                            done = described(lambda: setattr(f, attribute, value))
                            got.append((done, described(lambda: getattr(f, attribute)), views(f)))
                    self.assertEqual(got[0], got[1])

    def test_deleted_attributes(self):
        for name, fn, twin in twins():
            if name not in CHANGED:
                continue
            for attribute in DELETIONS:
                with self.subTest(name, attribute=attribute):
                    got = []
                    for f in (fn, twin):
                        with restored(f):
                            done = described(lambda: delattr(f, attribute))
                            got.append((done, described(lambda: getattr(f, attribute)), views(f)))
                    self.assertEqual(got[0], got[1])

    @unittest.skipIf(sys.version_info < (3, 14), "functions have __annotate__ from 3.14")
    def test_annotate_makes_the_annotations(self):
        # Reading __annotations__ calls __annotate__ with the format VALUE
        # (1), once, and keeps its dict.
        def observe(f):
            formats = []

            def annotate(format):
                formats.append(format)
                if format != 1:
                    raise NotImplementedError
                return {"angle": "made"}

            with restored(f):
                return [described(lambda: setattr(f, "__annotate__", annotate)),
                        f.__annotate__ is annotate,
                        described(lambda: f.__annotations__),
                        described(lambda: f.__annotations__),
                        formats,
                        described(lambda: setattr(f, "__annotate__", 5)),
                        described(lambda: delattr(f, "__annotate__")),
                        described(lambda: setattr(f, "__annotate__", None)),
                        described(lambda: f.__annotate__),
                        described(lambda: f.__annotations__)]
        for seen in self.assertLikeTwins(observe):
            self.assertEqual(seen[2:5], ["dict {'angle': 'made'}"] * 2 + [[1]])

    def test_name_error_carries_the_missing_name(self):
        model = new_model()
        for missing, name, args in MISSING:
            with self.subTest(missing=missing, call=name):
                got = []
                for space in (trig, model):
                    fn = getattr(space, name)
                    with namespace_kept(space):
                        del vars(space)[missing]
                        try:
                            fn(*args)
                        except NameError as exc:
                            got.append((str(exc), exc.name))
                        else:
                            got.append("no NameError")
                self.assertEqual(got[0], (f"name '{missing}' is not defined", missing))
                self.assertEqual(got[0], got[1])


if __name__ == "__main__":
    unittest.main()
