// The table of the six functions: one row each, in the order the exec step
// makes them, with what both modules need to know of them. Every list of the
// functions in either module (their enum, the module globals, the function
// specs, the depths and readiness of the fast paths, the array module's
// functions and docstrings) is made from it, and checked against it at
// compile time where it can't be. Adding a function is a row here and its
// chain (its Chain<> in degrees.h or inverse.h, its Element<> in chains.h). On
// the interpreter's headers alone, so that both modules can include it.
#pragma once

// The interpreter's headers come before any system header.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "lines.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace trig {

// The functions, in the order of the table.
enum class Fn { sin, cosin, tan, tan_rad, arctan, arctan2, count };
inline constexpr int kFunctions = static_cast<int>(Fn::count);

constexpr int index(Fn f) { return static_cast<int>(f); }
constexpr unsigned bit(Fn f) { return 1u << index(f); }

// The Newton steps of arctan when its `iter` is not given, as its
// defaults hold them and as arctan2 calls it.
inline constexpr int kDefaultSteps = 20;

// The most parameters a function has (arctan's x and iter, arctan2's y and x).
inline constexpr int kMaxParams = 2;

// What the work of one element of an array is, in loop passes: one pass
// for a degree function (its series), arctan's steps, or the steps of the
// arctan that arctan2 calls.
enum class Work { one, steps, default_steps };

// The docstrings of the scalar functions. "\xcf\x80" is U+03C0 (pi) in
// UTF-8.
inline constexpr const char* kSinDoc =
    "[Summary]: Return the sine of an angle given in degrees.\n"
    "\n"
    "    [Description]: Normalizes the angle, converts it to radians, and evaluates a\n"
    "    Taylor series approximation until the current term becomes sufficiently\n"
    "    small.\n"
    "\n"
    "    [Usage]: Typical usage example:\n"
    "\n"
    "        result = sin(30)\n"
    "        print(result)\n"
    "    ";
inline constexpr const char* kCosinDoc =
    "[Summary]: Return the cosine of an angle given in degrees.\n"
    "\n"
    "    [Description]: Normalizes the angle and derives the cosine value from the\n"
    "    sine result while correcting the sign according to the quadrant.\n"
    "\n"
    "    [Usage]: Typical usage example:\n"
    "\n"
    "        result = cosin(60)\n"
    "        print(result)\n"
    "    ";
inline constexpr const char* kTanDoc =
    "[Summary]: Return the tangent of an angle given in degrees.\n"
    "\n"
    "    [Description]: Computes tangent as the quotient of the module's sine and\n"
    "    cosine helper functions.\n"
    "\n"
    "    [Usage]: Typical usage example:\n"
    "\n"
    "        result = tan(45)\n"
    "        print(result)\n"
    "    ";
inline constexpr const char* kArctanDoc =
    "\n"
    "    [Summary]: Tests and explanation for the arctan() function.\n"
    "\n"
    "    [Description]:\n"
    "    This file contains notes and explanations for the custom `arctan()` function,\n"
    "    which computes the inverse tangent (arctangent) of a number or ratio. \n"
    "    The function returns the angle (in radians) whose tangent is the given input.\n"
    "    [Usage]:\n"
    "    - Call arctan(x) with a single float input to get the angle in radians.\n"
    "    - Can be used to convert a tangent ratio (opposite/adjacent) to an angle in triangles.\n"
    "    - Can be extended to degrees by multiplying result by 180/\xcf\x80.\n"
    "    ";
inline constexpr const char* kArctan2Doc =
    "[Summary]: Return the angle in radians between the positive x-axis and the\n"
    "    point (x, y), computed as a two-argument arctangent.\n"
    "\n"
    "    [Description]: Unlike arctan(y/x), arctan2 takes both the sign of y and x\n"
    "    into account to determine the correct quadrant of the resulting angle.\n"
    "    The return value is in the range (-\xcf\x80, \xcf\x80].\n"
    "\n"
    "    [Usage]: Typical usage example:\n"
    "\n"
    "        result = arctan2(1, 1)   # returns \xcf\x80/4 (first quadrant)\n"
    "        result = arctan2(1, -1)  # returns 3\xcf\x80/4 (second quadrant)\n"
    "        print(result)\n"
    "    ";

struct Annotation {
    const char* key;
    const char* value;
};

struct FunctionFacts {
    Fn id;
    const char* name;
    int first_line;       // of its definition: argument errors carry it
    int nparams;
    int nrequired;        // the rest take their defaults (arctan's iter)
    const char* params[kMaxParams];
    Annotation annotations[3];  // in insertion order
    unsigned calls;       // the module functions it calls (bits of Fn)
    bool pi;              // reads constants.pi itself
    bool sqrt;            // calls algebra.sqrt itself
    const char* doc;      // nullptr: no docstring
    // The array module's function: its operands (positional only), and the
    // first paragraph of its docstring.
    const char* operands[kMaxParams];
    const char* array_doc;
    Work work;
};

inline constexpr const char* kAngle = "int | float";
inline constexpr const char* kReal = "float | int";

