// The inverse tangents: arctan by Newton's method on _tan_rad, with the
// reciprocal identities beyond +-1, and arctan2 by quadrant around it.
// Each has its generic body, in which every step is the interpreter's
// generic operation on the objects given (the number beside each step is
// the source line its traceback entry carries), and its chain of the same
// operations on machine doubles (chains.h), run by its fast path, which
// meets every event itself, and by its leaf call, which stops at the first.
#include "inverse.h"

#include "chains.h"
#include "operations.h"

#include <optional>

namespace trig {

namespace {

// `iter` for the fast path: an exact int or bool of at most 2**20 steps, a
// fraction of a second. More steps stay on the generic path, which can be
// interrupted.
bool as_steps(PyObject* iter, long long& n)
{
    if (!PyLong_CheckExact(iter) && !PyBool_Check(iter))
        return false;
    int overflow = 0;
    n = PyLong_AsLongLongAndOverflow(iter, &overflow);
    return !overflow && n <= (1LL << 20);
}

}  // namespace

// ---- the leaf calls ------------------------------------------------------------
//
// arctan's made in one piece, as the degree functions' leaves are, but for
// the tangent of each step, a call of its own (stopping_tan_rad); arctan2's
// calls arctan's chain, which the compiler lays out better apart.

[[gnu::flatten]] bool Chain<Fn::arctan>::leaf(double pi, PyObject* const* args, Py_ssize_t nargs, double& out)
{
    Num x;
    long long iter = kDefaultSteps;
    LeafWay way{pi};
    return as_num(args[0], x) && (nargs < 2 || as_steps(args[1], iter)) && way.makes(iter) &&
           leaf_result(arctan_of(way, x, iter, out));
}

bool Chain<Fn::arctan2>::leaf(double pi, PyObject* const* args, Py_ssize_t, double& out)
{
    Num y, x;
    LeafWay way{pi};
    return as_num(args[0], y) && as_num(args[1], x) && leaf_result(arctan2_of(way, y, x, out));
}

namespace {

// ---- the generic path ----------------------------------------------------------

// (sign * pi) / 2, with pi read from `constants` now: the reciprocal
// identities and the y-axis of arctan2 use it.
Ref half_pi(const Frame& f, bool negative, int line)
{
    Ref constants = f.global(Global::constants);                if (!constants) return f.fail(line);
    Ref pi = attr(constants, names.pi);                         if (!pi) return f.fail(line);
    if (negative) {
        pi = neg(pi);                                           if (!pi) return f.fail(line);
    }
    Ref result = truediv(pi, numbers.i2);                       if (!result) return f.fail(line);
    return result;
}

// (sign * pi) / 2 - arctan(1 / x, iter): arctan x = +-pi/2 - arctan(1/x)
// for x beyond +-1, so that the iteration only runs within [-1, 1].
PyObject* reciprocal(const Frame& f, PyObject* x, PyObject* iter, bool negative, int line)
{
    Ref minuend = half_pi(f, negative, line);                   if (!minuend) return nullptr;
    Ref arctan = f.global(Fn::arctan);                          if (!arctan) return f.fail(line);
    Ref inverse = truediv(numbers.i1, x);                       if (!inverse) return f.fail(line);
    Ref angle = call(arctan, inverse, iter);                    if (!angle) return f.fail(line);
    Ref result = sub(minuend, angle);                           if (!result) return f.fail(line);
    return result.release();
}

}  // namespace

std::optional<PyObject*> Chain<Fn::arctan>::fast(const Frame& f, PyObject* const* args)
{
    Env env;
    Num fast;
    long long count;
    if (!fast_env(f, Fn::arctan, env) || !as_num(args[0], fast) || !as_steps(args[1], count))
        return {};
    FastWay way{f, env};
    Val out;
    return fast_result(arctan_of(way, fast, count, out), out);
}

PyObject* Chain<Fn::arctan>::body(const Frame& f, PyObject* const* args)
{
    PyObject* const x = args[0];
    PyObject* const iter = args[1];
    if (!room_to_descend()) return nullptr;
    int holds = test(x, Py_GT, numbers.i1);                     if (holds < 0) return f.fail(lines::arctan_above_test);
    if (holds) return reciprocal(f, x, iter, false, lines::arctan_above);
    holds = test(x, Py_LT, numbers.im1);                        if (holds < 0) return f.fail(lines::arctan_below_test);
    if (holds) return reciprocal(f, x, iter, true, lines::arctan_below);
    // The range type itself, whatever the name `range` is bound to.
    Ref range(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), iter));
    if (!range) return f.fail(lines::arctan_steps);
    Ref steps(PyObject_GetIter(range.get()));                   if (!steps) return f.fail(lines::arctan_steps);
    return newton(f, x, Ref::borrow(numbers.f0), steps.get());
}

