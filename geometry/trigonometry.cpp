// The module frame of geometry.trigonometry: the module definition, its
// create and exec steps, the function objects and their calling convention,
// module-global lookup and the traceback entries.
#include "process.h"

#include <frameobject.h>
#include <structmember.h>

#include <cstring>
#include <ctime>
#include <iterator>

namespace trig {

Constants K;
Names N;
Process P;

using Body = PyObject* (*)(const Frame&, PyObject* const* args);

struct FunctionSpec {
    const char* name;
    int first_line;  // of the definition: argument errors carry it
    int nparams;
    int nrequired;
    const char* params[2];
    const char* annotations[3][2];  // (key, value) in insertion order
    const char* doc;                // nullptr: no docstring
    Body body;
};

// A module function object. `globals` is the namespace of the module that
// made it; lookups go there, as they would for a Python function.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    Fn which;
    PyObject* globals;
    PyObject* code;  // names the traceback entries; also its `__code__`
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;  // nullptr: made on the next read
    PyObject* annotate;     // from 3.14: what makes the annotations; nullptr reads as None
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* dict;         // its arbitrary attributes, made on first use
    PyObject* weakreflist;
};

namespace {

constexpr const char* kFullName = "geometry.trigonometry";
constexpr const char* kSourcePath = "geometry/trigonometry";


const char* const kGlobalNames[] = {"constants", "algebra", "sin", "cosin", "tan", "_tan_rad", "arctan", "arctan2"};
static_assert(std::size(kGlobalNames) == static_cast<std::size_t>(Global::count));

// The docstrings. "\xcf\x80" is U+03C0 (pi) in UTF-8.
constexpr const char* kSinDoc =
    "[Summary]: Return the sine of an angle given in degrees.\n"
    "\n"
    "    [Description]: Normalizes the angle, converts it to radians, and evaluates a\n"
    "    Taylor series approximation until the current term becomes sufficiently\n"
    "    small.\n"
    "\n"
    "    [Usage]: Typical usage example:\n"
    "\n"
    "        result = sin(30)\n"
    "        print(result)\n"
    "    ";
constexpr const char* kCosinDoc =
    "[Summary]: Return the cosine of an angle given in degrees.\n"
    "\n"
    "    [Description]: Normalizes the angle and derives the cosine value from the\n"
    "    sine result while correcting the sign according to the quadrant.\n"
    "\n"
    "    [Usage]: Typical usage example:\n"
    "\n"
    "        result = cosin(60)\n"
    "        print(result)\n"
    "    ";
constexpr const char* kTanDoc =
    "[Summary]: Return the tangent of an angle given in degrees.\n"
    "\n"
    "    [Description]: Computes tangent as the quotient of the module's sine and\n"
    "    cosine helper functions.\n"
    "\n"
    "    [Usage]: Typical usage example:\n"
    "\n"
    "        result = tan(45)\n"
    "        print(result)\n"
    "    ";
constexpr const char* kArctanDoc =
    "\n"
    "    [Summary]: Tests and explanation for the arctan() function.\n"
    "\n"
    "    [Description]:\n"
    "    This file contains notes and explanations for the custom `arctan()` function,\n"
    "    which computes the inverse tangent (arctangent) of a number or ratio. \n"
    "    The function returns the angle (in radians) whose tangent is the given input.\n"
    "    [Usage]:\n"
    "    - Call arctan(x) with a single float input to get the angle in radians.\n"
    "    - Can be used to convert a tangent ratio (opposite/adjacent) to an angle in triangles.\n"
    "    - Can be extended to degrees by multiplying result by 180/\xcf\x80.\n"
    "    ";
constexpr const char* kArctan2Doc =
    "[Summary]: Return the angle in radians between the positive x-axis and the\n"
    "    point (x, y), computed as a two-argument arctangent.\n"
    "\n"
    "    [Description]: Unlike arctan(y/x), arctan2 takes both the sign of y and x\n"
    "    into account to determine the correct quadrant of the resulting angle.\n"
    "    The return value is in the range (-\xcf\x80, \xcf\x80].\n"
    "\n"
    "    [Usage]: Typical usage example:\n"
    "\n"
    "        result = arctan2(1, 1)   # returns \xcf\x80/4 (first quadrant)\n"
    "        result = arctan2(1, -1)  # returns 3\xcf\x80/4 (second quadrant)\n"
    "        print(result)\n"
    "    ";

constexpr const char* kAngle = "int | float";
constexpr const char* kReal = "float | int";

// In the order of Fn: the order the exec step makes and binds them.
const FunctionSpec kSpecs[] = {
    {"sin", 6, 1, 1, {"angle"}, {{"angle", kAngle}}, kSinDoc, sin_body},
    {"cosin", 45, 1, 1, {"angle"}, {{"angle", kAngle}}, kCosinDoc, cosin_body},
    {"tan", 65, 1, 1, {"angle"}, {{"angle", kAngle}}, kTanDoc, tan_body},
    {"_tan_rad", 78, 1, 1, {"rad"}, {{"rad", "float"}}, nullptr, tan_rad_body},
    {"arctan", 84, 2, 1, {"x", "iter"}, {{"x", kReal}}, kArctanDoc, arctan_body},
    {"arctan2", 112, 2, 2, {"y", "x"}, {{"y", kReal}, {"x", kReal}, {"return", "float"}}, kArctan2Doc, arctan2_body},
};
static_assert(std::size(kSpecs) == static_cast<std::size_t>(Fn::count));

// ---- traceback entries -----------------------------------------------------

// Adds an entry for `code` at `line` to the exception being raised, as the
// interpreter does for a frame that an exception leaves. Should the entry
// itself fail to be made, the original exception goes on without it. Up to
// 3.10 the frame takes the line; from 3.11 frames are opaque and report
// their code object's first line, which must then be `line`.
void add_entry(PyObject* code, PyObject* globals, int line)
{
    PyFrameObject* frame;
    {
        const PendingError pending;
        frame = code ? entry_frame(code, globals, line) : nullptr;
        if (!frame)
            PyErr_Clear();
    }
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// The code object of an entry of `which` at `line`: the function's own
// code where a frame takes the line, else one per line, made once.
// Borrowed; nullptr when it could not be made.
PyObject* entry_code(Fn which, int line)
{
    if (!kCodePerLine)
        return P.codes[static_cast<int>(which)];
    PyObject*& code = P.entries[static_cast<int>(which)][line];
    if (!code) {
        // Made while an exception is being raised, which must go on as it is.
        const PendingError pending;
        char name[64];
        PyOS_snprintf(name, sizeof name, "%s.%s", kFullName, kSpecs[static_cast<int>(which)].name);
        code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourcePath, name, line));
        if (!code)
            PyErr_Clear();
    }
    return code;
}

