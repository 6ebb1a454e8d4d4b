// The module's process-wide objects and its record: the numbers and names
// that every call shares (`numbers`, `names`), and the record of the module
// (`process`) with its function types and code objects. The caches that
// rest on dict stamps are their sources' (frame.h, assumptions.h), and so
// is what a turn keeps (pacing.h); the one thing kept per thread is its
// stack's bounds, which compat.h reads.
#pragma once

#include "compat.h"
#include "functions.h"
#include "lines.h"

#include <cstdint>

namespace trig {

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

// The module globals that the bodies look up (functions.h's Global), and
// the attributes they read from the sibling modules, interned.
struct Names {
    PyObject* global[kGlobals];
    PyObject* pi;
    PyObject* sqrt;
};
extern Names names;

// The module's fixed full name, and the source path of its traceback
// entries.
constexpr const char* kFullName = "geometry.trigonometry";
constexpr const char* kSourcePath = "geometry/trigonometry";

// The module's record. It is process-wide rather than the state of one
// module object because the module is one per process: the create step
// gives every later import the module it recorded and refuses a second
// interpreter, so only one module object ever runs the exec step, and its
// function types and code objects serve that one namespace. Written only
// while the module is imported.
struct Process {
    PyObject* recorded_module = nullptr;  // strong: the module lives until the process ends
    int64_t interpreter_id = -1;          // the interpreter that first ran the create step
    PyObject* builtins_module = nullptr;  // strong, for the second stage of lookups
    PyObject* defaults_of_arctan = nullptr;  // (20,), holding the shared int 20
    PyObject* param_names[kFunctions][kMaxParams] = {};
    PyObject* codes[kFunctions] = {};  // each function's __code__
    // From 3.11, the code object of each traceback entry, per (function, line).
    PyObject* entries[kFunctions][lines::last + 1] = {};
    char type_names[kFunctions][64] = {};  // a type keeps a pointer to its name
    PyTypeObject* function_types[kFunctions] = {};
};
extern Process process;

}  // namespace trig