// Line 108, the rest of a step once its second tangent t2 is known:
// theta - residual / (1 + t2 ** 2).
Ref stepped(const Frame& f, PyObject* theta, PyObject* residual, PyObject* t2)
{
    Ref square = power(t2, numbers.i2);                         if (!square) return f.fail_in(Fn::arctan, lines::arctan_step);
    Ref slope = add(numbers.i1, square);                        if (!slope) return f.fail_in(Fn::arctan, lines::arctan_step);
    Ref correction = truediv(residual, slope);                  if (!correction) return f.fail_in(Fn::arctan, lines::arctan_step);
    Ref next = sub(theta, correction);                          if (!next) return f.fail_in(Fn::arctan, lines::arctan_step);
    return next;
}

// Line 108 from the second tangent on.
Ref next_theta(const Frame& f, PyObject* theta, PyObject* residual)
{
    Ref tan_rad = f.global(Fn::tan_rad);                        if (!tan_rad) return f.fail_in(Fn::arctan, lines::arctan_step);
    Ref t2 = call(tan_rad, theta);                              if (!t2) return f.fail_in(Fn::arctan, lines::arctan_step);
    return stepped(f, theta, residual, t2.get());
}

// Newton's method on tan(theta) - x, whose derivative is 1 + tan^2: a step
// for each item left in `steps`, with no test for convergence.
PyObject* newton(const Frame& f, PyObject* x, Ref theta, PyObject* steps)
{
    // A huge `iter` must stay interruptible.
    Pacer pacer;
    for (long long pass = 0; Ref step = Ref(PyIter_Next(steps)); ++pass) {
        Ref tan_rad = f.global(Fn::tan_rad);                    if (!tan_rad) return f.fail_in(Fn::arctan, lines::arctan_step);
        Ref t1 = call(tan_rad, theta);                          if (!t1) return f.fail_in(Fn::arctan, lines::arctan_step);
        Ref residual = sub(t1, x);                              if (!residual) return f.fail_in(Fn::arctan, lines::arctan_step);
        theta = next_theta(f, theta.get(), residual.get());     if (!theta) return nullptr;
        if (Pacer::due(pass) && !pacer.turn()) return f.fail_in(Fn::arctan, lines::arctan_step);
    }
    if (PyErr_Occurred()) return f.fail_in(Fn::arctan, lines::arctan_steps);
    return theta.release();
}

namespace {

// arctan(y / x) [+-] pi, with `arctan` looked up before the quotient is made.
PyObject* shifted_arctan(const Frame& f, PyObject* y, PyObject* x, int shift, int line)
{
    Ref arctan = f.global(Fn::arctan);                          if (!arctan) return f.fail(line);
    Ref quotient = truediv(y, x);                               if (!quotient) return f.fail(line);
    Ref angle = call(arctan, quotient);                         if (!angle) return f.fail(line);
    if (shift == 0) return angle.release();
    Ref constants = f.global(Global::constants);                if (!constants) return f.fail(line);
    Ref pi = attr(constants, names.pi);                         if (!pi) return f.fail(line);
    Ref result = shift > 0 ? add(angle, pi) : sub(angle, pi);   if (!result) return f.fail(line);
    return result.release();
}

// `x <x_op> 0 and y <y_op> 0`, the second comparison only when the first
// holds. 1, 0, or -1 with an exception set.
int signs(PyObject* x, int x_op, PyObject* y, int y_op)
{
    const int first = test(x, x_op, numbers.i0);
    return first <= 0 ? first : test(y, y_op, numbers.i0);
}

}  // namespace

std::optional<PyObject*> Chain<Fn::arctan2>::fast(const Frame& f, PyObject* const* args)
{
    Env env;
    Num fast_y, fast_x;
    if (!fast_env(f, Fn::arctan2, env) || !as_num(args[0], fast_y) || !as_num(args[1], fast_x))
        return {};
    FastWay way{f, env};
    Val out;
    return fast_result(arctan2_of(way, fast_y, fast_x, out), out);
}

PyObject* Chain<Fn::arctan2>::body(const Frame& f, PyObject* const* args)
{
    PyObject* const y = args[0];
    PyObject* const x = args[1];
    if (!room_to_descend()) return nullptr;
    int holds = test(x, Py_GT, numbers.i0);                     if (holds < 0) return f.fail(lines::arctan2_right_test);
    if (holds) return shifted_arctan(f, y, x, 0, lines::arctan2_right);
    holds = signs(x, Py_LT, y, Py_GE);                          if (holds < 0) return f.fail(lines::arctan2_up_left_test);
    if (holds) return shifted_arctan(f, y, x, +1, lines::arctan2_up_left);
    holds = signs(x, Py_LT, y, Py_LT);                          if (holds < 0) return f.fail(lines::arctan2_down_left_test);
    if (holds) return shifted_arctan(f, y, x, -1, lines::arctan2_down_left);
    holds = signs(x, Py_EQ, y, Py_GT);                          if (holds < 0) return f.fail(lines::arctan2_up_test);
    if (holds) return half_pi(f, false, lines::arctan2_up).release();
    holds = signs(x, Py_EQ, y, Py_LT);                          if (holds < 0) return f.fail(lines::arctan2_down_test);
    if (holds) return half_pi(f, true, lines::arctan2_down).release();
    return Py_NewRef(numbers.f0);
}

}  // namespace trig
