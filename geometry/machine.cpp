// Machine arithmetic that raises: where an operation on doubles would
// raise, the exception that the interpreter's float operation raises, its
// type and its text.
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
