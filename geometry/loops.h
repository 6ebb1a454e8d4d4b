// The contract between the scalar module (geometry.trigonometry) and the
// array module (geometry.trigonometry_arrays): the machine loops that the
// scalar module offers, each element as its leaf call makes it, and how the
// array module asks whether a call may use them. The two are built from the
// same sources into the same wheel; the offer is a capsule in the
// interpreter's own dict (PyInterpreterState_GetDict), not in the scalar
// module's namespace, which stays as the module defines it.
#pragma once

#include <Python.h>

#include <cstddef>

namespace trig::loops {

// The capsule's name and its key in the interpreter's dict.
inline constexpr const char kOffer[] = "geometry.trigonometry._machine_loops";

// The six functions, in the scalar module's order (its Fn).
enum class Kernel { sin, cosin, tan, tan_rad, arctan, arctan2, count };

// One run of a loop over `n` elements: the first operand `a` (arctan2's y),
// the second `b` (arctan2's x, else unused), arctan's steps, and where the
// results go, which may be `a` or `b` themselves.
struct Batch {
    double pi;
    const double* a;
    const double* b;
    long long steps;
    double* out;
    Py_ssize_t n;
};

// Runs the elements in order, each written to `out` as made, and gives the
// index of the first that its leaf call would leave to the held way (out
// there and beyond not written), or n. Runs no code of the interpreter:
// callable with the interpreter's lock released.
using Loop = Py_ssize_t (*)(const Batch&);

struct Offer {
    // sizeof(Offer): a check that both modules were built from one source.
    std::size_t size;
    // With the lock held: whether the call of `kernel` may run its machine
    // loop, where `function` is the scalar function of the call and `iter`
    // arctan's argument (nullptr: its default). If so, it gives the work of
    // one element in loop passes (at least 1) and sets the `pi` that the
    // scalar module read and the `steps` of arctan; else 0.
    long long (*ready)(PyObject* function, Kernel kernel, PyObject* iter, double* pi, long long* steps);
    Loop loops[static_cast<int>(Kernel::count)];
};

// The elements of `batch` through `element(a, b, result)`, which is false
// where the leaf stops: the loop of each function is this.
template <class Element>
inline Py_ssize_t each_element(const Batch& batch, Element element)
{
    for (Py_ssize_t i = 0; i < batch.n; ++i) {
        double result;
        if (!element(batch.a[i], batch.b ? batch.b[i] : 0.0, result))
            return i;
        batch.out[i] = result;
    }
    return batch.n;
}

}  // namespace trig::loops