// The entry of a failing exec step: "init geometry.trigonometry".
int init_failed(int line)
{
    Ref code, globals;
    {
        const PendingError pending;
        code = Ref(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourcePath, "init geometry.trigonometry", line)));
        globals = Ref(PyDict_New());
        if (!code || !globals)
            PyErr_Clear();
    }
    if (code && globals)
        add_entry(code, globals, line);
    return -1;
}

// ---- module-global lookup --------------------------------------------------

}  // namespace

Ref Frame::global(Global g) const
{
    PyObject* const globals = globals_;
    PyObject* const name = N.global[static_cast<int>(g)];
    Site& site = P.sites[static_cast<int>(g)];
    if (site.value && site.stamp == stamp(globals))
        return Ref::borrow(site.value);
    const Stamp before = watched(globals);
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found) {
        // With keys of other types, the lookup may have run a key's __eq__,
        // which every later lookup must run again.
        if (has_plain_keys(globals))
            site = {before, found};
        return Ref::borrow(found);
    }
    if (PyErr_Occurred())
        return {};
    Ref builtin(PyObject_GetAttr(P.builtins_module, name));
    if (builtin || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return builtin;
    PyErr_Clear();
    // As the interpreter's own NameError, it names what is missing, which
    // lets a printed traceback suggest a close name.
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    PendingError pending;
    if (pending.value() && PyObject_SetAttrString(pending.value(), "name", name) < 0)
        PyErr_Clear();
    return {};
}

