# Types of geometry.trigonometry_arrays: the functions of geometry.trigonometry
# over arrays. An argument is a number, a buffer of real numbers of any
# format, shape and layout (array.array, NumPy arrays and scalars,
# memoryviews, bytes), or a sequence of numbers; arctan2's two broadcast
# together. The result is of the arguments' kind: an array.array('d') for an
# array.array, a float for a number (a NumPy float64 is one), and for other
# buffers and sequences an array.array('d'), a memoryview of the result's
# shape over one, or a NumPy array or float64, which this stub leaves to
# Any. With `out` a call gives `out` back, whatever its type.

# The buffers are typeshed's: the buffer protocol (collections.abc.Buffer)
# where the checker knows it, else the standard library's buffer types.
from array import array
from collections.abc import Iterable
from typing import Any, Literal, SupportsFloat, SupportsIndex, TypeVar, overload

from _typeshed import ReadableBuffer as Buffer
from _typeshed import WriteableBuffer

_Out = TypeVar("_Out", bound=WriteableBuffer)
_Errors = Literal["raise", "nan"]
_Operand = Buffer | Iterable[SupportsFloat] | SupportsFloat | SupportsIndex

@overload
def sin(angles: array[Any], /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> array[float]: ...
@overload
def sin(angles: float, /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> float: ...
@overload
def sin(angles: _Operand, /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> Any: ...
@overload
def sin(angles: _Operand, /, *, out: _Out, errors: _Errors = "raise", threads: int = 1) -> _Out: ...
@overload
def cosin(angles: array[Any], /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> array[float]: ...
@overload
def cosin(angles: float, /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> float: ...
@overload
def cosin(angles: _Operand, /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> Any: ...
@overload
def cosin(angles: _Operand, /, *, out: _Out, errors: _Errors = "raise", threads: int = 1) -> _Out: ...
@overload
def tan(angles: array[Any], /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> array[float]: ...
@overload
def tan(angles: float, /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> float: ...
@overload
def tan(angles: _Operand, /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> Any: ...
@overload
def tan(angles: _Operand, /, *, out: _Out, errors: _Errors = "raise", threads: int = 1) -> _Out: ...
@overload
def _tan_rad(angles: array[Any], /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> array[float]: ...
@overload
def _tan_rad(angles: float, /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> float: ...
@overload
def _tan_rad(angles: _Operand, /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> Any: ...
@overload
def _tan_rad(angles: _Operand, /, *, out: _Out, errors: _Errors = "raise", threads: int = 1) -> _Out: ...

# `iter` is handed to range(): an int, a bool or anything with __index__.
@overload
def arctan(x: array[Any], /, iter: SupportsIndex = 20, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> array[float]: ...
@overload
def arctan(x: float, /, iter: SupportsIndex = 20, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> float: ...
@overload
def arctan(x: _Operand, /, iter: SupportsIndex = 20, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> Any: ...
@overload
def arctan(x: _Operand, /, iter: SupportsIndex = 20, *, out: _Out, errors: _Errors = "raise", threads: int = 1) -> _Out: ...
@overload
def arctan2(y: array[Any], x: array[Any], /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> array[float]: ...
@overload
def arctan2(y: float, x: float, /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> float: ...
@overload
def arctan2(y: _Operand, x: _Operand, /, *, out: None = None, errors: _Errors = "raise", threads: int = 1) -> Any: ...
@overload
def arctan2(y: _Operand, x: _Operand, /, *, out: _Out, errors: _Errors = "raise", threads: int = 1) -> _Out: ...

# The machine loops' instruction set, chosen at import: "avx2", "sse2" or
# "scalar" on x86-64, "neon" or "scalar" on aarch64.
instruction_set: str
# Whether the machine loops make the elements they may (the scalar module's
# offer was of this build).
machine_loops: bool
