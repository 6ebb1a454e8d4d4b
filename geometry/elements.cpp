// The elements of an array call (elements.h): the machine loops over runs
// of doubles, the cursor that walks the result in C order and brings each
// row's elements to them (in place where they are doubles at addresses of
// doubles, else read into a scratch run and written back), the scalar calls
// for the elements the loops leave, and the turns between runs.
#include "elements.h"

#include "pacing.h"
#include "workers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace trig::arrays {

namespace {

// ---- the walk over the result ---------------------------------------------------

// The elements a row brings at a time where they are read into scratch.
constexpr Py_ssize_t kScratch = 2048;

// Made and freed by the raw allocator, which needs no lock: a worker's
// walk owns its scratch too.
struct FreeMemory {
    void operator()(double* p) const { PyMem_RawFree(p); }
};
using Scratch = std::unique_ptr<double[], FreeMemory>;

// The result's elements in C order, a row (its last dimension) at a time,
// with where each operand's and each result's element of the row lies.
// Dimensions along which every layout is contiguous are walked as one.
class Cursor {
public:
    explicit Cursor(Elements& call) : call_(call)
    {
        const Shape& shape = call.shape;
        for (int d = 0; d < shape.ndim; ++d) {
            if (shape.dims[d] == 1)
                continue;
            if (nd_ > 0 && merges(d)) {
                dims_[nd_ - 1] *= shape.dims[d];
                for (int k = 0; k < kLayouts; ++k)
                    strides_[k][nd_ - 1] = stride(k, d);
                continue;
            }
            dims_[nd_] = shape.dims[d];
            for (int k = 0; k < kLayouts; ++k)
                strides_[k][nd_] = stride(k, d);
            ++nd_;
        }
        if (nd_ == 0) {
            dims_[0] = 1;
            nd_ = 1;
        }
        end_ = shape.size();
        locate();
    }

    // The cursor at the element numbered `from` in C order, walking up to
    // `to`.
    void seek(Py_ssize_t from, Py_ssize_t to)
    {
        position_ = from;
        end_ = to;
        // A result of no elements has a dimension of 0: its walk is done.
        for (int d = nd_ - 1; d >= 0; --d) {
            index_[d] = dims_[d] ? from % dims_[d] : 0;
            from = dims_[d] ? from / dims_[d] : 0;
        }
        locate();
    }

    bool done() const { return position_ >= end_; }
    Py_ssize_t row_length() const { return dims_[nd_ - 1]; }
    Py_ssize_t position() const { return position_; }
    // The elements left in the row, up to the end of the walk.
    Py_ssize_t row() const { return std::min(dims_[nd_ - 1] - index_[nd_ - 1], end_ - position_); }
    // Where layout k's element at the cursor lies, and the step from one of
    // the row's to the next.
    char* at(int k) const { return at_[k]; }
    Py_ssize_t step(int k) const { return strides_[k][nd_ - 1]; }

    void advance(Py_ssize_t n)
    {
        position_ += n;
        index_[nd_ - 1] += n;
        if (index_[nd_ - 1] < dims_[nd_ - 1]) {
            for (int k = 0; k < kLayouts; ++k)
                at_[k] += n * strides_[k][nd_ - 1];
            return;
        }
        for (int d = nd_ - 1; d > 0 && index_[d] == dims_[d]; --d) {
            index_[d] = 0;
            ++index_[d - 1];
        }
        locate();
    }

private:
    // The layouts: the operands', then the result's.
    static constexpr int kLayouts = 3;

    Py_ssize_t stride(int k, int d) const { return layout(k).strides[d]; }
    const Layout& layout(int k) const { return k < 2 ? call_.in[k] : call_.out; }
    // Whether dimension d walks on from the last one kept, in every layout.
    bool merges(int d) const
    {
        for (int k = 0; k < kLayouts; ++k)
            if (strides_[k][nd_ - 1] != stride(k, d) * call_.shape.dims[d])
                return false;
        return true;
    }
    void locate()
    {
        for (int k = 0; k < kLayouts; ++k) {
            char* p = layout(k).base;
            for (int d = 0; d < nd_; ++d)
                p += index_[d] * strides_[k][d];
            at_[k] = p;
        }
    }