Failure Frame::fail(int line) const
{
    add_entry(entry_code(fn_->which, line), globals_, line);
    return {};
}

Frame Frame::recounted() const
{
    return Frame(fn_, globals_, calls_left(PyThreadState_Get()));
}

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
    if (PyErr_CheckSignals() < 0 || raise_async_exc() < 0)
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

Failure Frame::fail_in(Fn which, int line) const
{
    add_entry(entry_code(which, line), globals_, line);
    return {};
}

namespace {

// ---- the function type -----------------------------------------------------

bool count_error(const FunctionSpec& s, Py_ssize_t given)
{
    const char* word = "exactly";
    Py_ssize_t expected = s.nparams;
    if (s.nrequired != s.nparams) {
        word = given < s.nrequired ? "at least" : "at most";
        expected = given < s.nrequired ? s.nrequired : s.nparams;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.name, word,
                 expected, expected == 1 ? "" : "s", given);
    return false;
}

// Whether a keyword names a parameter: an exact str by its content, a str
// subtype by its own equality. 1, 0, or -1 with an exception set.
int names_parameter(PyObject* key, PyObject* param)
{
    if (key == param)
        return 1;
    if (PyUnicode_CheckExact(key))
        return PyUnicode_Compare(key, param) == 0;
    return test(key, Py_EQ, param);
}

// Binds the call's arguments to the parameters, in the order in which the
// errors must be found: the positional count, then each keyword as passed,
// then the required parameters still unbound. The bound objects are the
// caller's, borrowed for the call.
bool bind(const Function* fn, PyObject* const* args, Py_ssize_t k, PyObject* kwnames, PyObject** bound)
{
    const FunctionSpec& s = *fn->spec;
    PyObject* const* params = P.param_names[static_cast<int>(fn->which)];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (k > s.nparams || (nkw == 0 && k < s.nrequired))
        return count_error(s, k);
    for (Py_ssize_t i = 0; i < k; ++i)
        bound[i] = args[i];
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name);
            return false;
        }
        int pos = 0;
        for (; pos < s.nparams; ++pos) {
            const int found = names_parameter(key, params[pos]);
            if (found < 0)
                return false;
            if (found)
                break;
        }
        if (pos == s.nparams) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name, key);
            return false;
        }
        if (pos < k) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.name, key);
            return false;
        }
        bound[pos] = args[k + j];
    }
    for (int i = s.nrequired; i < s.nparams; ++i)
        if (!bound[i])
            bound[i] = PyTuple_GET_ITEM(P.defaults_of_arctan, i - s.nrequired);
    for (int i = 0; i < s.nrequired; ++i)
        if (!bound[i])
            return count_error(s, i);
    return true;
}

