// The chains on vector lanes: each element of a run made on a lane of a
// vector of doubles, by the very IEEE operations that its leaf call makes
// on it (chains.h), in their order, never fused and never reordered; where
// a lane's element meets an event at which the leaf stops (a zero divisor,
// the root of a negative number, a series that may not end, a square out
// of pow's range), the lane is marked, and its vector is made again by the
// scalar loop, which stops at that element. A marked lane is never made
// with a stand-in value: each lane's result is selected from its own
// operations. Included by each instruction set's source (inside its target,
// where it has one), which then gives its traits `Set` on Vectors and makes
// its table with lanes_of<Set>: all of this compiles for that set and is
// that source's own (of internal linkage).
#pragma once

#include "chains.h"
#include "kernels.h"

#include <array>
#include <cstring>
#include <utility>

namespace trig::arrays {

namespace {

// A vector of doubles `Vector` (GCC's vector extension: its operations
// are lane by lane), made of the instruction set's registers
// `Register::type`: its masks (a lane all ones where true) and the
// operations on its bits that every set makes alike. A set's traits add
// what takes its own instructions: any(M), sqrt(V), and residual(t, p),
// t * t - p exactly.
template <class Vector, class Register>
struct Vectors {
    using V = Vector;
    using M = decltype(V{} < V{});
    using Bits = M;
    using R = typename Register::type;
    static constexpr int kLanes = sizeof(V) / sizeof(double);
    static constexpr int kRegisters = sizeof(V) / sizeof(R);

    // Each lane d, as it is: an add to a vector of zeros would make -0.0
    // +0.0.
    static constexpr V splat(double d) { return splat(d, std::make_index_sequence<kLanes>()); }
    template <std::size_t... K>
    static constexpr V splat(double d, std::index_sequence<K...>)
    {
        return V{((void)K, d)...};
    }
    static M no(M m) { return ~m; }
    static V abs(V v) { return reinterpret_cast<V>(reinterpret_cast<M>(v) & ~reinterpret_cast<M>(splat(-0.0))); }
    static Bits bits(V v) { return reinterpret_cast<Bits>(v); }
    static V from_bits(Bits b) { return reinterpret_cast<V>(b); }
    static M nonzero(Bits b) { return b != 0; }
    // a where m, else b, lane by lane: by the bits, which every set makes
    // without a compare (SSE2 has no compare of 64-bit ints).
    static V select(M m, V a, V b) { return from_bits((bits(a) & m) | (bits(b) & ~m)); }

    // f of each register of the vector (of its masks), as the set's
    // intrinsics take them.
    template <class F>
    static V by_register(V v, F f)
    {
        R r[kRegisters];
        std::memcpy(r, &v, sizeof v);
        for (R& each : r)
            each = f(each);
        std::memcpy(&v, r, sizeof v);
        return v;
    }
    template <class F>
    static V by_register(V v, V w, F f)
    {
        R r[kRegisters], q[kRegisters];
        std::memcpy(r, &v, sizeof v);
        std::memcpy(q, &w, sizeof w);
        for (int k = 0; k < kRegisters; ++k)
            r[k] = f(r[k], q[k]);
        std::memcpy(&v, r, sizeof v);
        return v;
    }
    template <class F>
    static bool any_register(M m, F any)
    {
        R r[kRegisters];
        std::memcpy(r, &m, sizeof m);
        bool found = false;
        for (R each : r)
            found |= any(each);
        return found;
    }
};

template <class S>
struct Lanes {
    using V = typename S::V;
    using M = typename S::M;
    static constexpr int N = S::kLanes;

    static V load(const double* p)
    {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }

    // Lane by lane, the C library's function on the lanes of `mask`,
    // the others as they are.
    template <class F>
    static V each(M mask, V v, F f)
    {
        for (int k = 0; k < N; ++k)
            if (mask[k])
                v[k] = f(v[k]);
        return v;
    }

    // angle % 360 of a double (line 19): fmod where |r| >= 360, which is
    // r - 360 or r + 360, exactly, where |r| < 720 (Sterbenz), and libm's
    // fmod lane by lane beyond; then the divisor's sign, and +0.0 for zero.
    static V remainder360(V r)
    {
        const M big = S::abs(r) >= 360.0;
        if (S::any(big)) [[unlikely]] {
            const M near = big & (S::abs(r) < 720.0);
            r = S::select(near, S::select(r > 0.0, r - 360.0, r + 360.0), r);
            r = each(big & S::no(near), r, [](double d) { return std::fmod(d, 360.0); });
        }
        return S::select(r != 0.0, S::select(r < 0.0, r + 360.0, r), S::splat(0.0));
    }

