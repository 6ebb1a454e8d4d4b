// The array module, geometry.trigonometry_arrays: the six functions of
// geometry.trigonometry over buffers of doubles, each element what the
// scalar function gives for float(element). Where the scalar function
// could make its leaf call, the module's machine loops (the chains of
// chains.h on its LoopWay) make the elements, with the interpreter's lock
// released for a long call, in runs between which signals, other threads'
// exceptions and other threads are served (pacing.h); an element that the
// leaf would leave, and every element of any other call, is a call of the
// scalar function itself, with the lock held.
#include "chains.h"
#include "compat.h"
#include "functions.h"
#include "loops.h"
#include "pacing.h"
#include "ref.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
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

// ---- the module's state -----------------------------------------------------------

// The scalar module, whose functions the calls read, the type of the arrays
// made, the scalar module's offer (nullptr where it made none of this
// build's: every element is then a scalar call), and the elements made each
// way since the module was imported.
struct State {
    PyObject* trigonometry;
    PyObject* array_type;
    const loops::Offer* offer;
    unsigned long long by_loop;
    unsigned long long by_calls;
};

State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

// ---- buffers ----------------------------------------------------------------------

// Whether a buffer's format is a native C double.
bool is_double_format(const char* format)
{
    if (!format)
        return false;
    constexpr char kNativeOrder = std::endian::native == std::endian::little ? '<' : '>';
    if (*format == '@' || *format == '=' || *format == kNativeOrder)
        ++format;
    return std::strcmp(format, "d") == 0;
}

// A buffer of doubles, held from its check to the end of the call: while it
// is held, its exporter refuses to resize or release its memory (an
// array.array or a memoryview raises BufferError).
class Doubles {
public:
    Doubles() = default;
    Doubles(const Doubles&) = delete;
    Doubles& operator=(const Doubles&) = delete;
    ~Doubles()
    {
        if (held_)
            PyBuffer_Release(&view_);
    }

    // `o` as the buffer `what` of the call, writable for `out`; false with
    // a TypeError or ValueError that says what is wrong with it.
    bool take(PyObject* o, const char* what, bool writable)
    {
        if (!PyObject_CheckBuffer(o)) {
            PyErr_Format(PyExc_TypeError, "%s must be a buffer of doubles, not '%.200s'", what, Py_TYPE(o)->tp_name);
            return false;
        }
        if (PyObject_GetBuffer(o, &view_, writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO) < 0) {
            if (writable)
                refuse_read_only(o, what);
            return false;
        }
        held_ = true;
        if (view_.itemsize != sizeof(double) || !is_double_format(view_.format)) {
            PyErr_Format(PyExc_TypeError, "%s must hold doubles (format 'd'), not format '%s'", what,
                         view_.format ? view_.format : "B");
            return false;
        }
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", what);
            return false;
        }
        return true;
    }

    // The memory, which may lie at any address: read and written as doubles
    // only where aligned().
    char* bytes() const { return static_cast<char*>(view_.buf); }
    bool aligned() const { return reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0; }
    double* data() const { return reinterpret_cast<double*>(bytes()); }
    Py_ssize_t size() const { return view_.len / static_cast<Py_ssize_t>(sizeof(double)); }
    std::size_t length() const { return static_cast<std::size_t>(view_.len); }
    // Whether the two share memory but not element for element.
    bool straddles(const Doubles& other) const
    {
        const char* a = bytes();
        const char* b = other.bytes();
        return a != b && a < b + other.length() && b < a + length();
    }

private:
    // A writable buffer refused: "read-only" where the object exports one
    // for reading alone (the exporter's BufferError), else its own error as
    // it stands (a released memoryview, no memory, an interrupt).
    static void refuse_read_only(PyObject* o, const char* what)
    {
        if (!PyErr_ExceptionMatches(PyExc_BufferError))
            return;
        Py_buffer probe;
        {
            const PendingError pending;
            if (PyObject_GetBuffer(o, &probe, PyBUF_RECORDS_RO) < 0) {
                PyErr_Clear();
                return;  // the BufferError of the writable request stands
            }
        }
        PyBuffer_Release(&probe);
        PyErr_Format(PyExc_TypeError, "%s must be a writable buffer of doubles, not read-only '%.200s'", what,
                     Py_TYPE(o)->tp_name);
    }

    Py_buffer view_{};
    bool held_ = false;
};

