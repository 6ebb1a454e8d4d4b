// The threads of one array call (workers.h), on POSIX threads and Linux's
// futex; bound to the C library's first versions of the thread functions,
// which every glibc since 2.17 has (glibc.h).
#include "workers.h"

#include "glibc.h"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

TRIG_FIRST_VERSION_OF(pthread_create);
TRIG_FIRST_VERSION_OF(pthread_join);

// The header keeps thread ids as unsigned long so that it need not include pthread.h.
static_assert(sizeof(pthread_t) == sizeof(unsigned long));

namespace trig::arrays {

int available_cores()
{
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 1;
    const int n = CPU_COUNT(&cores);
    return n > 0 ? n : 1;
}

void Signal::raise()
{
    // The release pairs with the acquire in value(): whoever reads the new count also sees what
    // the worker wrote before raising it.
    word_.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<unsigned*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Signal::wait(unsigned seen)
{
    static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned) && std::atomic<unsigned>::is_always_lock_free);
    const timespec guard{0, 10'000'000};
    // The kernel compares the word with `seen` again before sleeping, so a raise just after this
    // check isn't lost. The sleep ends after 10 ms at the latest, perhaps with the count
    // unchanged, so callers must recheck.
    if (value() == seen)
        syscall(SYS_futex, reinterpret_cast<unsigned*>(&word_), FUTEX_WAIT_PRIVATE, seen, &guard, nullptr, 0);
}

Threads::Threads(int n, Body body, void* context)
{
    for (int k = 0; k < n && k < kMaxThreads; ++k) {
        // The thread reads this entry after pthread_create returns, so it lives in the object, not
        // on the stack.
        starts_[k] = {body, context, k};
        pthread_t id;
        if (pthread_create(&id, nullptr, run, &starts_[k]) != 0)
            break;
        ids_[k] = id;
        started_ = k + 1;
    }
}

void Threads::join()
{
    // Counting down to 0 makes a second join(), such as the destructor's, do nothing.
    for (; started_ > 0; --started_)
        pthread_join(ids_[started_ - 1], nullptr);
}

void* Threads::run(void* start)
{
    const Start& s = *static_cast<const Start*>(start);
    s.body(s.context, s.k);
    return nullptr;
}

}  // namespace trig::arrays