    // The series' denominators, each in every lane: an operand of the
    // division as it is, from memory.
    static constexpr auto kDenominatorLanes = [] {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<V, kTerms>{S::splat(kDenominators[I])...};
        }(std::make_index_sequence<kTerms>());
    }();

    // sin (lines 20 to 40) of the angle reduced by 360: the short series,
    // each lane's passes until its term is no larger than the tolerance; a
    // lane whose x lies beyond 2 is marked, and makes no passes. A lane's
    // term, once past the tolerance, is never read again: it goes on
    // unselected (for |x| <= 2 each pass makes it smaller), and its sum
    // stays as it was.
    static V sine(double pi, V reduced, M& left)
    {
        const V x = fold(reduced) * pi / 180.0;
        left |= S::abs(x) > 2.0;
        const V minus_square = -x * x;
        V term = x, result = S::splat(0.0);
        M active = (S::abs(term) > kTolerance) & S::no(left);
        for (int i = 1; S::any(active); ++i) {
            result = S::select(active, result + term, result);
            term = term * (minus_square / kDenominatorLanes[i]);
            active &= S::abs(term) > kTolerance;
        }
        return result;
    }

    // cosin's branch (lines 58, 60): the plain root in [0, 90) and [270,
    // 360], the negated one in [90, 180) and [180, 270); a lane in neither
    // is marked.
    static M branch(V a, M& left)
    {
        const M plain = ((a >= 0.0) & (a < 90.0)) | ((a >= 270.0) & (a <= 360.0));
        left |= S::no(plain | ((a >= 90.0) & (a < 180.0)) | ((a >= 180.0) & (a < 270.0)));
        return plain;
    }

    // math.sqrt(1 - s * s), negated by -1 * root off the plain branch; a
    // lane under zero is marked.
    static V cosine_of_sine(V s, M plain, M& left)
    {
        const V v = 1.0 - s * s;
        left |= v < 0.0;
        const V root = S::sqrt(v);
        return S::select(plain, root, S::splat(-1.0) * root);
    }

    // cosin (lines 56 to 62) of the angle reduced by 360, whose sin reduces
    // it once more.
    static V cosine(double pi, V reduced, M& left)
    {
        const M plain = branch(reduced, left);
        return cosine_of_sine(sine(pi, remainder360(reduced), left), plain, left);
    }

    // sin / cosin of an angle (tan's line 76, _tan_rad's 82); a zero
    // divisor marks its lane.
    static V tangent(double pi, V angle, M& left)
    {
        const V reduced = remainder360(angle);
        const V s = sine(pi, reduced, left);
        const M plain = branch(reduced, left);
        const V c = cosine_of_sine(s, plain, left);
        left |= c == 0.0;
        return s / c;
    }

    // _tan_rad (line 82): the angle in degrees, rad * 180 / pi, a zero pi
    // marking every lane.
    static V tan_rad(double pi, V rad, M& left)
    {
        if (pi == 0.0) {
            left = left == left;
            return rad;
        }
        return tangent(pi, rad * 180.0 / pi, left);
    }

    // t ** 2 as plain_square makes it: t * t where the residual proves it
    // pow's, pow lane by lane elsewhere within [2**-500, 2**500], float's
    // special cases; a lane beyond is marked.
    static V square(V t, M& left)
    {
        const V magnitude = S::abs(t);
        const V p = t * t;
        const M proven = (magnitude >= kProvenLow) & (magnitude <= kProvenHigh) &
                         pow_gives_product<S>(p, S::residual(t, p));
        const M ranged = (magnitude >= 0x1p-500) & (magnitude <= 0x1p500);
        V square = S::select(proven, p, magnitude);
        square = each(ranged & S::no(proven) & S::no(left), square,
                      [](double m) { return std::pow(m, opaque(2.0)); });
        const M nan = t != t;
        const M special = nan | (magnitude == __builtin_inf()) | (t == 0.0);
        left |= S::no(ranged | special);
        return S::select(ranged, square, S::select(nan, t, S::select(t == 0.0, S::splat(0.0), magnitude)));
    }