// The call's own references to the function and to every argument, held
// until the body returns, as a Python frame holds its own: the caller may
// drop its references in the middle of the call (a functools.partial whose
// state is replaced, a keyword whose __eq__ runs, `del` of the last name).
// The pointers are copied too: the caller's array may be the inside of a
// tuple that goes with the caller's references. A call with more arguments
// than any function takes, which fails in binding, holds them in a tuple.
class Held {
public:
    Held(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
        : self_(Py_NewRef(self)), kwnames_(kwnames), n_(nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0))
    {
        if (n_ > kFew) [[unlikely]] {
            hold_many(args);
            return;
        }
        for (Py_ssize_t i = 0; i < n_; ++i)
            few_[i] = Py_NewRef(args[i]);
        items_ = few_;
        Py_XINCREF(kwnames_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        if (n_ <= kFew) [[likely]] {
            for (Py_ssize_t i = 0; i < n_; ++i)
                Py_DECREF(few_[i]);
            Py_XDECREF(kwnames_);
        }
        Py_DECREF(self_);
    }
    // The held arguments; nullptr when holding them failed.
    PyObject* const* items() const { return items_; }

private:
    static constexpr Py_ssize_t kFew = 4;

    [[gnu::cold]] void hold_many(PyObject* const* args)
    {
        many_ = Ref(PyTuple_New(n_ + 1));
        if (!many_)
            return;
        for (Py_ssize_t i = 0; i < n_; ++i)
            PyTuple_SET_ITEM(many_.get(), i, Py_NewRef(args[i]));
        PyTuple_SET_ITEM(many_.get(), n_, Py_NewRef(kwnames_ ? kwnames_ : Py_None));
        items_ = &PyTuple_GET_ITEM(many_.get(), 0);
    }

    PyObject* self_;
    PyObject* kwnames_;
    Py_ssize_t n_;
    PyObject* const* items_ = nullptr;
    PyObject* few_[kFew];
    Ref many_;  // when there are more: the arguments, then the keywords' names
};

// Runs the body on the bound parameters, counted as a call. Within the
// limit, entering a call is counting it; at the limit the interpreter's own
// check decides (refuse_call), which counts in a call it lets in, and the refused call, like a Python function that never
// starts, leaves no traceback entry. The C stack is not looked at here: a
// call that only computes needs next to none of it, and the bodies check it
// where they may descend into code that calls back (stack_allows_descent).
inline PyObject* enter(Function* fn, PyObject* const* params)
{
    PyThreadState* ts = PyThreadState_Get();
    const int room = calls_left(ts) - 1;
    if (room < 0 && refuse_call())
        return nullptr;
    if (room >= 0)
        count_call(ts, 1);
    PyObject* result = fn->spec->body(Frame(fn, fn->globals, room), params);
    count_call(ts, -1);
    return result;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    auto* fn = reinterpret_cast<Function*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Every argument by position, the common call, binds as it stands, and
    // holds its one or two arguments without a loop.
    if (!kwnames && nargs == fn->spec->nparams) [[likely]] {
        PyObject* const held[2] = {Py_NewRef(args[0]), nargs == 2 ? Py_NewRef(args[1]) : nullptr};
        Py_INCREF(self);
        PyObject* result = enter(fn, held);
        Py_XDECREF(held[1]);
        Py_DECREF(held[0]);
        Py_DECREF(self);
        return result;
    }
    const Held held(self, args, nargs, kwnames);
    args = held.items();
    if (!args)
        return nullptr;
    PyObject* bound[2] = {nullptr, nullptr};
    if (!bind(fn, args, nargs, kwnames, bound))
        return Frame(fn, fn->globals, 0).fail(fn->spec->first_line);
    return enter(fn, bound);
}

// The references a function object owns; its writable attributes can make
// cycles through it, so the collector sees them all. The collector breaks a
// cycle by clearing only those attributes (the namespace clears itself): a
// function that a finaliser still calls then keeps its namespace and code.
PyObject* Function::* const kAttributes[] = {
    &Function::name,     &Function::qualname,   &Function::module, &Function::doc, &Function::annotations,
    &Function::annotate, &Function::defaults,   &Function::kwdefaults, &Function::dict,
};

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    auto* fn = reinterpret_cast<Function*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->globals);
    Py_VISIT(fn->code);
    for (auto member : kAttributes)
        Py_VISIT(fn->*member);
    return 0;
}

int function_clear(PyObject* self)
{
    for (auto member : kAttributes)
        Py_CLEAR(reinterpret_cast<Function*>(self)->*member);
    return 0;
}

void function_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* fn = reinterpret_cast<Function*>(self);
    if (fn->weakreflist)
        PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->code);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<built-in function %s>", reinterpret_cast<Function*>(self)->spec->name);
}

// Pickled by reference, as the module attribute of its name.
PyObject* function_reduce(PyObject* self, PyObject*)
{
    return PyUnicode_FromString(reinterpret_cast<Function*>(self)->spec->name);
}

