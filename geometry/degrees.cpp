// The degree functions: sin, cosin and tan of an angle in degrees, and
// _tan_rad of an angle in radians. Each has its generic body, in which
// every step is the interpreter's generic operation on the objects given
// (the number beside each step is the source line that its traceback entry
// carries), and its chain of the same operations on machine doubles
// (chains.h), run by its fast path, which meets every event itself, and by
// its leaf call, which stops at the first.
#include "degrees.h"

#include "chains.h"
#include "operations.h"

#include <optional>

namespace trig {

namespace {

// An exact float, or an exact int reduced by 360 first when it is too large
// to convert exactly (the reduction is exact either way and has no other
// effect). 1 with `n` set; 0 for other arguments; -1 when the remainder
// failed.
int angle_arg(PyObject* arg, Num& n)
{
    if (as_num(arg, n))
        return 1;
    if (!PyLong_CheckExact(arg) && !PyBool_Check(arg))
        return 0;
    Ref r = rem(arg, numbers.i360);
    return r ? as_num(r.get(), n) : -1;
}

// From x on, the series sees only x, its own ints and floats: where x is
// an exact float (an angle of any type times a float pi gives one), each of
// its steps is float's or int's own operation, which runs no code and, for
// |x| <= 2, raises nothing and ends before a turn falls due. It is then
// the short series on machine doubles, made by the same operations in the
// same order. Nothing in a build with TRIG_GENERIC_ONLY.
std::optional<double> machine_series(PyObject* x)
{
#ifdef TRIG_GENERIC_ONLY
    (void)x;
#else
    double out;
    if (PyFloat_CheckExact(x) && short_series(PyFloat_AS_DOUBLE(x), out))
        return out;
#endif
    return std::nullopt;
}

// The angle of sin and cosin as their leaves read it (angle_arg). The
// reduction of a large int makes an int and runs no code; should it fail
// (out of memory), the held way makes it again and raises.
bool leaf_angle(PyObject* arg, Num& angle)
{
    const int n = angle_arg(arg, angle);
    if (n < 0)
        PyErr_Clear();
    return n > 0;
}

}  // namespace

// ---- the leaf calls ------------------------------------------------------------
//
// Each made in one piece (flatten), with no call between the steps of its
// chain: a leaf call is the module's shortest, a few hundred instructions,
// and a call's own cost would be a fair share of them.

[[gnu::flatten]] bool Chain<Fn::sin>::leaf(double pi, PyObject* const* args, Py_ssize_t, double& out)
{
    Num angle;
    LeafWay way{pi};
    return leaf_angle(args[0], angle) && leaf_result(sine_of(way, mod360(angle), out));
}

[[gnu::flatten]] bool Chain<Fn::cosin>::leaf(double pi, PyObject* const* args, Py_ssize_t, double& out)
{
    Num angle;
    LeafWay way{pi};
    return leaf_angle(args[0], angle) && leaf_result(cosine_of(way, mod360(angle), out));
}

[[gnu::flatten]] bool Chain<Fn::tan>::leaf(double pi, PyObject* const* args, Py_ssize_t, double& out)
{
    Num angle;
    LeafWay way{pi};
    return as_num(args[0], angle) && leaf_result(tangent_of(way, angle, out));
}

[[gnu::flatten]] bool Chain<Fn::tan_rad>::leaf(double pi, PyObject* const* args, Py_ssize_t, double& out)
{
    LeafWay way{pi};
    return PyFloat_CheckExact(args[0]) && leaf_result(tan_rad_of(way, PyFloat_AS_DOUBLE(args[0]), out));
}

namespace {

// The first step of sin and cosin (at `line`) reduces the angle by 360: on
// the fast path, an exact float, or an exact int reduced first when it is
// too large to convert. 1 with `angle` and `env` set; 0 when the fast path
// can't run; -1 when the reduction failed.
int fast_angle(const Frame& f, PyObject* arg, Fn which, int line, Env& env, Num& angle)
{
    if (!fast_env(f, which, env))
        return 0;
    const int n = angle_arg(arg, angle);
    if (n < 0)
        static_cast<void>(f.fail(line));  // the entry; -1 says the failure
    return n;
}

}  // namespace

// ---- the bodies --------------------------------------------------------------

std::optional<PyObject*> Chain<Fn::sin>::fast(const Frame& f, PyObject* const* args)
{
    Env env;
    Num fast;
    const int n = fast_angle(f, args[0], Fn::sin, lines::sin_reduce, env, fast);
    if (!n)
        return {};
    if (n < 0)
        return nullptr;
    double out;
    FastWay way{f, env};
    return fast_result(sine_of(way, mod360(fast), out), out);
}

PyObject* Chain<Fn::sin>::body(const Frame& f, PyObject* const* args)
{
    if (!room_to_descend()) return nullptr;
    Ref angle = rem(args[0], numbers.i360);                     if (!angle) return f.fail(lines::sin_reduce);
    int holds = test(angle, Py_GE, numbers.i180);               if (holds < 0) return f.fail(lines::sin_wrap_test);
    if (holds) {
        angle = isub(angle, numbers.i360);                      if (!angle) return f.fail(lines::sin_wrap);
    }
    // Fold into [-90, 90]: sin(180 - a) = sin(a) = sin(-180 - a).
    holds = test(angle, Py_GT, numbers.i90);                    if (holds < 0) return f.fail(lines::sin_fold_high_test);
    if (holds) {
        angle = sub(numbers.i180, angle);                       if (!angle) return f.fail(lines::sin_fold_high);
    } else {
        holds = test(angle, Py_LT, numbers.im90);               if (holds < 0) return f.fail(lines::sin_fold_low_test);
        if (holds) {
            angle = sub(numbers.im180, angle);                  if (!angle) return f.fail(lines::sin_fold_low);
        }
    }
    // Multiplying by pi before dividing by 180 fixes the rounding of x.
    Ref constants = f.global(Global::constants);                if (!constants) return f.fail(lines::sin_radians);
    Ref pi = attr(constants, names.pi);                         if (!pi) return f.fail(lines::sin_radians);
    Ref degrees_pi = mul(angle, pi);                            if (!degrees_pi) return f.fail(lines::sin_radians);
    Ref x = truediv(degrees_pi, numbers.i180);                  if (!x) return f.fail(lines::sin_radians);
    if (const std::optional<double> sine = machine_series(x.get()))
        return PyFloat_FromDouble(*sine);
    return series(f, x.get(), Ref::borrow(x.get()), Ref::borrow(numbers.f0), Ref::borrow(numbers.i0));
}

// term_i = term_(i-1) * -x*x / ((2i)(2i+1)), with the denominator an exact
// int until the division.
PyObject* series(const Frame& f, PyObject* x, Ref term, Ref result, Ref i)
{
    // A pi far from the true one can keep the series from ending.
    Pacer pacer;
    for (long long pass = 0;; ++pass) {
        Ref magnitude = absolute(term);                         if (!magnitude) return f.fail_in(Fn::sin, lines::sin_series_test);
        const int holds = test(magnitude, Py_GT, numbers.tol);  if (holds < 0) return f.fail_in(Fn::sin, lines::sin_series_test);
        if (!holds)
            return result.release();
        result = iadd(result, term);                            if (!result) return f.fail_in(Fn::sin, lines::sin_series_add);
        i = iadd(i, numbers.i1);                                if (!i) return f.fail_in(Fn::sin, lines::sin_series_count);
        Ref minus_x = neg(x);                                   if (!minus_x) return f.fail_in(Fn::sin, lines::sin_series_term);
        Ref numerator = mul(minus_x, x);                        if (!numerator) return f.fail_in(Fn::sin, lines::sin_series_term);
        Ref two_i = mul(numbers.i2, i);                         if (!two_i) return f.fail_in(Fn::sin, lines::sin_series_term);
        Ref two_i_again = mul(numbers.i2, i);                   if (!two_i_again) return f.fail_in(Fn::sin, lines::sin_series_term);
        Ref two_i_plus_1 = add(two_i_again, numbers.i1);        if (!two_i_plus_1) return f.fail_in(Fn::sin, lines::sin_series_term);
        Ref denominator = mul(two_i, two_i_plus_1);             if (!denominator) return f.fail_in(Fn::sin, lines::sin_series_term);
        Ref factor = truediv(numerator, denominator);           if (!factor) return f.fail_in(Fn::sin, lines::sin_series_term);
        term = imul(term, factor);                              if (!term) return f.fail_in(Fn::sin, lines::sin_series_term);
        if (Pacer::due(pass) && !pacer.turn()) return f.fail_in(Fn::sin, lines::sin_series_test);
    }
}

namespace {

// sqrt(1 - sin(angle) * sin(angle)), the magnitude of the cosine; the sign
// of the sine drops out in the square.
Ref cosine_magnitude(const Frame& f, PyObject* angle, int line)
{
    Ref algebra = f.global(Global::algebra);                    if (!algebra) return f.fail(line);
    Ref sqrt = attr(algebra, names.sqrt);                       if (!sqrt) return f.fail(line);
    Ref sin = f.global(Fn::sin);                                if (!sin) return f.fail(line);
    Ref s1 = call(sin, angle);                                  if (!s1) return f.fail(line);
    sin = f.global(Fn::sin);                                    if (!sin) return f.fail(line);
    Ref s2 = call(sin, angle);                                  if (!s2) return f.fail(line);
    Ref square = mul(s1, s2);                                   if (!square) return f.fail(line);
    Ref difference = sub(numbers.i1, square);                   if (!difference) return f.fail(line);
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

std::optional<PyObject*> Chain<Fn::cosin>::fast(const Frame& f, PyObject* const* args)
{
    Env env;
    Num fast;
    const int n = fast_angle(f, args[0], Fn::cosin, lines::cosin_reduce, env, fast);
    if (!n)
        return {};
    if (n < 0)
        return nullptr;
    Val out;
    FastWay way{f, env};
    return fast_result(cosine_of(way, mod360(fast), out), out);
}

PyObject* Chain<Fn::cosin>::body(const Frame& f, PyObject* const* args)
{
    if (!room_to_descend()) return nullptr;
    Ref angle = rem(args[0], numbers.i360);                     if (!angle) return f.fail(lines::cosin_reduce);
    // The plain root in [0, 90) and [270, 360], the negated one in
    // [90, 180) and [180, 270).
    int holds = in_quadrants(angle.get(), numbers.i0, numbers.i90, numbers.i270, Py_LE, numbers.i360);
    if (holds < 0) return f.fail(lines::cosin_plain_test);
    if (holds)
        return cosine_magnitude(f, angle.get(), lines::cosin_plain).release();
    holds = in_quadrants(angle.get(), numbers.i90, numbers.i180, numbers.i180, Py_LT, numbers.i270);
    if (holds < 0) return f.fail(lines::cosin_negated_test);
    if (holds) {
        Ref root = cosine_magnitude(f, angle.get(), lines::cosin_negated); if (!root) return nullptr;
        Ref cosine = mul(numbers.im1, root);                    if (!cosine) return f.fail(lines::cosin_negated);
        return cosine.release();
    }
    // NaN, or a remainder outside [0, 360] from a type whose % keeps the
    // dividend's sign: neither branch bound the result.
    PyErr_SetObject(PyExc_UnboundLocalError, numbers.unbound_cosine);
    return f.fail(lines::cosin_result);
}

std::optional<PyObject*> Chain<Fn::tan>::fast(const Frame& f, PyObject* const* args)
{
    Env env;
    Num fast;
    if (!fast_env(f, Fn::tan, env) || !as_num(args[0], fast))
        return {};
    Val tangent;
    FastWay way{f, env};
    return fast_result(tangent_of(way, fast, tangent), tangent);
}

PyObject* Chain<Fn::tan>::body(const Frame& f, PyObject* const* args)
{
    PyObject* angle = args[0];
    if (!room_to_descend()) return nullptr;
    Ref sin = f.global(Fn::sin);                                if (!sin) return f.fail(lines::tan_quotient);
    Ref sine = call(sin, angle);                                if (!sine) return f.fail(lines::tan_quotient);
    Ref cosin = f.global(Fn::cosin);                            if (!cosin) return f.fail(lines::tan_quotient);
    Ref cosine = call(cosin, angle);                            if (!cosine) return f.fail(lines::tan_quotient);
    Ref tangent = truediv(sine, cosine);                        if (!tangent) return f.fail(lines::tan_quotient);
    return tangent.release();
}

namespace {

// rad * 180 / constants.pi, from the product already made as a double:
// each use makes a new float of it and reads pi anew.
Ref radians_to_degrees(const Frame& f, double rad_180)
{
    Ref product(PyFloat_FromDouble(rad_180));                   if (!product) return {};
    Ref constants = f.global(Global::constants);                if (!constants) return {};
    Ref pi = attr(constants, names.pi);                         if (!pi) return {};
    return truediv(product, pi);
}


// _tan_rad of a double on the fast path; nullopt where it can't run.
std::optional<PyObject*> tan_rad_fast_of(const Frame& f, double rad)
{
    Env env;
    if (!fast_env(f, Fn::tan_rad, env))
        return {};
    Val out;
    FastWay way{f, env};
    return fast_result(tan_rad_of(way, rad, out), out);
}

}  // namespace

// An exact float, which converts with no code run.
std::optional<PyObject*> Chain<Fn::tan_rad>::fast(const Frame& f, PyObject* const* args)
{
    if (!PyFloat_CheckExact(args[0]))
        return {};
    return tan_rad_fast_of(f, PyFloat_AS_DOUBLE(args[0]));
}

PyObject* Chain<Fn::tan_rad>::body(const Frame& f, PyObject* const* args)
{
    // The one argument that is converted: to a double, as the call begins.
    const bool is_float = PyFloat_CheckExact(args[0]);
    if (!is_float && !room_to_descend()) return nullptr;
    const double rad = is_float ? PyFloat_AS_DOUBLE(args[0]) : PyFloat_AsDouble(args[0]);
    if (rad == -1.0 && PyErr_Occurred()) return f.fail(lines::tan_rad_def);
    // Anything but a float has been converted only now, and may have run
    // any code: the fast path is looked at again.
    if (!is_float)
        if (const auto fast = tan_rad_fast_of(f.recounted(), rad))
            return *fast;
    if (!room_to_descend()) return nullptr;
    Ref sin = f.global(Fn::sin);                                if (!sin) return f.fail(lines::tan_rad_quotient);
    const double rad_180 = rad * 180.0;
    Ref degrees = radians_to_degrees(f, rad_180);               if (!degrees) return f.fail(lines::tan_rad_quotient);
    Ref sine = call(sin, degrees);                              if (!sine) return f.fail(lines::tan_rad_quotient);
    Ref cosin = f.global(Fn::cosin);                            if (!cosin) return f.fail(lines::tan_rad_quotient);
    degrees = radians_to_degrees(f, rad_180);                   if (!degrees) return f.fail(lines::tan_rad_quotient);
    Ref cosine = call(cosin, degrees);                          if (!cosine) return f.fail(lines::tan_rad_quotient);
    Ref tangent = truediv(sine, cosine);                        if (!tangent) return f.fail(lines::tan_rad_quotient);
    return tangent.release();
}

}  // namespace trig
