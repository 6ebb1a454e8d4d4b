// What differs between the supported interpreters, CPython 3.10 to 3.15,
// and every use of their internals (thread-state fields, dict and type
// internals, fields of built-in objects, hand-made bytecode): the one place
// that names a version. Each shim says what the versions differ in.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x03100000
#error "geometry.trigonometry supports CPython 3.10 to 3.15: build it with one of those interpreters"
#endif

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace trig {

class Ref;

// The kinds and flags of the function type's member table: structmember.h's
// names up to 3.11, the C API's own from 3.12. An object member reads as
// None while its slot is empty, as a Python function's __module__ and
// __doc__ do (3.12 keeps that kind only as _Py_T_OBJECT).
#if PY_VERSION_HEX >= 0x030C0000
constexpr int kMemberObject = _Py_T_OBJECT;
constexpr int kMemberSize = Py_T_PYSSIZET;
constexpr int kMemberReadOnly = Py_READONLY;
#else
constexpr int kMemberObject = T_OBJECT;
constexpr int kMemberSize = T_PYSSIZET;
constexpr int kMemberReadOnly = READONLY;
#endif

// The exception being raised, set aside for the length of a scope and put
// back when it ends. 3.12 deprecates the (type, value, traceback) triple
// for one exception object.
class PendingError {
public:
    PendingError();
    ~PendingError();
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    // The exception itself, normalised; nullptr when there is none.
    PyObject* value();
    // Forgets the traceback it had gathered so far.
    void drop_traceback();

private:
    PyObject* type_ = nullptr;  // up to 3.11; from 3.12 the exception alone
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Adds `text` as a note to the exception being raised, as
// BaseException.add_note does from 3.11; on 3.10, which has no notes, to
// the same list, __notes__, which a caller can read there too (the
// traceback does not print it). Should the note fail to be added, the
// exception goes on as it was.
void add_note(const char* text);

// ---- recursion ---------------------------------------------------------------

// This thread's C stack, read on first use.
struct ThreadStack {
    const char* low = nullptr;  // nullptr: not read yet
    const char* high = nullptr;
    const char* floor = nullptr;  // no level starts below it
};
// Initial-exec, with no initialisation to run: read straight off the
// thread pointer, with no call.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local ThreadStack this_stack;
void read_stack(ThreadStack& s);

// One level of the module's own calls, from one call's look at the stack to
// the next one's, the refusal and its traceback entry included: under 2 KiB
// in an optimised build; the sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::ptrdiff_t kLevel = 16 * 1024;
#else
constexpr std::ptrdiff_t kLevel = 4 * 1024;
#endif

// Whether `n` levels of the module's own calls fit in this thread's C
// stack below the caller: a level is what one call needs up to the point
// where the next one looks, and a margin in proportion to the stack stays
// free for what the interpreter itself and the callers' code need. True
// when the stack is not this thread's own (a coroutine library's: the
// interpreter's own checks are all there is) or its size is unknown.
// Inline: a leaf call looks from 3.14. Signed addresses: a main thread
// under `ulimit -s unlimited` has tens of terabytes, and an unknown stack
// has a floor that is no address of it.
inline bool stack_has_levels(int n)
{
    ThreadStack& s = this_stack;
    if (!s.low) [[unlikely]]
        read_stack(s);
    const auto here = reinterpret_cast<std::intptr_t>(__builtin_frame_address(0));
    if (here - reinterpret_cast<std::intptr_t>(s.floor) >= (n - 1) * kLevel) [[likely]]
        return true;
    return here < reinterpret_cast<std::intptr_t>(s.low) || here >= reinterpret_cast<std::intptr_t>(s.high);
}

// How many more of the module's calls the interpreter's recursion check
// lets in, each counted as the interpreter counts a call of a Python
// function: against the recursion limit, which up to 3.11 counts C calls
// too, and from 3.12 counts Python frames alone.
inline int calls_left(PyThreadState* ts)
{
#if PY_VERSION_HEX >= 0x030C0000
    return ts->py_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return ts->recursion_remaining;
#else
    return Py_GetRecursionLimit() - ts->recursion_depth;
#endif
}

// The running thread's state, which a call of a module function always
// has: from 3.13 read without the check for none.
inline PyThreadState* thread_state()
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return PyThreadState_Get();
#endif
}

// The same for the running thread.
inline int calls_left() { return calls_left(thread_state()); }

// Counts a call in, or out, as the check does when it lets a call in.
inline void count_call(PyThreadState* ts, int delta)
{
#if PY_VERSION_HEX >= 0x030C0000
    ts->py_recursion_remaining -= delta;
#elif PY_VERSION_HEX >= 0x030B0000
    ts->recursion_remaining -= delta;
#else
    ts->recursion_depth += delta;
#endif
}

// Whether what the interpreter checks besides that count lets in a chain
// of the module's calls `depth` deep, ending in a call that the interpreter
// checks itself (a comparison). Up to 3.11 nothing else: such a call counts
// against the recursion limit too, and `depth` includes it. 3.12 and 3.13
// count it against a C recursion limit of their own, which the module's
// calls leave alone (3.13 letting one more in at the same count). From 3.14
// the interpreter measures the C stack instead, below the floor of
// stack_has_levels(), where each of the chain's calls must find a level.
inline bool checked_calls_fit(PyThreadState* ts, int depth)
{
#if PY_VERSION_HEX >= 0x030E0000
    (void)ts;
    return stack_has_levels(depth + 1);
#elif PY_VERSION_HEX >= 0x030D0000
    (void)depth;
    return ts->c_recursion_remaining >= 0;
#elif PY_VERSION_HEX >= 0x030C0000
    (void)depth;
    return ts->c_recursion_remaining > 0;
#else
    (void)ts, (void)depth;
    return true;
#endif
}

// The same for the running thread, which only 3.12 and 3.13 need to know.
inline bool checked_calls_fit(int depth)
{
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    return checked_calls_fit(thread_state(), depth);
#else
    return checked_calls_fit(nullptr, depth);
#endif
}

// The module's own RecursionError, for a call that finds no room.
inline void raise_recursion_error()
{
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
}

// For a call that finds no room, the check as the interpreter makes it for
// a Python function: up to 3.11 its own, which raises at the limit but lets
// a call in while an earlier RecursionError is being handled (and counts
// it in); from 3.12, where it is internal, the same made here: RecursionError
// unless the interpreter is raising one already. True when the call is
// refused, with the exception set.
bool refuse_call(PyThreadState* ts);

// ---- traceback entries ---------------------------------------------------------

// From 3.11 a frame is opaque and reports its code object's first line, so
// an entry at a line needs a code object of its own; up to 3.10 the frame
// takes the line.
constexpr bool kCodePerLine = PY_VERSION_HEX >= 0x030B0000;
// A frame of `code` at `line`, for a traceback entry.
PyFrameObject* entry_frame(PyObject* code, PyObject* globals, int line);
// The code object of a function with `nparams` parameters named in
// `varnames`, which names its entries and shows its parameters to
// introspection, and does no harm when run: up to 3.10 its hand-made
// bytecode returns None; from 3.11, where bytecode is no longer stable, it
// is the interpreter's own empty code, which raises.
Ref function_code(const char* filename, const char* name, int first_line, int nparams, PyObject* varnames);

// ---- function objects ------------------------------------------------------------

// From 3.14 annotations are evaluated when first read: a function has an
// __annotate__ that makes them, which functools.wraps copies in place of
// __annotations__.
constexpr bool kAnnotate = PY_VERSION_HEX >= 0x030E0000;
// From 3.12 a function has the type parameters of its definition,
// __type_params__.
constexpr bool kTypeParams = PY_VERSION_HEX >= 0x030C0000;

// Takes the member that gave PyType_FromSpec the offset of the instances'
// vectorcall out of the type's namespace: left there, every instance would
// show its vectorcall's address as an attribute, which a Python function has
// not. The type's dict is reached through PyType_GetDict from 3.12.
int hide_vectorcall_offset(PyTypeObject* type);

// ---- what proves a dict or a type unchanged ----------------------------------------

// Up to 3.11 a dict's version tag, which changes with every change and is
// never shared by two dicts or two states of one. 3.12 deprecates the tags
// for dict watchers: a watcher that counts every change to the dicts it
// watches, so that a dict and the count prove it unchanged. watched()
// starts watching before the dict is read and gives an empty stamp, which
// matches nothing read, when it can't; stamp() only compares.
#if PY_VERSION_HEX >= 0x030C0000
struct Stamp {
    PyObject* dict = nullptr;
    uint64_t changes = 0;
    bool operator==(const Stamp&) const = default;
};
extern uint64_t dict_changes;
inline Stamp stamp(PyObject* dict) { return {dict, dict_changes}; }
#else
using Stamp = uint64_t;  // 0: never a dict's tag
inline Stamp stamp(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#endif
Stamp watched(PyObject* dict);
// From 3.12 one count covers every watched dict: stamps taken at the same
// count, none of them empty, prove all their dicts unchanged while the
// count stays, and a cache of several dicts compares one of them. Up to
// 3.11 each dict's tag proves only that dict.
#if PY_VERSION_HEX >= 0x030C0000
constexpr bool kOneCount = true;
inline bool same_count(const Stamp& a, const Stamp& b) { return a.changes == b.changes; }
#else
constexpr bool kOneCount = false;
inline bool same_count(const Stamp&, const Stamp&) { return false; }
#endif
// Starts counting the changes of watched dicts, once. When the interpreter
// has no watcher left to give, nothing is watched, every stamp is empty
// and the caches that rest on them stay off.
void watch_dicts();

// A type's version tag, which changes with the type; 0 when it proves
// nothing. Up to 3.12 only a flag says that a tag is valid; 3.13 no longer
// sets it, and any tag but 0 is.
inline unsigned int type_tag(PyTypeObject* t)
{
#if PY_VERSION_HEX >= 0x030D0000
    return t->tp_version_tag;
#else
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#endif
}

// Whether an instance of `t` is read the generic way, from its own dict
// after its type's MRO: the type looks attributes up the generic way (a
// module's lookup starts the same way and goes to a module __getattr__ only
// for what is missing) and has an instance dict.
bool reads_instance_dicts(PyTypeObject* t);
// The dicts of the classes in `t`'s MRO, borrowed, in order: the number of
// them, and the first `most` in `out`; -1 when the type has no MRO. The
// dicts of the built-in types are reached through PyType_GetDict from 3.12.
Py_ssize_t mro_dicts(PyTypeObject* t, PyObject** out, Py_ssize_t most);
// The slot of an instance's own dict, for a type that has one.
inline PyObject** instance_dict(PyObject* o)
{
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + Py_TYPE(o)->tp_dictoffset);
}

// Whether the type keeps float's own arithmetic: add, subtract, multiply,
// true-divide and negate.
inline bool keeps_float_arithmetic(PyTypeObject* t)
{
    const PyNumberMethods* n = t->tp_as_number;
    const PyNumberMethods* own = PyFloat_Type.tp_as_number;
    return n && n->nb_add == own->nb_add && n->nb_subtract == own->nb_subtract &&
           n->nb_multiply == own->nb_multiply && n->nb_true_divide == own->nb_true_divide &&
           n->nb_negative == own->nb_negative;
}

// The name of the type of `o`, as messages give it.
inline const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Whether `o` is the built-in function `name` of the C module `module`
// (one argument, METH_O).
bool is_builtin(PyObject* o, const char* module, const char* name);

// ---- arrays of doubles ------------------------------------------------------------

// Whether the objects of `array_type` (array.array) are laid out as
// arraymodule.c lays them out in every supported version, checked on one
// made here: where they are, an array of doubles can be made with its
// memory left unfilled (unfilled_doubles). With the interpreter's lock.
bool array_layout_known(PyObject* array_type);
// A new array.array('d') of `n` doubles whose memory is allocated but not
// written, for a caller that writes every element before anyone reads one;
// only where array_layout_known said so. Empty with MemoryError.
Ref unfilled_doubles(PyObject* array_type, Py_ssize_t n);

// ---- threads ---------------------------------------------------------------------

// When a loop that runs long lets go of the interpreter's lock, as the
// interpreter's own loop does between bytecodes: when a waiting thread asks
// for it. From 3.13 a thread that has waited for the lock for the switch
// interval (sys.setswitchinterval) asks its holder for it with a bit of the
// holder's eval breaker, and letting go then waits until the asking thread
// has the lock. Up to 3.12 that request is internal to the interpreter: the
// lock is let go once the switch interval has passed since it was last let
// go (or since the loop's first turn), with other threads about, and
// letting go pauses a moment, since a thread that has not asked yet does not
// wait for it. `since` is that time, in monotonic nanoseconds (0: not yet
// read); 3.13 and later do not need it.
struct SwitchClock {
    long long since = 0;
};
#if PY_VERSION_HEX >= 0x030D0000
// 3.13's _PY_GIL_DROP_REQUEST_BIT, the same in every version since.
constexpr uintptr_t kLockRequested = 1;
inline bool lock_wanted(PyThreadState* ts, SwitchClock&)
{
    return (__atomic_load_n(&ts->eval_breaker, __ATOMIC_RELAXED) & kLockRequested) != 0;
}
#else
bool lock_wanted(PyThreadState* ts, SwitchClock& clock);
#endif
// Lets go of the lock and takes it again once the waiting thread has had it.
void let_go_of_lock(SwitchClock& clock);


// What raise_async_exc needs to have the interpreter's loop deliver the
// exception: made on first use, under the interpreter's lock, and kept for
// the process by the module's state.
struct Delivery {
    PyObject* code = nullptr;   // a code object that does nothing
    PyObject* scope = nullptr;  // its globals and locals
};

// An exception that another thread set for this one to raise
// (PyThreadState_SetAsyncExc), raised now as the interpreter's loop raises
// it between bytecodes: -1 with it set, 0 when there is none.
int raise_async_exc(Delivery& delivery);

}  // namespace trig