    // arctan's Newton steps from theta = 0.0 (lines 102 to 108).
    static V newton(double pi, V x, long long steps, M& left)
    {
        V theta = S::splat(0.0);
        for (long long step = 0; step < steps; ++step) {
            const V t = tan_rad(pi, theta, left);
            theta = next_estimate(theta, t - x, square(t, left));
        }
        return theta;
    }

    // arctan (lines 97 to 108): beyond +-1, (sign * pi) / 2 less the steps
    // on 1 / x.
    static V arctan(double pi, V x, long long steps, M& left)
    {
        const M above = x > 1.0, below = x < -1.0;
        const M reduced = above | below;
        const V theta = newton(pi, S::select(reduced, 1.0 / x, x), steps, left);
        const V half_pi = S::select(below, S::splat(fast_half_pi(pi, true)), S::splat(fast_half_pi(pi, false)));
        return S::select(reduced, half_pi - theta, theta);
    }

    // arctan2 (lines 126 to 137): on the y-axis and where it calls no
    // arctan as off_arctan has it, else arctan(y / x), shifted by pi left of
    // the y-axis; a lane that calls no arctan is never marked by it.
    static V arctan2(double pi, V a, V b, M& left)
    {
        const M off = (b == 0.0) | S::no((b > 0.0) | (b < 0.0)) | ((b < 0.0) & S::no((a >= 0.0) | (a < 0.0)));
        const V axis = S::select((b == 0.0) & ((a > 0.0) | (a < 0.0)),
                                 S::select(a < 0.0, S::splat(fast_half_pi(pi, true)), S::splat(fast_half_pi(pi, false))),
                                 S::splat(0.0));
        M arctan_left = left;
        const V angle = arctan(pi, a / b, kDefaultSteps, arctan_left);
        left |= arctan_left & S::no(off);
        const V shifted = S::select(b > 0.0, angle, S::select(a >= 0.0, angle + pi, angle - pi));
        return S::select(off, axis, shifted);
    }
};

// What each function makes of a vector of elements.
template <Fn F, class S>
typename S::V lane_element(const Batch& b, typename S::V a, typename S::V x, typename S::M& left)
{
    using L = Lanes<S>;
    if constexpr (F == Fn::sin)
        return L::sine(b.pi, L::remainder360(a), left);
    else if constexpr (F == Fn::cosin)
        return L::cosine(b.pi, L::remainder360(a), left);
    else if constexpr (F == Fn::tan)
        return L::tangent(b.pi, a, left);
    else if constexpr (F == Fn::tan_rad)
        return L::tan_rad(b.pi, a, left);
    else if constexpr (F == Fn::arctan)
        return L::arctan(b.pi, a, b.steps, left);
    else if constexpr (F == Fn::arctan2)
        return L::arctan2(b.pi, a, x, left);
    else
        static_assert(F != F, "a function of the table has no lanes: its lane_element in lanes.h");
}

// The run a vector at a time; the elements of a vector with a marked lane,
// and those after the last whole vector, by the scalar loop.
template <Fn F, class S>
[[gnu::flatten]] Py_ssize_t lane_loop(const Batch& batch)
{
    using L = Lanes<S>;
    constexpr int N = S::kLanes;
    const Loop scalar = kScalarKernels.loops[index(F)];
    // The elements from i on, `n` of them, by the scalar loop.
    auto by_scalar = [&](Py_ssize_t i, Py_ssize_t n) {
        Batch part = batch;
        part.a += i;
        part.b = batch.b ? batch.b + i : nullptr;
        part.out += i;
        part.n = n;
        return scalar(part);
    };
    Py_ssize_t i = 0;
    for (; i + N <= batch.n; i += N) {
        typename S::M left = typename S::V{} != typename S::V{};
        const typename S::V a = L::load(batch.a + i);
        const typename S::V x = batch.b ? L::load(batch.b + i) : S::splat(0.0);
        const typename S::V made = lane_element<F, S>(batch, a, x, left);
        if (S::any(left)) [[unlikely]] {
            const Py_ssize_t done = by_scalar(i, N);
            if (done < N)
                return i + done;
            continue;
        }
        L::store(batch.out + i, made);
        if (batch.on_lanes)
            *batch.on_lanes += N;
    }
    return i + by_scalar(i, batch.n - i);
}

template <class S, std::size_t... F>
constexpr Kernels lanes_of(std::index_sequence<F...>)
{
    return {S::kName, S::kLanes, {lane_loop<static_cast<Fn>(F), S>...}};
}

}  // namespace

}  // namespace trig::arrays