    Elements& call_;
    int nd_ = 0;
    Py_ssize_t dims_[kMaxDims] = {};
    Py_ssize_t strides_[kLayouts][kMaxDims] = {};
    Py_ssize_t index_[kMaxDims] = {};
    char* at_[kLayouts] = {};
    Py_ssize_t position_ = 0;
    Py_ssize_t end_ = 0;
};

// A stretch of a row as the loop takes it: its operands and results as
// doubles, in place or in scratch.
struct Run {
    const double* a;
    const double* b;
    double* out;
    Py_ssize_t n;
    bool written;  // out is the result's own memory
};

// The interpreter's lock released for the length of a block.
class Unlocked {
public:
    Unlocked() : saved_(PyEval_SaveThread()) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() { PyEval_RestoreThread(saved_); }

private:
    PyThreadState* saved_;
};

// What the scalar module says of the call at one moment: whether it may run
// its machine loop (the work of an element in loop passes, else 0), with
// the pi and the steps it read.
struct Reading {
    long long work = 0;
    double pi = 0.0;
    long long steps = 0;

    // The same reading, pi to the bit.
    bool operator==(const Reading& other) const
    {
        return work == other.work && steps == other.steps && std::memcmp(&pi, &other.pi, sizeof pi) == 0;
    }
};

// What a run made: its elements (of them on vector lanes), and whether it
// stopped at one that the loop leaves, at the cursor.
struct Made {
    unsigned long long elements = 0;
    Py_ssize_t on_lanes = 0;
    bool left = false;
};

// A walk over a stretch of the result in C order, with the scratch that
// brings its elements to the loop and takes the results back. Its runs of
// the machine loop touch nothing of the interpreter: a worker runs them
// without its lock, once the scratch is made.
class Walk {
public:
    explicit Walk(Elements& call) : call_(call), cursor_(call) {}

    Cursor& cursor() { return cursor_; }

    // Up to `most` of the row's next elements, as doubles; out nullptr
    // with MemoryError where scratch could not be made.
    Run bring(Py_ssize_t most)
    {
        const Py_ssize_t n = std::min({most, cursor_.row(), kScratch});
        Run run{nullptr, nullptr, nullptr, n, false};
        const double* in[2] = {};
        for (int k = 0; k < call_.operands; ++k) {
            if (call_.in_doubles[k] && (cursor_.step(k) == sizeof(double) || n == 1)) {
                in[k] = reinterpret_cast<const double*>(cursor_.at(k));
                continue;
            }
            double* scratch = scratch_for(k);
            if (!scratch)
                return {nullptr, nullptr, nullptr, 0, false};
            call_.read[k](cursor_.at(k), cursor_.step(k), n, scratch);
            in[k] = scratch;
        }
        run.a = in[0];
        run.b = call_.operands > 1 ? in[1] : nullptr;
        run.written = call_.out_doubles && (cursor_.step(2) == sizeof(double) || n == 1);
        run.out = run.written ? reinterpret_cast<double*>(cursor_.at(2)) : scratch_for(2);
        return run;
    }

    // The results of the run's first `n` elements into the result, and the
    // cursor past them.
    void put(const Run& run, Py_ssize_t n = -1)
    {
        if (n < 0)
            n = run.n;
        if (!run.written)
            call_.write(cursor_.at(2), cursor_.step(2), n, run.out);
        cursor_.advance(n);
    }

    // The scratch that the runs will use, made before they let go of the
    // lock: for each layout whose elements are not doubles in place along
    // the rows. False with MemoryError.
    bool scratch_for_runs()
    {
        const bool rows_of_one = cursor_.row_length() == 1;
        for (int k = 0; k < 3; ++k) {
            if (k == 1 && call_.operands < 2)
                continue;
            const bool doubles = k < 2 ? call_.in_doubles[k] : call_.out_doubles;
            if (!(doubles && (rows_of_one || cursor_.step(k) == sizeof(double))) && !scratch_for(k))
                return false;
        }
        return true;
    }

