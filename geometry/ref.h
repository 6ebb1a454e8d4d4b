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
// is a plain return. Its pointer comes out only by name: get() lends it,
// release() hands the reference over, and nothing converts a handle to a
// pointer by itself, so that `Py_DECREF(ref)`, which would release a
// reference that the handle still owns, does not compile. The module's own
// operations take a handle as it is (Borrowed).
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
    explicit operator bool() const { return p_ != nullptr; }
    // Only a handle that outlives the expression lends its pointer: from a
    // temporary, `PyObject* p = call(...).get()` would keep a pointer into
    // an object released at the end of the statement.
    PyObject* get() const& { return p_; }
    PyObject* get() const&& = delete;
    // The reference, which the caller now owns: dropped, it would leak.
    [[nodiscard]] PyObject* release() { return std::exchange(p_, nullptr); }

private:
    PyObject* p_ = nullptr;
};

// A pointer lent for the length of a call of the module's own operations
// (trig.h): a borrowed pointer as it is, or a handle's, which the handle
// keeps owning. Not from a temporary handle, whose object would be gone by
// the time a Borrowed kept past the statement is read.
class Borrowed {
public:
    Borrowed(PyObject* p) : p_(p) {}
    Borrowed(const Ref& r) : p_(r.get()) {}
    Borrowed(const Ref&&) = delete;
    operator PyObject*() const { return p_; }

private:
    PyObject* p_;
};

}  // namespace trig