struct FreeMemory {
    void operator()(double* p) const { PyMem_Free(p); }
};
using Copy = std::unique_ptr<double[], FreeMemory>;

// A copy of the doubles of `buffer`, aligned; nullptr with MemoryError.
double* copied(const Doubles& buffer, Copy& copy)
{
    copy.reset(static_cast<double*>(PyMem_Malloc(std::max<std::size_t>(1, buffer.length()))));
    if (!copy) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy.get(), buffer.bytes(), buffer.length());
    return copy.get();
}

// The operands of `input` as they were when the call began: copied where
// `out` straddles them (writing a result must not change an element not
// yet read) or where they do not lie at an address of a double.
const double* readable(const Doubles& input, const Doubles& out, Copy& copy)
{
    if (input.aligned() && !out.straddles(input))
        return input.data();
    return copied(input, copy);
}

// Where the results go: into `out` itself, or, where it does not lie at an
// address of a double, into a copy of it that is written back (whatever
// the call made) when it ends.
class Results {
public:
    explicit Results(const Doubles& out) : out_(out) {}
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;
    ~Results()
    {
        if (copy_)
            std::memcpy(out_.bytes(), copy_.get(), out_.length());
    }
    double* data() { return out_.aligned() ? out_.data() : copied(out_, copy_); }

private:
    const Doubles& out_;
    Copy copy_;
};

// ---- one call -------------------------------------------------------------------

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

// One call over arrays: the function, its scalar function, the operands
// and arctan's `iter` as given (nullptr: not given), and where the results
// go.
struct Call {
    Fn which;
    PyObject* function;
    const double* a;
    const double* b;  // arctan2's x, else nullptr
    PyObject* iter;
    double* out;
    Py_ssize_t n;
};

// Element `i` by a call of the scalar function, its result converted as
// float() does; false with the exception raised there, noted with the index.
bool scalar_element(const Call& call, Py_ssize_t i)
{
    Ref first(PyFloat_FromDouble(call.a[i]));
    Ref second(call.b ? PyFloat_FromDouble(call.b[i]) : Py_XNewRef(call.iter));
    if (!first || (call.b && !second))
        return false;
    PyObject* args[] = {first.get(), second.get()};
    Ref result(PyObject_Vectorcall(call.function, args, second ? 2 : 1, nullptr));
    const double value = result ? PyFloat_AsDouble(result.get()) : -1.0;
    if (value == -1.0 && PyErr_Occurred()) {
        char note[48];
        std::snprintf(note, sizeof note, "at index %zd", i);
        add_note(note);
        return false;
    }
    call.out[i] = value;
    return true;
}

// What the scalar module says of the call now: whether it may run its
// machine loop (the work of an element in loop passes, else 0), with the pi
// and the steps it read. The loop takes no element of more steps than a run
// has passes: such an element is a scalar call, whose own loop takes its
// turns.
struct Reading {
    long long work = 0;
    double pi = 0.0;
    long long steps = 0;
};

Reading read_offer(const loops::Offer* offer, const Call& call)
{
    Reading r;
    if (offer)
        r.work = offer->ready(call.function, call.which, call.iter, &r.pi, &r.steps);
    if (r.work > kRunPasses)
        r.work = 0;
    return r;
}

