// The inverse tangents: arctan by Newton's method on _tan_rad, with the
// reciprocal identities beyond +-1, and arctan2 by quadrant around it.
// Each has its generic body, in which every step is the interpreter's
// generic operation on the objects given (the number beside each step is
// the source line its traceback entry carries), and its chain of the same
// operations on machine doubles, written once and run two ways: by its fast
// path (`<name>_fast`), which meets every event itself, and by its leaf
// call (`<name>_leaf`), which stops at the first.
#include "chain.h"

#include <bit>
#include <cstdint>
#include <optional>

namespace trig {

namespace {

// ---- machine arithmetic ----------------------------------------------------------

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

PyObject* newton(const Frame& f, PyObject* x, Ref theta, PyObject* steps);
Ref next_theta(const Frame& f, PyObject* theta, PyObject* residual);
Ref stepped(const Frame& f, PyObject* theta, PyObject* residual, PyObject* t2);

Ref boxed(Num n) { return Ref(n.is_int ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.d)); }

// (sign * pi) / 2 on the fast path. The negation stays a negation: folded
// into the divisor, it would lose the sign of a NaN pi.
double fast_half_pi(double pi, bool negative) { return (negative ? opaque(-pi) : pi) / 2; }

// The steps left, on the generic path from the estimate reached, over a
// range of their own, which for an exact int count nothing can observe.
bool generic_steps(const Frame& f, PyObject* x, Ref theta, long long left, Ref& handed)
{
    Ref count(PyLong_FromLongLong(left));
    Ref range = count ? Ref(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), count.get())) : Ref();
    Ref steps = range ? Ref(PyObject_GetIter(range.get())) : Ref();
    if (!theta || !steps)
        return f.fail_in(Fn::arctan, lines::arctan_step);
    handed = Ref(newton(f, x, std::move(theta), steps.get()));
    return static_cast<bool>(handed);
}

// Where a Newton step stands when the fast path's assumptions stop
// holding: before it, after its first tangent (`t1`), or after its second
// (`t2`, which is no float, with the residual of the first).
struct Midstep {
    double theta;
    Val* t1 = nullptr;
    Val* t2 = nullptr;
    double residual = 0.0;
};

// The generic path goes on from where the fast path stands, at the depth of
// the chain it stands in for: the rest of the step, then the steps left.
bool hand_off(const Frame& f, Num x, const Midstep& at, long long left, int depth, Ref& handed)
{
    const Nested nested(depth);
    Ref arg = boxed(x);
    Ref estimate(PyFloat_FromDouble(at.theta));
    if (!arg || !estimate)
        return f.fail_in(Fn::arctan, lines::arctan_step);
    Ref next;
    if (at.t2) {
        Ref residual(PyFloat_FromDouble(at.residual));
        next = residual ? stepped(f, estimate.get(), residual.get(), at.t2->held.get()) : Ref(f.fail_in(Fn::arctan, lines::arctan_step));
    } else if (at.t1) {
        Ref first = std::move(*at.t1).object();
        Ref residual = first ? sub(first, arg) : Ref();
        next = residual ? next_theta(f, estimate.get(), residual.get()) : Ref(f.fail_in(Fn::arctan, lines::arctan_step));
    } else {
        next = std::move(estimate);
    }
    return next && generic_steps(f, arg.get(), std::move(next), left, handed);
}

// theta - residual / (1 + t ** 2), the estimate after a Newton step. 1 +
// t ** 2 is at least 1, or NaN: never a zero divisor.
inline double next_estimate(double theta, double residual, double square) { return theta - residual / (1 + square); }

// One Newton step in machine doubles, as the generic step makes it where
// sqrt is math.sqrt: the second tangent of the step is then the first's
// value (nothing between the two calls can change a binding, and the same
// operations on the same value give the same bits). False, with theta as
// it was, where the step would raise or hand over.
inline bool plain_step(double pi, double v, double& theta)
{
    double t, square;
    if (!tan_rad_leaf(pi, theta, t) || !plain_square(t, square))
        return false;
    theta = next_estimate(theta, t - v, square);
    return true;
}

// arctan2 of (a, b) where it calls no arctan: x zero or NaN, or negative
// with a NaN y. +-pi/2 on the y-axis, else 0.0; false elsewhere.
bool off_arctan(double pi, double a, double b, double& out)
{
    if (!(b == 0 || !(b > 0 || b < 0) || (b < 0 && !(a >= 0 || a < 0))))
        return false;
    out = b == 0 && (a > 0 || a < 0) ? fast_half_pi(pi, a < 0) : 0.0;
    return true;
}

constexpr Site kStep{Fn::arctan, lines::arctan_step};

// ---- the chains -------------------------------------------------------------------

