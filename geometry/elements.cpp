// The elements of an array call (elements.h): the machine loops over runs
// of doubles, the cursor that walks the result in C order and brings each
// row's elements to them (in place where they are doubles at addresses of
// doubles, else read into a scratch run and written back), the scalar calls
// for the elements the loops leave, and the turns between runs.
#include "elements.h"

#include "chains.h"
#include "pacing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace trig::arrays {

namespace {

// ---- the machine loops ----------------------------------------------------------

// One run of a loop over `n` elements: the first operand `a` (arctan2's y),
// the second `b` (arctan2's x, else unused), arctan's steps, and where the
// results go, which may be `a` or `b` themselves.
struct Batch {
    double pi;
    const double* a;
    const double* b;
    long long steps;
    double* out;
    Py_ssize_t n;
};

// Runs the elements in order, each written to `out` as made, and gives the
// index of the first that its leaf call would leave to the held way (out
// there and beyond not written), or n. Runs no code of the interpreter:
// callable with the interpreter's lock released.
using Loop = Py_ssize_t (*)(const Batch&);

template <Fn F>
concept HasElement = requires(LoopWay& way, double a, double& out) { Element<F>::of(way, a, a, 1LL, out); };

template <Fn F>
[[gnu::flatten]] Py_ssize_t loop(const Batch& batch)
{
    static_assert(HasElement<F>, "a function of the table has no element: its Element<> in chains.h");
    LoopWay way{{batch.pi}};
    for (Py_ssize_t i = 0; i < batch.n; ++i) {
        double result;
        if (!Element<F>::of(way, batch.a[i], batch.b ? batch.b[i] : 0.0, batch.steps, result))
            return i;
        batch.out[i] = result;
    }
    return batch.n;
}

template <std::size_t... F>
constexpr std::array<Loop, sizeof...(F)> loops_of(std::index_sequence<F...>)
{
    return {loop<static_cast<Fn>(F)>...};
}

constexpr std::array<Loop, kFunctions> kLoops = loops_of(std::make_index_sequence<kFunctions>());

// ---- the walk over the result ---------------------------------------------------

// The elements a row brings at a time where they are read into scratch.
constexpr Py_ssize_t kScratch = 2048;

struct FreeMemory {
    void operator()(double* p) const { PyMem_Free(p); }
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
        size_ = shape.size();
        locate();
    }

    bool done() const { return position_ >= size_; }
    Py_ssize_t row_length() const { return dims_[nd_ - 1]; }
    Py_ssize_t position() const { return position_; }
    // The elements left in the row.
    Py_ssize_t row() const { return dims_[nd_ - 1] - index_[nd_ - 1]; }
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
    Py_ssize_t size_ = 0;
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

class Maker {
public:
    Maker(State& state, Elements& call) : state_(state), call_(call), cursor_(call) {}

    bool make()
    {
        Reading now = read_offer();
        const bool unlocked = now.work && static_cast<long double>(now.work) * call_.shape.size() >= kUnlockedWork;
        while (!cursor_.done()) {
            if (!now.work) {
                if (!scalar_calls())
                    return false;
                now = read_offer();
                continue;
            }
            if (!scratch_for_runs())
                return false;
            Made made;
            if (unlocked) {
                const Unlocked let_others_run;
                made = machine_run(now);
            } else {
                made = machine_run(now);
            }
            state_.by_loop += made.elements;
            if (made.left) {
                const Run one = bring(1);
                if (!scalar_element(one, 0))
                    return false;
                put(one);
            }
            if (!cursor_.done() && !pacer_.turn())
                return false;
            now = read_offer();
        }
        return true;
    }

private:
    // What the scalar module says of the call now: whether it may run its
    // machine loop (the work of an element in loop passes, else 0), with the
    // pi and the steps it read. The loop takes no element of more steps than
    // a run has passes: such an element is a scalar call, whose own loop
    // takes its turns.
    struct Reading {
        long long work = 0;
        double pi = 0.0;
        long long steps = 0;
    };

    Reading read_offer() const
    {
        Reading r;
        if (state_.offer)
            r.work = state_.offer->ready(call_.function, call_.which, call_.iter, &r.pi, &r.steps);
        if (r.work > kRunPasses)
            r.work = 0;
        return r;
    }

    // Up to `most` of the row's next elements, as doubles.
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

    // Scratch for layout k (an operand's, or the result's as 2), made with the
    // interpreter's lock held; nullptr with MemoryError.
    double* scratch_for(int k)
    {
        if (!scratch_[k]) {
            scratch_[k].reset(static_cast<double*>(PyMem_Malloc(kScratch * sizeof(double))));
            if (!scratch_[k])
                PyErr_NoMemory();
        }
        return scratch_[k].get();
    }

    // The scratch that the runs will use, made before they let go of the
    // lock: for each layout whose elements are not doubles in place along
    // the rows.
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

    // What a run made: its elements, and whether it stopped at one that the
    // loop leaves, at the cursor.
    struct Made {
        unsigned long long elements = 0;
        bool left = false;
    };

    // One run of the machine loop, of at most kRunPasses passes.
    Made machine_run(const Reading& now)
    {
        Made made;
        const Loop loop = kLoops[index(call_.which)];
        for (Py_ssize_t budget = kRunPasses / now.work; budget > 0 && !cursor_.done();) {
            const Run run = bring(budget);
            const Py_ssize_t done = loop({now.pi, run.a, run.b, now.steps, run.out, run.n});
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

    // Scalar calls, a pass each, up to a turn.
    bool scalar_calls()
    {
        while (!cursor_.done()) {
            const Run run = bring(kTurnPasses - calls_ % kTurnPasses);
            if (!run.out)
                return false;
            for (Py_ssize_t j = 0; j < run.n; ++j)
                if (!scalar_element(run, j)) {
                    put(run, j);
                    return false;
                }
            put(run);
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
                note_index(cursor_.position() + j);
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
    Cursor cursor_;
    Pacer pacer_;
    long long calls_ = 0;
    Scratch scratch_[3];
};

}  // namespace

bool make_elements(State& state, Elements& call)
{
    Maker maker(state, call);
    return maker.make();
}

}  // namespace trig::arrays
