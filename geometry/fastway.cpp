// The fast path's way (FastWay, chain.h) at every event of the chains: a
// foreign sqrt called as the generic chain calls it, the interpreter's
// exceptions raised with the generic chain's traceback entries, a series
// that may not end and the Newton steps that can't be plain made the long
// way or handed over to the generic path, the operations on an object that
// foreign code gave, and the turns of the Newton loop.
#include "chains.h"
#include "degrees.h"
#include "inverse.h"
#include "operations.h"

#include <bit>
#include <cstdint>

namespace trig {

// ---- raising ---------------------------------------------------------------------

bool FastWay::failed(Site site) const
{
    assert(PyErr_Occurred());
    return f.fail_in(site.fn, site.line);
}

bool FastWay::zero_divisor(Site site) const
{
    PyErr_SetObject(PyExc_ZeroDivisionError, numbers.zero_division);
    return failed(site);
}

bool FastWay::unbound(Site site) const
{
    PyErr_SetObject(PyExc_UnboundLocalError, numbers.unbound_cosine);
    return failed(site);
}

// ---- the degree chains ----------------------------------------------------------

// Any sqrt but math.sqrt, and math.sqrt of a negative number for its own
// ValueError, is called as the generic path calls it, with a new float, as
// deep as the chain stands.
bool FastWay::foreign_sqrt(Site site, double v, Val& out) const
{
    // Held for its call: the call may rebind `algebra.sqrt` and free it.
    Ref sqrt = Ref::borrow(env.sqrt);
    Ref arg(PyFloat_FromDouble(v));
    if (!arg || !room_to_descend())
        return failed(site);
    Ref r;
    {
        const Nested nested(depth);
        r = call(sqrt, arg);
    }
    if (!r)
        return failed(site);
    out = Val::of(std::move(r));
    return true;
}

// Beyond the short series' bound the loop ends within a few thousand terms
// unless a term is infinite, and then it ends never: that run is handed to
// the generic loop, which can be interrupted.
bool FastWay::endless_series(double x, double& out) const
{
    Series s{x};
    if (passes<Counted, true>(x, s)) {
        out = s.result;
        return true;
    }
    Ref bx(PyFloat_FromDouble(x)), bterm(PyFloat_FromDouble(s.term)), bresult(PyFloat_FromDouble(s.result));
    Ref bi(PyLong_FromLongLong(s.i));
    if (!bx || !bterm || !bresult || !bi)
        return failed({Fn::sin, lines::sin_series_test});
    Ref r(series(f, bx.get(), std::move(bterm), std::move(bresult), std::move(bi)));
    out = r ? PyFloat_AsDouble(r.get()) : 0.0;
    return r && !PyErr_Occurred();
}

// Line 61: -1 * root.
bool FastWay::minus_one_times(Site site, Val& root) const
{
    if (root.machine) {
        root = Val::real(negative(root.d));
        return true;
    }
    Ref cosine = mul(numbers.im1, root.held);
    if (!cosine)
        return failed(site);
    root = Val::of(std::move(cosine));
    return true;
}

// sine / cosine, from a sine that is a double.
bool FastWay::quotient(Site site, double sine, Val& cosine, Val& out) const
{
    if (cosine.machine) {
        if (cosine.d == 0.0)
            return zero_divisor(site);
        out = Val::real(sine / cosine.d);
        return true;
    }
    Ref numerator(PyFloat_FromDouble(sine));
    Ref r = numerator ? truediv(numerator, cosine.held) : Ref();
    if (!r)
        return failed(site);
    out = Val::of(std::move(r));
    return true;
}

// ---- the inverse chains ---------------------------------------------------------

namespace {

Ref boxed(Num n) { return Ref(n.is_int ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.d)); }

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

// A failed step: its entry, at line 108.
Step failed_step(const FastWay& way)
{
    static_cast<void>(way.failed(kStep));
    return Step::stopped;
}

// The steps handed to the generic path from where the fast path stands:
// their result, or a failure.
Step handed_over(const FastWay& way, Num x, const Midstep& at, long long left, Val& out)
{
    Ref handed;
    if (!hand_off(way.f, x, at, left, way.depth, handed))
        return Step::stopped;
    out = Val::of(std::move(handed));
    return Step::handed;
}

}  // namespace

// A step that plain_step can't make: the generic step's own operations,
// _tan_rad(theta) twice (a call of the module function, one deeper).
Step FastWay::newton_step(Num x, double v, double& theta, long long left, Val& out)
{
    // A foreign sqrt, called in each tangent, may change anything: what the
    // fast path assumes is checked after each.
    const bool foreign = !env.math_sqrt;
    TangentParts parts;
    Val t1;
    {
        const auto in_tan_rad = nested();
        if (!tan_rad_before_sqrt(*this, theta, parts) || !tan_rad_after_sqrt(*this, parts, t1))
            return failed_step(*this);
    }
    if (!t1.machine || (foreign && !fast_env(f.recounted(), Fn::arctan, env)))
        return handed_over(*this, x, {theta, &t1}, left, out);
    const double residual = t1.d - v;
    // The generic step calls _tan_rad(theta) twice with the same theta: with
    // math.sqrt the second gives the first's value (see plain_step). A
    // foreign sqrt is called again; what _tan_rad computes before it is the
    // same while pi is.
    Val t2 = Val::real(t1.d);
    if (foreign) {
        const auto in_tan_rad = nested();
        if ((std::bit_cast<uint64_t>(env.pi) != std::bit_cast<uint64_t>(parts.pi) &&
             !tan_rad_before_sqrt(*this, theta, parts)) ||
            !tan_rad_after_sqrt(*this, parts, t2))
            return failed_step(*this);
    }
    if (!t2.machine)
        return handed_over(*this, x, {theta, nullptr, &t2, residual}, left, out);
    double square;
    if (!float_square(t2.d, square))
        return failed_step(*this);
    theta = next_estimate(theta, residual, square);
    if (foreign && !fast_env(f.recounted(), Fn::arctan, env))
        return handed_over(*this, x, {theta}, left, out);
    return Step::on;
}

// The turn of a loop that may run long, after which anything may have
// changed.
Step FastWay::turn(Num x, double theta, long long left, Val& out)
{
    if (!pacer.turn())
        return failed_step(*this);
    if (!fast_env(f.recounted(), Fn::arctan, env))
        return handed_over(*this, x, {theta}, left, out);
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

}  // namespace trig