    // One run of the machine loop, of at most kRunPasses passes.
    Made machine_run(Loop loop, const Reading& now)
    {
        Made made;
        for (Py_ssize_t budget = kRunPasses / now.work; budget > 0 && !cursor_.done();) {
            const Run run = bring(budget);
            const Py_ssize_t done = loop({now.pi, run.a, run.b, now.steps, run.out, run.n, &made.on_lanes});
            put(run, done);
            made.elements += static_cast<unsigned long long>(done);
            budget -= done;
            if (done < run.n) {
                made.left = true;
                break;
            }
        }
        return made;
    }

private:
    // Scratch for layout k (an operand's, or the result's as 2); nullptr
    // where it could not be made, with MemoryError where the lock is held
    // (a worker's scratch is made before it starts).
    double* scratch_for(int k)
    {
        if (!scratch_[k]) {
            scratch_[k].reset(static_cast<double*>(PyMem_RawMalloc(kScratch * sizeof(double))));
            if (!scratch_[k] && PyGILState_Check())
                PyErr_NoMemory();
        }
        return scratch_[k].get();
    }

    Elements& call_;
    Cursor cursor_;
    Scratch scratch_[3];
};

// ---- the workers of a call in threads -------------------------------------------

// The elements that a worker's loop leaves, by index, that it notes for the
// calling thread; a worker that meets more stops there, and the calling
// thread makes the rest of its chunk.
constexpr int kLeftNoted = 256;

// One thread's chunk of the result, [begin, end), and what it made of it:
// its elements but those it left, up to `stopped` (end, unless it met more
// than it notes or was stopped).
struct Worker {
    explicit Worker(Elements& call) : walk(call) {}

    Walk walk;
    Py_ssize_t begin = 0;
    Py_ssize_t end = 0;
    Py_ssize_t stopped = 0;
    Py_ssize_t left[kLeftNoted];
    int noted = 0;
    Made made;
};

// What the workers share: the loop, the reading they all make their
// elements with, the count of runs made, and the word that stops them.
//
// The calling thread takes a turn after the runs it is told of (`runs`),
// and counts its turns (`turns`); a worker makes its run r only once the
// calling thread has taken r - kAhead + 1 turns. So however late the
// system schedules the calling thread, the workers make at most kAhead
// runs each between two of its turns: a signal stops them within that many
// runs, as it stops a call in one thread within one.
constexpr unsigned kAhead = 2;

struct Crew {
    Loop loop;
    Reading reading;
    Worker* workers;
    Signal runs;
    Signal turns;
    std::atomic<int> running;
    std::atomic<bool> stop{false};
};

// A worker's thread: runs of the machine loop over its chunk, each counted
// for the calling thread, until the chunk is made or the crew is stopped.
void work(void* context, int k)
{
    Crew& crew = *static_cast<Crew*>(context);
    Worker& w = crew.workers[k];
    const auto stopped = [&] { return crew.stop.load(std::memory_order_relaxed); };
    for (unsigned run = 0; !w.walk.cursor().done(); ++run) {
        for (unsigned turns = crew.turns.value(); run >= turns + kAhead && !stopped(); turns = crew.turns.value())
            crew.turns.wait(turns);
        if (stopped())
            break;
        const Made made = w.walk.machine_run(crew.loop, crew.reading);
        w.made.elements += made.elements;
        w.made.on_lanes += made.on_lanes;
        if (made.left) {
            if (w.noted == kLeftNoted)
                break;
            w.left[w.noted++] = w.walk.cursor().position();
            w.walk.cursor().advance(1);
        }
        crew.runs.raise();
    }
    w.stopped = w.walk.cursor().position();
    crew.running.fetch_sub(1, std::memory_order_release);
    crew.runs.raise();
}

// The workers of a call, made in memory of the raw allocator (which needs
// no lock, and no C++ runtime) and destroyed with it.
class Workers {
public:
    Workers(Elements& call, int n)
        : workers_(static_cast<Worker*>(PyMem_RawMalloc(sizeof(Worker) * static_cast<std::size_t>(n))))
    {
        if (!workers_) {
            PyErr_NoMemory();
            return;
        }
        for (; n_ < n; ++n_)
            new (&workers_[n_]) Worker(call);
    }
    ~Workers()
    {
        for (int k = 0; k < n_; ++k)
            workers_[k].~Worker();
        PyMem_RawFree(workers_);
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    explicit operator bool() const { return workers_ != nullptr; }
    Worker* get() { return workers_; }
    Worker& operator[](int k) { return workers_[k]; }

private:
    Worker* workers_;
    int n_ = 0;
};

// ---- the call -------------------------------------------------------------------

class Maker {
public:
    Maker(State& state, Elements& call) : state_(state), call_(call), walk_(call) {}