// Found on an instance through its class, the function binds as a method,
// as a Python function does.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*)
{
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__code__", T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The typed attributes, with the checks and texts of a Python function's.
// `None` and deleting restore the empty value where a Python function has
// one: None for the defaults, a new empty dict for the annotations.
struct Field {
    const char* name;
    PyObject* Function::*slot;
    bool (*accepts)(PyObject*);  // of a value other than None
    const char* must_be;         // "a string object", ...
    bool none_clears;            // None and deleting give the empty value
    bool audited;                // changing it is an audited event
};

bool is_str(PyObject* o) { return PyUnicode_Check(o); }
bool is_tuple(PyObject* o) { return PyTuple_Check(o); }
bool is_dict(PyObject* o) { return PyDict_Check(o); }

const Field kFields[] = {
    {"__name__", &Function::name, is_str, "a string object", false, false},
    {"__qualname__", &Function::qualname, is_str, "a string object", false, false},
    {"__defaults__", &Function::defaults, is_tuple, "a tuple object", true, true},
    {"__kwdefaults__", &Function::kwdefaults, is_dict, "a dict object", true, true},
    {"__annotations__", &Function::annotations, is_dict, "a dict object", true, false},
};

// The annotations, made when they are read after they were deleted or after
// __annotate__ was set: by calling __annotate__(1) where it is callable, as
// a Python function does, else a new empty dict.
PyObject* read_annotations(Function* fn)
{
    if (fn->annotations)
        return Py_NewRef(fn->annotations);
    if (!fn->annotate || !PyCallable_Check(fn->annotate)) {
        fn->annotations = PyDict_New();
        return Py_XNewRef(fn->annotations);
    }
    Ref made = call(fn->annotate, K.i1);
    if (made && !PyDict_Check(made)) {
        PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'", type_name(made));
        return nullptr;
    }
    Py_XSETREF(fn->annotations, Py_XNewRef(made.get()));
    return made.release();
}

PyObject* field_get(PyObject* self, void* closure)
{
    auto* fn = reinterpret_cast<Function*>(self);
    const Field& field = *static_cast<const Field*>(closure);
    if (field.slot == &Function::annotations)
        return read_annotations(fn);
    PyObject* slot = fn->*field.slot;
    return Py_NewRef(slot ? slot : Py_None);
}

int field_set(PyObject* self, PyObject* value, void* closure)
{
    auto* fn = reinterpret_cast<Function*>(self);
    const Field& field = *static_cast<const Field*>(closure);
    if (field.none_clears && value == Py_None)
        value = nullptr;
    if (value ? !field.accepts(value) : !field.none_clears) {
        PyErr_Format(PyExc_TypeError, "%s must be set to %s", field.name, field.must_be);
        return -1;
    }
    if (field.audited &&
        (value ? PySys_Audit("object.__setattr__", "OsO", self, field.name, value)
               : PySys_Audit("object.__delattr__", "Os", self, field.name)) < 0)
        return -1;
    // Stored as a Python function reads it back: None where it has none.
    if (!value && field.slot != &Function::annotations)
        value = Py_None;
    Py_XSETREF(fn->*field.slot, Py_XNewRef(value));
    // Annotations set or deleted are no longer __annotate__'s.
    if (field.slot == &Function::annotations)
        Py_CLEAR(fn->annotate);
    return 0;
}

PyObject* annotate_get(PyObject* self, void*)
{
    PyObject* annotate = reinterpret_cast<Function*>(self)->annotate;
    return Py_NewRef(annotate ? annotate : Py_None);
}

// A callable __annotate__ makes the annotations anew on their next read;
// None leaves them as they are.
int annotate_set(PyObject* self, PyObject* value, void*)
{
    auto* fn = reinterpret_cast<Function*>(self);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Py_XSETREF(fn->annotate, Py_NewRef(value));
    if (value != Py_None)
        Py_CLEAR(fn->annotations);
    return 0;
}

PyGetSetDef function_getset[] = {
    {kFields[0].name, field_get, field_set, nullptr, const_cast<Field*>(&kFields[0])},
    {kFields[1].name, field_get, field_set, nullptr, const_cast<Field*>(&kFields[1])},
    {kFields[2].name, field_get, field_set, nullptr, const_cast<Field*>(&kFields[2])},
    {kFields[3].name, field_get, field_set, nullptr, const_cast<Field*>(&kFields[3])},
    {kFields[4].name, field_get, field_set, nullptr, const_cast<Field*>(&kFields[4])},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    // Where functions have no __annotate__, the table ends here.
    {kAnnotate ? "__annotate__" : nullptr, annotate_get, annotate_set, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
static_assert(std::size(function_getset) == std::size(kFields) + 3);

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {0, nullptr},
};

// Heap types, made by the exec step, so that a failure while one is made
// leaves nothing half-readied behind for the retry. One per function, named
// "function <name>": help() heads a routine's page with its type's name, as
// "function sin" for a Python function.
constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                                Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyTypeObject* function_type(Fn which)
{
    PyTypeObject*& type = P.function_types[static_cast<int>(which)];
    if (!type) {
        char* name = P.type_names[static_cast<int>(which)];
        PyOS_snprintf(name, sizeof P.type_names[0], "%s.function %s", kFullName, kSpecs[static_cast<int>(which)].name);
        PyType_Spec spec = {name, sizeof(Function), 0, kTypeFlags, function_slots};
        Ref made(PyType_FromSpec(&spec));
        if (!made || hide_vectorcall_offset(reinterpret_cast<PyTypeObject*>(made.get())) < 0)
            return nullptr;
        type = reinterpret_cast<PyTypeObject*>(made.release());
    }
    return type;
}

// The function's code object, which names its traceback entries and shows
// its parameters to introspection.
Ref make_code(const FunctionSpec& s, PyObject* const* params)
{
    Ref varnames(s.nparams == 1 ? PyTuple_Pack(1, params[0]) : PyTuple_Pack(2, params[0], params[1]));
    if (!varnames)
        return {};
    char name[64];
    PyOS_snprintf(name, sizeof name, "%s.%s", kFullName, s.name);
    return function_code(kSourcePath, name, s.first_line, s.nparams, varnames);
}

Ref make_annotations(const FunctionSpec& s);

// The __annotate__ of a function, bound to the function's index (not to the
// function, which it would keep alive): a new dict of the annotations. The
// compiler's __annotate__ of a Python function makes only formats 1 (VALUE)
// and 2 and leaves the others to annotationlib, which needs its bytecode to
// make them; these annotations are strings already, the same in every
// format, so this one makes 3 (FORWARDREF) and 4 (STRING) too.
PyObject* annotate(PyObject* index, PyObject* format)
{
    Ref last(PyLong_FromLong(4));
    const int other = last ? test(format, Py_GT, last) : -1;
    if (other < 0)
        return nullptr;
    if (other) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
    }
    return make_annotations(kSpecs[PyLong_AsLong(index)]).release();
}

PyMethodDef annotate_def = {"__annotate__", annotate, METH_O, nullptr};

Ref make_function(Fn which, PyObject* globals, PyObject* annotations)
{
    const FunctionSpec& s = kSpecs[static_cast<int>(which)];
    PyObject*& code = P.codes[static_cast<int>(which)];
    if (!code && !(code = make_code(s, P.param_names[static_cast<int>(which)]).release()))
        return {};
    Ref name(PyUnicode_InternFromString(s.name));
    Ref module(PyUnicode_InternFromString(kFullName));
    Ref doc(s.doc ? PyUnicode_FromString(s.doc) : Py_NewRef(Py_None));
    if (!name || !module || !doc)
        return {};
    PyTypeObject* type = function_type(which);
    auto* fn = type ? PyObject_GC_New(Function, type) : nullptr;
    if (!fn)
        return {};
    fn->vectorcall = function_vectorcall;
    fn->spec = &s;
    fn->which = which;
    fn->globals = Py_NewRef(globals);
    fn->code = Py_NewRef(code);
    fn->qualname = Py_NewRef(name.get());
    fn->name = name.release();
    fn->module = module.release();
    fn->doc = doc.release();
    fn->annotations = Py_NewRef(annotations);
    fn->annotate = nullptr;
    fn->defaults = Py_NewRef(which == Fn::arctan ? P.defaults_of_arctan : Py_None);
    fn->kwdefaults = Py_NewRef(Py_None);
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    PyObject_GC_Track(fn);
    Ref function(reinterpret_cast<PyObject*>(fn));
    if (kAnnotate) {
        Ref index(PyLong_FromLong(static_cast<long>(which)));
        if (!index || !(fn->annotate = PyCFunction_NewEx(&annotate_def, index, fn->module)))
            return {};
    }
    return function;
}

Ref make_annotations(const FunctionSpec& s)
{
    Ref dict(PyDict_New());
    if (!dict)
        return {};
    for (const auto& [key, value] : s.annotations) {
        if (!key)
            break;
        Ref text(PyUnicode_FromString(value));
        if (!text || PyDict_SetItemString(dict, key, text) < 0)
            return {};
    }
    return dict;
}

}  // namespace

