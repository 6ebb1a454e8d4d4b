"""The module frame inside one interpreter: the namespace that the import
fills, the six function objects, how calls bind their arguments, and how
the function bodies find module globals."""

import builtins
import collections.abc
import contextlib
import sys
import traceback
import types
import unittest

import geometry.trigonometry as trig


from support import ENTRY_FILE, ORIGINAL
from support.namespaces import namespace_kept
from support.objects import Refused

# Taken when the suite is loaded, before any test has rebound a global:
# a rebinding moves a name to the end of the dict.
NAMES_AT_LOAD = list(vars(trig))

# Names that the exec step binds, in its order.
EXEC_NAMES = [
    "__builtins__", "constants", "algebra",
    "sin", "cosin", "tan", "_tan_rad", "arctan", "arctan2",
    "__test__",
]

DOC_SIN = (
    '[Summary]: Return the sine of an angle given in degrees.\n'
    '\n'
    '    [Description]: Normalizes the angle, converts it to radians, and evaluates a\n'
    '    Taylor series approximation until the current term becomes sufficiently\n'
    '    small.\n'
    '\n'
    '    [Usage]: Typical usage example:\n'
    '\n'
    '        result = sin(30)\n'
    '        print(result)\n'
    '    '
)
DOC_COSIN = (
    '[Summary]: Return the cosine of an angle given in degrees.\n'
    '\n'
    '    [Description]: Normalizes the angle and derives the cosine value from the\n'
    '    sine result while correcting the sign according to the quadrant.\n'
    '\n'
    '    [Usage]: Typical usage example:\n'
    '\n'
    '        result = cosin(60)\n'
    '        print(result)\n'
    '    '
)
DOC_TAN = (
    '[Summary]: Return the tangent of an angle given in degrees.\n'
    '\n'
    "    [Description]: Computes tangent as the quotient of the module's sine and\n"
    '    cosine helper functions.\n'
    '\n'
    '    [Usage]: Typical usage example:\n'
    '\n'
    '        result = tan(45)\n'
    '        print(result)\n'
    '    '
)
DOC_ARCTAN = (
    '\n'
    '    [Summary]: Tests and explanation for the arctan() function.\n'
    '\n'
    '    [Description]:\n'
    '    This file contains notes and explanations for the custom `arctan()` function,\n'
    '    which computes the inverse tangent (arctangent) of a number or ratio. \n'
    '    The function returns the angle (in radians) whose tangent is the given input.\n'
    '    [Usage]:\n'
    '    - Call arctan(x) with a single float input to get the angle in radians.\n'
    '    - Can be used to convert a tangent ratio (opposite/adjacent) to an angle in triangles.\n'
    '    - Can be extended to degrees by multiplying result by 180/\u03c0.\n'
    '    '
)
DOC_ARCTAN2 = (
    '[Summary]: Return the angle in radians between the positive x-axis and the\n'
    '    point (x, y), computed as a two-argument arctangent.\n'
    '\n'
    '    [Description]: Unlike arctan(y/x), arctan2 takes both the sign of y and x\n'
    '    into account to determine the correct quadrant of the resulting angle.\n'
    '    The return value is in the range (-\u03c0, \u03c0].\n'
    '\n'
    '    [Usage]: Typical usage example:\n'
    '\n'
    '        result = arctan2(1, 1)   # returns \u03c0/4 (first quadrant)\n'
    '        result = arctan2(1, -1)  # returns 3\u03c0/4 (second quadrant)\n'
    '        print(result)\n'
    '    '
)

ANGLE = [("angle", "int | float")]
# name: (docstring, annotations in key order, __defaults__, first line)
FACTS = {
    "sin": (DOC_SIN, ANGLE, None, 6),
    "cosin": (DOC_COSIN, ANGLE, None, 45),
    "tan": (DOC_TAN, ANGLE, None, 65),
    "_tan_rad": (None, [("rad", "float")], None, 78),
    "arctan": (DOC_ARCTAN, [("x", "float | int")], (20,), 84),
    "arctan2": (DOC_ARCTAN2, [("y", "float | int"), ("x", "float | int"), ("return", "float")], None, 112),
}
ONE_PARAMETER = {"sin": "angle", "cosin": "angle", "tan": "angle", "_tan_rad": "rad"}


