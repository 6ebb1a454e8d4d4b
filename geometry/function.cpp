// The function type: one heap type per function, named for it; argument
// binding and the vectorcall entry, which holds what the call uses; the
// collector's hooks; the attributes a Python function has; the code object
// that names the entries and shows the parameters.
#include "function.h"

#include "assumptions.h"
#include "frame.h"
#include "operations.h"

#include <iterator>

namespace trig {

namespace {

// ---- the function type -----------------------------------------------------

bool count_error(const FunctionFacts& s, Py_ssize_t given)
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
    const FunctionFacts& s = fn->spec->facts;
    PyObject* const* params = process.param_names[index(fn->which)];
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
        // Two keywords can name one parameter only as str subtypes that
        // compare equal but hash apart: a Python function refuses the second.
        if (bound[pos]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", s.name, key);
            return false;
        }
        bound[pos] = args[k + j];
    }
    for (int i = s.nrequired; i < s.nparams; ++i)
        if (!bound[i])
            bound[i] = PyTuple_GET_ITEM(process.defaults_of_arctan, i - s.nrequired);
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
class OwnReferences {
public:
    OwnReferences(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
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
    OwnReferences(const OwnReferences&) = delete;
    OwnReferences& operator=(const OwnReferences&) = delete;
    ~OwnReferences()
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
// check decides (refuse_call), which counts in a call it lets in, and the
// refused call, like a Python function that never starts, leaves no
// traceback entry. The C stack is not looked at here: a call that only
// computes needs next to none of it, and the bodies look where they may
// descend into code that calls back (room_to_descend).
inline PyObject* enter(Function* fn, PyObject* const* params, bool checked)
{
    PyThreadState* ts = thread_state();
    const int room = calls_left(ts) - 1;
    if (room < 0 && refuse_call(ts))
        return nullptr;
    if (room >= 0)
        count_call(ts, 1);
    const Frame frame(fn, fn->globals, room, checked);
    const std::optional<PyObject*> fast = fn->spec->fast(frame, params);
    PyObject* result = fast ? *fast : fn->spec->body(frame, params);
    count_call(ts, -1);
    return result;
}

// The held way of a call with keywords, or with a count of arguments that
// fails in binding. Apart from the common call, so that the frame of that
// one stays small: a chain of calls goes as deep as the stack has room for.
[[gnu::noinline, gnu::cold]] PyObject* bound_call(Function* fn, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames)
{
    auto* self = reinterpret_cast<PyObject*>(fn);
    const OwnReferences held(self, args, nargs, kwnames);
    args = held.items();
    if (!args)
        return nullptr;
    PyObject* bound[kMaxParams] = {};
    if (!bind(fn, args, nargs, kwnames, bound))
        return Frame(fn, fn->globals, 0).fail(fn->spec->facts.first_line);
    return enter(fn, bound, false);
}

// The held way of a call: its references taken, its arguments bound, the
// call counted and the body run. `checked`: the caller found the fast
// paths' cache current, which stays so for a call by position (nothing
// runs before the body).
[[gnu::noinline]] PyObject* held_call(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool checked)
{
    if (kwnames || nargs != fn->spec->facts.nparams) [[unlikely]]
        return bound_call(fn, args, nargs, kwnames);
    // Every argument by position, the common call, binds as it stands, and
    // holds its one or two arguments without a loop.
    PyObject* const held[kMaxParams] = {Py_NewRef(args[0]), nargs == 2 ? Py_NewRef(args[1]) : nullptr};
    Py_INCREF(fn);
    PyObject* result = enter(fn, held, checked);
    Py_XDECREF(held[1]);
    Py_DECREF(held[0]);
    Py_DECREF(fn);
    return result;
}

// A call by position, within the function's arity, that a leaf can make
// runs no code but the module's own: it needs neither references of its own
// nor a count (see Leaf). Every other call goes the held way. The leaf is
// tried before the recursion limit is looked at, which a call that the leaf
// leaves to the held way then needs not look at twice.
inline PyObject* leaf_or_held(Function* fn, PyObject* const* args, Py_ssize_t nargs)
{
    const bool ready = leaf_ready(fn->globals, fn->which);
    double out;
    if (ready && fn->spec->leaf(env_cache.env.pi, args, nargs, out) && chain_fits(fn->which)) [[likely]]
        return PyFloat_FromDouble(out);
    return held_call(fn, args, nargs, nullptr, ready);
}

// Keywords that bind as they stand: each the very object of one of the
// function's own parameter names (the compiler interns the names it
// passes, as the module interns its parameters'), each after the
// positional arguments and named once, and every required parameter bound.
// Comparing pointers runs no code, and such a call binds as the positional
// call of its arguments in the parameters' order: `bound` gets them, and
// the result is how many lead it. 0 for any other call, whose full binding
// then binds it or raises as it must.
Py_ssize_t keywords_in_place(const Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject* (&bound)[kMaxParams])
{
    const FunctionFacts& s = fn->spec->facts;
    PyObject* const* params = process.param_names[index(fn->which)];
    const Py_ssize_t n = nargs + PyTuple_GET_SIZE(kwnames);
    if (n > s.nparams || n < s.nrequired)
        return 0;
    for (int i = 0; i < kMaxParams; ++i)
        bound[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t j = nargs; j < n; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j - nargs);
        Py_ssize_t at = nargs;
        while (at < s.nparams && params[at] != key)
            ++at;
        if (at == s.nparams || bound[at])
            return 0;
        bound[at] = args[j];
    }
    // The n arguments fill n distinct places: they lead if none lies beyond.
    for (Py_ssize_t i = n; i < kMaxParams; ++i)
        if (bound[i])
            return 0;
    return n;
}

// A call with keywords that bind in place goes as the same call by
// position would; any other the held way, whose binding raises where it
// must. Apart from the common call, so that its frame stays small.
[[gnu::noinline]] PyObject* keyword_call(Function* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    PyObject* bound[kMaxParams];
    const Py_ssize_t n = keywords_in_place(fn, args, nargs, kwnames, bound);
    return n ? leaf_or_held(fn, bound, n) : held_call(fn, args, nargs, kwnames, false);
}

// A call by position; one whose count of arguments fails binds the held way,
// which raises.
[[gnu::noinline]] PyObject* positional_call(Function* fn, PyObject* const* args, Py_ssize_t nargs)
{
    const FunctionFacts& s = fn->spec->facts;
    if (nargs < s.nrequired || nargs > s.nparams) [[unlikely]]
        return held_call(fn, args, nargs, nullptr, false);
    return leaf_or_held(fn, args, nargs);
}

// Each way of a call is a function of its own, which this one jumps to:
// neither pays for the other's registers or frame.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    auto* fn = reinterpret_cast<Function*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames) [[unlikely]]
        return keyword_call(fn, args, nargs, kwnames);
    return positional_call(fn, args, nargs);
}

// The references a function object owns; its writable attributes can make
// cycles through it, so the collector sees them all. The collector breaks a
// cycle by clearing only those attributes (the namespace clears itself): a
// function that a finaliser still calls then keeps its namespace and code.
PyObject* Function::* const kAttributes[] = {
    &Function::name,     &Function::qualname, &Function::module,     &Function::doc,         &Function::annotations,
    &Function::annotate, &Function::defaults, &Function::kwdefaults, &Function::type_params, &Function::dict,
};

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    auto* fn = reinterpret_cast<Function*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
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
    Py_CLEAR(fn->builtins);
    Py_CLEAR(fn->code);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<built-in function %s>", reinterpret_cast<Function*>(self)->spec->facts.name);
}

