// The array module, geometry.trigonometry_arrays: its definition and state,
// the six functions of geometry.trigonometry over arrays, each element what
// the scalar function gives for float(element), bound as Python functions
// of their signatures bind, with their docstrings made from the table, and
// one call from its arguments to its result: the arguments' checks, the
// operands and result (operands.h), the elements (elements.h).
#include "arrays.h"

#include "elements.h"
#include "functions.h"
#include "operands.h"
#include "workers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace trig::arrays {

namespace {

// ---- one call --------------------------------------------------------------------

// A call's arguments, bound as a Python function of this signature binds
// them, with its messages: the operands by position only; arctan's iter by
// position or keyword; out and errors by keyword.
struct Arguments {
    PyObject* operands[kMaxParams] = {};
    PyObject* optional = nullptr;  // arctan's iter, nullptr where not given
    PyObject* out = Py_None;
    PyObject* errors = nullptr;    // "raise" where not given
    PyObject* threads = nullptr;   // 1 where not given
};

// The keyword-only parameters, after the operands and arctan's iter.
constexpr const char* kOptions[] = {"out", "errors", "threads"};

// errors="raise", the default, or "nan": whether an element whose scalar
// call raises an arithmetic error, a ValueError or an UnboundLocalError is
// NaN.
bool nan_for_errors(PyObject* errors, bool& nan)
{
    nan = false;
    if (!errors)
        return true;
    if (PyUnicode_Check(errors) && (PyUnicode_CompareWithASCIIString(errors, "raise") == 0 ||
                                    (nan = PyUnicode_CompareWithASCIIString(errors, "nan") == 0)))
        return true;
    PyErr_Format(PyUnicode_Check(errors) ? PyExc_ValueError : PyExc_TypeError,
                 "errors must be 'raise' or 'nan', not %R", errors);
    return false;
}

// threads=1, the default; an int of 1 or more, or 0 for as many as the
// process may run on at once. More than a call can use are as many as it
// can.
bool threads_of(PyObject* threads, int& n)
{
    n = 1;
    if (!threads)
        return true;
    if (!PyLong_Check(threads)) {
        PyErr_Format(PyExc_TypeError, "threads must be an int, not %.200s", Py_TYPE(threads)->tp_name);
        return false;
    }
    int overflow = 0;
    const long asked = PyLong_AsLongAndOverflow(threads, &overflow);
    if (overflow < 0 || (!overflow && asked < 0)) {
        PyErr_Format(PyExc_ValueError, "threads must be 0 or more, not %R", threads);
        return false;
    }
    n = overflow || asked > kMaxThreads ? kMaxThreads : asked == 0 ? available_cores() : static_cast<int>(asked);
    return true;
}

// The elements of `input` read from a copy of its memory, where writing
// `result` could change one not yet read: out and the operand share memory,
// but not element for element. The copy keeps the operand's layout and its
// elements' alignment.
bool unshared(Operand& input, const Layout& laid, const Result& result, const Shape& shape,
              std::unique_ptr<char[], void (*)(void*)>& copy)
{
    const char *in_low, *in_high, *out_low, *out_high;
    input.span(in_low, in_high);
    result.span(out_low, out_high);
    if (input.kind == Kind::number || !out_low || in_high <= out_low || out_high <= in_low)
        return true;
    bool same = laid.base == result.layout.base && input.doubles && result.doubles;
    for (int d = 0; same && d < shape.ndim; ++d)
        same = laid.strides[d] == result.layout.strides[d];
    if (same)
        return true;
    const std::size_t skew = reinterpret_cast<std::uintptr_t>(in_low) % alignof(double);
    const std::size_t length = static_cast<std::size_t>(in_high - in_low);
    copy = {static_cast<char*>(PyMem_Malloc(length + skew + 1)), PyMem_Free};
    if (!copy) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(copy.get() + skew, in_low, length);
    input.base = copy.get() + skew + (input.base - in_low);
    return true;
}

// The array function of `which` on its bound arguments.
PyObject* over_arrays(PyObject* module, Fn which, const Arguments& bound)
{
    const FunctionFacts& row = facts(which);
    // What the scalar function would refuse of every element is refused once,
    // before any: an errors that is neither, arctan's iter that range()
    // refuses.
    bool nan;
    int threads;
    if (!nan_for_errors(bound.errors, nan) || !threads_of(bound.threads, threads))
        return nullptr;
    if (bound.optional && !Ref(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), bound.optional)))
        return nullptr;
    const int count = row.nrequired;
    Operand a{row.operands[0]}, b{count > 1 ? row.operands[1] : nullptr};
    Operand* operands[2] = {&a, &b};
    for (int k = 0; k < count; ++k)
        if (!operands[k]->take(module, bound.operands[k]))
            return nullptr;
    Shape shape;
    if (!broadcast(operands, count, shape))
        return nullptr;
    Result result;
    if (!result.make(module, std::max(a.kind, count > 1 ? b.kind : Kind::number), shape, bound.out))
        return nullptr;
    std::unique_ptr<char[], void (*)(void*)> copies[2] = {{nullptr, PyMem_Free}, {nullptr, PyMem_Free}};
    Elements call{which, nullptr, bound.optional, nan, threads, count, shape, {}, {}, {}, result.layout, result.write,
                  result.doubles};
    for (int k = 0; k < count; ++k) {
        if (!unshared(*operands[k], laid_out(*operands[k], shape), result, shape, copies[k]))
            return nullptr;
        call.in[k] = laid_out(*operands[k], shape);
        call.read[k] = operands[k]->read;
        call.in_doubles[k] = operands[k]->doubles && !copies[k];
    }
    Ref function(PyObject_GetAttrString(state_of(module).trigonometry, row.name));
    if (!function)
        return nullptr;
    call.function = function.get();
    if (!make_elements(state_of(module), call))
        return nullptr;
    return result.finish(module);
}

