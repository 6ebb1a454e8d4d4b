// The protocol between a chain of machine arithmetic and the way a call
// runs it, and the ways. Each chain (chains.h) is written once, as a
// template on its way, and makes the generic operations' IEEE operations in
// their order; where one of them meets an event, the way decides what
// happens there. A leaf call's way (LeafWay) and the array module's loops'
// (LoopWay) stop the chain at every event, with nothing done, and the
// element goes the held way, which computes it anew; a fast path's way
// (FastWay, fastway.cpp) does what the generic chain would: it calls the
// foreign sqrt, raises the interpreter's exception with the generic chain's
// traceback entries, or hands the rest to the generic path.
#pragma once

#include "assumptions.h"
#include "functions.h"
#include "machine.h"
#include "pacing.h"

#include <cassert>
#include <cmath>
#include <concepts>

namespace trig {

// A statement of the module's definition: its function and its source
// line, which the traceback entry of a failure there carries.
struct Site {
    Fn fn;
    int line;
};

// Where a Newton step leaves arctan's loop: going on, stopped (a stopping
// way's, with nothing done; the fast path's, failed with an exception set),
// or with the steps left handed to the generic path, whose result the
// chain's value then holds.
enum class Step { on, stopped, handed };

// What a way provides. `Value` is the chain's value wherever foreign code
// may have given something other than an exact float: a double for the
// stopping ways, where none runs, and for a fast path a Val, which holds the
// object that the generic path would hold from there. Each event and each
// operation is false (or Step::stopped) where the chain stops there: for the
// fast path's way with the exception raised and the traceback entry of its
// site added, for the others with nothing done and no exception.
template <class W>
concept Way = requires(W& way, double d, double& out, typename W::Value& value, Site site, Num x,
                       long long step, long long left, bool up) {
    typename W::Value;
    { way.pi() } -> std::same_as<double>;           // pi, as the call read it
    { way.math_sqrt() } -> std::same_as<bool>;      // sqrt is math.sqrt, computed in place
    { W::real(d) } -> std::same_as<typename W::Value>;
    // A call of a module function that the chain makes, for the length of
    // the scope that it gives: what the way calls in it (sqrt, the generic
    // steps) runs one call deeper below the function of the call.
    way.nested();

    // The events.
    // A true division's divisor is zero: float division's ZeroDivisionError.
    { way.zero_divisor(site) } -> std::same_as<bool>;
    // math.sqrt of a negative number: its ValueError, from math.sqrt itself.
    { way.negative_root(site, d, value) } -> std::same_as<bool>;
    // A sqrt other than math.sqrt, called as the generic chain calls it,
    // with a new float.
    { way.foreign_sqrt(site, d, value) } -> std::same_as<bool>;
    // Neither of cosin's branches binds its result: its UnboundLocalError.
    { way.unbound(site) } -> std::same_as<bool>;
    // sin's series for |x| > 2, whose terms could overflow and whose loop
    // then never ends.
    { way.endless_series(d, out) } -> std::same_as<bool>;
    // arctan's Newton step where plain_step can't make it (one of the events
    // above in it, a sqrt that is not math.sqrt, a square out of pow's
    // quiet range), from `x`, its value `d` and the estimate `out`, with
    // `left` steps after it; and the end of the step numbered `step` (from
    // 0), at which the way takes the Newton loop's turn where one is due.
    // Either may hand the steps left over to the generic loop.
    { way.newton_step(x, d, out, left, value) } -> std::same_as<Step>;
    { way.after_step(step, x, d, left, value) } -> std::same_as<Step>;
    // A statement whose nested call failed: its traceback entry.
    { way.failed(site) } -> std::same_as<bool>;

    // The operations on a value that foreign code may have given, which on
    // such a value are the generic operations.
    { way.minus_one_times(site, value) } -> std::same_as<bool>;            // cosin's line 61
    { way.quotient(site, d, value, value) } -> std::same_as<bool>;         // a sine over a cosine
    { way.difference(site, d, value, value) } -> std::same_as<bool>;       // +-pi/2 - arctan(1 / x)
    { way.shifted_by_pi(site, value, up, value) } -> std::same_as<bool>;   // arctan(y / x) +- pi
};

// What the ways that stop at every event share: values that are doubles,
// on which the operations are float's own, and nothing to count.
struct StoppingWay {
    using Value = double;
    struct Scope {};
    double pi_;

    double pi() const { return pi_; }
    static constexpr bool math_sqrt() { return true; }
    static double real(double d) { return d; }
    static Scope nested() { return {}; }

