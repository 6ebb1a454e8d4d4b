// The shims of compat.h: what the supported interpreters differ in, and
// the uses of their internals, one function each.
#include "compat.h"
#include "glibc.h"
#include "ref.h"

#include <frameobject.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

// The stack's bounds, read as every glibc since 2.17 reads them.
TRIG_FIRST_VERSION_OF(pthread_getattr_np);
TRIG_FIRST_VERSION_OF(pthread_attr_getstack);

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace trig {

// ---- the exception being raised --------------------------------------------------

#if PY_VERSION_HEX >= 0x030C0000
PendingError::PendingError() : type_(PyErr_GetRaisedException()) {}
PendingError::~PendingError() { PyErr_SetRaisedException(type_); }
PyObject* PendingError::value() { return type_; }
void PendingError::drop_traceback()
{
    if (type_)
        PyException_SetTraceback(type_, Py_None);
}
#else
PendingError::PendingError() { PyErr_Fetch(&type_, &value_, &traceback_); }
PendingError::~PendingError() { PyErr_Restore(type_, value_, traceback_); }
PyObject* PendingError::value()
{
    PyErr_NormalizeException(&type_, &value_, &traceback_);
    return value_;
}
void PendingError::drop_traceback()
{
    Py_CLEAR(traceback_);
    if (value_ && PyExceptionInstance_Check(value_))
        PyException_SetTraceback(value_, Py_None);
}
#endif

void add_note(const char* text)
{
    PendingError pending;
    PyObject* exc = pending.value();
    Ref note(PyUnicode_FromString(text));
    if (!exc || !note) {
        PyErr_Clear();
        return;
    }
#if PY_VERSION_HEX >= 0x030B0000
    if (!Ref(PyObject_CallMethod(exc, "add_note", "O", note.get())))
        PyErr_Clear();
#else
    Ref notes(PyObject_GetAttrString(exc, "__notes__"));
    if (!notes) {
        PyErr_Clear();
        notes = Ref(PyList_New(0));
        if (!notes || PyObject_SetAttrString(exc, "__notes__", notes.get()) < 0) {
            PyErr_Clear();
            return;
        }
    }
    if (!PyList_Check(notes.get()) || PyList_Append(notes.get(), note.get()) < 0)
        PyErr_Clear();
#endif
}

// ---- recursion ---------------------------------------------------------------------

namespace {

// From 3.14 the interpreter raises its own RecursionError ("Stack
// overflow") once less than twice its margin is left: 2048 words, 4096 in a
// debug build. The module's floor lies above that, so that its own refusal
// comes first.
#ifdef Py_DEBUG
constexpr std::size_t kMarginWords = 4096;
#else
constexpr std::size_t kMarginWords = 2048;
#endif
constexpr std::size_t kInterpreterReserve = PY_VERSION_HEX >= 0x030E0000 ? 2 * kMarginWords * sizeof(void*) : 0;

}  // namespace

constinit thread_local ThreadStack this_stack;

namespace {

// The most of a stack that memory can back: a quarter of the address space
// the process may have (RLIMIT_AS) and of the machine's memory, the rest
// left to everything else a deep chain of calls needs, its objects among
// them.
std::size_t backed_stack()
{
    std::size_t most = SIZE_MAX;
    rlimit space;
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
        most = static_cast<std::size_t>(space.rlim_cur) / 4;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        most = std::min(most, static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page));
    return most;
}

}  // namespace

[[gnu::cold]] void read_stack(ThreadStack& s)
{
    pthread_attr_t attributes;
    void* base = nullptr;
    std::size_t size = 0;
    s.low = s.high = s.floor = "";  // unknown: every address is outside it
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return;
    const int got = pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    // A size that can't be true (none, or one that runs past the end of the
    // address space) leaves the stack unknown: then, as up to 3.13, only the
    // interpreter's own checks guard it.
    const auto low = reinterpret_cast<std::uintptr_t>(base);
    if (got != 0 || size == 0 || low + size < low)
        return;
    s.high = static_cast<const char*>(base) + size;
    // The stack grows down from its top only as far as memory lets it: a
    // main thread under `ulimit -s unlimited` is given the whole gap below
    // it, tens of terabytes, which no memory backs. What the module counts
    // on is bounded by what can be.
    size = std::min(size, backed_stack());
    s.low = s.high - size;
    s.floor = s.low + std::min<std::size_t>(size, kInterpreterReserve + kLevel + size / 32);
}

bool refuse_call(PyThreadState* ts)
{
#if PY_VERSION_HEX >= 0x030C0000
    if (ts->recursion_headroom) {
        count_call(ts, 1);
        return false;
    }
    raise_recursion_error();
    return true;
#else
    (void)ts;
    return Py_EnterRecursiveCall("") != 0;
#endif
}

// ---- traceback entries ---------------------------------------------------------------

