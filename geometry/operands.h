// An array call's operands and its result (operands.cpp): what each
// argument is (a Python number, a NumPy array or scalar, another buffer of
// real numbers of any format and layout, a sequence of numbers), how its
// elements are read as doubles, the shape of the result (arctan2's operands
// broadcast as NumPy broadcasts them), and the result, made of the
// arguments' kind: a float, a NumPy float64 or array, an array.array('d')
// or a memoryview of the result's shape over one.
#pragma once

#include "compat.h"
#include "ref.h"

#include <cstddef>

namespace trig::arrays {

// The most dimensions of an operand: the buffer protocol's.
inline constexpr int kMaxDims = 64;

// The elements of a run of `n`, `stride` bytes apart from `p`, each as
// float() reads it, into doubles.
using Reader = void (*)(const char* p, Py_ssize_t stride, Py_ssize_t n, double* to);
// Doubles into the elements of a run of `n` of out.
using Writer = void (*)(char* p, Py_ssize_t stride, Py_ssize_t n, const double* from);

// What an argument is, in the order in which the result takes its kind from
// the arguments: a NumPy operand makes a NumPy result, an array.array an
// array.array('d'), another buffer an array.array('d') (or a memoryview of
// the result's shape over one), and numbers alone a float.
enum class Kind { number, buffer, array, numpy };

// Where a run of elements lies in memory: from `base`, `strides[d]` bytes
// apart along each dimension of the result (0 along a dimension the
// operand is broadcast over).
struct Layout {
    char* base = nullptr;
    Py_ssize_t strides[kMaxDims] = {};
};

// A buffer held from its check to the end of the call: while it is held,
// its exporter refuses to resize or release its memory (an array.array or
// a memoryview raises BufferError).
class Held {
public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
    // The buffer of `o`, writable where asked; false with the exporter's
    // error, or for a read-only one where a writable one was asked, "`what`
    // must be a writable buffer", naming its type.
    bool take(PyObject* o, const char* what, bool writable);
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// One operand of the call, as read.
struct Operand {
    explicit Operand(const char* operand) : name(operand) {}
    Operand(const Operand&) = delete;
    Operand& operator=(const Operand&) = delete;

    const char* name;
    Kind kind = Kind::number;
    Held buffer;      // its memory, where it is a buffer
    Ref converted;    // what a sequence became: a NumPy array or an array.array('d')
    double value = 0.0;  // a number's
    Reader read = nullptr;
    bool doubles = false;  // native doubles, each at an address of a double: read in place
    int ndim = 0;
    Py_ssize_t shape[kMaxDims] = {};
    Py_ssize_t strides[kMaxDims] = {};
    char* base = nullptr;
    Py_ssize_t itemsize = 0;

    // `o` as the operand `name` of a call of the array module `module`:
    // false with a TypeError or ValueError that says what is wrong with it,
    // or the error of its own export or conversion.
    bool take(PyObject* module, PyObject* o);
    // The memory its elements span, for the overlap with out.
    void span(const char*& low, const char*& high) const;
};

// The result's shape: the operands' broadcast (NumPy's rules: aligned on
// their last dimensions, each dimension equal or 1 in all but one). False
// with ValueError naming both shapes where they can't be.
struct Shape {
    int ndim = 0;
    Py_ssize_t dims[kMaxDims] = {};
    Py_ssize_t size() const;
};
bool broadcast(Operand* const* operands, int count, Shape& shape);

// `operand` laid along the result's dimensions.
Layout laid_out(const Operand& operand, const Shape& shape);

// "(2, 3)", "(6,)", "()".
void shape_text(int ndim, const Py_ssize_t* dims, char* text, std::size_t size);

// Where the results go: a new object of the arguments' kind and the
// result's shape, or the caller's `out`, which must have that shape and hold
// doubles (of either byte order, at any address, with any strides).
struct Result {
    Ref object;      // what the call returns: new, or out
    Held buffer;     // its memory
    Layout layout;
    Writer write = nullptr;
    bool doubles = false;  // native doubles at addresses of doubles: written in place
    bool scalar = false;   // a float or a NumPy float64, made once its one element is
    bool numpy = false;
    double value = 0.0;    // a scalar result's element
    const char* span_low = nullptr;  // the memory its elements span
    const char* span_high = nullptr;

    // The result of a call whose operands are of `kind` (the greatest of
    // theirs), of `shape`; into `out` unless it is None.
    bool make(PyObject* module, Kind kind, const Shape& shape, PyObject* out);
    // What the call returns, once every element is made.
    PyObject* finish(PyObject* module);
    void span(const char*& low, const char*& high) const;
};

}  // namespace trig::arrays
