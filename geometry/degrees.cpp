// The degree functions: sin, cosin and tan of an angle in degrees, and
// _tan_rad of an angle in radians. Each has its generic body, in which
// every step is the interpreter's generic operation on the objects given
// (the number beside each step is the source line that its traceback entry
// carries), and its chain of the same operations on machine doubles,
// written once and run two ways: by its fast path (`<name>_fast`), which
// meets every event itself, and by its leaf call (`<name>_leaf`), which
// stops at the first.
#include "chain.h"

#include <array>
#include <cmath>
#include <optional>

namespace trig {

// ---- machine arithmetic ----------------------------------------------------------
//
// Each chain below repeats the generic operations on exact floats and
// small exact ints with the very IEEE operations that float's methods
// perform, in the same order, so it gives the same bits, the sign of zero,
// infinities and NaN included. Where an operation would raise, the generic
// operation is made on the same values for the interpreter's own exception.

namespace {

// angle % 360: float's remainder takes the divisor's sign, and a zero
// remainder is +0.0; an int's is floored.
Num mod360(Num a)
{
    if (a.is_int) {
        const long long r = a.i % 360;
        return Num::integer(r < 0 ? r + 360 : r);
    }
    // Within (-360, 360) fmod gives the angle itself: spare the call. So
    // for NaN, whose fmod is a NaN too: which NaN never shows, since sin's
    // series ends at once on it and cosin's branches both refuse it.
    double r = a.d;
    if (std::fabs(r) >= 360.0) [[unlikely]]
        r = std::fmod(r, 360.0);
    if (r)
        r = r < 0 ? r + 360.0 : r;
    else
        r = 0.0;
    return Num::real(r);
}

// Lines 20 to 27 on an int or a float: the constants meet the angle in its
// own type, and for a float they convert to doubles exactly.
template <class T>
T fold(T angle)
{
    if (angle >= 180)
        angle -= 360;
    if (angle > 90)
        angle = 180 - angle;
    else if (angle < -90)
        angle = -180 - angle;
    return angle;
}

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

PyObject* series(const Frame& f, PyObject* x, Ref term, Ref result, Ref i);

// From x on, the series sees only x, its own ints and floats: where x is
// an exact float (an angle of any type times a float pi gives one), each of
// its steps is float's or int's own operation, which runs no code and, for
// |x| <= 2, raises nothing and ends before a turn falls due. It is then
// the short series on machine doubles, made by the same operations in the
// same order. Nothing in a build with TRIG_GENERIC_ONLY.
std::optional<double> machine_series(PyObject* x);

// The denominators (2i)(2i+1) of the series, as float division converts
// the exact int: the products are far below 2**53, so exactly.
constexpr int kTerms = 24;
constexpr auto kDenominators = [] {
    std::array<double, kTerms> d{};
    for (long long i = 1; i < kTerms; ++i)
        d[i] = static_cast<double>((2 * i) * (2 * i + 1));
    return d;
}();

// Whether no term of the series can reach the end of the table for |x| up
// to `bound`: term i is x**(2i+1)/(2i+1)! with a relative error of a few
// units in the last place, so once that bound is under the tolerance the
// loop has ended.
constexpr bool ends_within_table(double bound)
{
    double term = bound;
    for (int i = 1; i < kTerms - 1; ++i)
        term *= bound * bound / kDenominators[i];
    return term < kTolerance / 2;
}

// The series after `i` passes: its term and its sum.
struct Series {
    double term;
    double result = 0.0;
    long long i = 0;
};

// Where a pass finds its denominator: in the table, for a series proven to
// end within it, or made as float division converts the exact int.
struct Tabled {
    static double denominator(long long i) { return kDenominators[i]; }
};
struct Counted {
    static double denominator(long long i) { return static_cast<double>((2 * i) * (2 * i + 1)); }
};

// Lines 37 to 40 with doubles, from the state `s`: -x*x is the same
// product at every pass and is made once. With `watched`, the loop stops,
// false, at a term that is infinite, from which it would never end.
template <class Denominators, bool watched>
inline bool passes(double x, Series& s)
{
    const double minus_square = -x * x;
    while (std::fabs(s.term) > kTolerance) {
        if constexpr (watched)
            if (std::isinf(s.term))
                return false;
        s.result += s.term;
        s.i += 1;
        s.term *= minus_square / Denominators::denominator(s.i);
    }
    return true;
}

// The series for |x| <= 2, which every pi near the true one gives, and for
// NaN, whose first term ends the loop: no term can overflow (each is at
// most e**2) and the loop ends within the table, so it needs neither test.
// False for any other x.
inline bool short_series(double x, double& out)
{
    constexpr double kBound = 2.0;
    static_assert(ends_within_table(kBound));
    if (std::fabs(x) > kBound)
        return false;
    Series s{x};
    passes<Tabled, false>(x, s);
    out = s.result;
    return true;
}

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

// Lines 20 to 30 on the angle reduced by 360: x in radians, folded into
// [-90, 90] degrees first.
double radians_of(double pi, Num reduced)
{
    return reduced.is_int ? static_cast<double>(fold(reduced.i)) * pi / 180.0 : fold(reduced.d) * pi / 180.0;
}

// Where cosin's angle lies: the plain root in [0, 90) and [270, 360] (line
// 59), the negated one in [90, 180) and [180, 270) (line 61). False for NaN,
// where neither branch binds a result.
bool branch(Num reduced, bool& plain, int& line)
{
    const double a = reduced.value();
    plain = (a >= 0 && a < 90) || (a >= 270 && a <= 360);
    line = plain ? lines::cosin_plain : lines::cosin_negated;
    return plain || (a >= 90 && a < 180) || (a >= 180 && a < 270);
}

constexpr Site kCosinResult{Fn::cosin, lines::cosin_result};
constexpr Site kTanQuotient{Fn::tan, lines::tan_quotient};
constexpr Site kTanRadQuotient{Fn::tan_rad, lines::tan_rad_quotient};

// ---- the chains -------------------------------------------------------------------

// sin (lines 20 to 40) of the angle reduced by 360.
template <Way W>
bool sine_of(W& way, Num reduced, double& out)
{
    const double x = radians_of(way.pi(), reduced);
    return short_series(x, out) || way.endless_series(x, out);
}

// sqrt(v) for cosin's statement at `site`, `depth` calls below the function
// of the call: math.sqrt's root is computed here.
template <Way W>
bool cosine_root(W& way, Site site, double v, int depth, typename W::Value& out)
{
    if (!way.math_sqrt())
        return way.foreign_sqrt(site, v, depth, out);
    if (v < 0)
        return way.negative_root(site, v, depth, out);
    out = W::real(std::sqrt(v));
    return true;
}

// cosin (lines 58 to 62) of the angle reduced by 360, with sqrt `depth`
// calls below the function of the call. The generic path evaluates
// sin(angle) twice. Nothing runs between the two that could change a
// binding, and the same operations on the same value give the same bits:
// both give this value.
template <Way W>
bool cosine_of(W& way, Num reduced, int depth, typename W::Value& out)
{
    bool plain;
    int line;
    if (!branch(reduced, plain, line))
        return way.unbound(kCosinResult);
    const Site site{Fn::cosin, line};
    // sin(angle) reduces the reduced angle once more.
    double s;
    if (!sine_of(way, mod360(reduced), s))
        return way.failed(site);
    return cosine_root(way, site, 1 - s * s, depth, out) && (plain || way.minus_one_times(site, out));
}

// What tan and _tan_rad (the statement at `site`) make of an angle before
// cosin calls sqrt: the sine, and cosin's branch. cosin evaluates
// sin(angle % 360), which for every angle that reaches its sqrt is
// sin(angle) to the bit, and its two calls give the same (see cosine_of),
// so the caller's sine serves cosin too.
template <Way W>
bool sine_and_branch(W& way, Site site, Num angle, TangentParts& parts)
{
    const Num reduced = mod360(angle);
    if (!sine_of(way, reduced, parts.sine) || !(branch(reduced, parts.plain, parts.line) || way.unbound(kCosinResult)))
        return way.failed(site);
    return true;
}

// sin / cosin from those parts, cosin `depth` calls below the function of
// the call.
template <Way W>
bool tangent_from_parts(W& way, Site site, const TangentParts& parts, int depth, typename W::Value& out)
{
    const Site root_site{Fn::cosin, parts.line};
    typename W::Value cosine;
    if (!cosine_root(way, root_site, 1 - parts.sine * parts.sine, depth, cosine) ||
        !(parts.plain || way.minus_one_times(root_site, cosine)))
        return way.failed(site);
    return way.quotient(site, parts.sine, cosine, out);
}

// tan (line 76) of an angle.
template <Way W>
bool tangent_of(W& way, Num angle, typename W::Value& out)
{
    TangentParts parts;
    return sine_and_branch(way, kTanQuotient, angle, parts) && tangent_from_parts(way, kTanQuotient, parts, 1, out);
}

// _tan_rad (line 82) up to cosin's sqrt: the angle in degrees, its sine
// and cosin's branch, with the pi they used.
template <Way W>
bool tan_rad_before_sqrt(W& way, double rad, TangentParts& parts)
{
    const double pi = way.pi();
    if (pi == 0.0)
        return way.zero_divisor(kTanRadQuotient);
    if (!sine_and_branch(way, kTanRadQuotient, Num::real(rad * 180.0 / pi), parts))
        return false;
    parts.pi = pi;
    return true;
}

// The rest of _tan_rad, with cosin `depth` + 1 calls below the function of
// the call.
template <Way W>
bool tan_rad_after_sqrt(W& way, const TangentParts& parts, int depth, typename W::Value& out)
{
    return tangent_from_parts(way, kTanRadQuotient, parts, depth + 1, out);
}

template <Way W>
bool tan_rad_of(W& way, double rad, int depth, typename W::Value& out)
{
    TangentParts parts;
    return tan_rad_before_sqrt(way, rad, parts) && tan_rad_after_sqrt(way, parts, depth, out);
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

// ---- the fast path's way at the degree chains' events --------------------------

// Any sqrt but math.sqrt, and math.sqrt of a negative number for its own
// ValueError, is called as the generic path calls it, with a new float.
bool FastWay::foreign_sqrt(Site site, double v, int depth, Val& out) const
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

bool tan_rad_before_sqrt(FastWay& way, double rad, TangentParts& parts) { return tan_rad_before_sqrt<FastWay>(way, rad, parts); }

bool tan_rad_after_sqrt(FastWay& way, const TangentParts& parts, int depth, Val& out)
{
    return tan_rad_after_sqrt<FastWay>(way, parts, depth, out);
}

[[gnu::flatten]] bool tan_rad_leaf(double pi, double rad, double& out)
{
    LeafWay way{pi};
    return tan_rad_of(way, rad, 0, out);
}

// ---- the leaf calls ------------------------------------------------------------
//
// Each made in one piece (flatten), with no call between the steps of its
// chain: a leaf call is the module's shortest, a few hundred instructions,
// and a call's own cost would be a fair share of them.

[[gnu::flatten]] bool sin_leaf(double pi, PyObject* const* args, Py_ssize_t, double& out)
{
    Num angle;
    LeafWay way{pi};
    return leaf_angle(args[0], angle) && sine_of(way, mod360(angle), out);
}

[[gnu::flatten]] bool cosin_leaf(double pi, PyObject* const* args, Py_ssize_t, double& out)
{
    Num angle;
    LeafWay way{pi};
    return leaf_angle(args[0], angle) && cosine_of(way, mod360(angle), 0, out);
}

[[gnu::flatten]] bool tan_leaf(double pi, PyObject* const* args, Py_ssize_t, double& out)
{
    Num angle;
    LeafWay way{pi};
    return as_num(args[0], angle) && tangent_of(way, angle, out);
}

bool tan_rad_leaf(double pi, PyObject* const* args, Py_ssize_t, double& out)
{
    return PyFloat_CheckExact(args[0]) && tan_rad_leaf(pi, PyFloat_AS_DOUBLE(args[0]), out);
}

// ---- the machine loops over arrays ---------------------------------------------
//
// Each element as the leaf call of float(element) makes it.

Py_ssize_t sin_loop(const loops::Batch& batch)
{
    LeafWay way{batch.pi};
    return loops::each_element(batch, [&](double a, double, double& out) {
        return sine_of(way, mod360(Num::real(a)), out);
    });
}

Py_ssize_t cosin_loop(const loops::Batch& batch)
{
    LeafWay way{batch.pi};
    return loops::each_element(batch, [&](double a, double, double& out) {
        return cosine_of(way, mod360(Num::real(a)), 0, out);
    });
}

Py_ssize_t tan_loop(const loops::Batch& batch)
{
    LeafWay way{batch.pi};
    return loops::each_element(batch, [&](double a, double, double& out) {
        return tangent_of(way, Num::real(a), out);
    });
}

Py_ssize_t tan_rad_loop(const loops::Batch& batch)
{
    LeafWay way{batch.pi};
    return loops::each_element(batch, [&](double a, double, double& out) { return tan_rad_of(way, a, 0, out); });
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

std::optional<PyObject*> sin_fast(const Frame& f, PyObject* const* args)
{
    Env env;
    Num fast;
    const int n = fast_angle(f, args[0], Fn::sin, lines::sin_reduce, env, fast);
    if (!n)
        return {};
    double out;
    FastWay way{f, env};
    return n > 0 && sine_of(way, mod360(fast), out) ? PyFloat_FromDouble(out) : nullptr;
}

PyObject* sin_body(const Frame& f, PyObject* const* args)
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

namespace {

// The Maclaurin series from the given state on, each term made from the
// one before: term_i = term_(i-1) * -x*x / ((2i)(2i+1)), with the
// denominator an exact int until the division.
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

// sqrt(1 - sin(angle) * sin(angle)), the magnitude of the cosine; the sign
// of the sine drops out in the square.
Ref cosine_magnitude(const Frame& f, PyObject* angle, int line)
{
    Ref algebra = f.global(Global::algebra);                    if (!algebra) return f.fail(line);
    Ref sqrt = attr(algebra, names.sqrt);                       if (!sqrt) return f.fail(line);
    Ref sin = f.global(Global::sin);                            if (!sin) return f.fail(line);
    Ref s1 = call(sin, angle);                                  if (!s1) return f.fail(line);
    sin = f.global(Global::sin);                                if (!sin) return f.fail(line);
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

std::optional<PyObject*> cosin_fast(const Frame& f, PyObject* const* args)
{
    Env env;
    Num fast;
    const int n = fast_angle(f, args[0], Fn::cosin, lines::cosin_reduce, env, fast);
    if (!n)
        return {};
    Val out;
    FastWay way{f, env};
    return n > 0 && cosine_of(way, mod360(fast), 0, out) ? std::move(out).object().release() : nullptr;
}

PyObject* cosin_body(const Frame& f, PyObject* const* args)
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

std::optional<PyObject*> tan_fast(const Frame& f, PyObject* const* args)
{
    Env env;
    Num fast;
    if (!fast_env(f, Fn::tan, env) || !as_num(args[0], fast))
        return {};
    Val tangent;
    FastWay way{f, env};
    return tangent_of(way, fast, tangent) ? std::move(tangent).object().release() : nullptr;
}

PyObject* tan_body(const Frame& f, PyObject* const* args)
{
    PyObject* angle = args[0];
    if (!room_to_descend()) return nullptr;
    Ref sin = f.global(Global::sin);                            if (!sin) return f.fail(lines::tan_quotient);
    Ref sine = call(sin, angle);                                if (!sine) return f.fail(lines::tan_quotient);
    Ref cosin = f.global(Global::cosin);                        if (!cosin) return f.fail(lines::tan_quotient);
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

}  // namespace

namespace {

// _tan_rad of a double on the fast path; nullopt where it can't run.
std::optional<PyObject*> tan_rad_fast_of(const Frame& f, double rad)
{
    Env env;
    if (!fast_env(f, Fn::tan_rad, env))
        return {};
    Val out;
    FastWay way{f, env};
    return tan_rad_of(way, rad, 0, out) ? std::move(out).object().release() : nullptr;
}

}  // namespace

// An exact float, which converts with no code run.
std::optional<PyObject*> tan_rad_fast(const Frame& f, PyObject* const* args)
{
    if (!PyFloat_CheckExact(args[0]))
        return {};
    return tan_rad_fast_of(f, PyFloat_AS_DOUBLE(args[0]));
}

PyObject* tan_rad_body(const Frame& f, PyObject* const* args)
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
    Ref sin = f.global(Global::sin);                            if (!sin) return f.fail(lines::tan_rad_quotient);
    const double rad_180 = rad * 180.0;
    Ref degrees = radians_to_degrees(f, rad_180);               if (!degrees) return f.fail(lines::tan_rad_quotient);
    Ref sine = call(sin, degrees);                              if (!sine) return f.fail(lines::tan_rad_quotient);
    Ref cosin = f.global(Global::cosin);                        if (!cosin) return f.fail(lines::tan_rad_quotient);
    degrees = radians_to_degrees(f, rad_180);                   if (!degrees) return f.fail(lines::tan_rad_quotient);
    Ref cosine = call(cosin, degrees);                          if (!cosine) return f.fail(lines::tan_rad_quotient);
    Ref tangent = truediv(sine, cosine);                        if (!tangent) return f.fail(lines::tan_rad_quotient);
    return tangent.release();
}

}  // namespace trig
