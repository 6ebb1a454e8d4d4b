// What a loop that may run long owes the interpreter (Pacer: signal
// handlers, exceptions set by other threads, other threads' turns), and
// what foreign code that a fast path calls is owed (Nested: the depth of
// the chain of calls it stands in for).
#include "trig.h"

#include <ctime>

namespace trig {

namespace {

long long monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whether this interpreter has a thread besides the running one.
bool others_about()
{
    PyThreadState* ts = PyThreadState_Get();
    PyThreadState* head = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(ts));
    return head != ts || PyThreadState_Next(head) != nullptr;
}

}  // namespace

bool Pacer::turn()
{
    if (PyErr_CheckSignals() < 0 || raise_async_exc(process.delivery) < 0)
        return false;
    // The interpreter's switch interval, 5 ms by default.
    constexpr long long kInterval = 5000000;
    const long long now = monotonic_ns();
    if (last_ == 0)
        last_ = now;
    if (now - last_ < kInterval || !others_about())
        return true;
    // A waiting thread wakes when the lock is let go, but it is not yet
    // running when a release that ends at once takes the lock back: it would
    // wait on and on. Sleeping a moment lets it take the lock; it then runs
    // until this thread's own wait asks it to let go.
    Py_BEGIN_ALLOW_THREADS
    const timespec pause{0, 50000};
    nanosleep(&pause, nullptr);
    Py_END_ALLOW_THREADS
    last_ = monotonic_ns();
    return true;
}

Nested::Nested(int depth) : depth_(depth) { count_call(PyThreadState_Get(), depth_); }
Nested::~Nested() { count_call(PyThreadState_Get(), -depth_); }

}  // namespace trig
