// Making the elements of an array call (elements.cpp): in the result's
// order, by the module's machine loops (the chains of chains.h on LoopWay)
// in runs between which the call takes its turns, with the interpreter's
// lock released for a long call, and by calls of the scalar function where
// the loop may not make an element; errors="nan" and the index note of the
// element that stops the call.
#pragma once

#include "arrays.h"  // first: the interpreter's headers before any system header
#include "operands.h"

namespace trig::arrays {

// What a call makes: the scalar function of its name, arctan's iter as
// given (nullptr where not), its operands laid along the result's shape with
// how each element is read, where each result goes and how it is written.
struct Elements {
    Fn which;
    PyObject* function;
    PyObject* iter;
    bool nan_for_errors;  // errors="nan"
    int threads;          // the threads that make its elements, 1 or more
    int operands;         // 1, or 2 for arctan2
    Shape shape;
    Layout in[2];
    Reader read[2];
    bool in_doubles[2];   // native doubles at addresses of doubles: read in place
    Layout out;
    Writer write;
    bool out_doubles;
};

// Every element, true; false with the exception that stopped the call: that
// of the first element whose scalar call raised one that errors="nan" does
// not take (any one, with errors="raise"), noted with the element's index,
// or of a turn (a signal handler, another thread's exception).
bool make_elements(State& state, Elements& call);

}  // namespace trig::arrays