    static bool zero_divisor(Site) { return false; }
    static bool negative_root(Site, double, double&) { return false; }
    static bool foreign_sqrt(Site, double, double&) { return false; }
    static bool unbound(Site) { return false; }
    static bool endless_series(double, double&) { return false; }
    static Step newton_step(Num, double, double&, long long, double&) { return Step::stopped; }
    static bool failed(Site) { return false; }

    static bool minus_one_times(Site, double& v)
    {
        v = negative(v);
        return true;
    }
    static bool quotient(Site site, double a, double b, double& out)
    {
        if (b == 0.0)
            return zero_divisor(site);
        out = a / b;
        return true;
    }
    static bool difference(Site, double a, double b, double& out)
    {
        out = a - b;
        return true;
    }
    bool shifted_by_pi(Site, double a, bool up, double& out) const
    {
        out = up ? a + pi_ : a - pi_;
        return true;
    }
};

// A leaf call's way (see Leaf): it runs no code but the module's own, so it
// can't take a turn either: a call of more steps than come before the first
// turn does not start as a leaf (makes), and one that starts meets none.
struct LeafWay : StoppingWay {
    static constexpr bool makes(long long steps) { return steps < kTurnPasses; }
    static Step after_step(long long step, Num, double, long long, double&)
    {
        assert(!Pacer::due(step));
        (void)step;
        return Step::on;
    }
};

// The array module's loops' way: its elements run without the
// interpreter's lock, in runs of at most kRunPasses passes, between which
// the array module takes the turns (pacing.h): a Newton loop takes none of
// its own.
struct LoopWay : StoppingWay {
    static Step after_step(long long, Num, double, long long, double&) { return Step::on; }
};

// A fast path's way, for the call `f` under what `env` says may be assumed,
// which it checks again after anything that may change it (a foreign sqrt,
// a turn of the loop). Where the chain's operations would raise, it raises
// the interpreter's exception; where foreign code gave another object than
// an exact float, the operations on it are the generic ones. `depth` is how
// many calls of module functions the chain has made below the function of
// the call where it stands: a foreign sqrt and the generic steps it hands
// over to run as deep. Its members are in fastway.cpp.
struct FastWay {
    using Value = Val;
    const Frame& f;
    Env& env;
    Pacer pacer{};
    int depth = 0;

    // Counts one call deeper for its length.
    class Scope {
    public:
        explicit Scope(FastWay& way) : way_(way) { ++way_.depth; }
        ~Scope() { --way_.depth; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        FastWay& way_;
    };

    double pi() const { return env.pi; }
    bool math_sqrt() const { return env.math_sqrt; }
    static Val real(double d) { return Val::real(d); }
    [[nodiscard]] Scope nested() { return Scope(*this); }

    bool zero_divisor(Site site) const;
    bool negative_root(Site site, double v, Val& out) const { return foreign_sqrt(site, v, out); }
    bool foreign_sqrt(Site site, double v, Val& out) const;
    bool unbound(Site site) const;
    bool endless_series(double x, double& out) const;
    Step newton_step(Num x, double v, double& theta, long long left, Val& out);
    Step after_step(long long step, Num x, double theta, long long left, Val& out)
    {
        return Pacer::due(step) ? turn(x, theta, left, out) : Step::on;
    }
    Step turn(Num x, double theta, long long left, Val& out);
    bool failed(Site site) const;

    bool minus_one_times(Site site, Val& root) const;
    bool quotient(Site site, double a, Val& b, Val& out) const;
    bool difference(Site site, double a, Val& b, Val& out) const;
    bool shifted_by_pi(Site site, Val& a, bool up, Val& out);
};

static_assert(Way<LeafWay> && Way<LoopWay> && Way<FastWay>);

// A fast path's result: its value as the generic path's object, or nullptr
// where the chain failed, which the fast path's way has raised. The value
// is read once the chain has made it: by reference.
inline PyObject* fast_result(bool made, Val& value)
{
    assert(made || PyErr_Occurred());
    return made ? std::move(value).object().release() : nullptr;
}

inline PyObject* fast_result(bool made, const double& value)
{
    assert(made || PyErr_Occurred());
    return made ? PyFloat_FromDouble(value) : nullptr;
}

// A leaf's answer: where it stopped, with nothing done and nothing raised.
inline bool leaf_result(bool made)
{
    assert(made || !PyErr_Occurred());
    return made;
}

}  // namespace trig
