// The protocol between a chain of machine arithmetic and the way a call
// runs it, and the two ways. Each chain (degrees.cpp, inverse.cpp) is
// written once, as a template on its way, and makes the generic
// operations' IEEE operations in their order; where one of them meets an
// event, the way decides what happens there. A leaf call's way (LeafWay)
// stops the chain at every event, with nothing done, and the call goes the
// held way, which computes it anew; a fast path's way (FastWay) does what
// the generic chain would: it calls the foreign sqrt, raises the
// interpreter's exception with the generic chain's traceback entries, or
// hands the rest to the generic path.
#pragma once

#include "trig.h"

#include <cmath>
#include <concepts>

namespace trig {

// A statement of the module's definition: its function and its source
// line, which the traceback entry of a failure there carries.
struct Site {
    Fn fn;
    int line;
};

// Where a Newton step leaves arctan's loop: going on, stopped (the leaf's
// way, with nothing done; the fast path's, failed with an exception set),
// or with the steps left handed to the generic path, whose result the
// chain's value then holds.
enum class Step { on, stopped, handed };

// What a way provides. `Value` is the chain's value wherever foreign code
// may have given something other than an exact float: a double for a leaf
// call, where none runs, and for a fast path a Val, which holds the object
// that the generic path would hold from there. An event or an operation
// that fails adds the traceback entry of its site; a statement whose
// nested call failed adds its own (failed).
template <class W>
concept Way = requires(W& way, double d, double& out, typename W::Value& value, Site site, int depth, Num x,
                       long long left, bool up) {
    typename W::Value;
    // Whether its loops take turns: a leaf's end before one falls due.
    { W::paced } -> std::convertible_to<bool>;
    { way.pi() } -> std::same_as<double>;           // pi, as the call read it
    { way.math_sqrt() } -> std::same_as<bool>;      // sqrt is math.sqrt, computed in place
    { W::real(d) } -> std::same_as<typename W::Value>;

    // The events, each false where the chain stops there.
    // A true division's divisor is zero: float division's ZeroDivisionError.
    { way.zero_divisor(site) } -> std::same_as<bool>;
    // math.sqrt of a negative number: its ValueError, from math.sqrt itself.
    { way.negative_root(site, d, depth, value) } -> std::same_as<bool>;
    // A sqrt other than math.sqrt, called as the generic chain calls it,
    // `depth` calls below the function of the call, with a new float.
    { way.foreign_sqrt(site, d, depth, value) } -> std::same_as<bool>;
    // Neither of cosin's branches binds its result: its UnboundLocalError.
    { way.unbound(site) } -> std::same_as<bool>;
    // sin's series for |x| > 2, whose terms could overflow and whose loop
    // then never ends.
    { way.endless_series(d, out) } -> std::same_as<bool>;
    // A Newton step that the plain step can't make (one of the events above
    // in it, or a sqrt that is not math.sqrt), and a turn of the Newton
    // loop's pacer: either may hand the steps left over to the generic loop.
    { way.newton_step(x, d, out, left, depth, value) } -> std::same_as<Step>;
    { way.turn(x, d, left, depth, value) } -> std::same_as<Step>;
    // A statement whose nested call failed: its traceback entry.
    { way.failed(site) } -> std::same_as<bool>;

    // The operations on a value that foreign code may have given, which on
    // such a value are the generic operations.
    { way.minus_one_times(site, value) } -> std::same_as<bool>;            // cosin's line 61
    { way.quotient(site, d, value, value) } -> std::same_as<bool>;         // a sine over a cosine
    { way.difference(site, d, value, value) } -> std::same_as<bool>;       // +-pi/2 - arctan(1 / x)
    { way.shifted_by_pi(site, value, up, value) } -> std::same_as<bool>;   // arctan(y / x) +- pi
};

// A leaf call's way (see Leaf): at every event the chain stops, with nothing
// done, and its values are doubles, on which the operations are float's
// own.
struct LeafWay {
    using Value = double;
    static constexpr bool paced = false;
    double pi_;

    double pi() const { return pi_; }
    static constexpr bool math_sqrt() { return true; }
    static double real(double d) { return d; }

    static bool zero_divisor(Site) { return false; }
    static bool negative_root(Site, double, int, double&) { return false; }
    static bool foreign_sqrt(Site, double, int, double&) { return false; }
    static bool unbound(Site) { return false; }
    static bool endless_series(double, double&) { return false; }
    static Step newton_step(Num, double, double&, long long, int, double&) { return Step::stopped; }
    static Step turn(Num, double, long long, int, double&) { return Step::on; }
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

// A fast path's way, for the call `f` under what `env` says may be assumed,
// which it checks again after anything that may change it (a foreign sqrt,
// a turn of the loop). Where the chain's operations would raise, it raises
// the interpreter's exception; where foreign code gave another object than
// an exact float, the operations on it are the generic ones.
struct FastWay {
    using Value = Val;
    static constexpr bool paced = true;
    const Frame& f;
    Env& env;
    Pacer pacer{};

    double pi() const { return env.pi; }
    bool math_sqrt() const { return env.math_sqrt; }
    static Val real(double d) { return Val::real(d); }

    bool zero_divisor(Site site) const
    {
        PyErr_SetObject(PyExc_ZeroDivisionError, numbers.zero_division);
        return failed(site);
    }
    bool negative_root(Site site, double v, int depth, Val& out) const { return foreign_sqrt(site, v, depth, out); }
    bool foreign_sqrt(Site site, double v, int depth, Val& out) const;
    bool unbound(Site site) const
    {
        PyErr_SetObject(PyExc_UnboundLocalError, numbers.unbound_cosine);
        return failed(site);
    }
    bool endless_series(double x, double& out) const;
    Step newton_step(Num x, double v, double& theta, long long left, int depth, Val& out);
    Step turn(Num x, double theta, long long left, int depth, Val& out);
    bool failed(Site site) const { return f.fail_in(site.fn, site.line); }

    bool minus_one_times(Site site, Val& root) const;
    bool quotient(Site site, double a, Val& b, Val& out) const;
    bool difference(Site site, double a, Val& b, Val& out) const;
    bool shifted_by_pi(Site site, Val& a, bool up, Val& out);
};

static_assert(Way<LeafWay>);
static_assert(Way<FastWay>);

// What tan and _tan_rad make of an angle before cosin calls sqrt: the
// sine, and cosin's branch with its line; and, for arctan's Newton steps,
// which call _tan_rad twice on one value, the pi that it was made with.
struct TangentParts {
    double sine;
    double pi;
    bool plain;
    int line;
};

// _tan_rad on the fast path, in the two parts that arctan's steps call:
// what it computes before cosin's sqrt, and the rest, which calls sqrt
// `depth` + 1 calls below the function of the call. Each is false with an
// exception set and the traceback entries that the generic chain would
// have added.
bool tan_rad_before_sqrt(FastWay& way, double rad, TangentParts& parts);
bool tan_rad_after_sqrt(FastWay& way, const TangentParts& parts, int depth, Val& out);

// _tan_rad of a double on a leaf, for arctan's steps.
bool tan_rad_leaf(double pi, double rad, double& out);

}  // namespace trig
