// What a loop that may run long owes the interpreter, in both modules
// (pacing.cpp): its turns, at which signal handlers run, an exception that
// another thread set for this one is raised, and a thread that waits for the
// interpreter's lock gets it; the one notion of a run, measured in the
// loop's passes; and, for the scalar module, the depth at which the foreign
// code that a fast path calls runs (Nested).
#pragma once

#include "compat.h"

namespace trig {

// A loop's passes are its units of work: a term of sin's series, a Newton
// step of arctan, an element of an array (the passes of its chain: one for
// a degree function, its steps for arctan). A run is the stretch of passes
// between two turns:
//
// - a loop that holds the interpreter's lock takes a turn after every
//   kTurnPasses passes (the 64th, 128th, ...), so that a call of fewer is as
//   short as a builtin's;
// - the array module's machine loop, which needs no lock, runs kRunPasses
//   passes at a time with the lock let go, and takes a turn after each run;
//   it lets go of the lock only for a call of at least kUnlockedWork passes
//   (as NumPy does for more than 500 elements), below which letting go and
//   taking the lock back costs more than the call.
inline constexpr long long kTurnPasses = 64;
inline constexpr long long kRunPasses = 1 << 14;
inline constexpr long long kUnlockedWork = 512;

// Gives signal handlers and other threads their turn during a loop that may
// run long, as the interpreter's own loop does between bytecodes. A handler
// or a thread may then have changed anything, so a fast path checks its
// assumptions again after each turn.
class Pacer {
public:
    // Whether a turn falls due after the pass numbered `pass`, from 0.
    static bool due(long long pass) { return (pass & (kTurnPasses - 1)) == kTurnPasses - 1; }
    // Runs the pending signal handlers, raises an exception that another
    // thread set for this one, and lets go of the lock when a waiting thread
    // wants it (see lock_wanted). False with the exception set when a
    // handler raised or another thread's exception was raised.
    bool turn();

private:
    SwitchClock clock_;
};

// Counts `depth` calls in for the length of a scope: foreign code that a
// fast path calls, and the generic steps it hands over to, run at the depth
// of the chain of calls that the fast path stands in for.
class Nested {
public:
    explicit Nested(int depth);
    ~Nested();
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

private:
    int depth_;
};

}  // namespace trig
