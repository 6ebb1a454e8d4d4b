# Types of geometry.trigonometry.
#
# Every function works on its arguments with the interpreter's generic number
# operations and converts nothing (except `_tan_rad`, which turns its argument
# into a float first). For int, bool and float arguments the result is a
# float; `float` below admits int and bool, as everywhere in typing. A
# Fraction passes through the exact steps and becomes a float where it meets
# the float `constants.pi` or a float tangent. Other number types go wherever
# their operators take them, and may raise TypeError on the way (a Decimal
# does, against the float pi), so for them the result is `Any`; what they
# must have is what the first steps do with them: compare with an int and,
# for an angle, take `% 360`. A str or None has no such operators, and a
# type checker refuses them.
#
# The functions' runtime `__annotations__` are the plain texts "int | float",
# "float | int" and "float" that the module has always carried, which
# introspection and help() show. They name the common case; this stub tells
# the whole story, which those texts can't without changing.

from fractions import Fraction
from types import ModuleType
from typing import Any, Protocol, SupportsFloat, SupportsIndex, overload

# The sibling modules: `constants` gives `pi`, `algebra` gives `sqrt`.
constants: ModuleType
algebra: ModuleType
__test__: dict[str, Any]

class _Real(Protocol):
    def __lt__(self, other: int, /) -> Any: ...
    def __gt__(self, other: int, /) -> Any: ...

class _Angle(_Real, Protocol):
    def __mod__(self, other: int, /) -> Any: ...

@overload
def sin(angle: float | Fraction) -> float: ...
@overload
def sin(angle: _Angle) -> Any: ...
@overload
def cosin(angle: float | Fraction) -> float: ...
@overload
def cosin(angle: _Angle) -> Any: ...
@overload
def tan(angle: float | Fraction) -> float: ...
@overload
def tan(angle: _Angle) -> Any: ...

# `rad` goes through the interpreter's float conversion, which takes
# __float__ and, failing that, __index__.
def _tan_rad(rad: SupportsFloat | SupportsIndex) -> float: ...

# `iter` is handed to range(): an int, a bool or anything with __index__.
@overload
def arctan(x: float | Fraction, iter: SupportsIndex = 20) -> float: ...
@overload
def arctan(x: _Real, iter: SupportsIndex = 20) -> Any: ...
@overload
def arctan2(y: float | Fraction, x: float | Fraction) -> float: ...
@overload
def arctan2(y: _Real, x: _Real) -> Any: ...
