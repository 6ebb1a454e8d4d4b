// Machine arithmetic: the IEEE operations on doubles that stand in for the
// interpreter's generic operations on exact floats and small exact ints,
// the value a chain carries (a double, or the object foreign code gave),
// and the rules that every build of them keeps. Each chain repeats the
// generic operations with the very operations that float's methods
// perform, in the same order, so it gives the same bits, the sign of zero,
// infinities and NaN included.
#pragma once

// The same bits as the interpreter's float operations need each operation
// rounded on its own, as written. A build that lets the compiler assume no
// NaN or infinity, or reassociate, would give other results, and one that
// takes the C library's pow to leave errno alone would miss its range
// errors: refuse them.
#if defined(__FAST_MATH__) || defined(__NO_MATH_ERRNO__) || defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "geometry.trigonometry must be built without -ffast-math and its parts: its results are the interpreter's IEEE operations"
#endif
// Nor may a multiply and an add fuse into one rounding (GCC's default for
// aarch64 and clang's everywhere): the interpreter computes them apart.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "ref.h"  // first: the interpreter's headers before any system header

#include "glibc.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

TRIG_FIRST_VERSION_OF(pow);

namespace trig {

// The magnitude at which sin's series stops: the first term no larger
// ends the loop, and is not added.
constexpr double kTolerance = 1e-15;

// An argument on which the generic operations are machine arithmetic: an
// exact float, or an exact int or bool of magnitude at most 2**53, which
// every operation converts to a double exactly.
struct Num {
    bool is_int;
    long long i;
    double d;

