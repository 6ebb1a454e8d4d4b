"""Harness for comparing `geometry.trigonometry` with the model in model.py.

- new_model(): a fresh instance of the model, with globals of its own.
- entries(tb): the module's and the model's traceback entries, comparable
  (support.outcome records them).
- Recorder / Num: a number type that logs every special method the
  interpreter calls on it, so that two calls can be compared operation by
  operation.
- recording_constants / recording_algebra / recording: stand-ins for the
  sibling modules and for module functions that log each use.

What every test shares beyond the model is in support.py.
"""

import builtins
import ctypes
import math
import operator
import os
import re
import types

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_PATH = os.path.join(HERE, "model.py")

with open(MODEL_PATH, encoding="utf-8") as _f:
    _MODEL_SOURCE = _f.read()
_MODEL_CODE = compile(_MODEL_SOURCE, MODEL_PATH, "exec")

# model.py line -> the extension's traceback line for that statement.
_LINE_MARKS = {}
for _number, _text in enumerate(_MODEL_SOURCE.splitlines(), 1):
    _mark = re.search(r"#@\s*(\d+)\s*$", _text)
    if _mark:
        _LINE_MARKS[_number] = int(_mark.group(1))

NAMES = ("constants", "algebra", "sin", "cosin", "tan", "_tan_rad", "arctan", "arctan2")
PREFIX = "geometry.trigonometry."

_instances = 0


def new_model(fresh=False):
    """Return a new model instance: a module object of its own, its
    `__builtins__` the builtins module as in the extension's namespace.
    With fresh, its functions have code of their own, which has not run
    yet: the interpreter has specialised none of its operations for the
    objects that earlier calls met."""
    global _instances
    _instances += 1
    module = types.ModuleType(f"trigonometry_model_{_instances}")
    module.__dict__["__builtins__"] = builtins
    module.__file__ = MODEL_PATH
    exec(compile(_MODEL_SOURCE, MODEL_PATH, "exec") if fresh else _MODEL_CODE, module.__dict__)
    return module


def model_line(lineno):
    """The extension's line for the statement at model.py line `lineno`,
    or None for a line that carries no mark (a fault of the model)."""
    return _LINE_MARKS.get(lineno)


def _is_module_file(filename):
    # The directory part and any extension in front of / after the source
    # name are the implementation's choice.
    return re.search(r"(^|[/\\])geometry[/\\]trigonometry(\.[^/\\]*)?$", filename) is not None


def entries(tb):
    """The traceback entries of the extension and of the model, outermost
    first, as (short function name, line) pairs; other frames are left out."""
    found = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == MODEL_PATH:
            found.append((code.co_name, model_line(tb.tb_lineno)))
        elif _is_module_file(code.co_filename):
            name = code.co_name
            if name.startswith(PREFIX):
                name = name[len(PREFIX):]
            found.append((name, tb.tb_lineno))
        tb = tb.tb_next
    return found


# --- the logging number type ----------------------------------------------

_PyFloat_AsDouble = ctypes.PYFUNCTYPE(ctypes.c_double, ctypes.py_object)(
    ("PyFloat_AsDouble", ctypes.pythonapi))


def show(obj):
    """A text for an operand that tells both its type and its value."""
    if isinstance(obj, Num):
        return f"Num[{show(obj.value)}]"
    return f"{type(obj).__name__}:{obj!r}"


