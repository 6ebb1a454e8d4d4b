// What the frame's sources (trigonometry.cpp, function.cpp, frame.cpp) and
// the fast paths' checks (assumptions.cpp) share beyond trig.h: the
// module's fixed names, the caches that rest on dict stamps, and the
// record of the module's process-wide state, `process`, beside the shared
// constants and names that trig.h declares for the bodies (`numbers`,
// `names`) and the thread's stack bounds that compat.h reads.
#pragma once

#include "trig.h"

#include <cstdint>

namespace trig {

// The module's fixed full name, and the source path of its traceback
// entries.
constexpr const char* kFullName = "geometry.trigonometry";
constexpr const char* kSourcePath = "geometry/trigonometry";

// The last line of the module's source that a traceback entry can carry:
// arctan2's last statement.
constexpr int kLastLine = 137;

// Adds the entry of a failing exec step, "init geometry.trigonometry" at
// `line`, and gives the step's failure result, -1.
int init_failed(int line);

// Whether every key of `dict` is an exact str, so that looking a str up in
// it compares strings only and runs none of the caller's code: a key of
// another type with the same hash would have its __eq__ called, and that
// call is then part of what a lookup does, which no cache may skip.
bool has_plain_keys(PyObject* dict);

// One cached result of a module-global lookup per name: an equal stamp
// proves that the namespace still binds the same object.
struct Site {
    Stamp stamp{};
    PyObject* value = nullptr;  // borrowed: the unchanged dict holds it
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

// What the fast paths may assume, for one module namespace (see
// assumptions.cpp).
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

// The module's state. It is process-wide rather than the state of one
// module object because the module is one per process: the create step
// gives every later import the module it recorded and refuses a second
// interpreter, so only one module object ever runs the exec step, and its
// function types, code objects and caches serve that one namespace. Written
// only while the module is imported, apart from the caches.
struct Process {
    PyObject* recorded_module = nullptr;  // strong: the module lives until the process ends
    int64_t interpreter_id = -1;          // the interpreter that first ran the create step
    PyObject* builtins_module = nullptr;  // strong, for the second stage of lookups
    PyObject* defaults_of_arctan = nullptr;  // (20,), holding the shared int 20
    PyObject* param_names[static_cast<int>(Fn::count)][2] = {};
    PyObject* codes[static_cast<int>(Fn::count)] = {};  // each function's __code__
    // From 3.11, the code object of each traceback entry, per (function, line).
    PyObject* entries[static_cast<int>(Fn::count)][kLastLine + 1] = {};
    char type_names[static_cast<int>(Fn::count)][64] = {};  // a type keeps a pointer to its name
    PyTypeObject* function_types[static_cast<int>(Fn::count)] = {};
    Site sites[static_cast<int>(Global::count)];
    EnvCache env;
    struct {
        Stamp seen{};
        bool plain = false;
    } keys;  // the last dict that has_plain_keys read
};
extern Process process;

// Whether `o` is this module's own function `which`, made in `globals`.
bool own_function(PyObject* o, Fn which, PyObject* globals);

// ---- what the fast paths may assume, checked at every call -----------------------
//
// Inline: the calls that find nothing changed are the ones to keep short.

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
