// The scalar module's offer to the array module (loops.h): which array
// calls may make their elements by the machine loops, and the capsule that
// holds the offer.
#include "offer.h"

#include "assumptions.h"
#include "function.h"
#include "loops.h"

#include <algorithm>

namespace trig {

namespace {

// `iter` as the machine loop takes it: an exact int or bool of at most 2**20
// steps, as the fast path does, or the default where it was not given.
bool machine_steps(PyObject* iter, long long& steps)
{
    steps = kDefaultSteps;
    if (!iter)
        return true;
    if (!PyLong_CheckExact(iter) && !PyBool_Check(iter))
        return false;
    int overflow = 0;
    steps = PyLong_AsLongLongAndOverflow(iter, &overflow);
    return !overflow && steps <= (1LL << 20);
}

// The cache is brought up to date first, as a held call would; doing so
// runs no code.
long long ready(PyObject* function, Fn which, PyObject* iter, double* pi, long long* steps)
{
    if (!Py_IS_TYPE(function, process.function_types[index(which)]))
        return 0;
    auto* fn = reinterpret_cast<Function*>(function);
    if (fn->which != which || (!env_cache.current(fn->globals) && !env_cache.refresh(fn->globals)))
        return 0;
    if (!leaf_ready(fn->globals, which) || !chain_fits(which) || !machine_steps(iter, *steps))
        return 0;
    *pi = env_cache.env.pi;
    switch (facts(which).work) {
    case Work::one:
        return 1;
    case Work::steps:
        return std::max(1LL, *steps);
    case Work::default_steps:
        return kDefaultSteps;
    }
    return 1;
}

loops::Offer offer = {loops::kVersion, sizeof(loops::Offer), loops::table_print(), ready};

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
