// The type of the module's function objects, as the frame's sources
// (trigonometry.cpp, function.cpp, frame.cpp) see it: what each function
// is (its spec) and what an instance holds, with the traceback entry of a
// failing exec step.
#pragma once

#include "assumptions.h"
#include "trig.h"

namespace trig {

using Body = PyObject* (*)(const Frame&, PyObject* const* args);

struct FunctionSpec {
    const char* name;
    int first_line;  // of the definition: argument errors carry it
    int nparams;
    int nrequired;
    const char* params[kMaxParams];
    const char* annotations[3][2];  // (key, value) in insertion order
    const char* doc;                // nullptr: no docstring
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

// Adds the entry of a failing exec step, "init geometry.trigonometry" at
// `line`, and gives the step's failure result, -1.
int init_failed(int line);

// Offers the machine loops to the array module (offer.cpp), once the
// functions are made.
void offer_loops();

// The spec of each function, in the order of Fn (the module's table).
const FunctionSpec& spec_for(Fn which);

// A new function object of `which`, made in `globals`, with `annotations`.
Ref make_function(Fn which, PyObject* globals, PyObject* annotations);
// A new dict of the function's annotations, in their order.
Ref make_annotations(const FunctionSpec& s);

}  // namespace trig