// Pickled by reference, as the module attribute of its name.
PyObject* function_reduce(PyObject* self, PyObject*)
{
    return PyUnicode_FromString(reinterpret_cast<Function*>(self)->spec->facts.name);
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
    {"__doc__", kMemberObject, offsetof(Function, doc), 0, nullptr},
    {"__code__", kMemberObject, offsetof(Function, code), kMemberReadOnly, nullptr},
    {"__globals__", kMemberObject, offsetof(Function, globals), kMemberReadOnly, nullptr},
    {"__builtins__", kMemberObject, offsetof(Function, builtins), kMemberReadOnly, nullptr},
    {"__closure__", kMemberObject, offsetof(Function, closure), kMemberReadOnly, nullptr},
    {"__vectorcalloffset__", kMemberSize, offsetof(Function, vectorcall), kMemberReadOnly, nullptr},
    {"__dictoffset__", kMemberSize, offsetof(Function, dict), kMemberReadOnly, nullptr},
    {"__weaklistoffset__", kMemberSize, offsetof(Function, weakreflist), kMemberReadOnly, nullptr},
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
    {"__type_params__", &Function::type_params, is_tuple, "a tuple", false, false},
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
    Ref made = call(fn->annotate, numbers.i1);
    if (made && !PyDict_Check(made.get())) {
        PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'", type_name(made.get()));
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

// What a Python function is, to isinstance() and the tools that ask it
// (inspect.isfunction, help()): each is a function, as a Python function
// is, and behaves as one. Its own type stays what type() gives.
PyObject* class_get(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyFunction_Type)); }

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
    {"__class__", class_get, nullptr, nullptr, nullptr},
    // Where functions have no __type_params__ or no __annotate__, the table
    // ends at the first that they lack.
    {kTypeParams ? kFields[5].name : nullptr, field_get, field_set, nullptr, const_cast<Field*>(&kFields[5])},
    {kAnnotate ? "__annotate__" : nullptr, annotate_get, annotate_set, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
static_assert(std::size(function_getset) == std::size(kFields) + 4);

// __module__ is each function's own, as a Python function's is, while the
// type's, in the type's namespace, is the type's: a member of that name
// there would stand for the type's own, which type(sin).__module__ gives.
// So an instance's is read and written here, ahead of the generic
// attribute access. (__doc__ stays a member: pydoc reads a function's
// docstring past any attribute access of its type's.)
bool is_module_attribute(PyObject* name)
{
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* function_getattro(PyObject* self, PyObject* name)
{
    if (is_module_attribute(name)) {
        PyObject* module = reinterpret_cast<Function*>(self)->module;
        return Py_NewRef(module ? module : Py_None);
    }
    return PyObject_GenericGetAttr(self, name);
}

// Any value, as a Python function takes; deleting leaves None.
int function_setattro(PyObject* self, PyObject* name, PyObject* value)
{
    if (is_module_attribute(name)) {
        Py_XSETREF(reinterpret_cast<Function*>(self)->module, Py_XNewRef(value));
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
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
    PyTypeObject*& type = process.function_types[index(which)];
    if (!type) {
        char* name = process.type_names[index(which)];
        PyOS_snprintf(name, sizeof process.type_names[0], "%s.function %s", kFullName, facts(which).name);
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
Ref make_code(const FunctionFacts& s, PyObject* const* params)
{
    Ref varnames(s.nparams == 1 ? PyTuple_Pack(1, params[0]) : PyTuple_Pack(2, params[0], params[1]));
    if (!varnames)
        return {};
    char name[64];
    PyOS_snprintf(name, sizeof name, "%s.%s", kFullName, s.name);
    return function_code(kSourcePath, name, s.first_line, s.nparams, varnames.get());
}

// The __annotate__ of a function, bound to the function's index (not to the
// function, which it would keep alive): a new dict of the annotations. The
// compiler's __annotate__ of a Python function makes only formats 1 (VALUE)
// and 2 and leaves the others to annotationlib, which needs its bytecode to
// make them; these annotations are strings already, the same in every
// format, so this one makes 3 (FORWARDREF) and 4 (STRING) too.
PyObject* annotate(PyObject* position, PyObject* format)
{
    Ref last(PyLong_FromLong(4));
    const int other = last ? test(format, Py_GT, last) : -1;
    if (other < 0)
        return nullptr;
    if (other) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
    }
    return make_annotations(facts(static_cast<Fn>(PyLong_AsLong(position)))).release();
}

PyMethodDef annotate_def = {"__annotate__", annotate, METH_O, nullptr};

}  // namespace

Ref make_function(Fn which, PyObject* globals, PyObject* annotations)
{
    const FunctionFacts& s = facts(which);
    PyObject*& code = process.codes[index(which)];
    if (!code && !(code = make_code(s, process.param_names[index(which)]).release()))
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
    fn->spec = &spec_for(which);
    fn->which = which;
    fn->globals = Py_NewRef(globals);
    fn->code = Py_NewRef(code);
    fn->qualname = Py_NewRef(name.get());
    fn->name = name.release();
    fn->module = module.release();
    fn->doc = doc.release();
    fn->annotations = Py_NewRef(annotations);
    fn->annotate = nullptr;
    fn->defaults = Py_NewRef(which == Fn::arctan ? process.defaults_of_arctan : Py_None);
    fn->kwdefaults = Py_NewRef(Py_None);
    fn->type_params = nullptr;
    fn->builtins = Py_NewRef(PyModule_GetDict(process.builtins_module));
    fn->closure = nullptr;
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    PyObject_GC_Track(fn);
    Ref function(reinterpret_cast<PyObject*>(fn));
    if (kTypeParams && !(fn->type_params = PyTuple_New(0)))
        return {};
    if (kAnnotate) {
        Ref position(PyLong_FromLong(index(which)));
        if (!position || !(fn->annotate = PyCFunction_NewEx(&annotate_def, position.get(), fn->module)))
            return {};
    }
    return function;
}

Ref make_annotations(const FunctionFacts& s)
{
    Ref dict(PyDict_New());
    if (!dict)
        return {};
    for (const auto& [key, value] : s.annotations) {
        if (!key)
            break;
        Ref text(PyUnicode_FromString(value));
        if (!text || PyDict_SetItemString(dict.get(), key, text.get()) < 0)
            return {};
    }
    return dict;
}

bool own_function(PyObject* o, Fn which, PyObject* globals)
{
    auto* fn = reinterpret_cast<Function*>(o);
    return Py_IS_TYPE(o, process.function_types[index(which)]) && fn->which == which &&
           fn->globals == globals;
}

}  // namespace trig
