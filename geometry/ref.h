// The owned-reference handle, Ref, and Failure, what a failing step gives
// back: the ownership rules of every source, on the interpreter's headers
// alone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <utility>

namespace trig {

// What a failing step returns, whatever its function gives back: a null
// object, an empty handle or false. It converts to nothing else, so that
// `return frame.fail(line);` in a function that returns an int (where 0
// would be success to the C API) does not compile, and it may not be
// dropped.
struct [[nodiscard]] Failure {
    operator PyObject*() const { return nullptr; }
    template <class T>
        requires std::same_as<T, bool>
    operator T() const
    {
        return false;
    }
};

// Owns one reference from the moment it is made, so that every error path
// is a plain return. It converts to the borrowed pointer for calls into the
// C API; an empty handle converts to nullptr.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(Failure) {}
    static Ref borrow(PyObject* p) { return Ref(Py_XNewRef(p)); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept
    {
        PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    // Only a handle that outlives the expression lends its pointer: from a
    // temporary, `PyObject* p = call(...)` would keep a pointer into an
    // object released at the end of the statement.
    operator PyObject*() const& { return p_; }
    operator PyObject*() const&& = delete;
    explicit operator bool() const { return p_ != nullptr; }
    PyObject* get() const& { return p_; }
    PyObject* get() const&& = delete;
    PyObject* release() { return std::exchange(p_, nullptr); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace trig