// ---- binding ----------------------------------------------------------------------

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
        if (names(key, kOptions[0])) {
            bound.out = value;
        } else if (names(key, kOptions[1])) {
            bound.errors = value;
        } else if (names(key, kOptions[2])) {
            bound.threads = value;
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

// ---- the functions ----------------------------------------------------------------

template <Fn F>
PyObject* function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    Arguments bound;
    if (!bind(facts(F), args, nargs, kwnames, bound))
        return nullptr;
    return over_arrays(module, F, bound);
}

// What every function's docstring says of its arguments, its results, its
// siblings and its errors.
constexpr const char kOverArrays[] =
    "An argument is a Python number, a NumPy array or scalar, another buffer (an\n"
    "array.array, a memoryview, bytes) of any shape and layout, or a sequence of\n"
    "numbers. Its elements are read as float() reads them, of any real format (ints and\n"
    "unsigned ints of every size, bools, float16, float32, float64, of either byte\n"
    "order); complex, object and masked arrays are refused. A sequence is taken as\n"
    "numpy.asarray(x, dtype=numpy.float64) takes it where NumPy is installed, and as\n"
    "array.array('d', x) where it is not. arctan2's y and x broadcast together as NumPy's\n"
    "arrays do.\n"
    "\n"
    "The result is of the arguments' kind and shape: a NumPy float64 array for a NumPy\n"
    "argument (a NumPy float64 where the result has no dimensions), an array.array('d')\n"
    "for an array.array or another buffer (a memoryview of the result's shape over one\n"
    "where it has more than one dimension), and a float for numbers alone. With `out`,\n"
    "a writable buffer of doubles of the result's shape (any strides, either byte\n"
    "order), the results go there and `out` is returned.\n"
    "\n"
    "Each element is exactly the scalar function's: sin(nan) and sin(inf) are 0.0, as\n"
    "geometry.trigonometry.sin gives. Where geometry.trigonometry binds its own function,\n"
    "constants.pi is a float and algebra.sqrt is math.sqrt, the elements are computed from\n"
    "pi as it is read when the call begins, and again after each run of them and each\n"
    "element that is a call of the scalar function, so that an element follows the\n"
    "siblings as its own scalar call would find them (a change that a signal handler or\n"
    "another thread makes applies from the next element made). A long call computes them\n"
    "with the interpreter's lock released, in runs between which signals, exceptions set\n"
    "by other threads and other threads are served. Otherwise each element is a call of\n"
    "the scalar function, which reads the siblings itself.\n"
    "\n"
    "With threads=n (0: as many as the process may run on), a long call's elements are\n"
    "made in n contiguous chunks by n threads at once, with the interpreter's lock\n"
    "released, from the siblings as the call reads them when it begins, while the calling\n"
    "thread serves signals, exceptions set by other threads and other threads, and stops\n"
    "the threads at the first that raises. The elements that need a call of the scalar\n"
    "function are made after, by the calling thread, in index order; where the siblings\n"
    "have changed by then, the elements from there on are made again in order.\n"
    "\n"
    "Where the scalar call for an element raises, this call raises the same exception,\n"
    "for the first such element, with a note naming its index in __notes__ (on Python\n"
    "3.10 too, where a traceback does not print it); the results before it are written,\n"
    "those from it on are not (with threads, those that the threads made are written\n"
    "wherever they lie). With errors='nan', an element whose call raises an\n"
    "arithmetic error (ZeroDivisionError, OverflowError), a ValueError or an\n"
    "UnboundLocalError is NaN instead, and any other exception still stops the call.";

