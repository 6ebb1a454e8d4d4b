// The chains of machine arithmetic, each written once as a template on its
// way (chain.h): sin's reduction and series, cosin's root and sign, the
// tangents, arctan's Newton steps and arctan2's quadrants, as the generic
// operations make them on exact floats and small exact ints, and the element
// of an array that each function makes of a double. The scalar module runs
// them as its leaf calls (LeafWay) and fast paths (FastWay), the array
// module as its loops (LoopWay). Header only.
#pragma once

#include "chain.h"

#include <array>
#include <cmath>

namespace trig {

// Of internal linkage in each source that includes it, as the chains of a
// source's own: each is compiled for the way and the calls of that source,
// and an array module built for another instruction set shares none of
// them with the scalar module.
namespace {

// ---- machine arithmetic ----------------------------------------------------------
//
// Each chain below repeats the generic operations on exact floats and
// small exact ints with the very IEEE operations that float's methods
// perform, in the same order, so it gives the same bits, the sign of zero,
// infinities and NaN included. Where an operation would raise, the way
// decides.

// angle % 360: float's remainder takes the divisor's sign, and a zero
// remainder is +0.0; an int's is floored.
inline Num mod360(Num a)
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

// Lines 20 to 27 on an int, a float or a vector of them (lanes.h): the
// constants meet the angle in its own type, and for a float they convert
// to doubles exactly.
template <class T>
T fold(T angle)
{
    angle = angle >= 180 ? angle - 360 : angle;
    return angle > 90 ? 180 - angle : angle < -90 ? -180 - angle : angle;
}

// The denominators (2i)(2i+1) of the series, as float division converts
// the exact int: the products are far below 2**53, so exactly.
inline constexpr int kTerms = 24;
inline constexpr auto kDenominators = [] {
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

// Lines 20 to 30 on the angle reduced by 360: x in radians, folded into
// [-90, 90] degrees first.
inline double radians_of(double pi, Num reduced)
{
    return reduced.is_int ? static_cast<double>(fold(reduced.i)) * pi / 180.0 : fold(reduced.d) * pi / 180.0;
}

// Where cosin's angle lies: the plain root in [0, 90) and [270, 360] (line
// 59), the negated one in [90, 180) and [180, 270) (line 61). False for NaN,
// where neither branch binds a result.
inline bool branch(Num reduced, bool& plain, int& line)
{
    const double a = reduced.value();
    plain = (a >= 0 && a < 90) || (a >= 270 && a <= 360);
    line = plain ? lines::cosin_plain : lines::cosin_negated;
    return plain || (a >= 90 && a < 180) || (a >= 180 && a < 270);
}

inline constexpr Site kCosinResult{Fn::cosin, lines::cosin_result};
inline constexpr Site kTanQuotient{Fn::tan, lines::tan_quotient};
inline constexpr Site kTanRadQuotient{Fn::tan_rad, lines::tan_rad_quotient};
inline constexpr Site kStep{Fn::arctan, lines::arctan_step};

// ---- the degree chains ------------------------------------------------------------

// sin (lines 20 to 40) of the angle reduced by 360.
template <Way W>
bool sine_of(W& way, Num reduced, double& out)
{
    const double x = radians_of(way.pi(), reduced);
    return short_series(x, out) || way.endless_series(x, out);
}

// sqrt(v) for cosin's statement at `site`: math.sqrt's root is computed
// here.
template <Way W>
bool cosine_root(W& way, Site site, double v, typename W::Value& out)
{
    if (!way.math_sqrt())
        return way.foreign_sqrt(site, v, out);
    if (v < 0)
        return way.negative_root(site, v, out);
    out = W::real(std::sqrt(v));
    return true;
}

// cosin (lines 58 to 62) of the angle reduced by 360. The generic path
// evaluates sin(angle) twice. Nothing runs between the two that could
// change a binding, and the same operations on the same value give the same
// bits: both give this value.
template <Way W>
bool cosine_of(W& way, Num reduced, typename W::Value& out)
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
    return cosine_root(way, site, 1 - s * s, out) && (plain || way.minus_one_times(site, out));
}

// What tan and _tan_rad make of an angle before cosin calls sqrt: the
// sine, and cosin's branch with its line; and, for arctan's Newton steps,
// which call _tan_rad twice on one value, the pi that it was made with.
struct TangentParts {
    double sine;
    double pi;
    bool plain;
    int line;
};

// The parts of the angle of the statement at `site`. cosin evaluates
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

// sin / cosin from those parts, cosin called by the statement at `site`.
template <Way W>
bool tangent_from_parts(W& way, Site site, const TangentParts& parts, typename W::Value& out)
{
    const Site root_site{Fn::cosin, parts.line};
    typename W::Value cosine;
    {
        [[maybe_unused]] const auto in_cosin = way.nested();
        if (!cosine_root(way, root_site, 1 - parts.sine * parts.sine, cosine) ||
            !(parts.plain || way.minus_one_times(root_site, cosine)))
            return way.failed(site);
    }
    return way.quotient(site, parts.sine, cosine, out);
}

// tan (line 76) of an angle.
template <Way W>
bool tangent_of(W& way, Num angle, typename W::Value& out)
{
    TangentParts parts;
    return sine_and_branch(way, kTanQuotient, angle, parts) && tangent_from_parts(way, kTanQuotient, parts, out);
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

// The rest of _tan_rad, from cosin's sqrt on.
template <Way W>
bool tan_rad_after_sqrt(W& way, const TangentParts& parts, typename W::Value& out)
{
    return tangent_from_parts(way, kTanRadQuotient, parts, out);
}

template <Way W>
bool tan_rad_of(W& way, double rad, typename W::Value& out)
{
    TangentParts parts;
    return tan_rad_before_sqrt(way, rad, parts) && tan_rad_after_sqrt(way, parts, out);
}

// ---- the inverse chains -----------------------------------------------------------

// (sign * pi) / 2 on the fast path. The negation stays a negation: folded
// into the divisor, it would lose the sign of a NaN pi.
inline double fast_half_pi(double pi, bool negative) { return (negative ? opaque(-pi) : pi) / 2; }

// theta - residual / (1 + t ** 2), the estimate after a Newton step, of a
// double or of lanes of them. 1 + t ** 2 is at least 1, or NaN: never a
// zero divisor.
template <class V>
V next_estimate(V theta, V residual, V square)
{
    return theta - residual / (1.0 + square);
}

// _tan_rad of a double on a way that stops at every event, made in one
// piece, for the Newton steps: out of line, so that the loop that calls it
// stays small.
[[gnu::noinline, gnu::flatten]] bool stopping_tan_rad(double pi, double rad, double& out)
{
    LeafWay tangent{pi};
    return tan_rad_of(tangent, rad, out);
}

// One Newton step in machine doubles, as the generic step makes it where
// sqrt is math.sqrt: the second tangent of the step is then the first's
// value (nothing between the two calls can change a binding, and the same
// operations on the same value give the same bits). False, with theta as
// it was, where the step would raise or hand over.
inline bool plain_step(double pi, double v, double& theta)
{
    double t, square;
    if (!stopping_tan_rad(pi, theta, t) || !plain_square(t, square))
        return false;
    theta = next_estimate(theta, t - v, square);
    return true;
}

// arctan2 of (a, b) where it calls no arctan: x zero or NaN, or negative
// with a NaN y. +-pi/2 on the y-axis, else 0.0; false elsewhere.
inline bool off_arctan(double pi, double a, double b, double& out)
{
    if (!(b == 0 || !(b > 0 || b < 0) || (b < 0 && !(a >= 0 || a < 0))))
        return false;
    out = b == 0 && (a > 0 || a < 0) ? fast_half_pi(pi, a < 0) : 0.0;
    return true;
}

// arctan's Newton steps (lines 102 to 108), from theta = 0.0.
template <Way W>
bool newton_of(W& way, Num x, long long iter, typename W::Value& out)
{
    const double v = x.value();
    double theta = 0.0;
    for (long long step = 0; step < iter; ++step) {
        const long long left = iter - step - 1;
        Step s = way.math_sqrt() && plain_step(way.pi(), v, theta) ? Step::on : way.newton_step(x, v, theta, left, out);
        if (s == Step::on)
            s = way.after_step(step, x, theta, left, out);
        if (s != Step::on)
            return s == Step::handed;
    }
    out = W::real(theta);
    return true;
}

// arctan (lines 97 to 108). Its nested call for an x beyond +-1 reduces no
// further, and makes its steps at once: 1 / x lies within (-1, 1) for every
// such x.
template <Way W>
bool arctan_of(W& way, Num x, long long iter, typename W::Value& out)
{
    const double v = x.value();
    if (!(v > 1 || v < -1))
        return newton_of(way, x, iter, out);
    const Site site{Fn::arctan, v > 1 ? lines::arctan_above : lines::arctan_below};
    // pi is read before the nested call.
    const double half_pi = fast_half_pi(way.pi(), v < -1);
    typename W::Value angle;
    {
        [[maybe_unused]] const auto in_arctan = way.nested();
        if (!newton_of(way, Num::real(1.0 / v), iter, angle))
            return way.failed(site);
    }
    return way.difference(site, half_pi, angle, out);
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
    {
        [[maybe_unused]] const auto in_arctan = way.nested();
        if (!arctan_of(way, Num::real(a / b), kDefaultSteps, angle))
            return way.failed(site);
    }
    if (b > 0) {
        out = std::move(angle);
        return true;
    }
    return way.shifted_by_pi(site, angle, a >= 0, out);
}

// ---- the elements of arrays -------------------------------------------------------

// What each function makes of an element of an array, a double `a` (and
// arctan2's `b`), as its leaf call of float(element) makes it; arctan with
// `steps` steps. False where the way stops.
template <Fn F>
struct Element;

template <>
struct Element<Fn::sin> {
    template <Way W>
    static bool of(W& way, double a, double, long long, double& out)
    {
        return sine_of(way, mod360(Num::real(a)), out);
    }
};

template <>
struct Element<Fn::cosin> {
    template <Way W>
    static bool of(W& way, double a, double, long long, double& out)
    {
        return cosine_of(way, mod360(Num::real(a)), out);
    }
};

template <>
struct Element<Fn::tan> {
    template <Way W>
    static bool of(W& way, double a, double, long long, double& out)
    {
        return tangent_of(way, Num::real(a), out);
    }
};

template <>
struct Element<Fn::tan_rad> {
    template <Way W>
    static bool of(W& way, double a, double, long long, double& out)
    {
        return tan_rad_of(way, a, out);
    }
};

template <>
struct Element<Fn::arctan> {
    template <Way W>
    static bool of(W& way, double a, double, long long steps, double& out)
    {
        return arctan_of(way, Num::real(a), steps, out);
    }
};

template <>
struct Element<Fn::arctan2> {
    template <Way W>
    static bool of(W& way, double a, double b, long long, double& out)
    {
        return arctan2_of(way, Num::real(a), Num::real(b), out);
    }
};

}  // namespace
}  // namespace trig