bool own_function(PyObject* o, Fn which, PyObject* globals)
{
    auto* fn = reinterpret_cast<Function*>(o);
    return Py_IS_TYPE(o, P.function_types[static_cast<int>(which)]) && fn->which == which && fn->globals == globals;
}

namespace {

// ---- create and exec steps -------------------------------------------------

// Copies one attribute of the import spec into the module's namespace; a
// spec without it is skipped.
int copy_from_spec(PyObject* spec, const char* from, PyObject* dict, const char* to, bool skip_none)
{
    Ref value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None)
        return 0;
    return PyDict_SetItemString(dict, to, value);
}

PyObject* create(PyObject* spec, PyModuleDef*)
{
    const int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (id < 0)
        return nullptr;
    if (P.interpreter_id == -1)
        P.interpreter_id = id;
    else if (P.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (P.recorded_module)
        return Py_NewRef(P.recorded_module);
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    Ref module(PyModule_NewObject(name));
    if (!module)
        return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    if (copy_from_spec(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_from_spec(spec, "origin", dict, "__file__", false) < 0 ||
        copy_from_spec(spec, "parent", dict, "__package__", false) < 0 ||
        copy_from_spec(spec, "submodule_search_locations", dict, "__path__", true) < 0)
        return nullptr;
    return module.release();
}

// The running interpreter's version is read from its version string, not
// from any structure, so that loading the module into another version
// warns before anything depends on this version's layouts.
int check_version()
{
    const char* v = Py_GetVersion();
    int major = 0, minor = 0;
    for (; *v >= '0' && *v <= '9'; ++v)
        major = major * 10 + (*v - '0');
    if (*v == '.')
        for (++v; *v >= '0' && *v <= '9'; ++v)
            minor = minor * 10 + (*v - '0');
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION)
        return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, kFullName, "does not match", major, minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Made on the first import; a later import attempt after a failed one
// keeps them.
int make_constants()
{
    if (K.tol)
        return 0;
    struct {
        PyObject** slot;
        long value;
    } const ints[] = {{&K.i0, 0},       {&K.im1, -1},    {&K.i1, 1},     {&K.i2, 2},     {&K.i20, 20}, {&K.im90, -90},
                      {&K.i90, 90},     {&K.im180, -180}, {&K.i180, 180}, {&K.i270, 270}, {&K.i360, 360}};
    for (const auto& [slot, value] : ints)
        if (!*slot && !(*slot = PyLong_FromLong(value)))
            return -1;
    if (!K.f0 && !(K.f0 = PyFloat_FromDouble(0.0)))
        return -1;
    for (int g = 0; g < static_cast<int>(Global::count); ++g)
        if (!N.global[g] && !(N.global[g] = PyUnicode_InternFromString(kGlobalNames[g])))
            return -1;
    if ((!N.pi && !(N.pi = PyUnicode_InternFromString("pi"))) ||
        (!N.sqrt && !(N.sqrt = PyUnicode_InternFromString("sqrt"))))
        return -1;
    for (int f = 0; f < static_cast<int>(Fn::count); ++f)
        for (int p = 0; p < kSpecs[f].nparams; ++p)
            if (!P.param_names[f][p] && !(P.param_names[f][p] = PyUnicode_InternFromString(kSpecs[f].params[p])))
                return -1;
    K.tol = PyFloat_FromDouble(1e-15);
    return K.tol ? 0 : -1;
}

// `from <package> import <name>`: the package's attribute, else the module
// table's entry for the submodule.
Ref import_from(PyObject* package, const char* name)
{
    Ref key(PyUnicode_InternFromString(name));
    if (!key)
        return {};
    Ref value(PyObject_GetAttr(package, key));
    if (value)
        return value;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref package_name(PyObject_GetAttrString(package, "__name__"));
        if (package_name && PyUnicode_Check(package_name)) {
            Ref full(PyUnicode_FromFormat("%U.%U", package_name.get(), key.get()));
            PyObject* found = full ? PyDict_GetItemWithError(PyImport_GetModuleDict(), full) : nullptr;
            if (found)
                return Ref::borrow(found);
        }
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", key.get());
    return {};
}

// Source line 1: `from . import constants`.
int import_constants(PyObject* dict)
{
    Ref empty(PyUnicode_FromString(""));
    Ref fromlist(Py_BuildValue("(s)", "constants"));
    Ref locals(PyDict_New());
    if (!empty || !fromlist || !locals)
        return -1;
    Ref package(PyImport_ImportModuleLevelObject(empty, dict, locals, fromlist, 1));
    if (!package)
        return -1;
    Ref constants = import_from(package, "constants");
    return constants ? PyDict_SetItem(dict, N.global[static_cast<int>(Global::constants)], constants) : -1;
}

// Source line 2: `import brantel.algebra.algebra as algebra`.
int import_algebra(PyObject* dict)
{
    Ref top(PyImport_ImportModuleLevel("brantel.algebra.algebra", dict, nullptr, nullptr, 0));
    if (!top)
        return -1;
    Ref package = import_from(top, "algebra");
    if (!package)
        return -1;
    Ref algebra = import_from(package, "algebra");
    return algebra ? PyDict_SetItem(dict, N.global[static_cast<int>(Global::algebra)], algebra) : -1;
}

// Exec steps 2 to 11; the caller empties the record when they fail.
int fill(PyObject* module)
{
    PyObject* dict = PyModule_GetDict(module);
    P.builtins_module = P.builtins_module ? P.builtins_module : PyImport_ImportModule("builtins");
    if (!P.builtins_module || PyObject_SetAttrString(module, "__builtins__", P.builtins_module) < 0)
        return -1;
    if (check_version() < 0 || make_constants() < 0)
        return -1;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = PyDict_GetItemString(modules, kFullName);
    if (!entry && PyDict_SetItemString(modules, kFullName, module) < 0)
        return init_failed(1);
    if (!P.defaults_of_arctan && !(P.defaults_of_arctan = PyTuple_Pack(1, K.i20)))
        return init_failed(1);
    if (import_constants(dict) < 0)
        return init_failed(1);
    if (import_algebra(dict) < 0)
        return init_failed(2);
    watch_dicts();
    for (int f = 0; f < static_cast<int>(Fn::count); ++f) {
        const FunctionSpec& s = kSpecs[f];
        Ref annotations = make_annotations(s);
        Ref function = annotations ? make_function(static_cast<Fn>(f), dict, annotations) : Ref();
        if (!function || PyDict_SetItemString(dict, s.name, function) < 0)
            return init_failed(s.first_line);
    }
    Ref test(PyDict_New());
    if (!test || PyDict_SetItemString(dict, "__test__", test) < 0)
        return init_failed(1);
    return 0;
}

int exec(PyObject* module)
{
    if (P.recorded_module) {
        if (P.recorded_module == module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'trigonometry' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    P.recorded_module = Py_NewRef(module);
    if (fill(module) < 0) {
        Py_CLEAR(P.recorded_module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "trigonometry", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace trig

PyMODINIT_FUNC PyInit_trigonometry() { return PyModuleDef_Init(&trig::definition); }
