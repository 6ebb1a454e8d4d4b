"""Executable model of `geometry.trigonometry`, in plain Python.

Every statement performs the same number-protocol operations as the
extension, in the same order and with the same operand placement, so that
its results, its exceptions and the sequence of special-method calls it
makes on the objects it is given can be compared with the extension's.

The functions reach one another, `constants` and `algebra` only through
this module's globals, as the extension does through its namespace, so a
test may rebind or delete any of them on a model instance exactly as on the
extension (oracle.new_model() gives an instance whose globals no other test
shares).

`#@ N` at the end of a line gives the line number that the extension's
traceback entry carries when that statement raises (oracle.model_line reads
these marks). A `#@` on a `def` line is the function's first line, which the
extension uses for argument-binding errors; Python raises those before any
frame exists, so those marks are informative only.

`abs` and `range` are the builtins here; the extension uses the
interpreter's own operations without a name lookup, so tests must not bind
those two names on a model instance.

Argument binding itself is not modelled: Python's own binder raises with
other texts than the extension's.
"""

from geometry import constants  #@ 1
import brantel.algebra.algebra as algebra  #@ 2


def sin(angle):  #@ 6
    angle = angle % 360  #@ 19
    if angle >= 180:  #@ 20
        angle -= 360  #@ 21
    if angle > 90:  #@ 24
        angle = 180 - angle  #@ 25
    elif angle < -90:  #@ 26
        angle = -180 - angle  #@ 27
    x = angle * constants.pi / 180  #@ 30
    term = x
    tol = 1e-15
    result = 0.0
    i = 0
    while abs(term) > tol:  #@ 37
        result += term  #@ 38
        i += 1  #@ 39
        term *= -x * x / ((2 * i) * (2 * i + 1))  #@ 40
    return result


def cosin(angle):  #@ 45
    angle = angle % 360  #@ 56
    if (angle >= 0 and angle < 90) or (angle >= 270 and angle <= 360):  #@ 58
        cosine = algebra.sqrt(1 - sin(angle) * sin(angle))  #@ 59
    elif (angle >= 90 and angle < 180) or (angle >= 180 and angle < 270):  #@ 60
        cosine = -1 * algebra.sqrt(1 - sin(angle) * sin(angle))  #@ 61
    return cosine  #@ 62


def tan(angle):  #@ 65
    return sin(angle) / cosin(angle)  #@ 76


def _tan_rad(rad):  #@ 78
    # The extension holds `rad` as a C double from the first step on: an exact
    # float gives its value, anything else goes through PyFloat_AsDouble
    # (which float subclasses bypass, and which takes __float__ before
    # __index__). Calling that very function through ctypes keeps every corner
    # of it, and importing it here keeps helper names out of the namespace.
    from ctypes import c_double, py_object, pythonapi
    as_double = pythonapi.PyFloat_AsDouble
    as_double.restype, as_double.argtypes = c_double, (py_object,)
    rad = as_double(rad)  #@ 78
    # rad is an exact float now, so `rad * 180.0` is one machine multiplication
    # and only the divisions by pi and the calls touch other objects.
    return sin(rad * 180.0 / constants.pi) / cosin(rad * 180.0 / constants.pi)  #@ 82


def arctan(x, iter=20):  #@ 84
    if x > 1:  #@ 97
        return constants.pi / 2 - arctan(1 / x, iter)  #@ 98
    if x < -1:  #@ 99
        return -constants.pi / 2 - arctan(1 / x, iter)  #@ 100
    theta = 0.0  #@ 102
    for _ in range(iter):  #@ 103
        theta = theta - (_tan_rad(theta) - x) / (1 + _tan_rad(theta) ** 2)  #@ 108
    return theta  #@ 109


def arctan2(y, x):  #@ 112
    if x > 0:  #@ 126
        return arctan(y / x)  #@ 127
    if x < 0 and y >= 0:  #@ 128
        return arctan(y / x) + constants.pi  #@ 129
    if x < 0 and y < 0:  #@ 130
        return arctan(y / x) - constants.pi  #@ 131
    if x == 0 and y > 0:  #@ 132
        return constants.pi / 2  #@ 133
    if x == 0 and y < 0:  #@ 134
        return -constants.pi / 2  #@ 135
    return 0.0  #@ 137


__test__ = {}  #@ 1