// arctan (lines 97 to 108), `depth` calls below the function of the call.
template <Way W>
bool arctan_of(W& way, Num x, long long iter, int depth, typename W::Value& out)
{
    const double v = x.value();
    if (v > 1 || v < -1) {
        const Site site{Fn::arctan, v > 1 ? lines::arctan_above : lines::arctan_below};
        // pi is read before the nested call.
        const double half_pi = fast_half_pi(way.pi(), v < -1);
        typename W::Value angle;
        if (!arctan_of(way, Num::real(1.0 / v), iter, depth + 1, angle))
            return way.failed(site);
        return way.difference(site, half_pi, angle, out);
    }
    double theta = 0.0;
    for (long long step = 0; step < iter; ++step) {
        const long long left = iter - step - 1;
        Step s = way.math_sqrt() && plain_step(way.pi(), v, theta) ? Step::on
                                                                   : way.newton_step(x, v, theta, left, depth, out);
        if constexpr (W::paced)
            if (s == Step::on && Pacer::due(step))
                s = way.turn(x, theta, left, depth, out);
        if (s != Step::on)
            return s == Step::handed;
    }
    out = W::real(theta);
    return true;
}

// arctan2 (lines 126 to 137).
template <Way W>
bool arctan2_of(W& way, Num y, Num x, typename W::Value& out)
{
    const double a = y.value(), b = x.value();
    if (double axis; off_arctan(way.pi(), a, b, axis)) {
        out = W::real(axis);
        return true;
    }
    const Site site{Fn::arctan2, b > 0 ? lines::arctan2_right : a >= 0 ? lines::arctan2_up_left
                                                                        : lines::arctan2_down_left};
    typename W::Value angle;
    if (!arctan_of(way, Num::real(a / b), kDefaultSteps, 1, angle))
        return way.failed(site);
    if (b > 0) {
        out = std::move(angle);
        return true;
    }
    return way.shifted_by_pi(site, angle, a >= 0, out);
}

}  // namespace

// ---- the fast path's way at the inverse chains' events --------------------------

namespace {

// A failed step: its entry, at line 108.
Step failed_step(const FastWay& way)
{
    static_cast<void>(way.failed(kStep));
    return Step::stopped;
}

// The steps handed to the generic path from where the fast path stands:
// their result, or a failure.
Step handed_over(const Frame& f, Num x, const Midstep& at, long long left, int depth, Val& out)
{
    Ref handed;
    if (!hand_off(f, x, at, left, depth, handed))
        return Step::stopped;
    out = Val::of(std::move(handed));
    return Step::handed;
}

}  // namespace

// A step that plain_step can't make.
Step FastWay::newton_step(Num x, double v, double& theta, long long left, int depth, Val& out)
{
    // A foreign sqrt, called in each tangent, may change anything: what the
    // fast path assumes is checked after each.
    const bool foreign = !env.math_sqrt;
    TangentParts parts;
    Val t1;
    if (!tan_rad_before_sqrt(*this, theta, parts) || !tan_rad_after_sqrt(*this, parts, depth + 1, t1))
        return failed_step(*this);
    if (!t1.machine || (foreign && !fast_env(f.recounted(), Fn::arctan, env)))
        return handed_over(f, x, {theta, &t1}, left, depth, out);
    const double residual = t1.d - v;
    // The generic step calls _tan_rad(theta) twice with the same theta: with
    // math.sqrt the second gives the first's value (see plain_step). A
    // foreign sqrt is called again; what _tan_rad computes before it is the
    // same while pi is.
    Val t2 = Val::real(t1.d);
    if (foreign && ((std::bit_cast<uint64_t>(env.pi) != std::bit_cast<uint64_t>(parts.pi) &&
                     !tan_rad_before_sqrt(*this, theta, parts)) ||
                    !tan_rad_after_sqrt(*this, parts, depth + 1, t2)))
        return failed_step(*this);
    if (!t2.machine)
        return handed_over(f, x, {theta, nullptr, &t2, residual}, left, depth, out);
    double square;
    if (!float_square(t2.d, square))
        return failed_step(*this);
    theta = next_estimate(theta, residual, square);
    if (foreign && !fast_env(f.recounted(), Fn::arctan, env))
        return handed_over(f, x, {theta}, left, depth, out);
    return Step::on;
}

// The turn of a loop that may run long, after which anything may have
// changed.
Step FastWay::turn(Num x, double theta, long long left, int depth, Val& out)
{
    if (!pacer.turn())
        return failed_step(*this);
    if (!fast_env(f.recounted(), Fn::arctan, env))
        return handed_over(f, x, {theta}, left, depth, out);
    return Step::on;
}

// (sign * pi) / 2 - arctan(1 / x): on the generic path where the nested
// arctan's steps were handed over.
bool FastWay::difference(Site site, double half_pi, Val& angle, Val& out) const
{
    if (angle.machine) {
        out = Val::real(half_pi - angle.d);
        return true;
    }
    Ref minuend(PyFloat_FromDouble(half_pi));
    Ref result = minuend ? sub(minuend, angle.held) : Ref();
    if (!result)
        return failed(site);
    out = Val::of(std::move(result));
    return true;
}

