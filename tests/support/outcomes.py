"""What a call did: as a comparable record (record, outcome) of a value or
an exception, with the module's and the model's traceback entries, or as a
short text that passes through JSON (described)."""

import math
from collections import namedtuple

from oracle import MODEL_PATH, Num, entries

Returned = namedtuple("Returned", "type repr negative")
Raised = namedtuple("Raised", "type message entries context")


def _negative(value):
    # The sign bit, which repr does not show for NaN.
    if isinstance(value, Num):
        value = value.value
    if isinstance(value, float):
        return math.copysign(1.0, value) < 0
    return None


# The module's UnboundLocalError for `cosine` has the same text on every
# interpreter version; from 3.11 the interpreter words its own differently,
# so what the model raises is read in the module's words.
MODULE_UNBOUND = "local variable 'cosine' referenced before assignment"


def _interpreter_unbound():
    def probe():
        if False:
            cosine = None
        return cosine
    try:
        probe()
    except UnboundLocalError as exc:
        return str(exc)


INTERPRETER_UNBOUND = _interpreter_unbound()
def message(exc):
    """str(exc), with the model's UnboundLocalError in the module's words."""
    text = str(exc)
    if type(exc) is UnboundLocalError and text == INTERPRETER_UNBOUND:
        tb = exc.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        if tb is not None and tb.tb_frame.f_code.co_filename == MODEL_PATH:
            return MODULE_UNBOUND
    return text


def record(result):
    """A value or an exception as a comparable record: Returned(type, repr,
    sign bit of a float) or Raised(type, message, the traceback entries of
    the module and the model, type of the exception it was raised while
    handling, if any)."""
    if isinstance(result, BaseException):
        context = None if result.__context__ is None else type(result.__context__)
        return Raised(type(result), message(result), tuple(entries(result.__traceback__)), context)
    return Returned(type(result), repr(result), _negative(result))


def outcome(fn, *args, **kw):
    """Calls fn and describes what happened (see record)."""
    try:
        value = fn(*args, **kw)
    except Exception as exc:
        return record(exc)
    return record(value)


def _raised(exc, message, chain):
    """How described() words a raised exception."""
    links = []
    # At most ten links: __context__ can be set by hand into a loop.
    while exc is not None and len(links) < (10 if chain else 1):
        links.append(type(exc).__name__ + (f": {exc}" if message else ""))
        exc = exc.__cause__ or exc.__context__
    return "raised " + " < ".join(links)


def described(call, *, message=True, chain=False, caught=False):
    """What call() did, as a short text: "float 0.5" for what it returned,
    "raised TypeError: message" for what it raised ("raised TypeError"
    without message; with chain, "raised A: a < B: b" for an A raised while
    handling, or from, a B).

    With caught, an exception that call() returns is one caught from a call
    made before, and is described as raised: `lambda: result` then
    describes a result or exception kept until the stack had unwound, or
    until memory could be allocated again."""
    try:
        value = call()
    except Exception as exc:
        # Described here and not kept: the traceback holds this frame.
        return _raised(exc, message, chain)
    if caught and isinstance(value, BaseException):
        return _raised(value, message, chain)
    return f"{type(value).__name__} {value!r}"
