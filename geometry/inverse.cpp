// The inverse tangents: arctan by Newton's method on _tan_rad, with the
// reciprocal identities beyond +-1, and arctan2 by quadrant around it. Every
// step is the interpreter's generic operation on the objects given; the
// number beside each step is the source line its traceback entry carries.
#include "trig.h"

namespace trig {

namespace {

// (sign * pi) / 2 - arctan(1 / x, iter): arctan x = +-pi/2 - arctan(1/x)
// for x beyond +-1, so that the iteration only runs within [-1, 1].
PyObject* reciprocal(const Frame& f, PyObject* x, PyObject* iter, bool negative, int line)
{
    Ref constants = f.global(Global::constants);                if (!constants) return f.fail(line);
    Ref pi = attr(constants, N.pi);                             if (!pi) return f.fail(line);
    if (negative) {
        pi = neg(pi);                                           if (!pi) return f.fail(line);
    }
    Ref half_pi = truediv(pi, K.i2);                            if (!half_pi) return f.fail(line);
    Ref arctan = f.global(Global::arctan);                      if (!arctan) return f.fail(line);
    Ref inverse = truediv(K.i1, x);                             if (!inverse) return f.fail(line);
    Ref angle = call(arctan, inverse, iter);                    if (!angle) return f.fail(line);
    Ref result = sub(half_pi, angle);                           if (!result) return f.fail(line);
    return result.release();
}

}  // namespace

PyObject* arctan_body(const Frame& f, PyObject* const* args)
{
    PyObject* const x = args[0];
    PyObject* const iter = args[1];
    int holds = test(x, Py_GT, K.i1);                           if (holds < 0) return f.fail(97);
    if (holds) return reciprocal(f, x, iter, false, 98);
    holds = test(x, Py_LT, K.im1);                              if (holds < 0) return f.fail(99);
    if (holds) return reciprocal(f, x, iter, true, 100);
    Ref theta = Ref::borrow(K.f0);
    // The range type itself, whatever the name `range` is bound to.
    Ref steps(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), iter));
    if (!steps) return f.fail(103);
    Ref it(PyObject_GetIter(steps));                            if (!it) return f.fail(103);
    // Newton's method on tan(theta) - x, whose derivative is 1 + tan^2:
    // exactly `iter` steps, with no test for convergence.
    while (Ref step = Ref(PyIter_Next(it))) {
        Ref tan_rad = f.global(Global::tan_rad);                if (!tan_rad) return f.fail(108);
        Ref t1 = call(tan_rad, theta);                          if (!t1) return f.fail(108);
        Ref residual = sub(t1, x);                              if (!residual) return f.fail(108);
        tan_rad = f.global(Global::tan_rad);                    if (!tan_rad) return f.fail(108);
        Ref t2 = call(tan_rad, theta);                          if (!t2) return f.fail(108);
        Ref square = power(t2, K.i2);                           if (!square) return f.fail(108);
        Ref slope = add(K.i1, square);                          if (!slope) return f.fail(108);
        Ref correction = truediv(residual, slope);              if (!correction) return f.fail(108);
        theta = sub(theta, correction);                         if (!theta) return f.fail(108);
        // A huge `iter` must stay interruptible.
        if (PyErr_CheckSignals() < 0) return f.fail(108);
    }
    if (PyErr_Occurred()) return f.fail(103);
    return theta.release();
}

namespace {

// arctan(y / x) [+-] pi, with `arctan` looked up before the quotient is made.
PyObject* shifted_arctan(const Frame& f, PyObject* y, PyObject* x, int shift, int line)
{
    Ref arctan = f.global(Global::arctan);                      if (!arctan) return f.fail(line);
    Ref quotient = truediv(y, x);                               if (!quotient) return f.fail(line);
    Ref angle = call(arctan, quotient);                         if (!angle) return f.fail(line);
    if (shift == 0) return angle.release();
    Ref constants = f.global(Global::constants);                if (!constants) return f.fail(line);
    Ref pi = attr(constants, N.pi);                             if (!pi) return f.fail(line);
    Ref result = shift > 0 ? add(angle, pi) : sub(angle, pi);   if (!result) return f.fail(line);
    return result.release();
}

// (sign * pi) / 2 on the y-axis.
PyObject* half_pi(const Frame& f, bool negative, int line)
{
    Ref constants = f.global(Global::constants);                if (!constants) return f.fail(line);
    Ref pi = attr(constants, N.pi);                             if (!pi) return f.fail(line);
    if (negative) {
        pi = neg(pi);                                           if (!pi) return f.fail(line);
    }
    Ref result = truediv(pi, K.i2);                             if (!result) return f.fail(line);
    return result.release();
}

// `x <x_op> 0 and y <y_op> 0`, the second comparison only when the first
// holds. 1, 0, or -1 with an exception set.
int signs(PyObject* x, int x_op, PyObject* y, int y_op)
{
    const int first = test(x, x_op, K.i0);
    return first <= 0 ? first : test(y, y_op, K.i0);
}

}  // namespace

PyObject* arctan2_body(const Frame& f, PyObject* const* args)
{
    PyObject* const y = args[0];
    PyObject* const x = args[1];
    int holds = test(x, Py_GT, K.i0);                           if (holds < 0) return f.fail(126);
    if (holds) return shifted_arctan(f, y, x, 0, 127);
    holds = signs(x, Py_LT, y, Py_GE);                          if (holds < 0) return f.fail(128);
    if (holds) return shifted_arctan(f, y, x, +1, 129);
    holds = signs(x, Py_LT, y, Py_LT);                          if (holds < 0) return f.fail(130);
    if (holds) return shifted_arctan(f, y, x, -1, 131);
    holds = signs(x, Py_EQ, y, Py_GT);                          if (holds < 0) return f.fail(132);
    if (holds) return half_pi(f, false, 133);
    holds = signs(x, Py_EQ, y, Py_LT);                          if (holds < 0) return f.fail(134);
    if (holds) return half_pi(f, true, 135);
    return Py_NewRef(K.f0);
}

}  // namespace trig
