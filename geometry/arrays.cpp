// The array module, geometry.trigonometry_arrays: the six functions of
// geometry.trigonometry over buffers of doubles, each element what the
// scalar function gives for float(element). Where the scalar function
// could make its leaf call, the scalar module's machine loop (loops.h)
// makes the elements with the interpreter's lock released, in runs between
// which signals and other threads are served; an element that the leaf
// would leave, and every element of any other call, is a call of the
// scalar function itself, with the lock held.
#include "compat.h"
#include "loops.h"
#include "ref.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace trig::arrays {

namespace {

using loops::Kernel;

// The passes of a machine loop in one run with the lock released, some
// 2.5 million instructions (under a millisecond): the longest wait of a
// signal or of another thread for the lock.
constexpr long long kRunPasses = 1 << 14;
// The scalar calls between two looks at signals and other threads.
constexpr Py_ssize_t kScalarRun = 256;

// The module's state: the scalar module, whose functions the calls read,
// the type of the arrays made, and the scalar module's offer (nullptr where
// it made none: every element is then a scalar call).
struct State {
    PyObject* trigonometry;
    PyObject* array_type;
    const loops::Offer* offer;
};

State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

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

// One call over arrays: the scalar function, the operands and arctan's
// `iter` as given (nullptr: not given), and where the results go.
struct Call {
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

// Signals served, and other threads let run, between two runs.
bool between_runs()
{
    if (PyErr_CheckSignals() < 0)
        return false;
    Unlocked let_others_run;
    return true;
}

// The elements from `i` on by scalar calls.
bool scalar_elements(const Call& call, Py_ssize_t i)
{
    for (; i < call.n; ++i)
        if (!scalar_element(call, i) || ((i + 1) % kScalarRun == 0 && !between_runs()))
            return false;
    return true;
}

// What the scalar module says of a call of `kernel` now: whether it may run
// its machine loop (the work of an element in loop passes, else 0), with the
// pi and the steps it read.
struct Reading {
    long long work = 0;
    double pi = 0.0;
    long long steps = 0;
};

Reading read_offer(const loops::Offer* offer, const Call& call, Kernel kernel)
{
    Reading r;
    if (offer)
        r.work = offer->ready(call.function, kernel, call.iter, &r.pi, &r.steps);
    return r;
}

// The elements by the machine loop, in runs of about kRunPasses passes with
// the lock released; an element that it leaves by a scalar call. pi and the
// steps are read again wherever code may have run since (a signal handler,
// another thread while the lock was let go, a scalar call), so that every
// element follows the siblings as the scalar call of that element would
// find them: where the loop may no longer run, the rest are scalar calls.
bool machine_elements(const Call& call, const loops::Offer* offer, Kernel kernel)
{
    const loops::Loop loop = offer ? offer->loops[static_cast<int>(kernel)] : nullptr;
    Py_ssize_t i = 0;
    for (Reading now = read_offer(offer, call, kernel); i < call.n; now = read_offer(offer, call, kernel)) {
        if (!now.work)
            return scalar_elements(call, i);
        const Py_ssize_t run = static_cast<Py_ssize_t>(std::max(1LL, kRunPasses / now.work));
        const Py_ssize_t length = std::min(run, call.n - i);
        const loops::Batch batch{now.pi, call.a + i, call.b ? call.b + i : nullptr, now.steps, call.out + i, length};
        Py_ssize_t done;
        {
            Unlocked unlocked;
            done = loop(batch);
        }
        i += done;
        if (done < length && !scalar_element(call, i++))
            return false;
        if (PyErr_CheckSignals() < 0)
            return false;
    }
    return true;
}

// The array function of `kernel`: its operands' buffers `a` (and `b`), the
// results into `out` (None: a new array.array('d')), which it returns.
PyObject* over_arrays(PyObject* module, Kernel kernel, const char* name, const char* operand, PyObject* a_obj,
                      PyObject* b_obj, PyObject* iter, PyObject* out_obj)
{
    const State& state = state_of(module);
    const bool pair = kernel == Kernel::arctan2;
    Doubles a, b;
    if (!a.take(a_obj, operand, false) || (pair && !b.take(b_obj, "x", false)))
        return nullptr;
    const Py_ssize_t n = a.size();
    if (pair && b.size() != n)
        return PyErr_Format(PyExc_ValueError, "y and x must have the same length, not %zd and %zd", n, b.size());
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
        return PyErr_Format(PyExc_ValueError, "out must hold as many doubles as %s (%zd), not %zd", operand, n,
                            out.size());
    Copy a_copy, b_copy;
    const double* a_data = readable(a, out, a_copy);
    const double* b_data = pair ? readable(b, out, b_copy) : nullptr;
    if (!a_data || (pair && !b_data))
        return nullptr;
    Results results(out);
    double* out_data = results.data();
    if (!out_data)
        return nullptr;
    Ref function(PyObject_GetAttrString(state.trigonometry, name));
    if (!function)
        return nullptr;
    const Call call{function.get(), a_data, b_data, iter, out_data, n};
    return machine_elements(call, state.offer, kernel) ? out_ref.release() : nullptr;
}

// Each function's arguments, as its signature in the docstring names them.
PyObject* one_operand(PyObject* module, PyObject* args, PyObject* kwargs, Kernel kernel, const char* format,
                      const char* name)
{
    static const char* keywords[] = {"", "out", nullptr};
    PyObject* angles;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &angles, &out))
        return nullptr;
    return over_arrays(module, kernel, name, "angles", angles, nullptr, nullptr, out);
}

