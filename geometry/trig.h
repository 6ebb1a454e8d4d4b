// What the function bodies (degrees.cpp, inverse.cpp) need of the frame
// (frame.cpp, pacing.cpp) and of what the fast paths may assume
// (assumptions.cpp): the running call with its lookup and traceback
// entries, the check of the fast paths, the depth and pace of what they
// call, the bodies' declarations and the generic operations. The shared
// constants and names are process.h's, the machine arithmetic machine.h's,
// the owned-reference handle ref.h's.
#pragma once

#include "compat.h"
#include "loops.h"
#include "machine.h"
#include "process.h"
#include "ref.h"

#include <cstddef>
#include <optional>

namespace trig {

struct Function;

// The running call of a module function: what its body needs to reach the
// module's namespace and to mark where an exception left it.
class Frame {
public:
    // `room`: how many more nested calls the recursion limit allows below
    // this one. `checked`: the call found the fast paths' cache current
    // just before it, with no code run since.
    Frame(Function* fn, PyObject* globals, int room, bool checked = false)
        : fn_(fn), globals_(globals), room_(room), checked_(checked)
    {
    }
    // The module global, looked up now: the module's namespace, then the
    // builtins module; NameError if neither has it.
    Ref global(Global g) const;
    // Adds this function's traceback entry at `line` to the exception being
    // raised, and gives the body its failure result.
    Failure fail(int line) const;
    // The same for a module function that a fast path ran in place of a
    // call through this function's namespace.
    Failure fail_in(Fn which, int line) const;
    PyObject* globals() const { return globals_; }
    int room() const { return room_; }
    bool checked() const { return checked_; }
    // This call with its room counted anew, after code that may have
    // changed the recursion limit or anything else: not `checked`.
    Frame recounted() const;

private:
    Function* fn_;
    PyObject* globals_;  // the function's namespace
    int room_;
    bool checked_;
};

// Whether the fast path of `which` may run for the call `f`, and if so,
// what it needs in `env`. A fast path stands in for a chain of generic
// operations and calls only where every binding that the chain would look
// up is the one it assumes: the module's own functions; a `constants` and
// an `algebra` whose attributes are read with no code of the caller's run
// (a module, a module subclass or a namespace object that add no lookup of
// their own); a `pi` that is a float whose type keeps float's arithmetic;
// and only where the nested calls of module functions that the chain would
// make fit under the recursion limit. Any `sqrt` will do: a foreign one is
// called as the chain calls it, and anything that call may change is
// checked again after it. The bindings are read from a cache checked against
// the dicts' stamps. Never, in a build with TRIG_GENERIC_ONLY, which the
// tests compare with.
bool fast_env(const Frame& f, Fn which, Env& env);

// Whether the C stack has room for this call to descend into code that may
// call back into the module: an operation on the caller's objects, a
// callee of the caller's, the generic path. RecursionError when it has
// not. A call that only computes does not look: it needs next to none.
inline bool room_to_descend()
{
    if (stack_has_levels(1)) [[likely]]
        return true;
    raise_recursion_error();
    return false;
}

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

// A leaf call: a call of a module function that runs no code but its own
// and raises nothing, so that nothing it does can be observed but its
// value, which it gives as a double. It makes the chain of generic
// operations in machine doubles, as the fast paths do, where the arguments
// are exact floats and small exact ints, `pi` is a float with float's
// arithmetic (its value given in `pi`), `sqrt` is math.sqrt, no step count
// makes a signal turn due, and no operation would raise (a zero divisor,
// the root of a negative number, a square out of pow's range) or hand over
// to the generic path (a series whose terms could overflow). False, with
// nothing done, where one of these fails: the call then goes the held way,
// which computes it anew. The caller has checked the namespace, and checks
// afterwards that the chain fits under the recursion limit; `nargs` is
// within the function's positional arity.
using Leaf = bool (*)(double pi, PyObject* const* args, Py_ssize_t nargs, double& out);
bool sin_leaf(double pi, PyObject* const* args, Py_ssize_t nargs, double& out);
bool cosin_leaf(double pi, PyObject* const* args, Py_ssize_t nargs, double& out);
bool tan_leaf(double pi, PyObject* const* args, Py_ssize_t nargs, double& out);
bool tan_rad_leaf(double pi, PyObject* const* args, Py_ssize_t nargs, double& out);
bool arctan_leaf(double pi, PyObject* const* args, Py_ssize_t nargs, double& out);
bool arctan2_leaf(double pi, PyObject* const* args, Py_ssize_t nargs, double& out);

// The machine loops over arrays of doubles (see loops.h), and arctan's
// steps as its loop takes them: `iter` an exact int or bool of at most
// 2**20 steps, or nullptr for the default.
Py_ssize_t sin_loop(const loops::Batch& batch);
Py_ssize_t cosin_loop(const loops::Batch& batch);
Py_ssize_t tan_loop(const loops::Batch& batch);
Py_ssize_t tan_rad_loop(const loops::Batch& batch);
Py_ssize_t arctan_loop(const loops::Batch& batch);
Py_ssize_t arctan2_loop(const loops::Batch& batch);
bool machine_steps(PyObject* iter, long long& steps);

// The fast path of each function: its result (nullptr with an exception
// set), or nullopt where it can't run. Apart from the bodies, so that the
// frame of a body, in which the chains that may not end descend, holds
// nothing of it.
using Fast = std::optional<PyObject*> (*)(const Frame&, PyObject* const* args);
std::optional<PyObject*> sin_fast(const Frame&, PyObject* const* args);
std::optional<PyObject*> cosin_fast(const Frame&, PyObject* const* args);
std::optional<PyObject*> tan_fast(const Frame&, PyObject* const* args);
std::optional<PyObject*> tan_rad_fast(const Frame&, PyObject* const* args);
std::optional<PyObject*> arctan_fast(const Frame&, PyObject* const* args);
std::optional<PyObject*> arctan2_fast(const Frame&, PyObject* const* args);

// The bodies, one per function: each step the interpreter's generic
// operation.
PyObject* sin_body(const Frame&, PyObject* const* args);
PyObject* cosin_body(const Frame&, PyObject* const* args);
PyObject* tan_body(const Frame&, PyObject* const* args);
PyObject* tan_rad_body(const Frame&, PyObject* const* args);
PyObject* arctan_body(const Frame&, PyObject* const* args);
PyObject* arctan2_body(const Frame&, PyObject* const* args);

// Gives signal handlers and other threads their turn during a loop that may
// run long, as the interpreter's own loop does between bytecodes. A turn is
// due every kPasses passes (due() of the pass's number, counted from 0): it
// runs the pending signal handlers, raises an exception that another thread
// set for this one, and lets go of the interpreter's lock when a waiting
// thread wants it (see lock_wanted). A handler or a thread may then have
// changed anything, so a fast path checks its assumptions again after each
// turn.
class Pacer {
public:
    static constexpr long long kPasses = 64;
    static bool due(long long pass) { return (pass & (kPasses - 1)) == kPasses - 1; }
    // False with an exception set when a signal handler raised.
    bool turn();

private:
    SwitchClock clock_;
};

// The interpreter's generic operations, returning owned results. Operand
// order is the caller's: it decides rounding, the sign of zero and whose
// methods are tried first.
inline Ref add(Borrowed a, Borrowed b) { return Ref(PyNumber_Add(a, b)); }
inline Ref sub(Borrowed a, Borrowed b) { return Ref(PyNumber_Subtract(a, b)); }
inline Ref mul(Borrowed a, Borrowed b) { return Ref(PyNumber_Multiply(a, b)); }
inline Ref truediv(Borrowed a, Borrowed b) { return Ref(PyNumber_TrueDivide(a, b)); }
inline Ref rem(Borrowed a, Borrowed b) { return Ref(PyNumber_Remainder(a, b)); }
inline Ref power(Borrowed a, Borrowed b) { return Ref(PyNumber_Power(a, b, Py_None)); }
inline Ref iadd(Borrowed a, Borrowed b) { return Ref(PyNumber_InPlaceAdd(a, b)); }
inline Ref isub(Borrowed a, Borrowed b) { return Ref(PyNumber_InPlaceSubtract(a, b)); }
inline Ref imul(Borrowed a, Borrowed b) { return Ref(PyNumber_InPlaceMultiply(a, b)); }
inline Ref neg(Borrowed a) { return Ref(PyNumber_Negative(a)); }
inline Ref absolute(Borrowed a) { return Ref(PyNumber_Absolute(a)); }
inline Ref attr(Borrowed o, Borrowed name) { return Ref(PyObject_GetAttr(o, name)); }

inline Ref call(Borrowed f, Borrowed a)
{
    PyObject* args[] = {a};
    return Ref(PyObject_Vectorcall(f, args, 1, nullptr));
}
inline Ref call(Borrowed f, Borrowed a, Borrowed b)
{
    PyObject* args[] = {a, b};
    return Ref(PyObject_Vectorcall(f, args, 2, nullptr));
}

// A comparison used as a condition: the rich comparison, then the truth
// value of its result. 1 or 0, or -1 with an exception set.
inline int test(Borrowed a, int op, Borrowed b)
{
    Ref r(PyObject_RichCompare(a, b, op));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

}  // namespace trig