PyFrameObject* entry_frame(PyObject* code, PyObject* globals, int line)
{
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
#if PY_VERSION_HEX < 0x030B0000
    if (frame)
        frame->f_lineno = line;
#else
    (void)line;
#endif
    return frame;
}

Ref function_code(const char* filename, const char* name, int first_line, int nparams, PyObject* varnames)
{
#if PY_VERSION_HEX < 0x030B0000
    static const char kReturnNone[] = {'d', 0, 'S', 0};  // LOAD_CONST 0; RETURN_VALUE
    Ref bytecode(PyBytes_FromStringAndSize(kReturnNone, sizeof kReturnNone));
    Ref consts(PyTuple_Pack(1, Py_None));
    Ref empty(PyTuple_New(0));
    Ref file(PyUnicode_FromString(filename));
    Ref qualified(PyUnicode_FromString(name));
    Ref linetable(PyBytes_FromStringAndSize(nullptr, 0));
    if (!bytecode || !consts || !empty || !file || !qualified || !linetable)
        return {};
    return Ref(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        nparams, 0, 0, nparams, 1, CO_OPTIMIZED | CO_NEWLOCALS, bytecode.get(), consts.get(), empty.get(), varnames,
        empty.get(), empty.get(), file.get(), qualified.get(), first_line, linetable.get())));
#else
    Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, name, first_line)));
    Ref replace = code ? Ref(PyObject_GetAttrString(code.get(), "replace")) : Ref();
    Ref no_args(PyTuple_New(0));
    Ref changes(Py_BuildValue("{s:i,s:O,s:i,s:i}", "co_argcount", nparams, "co_varnames", varnames, "co_nlocals",
                              nparams, "co_flags", CO_OPTIMIZED | CO_NEWLOCALS));
    if (!replace || !no_args || !changes)
        return {};
    return Ref(PyObject_Call(replace.get(), no_args.get(), changes.get()));
#endif
}

int hide_vectorcall_offset(PyTypeObject* type)
{
#if PY_VERSION_HEX >= 0x030C0000
    Ref dict(PyType_GetDict(type));
#else
    Ref dict = Ref::borrow(type->tp_dict);
#endif
    if (!dict || PyDict_DelItemString(dict.get(), "__vectorcalloffset__") < 0)
        return -1;
    PyType_Modified(type);
    return 0;
}

// ---- stamps and tags -------------------------------------------------------------------

#if PY_VERSION_HEX >= 0x030C0000
uint64_t dict_changes = 1;

namespace {

int dict_watcher = -1;

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*)
{
    ++dict_changes;
    return 0;
}

}  // namespace

Stamp watched(PyObject* dict)
{
    if (dict_watcher < 0 || PyDict_Watch(dict_watcher, dict) < 0) {
        PyErr_Clear();
        return {};
    }
    return stamp(dict);
}

void watch_dicts()
{
    if (dict_watcher < 0 && (dict_watcher = PyDict_AddWatcher(on_dict_change)) < 0)
        PyErr_Clear();
}
#else
Stamp watched(PyObject* dict) { return stamp(dict); }
void watch_dicts() {}
#endif

bool reads_instance_dicts(PyTypeObject* t)
{
    return (t->tp_getattro == PyObject_GenericGetAttr || t->tp_getattro == PyModule_Type.tp_getattro) &&
           t->tp_dictoffset > 0;
}

Py_ssize_t mro_dicts(PyTypeObject* t, PyObject** out, Py_ssize_t most)
{
    PyObject* mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro))
        return -1;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < n && i < most; ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // A new reference to a dict that the type itself keeps.
        PyObject* dict = PyType_GetDict(base);
        Py_XDECREF(dict);
#else
        PyObject* dict = base->tp_dict;
#endif
        if (!dict)
            return -1;
        out[i] = dict;
    }
    return n;
}

bool is_builtin(PyObject* o, const char* module, const char* name)
{
    if (!PyCFunction_CheckExact(o))
        return false;
    auto* c = reinterpret_cast<PyCFunctionObject*>(o);
    if (std::strcmp(c->m_ml->ml_name, name) != 0 || c->m_ml->ml_flags != METH_O || !c->m_self ||
        !PyModule_Check(c->m_self))
        return false;
    const PyModuleDef* def = PyModule_GetDef(c->m_self);
    return def && def->m_name && std::strcmp(def->m_name, module) == 0;
}

// ---- arrays of doubles ----------------------------------------------------------------

namespace {

// array.array's object, as arraymodule.c lays it out from 3.10 to 3.15.
struct ArrayLayout {
    PyObject_VAR_HEAD
    char* ob_item;
    Py_ssize_t allocated;
    const void* ob_descr;
    PyObject* weakreflist;
    Py_ssize_t ob_exports;
};

}  // namespace

