// The running call's frame (frame.cpp): what a body needs to reach the
// module's namespace, with the cache of each module-global lookup, and to
// mark where an exception left it; the traceback entry of a failing exec
// step; and the look at the C stack before a body descends.
#pragma once

#include "compat.h"
#include "process.h"
#include "ref.h"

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
    Ref global(Fn f) const { return global(trig::global(f)); }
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

// One cached result of a module-global lookup per name: an equal stamp
// proves that the namespace still binds the same object.
struct CachedLookup {
    Stamp stamp{};
    PyObject* value = nullptr;  // borrowed: the unchanged dict holds it
};
extern CachedLookup lookups[kGlobals];

// Adds the entry of a failing exec step, "init geometry.trigonometry" at
// `line`, and gives the step's failure result, -1.
int init_failed(int line);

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

}  // namespace trig