// Makes the elements in order: by the machine loop in runs of about
// kRunPasses passes, with the lock released where the call's work is at
// least kUnlockedWork passes; an element that the loop leaves, and every
// element while the loop may not run, by a scalar call, a pass each. A turn
// follows each run and each kTurnPasses scalar calls. pi and the steps are
// read again after anything that may have run code (a turn, a scalar
// call), so that every element follows the siblings as the scalar call of
// that element would find them.
bool make_elements(const Call& call, State& state)
{
    Pacer pacer;
    Reading now = read_offer(state.offer, call);
    const bool unlocked = now.work && static_cast<long double>(now.work) * call.n >= kUnlockedWork;
    long long calls = 0;
    for (Py_ssize_t i = 0; i < call.n;) {
        if (!now.work) {
            if (!scalar_element(call, i++))
                return false;
            ++state.by_calls;
            if (Pacer::due(calls++)) {
                if (!pacer.turn())
                    return false;
                now = read_offer(state.offer, call);
            }
            continue;
        }
        const Py_ssize_t run = static_cast<Py_ssize_t>(kRunPasses / now.work);
        const Py_ssize_t length = std::min(run, call.n - i);
        const Batch batch{now.pi, call.a + i, call.b ? call.b + i : nullptr, now.steps, call.out + i, length};
        const Loop loop = kLoops[index(call.which)];
        Py_ssize_t done;
        if (unlocked) {
            const Unlocked let_others_run;
            done = loop(batch);
        } else {
            done = loop(batch);
        }
        i += done;
        state.by_loop += static_cast<unsigned long long>(done);
        if (done < length) {
            if (!scalar_element(call, i++))
                return false;
            ++state.by_calls;
        }
        if (i < call.n && !pacer.turn())
            return false;
        now = read_offer(state.offer, call);
    }
    return true;
}

// The array function of `which`: its operands' buffers `a` (and `b`), the
// results into `out` (None: a new array.array('d')), which it returns.
PyObject* over_arrays(PyObject* module, Fn which, PyObject* a_obj, PyObject* b_obj, PyObject* iter, PyObject* out_obj)
{
    State& state = state_of(module);
    const FunctionFacts& row = facts(which);
    const bool pair = b_obj != nullptr;
    Doubles a, b;
    if (!a.take(a_obj, row.operands[0], false) || (pair && !b.take(b_obj, row.operands[1], false)))
        return nullptr;
    const Py_ssize_t n = a.size();
    if (pair && b.size() != n)
        return PyErr_Format(PyExc_ValueError, "%s and %s must have the same length, not %zd and %zd",
                            row.operands[0], row.operands[1], n, b.size());
    Ref out_ref;
    if (out_obj == Py_None) {
        Ref zero(PyObject_CallFunction(state.array_type, "s(d)", "d", 0.0));
        out_ref = zero ? Ref(PySequence_Repeat(zero.get(), n)) : Ref();
    } else {
        out_ref = Ref::borrow(out_obj);
    }
    Doubles out;
    if (!out_ref || !out.take(out_ref.get(), "out", true))
        return nullptr;
    if (out.size() != n)
        return PyErr_Format(PyExc_ValueError, "out must hold as many doubles as %s (%zd), not %zd", row.operands[0],
                            n, out.size());
    Copy a_copy, b_copy;
    const double* a_data = readable(a, out, a_copy);
    const double* b_data = pair ? readable(b, out, b_copy) : nullptr;
    if (!a_data || (pair && !b_data))
        return nullptr;
    Results results(out);
    double* out_data = results.data();
    if (!out_data)
        return nullptr;
    Ref function(PyObject_GetAttrString(state.trigonometry, row.name));
    if (!function)
        return nullptr;
    const Call call{which, function.get(), a_data, b_data, iter, out_data, n};
    return make_elements(call, state) ? out_ref.release() : nullptr;
}

// ---- the functions ------------------------------------------------------------

// A call's arguments, bound as a Python function of this signature binds
// them, with its messages: the operands by position only; arctan's iter by
// position or keyword; out by keyword.
struct Arguments {
    PyObject* operands[kMaxParams] = {};
    PyObject* optional = nullptr;  // arctan's iter, nullptr where not given
    PyObject* out = Py_None;
};

bool names(PyObject* key, const char* name) { return PyUnicode_CompareWithASCIIString(key, name) == 0; }

