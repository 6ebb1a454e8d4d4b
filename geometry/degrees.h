// The degree functions' entry points (degrees.cpp): sin, cosin, tan and
// _tan_rad, each its leaf call, fast path and generic body, and the generic
// series from a state on, which a fast path's endless series hands over to.
#pragma once

#include "frame.h"
#include "functions.h"

#include <optional>

namespace trig {

template <>
struct Chain<Fn::sin> {
    TRIG_CHAIN_ENTRIES;
};
template <>
struct Chain<Fn::cosin> {
    TRIG_CHAIN_ENTRIES;
};
template <>
struct Chain<Fn::tan> {
    TRIG_CHAIN_ENTRIES;
};
template <>
struct Chain<Fn::tan_rad> {
    TRIG_CHAIN_ENTRIES;
};

// The Maclaurin series of sin from the given state on, each term made from
// the one before by the generic operations (lines 37 to 40).
PyObject* series(const Frame& f, PyObject* x, Ref term, Ref result, Ref i);

}  // namespace trig
