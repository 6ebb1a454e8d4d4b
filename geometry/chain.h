// The protocol between a chain of machine arithmetic and the way a call
// runs it. Each chain (degrees.cpp, inverse.cpp) is written once, as a
// template on its way, and makes the generic operations' IEEE operations in
// their order; where one of them meets an event, the way decides what
// happens there. A leaf call's way stops the chain at every event, with
// nothing done, and the call goes the held way, which computes it anew; a
// fast path's way does what the generic chain would: it calls the foreign
// sqrt, raises the interpreter's exception with the generic chain's
// traceback entries, or hands the rest to the generic path.
#pragma once

#include "lines.h"
#include "machine.h"
#include "process.h"

#include <concepts>

namespace trig {

// A statement of the module's definition: its function and its source
// line, which the traceback entry of a failure there carries.
struct Site {
    Fn fn;
    int line;
};

// Where a Newton step leaves arctan's loop: going on, stopped (a leaf's
// way, with nothing done; a fast path's, failed with an exception set), or
// with the steps left handed to the generic path, whose result the chain's
// value then holds.
enum class Step { on, stopped, handed };

// What a way provides. `Value` is the chain's value wherever foreign code
// may have given something other than an exact float: a double for a leaf
// call, where none runs, and for a fast path a Val, which holds the object
// that the generic path would hold from there. Each event and each
// operation on a value is true where the chain goes on, false where it
// stops.
template <class W>
concept Way = requires(W& way, const W& held, double d, double& out, typename W::Value& value, Site site,
                       int depth, Num x, long long left, bool up) {
    typename W::Value;
    { held.pi() } -> std::same_as<double>;           // pi, as the call read it
    { held.math_sqrt() } -> std::same_as<bool>;      // sqrt is math.sqrt, computed in place
    { W::real(d) } -> std::same_as<typename W::Value>;
    { W::machine(value) } -> std::same_as<bool>;     // the value is a double
    { W::number(value) } -> std::same_as<double>;    // of a machine value

    // The events.
    // A true division's divisor is zero: float division's ZeroDivisionError.
    { way.zero_divisor(site) } -> std::same_as<bool>;
    // math.sqrt of a negative number: its ValueError, from math.sqrt itself.
    { way.negative_root(site, d, depth, value) } -> std::same_as<bool>;
    // A sqrt other than math.sqrt, called as the generic chain calls it,
    // `depth` calls below the function of the call, with a new float.
    { way.foreign_sqrt(site, d, depth, value) } -> std::same_as<bool>;
    // sin's series for |x| > 2, whose terms could overflow and whose loop
    // then never ends.
    { way.endless_series(d, out) } -> std::same_as<bool>;
    // A Newton step that the plain step can't make (one of the events
    // above in it, or a sqrt that is not math.sqrt), and a turn of the
    // Newton loop's pacer; either may hand the steps left over.
    { way.newton_step(x, d, out, left, depth, value) } -> std::same_as<Step>;
    { way.turn(x, d, left, depth, value) } -> std::same_as<Step>;
    // A statement whose operations met an event that stopped the chain:
    // its traceback entry.
    { way.failed(site) } -> std::same_as<bool>;

    // The operations on a value that foreign code may have given, which on
    // such a value are the generic operations.
    { way.minus_one_times(site, value) } -> std::same_as<bool>;                 // cosin's line 61
    { way.quotient(site, d, value, value) } -> std::same_as<bool>;              // a sine over a cosine
    { way.difference(site, d, value, value) } -> std::same_as<bool>;            // +-pi/2 - arctan(1 / x)
    { way.shifted_by_pi(site, value, up, value) } -> std::same_as<bool>;        // arctan(y / x) +- pi
};

}  // namespace trig
