// Machine arithmetic that raises: where an operation on doubles would
// raise, the exception that the interpreter's float operation raises, its
// type and its text.
#include "machine.h"
#include "process.h"

#include <cerrno>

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

bool ranged_square(double t, double& out)
{
    errno = 0;
    const double r = std::pow(std::fabs(t), opaque(2.0));
    // An overflow is an error; an underflow to zero is not.
    if (errno == 0 ? !std::isinf(r) : errno == ERANGE && r == 0.0) {
        out = r;
        return true;
    }
    Ref base(PyFloat_FromDouble(t));
    if (base)
        static_cast<void>(Ref(PyNumber_Power(base.get(), numbers.i2, Py_None)));
    return false;
}

}  // namespace trig