@contextlib.contextmanager
def builtin(name, value):
    assert not hasattr(builtins, name), name
    setattr(builtins, name, value)
    try:
        yield
    finally:
        delattr(builtins, name)


def call(text):
    """Evaluates a call written with the functions' short names."""
    return eval(text, dict(ORIGINAL))


class FrameTestCase(unittest.TestCase):

    def assertEntry(self, exc, name, line):
        """The traceback ends with the one entry that the module adds."""
        frames = traceback.extract_tb(exc.__traceback__)
        ours = [f for f in frames if ENTRY_FILE.match(f.filename)]
        self.assertEqual(len(ours), 1, frames)
        self.assertEqual((frames[-1].name, frames[-1].lineno),
                         ("geometry.trigonometry." + name, line))
        self.assertRegex(frames[-1].filename, ENTRY_FILE)

    def raised(self, exc_type, function, *args, **kwargs):
        """The exception of exactly exc_type that the call raises, with its
        traceback (assertRaises drops it)."""
        try:
            function(*args, **kwargs)
        except BaseException as exc:
            self.assertIs(type(exc), exc_type, exc)
            return exc
        self.fail(f"{exc_type.__name__} not raised")

    def assertRaisesExactly(self, exc_type, message, text):
        exc = self.raised(exc_type, call, text)
        self.assertEqual(str(exc), message)
        return exc


class NamespaceTest(FrameTestCase):

    def test_exec_binds_its_names_in_order_after_the_module_attributes(self):
        self.assertEqual(NAMES_AT_LOAD, [
            "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
        ] + EXEC_NAMES)

    def test_module_attributes(self):
        namespace = vars(trig)
        self.assertIs(sys.modules["geometry.trigonometry"], trig)
        self.assertIsNone(trig.__doc__)
        self.assertEqual(trig.__name__, "geometry.trigonometry")
        self.assertEqual(trig.__package__, "geometry")
        self.assertEqual(trig.__file__, trig.__spec__.origin)
        self.assertIs(trig.__loader__, trig.__spec__.loader)
        self.assertNotIn("__path__", namespace)
        self.assertIs(namespace["__builtins__"], builtins)
        self.assertIs(trig.constants, sys.modules["geometry.constants"])
        self.assertIs(trig.algebra, sys.modules["brantel.algebra.algebra"])
        self.assertIs(type(trig.__test__), dict)
        self.assertEqual(trig.__test__, {})


class FunctionObjectTest(FrameTestCase):

    def test_attributes(self):
        for name, (doc, annotations, defaults, _) in FACTS.items():
            function = ORIGINAL[name]
            with self.subTest(name, attribute="names"):
                self.assertEqual(function.__name__, name)
                self.assertEqual(function.__qualname__, name)
                self.assertEqual(function.__module__, "geometry.trigonometry")
            with self.subTest(name, attribute="__doc__"):
                self.assertEqual(function.__doc__, doc)
            with self.subTest(name, attribute="__annotations__"):
                self.assertIs(type(function.__annotations__), dict)
                self.assertEqual(list(function.__annotations__.items()), annotations)
            with self.subTest(name, attribute="defaults"):
                self.assertEqual(function.__defaults__, defaults)
                if defaults is not None:
                    self.assertIs(type(function.__defaults__), tuple)
                    self.assertIs(type(function.__defaults__[0]), int)
                self.assertIsNone(function.__kwdefaults__)

    def test_default_iter_does_not_follow_assigned_defaults(self):
        arctan = ORIGINAL["arctan"]
        saved = arctan.__defaults__
        try:
            arctan.__defaults__ = (5,)
        except (AttributeError, TypeError):
            self.skipTest("__defaults__ of arctan cannot be assigned")
        try:
            with namespace_kept(trig):
                # With a tangent that is always 0.0 every Newton step adds x.
                trig._tan_rad = lambda theta: 0.0
                self.assertEqual(arctan(0.5), 10.0)
        finally:
            arctan.__defaults__ = saved
        self.assertEqual(arctan.__defaults__, (20,))


