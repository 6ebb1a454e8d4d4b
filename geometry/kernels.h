// The array module's machine loops (kernels.cpp, and a source of each
// instruction set's lanes: lanes_sse2.cpp, lanes_avx2.cpp, lanes_neon.cpp):
// a run of elements as doubles, each made as its leaf call makes it; one
// table of loops for each set, and the set that the processor has (or that
// TRIGONOMETRY_LANES narrows it to), chosen when the module is imported.
#pragma once

#include "functions.h"  // first: the interpreter's headers before any system header

#include <span>

namespace trig::arrays {

// One run of a loop over `n` elements: the first operand `a` (arctan2's y),
// the second `b` (arctan2's x, else unused), arctan's steps, and where the
// results go, which may be `a` or `b` themselves. `on_lanes` counts the
// elements made on vector lanes.
struct Batch {
    double pi;
    const double* a;
    const double* b;
    long long steps;
    double* out;
    Py_ssize_t n;
    Py_ssize_t* on_lanes;
};

// Runs the elements in order, each written to `out` as made, and gives the
// index of the first that its leaf call would leave to the held way (out
// there and beyond not written), or n. Runs no code of the interpreter:
// callable with the interpreter's lock released, from any thread.
using Loop = Py_ssize_t (*)(const Batch&);

// The loops of an instruction set, in the order of the table, with its
// name (as TRIGONOMETRY_LANES and the module's `instruction_set` name it)
// and the lanes of a vector.
struct Kernels {
    const char* name;
    int lanes;
    Loop loops[kFunctions];
};

// Each element on its own, as the leaf call makes it: every processor's.
extern const Kernels kScalarKernels;
// The sets of lanes of this architecture: SSE2, which every x86-64 has,
// and AVX2 with FMA; NEON, which every aarch64 has.
#if defined(__x86_64__)
extern const Kernels kSse2Kernels, kAvx2Kernels;
#elif defined(__aarch64__)
extern const Kernels kNeonKernels;
#endif

// The sets of this architecture, widest first, the scalar loops last.
std::span<const Kernels* const> instruction_sets();

// The widest set that the processor has and this build made, unless
// `asked` (TRIGONOMETRY_LANES: "avx2", "sse2", "neon", "scalar") names a
// narrower one; nullptr where `asked` names no set this module knows.
const Kernels* chosen_kernels(const char* asked);

}  // namespace trig::arrays
