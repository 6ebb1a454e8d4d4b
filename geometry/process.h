// The module's process-wide state, all of it: its fixed names, the
// numbers and names that every call shares (`numbers`, `names`), and the
// record of the module (`process`) with its function types, code objects
// and the caches that rest on dict stamps. The one thing kept per thread is
// its stack's bounds, which compat.h reads.
#pragma once

#include "compat.h"
#include "lines.h"

#include <cstdint>

namespace trig {

// The Newton steps of arctan when its `iter` is not given, as its
// defaults hold them and as arctan2 calls it.
constexpr int kDefaultSteps = 20;

// The numbers that the algorithms use as operands, made once by the exec
// step and shared by every call. They are ints wherever the algorithm has
// an int: `angle % 360` of an int angle must stay an int.
struct Constants {
    PyObject* f0;      // 0.0
    PyObject* i0;
    PyObject* im1;     // -1
    PyObject* i1;
    PyObject* i2;
    PyObject* i20;     // kDefaultSteps
    PyObject* im90;
    PyObject* i90;
    PyObject* im180;
    PyObject* i180;
    PyObject* i270;
    PyObject* i360;
    PyObject* tol;     // kTolerance, the end of the sine series
    // The texts of two exceptions, made once rather than at every raise:
    // cosin's UnboundLocalError, and float division's ZeroDivisionError as
    // this interpreter words it, taken from the division itself.
    PyObject* unbound_cosine;
    PyObject* zero_division;
};
extern Constants numbers;

// Module globals that the bodies look up at every use, and the attributes
// they read from the sibling modules.
enum class Global { constants, algebra, sin, cosin, tan, tan_rad, arctan, arctan2, count };
struct Names {
    PyObject* global[static_cast<int>(Global::count)];
    PyObject* pi;
    PyObject* sqrt;
};
extern Names names;

// The six functions, in the order the exec step makes them.
enum class Fn { sin, cosin, tan, tan_rad, arctan, arctan2, count };

// The most parameters a function has (arctan's x and iter, arctan2's y and x).
inline constexpr int kMaxParams = 2;

// What a fast path needs to know once it may run: the value of `pi`, and
// the `sqrt` that `algebra` binds, which the fast path computes itself where
// it is the interpreter's own math.sqrt.
struct Env {
    double pi;
    PyObject* sqrt;  // borrowed from the namespace that binds it
    bool math_sqrt;
};

// The module's fixed full name, and the source path of its traceback
// entries.
constexpr const char* kFullName = "geometry.trigonometry";
constexpr const char* kSourcePath = "geometry/trigonometry";


// One cached result of a module-global lookup per name: an equal stamp
// proves that the namespace still binds the same object.
struct CachedLookup {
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
// only while the module is imported, apart from the caches and the
// delivery of other threads' exceptions, made on first use.
struct Process {
    PyObject* recorded_module = nullptr;  // strong: the module lives until the process ends
    int64_t interpreter_id = -1;          // the interpreter that first ran the create step
    PyObject* builtins_module = nullptr;  // strong, for the second stage of lookups
    PyObject* defaults_of_arctan = nullptr;  // (20,), holding the shared int 20
    PyObject* param_names[static_cast<int>(Fn::count)][kMaxParams] = {};
    PyObject* codes[static_cast<int>(Fn::count)] = {};  // each function's __code__
    // From 3.11, the code object of each traceback entry, per (function, line).
    PyObject* entries[static_cast<int>(Fn::count)][lines::last + 1] = {};
    char type_names[static_cast<int>(Fn::count)][64] = {};  // a type keeps a pointer to its name
    PyTypeObject* function_types[static_cast<int>(Fn::count)] = {};
    CachedLookup lookups[static_cast<int>(Global::count)];
    EnvCache env;
    struct {
        Stamp seen{};
        bool plain = false;
    } keys;  // the last dict that has_plain_keys read
    Delivery delivery;  // what delivers another thread's exception (raise_async_exc)
};
extern Process process;

}  // namespace trig
