// The turns of the loops that may run long (Pacer), in both modules, and
// the depth of what a fast path calls (Nested).
#include "pacing.h"

namespace trig {

namespace {

// What delivers another thread's exception (raise_async_exc): made on
// first use, under the interpreter's lock, and kept for the process.
Delivery delivery;

}  // namespace

bool Pacer::turn()
{
    if (PyErr_CheckSignals() < 0 || raise_async_exc(delivery) < 0)
        return false;
    if (lock_wanted(thread_state(), clock_))
        let_go_of_lock(clock_);
    return true;
}

Nested::Nested(int depth) : depth_(depth) { count_call(PyThreadState_Get(), depth_); }
Nested::~Nested() { count_call(PyThreadState_Get(), -depth_); }

}  // namespace trig
