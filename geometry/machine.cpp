// Machine arithmetic, as the generic operations do it on floats: each fast
// path repeats a chain of generic operations on exact floats and small
// exact ints with the very IEEE operations that float's methods perform, in
// the same order, so it gives the same bits, the sign of zero, infinities
// and NaN included. Where an operation would raise, the generic operation
// is made on the same values for the interpreter's own exception.
#include "trig.h"

namespace trig {

bool quotient(double a, double b, double& out)
{
    if (b != 0.0) {
        out = a / b;
        return true;
    }
    PyErr_SetObject(PyExc_ZeroDivisionError, numbers.zero_division);
    return false;
}

}  // namespace trig