class Num:
    """Wraps a value; every special method the interpreter calls on it is
    appended to the shared log as (method, self, other...) and delegated to
    the wrapped value. Arithmetic and comparison results are wrapped again,
    so the truth test of a comparison shows up as __bool__."""

    __slots__ = ("value", "log")
    __hash__ = None

    def __init__(self, value, log):
        self.value = value
        self.log = log

    def __repr__(self):
        return f"Num({self.value!r})"

    def _note(self, name, *others):
        self.log.append((name, show(self)) + tuple(show(o) for o in others))

    def __bool__(self):
        self._note("__bool__")
        return bool(self.value)

    def __float__(self):
        self._note("__float__")
        return _PyFloat_AsDouble(self.value)

    def __index__(self):
        self._note("__index__")
        return operator.index(self.value)

    def __int__(self):
        self._note("__int__")
        return int(self.value)

    def __pow__(self, other, modulo=None):
        if modulo is None:
            self._note("__pow__", other)
            return Num(pow(self.value, _unwrap(other)), self.log)
        self._note("__pow__", other, modulo)
        return Num(pow(self.value, _unwrap(other), _unwrap(modulo)), self.log)

    def __rpow__(self, other):
        self._note("__rpow__", other)
        return Num(pow(_unwrap(other), self.value), self.log)

    def __ipow__(self, other):
        self._note("__ipow__", other)
        return Num(operator.ipow(self.value, _unwrap(other)), self.log)


def _unwrap(obj):
    return obj.value if isinstance(obj, Num) else obj


def _binary(name, op):
    def method(self, other):
        self._note(name, other)
        return Num(op(self.value, _unwrap(other)), self.log)
    method.__name__ = name
    return method


def _reflected(name, op):
    def method(self, other):
        self._note(name, other)
        return Num(op(_unwrap(other), self.value), self.log)
    method.__name__ = name
    return method


def _unary(name, op):
    def method(self):
        self._note(name)
        return Num(op(self.value), self.log)
    method.__name__ = name
    return method


for _op in ("add", "sub", "mul", "truediv", "floordiv", "mod", "matmul",
            "lshift", "rshift", "and", "or", "xor"):
    _fn = getattr(operator, _op + "_" if _op in ("and", "or") else _op)
    setattr(Num, f"__{_op}__", _binary(f"__{_op}__", _fn))
    setattr(Num, f"__r{_op}__", _reflected(f"__r{_op}__", _fn))
    setattr(Num, f"__i{_op}__", _binary(f"__i{_op}__", getattr(operator, f"i{_op}")))
Num.__divmod__ = _binary("__divmod__", divmod)
Num.__rdivmod__ = _reflected("__rdivmod__", divmod)
for _op in ("lt", "le", "eq", "ne", "gt", "ge"):
    setattr(Num, f"__{_op}__", _binary(f"__{_op}__", getattr(operator, _op)))
for _op, _fn in (("neg", operator.neg), ("pos", operator.pos), ("abs", abs),
                 ("invert", operator.invert)):
    setattr(Num, f"__{_op}__", _unary(f"__{_op}__", _fn))


class Recorder:
    """A log shared by the Num values it makes and the recording stand-ins."""

    def __init__(self):
        self.log = []

    def num(self, value):
        return Num(value, self.log)


# --- recording stand-ins ----------------------------------------------------

def recording(label, fn, log):
    """A function that logs each call (label, arguments) and then calls fn."""
    def recorder(*args, **kw):
        log.append(("call", label) + tuple(show(a) for a in args)
                   + tuple(f"{k}={show(v)}" for k, v in kw.items()))
        return fn(*args, **kw)
    recorder.__name__ = label
    return recorder


class Sibling:
    """A module-like object whose every attribute read is logged."""

    def __init__(self, label, log, **attrs):
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_attrs", attrs)

    def __getattribute__(self, name):
        label = object.__getattribute__(self, "_label")
        object.__getattribute__(self, "_log").append(("get", f"{label}.{name}"))
        attrs = object.__getattribute__(self, "_attrs")
        if name not in attrs:
            raise AttributeError(f"module '{label}' has no attribute '{name}'")
        return attrs[name]


def recording_constants(log, pi=3.141592653589793):
    return Sibling("constants", log, pi=pi)


def recording_algebra(log, sqrt=math.sqrt):
    return Sibling("algebra", log, sqrt=recording("algebra.sqrt", sqrt, log))


# --- rebinding module globals -----------------------------------------------