def one_parameter_errors():
    """Rows (call, message) for the four functions of one parameter."""
    templates = [
        ("{f}()", "{f}() takes exactly 1 positional argument (0 given)"),
        ("{f}(**{{}})", "{f}() takes exactly 1 positional argument (0 given)"),
        ("{f}(1, 2)", "{f}() takes exactly 1 positional argument (2 given)"),
        # The count comes before any keyword is looked at.
        ("{f}(1, 2, {p}=3)", "{f}() takes exactly 1 positional argument (2 given)"),
        ("{f}(1, 2, deg=3)", "{f}() takes exactly 1 positional argument (2 given)"),
        ("{f}(1, {p}=2)", "{f}() got multiple values for keyword argument '{p}'"),
        ("{f}(1, **{{'{p}': 2}})", "{f}() got multiple values for keyword argument '{p}'"),
        ("{f}(deg=1)", "{f}() got an unexpected keyword argument 'deg'"),
        ("{f}(deg=1, {p}=2)", "{f}() got an unexpected keyword argument 'deg'"),
        ("{f}({p}=1, deg=2)", "{f}() got an unexpected keyword argument 'deg'"),
    ]
    return [(call_text.format(f=f, p=p), message.format(f=f, p=p))
            for f, p in ONE_PARAMETER.items() for call_text, message in templates]


BINDING_ERRORS = one_parameter_errors() + [
    ("arctan()", "arctan() takes at least 1 positional argument (0 given)"),
    ("arctan(**{})", "arctan() takes at least 1 positional argument (0 given)"),
    ("arctan(iter=5)", "arctan() takes at least 1 positional argument (0 given)"),
    ("arctan(1, 2, 3)", "arctan() takes at most 2 positional arguments (3 given)"),
    ("arctan(1, 2, 3, iter=4)", "arctan() takes at most 2 positional arguments (3 given)"),
    ("arctan(1, 2, 3, y=4)", "arctan() takes at most 2 positional arguments (3 given)"),
    ("arctan(1, x=2)", "arctan() got multiple values for keyword argument 'x'"),
    ("arctan(1, 2, iter=3)", "arctan() got multiple values for keyword argument 'iter'"),
    ("arctan(1, x=3, y=2)", "arctan() got multiple values for keyword argument 'x'"),
    ("arctan(y=1)", "arctan() got an unexpected keyword argument 'y'"),
    ("arctan(1, y=2, x=3)", "arctan() got an unexpected keyword argument 'y'"),
    # A keyword error comes before the count of unbound parameters.
    ("arctan(iter=1, y=2)", "arctan() got an unexpected keyword argument 'y'"),
    ("arctan2()", "arctan2() takes exactly 2 positional arguments (0 given)"),
    ("arctan2(1)", "arctan2() takes exactly 2 positional arguments (1 given)"),
    # With keywords the count is the position of the first unbound parameter.
    ("arctan2(y=1)", "arctan2() takes exactly 2 positional arguments (1 given)"),
    ("arctan2(x=1)", "arctan2() takes exactly 2 positional arguments (0 given)"),
    ("arctan2(1, 2, 3)", "arctan2() takes exactly 2 positional arguments (3 given)"),
    ("arctan2(1, 2, 3, z=4)", "arctan2() takes exactly 2 positional arguments (3 given)"),
    ("arctan2(1, y=2)", "arctan2() got multiple values for keyword argument 'y'"),
    ("arctan2(1, 2, x=3)", "arctan2() got multiple values for keyword argument 'x'"),
    ("arctan2(1, x=2, y=3)", "arctan2() got multiple values for keyword argument 'y'"),
    ("arctan2(1, z=2)", "arctan2() got an unexpected keyword argument 'z'"),
    ("arctan2(x=1, z=2)", "arctan2() got an unexpected keyword argument 'z'"),
]