    bool make()
    {
        const Reading now = read_offer();
        const int n = crew_size(now);
        return n > 1 ? in_threads(now, n) : in_order(0, call_.shape.size());
    }

private:
    Cursor& cursor() { return walk_.cursor(); }
    Loop loop() const { return state_.kernels->loops[index(call_.which)]; }

    // The reading now. The loop takes no element of more steps than a run
    // has passes: such an element is a scalar call, whose own loop takes
    // its turns.
    Reading read_offer() const
    {
        Reading r;
        if (state_.offer)
            r.work = state_.offer->ready(call_.function, call_.which, call_.iter, &r.pi, &r.steps);
        if (r.work > kRunPasses)
            r.work = 0;
        return r;
    }

    // How many threads make the call: those asked for, each with at least a
    // run of work; 1 where the elements are scalar calls.
    int crew_size(const Reading& now) const
    {
        if (call_.threads <= 1 || !now.work)
            return 1;
        // In double, whose rounding does not matter to a count of threads
        // (a long double is a library's soft float on aarch64).
        const double runs = static_cast<double>(now.work) * static_cast<double>(call_.shape.size()) / kRunPasses;
        return static_cast<int>(std::min({static_cast<double>(call_.threads), runs, static_cast<double>(kMaxThreads)}));
    }

    // The elements from `from` up to `to`, in order, by this thread: runs
    // of the machine loop (with the lock released, for a long call) and
    // scalar calls, with a turn between any two runs and the siblings read
    // again after each.
    bool in_order(Py_ssize_t from, Py_ssize_t to)
    {
        cursor().seek(from, to);
        Reading now = read_offer();
        const bool unlocked =
            now.work && static_cast<double>(now.work) * static_cast<double>(call_.shape.size()) >= kUnlockedWork;
        while (!cursor().done()) {
            if (!now.work) {
                if (!scalar_calls())
                    return false;
                now = read_offer();
                continue;
            }
            if (!walk_.scratch_for_runs())
                return false;
            Made made;
            if (unlocked) {
                const Unlocked let_others_run;
                made = walk_.machine_run(loop(), now);
            } else {
                made = walk_.machine_run(loop(), now);
            }
            count(made);
            if (made.left && !scalar_call_here())
                return false;
            if (!cursor().done() && !pacer_.turn())
                return false;
            now = read_offer();
        }
        return true;
    }

    // The elements in `n` contiguous chunks, each made by a worker of its
    // own with the reading `now`, while this thread serves the turns, a turn
    // after each run that a worker makes; then, in index order, the
    // elements that the workers left, by scalar calls. A turn that raises
    // stops the workers (at the end of their runs).
    bool in_threads(const Reading& now, int n)
    {
        Workers workers(call_, n);
        if (!workers)
            return false;
        const Py_ssize_t size = call_.shape.size();
        // Chunk k starts at floor(size * k / n), without the product's
        // overflow: size = q * n + r, and r * k < n * n.
        const Py_ssize_t q = size / n, r = size % n;
        const auto start = [&](int k) { return q * k + r * k / n; };
        for (int k = 0; k < n; ++k) {
            Worker& w = workers[k];
            w.begin = w.stopped = start(k);
            w.end = start(k + 1);
            w.walk.cursor().seek(w.begin, w.end);
            if (!w.walk.scratch_for_runs())
                return false;
        }
        Crew crew{loop(), now, workers.get(), {}, {}, {n}};
        bool served = true;
        {
            Threads threads(n, work, &crew);
            // The chunks of threads that could not start are this thread's.
            crew.running.fetch_sub(n - threads.started(), std::memory_order_relaxed);
            while (crew.running.load(std::memory_order_acquire) > 0) {
                // Read before the turn is counted: a run that the count lets
                // a worker make changes it, and wakes this thread.
                const unsigned seen = crew.runs.value();
                crew.turns.raise();
                if (crew.running.load(std::memory_order_acquire) == 0)
                    break;
                {
                    const Unlocked let_others_run;
                    crew.runs.wait(seen);
                }
                if (!pacer_.turn()) {
                    served = false;
                    break;
                }
            }
            crew.stop.store(true, std::memory_order_relaxed);
            crew.turns.raise();
            const Unlocked let_others_run;
            threads.join();
        }
        for (int k = 0; k < n; ++k)
            count(workers[k].made);
        if (!served)
            return false;
        for (int k = 0; k < n; ++k) {
            Worker& w = workers[k];
            for (int j = 0; j < w.noted; ++j)
                if (!(read_offer() == now))
                    return in_order(w.left[j], size);
                else if (!scalar_call_at(w.left[j]))
                    return false;
            if (w.stopped < w.end) {
                // In order from there, up to the next chunk, whose elements
                // the siblings as they were made: from there on, anew, where
                // they have changed since.
                if (!in_order(w.stopped, w.end))
                    return false;
                if (!(read_offer() == now))
                    return in_order(w.end, size);
            }
        }
        return true;
    }

