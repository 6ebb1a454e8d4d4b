// What the fast paths may assume and how they know it (assumptions.cpp):
// the environment they run in (Env), the cache of it that rests on dict
// stamps (EnvCache, with the Holder of each sibling), the check of a call's
// namespace (fast_env), and the inline checks that every call makes, inline
// because the calls that find nothing changed are the ones to keep short.
#pragma once

#include "frame.h"
#include "functions.h"
#include "process.h"

#include <cstddef>

namespace trig {

// What a fast path needs to know once it may run: the value of `pi`, and
// the `sqrt` that `algebra` binds, which the fast path computes itself where
// it is the interpreter's own math.sqrt.
struct Env {
    double pi;
    PyObject* sqrt;  // borrowed from the namespace that binds it
    bool math_sqrt;
};

// A sibling bound in the namespace whose attribute is provably the value in
// its own dict, read with no code of the caller's run (see Holder::read).
struct Holder {
    PyObject* object = nullptr;  // borrowed, as bound in the namespace
    PyTypeObject* type = nullptr;
    unsigned int type_tag = 0;
    PyObject* dict = nullptr;
    Stamp dict_stamp{};

    PyObject* read(PyObject* globals, Global g, PyObject* name);
    bool current() const;
    // Whether the stamp of a namespace proves this holder's dict unchanged
    // as well (see kOneCount).
    bool covered_by(const Stamp& s) const { return !object || same_count(dict_stamp, s); }
};

// What the fast paths may assume, for one module namespace.
struct EnvCache {
    PyObject* globals = nullptr;
    Stamp globals_stamp{};
    Holder constants;
    Holder algebra;
    PyObject* pi = nullptr;  // borrowed from the constants' dict
    bool pi_exact = false;   // else a float subclass, checked anew
    unsigned ready = 0;      // a bit for each function whose fast path may run
    unsigned leaves = 0;     // a bit for each function whose leaf call may run
    Env env{};

    bool current(PyObject* g) const;
    bool refresh(PyObject* g);
};
// The cache, for the namespace of the module's functions.
extern EnvCache env_cache;

// Whether every key of `dict` is an exact str, so that looking a str up in
// it compares strings only and runs none of the caller's code: a key of
// another type with the same hash would have its __eq__ called, and that
// call is then part of what a lookup does, which no cache may skip.
bool has_plain_keys(PyObject* dict);

// Whether `o` is this module's own function `which`, made in `globals`.
bool own_function(PyObject* o, Fn which, PyObject* globals);

// Whether the fast path of `which` may run for the call `f`, and if so,
// what it needs, in `env` (left as it was where it may not). A fast path
// stands in for a chain of generic operations and calls only where every
// binding that the chain would look up is the one it assumes: the module's
// own functions; a `constants` and an `algebra` whose attributes are read
// with no code of the caller's run (a module, a module subclass or a
// namespace object that add no lookup of their own); a `pi` that is a float
// whose type keeps float's arithmetic; and only where the nested calls of
// module functions that the chain would make fit under the recursion limit.
// Any `sqrt` will do: a foreign one is called as the chain calls it, and
// anything that call may change is checked again after it. The bindings
// are read from a cache checked against the dicts' stamps. Never, in a build
// with TRIG_GENERIC_ONLY, which the tests compare with.
bool fast_env(const Frame& f, Fn which, Env& env);

// Whether `o` is a float whose type keeps float's own arithmetic, so that
// every operation the algorithms make with it as an operand is float's, on
// its value: an exact float, or a subclass that defines none of these.
inline bool floatlike(PyObject* o)
{
    if (PyFloat_CheckExact(o))
        return true;
    return PyFloat_Check(o) && keeps_float_arithmetic(Py_TYPE(o));
}

// The holder is still what it was when read. A module's type can't change
// and its dict stays in place, so for an exact module the type is all
// there is to check. Its dict's stamp is checked with the namespace's
// where one count covers both (see EnvCache::refresh); an empty stamp
// matches no dict's.
inline bool Holder::current() const
{
    if (!object)
        return true;
    if (!Py_IS_TYPE(object, type))
        return false;
    if (type != &PyModule_Type && (trig::type_tag(type) != type_tag || *instance_dict(object) != dict))
        return false;
    return kOneCount || stamp(dict) == dict_stamp;
}

// The siblings are reached only once the module's stamp has shown that the
// siblings bound when they were read are still bound, and alive. An exact
// float `pi` stays one while the constants' dict holds it.
inline bool EnvCache::current(PyObject* g) const
{
    return g == globals && stamp(g) == globals_stamp && constants.current() && algebra.current() &&
           (pi_exact || !pi || floatlike(pi));
}

// Whether a leaf call of `which` may run in `globals`: its leaf may run
// there and the cache is current. Never, in a build with TRIG_GENERIC_ONLY.
inline bool leaf_ready(PyObject* globals, Fn which)
{
#ifdef TRIG_GENERIC_ONLY
    (void)globals, (void)which;
    return false;
#else
    return (env_cache.leaves & bit(which)) && env_cache.current(globals);
#endif
}

// Whether the chain that `which` stands in for fits under the recursion
// limit below the call itself.
inline bool chain_fits(Fn which)
{
    PyThreadState* ts = thread_state();
    const int below = depth(which);
    return calls_left(ts) - 1 >= below && checked_calls_fit(ts, below);
}

}  // namespace trig
