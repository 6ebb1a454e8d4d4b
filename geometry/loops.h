// The contract between the scalar module (geometry.trigonometry) and the
// array module (geometry.trigonometry_arrays): how the array module asks the
// scalar module whether an array call may make its elements with the
// machine loops (chains.h, LoopWay), which both are built with, rather than
// by calling the scalar function for each. The two are built from the same
// sources into the same wheel; the offer is a capsule in the interpreter's
// own dict (PyInterpreterState_GetDict), not in the scalar module's
// namespace, which stays as the module defines it. An array module takes an
// offer only of its own version, layout and table of functions, and makes
// every element by a scalar call otherwise.
#pragma once

#include "functions.h"  // first: the interpreter's headers before any system header

#include <cstdint>

namespace trig::loops {

// The capsule's name and its key in the interpreter's dict.
inline constexpr const char kOffer[] = "geometry.trigonometry._machine_loops";

// Bumped with any change to this file: the array module of another build
// refuses the offer of this one. tests/test_arrays.py holds each version to
// its text.
inline constexpr std::uint32_t kVersion = 2;

// The functions of the table as both modules number them: their names and
// parameters, in order (FNV-1a).
consteval std::uint32_t table_print()
{
    std::uint32_t h = 2166136261u;
    auto mix = [&h](char c) { h = (h ^ static_cast<unsigned char>(c)) * 16777619u; };
    for (const FunctionFacts& row : kTable) {
        for (const char* c = row.name; *c; ++c)
            mix(*c);
        mix(static_cast<char>('0' + row.nparams));
        mix(static_cast<char>('0' + static_cast<int>(row.work)));
    }
    return h;
}

struct Offer {
    std::uint32_t version;  // kVersion
    std::uint32_t size;     // sizeof(Offer)
    std::uint32_t table;    // table_print()
    // With the interpreter's lock held: whether the array call of `which`,
    // whose scalar function is `function` (arctan's `iter` as given, nullptr
    // where it was not), may make its elements by the machine loop now: the
    // function is the scalar module's own and could make its leaf call (the
    // namespace binds what it calls, pi is a float of float's own arithmetic,
    // sqrt is math.sqrt, the chain fits under the recursion limit of this
    // thread). If so, the pi it read and arctan's steps, and the work of an
    // element in loop passes (at least 1); else 0. Runs no code.
    long long (*ready)(PyObject* function, Fn which, PyObject* iter, double* pi, long long* steps);
};

// Whether `offer` is one of this build's.
inline bool compatible(const Offer* offer)
{
    return offer && offer->version == kVersion && offer->size == sizeof(Offer) && offer->table == table_print();
}

}  // namespace trig::loops