    static Num real(double v) { return {false, 0, v}; }
    static Num integer(long long v) { return {true, v, 0.0}; }
    double value() const { return is_int ? static_cast<double>(i) : d; }
};

// Reads `o` as a Num; false when it is no exact float or small exact int.
// Inline: every fast call reads its arguments so.
inline bool as_num(PyObject* o, Num& n)
{
    if (PyFloat_CheckExact(o)) {
        n = Num::real(PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (!PyLong_CheckExact(o) && !PyBool_Check(o))
        return false;
    constexpr long long kExact = 1LL << 53;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || v > kExact || v < -kExact)
        return false;
    n = Num::integer(v);
    return true;
}

// Keeps the compiler from folding what it can see of a value (pow(t, 2.0)
// into t * t, -1.0 * r into -r, (-pi) / 2 into pi / -2, which differ in the
// last bit or the sign of a NaN), so that the machine does the operation
// the interpreter does.
inline double opaque(double v)
{
    asm("" : "+x"(v));
    return v;
}

// cosin's -1 * root as float multiplication makes it: a negation would
// give a NaN root the other sign.
inline double negative(double root) { return opaque(-1.0) * root; }

// The arithmetic of one lane, a double, as the chains' arithmetic takes it
// where it is written for lanes too (lanes.h gives vectors of doubles the
// same members): its masks are bools.
struct OneLane {
    using V = double;
    using M = bool;
    using Bits = uint64_t;
    static V splat(double d) { return d; }
    static bool any(M m) { return m; }
    static M no(M m) { return !m; }
    static V abs(V v) { return std::fabs(v); }
    static Bits bits(V v) { return std::bit_cast<Bits>(v); }
    static V from_bits(Bits b) { return std::bit_cast<V>(b); }
    static M nonzero(Bits b) { return b != 0; }
};

// pow(t, 2.0) and t * t: the C library's pow of a square is within its
// error bound of the exact square, and t * t is the double nearest it. So
// where the exact square lies nearer p = t * t than 1 - (that bound) units
// in the last place of p, pow gives p: its neighbours lie farther from the
// exact square than the bound allows, one unit on each side, unless p is a
// power of two, whose lower neighbour is half a unit away. The bound: the
// pow of glibc 2.28 and later, and of musl 1.2 and later, which is the same
// code (from Arm's optimized-routines), documents a worst-case error of
// 0.54 ulp over all its arguments; glibc 2.17 to 2.27's (IBM's accurate
// library) is correctly rounded, 0.5 ulp. The test takes the exact square
// within 0.45 ulp of p, under 1 - 0.54 with room, and leaves the rest to
// pow. `residual` is t * t - p, exactly; p is normal, t within [2**-400,
// 2**400].
inline constexpr double kProvenUlps = 0.45 * 0x1p-52;

template <class L>
[[gnu::always_inline]] inline typename L::M pow_gives_product(typename L::V p, typename L::V residual)
{
    // Scalars, which meet a vector of bits lane by lane.
    constexpr std::int64_t kExponent = 0x7ff0000000000000, kFraction = 0x000fffffffffffff;
    const typename L::Bits bits = L::bits(p);
    // The power of two below p, times kProvenUlps: exact, a power of two
    // times a double.
    const typename L::V limit = L::from_bits(bits & kExponent) * kProvenUlps;
    return L::nonzero(bits & kFraction) & (L::abs(residual) <= limit);
}

// t * t - p exactly, where p = t * t, by Dekker's product on Veltkamp's
// split of t, for |t| within [2**-400, 2**400], where none of its products
// overflows or falls below the normal numbers. Each operation rounds on
// its own, as written: the build contracts none into a fused multiply-add.
template <class V>
[[gnu::always_inline]] inline V product_residual(V t, V p)
{
    const V c = t * 134217729.0;  // 2**27 + 1
    const V high = c - (c - t);
    const V low = t - high;
    return ((high * high - p) + 2.0 * high * low) + low * low;
}

// The magnitudes of t whose square plain_square makes as t * t where it
// can prove that pow gives the same.
inline constexpr double kProvenLow = 0x1p-400, kProvenHigh = 0x1p400;

// t ** 2 as float's power makes it, where it can't meet a range error:
// float's special cases, and the C library's pow (which is not always t * t
// to the last bit) of a magnitude within [2**-500, 2**500], whose square is
// a normal number, for which pow reports nothing: t * t, where that is
// proven pow's (pow_gives_product), else pow itself. False for the others.
inline bool plain_square(double t, double& out)
{
    // Float's power takes 1.0 ** 2 as 1.0 without pow, which gives the same.
    const double magnitude = std::fabs(t);
    if (magnitude >= kProvenLow && magnitude <= kProvenHigh) [[likely]] {
        const double p = t * t;
        out = pow_gives_product<OneLane>(p, product_residual(t, p)) ? p : std::pow(magnitude, opaque(2.0));
        return true;
    }
    if (magnitude >= 0x1p-500 && magnitude <= 0x1p500) {
        out = std::pow(magnitude, opaque(2.0));
        return true;
    }
    if (std::isnan(t) || std::isinf(t) || t == 0.0) {
        out = std::isnan(t) ? t : t == 0.0 ? 0.0 : magnitude;
        return true;
    }
    return false;
}

// A fast path's value: an exact float as a double, or, from the step where
// foreign code gave something else, the object the generic path would hold
// there. `held` is the object foreign code returned, kept so that a result
// that is that object is returned as itself.
struct Val {
    bool machine = true;
    double d = 0.0;
    Ref held;

    static Val real(double d) { return Val{true, d, {}}; }
    static Val of(Ref o)
    {
        Val v;
        v.machine = PyFloat_CheckExact(o.get());
        v.d = v.machine ? PyFloat_AS_DOUBLE(o.get()) : 0.0;
        v.held = std::move(o);
        return v;
    }
    // The value as the generic path's object: new, or the one held, which
    // it takes out. Only of a value that is done with (`std::move(v).object()`):
    // a second call would find nothing held.
    Ref object() && { return held ? std::move(held) : Ref(PyFloat_FromDouble(d)); }
};

// t ** 2 for a magnitude outside plain_square's range, as float's power
// makes it: false when pow reports a range error, with the generic
// operation's own exception.
bool ranged_square(double t, double& out);

// t ** 2 as float's power makes it, for every t. Inline: the Newton loop
// makes one a step.
inline bool float_square(double t, double& out) { return plain_square(t, out) || ranged_square(t, out); }

}  // namespace trig