bool array_layout_known(PyObject* array_type)
{
    Ref probe(PyObject_CallFunction(array_type, "s[ddd]", "d", 1.5, 2.5, 3.5));
    if (!probe || Py_TYPE(probe.get()) != reinterpret_cast<PyTypeObject*>(array_type) ||
        Py_TYPE(probe.get())->tp_basicsize < static_cast<Py_ssize_t>(sizeof(ArrayLayout))) {
        PyErr_Clear();
        return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(probe.get(), &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        return false;
    }
    const auto* a = reinterpret_cast<const ArrayLayout*>(probe.get());
    const bool known = Py_SIZE(probe.get()) == 3 && view.len == 3 * static_cast<Py_ssize_t>(sizeof(double)) &&
                       a->ob_item == view.buf && a->allocated >= 3 && a->ob_exports == 1;
    PyBuffer_Release(&view);
    return known && a->ob_exports == 0;
}

Ref unfilled_doubles(PyObject* array_type, Py_ssize_t n)
{
    Ref made(PyObject_CallFunction(array_type, "s", "d"));
    if (!made || n == 0)
        return made;
    if (n > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(double))) {
        PyErr_NoMemory();
        return {};
    }
    // An empty array has no memory of its own yet: it takes this, which its
    // deallocation frees as it frees its own (PyMem_Free).
    auto* items = static_cast<char*>(PyMem_Malloc(static_cast<std::size_t>(n) * sizeof(double)));
    if (!items) {
        PyErr_NoMemory();
        return {};
    }
    // A large result is written once, from end to end: huge pages spare
    // the system a fault for each 4 KiB of it (NumPy asks the same of its
    // large arrays). Advice only: where the system declines, nothing changes.
    constexpr std::uintptr_t kHuge = 2 << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(items) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(items) + static_cast<std::size_t>(n) * sizeof(double)) &
                     ~(kHuge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    auto* a = reinterpret_cast<ArrayLayout*>(made.get());
    PyMem_Free(a->ob_item);
    a->ob_item = items;
    a->allocated = n;
    Py_SET_SIZE(made.get(), n);
    return made;
}

// ---- threads -------------------------------------------------------------------------

#if PY_VERSION_HEX < 0x030D0000
// Weak: a build for 3.12 loaded into a newer interpreter, which no longer
// exports it, must still load and give its version warning.
#pragma weak _PyEval_GetSwitchInterval

namespace {

// The interpreter's switch interval in nanoseconds; its default where the
// interpreter does not say.
long long switch_interval()
{
    constexpr long long kDefault = 5000000;
    return &_PyEval_GetSwitchInterval ? 1000LL * static_cast<long long>(_PyEval_GetSwitchInterval()) : kDefault;
}

long long monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whether this interpreter has a thread besides the running one.
bool others_about(PyThreadState* ts)
{
    PyThreadState* head = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(ts));
    return head != ts || PyThreadState_Next(head) != nullptr;
}

}  // namespace

bool lock_wanted(PyThreadState* ts, SwitchClock& clock)
{
    const long long now = monotonic_ns();
    if (clock.since == 0)
        clock.since = now;
    return now - clock.since >= switch_interval() && others_about(ts);
}

void let_go_of_lock(SwitchClock& clock)
{
    // A thread that waits for the lock wakes when it is let go, but it is
    // not yet running when a release that ends at once takes the lock back:
    // it would wait on. Pausing a moment lets it take the lock.
    Py_BEGIN_ALLOW_THREADS
    const timespec pause{0, 50000};
    nanosleep(&pause, nullptr);
    Py_END_ALLOW_THREADS
    clock.since = monotonic_ns();
}
#else
void let_go_of_lock(SwitchClock&)
{
    // The request makes the release wait until the asking thread has the
    // lock, as the interpreter's loop lets go of it.
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
}
#endif


int raise_async_exc(Delivery& delivery)
{
    PyThreadState* ts = PyThreadState_Get();
    if (!__atomic_load_n(&ts->async_exc, __ATOMIC_RELAXED))
        return 0;
    // Up to 3.12 only the interpreter's loop clears the signal that an
    // exception is pending when it delivers it; taken from here, the signal
    // would stay and slow every bytecode after. So the loop delivers it: a
    // code object that does nothing, run with tracing off so that no tracer
    // or profiler sees it, and its frame's traceback entry forgotten.
    if ((!delivery.code && !(delivery.code = Py_CompileString("None", "<pending>", Py_eval_input))) ||
        (!delivery.scope && !(delivery.scope = PyDict_New())))
        return -1;
#if PY_VERSION_HEX >= 0x030B0000
    PyThreadState_EnterTracing(ts);
#else
    ++ts->tracing;
    ts->cframe->use_tracing = 0;
#endif
    Ref result(PyEval_EvalCode(delivery.code, delivery.scope, delivery.scope));
#if PY_VERSION_HEX >= 0x030B0000
    PyThreadState_LeaveTracing(ts);
#else
    --ts->tracing;
    ts->cframe->use_tracing = ts->c_tracefunc || ts->c_profilefunc;
#endif
    if (result)
        return 0;
    PendingError pending;
    pending.drop_traceback();
    return -1;
}

}  // namespace trig
