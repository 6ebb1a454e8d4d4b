// Machine arithmetic that raises: where float's power would raise a range
// error, the exception that the interpreter's float operation raises, its
// type and its text.
#include "machine.h"
#include "process.h"

#include <cerrno>

namespace trig {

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
