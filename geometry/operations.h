// The interpreter's generic operations as the bodies make them, each
// returning an owned result (a handle, empty with an exception set), with
// the operands in the caller's order. Header only.
#pragma once

#include "ref.h"

namespace trig {

// Operand order is the caller's: it decides rounding, the sign of zero
// and whose methods are tried first.
inline Ref add(Borrowed a, Borrowed b) { return Ref(PyNumber_Add(a, b)); }
inline Ref sub(Borrowed a, Borrowed b) { return Ref(PyNumber_Subtract(a, b)); }
inline Ref mul(Borrowed a, Borrowed b) { return Ref(PyNumber_Multiply(a, b)); }
inline Ref truediv(Borrowed a, Borrowed b) { return Ref(PyNumber_TrueDivide(a, b)); }
inline Ref rem(Borrowed a, Borrowed b) { return Ref(PyNumber_Remainder(a, b)); }
inline Ref power(Borrowed a, Borrowed b) { return Ref(PyNumber_Power(a, b, Py_None)); }
inline Ref iadd(Borrowed a, Borrowed b) { return Ref(PyNumber_InPlaceAdd(a, b)); }
inline Ref isub(Borrowed a, Borrowed b) { return Ref(PyNumber_InPlaceSubtract(a, b)); }
inline Ref imul(Borrowed a, Borrowed b) { return Ref(PyNumber_InPlaceMultiply(a, b)); }
inline Ref neg(Borrowed a) { return Ref(PyNumber_Negative(a)); }
inline Ref absolute(Borrowed a) { return Ref(PyNumber_Absolute(a)); }
inline Ref attr(Borrowed o, Borrowed name) { return Ref(PyObject_GetAttr(o, name)); }

inline Ref call(Borrowed f, Borrowed a)
{
    PyObject* args[] = {a};
    return Ref(PyObject_Vectorcall(f, args, 1, nullptr));
}
inline Ref call(Borrowed f, Borrowed a, Borrowed b)
{
    PyObject* args[] = {a, b};
    return Ref(PyObject_Vectorcall(f, args, 2, nullptr));
}

// A comparison used as a condition: the rich comparison, then the truth
// value of its result. 1 or 0, or -1 with an exception set.
inline int test(Borrowed a, int op, Borrowed b)
{
    Ref r(PyObject_RichCompare(a, b, op));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

}  // namespace trig
