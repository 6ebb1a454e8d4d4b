// The inverse tangents' entry points (inverse.cpp): arctan and arctan2,
// each its leaf call, fast path and generic body, and the generic Newton
// steps from an estimate on, which a fast path hands its steps over to.
#pragma once

#include "frame.h"
#include "functions.h"

#include <optional>

namespace trig {

template <>
struct Chain<Fn::arctan> {
    TRIG_CHAIN_ENTRIES;
};
template <>
struct Chain<Fn::arctan2> {
    TRIG_CHAIN_ENTRIES;
};

// Line 108 by the generic operations: Newton's method on tan(theta) - x
// from `theta`, a step for each item left in `steps` (newton); the rest of
// a step from its first tangent's residual (next_theta); the rest from its
// second tangent (stepped).
PyObject* newton(const Frame& f, PyObject* x, Ref theta, PyObject* steps);
Ref next_theta(const Frame& f, PyObject* theta, PyObject* residual);
Ref stepped(const Frame& f, PyObject* theta, PyObject* residual, PyObject* t2);

}  // namespace trig