    void count(const Made& made)
    {
        state_.by_loop += made.elements;
        state_.on_lanes += static_cast<unsigned long long>(made.on_lanes);
    }

    // The element at the cursor by a call of the scalar function.
    bool scalar_call_here()
    {
        const Run one = walk_.bring(1);
        if (!one.out || !scalar_element(one, 0))
            return false;
        walk_.put(one);
        return true;
    }

    // The element numbered `position` by a call of the scalar function,
    // with a turn after every kTurnPasses of them.
    bool scalar_call_at(Py_ssize_t position)
    {
        cursor().seek(position, position + 1);
        if (!scalar_call_here())
            return false;
        return ++calls_ % kTurnPasses != 0 || pacer_.turn();
    }
    // Scalar calls, a pass each, up to a turn.
    bool scalar_calls()
    {
        while (!cursor().done()) {
            const Run run = walk_.bring(kTurnPasses - calls_ % kTurnPasses);
            if (!run.out)
                return false;
            for (Py_ssize_t j = 0; j < run.n; ++j)
                if (!scalar_element(run, j)) {
                    walk_.put(run, j);
                    return false;
                }
            walk_.put(run);
            calls_ += run.n;
            if (calls_ % kTurnPasses == 0)
                return pacer_.turn();
        }
        return true;
    }

    // Element j of the run by a call of the scalar function, its result
    // converted as float() does; with errors="nan" NaN where it raised an
    // arithmetic error, a ValueError or an UnboundLocalError. False with the
    // exception raised, noted with the element's index.
    bool scalar_element(const Run& run, Py_ssize_t j)
    {
        ++state_.by_calls;
        Ref first(PyFloat_FromDouble(run.a[j]));
        Ref second(run.b ? PyFloat_FromDouble(run.b[j]) : Py_XNewRef(call_.iter));
        if (!first || (run.b && !second))
            return false;
        PyObject* args[] = {first.get(), second.get()};
        Ref result(PyObject_Vectorcall(call_.function, args, second ? 2 : 1, nullptr));
        double value = result ? PyFloat_AsDouble(result.get()) : -1.0;
        if (value == -1.0 && PyErr_Occurred()) {
            if (call_.nan_for_errors &&
                (PyErr_ExceptionMatches(PyExc_ZeroDivisionError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
                 PyErr_ExceptionMatches(PyExc_OverflowError) || PyErr_ExceptionMatches(PyExc_UnboundLocalError))) {
                PyErr_Clear();
                value = std::nan("");
            } else {
                note_index(cursor().position() + j);
                return false;
            }
        }
        run.out[j] = value;
        return true;
    }

    // "at index 5", "at index (1, 2)": the element's index in the result,
    // which a result of no dimensions has not.
    void note_index(Py_ssize_t position) const
    {
        const Shape& shape = call_.shape;
        if (shape.ndim == 0)
            return;
        Py_ssize_t index[kMaxDims];
        for (int d = shape.ndim - 1; d >= 0; --d) {
            index[d] = position % shape.dims[d];
            position /= shape.dims[d];
        }
        char note[64 + 24 * kMaxDims] = "at index ";
        if (shape.ndim == 1)
            std::snprintf(note + 9, sizeof note - 9, "%zd", index[0]);
        else
            shape_text(shape.ndim, index, note + 9, sizeof note - 9);
        add_note(note);
    }

    State& state_;
    Elements& call_;
    Walk walk_;
    Pacer pacer_;
    long long calls_ = 0;
};

}  // namespace

bool make_elements(State& state, Elements& call)
{
    Maker maker(state, call);
    return maker.make();
}

}  // namespace trig::arrays
