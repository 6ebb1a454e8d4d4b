// The degree functions: sin, cosin and tan of an angle in degrees, and
// _tan_rad of an angle in radians. Every step is the interpreter's generic
// operation on the objects given; the number beside each step is the source
// line that its traceback entry carries.
#include "trig.h"

namespace trig {

PyObject* sin_body(const Frame& f, PyObject* const* args)
{
    Ref angle = rem(args[0], K.i360);                           if (!angle) return f.fail(19);
    int holds = test(angle, Py_GE, K.i180);                     if (holds < 0) return f.fail(20);
    if (holds) {
        angle = isub(angle, K.i360);                            if (!angle) return f.fail(21);
    }
    // Fold into [-90, 90]: sin(180 - a) = sin(a) = sin(-180 - a).
    holds = test(angle, Py_GT, K.i90);                          if (holds < 0) return f.fail(24);
    if (holds) {
        angle = sub(K.i180, angle);                             if (!angle) return f.fail(25);
    } else {
        holds = test(angle, Py_LT, K.im90);                     if (holds < 0) return f.fail(26);
        if (holds) {
            angle = sub(K.im180, angle);                        if (!angle) return f.fail(27);
        }
    }
    // Multiplying by pi before dividing by 180 fixes the rounding of x.
    Ref constants = f.global(Global::constants);                if (!constants) return f.fail(30);
    Ref pi = attr(constants, N.pi);                             if (!pi) return f.fail(30);
    Ref degrees_pi = mul(angle, pi);                            if (!degrees_pi) return f.fail(30);
    Ref x = truediv(degrees_pi, K.i180);                        if (!x) return f.fail(30);
    // The Maclaurin series, each term made from the one before:
    // term_i = term_(i-1) * -x*x / ((2i)(2i+1)), with the denominator an
    // exact int until the division.
    Ref term = Ref::borrow(x);
    Ref result = Ref::borrow(K.f0);
    Ref i = Ref::borrow(K.i0);
    for (;;) {
        Ref magnitude = absolute(term);                         if (!magnitude) return f.fail(37);
        holds = test(magnitude, Py_GT, K.tol);                  if (holds < 0) return f.fail(37);
        if (!holds)
            break;
        result = iadd(result, term);                            if (!result) return f.fail(38);
        i = iadd(i, K.i1);                                      if (!i) return f.fail(39);
        Ref minus_x = neg(x);                                   if (!minus_x) return f.fail(40);
        Ref numerator = mul(minus_x, x);                        if (!numerator) return f.fail(40);
        Ref two_i = mul(K.i2, i);                               if (!two_i) return f.fail(40);
        Ref two_i_again = mul(K.i2, i);                         if (!two_i_again) return f.fail(40);
        Ref two_i_plus_1 = add(two_i_again, K.i1);              if (!two_i_plus_1) return f.fail(40);
        Ref denominator = mul(two_i, two_i_plus_1);             if (!denominator) return f.fail(40);
        Ref factor = truediv(numerator, denominator);           if (!factor) return f.fail(40);
        term = imul(term, factor);                              if (!term) return f.fail(40);
        // A pi far from the true one can keep the series from ending.
        if (PyErr_CheckSignals() < 0) return f.fail(37);
    }
    return result.release();
}

namespace {

// sqrt(1 - sin(angle) * sin(angle)), the magnitude of the cosine; the sign
// of the sine drops out in the square.
Ref cosine_magnitude(const Frame& f, PyObject* angle, int line)
{
    Ref algebra = f.global(Global::algebra);                    if (!algebra) return f.fail(line);
    Ref sqrt = attr(algebra, N.sqrt);                           if (!sqrt) return f.fail(line);
    Ref sin = f.global(Global::sin);                            if (!sin) return f.fail(line);
    Ref s1 = call(sin, angle);                                  if (!s1) return f.fail(line);
    sin = f.global(Global::sin);                                if (!sin) return f.fail(line);
    Ref s2 = call(sin, angle);                                  if (!s2) return f.fail(line);
    Ref square = mul(s1, s2);                                   if (!square) return f.fail(line);
    Ref difference = sub(K.i1, square);                         if (!difference) return f.fail(line);
    Ref root = call(sqrt, difference);                          if (!root) return f.fail(line);
    return root;
}

// `lo_op lo and hi_op hi`, tested one comparison at a time, the second only
// when the first holds. 1, 0, or -1 with an exception set.
int within(PyObject* angle, int lo_op, PyObject* lo, int hi_op, PyObject* hi)
{
    const int first = test(angle, lo_op, lo);
    return first <= 0 ? first : test(angle, hi_op, hi);
}

// (lo1 <= angle < hi1) or (lo2 <= angle <op2> hi2), one comparison at a time.
int in_quadrants(PyObject* angle, PyObject* lo1, PyObject* hi1, PyObject* lo2, int op2, PyObject* hi2)
{
    const int first = within(angle, Py_GE, lo1, Py_LT, hi1);
    return first != 0 ? first : within(angle, Py_GE, lo2, op2, hi2);
}

}  // namespace

PyObject* cosin_body(const Frame& f, PyObject* const* args)
{
    Ref angle = rem(args[0], K.i360);                           if (!angle) return f.fail(56);
    // The plain root in [0, 90) and [270, 360], the negated one in
    // [90, 180) and [180, 270).
    int holds = in_quadrants(angle, K.i0, K.i90, K.i270, Py_LE, K.i360);
    if (holds < 0) return f.fail(58);
    if (holds)
        return cosine_magnitude(f, angle, 59).release();
    holds = in_quadrants(angle, K.i90, K.i180, K.i180, Py_LT, K.i270);
    if (holds < 0) return f.fail(60);
    if (holds) {
        Ref root = cosine_magnitude(f, angle, 61);              if (!root) return nullptr;
        Ref cosine = mul(K.im1, root);                          if (!cosine) return f.fail(61);
        return cosine.release();
    }
    // NaN, or a remainder outside [0, 360] from a type whose % keeps the
    // dividend's sign: neither branch bound the result.
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", "cosine");
    return f.fail(62);
}

PyObject* tan_body(const Frame& f, PyObject* const* args)
{
    PyObject* angle = args[0];
    Ref sin = f.global(Global::sin);                            if (!sin) return f.fail(76);
    Ref sine = call(sin, angle);                                if (!sine) return f.fail(76);
    Ref cosin = f.global(Global::cosin);                        if (!cosin) return f.fail(76);
    Ref cosine = call(cosin, angle);                            if (!cosine) return f.fail(76);
    Ref tangent = truediv(sine, cosine);                        if (!tangent) return f.fail(76);
    return tangent.release();
}

namespace {

// rad * 180 / constants.pi, from the product already made as a double:
// each use makes a new float of it and reads pi anew.
Ref radians_to_degrees(const Frame& f, double rad_180)
{
    Ref product(PyFloat_FromDouble(rad_180));                   if (!product) return {};
    Ref constants = f.global(Global::constants);                if (!constants) return {};
    Ref pi = attr(constants, N.pi);                             if (!pi) return {};
    return truediv(product, pi);
}

}  // namespace

PyObject* tan_rad_body(const Frame& f, PyObject* const* args)
{
    // The one argument that is converted: to a double, as the call begins.
    const double rad = PyFloat_CheckExact(args[0]) ? PyFloat_AS_DOUBLE(args[0]) : PyFloat_AsDouble(args[0]);
    if (rad == -1.0 && PyErr_Occurred()) return f.fail(78);
    Ref sin = f.global(Global::sin);                            if (!sin) return f.fail(82);
    const double rad_180 = rad * 180.0;
    Ref degrees = radians_to_degrees(f, rad_180);               if (!degrees) return f.fail(82);
    Ref sine = call(sin, degrees);                              if (!sine) return f.fail(82);
    Ref cosin = f.global(Global::cosin);                        if (!cosin) return f.fail(82);
    degrees = radians_to_degrees(f, rad_180);                   if (!degrees) return f.fail(82);
    Ref cosine = call(cosin, degrees);                          if (!cosine) return f.fail(82);
    Ref tangent = truediv(sine, cosine);                        if (!tangent) return f.fail(82);
    return tangent.release();
}

}  // namespace trig