inline constexpr FunctionFacts kTable[] = {
    // id, name, first line, parameters (count, required, names), annotations,
    {Fn::sin, "sin", lines::sin_def, 1, 1, {"angle"}, {{"angle", kAngle}},
     // what it calls, reads pi, calls sqrt, docstring, the array function's operands and
     // summary, an element's work
     0, true, false, kSinDoc, {"angles"},
     "The sine of each angle in degrees: element for element, bit for bit, what\n"
     "geometry.trigonometry.sin gives for float(angle).", Work::one},
    {Fn::cosin, "cosin", lines::cosin_def, 1, 1, {"angle"}, {{"angle", kAngle}},
     bit(Fn::sin), false, true, kCosinDoc, {"angles"},
     "The cosine of each angle in degrees: element for element, bit for bit, what\n"
     "geometry.trigonometry.cosin gives for float(angle).", Work::one},
    {Fn::tan, "tan", lines::tan_def, 1, 1, {"angle"}, {{"angle", kAngle}},
     bit(Fn::sin) | bit(Fn::cosin), false, false, kTanDoc, {"angles"},
     "The tangent of each angle in degrees: element for element, bit for bit, what\n"
     "geometry.trigonometry.tan gives for float(angle).", Work::one},
    {Fn::tan_rad, "_tan_rad", lines::tan_rad_def, 1, 1, {"rad"}, {{"rad", "float"}},
     bit(Fn::sin) | bit(Fn::cosin), true, false, nullptr, {"angles"},
     "The tangent of each angle in radians: element for element, bit for bit, what\n"
     "geometry.trigonometry._tan_rad gives for float(angle).", Work::one},
    {Fn::arctan, "arctan", lines::arctan_def, 2, 1, {"x", "iter"}, {{"x", kReal}},
     bit(Fn::tan_rad) | bit(Fn::arctan), true, false, kArctanDoc, {"x"},
     "The inverse tangent of each x, in radians: element for element, bit for bit, what\n"
     "geometry.trigonometry.arctan gives for float(x) and iter (its own default where\n"
     "iter is not given).", Work::steps},
    {Fn::arctan2, "arctan2", lines::arctan2_def, 2, 2, {"y", "x"}, {{"y", kReal}, {"x", kReal}, {"return", "float"}},
     bit(Fn::arctan), true, false, kArctan2Doc, {"y", "x"},
     "The angle of each point (x, y), in radians: element for element, bit for bit, what\n"
     "geometry.trigonometry.arctan2 gives for float(y) and float(x). y and x have the\n"
     "same length.", Work::default_steps},
};

// Every row in its place: the enum and the table name the same functions,
// and a function calls only those before it, or itself.
consteval bool rows_in_order()
{
    if (sizeof kTable / sizeof kTable[0] != static_cast<std::size_t>(kFunctions))
        return false;
    for (int f = 0; f < kFunctions; ++f)
        if (index(kTable[f].id) != f || (kTable[f].calls >> (f + 1)) != 0)
            return false;
    return true;
}
static_assert(rows_in_order(), "the table has one row per function of Fn, in its order, each calling only those "
                               "before it or itself");

constexpr const FunctionFacts& facts(Fn f) { return kTable[index(f)]; }

// How deep a function's generic chain goes below the function itself, in the
// interpreter's count of nested calls: one more than the deepest function it
// calls, its own nested call (arctan's reciprocal) one level more, and at
// the bottom every comparison that sin makes counts one.
inline constexpr auto kDepths = [] {
    std::array<int, kFunctions> depths{};
    for (int f = 0; f < kFunctions; ++f) {
        int deepest = 0;
        for (int g = 0; g < f; ++g)
            if (kTable[f].calls & bit(static_cast<Fn>(g)))
                deepest = std::max(deepest, depths[g]);
        depths[f] = 1 + deepest + ((kTable[f].calls & bit(static_cast<Fn>(f))) ? 1 : 0);
    }
    return depths;
}();
constexpr int depth(Fn f) { return kDepths[index(f)]; }

// The functions whose chains call algebra.sqrt, themselves or below.
inline constexpr unsigned kSqrtUsers = [] {
    unsigned users = 0;
    for (const FunctionFacts& row : kTable)
        if (row.sqrt || (row.calls & ~bit(row.id) & users))
            users |= bit(row.id);
    return users;
}();

// Each function's entry points, declared beside its chain (degrees.h,
// inverse.h) with TRIG_CHAIN_ENTRIES, and defined with it: a function of the
// table without one does not compile. The leaf call (see Leaf in
// function.h), the fast path and the generic body.
template <Fn F>
struct Chain;
#define TRIG_CHAIN_ENTRIES                                                             \
    static bool leaf(double pi, PyObject* const* args, Py_ssize_t nargs, double& out); \
    static std::optional<PyObject*> fast(const Frame& f, PyObject* const* args);       \
    static PyObject* body(const Frame& f, PyObject* const* args)

// Module globals that the bodies look up at every use: the two siblings,
// then the functions in the order of the table.
enum class Global { constants, algebra, functions };
inline constexpr int kGlobals = static_cast<int>(Global::functions) + kFunctions;
constexpr Global global(Fn f) { return static_cast<Global>(static_cast<int>(Global::functions) + index(f)); }

}  // namespace trig