// arctan(y / x) +- pi, with pi as the fast path read it where nothing since
// can have changed it: the nested call made its steps on machine doubles
// with math.sqrt, which run no code but the module's own, or what the fast
// path assumes holds now. Otherwise, and where the nested call's steps were
// handed over (after which any code may have run), on the generic path, pi
// read anew.
bool FastWay::shifted_by_pi(Site site, Val& angle, bool up, Val& out)
{
    if (angle.machine && ((!angle.held && env.math_sqrt) || fast_env(f.recounted(), Fn::arctan2, env))) {
        out = Val::real(up ? angle.d + env.pi : angle.d - env.pi);
        return true;
    }
    Ref result = std::move(angle).object();
    Ref constants = result ? f.global(Global::constants) : Ref();
    Ref pi = constants ? attr(constants, names.pi) : Ref();
    result = pi ? (up ? add(result, pi) : sub(result, pi)) : Ref();
    if (!result)
        return failed(site);
    out = Val::of(std::move(result));
    return true;
}

// ---- the leaf calls ------------------------------------------------------------
//
// The tangent of each step is _tan_rad's own leaf (see plain_step).

bool arctan_leaf(double pi, PyObject* const* args, Py_ssize_t nargs, double& out)
{
    Num x;
    long long iter = kDefaultSteps;
    LeafWay way{pi};
    return as_num(args[0], x) && (nargs < 2 || as_steps(args[1], iter)) && iter < Pacer::kPasses &&
           arctan_of(way, x, iter, 0, out);
}

bool arctan2_leaf(double pi, PyObject* const* args, Py_ssize_t, double& out)
{
    Num y, x;
    LeafWay way{pi};
    return as_num(args[0], y) && as_num(args[1], x) && arctan2_of(way, y, x, out);
}

// ---- the machine loops over arrays ---------------------------------------------
//
// Each element as the leaf call of float(element) makes it, with steps
// that no turn interrupts: the array module serves signals and other
// threads between its runs of a loop.

bool machine_steps(PyObject* iter, long long& steps)
{
    steps = kDefaultSteps;
    return !iter || as_steps(iter, steps);
}

Py_ssize_t arctan_loop(const loops::Batch& batch)
{
    LeafWay way{batch.pi};
    return loops::each_element(batch, [&](double a, double, double& out) {
        return arctan_of(way, Num::real(a), batch.steps, 0, out);
    });
}

Py_ssize_t arctan2_loop(const loops::Batch& batch)
{
    LeafWay way{batch.pi};
    return loops::each_element(batch, [&](double a, double b, double& out) {
        return arctan2_of(way, Num::real(a), Num::real(b), out);
    });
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
    Ref arctan = f.global(Global::arctan);                      if (!arctan) return f.fail(line);
    Ref inverse = truediv(numbers.i1, x);                       if (!inverse) return f.fail(line);
    Ref angle = call(arctan, inverse, iter);                    if (!angle) return f.fail(line);
    Ref result = sub(minuend, angle);                           if (!result) return f.fail(line);
    return result.release();
}

}  // namespace

std::optional<PyObject*> arctan_fast(const Frame& f, PyObject* const* args)
{
    Env env;
    Num fast;
    long long count;
    if (!fast_env(f, Fn::arctan, env) || !as_num(args[0], fast) || !as_steps(args[1], count))
        return {};
    FastWay way{f, env};
    Val out;
    return arctan_of(way, fast, count, 0, out) ? std::move(out).object().release() : nullptr;
}

PyObject* arctan_body(const Frame& f, PyObject* const* args)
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

namespace {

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
    Ref tan_rad = f.global(Global::tan_rad);                    if (!tan_rad) return f.fail_in(Fn::arctan, lines::arctan_step);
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
        Ref tan_rad = f.global(Global::tan_rad);                if (!tan_rad) return f.fail_in(Fn::arctan, lines::arctan_step);
        Ref t1 = call(tan_rad, theta);                          if (!t1) return f.fail_in(Fn::arctan, lines::arctan_step);
        Ref residual = sub(t1, x);                              if (!residual) return f.fail_in(Fn::arctan, lines::arctan_step);
        theta = next_theta(f, theta.get(), residual.get());     if (!theta) return nullptr;
        if (Pacer::due(pass) && !pacer.turn()) return f.fail_in(Fn::arctan, lines::arctan_step);
    }
    if (PyErr_Occurred()) return f.fail_in(Fn::arctan, lines::arctan_steps);
    return theta.release();
}

// arctan(y / x) [+-] pi, with `arctan` looked up before the quotient is made.
PyObject* shifted_arctan(const Frame& f, PyObject* y, PyObject* x, int shift, int line)
{
    Ref arctan = f.global(Global::arctan);                      if (!arctan) return f.fail(line);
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

std::optional<PyObject*> arctan2_fast(const Frame& f, PyObject* const* args)
{
    Env env;
    Num fast_y, fast_x;
    if (!fast_env(f, Fn::arctan2, env) || !as_num(args[0], fast_y) || !as_num(args[1], fast_x))
        return {};
    FastWay way{f, env};
    Val out;
    return arctan2_of(way, fast_y, fast_x, out) ? std::move(out).object().release() : nullptr;
}

PyObject* arctan2_body(const Frame& f, PyObject* const* args)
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
