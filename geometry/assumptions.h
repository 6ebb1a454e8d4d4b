// What the fast paths may assume, checked at every call: whether a
// namespace's keys run no code when looked up, whether an object is one of
// the module's own functions, and the checks of the cache that shows a
// namespace and its siblings unchanged (see assumptions.cpp), inline
// because the calls that find nothing changed are the ones to keep short.
#pragma once

#include "process.h"

#include <cstddef>

namespace trig {

// Whether every key of `dict` is an exact str, so that looking a str up in
// it compares strings only and runs none of the caller's code: a key of
// another type with the same hash would have its __eq__ called, and that
// call is then part of what a lookup does, which no cache may skip.
bool has_plain_keys(PyObject* dict);

// Whether `o` is this module's own function `which`, made in `globals`.
bool own_function(PyObject* o, Fn which, PyObject* globals);

// How deep each function's generic chain goes below the function itself,
// in the interpreter's count of nested calls: tan and _tan_rad call cosin,
// which calls sin; arctan may call arctan, then _tan_rad, cosin and sin;
// arctan2 calls arctan; and at the bottom, every comparison that sin makes
// counts one more.
constexpr int kDepth[] = {1, 2, 3, 3, 5, 6};
static_assert(sizeof kDepth / sizeof kDepth[0] == static_cast<std::size_t>(Fn::count));

constexpr unsigned bit(Fn which) { return 1u << static_cast<int>(which); }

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
    return (process.env.leaves & bit(which)) && process.env.current(globals);
#endif
}

// Whether the chain that `which` stands in for fits under the recursion
// limit below the call itself.
inline bool chain_fits(Fn which)
{
    PyThreadState* ts = thread_state();
    const int depth = kDepth[static_cast<int>(which)];
    return calls_left(ts) - 1 >= depth && checked_calls_fit(ts, depth);
}

}  // namespace trig
