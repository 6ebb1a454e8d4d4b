// The array module's state (arrays.cpp): what its calls share.
#pragma once

#include "kernels.h"  // first: the interpreter's headers before any system header
#include "loops.h"

namespace trig::arrays {

// The scalar module, whose functions the calls read; the type of the arrays
// made, and whether they can be made unfilled (array_layout_known); NumPy,
// imported on first need (Py_None where it is not installed, nullptr before
// it was looked for); the scalar module's offer (nullptr where it made none
// of this build's: every element is then a scalar call); the machine loops'
// instruction set, chosen at import; and the elements made each way since
// the module was imported (by the loops, of them on vector lanes, and by
// scalar calls).
struct State {
    PyObject* trigonometry;
    PyObject* array_type;
    bool unfilled;
    PyObject* numpy;
    const loops::Offer* offer;
    const Kernels* kernels;
    unsigned long long by_loop;
    unsigned long long on_lanes;
    unsigned long long by_calls;
};

inline State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

}  // namespace trig::arrays