// "'a'", "'a' and 'b'": the names of the operands from `first` that are
// missing.
void raise_missing(const FunctionFacts& row, Py_ssize_t first)
{
    const Py_ssize_t missing = row.nrequired - first;
    if (missing == 1)
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", row.name,
                     row.operands[first]);
    else
        PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional arguments: '%s' and '%s'", row.name,
                     missing, row.operands[first], row.operands[first + 1]);
}

// The operands named by keyword: "'angles'", "'y, x'", as Python words it.
void raise_positional_only(const FunctionFacts& row, PyObject* kwnames)
{
    char named[64] = "";
    for (int p = 0; p < row.nrequired; ++p)
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j)
            if (names(PyTuple_GET_ITEM(kwnames, j), row.operands[p])) {
                if (*named)
                    std::strncat(named, ", ", sizeof named - std::strlen(named) - 1);
                std::strncat(named, row.operands[p], sizeof named - std::strlen(named) - 1);
                break;
            }
    PyErr_Format(PyExc_TypeError, "%s() got some positional-only arguments passed as keyword arguments: '%s'",
                 row.name, named);
}

bool bind(const FunctionFacts& row, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Arguments& bound)
{
    const Py_ssize_t most = row.nparams;
    if (nargs > most) {
        if (row.nrequired == most)
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd were given", row.name, most,
                         most == 1 ? "" : "s", nargs);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %d to %zd positional arguments but %zd were given",
                         row.name, row.nrequired, most, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i)
        (i < row.nrequired ? bound.operands[i] : bound.optional) = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        PyObject* value = args[nargs + j];
        if (names(key, "out")) {
            bound.out = value;
        } else if (row.nparams > row.nrequired && names(key, row.params[row.nrequired])) {
            if (bound.optional) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", row.name,
                             row.params[row.nrequired]);
                return false;
            }
            bound.optional = value;
        } else {
            bool positional_only = false;
            for (Py_ssize_t k = 0; k < nkw; ++k)
                for (int p = 0; p < row.nrequired; ++p)
                    positional_only |= names(PyTuple_GET_ITEM(kwnames, k), row.operands[p]);
            if (positional_only)
                raise_positional_only(row, kwnames);
            else
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", row.name, key);
            return false;
        }
    }
    if (nargs < row.nrequired) {
        raise_missing(row, nargs);
        return false;
    }
    return true;
}

template <Fn F>
PyObject* function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    const FunctionFacts& row = facts(F);
    Arguments bound;
    if (!bind(row, args, nargs, kwnames, bound))
        return nullptr;
    return over_arrays(module, F, bound.operands[0], row.nrequired > 1 ? bound.operands[1] : nullptr,
                       bound.optional, bound.out);
}

// What every function's docstring says of its elements, its siblings and
// its errors.
constexpr const char kOverArrays[] =
    "The argument is a C-contiguous buffer of doubles: an array.array('d'), a float64\n"
    "NumPy array, a memoryview. The results go into `out`, a writable buffer of as many\n"
    "doubles, which is returned, or else into a new array.array('d').\n"
    "\n"
    "Where geometry.trigonometry binds its own function, constants.pi is a float and\n"
    "algebra.sqrt is math.sqrt, the elements are computed from pi as it is read when the\n"
    "call begins, and again after each run of them and each element that is a call of\n"
    "the scalar function, so that an element follows the siblings as its own scalar\n"
    "call would find them (a change that a signal handler or another thread makes\n"
    "applies from the next element made). A long call computes them with the\n"
    "interpreter's lock released, in runs between which signals, exceptions set by other\n"
    "threads and other threads are served. Otherwise each element is a call of the\n"
    "scalar function, which reads the siblings itself.\n"
    "\n"
    "Where the scalar call for an element raises, this call raises the same exception, for\n"
    "the first such element, with a note naming its index (from Python 3.11); the results\n"
    "before it are written, those from it on are not.";

