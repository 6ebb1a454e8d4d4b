// What a loop that may run long owes the interpreter (Pacer: signal
// handlers, exceptions set by other threads, other threads' turns), and
// what foreign code that a fast path calls is owed (Nested: the depth of
// the chain of calls it stands in for).
#include "trig.h"

namespace trig {

bool Pacer::turn()
{
    if (PyErr_CheckSignals() < 0 || raise_async_exc(process.delivery) < 0)
        return false;
    if (lock_wanted(thread_state(), clock_))
        let_go_of_lock(clock_);
    return true;
}

Nested::Nested(int depth) : depth_(depth) { count_call(PyThreadState_Get(), depth_); }
Nested::~Nested() { count_call(PyThreadState_Get(), -depth_); }

}  // namespace trig