// The docstrings, made from the table when the module is first loaded: the
// signature (the operands, arctan's iter with its default), the summary,
// and what every function's says.
char docs[kFunctions][4096];

void write_doc(const FunctionFacts& row)
{
    char signature[128];
    if (row.nrequired == 2)
        std::snprintf(signature, sizeof signature, "%s, %s, /", row.operands[0], row.operands[1]);
    else if (row.nparams > row.nrequired)
        std::snprintf(signature, sizeof signature, "%s, /, %s=%d", row.operands[0], row.params[1], kDefaultSteps);
    else
        std::snprintf(signature, sizeof signature, "%s, /", row.operands[0]);
    std::snprintf(docs[index(row.id)], sizeof docs[0], "%s($module, %s, *, out=None, errors='raise', threads=1)\n--\n\n%s\n\n%s",
                  row.name, signature, row.array_doc, kOverArrays);
}

template <std::size_t... F>
std::array<PyMethodDef, sizeof...(F) + 1> methods_of(std::index_sequence<F...>)
{
    return {{{kTable[F].name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function<static_cast<Fn>(F)>)),
              METH_FASTCALL | METH_KEYWORDS, docs[F]}...,
             {nullptr, nullptr, 0, nullptr}}};
}

std::array<PyMethodDef, kFunctions + 1> methods = methods_of(std::make_index_sequence<kFunctions>());

// The elements made so far by each way: the machine loop (and of them on
// vector lanes) and scalar calls.
PyObject* counts(PyObject* module, PyObject*)
{
    const State& state = state_of(module);
    return Py_BuildValue("{sKsKsK}", "loop", state.by_loop, "lanes", state.on_lanes, "calls", state.by_calls);
}

PyMethodDef counts_def = {"_counts", counts, METH_NOARGS,
                          "The elements made since the module was imported: by the machine loop ('loop'), of\n"
                          "them on vector lanes ('lanes'), and by calls of the scalar functions ('calls')."};

// The machine loops' instruction set: the widest that the processor has,
// or the one that TRIGONOMETRY_LANES names, read once, at import. A name
// that names no set of this build is an ImportError, not a quiet default:
// a run that means to prove a path must get that path.
bool choose_kernels(State& state)
{
    const char* asked = std::getenv("TRIGONOMETRY_LANES");
    state.kernels = chosen_kernels(asked);
    if (state.kernels)
        return true;
    char known[64] = "";
    for (const Kernels* set : instruction_sets())
        std::snprintf(known + std::strlen(known), sizeof known - std::strlen(known), "%s%s", *known ? ", " : "",
                      set->name);
    PyErr_Format(PyExc_ImportError, "TRIGONOMETRY_LANES=%s names no instruction set of this module (%s)", asked,
                 known);
    return false;
}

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
    state.unfilled = array_layout_known(array_type.get());
    if (!choose_kernels(state))
        return -1;
    Ref counts_function(PyCFunction_NewEx(&counts_def, module, nullptr));
    if (!counts_function || PyModule_AddObjectRef(module, "_counts", counts_function.get()) < 0 ||
        PyModule_AddObjectRef(module, "machine_loops", state.offer ? Py_True : Py_False) < 0 ||
        PyModule_AddStringConstant(module, "instruction_set", state.kernels->name) < 0)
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
    Py_VISIT(state.numpy);
    return 0;
}

int clear(PyObject* module)
{
    State& state = state_of(module);
    Py_CLEAR(state.trigonometry);
    Py_CLEAR(state.array_type);
    Py_CLEAR(state.numpy);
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
    "The functions of geometry.trigonometry over arrays (NumPy's, array.array, other\n"
    "buffers, sequences of numbers), element for element the same bits as the scalar\n"
    "functions.",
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