// The docstrings, made from the table when the module is first loaded: the
// signature (the operands, arctan's iter with its default), the summary,
// and what every function's says.
char docs[kFunctions][2048];

void write_doc(const FunctionFacts& row)
{
    char signature[128];
    if (row.nrequired == 2)
        std::snprintf(signature, sizeof signature, "%s, %s, /", row.operands[0], row.operands[1]);
    else if (row.nparams > row.nrequired)
        std::snprintf(signature, sizeof signature, "%s, /, %s=%d", row.operands[0], row.params[1], kDefaultSteps);
    else
        std::snprintf(signature, sizeof signature, "%s, /", row.operands[0]);
    std::snprintf(docs[index(row.id)], sizeof docs[0], "%s($module, %s, *, out=None)\n--\n\n%s\n\n%s", row.name,
                  signature, row.array_doc, kOverArrays);
}

template <std::size_t... F>
std::array<PyMethodDef, sizeof...(F) + 1> methods_of(std::index_sequence<F...>)
{
    return {{{kTable[F].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function<static_cast<Fn>(F)>)),
              METH_FASTCALL | METH_KEYWORDS, docs[F]}...,
             {nullptr, nullptr, 0, nullptr}}};
}

std::array<PyMethodDef, kFunctions + 1> methods = methods_of(std::make_index_sequence<kFunctions>());

// The elements made so far by each way: the machine loop and scalar calls.
PyObject* counts(PyObject* module, PyObject*)
{
    const State& state = state_of(module);
    return Py_BuildValue("{sKsK}", "loop", state.by_loop, "calls", state.by_calls);
}

PyMethodDef counts_def = {"_counts", counts, METH_NOARGS,
                          "The elements made since the module was imported, by the machine loop and by calls of\n"
                          "the scalar functions."};

// ---- the module -----------------------------------------------------------------

// Imports the scalar module, which makes its offer, and array.array; takes
// the offer where it is of this build, and says whether it did.
int exec(PyObject* module)
{
    State& state = state_of(module);
    Ref trigonometry(PyImport_ImportModule("geometry.trigonometry"));
    Ref array(trigonometry ? PyImport_ImportModule("array") : nullptr);
    Ref array_type(array ? PyObject_GetAttrString(array.get(), "array") : nullptr);
    if (!array_type)
        return -1;
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* capsule = dict ? PyDict_GetItemString(dict, loops::kOffer) : nullptr;
    const auto* offer =
        capsule ? static_cast<const loops::Offer*>(PyCapsule_GetPointer(capsule, loops::kOffer)) : nullptr;
    if (!offer)
        PyErr_Clear();
    state.offer = loops::compatible(offer) ? offer : nullptr;
    Ref counts_function(PyCFunction_NewEx(&counts_def, module, nullptr));
    if (!counts_function || PyModule_AddObjectRef(module, "_counts", counts_function.get()) < 0 ||
        PyModule_AddObjectRef(module, "machine_loops", state.offer ? Py_True : Py_False) < 0)
        return -1;
    state.trigonometry = trigonometry.release();
    state.array_type = array_type.release();
    return 0;
}

int traverse(PyObject* module, visitproc visit, void* arg)
{
    State& state = state_of(module);
    Py_VISIT(state.trigonometry);
    Py_VISIT(state.array_type);
    return 0;
}

int clear(PyObject* module)
{
    State& state = state_of(module);
    Py_CLEAR(state.trigonometry);
    Py_CLEAR(state.array_type);
    return 0;
}

void free_module(void* module) { clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "trigonometry_arrays",
    "The functions of geometry.trigonometry over buffers of doubles, element for element\n"
    "the same bits as the scalar functions.",
    sizeof(State),
    methods.data(),
    slots,
    traverse,
    clear,
    free_module,
};

}  // namespace

}  // namespace trig::arrays

PyMODINIT_FUNC PyInit_trigonometry_arrays()
{
    for (const trig::FunctionFacts& row : trig::kTable)
        trig::arrays::write_doc(row);
    return PyModuleDef_Init(&trig::arrays::definition);
}