class Keys(collections.abc.Mapping):
    """A keyword mapping that is not a dict."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class PlainName(str):
    pass


def name_equal_to(text, other):
    """A str subtype instance spelled `text` that equals only `other`."""
    cls = type("Name", (str,), {
        "__eq__": lambda self, candidate: str.__eq__(other, candidate) if isinstance(candidate, str) else False,
        "__ne__": lambda self, candidate: not self.__eq__(candidate),
        "__hash__": str.__hash__,
    })
    return cls(text)


class ApartName(str):
    """A str subtype instance equal to its text that hashes apart from every
    other: two of one text are two keys of one dict."""

    __eq__ = str.__eq__

    def __hash__(self):
        return id(self)


class RefusingName(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Refused(str(self))


class BindingTest(FrameTestCase):

    def test_errors(self):
        # Each as it comes, and after a call that brings the fast paths'
        # cache up to date, from which a call by keyword may bind in place
        # and go the leaf's way.
        for warm in (False, True):
            for text, message in BINDING_ERRORS:
                name = text.partition("(")[0]
                with self.subTest(text, cache_current=warm):
                    if warm:
                        call(f"{name}({'1, 2' if name == 'arctan2' else '0.5'})")
                    exc = self.assertRaisesExactly(TypeError, message, text)
                    self.assertEntry(exc, name, FACTS[name][3])

    def test_keywords_bind_like_positions(self):
        for keyword, positional in [
            ("sin(angle=30)", "sin(30)"),
            ("cosin(angle=30)", "cosin(30)"),
            ("tan(angle=30)", "tan(30)"),
            ("tan(**{'angle': 30})", "tan(30)"),
            ("_tan_rad(rad=0.5)", "_tan_rad(0.5)"),
        ]:
            with self.subTest(keyword):
                self.assertEqual(call(keyword), call(positional))

    def test_arctan_binds_x_and_iter(self):
        with namespace_kept(trig):
            # Each Newton step then adds x, so the result is x * iter.
            trig._tan_rad = lambda theta: 0.0
            for text, result in [
                ("arctan(0.5)", 10.0),
                ("arctan(x=0.5)", 10.0),
                ("arctan(0.5, 3)", 1.5),
                ("arctan(0.5, iter=3)", 1.5),
                ("arctan(iter=3, x=0.5)", 1.5),
                ("arctan(**{'x': 0.5, 'iter': 3})", 1.5),
                ("arctan(**Keys({'iter': 3, 'x': 0.5}))", 1.5),
            ]:
                with self.subTest(text):
                    self.assertEqual(eval(text, dict(ORIGINAL, Keys=Keys)), result)

    def test_arctan2_binds_y_then_x(self):
        with namespace_kept(trig):
            trig.arctan = lambda quotient: quotient
            for text in ["arctan2(2, 4)", "arctan2(2, x=4)", "arctan2(y=2, x=4)",
                         "arctan2(x=4, y=2)", "arctan2(**{'x': 4, 'y': 2})"]:
                with self.subTest(text):
                    self.assertEqual(call(text), 0.5)

    def test_str_subtype_names_are_compared_by_their_equality(self):
        sin = ORIGINAL["sin"]
        with namespace_kept(trig):
            trig._tan_rad = lambda theta: 0.0
            self.assertEqual(ORIGINAL["arctan"](0.5, **{name_equal_to("n", "iter"): 3}), 1.5)
        for keywords in [{PlainName("angle"): 30}, {name_equal_to("deg", "angle"): 30}]:
            with self.subTest(keywords):
                self.assertEqual(sin(**keywords), sin(30))
        for args, keywords, message in [
            ((), {name_equal_to("angle", "deg"): 30},
             "sin() got an unexpected keyword argument 'angle'"),
            ((1,), {name_equal_to("deg", "angle"): 2},
             "sin() got multiple values for keyword argument 'deg'"),
            # A parameter bound by an earlier keyword, as a Python function
            # words it.
            ((), {ApartName("angle"): 30, ApartName("angle"): 60}, "sin() got multiple values for argument 'angle'"),
        ]:
            with self.subTest(message):
                exc = self.raised(TypeError, sin, *args, **keywords)
                self.assertEqual(str(exc), message)
                self.assertEntry(exc, "sin", 6)
        with self.assertRaises(Refused):
            sin(**{RefusingName("angle"): 30})
        for name, keywords in [("arctan", {"x": 0.5, ApartName("iter"): 2, ApartName("iter"): 3}),
                               ("arctan", {ApartName("x"): 1, ApartName("x"): 2}),
                               ("arctan2", {"x": 1, ApartName("y"): 2, ApartName("y"): 3})]:
            with self.subTest(name=name, keywords=keywords):
                duplicate = list(keywords)[-1]
                exc = self.raised(TypeError, ORIGINAL[name], **keywords)
                self.assertEqual(str(exc), f"{name}() got multiple values for argument '{duplicate}'")
                self.assertEntry(exc, name, FACTS[name][3])

    def test_keys_that_are_not_strings(self):
        for text in ["sin(**{1: 2})", "sin(30, **{1: 2})", "sin(1, 2, **{1: 3})",
                     "arctan2(1, **{'x': 2, 1: 3})", "tan(**Keys({1: 2}))",
                     "arctan(**Keys({'x': 1, (): 2}))"]:
            with self.subTest(text):
                with self.assertRaises(TypeError) as caught:
                    eval(text, dict(ORIGINAL, Keys=Keys))
                self.assertEqual(str(caught.exception), "keywords must be strings")


class GlobalLookupTest(FrameTestCase):

    def test_missing_global(self):
        for name, text, line in [
            ("sin", "tan(45)", 76),
            ("cosin", "tan(45)", 76),
            ("constants", "sin(30)", 30),
            ("algebra", "cosin(30)", 59),
            ("sin", "cosin(30)", 59),
            ("_tan_rad", "arctan(0.5)", 108),
            ("arctan", "arctan2(1, 1)", 127),
        ]:
            with self.subTest(name=name, call=text), namespace_kept(trig) as namespace:
                del namespace[name]
                exc = self.assertRaisesExactly(NameError, f"name '{name}' is not defined", text)
                self.assertEntry(exc, text.partition("(")[0], line)
                self.assertIsNone(exc.__context__)

    def test_rebound_globals_are_used(self):
        for names, text, result in [
            ({"sin": lambda angle: angle, "cosin": lambda angle: 4}, "tan(6)", 1.5),
            ({"cosin": lambda angle: 2}, "tan(30)", 0.25),
        ]:
            with self.subTest(call=text), namespace_kept(trig) as namespace:
                namespace.update(names)
                self.assertEqual(repr(call(text)), repr(result))

    def test_builtins_hold_names_absent_from_the_module(self):
        with namespace_kept(trig) as namespace:
            trig.sin = lambda angle: angle
            del namespace["cosin"]
            with builtin("cosin", lambda angle: 4):
                self.assertEqual(call("tan(6)"), 1.5)
                # The module's own binding is found first.
                trig.cosin = lambda angle: 2
                self.assertEqual(call("tan(6)"), 3.0)

    def test_every_use_looks_the_name_up_again(self):
        with namespace_kept(trig):
            trig.algebra = types.SimpleNamespace(sqrt=lambda value: value)

            def first_sin(angle):
                trig.sin = lambda angle: 3
                return 2

            trig.sin = first_sin
            # cosin(0) is sqrt(1 - sin(0) * sin(0)), sin looked up twice.
            self.assertEqual(call("cosin(0)"), 1 - 2 * 3)


if __name__ == "__main__":
    unittest.main()
