// The scalar module's offer of its machine loops to the array module
// (loops.h): which calls may run them, and the capsule that holds them.
#include "assumptions.h"
#include "function.h"
#include "loops.h"
#include "trig.h"

#include <algorithm>

namespace trig {

namespace {

static_assert(static_cast<int>(loops::Kernel::count) == static_cast<int>(Fn::count));
static_assert(static_cast<int>(loops::Kernel::arctan2) == static_cast<int>(Fn::arctan2));

// A call over an array may run the loop of `kernel` where its scalar
// function is this module's own and could make its leaf call now: the
// namespace binds what the function calls, pi is a float of float's own
// arithmetic, sqrt is math.sqrt, and the chain fits under the recursion
// limit of this thread. The cache is brought up to date first, as a held
// call would; doing so runs no code.
long long ready(PyObject* function, loops::Kernel kernel, PyObject* iter, double* pi, long long* steps)
{
    const Fn which = static_cast<Fn>(kernel);
    if (!Py_IS_TYPE(function, process.function_types[static_cast<int>(which)]))
        return 0;
    auto* fn = reinterpret_cast<Function*>(function);
    if (fn->which != which || (!process.env.current(fn->globals) && !process.env.refresh(fn->globals)))
        return 0;
    if (!leaf_ready(fn->globals, which) || !chain_fits(which) || !machine_steps(iter, *steps))
        return 0;
    *pi = process.env.env.pi;
    // The work of an element: an arctan makes its steps, an arctan2 the
    // default steps of its arctan.
    if (which == Fn::arctan)
        return std::max(1LL, *steps);
    return which == Fn::arctan2 ? kDefaultSteps : 1;
}

loops::Offer offer = {
    sizeof(loops::Offer),
    ready,
    {sin_loop, cosin_loop, tan_loop, tan_rad_loop, arctan_loop, arctan2_loop},
};

}  // namespace

void offer_loops()
{
    // Only the array module reads it, and it does without (each element is
    // then a call of the scalar function): a failure here fails no import.
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    Ref capsule(PyCapsule_New(&offer, loops::kOffer, nullptr));
    if (!dict || !capsule || PyDict_SetItemString(dict, loops::kOffer, capsule.get()) < 0)
        PyErr_Clear();
}

}  // namespace trig
