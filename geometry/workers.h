// The threads of one array call (workers.cpp): the cores the process may
// use, threads started for the call's chunks and joined before it returns,
// and the count by which they tell the calling thread that a run is done.
// None of it touches the interpreter: the workers run without its lock.
#pragma once

#include <atomic>

namespace trig::arrays {

// The most threads one call starts.
inline constexpr int kMaxThreads = 64;

// The cores this process may run on (its CPU affinity), at least 1.
int available_cores();

// A count that the workers raise and the calling thread waits on (a futex
// word): each raise wakes it.
class Signal {
public:
    unsigned value() const { return word_.load(std::memory_order_acquire); }
    void raise();
    // Returns once the count is no longer `seen`, or after a while (a
    // guard against a wake that never comes, not a clock the call keeps).
    void wait(unsigned seen);

private:
    std::atomic<unsigned> word_{0};
};

// body(context, k) for each k in [0, n), each on a thread of its own,
// joined by join() or on destruction. A thread that could not be started
// (the system's limit) is not: started() says how many were, the first
// ones.
class Threads {
public:
    using Body = void (*)(void* context, int k);
    Threads(int n, Body body, void* context);
    ~Threads() { join(); }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    int started() const { return started_; }
    void join();

private:
    struct Start {
        Body body;
        void* context;
        int k;
    };
    static void* run(void* start);

    unsigned long ids_[kMaxThreads];  // pthread_t
    Start starts_[kMaxThreads];
    int started_ = 0;
};

}  // namespace trig::arrays
