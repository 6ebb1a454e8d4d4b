"""What Python's own tools see of the six functions: inspect.signature,
help(), repr, pickle and copy, functools.wraps, and the typing stub that
the installed package carries."""

import ast
import copy
import functools
import importlib.resources
import inspect
import pickle
import pydoc
import re
import unittest

import geometry.trigonometry as trig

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
                self.assertIn(f"\n    {name}{SIGNATURES[name][0]}\n", "\n" + functions_section)
                for line in inspect.getdoc(fn).splitlines():
                    self.assertIn(line.strip(), functions_section)

    def test_help_of_the_internal_function(self):
        text = pydoc.render_doc(trig._tan_rad, renderer=pydoc.plaintext)
        self.assertIn("_tan_rad(rad: 'float')", text)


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


if __name__ == "__main__":
    unittest.main()
