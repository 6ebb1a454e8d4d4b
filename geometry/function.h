// The type of the module's function objects (function.cpp), as the frame's
// sources (trigonometry.cpp, function.cpp, frame.cpp) see it: what each
// function is (its spec: the table's row and its chain's entry points) and
// what an instance holds.
#pragma once

#include "functions.h"
#include "process.h"
#include "ref.h"

#include <optional>

namespace trig {

class Frame;

// A leaf call: a call of a module function that runs no code but its own
// and raises nothing, so that nothing it does can be observed but its
// value, which it gives as a double. It makes the chain of generic
// operations in machine doubles, as the fast paths do, where the arguments
// are exact floats and small exact ints, `pi` is a float with float's
// arithmetic (its value given in `pi`), `sqrt` is math.sqrt, no step count
// makes a signal turn due, and no operation would raise (a zero divisor,
// the root of a negative number, a square out of pow's range) or hand over
// to the generic path (a series whose terms could overflow). False, with
// nothing done, where one of these fails: the call then goes the held way,
// which computes it anew. The caller has checked the namespace, and checks
// afterwards that the chain fits under the recursion limit; `nargs` is
// within the function's positional arity.
using Leaf = bool (*)(double pi, PyObject* const* args, Py_ssize_t nargs, double& out);
// The fast path of a function: its result (nullptr with an exception set),
// or nullopt where it can't run. Apart from the body, so that the frame of
// a body, in which the chains that may not end descend, holds nothing of it.
using Fast = std::optional<PyObject*> (*)(const Frame&, PyObject* const* args);
// The body: each step the interpreter's generic operation.
using Body = PyObject* (*)(const Frame&, PyObject* const* args);

struct FunctionSpec {
    FunctionFacts facts;  // the table's row, kept here for the call's few loads
    Fast fast;
    Body body;
    Leaf leaf;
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
    PyObject* module;       // nullptr reads as None, as __doc__'s does
    PyObject* doc;
    PyObject* annotations;  // nullptr: made on the next read
    PyObject* annotate;     // from 3.14: what makes the annotations; nullptr reads as None
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* type_params;  // from 3.12
    PyObject* builtins;     // the builtins' namespace, as a Python function has it
    PyObject* closure;      // none, ever: reads as None
    PyObject* dict;         // its arbitrary attributes, made on first use
    PyObject* weakreflist;
};

// The spec of each function, in the order of the table (trigonometry.cpp).
const FunctionSpec& spec_for(Fn which);

// A new function object of `which`, made in `globals`, with `annotations`.
Ref make_function(Fn which, PyObject* globals, PyObject* annotations);
// A new dict of the function's annotations, in their order.
Ref make_annotations(const FunctionFacts& s);

}  // namespace trig