PyObject* sin(PyObject* module, PyObject* args, PyObject* kwargs)
{
    return one_operand(module, args, kwargs, Kernel::sin, "O|$O:sin", "sin");
}

PyObject* cosin(PyObject* module, PyObject* args, PyObject* kwargs)
{
    return one_operand(module, args, kwargs, Kernel::cosin, "O|$O:cosin", "cosin");
}

PyObject* tan(PyObject* module, PyObject* args, PyObject* kwargs)
{
    return one_operand(module, args, kwargs, Kernel::tan, "O|$O:tan", "tan");
}

PyObject* tan_rad(PyObject* module, PyObject* args, PyObject* kwargs)
{
    return one_operand(module, args, kwargs, Kernel::tan_rad, "O|$O:_tan_rad", "_tan_rad");
}

PyObject* arctan(PyObject* module, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"", "iter", "out", nullptr};
    PyObject* x;
    PyObject* iter = nullptr;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:arctan", const_cast<char**>(keywords), &x, &iter, &out))
        return nullptr;
    return over_arrays(module, Kernel::arctan, "arctan", "x", x, nullptr, iter, out);
}

PyObject* arctan2(PyObject* module, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"", "", "out", nullptr};
    PyObject* y;
    PyObject* x;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:arctan2", const_cast<char**>(keywords), &y, &x, &out))
        return nullptr;
    return over_arrays(module, Kernel::arctan2, "arctan2", "y", y, x, nullptr, out);
}

// What every function's docstring says of its elements, its siblings and
// its errors.
#define TRIG_OVER_ARRAYS                                                                                   \
    "The argument is a C-contiguous buffer of doubles: an array.array('d'), a float64\n"                  \
    "NumPy array, a memoryview. The results go into `out`, a writable buffer of as many\n"               \
    "doubles, which is returned, or else into a new array.array('d').\n"                                  \
    "\n"                                                                                                    \
    "Where geometry.trigonometry binds its own function, constants.pi is a float and\n"                   \
    "algebra.sqrt is math.sqrt, pi and sqrt are read once, when the call begins, and the\n"               \
    "elements are computed with the interpreter's lock released, in runs between which\n"                \
    "signals and other threads are served. Otherwise each element is a call of the scalar\n"             \
    "function, which reads them itself.\n"                                                                 \
    "\n"                                                                                                    \
    "Where the scalar call for an element raises, this call raises the same exception, for\n"           \
    "the first such element, with a note naming its index (from Python 3.11); the results\n"            \
    "before it are written, those from it on are not."

PyMethodDef methods[] = {
    {"sin", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sin)), METH_VARARGS | METH_KEYWORDS,
     "sin($module, angles, /, *, out=None)\n--\n\n"
     "The sine of each angle in degrees: element for element, bit for bit, what\n"
     "geometry.trigonometry.sin gives for float(angle).\n\n" TRIG_OVER_ARRAYS},
    {"cosin", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cosin)), METH_VARARGS | METH_KEYWORDS,
     "cosin($module, angles, /, *, out=None)\n--\n\n"
     "The cosine of each angle in degrees: element for element, bit for bit, what\n"
     "geometry.trigonometry.cosin gives for float(angle).\n\n" TRIG_OVER_ARRAYS},
    {"tan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tan)), METH_VARARGS | METH_KEYWORDS,
     "tan($module, angles, /, *, out=None)\n--\n\n"
     "The tangent of each angle in degrees: element for element, bit for bit, what\n"
     "geometry.trigonometry.tan gives for float(angle).\n\n" TRIG_OVER_ARRAYS},
    {"_tan_rad", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tan_rad)), METH_VARARGS | METH_KEYWORDS,
     "_tan_rad($module, angles, /, *, out=None)\n--\n\n"
     "The tangent of each angle in radians: element for element, bit for bit, what\n"
     "geometry.trigonometry._tan_rad gives for float(angle).\n\n" TRIG_OVER_ARRAYS},
    {"arctan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arctan)), METH_VARARGS | METH_KEYWORDS,
     "arctan($module, x, /, iter=20, *, out=None)\n--\n\n"
     "The inverse tangent of each x, in radians: element for element, bit for bit, what\n"
     "geometry.trigonometry.arctan gives for float(x) and iter (its own default where\n"
     "iter is not given).\n\n" TRIG_OVER_ARRAYS},
    {"arctan2", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arctan2)), METH_VARARGS | METH_KEYWORDS,
     "arctan2($module, y, x, /, *, out=None)\n--\n\n"
     "The angle of each point (x, y), in radians: element for element, bit for bit, what\n"
     "geometry.trigonometry.arctan2 gives for float(y) and float(x). y and x have the\n"
     "same length.\n\n" TRIG_OVER_ARRAYS},
    {nullptr, nullptr, 0, nullptr},
};

#undef TRIG_OVER_ARRAYS

// Imports the scalar module, which makes its offer, and array.array.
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
    state.offer = offer && offer->size == sizeof(loops::Offer) ? offer : nullptr;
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
    methods,
    slots,
    traverse,
    clear,
    free_module,
};

}  // namespace

}  // namespace trig::arrays

PyMODINIT_FUNC PyInit_trigonometry_arrays() { return PyModuleDef_Init(&trig::arrays::definition); }
