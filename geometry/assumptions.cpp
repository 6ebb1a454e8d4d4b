// What the fast paths may assume and how they know it: the stamps and
// caches that show a namespace unchanged, and the checks of the siblings
// (which objects are read without running code, which pi acts as a float,
// which sqrt is the interpreter's own). The fast paths themselves are in
// degrees.cpp and inverse.cpp.
#include "assumptions.h"

namespace trig {

EnvCache env_cache;

// ---- stamps and the keys of a dict ---------------------------------------------

namespace {

bool only_str_keys(PyObject* dict)
{
    PyObject* key;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, nullptr))
        if (!PyUnicode_CheckExact(key))
            return false;
    return true;
}

// The answer for the dict last read, in its state then.
struct {
    Stamp seen{};
    bool plain = false;
} keys;

}  // namespace

bool has_plain_keys(PyObject* dict)
{
    const Stamp now = watched(dict);
    if (now == Stamp{} || now != keys.seen) {
        keys.plain = only_str_keys(dict);
        keys.seen = now;
    }
    return keys.plain;
}

namespace {

// Whether no class in `t`'s MRO has an attribute `name`, found as the
// attribute lookup would search for it, but only through dicts whose keys
// are all exact strs: a key of another type with the same hash would have
// its __eq__ called, which may free or rebind what is being read.
bool no_class_attribute(PyTypeObject* t, PyObject* name)
{
    // Deeper hierarchies than this are left to the generic path.
    constexpr Py_ssize_t kMost = 16;
    PyObject* dicts[kMost];
    const Py_ssize_t n = mro_dicts(t, dicts, kMost);
    if (n < 0 || n > kMost)
        return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // In such a dict a lookup fails only for want of memory.
        if (!only_str_keys(dicts[i]) || PyDict_GetItemWithError(dicts[i], name) || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- what the fast paths may assume ----------------------------------------------

namespace {

// Whether `o` is the interpreter's own math.sqrt, which returns the correctly
// rounded square root of a float. Only a C module named "math" can make a
// built-in function that passes.
bool is_math_sqrt(PyObject* o) { return is_builtin(o, "math", "sqrt"); }

}  // namespace

// A sibling bound in the namespace whose attribute is provably the value in
// its own dict, read with no code of the caller's run: its type looks
// attributes up the generic way (a module's lookup starts the same way and
// goes to a module __getattr__ only for what is missing), no class in its
// MRO has an attribute of that name, and its dict has plain keys. A module,
// a module subclass that adds no such attribute, a SimpleNamespace. The
// type's version tag, the dict's place in the object and the dict's stamp
// prove it unchanged.
//
// Reads `name` of the object bound under `g`: its value, borrowed, or
// nullptr when the object is no such holder or has no such value.
PyObject* Holder::read(PyObject* globals, Global g, PyObject* name)
{
    PyObject* o = PyDict_GetItemWithError(globals, names.global[static_cast<int>(g)]);
    if (!o)
        return nullptr;
    PyTypeObject* t = Py_TYPE(o);
    const unsigned int tag = trig::type_tag(t);
    if (!tag || !reads_instance_dicts(t) || !no_class_attribute(t, name))
        return nullptr;
    PyObject* d = *instance_dict(o);
    if (!d || !PyDict_CheckExact(d) || !has_plain_keys(d))
        return nullptr;
    *this = {o, t, tag, d, watched(d)};
    return PyDict_GetItemWithError(d, name);
}

// Reads the namespaces afresh, but only those whose keys are all exact
// strs: a lookup here must not run code that the generic path would run
// later or not at all, and in such a dict it can neither run code nor
// fail. Out of line: the calls that find the cache current are the ones
// to keep short.
[[gnu::noinline, gnu::cold]] bool EnvCache::refresh(PyObject* g)
{
    *this = EnvCache{};
    if (!has_plain_keys(g))
        return false;
    globals = g;
    globals_stamp = watched(g);
    unsigned own = 0;
    for (const FunctionFacts& row : kTable) {
        PyObject* v = PyDict_GetItemWithError(g, names.global[static_cast<int>(global(row.id))]);
        if (v && own_function(v, row.id, g))
            own |= bit(row.id);
    }
    PyObject* found_pi = constants.read(g, Global::constants, names.pi);
    const bool pi_ok = found_pi && floatlike(found_pi);
    if (pi_ok) {
        pi = found_pi;
        pi_exact = PyFloat_CheckExact(found_pi);
        env.pi = PyFloat_AS_DOUBLE(found_pi);
    }
    PyObject* sqrt = algebra.read(g, Global::algebra, names.sqrt);
    // Where one count covers every watched dict, the namespace's stamp
    // stands for the holders' dicts too: nothing has run since it was
    // taken, so theirs were taken at the same count, unless one is empty.
    if (kOneCount && !(constants.covered_by(globals_stamp) && algebra.covered_by(globals_stamp)))
        globals_stamp = {};
    env.sqrt = sqrt;
    env.math_sqrt = sqrt && is_math_sqrt(sqrt);
    // Each fast path needs what its function reads and what the functions
    // it calls need: the namespace binds each of them (itself included) to
    // the module's own, whose fast path may run. The table lists a
    // function's callees before it.
    ready = 0;
    for (const FunctionFacts& row : kTable) {
        const unsigned callees = row.calls & ~bit(row.id);
        if ((!row.pi || pi_ok) && (!row.sqrt || sqrt) && (row.calls & own) == row.calls && (callees & ready) == callees)
            ready |= bit(row.id);
    }
    // A leaf call needs what the fast path needs, and math.sqrt where its
    // chain calls sqrt.
    leaves = ready & (env.math_sqrt ? ~0u : ~kSqrtUsers);
    return true;
}

bool fast_env(const Frame& f, Fn which, Env& env)
{
#ifdef TRIG_GENERIC_ONLY
    (void)f, (void)which, (void)env;
    return false;
#else
    // The call itself has passed the check; what lies below it must fit too.
    const int below = depth(which);
    if (f.room() < below || !checked_calls_fit(below))
        return false;
    PyObject* globals = f.globals();
    if (!f.checked() && !env_cache.current(globals) && !env_cache.refresh(globals))
        return false;
    // The caller's copy is what it goes on with: a check that fails leaves
    // it as it was, for the caller to leave the fast path with.
    if (!(env_cache.ready & bit(which)))
        return false;
    env = env_cache.env;
    return true;
#endif
}

}  // namespace trig
