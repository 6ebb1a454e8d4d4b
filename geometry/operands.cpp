// The operands of an array call and its result (operands.h): arguments of
// every kind taken as buffers of elements, each format read as float()
// reads its elements, the broadcast of arctan2's two, and the result made
// of the arguments' kind and the result's shape.
#include "operands.h"

#include "arrays.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace trig::arrays {

// ---- buffers ----------------------------------------------------------------------

Held::~Held()
{
    if (held_)
        PyBuffer_Release(&view_);
}

bool Held::take(PyObject* o, const char* what, bool writable)
{
    const int flags = writable ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
    if (PyObject_GetBuffer(o, &view_, flags) < 0) {
        // Refused a writable buffer: "read-only" where the object exports
        // one for reading alone (the exporter's BufferError), else its own
        // error as it stands (a released memoryview, no memory, an
        // interrupt).
        if (!writable || !PyErr_ExceptionMatches(PyExc_BufferError))
            return false;
        Py_buffer probe;
        {
            const PendingError pending;
            if (PyObject_GetBuffer(o, &probe, PyBUF_RECORDS_RO) < 0) {
                PyErr_Clear();
                return false;  // the BufferError of the writable request stands
            }
        }
        PyBuffer_Release(&probe);
        PyErr_Format(PyExc_TypeError, "%s must be a writable buffer of doubles, not read-only '%.200s'", what,
                     Py_TYPE(o)->tp_name);
        return false;
    }
    held_ = true;
    return true;
}

namespace {

// ---- formats ----------------------------------------------------------------------

// What the elements of a format are.
struct Format {
    char code = 0;        // the struct module's letter
    bool swapped = false;  // of the other byte order than this machine's
};

// The format of a buffer whose elements are one number each: its byte
// order (native by default) and its letter. False for one of several
// fields, an array in an element, or anything else.
bool parse_format(const char* text, Format& format)
{
    if (!text)
        text = "B";
    bool big = std::endian::native == std::endian::big;
    switch (*text) {
    case '@':
    case '=':
        ++text;
        break;
    case '<':
        big = false;
        ++text;
        break;
    case '>':
    case '!':
        big = true;
        ++text;
        break;
    default:
        break;
    }
    if (!text[0] || text[1])
        return false;
    format.code = text[0];
    format.swapped = big != (std::endian::native == std::endian::big);
    return true;
}

template <class U>
U swapped(U v)
{
    if constexpr (sizeof(U) == 1)
        return v;
    else if constexpr (sizeof(U) == 2)
        return static_cast<U>(__builtin_bswap16(v));
    else if constexpr (sizeof(U) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

// The unsigned type of an element's bytes, and the element as float()
// reads it from them: an int's correctly rounded double, a float's value.
template <class T>
using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
                                std::conditional_t<sizeof(T) == 2, uint16_t,
                                                   std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

template <class T, bool swap>
inline double element(const char* p)
{
    Bits<T> bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (swap)
        bits = swapped(bits);
    return static_cast<double>(std::bit_cast<T>(bits));
}

// A half (IEEE binary16) as the double of the same value, which every
// half has.
double half(uint16_t h)
{
    const int exponent = (h >> 10) & 0x1f;
    const int fraction = h & 0x3ff;
    const double sign = h & 0x8000 ? -1.0 : 1.0;
    if (exponent == 0x1f)
        return fraction ? sign * __builtin_nan("") : sign * __builtin_inf();
    if (exponent == 0)
        return sign * std::ldexp(static_cast<double>(fraction), -24);
    return sign * std::ldexp(static_cast<double>(fraction | 0x400), exponent - 25);
}

template <bool swap>
inline double half_element(const char* p)
{
    uint16_t bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (swap)
        bits = swapped(bits);
    return half(bits);
}

template <bool swap>
inline double bool_element(const char* p)
{
    return *p ? 1.0 : 0.0;
}

// Unrolled: a strided or cast element costs its load, its conversion and
// its store, not also the loop's count and branch.
template <double (*One)(const char*)>
void read_run(const char* p, Py_ssize_t stride, Py_ssize_t n, double* to)
{
#pragma GCC unroll 4
    for (Py_ssize_t i = 0; i < n; ++i, p += stride)
        to[i] = One(p);
}

// The reader of elements of `format` and `itemsize`; nullptr where they are
// no real numbers of a size this module reads.
template <bool swap>
Reader reader_for(char code, Py_ssize_t itemsize)
{
    const bool is_signed = code == 'b' || code == 'h' || code == 'i' || code == 'l' || code == 'q' || code == 'n';
    const bool is_unsigned = code == 'B' || code == 'H' || code == 'I' || code == 'L' || code == 'Q' || code == 'N';
    if (is_signed || is_unsigned) {
        // The size is the buffer's: a letter's native size and its standard
        // one (a '<l' of 4 bytes, an 'l' of 8) differ.
        switch (itemsize) {
        case 1:
            return is_signed ? read_run<element<int8_t, swap>> : read_run<element<uint8_t, swap>>;
        case 2:
            return is_signed ? read_run<element<int16_t, swap>> : read_run<element<uint16_t, swap>>;
        case 4:
            return is_signed ? read_run<element<int32_t, swap>> : read_run<element<uint32_t, swap>>;
        case 8:
            return is_signed ? read_run<element<int64_t, swap>> : read_run<element<uint64_t, swap>>;
        default:
            return nullptr;
        }
    }
    if (code == 'd' && itemsize == 8)
        return read_run<element<double, swap>>;
    if (code == 'f' && itemsize == 4)
        return read_run<element<float, swap>>;
    if (code == 'e' && itemsize == 2)
        return read_run<half_element<swap>>;
    if (code == '?' && itemsize == 1)
        return read_run<bool_element<swap>>;
    return nullptr;
}

template <bool swap>
void write_run(char* p, Py_ssize_t stride, Py_ssize_t n, const double* from)
{
#pragma GCC unroll 4
    for (Py_ssize_t i = 0; i < n; ++i, p += stride) {
        uint64_t bits = std::bit_cast<uint64_t>(from[i]);
        if constexpr (swap)
            bits = swapped(bits);
        std::memcpy(p, &bits, sizeof bits);
    }
}

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0; }

// A view's shape and strides, which an exporter may leave out where they
// are those of one dimension, or of C order (ctypes does).
void dimensions(const Py_buffer& view, Py_ssize_t* shape, Py_ssize_t* strides)
{
    if (!view.shape && view.ndim > 0) {
        shape[0] = view.itemsize ? view.len / view.itemsize : 0;
        strides[0] = view.itemsize;
        return;
    }
    Py_ssize_t step = view.itemsize;
    for (int d = view.ndim - 1; d >= 0; --d) {
        shape[d] = view.shape[d];
        strides[d] = view.strides ? view.strides[d] : step;
        step *= view.shape[d];
    }
}

// Whether every element of `ndim` dimensions `strides` apart from `base`
// lies at an address of a double.
bool all_aligned(const char* base, int ndim, const Py_ssize_t* strides)
{
    if (!aligned(base))
        return false;
    for (int d = 0; d < ndim; ++d)
        if (strides[d] % static_cast<Py_ssize_t>(alignof(double)))
            return false;
    return true;
}

// ---- kinds of arguments ---------------------------------------------------------

// Whether a class of `o`'s is NumPy's own `name` (ndarray, generic), which
// the module knows by its name, not by importing NumPy.
bool numpy_class(PyObject* o, const char* name)
{
    PyObject* mro = Py_TYPE(o)->tp_mro;
    if (!mro || !PyTuple_Check(mro))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i)
        if (std::strcmp(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name, name) == 0)
            return true;
    return false;
}

bool is_masked(PyObject* o)
{
    PyObject* mro = Py_TYPE(o)->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (std::strcmp(t->tp_name, "MaskedArray") == 0 || std::strcmp(t->tp_name, "numpy.ma.MaskedArray") == 0)
            return true;
    }
    return false;
}

// NumPy, imported once where a call needs it: Py_None where it is not
// installed.
PyObject* numpy_of(PyObject* module)
{
    State& state = state_of(module);
    if (!state.numpy) {
        PyObject* numpy = PyImport_ImportModule("numpy");
        if (!numpy) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError))
                return nullptr;
            PyErr_Clear();
            numpy = Py_NewRef(Py_None);
        }
        state.numpy = numpy;
    }
    return state.numpy;
}

// A sequence of numbers as NumPy takes one where it is installed
// (numpy.asarray(o, dtype=numpy.float64)), and as array.array('d', o)
// where it is not; any other iterable as the list of its items.
Ref as_array(PyObject* module, PyObject* o, Kind& kind)
{
    PyObject* numpy = numpy_of(module);
    if (!numpy)
        return {};
    Ref items = PySequence_Check(o) ? Ref::borrow(o) : Ref(PySequence_List(o));
    if (!items)
        return {};
    if (numpy == Py_None) {
        kind = Kind::array;
        return Ref(PyObject_CallFunction(state_of(module).array_type, "sO", "d", items.get()));
    }
    kind = Kind::numpy;
    Ref asarray(PyObject_GetAttrString(numpy, "asarray"));
    Ref float64(asarray ? PyObject_GetAttrString(numpy, "float64") : nullptr);
    Ref args(float64 ? PyTuple_Pack(1, items.get()) : nullptr);
    Ref kwargs(args ? Py_BuildValue("{sO}", "dtype", float64.get()) : nullptr);
    return kwargs ? Ref(PyObject_Call(asarray.get(), args.get(), kwargs.get())) : Ref();
}

}  // namespace

// ---- operands ---------------------------------------------------------------------

bool Operand::take(PyObject* module, PyObject* o)
{
    if (numpy_class(o, "numpy.ndarray") || numpy_class(o, "numpy.generic")) {
        // A masked array's mask would be lost.
        if (is_masked(o)) {
            PyErr_Format(PyExc_TypeError,
                         "%s must not be a masked array, whose mask the result would not keep: pass %s.filled() "
                         "or %s.data",
                         name, name, name);
            return false;
        }
        kind = Kind::numpy;
    } else if (PyObject_CheckBuffer(o)) {
        kind = PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(state_of(module).array_type)) ? Kind::array
                                                                                                    : Kind::buffer;
    } else if (PyComplex_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be real numbers, not complex", name);
        return false;
    } else if (PyFloat_Check(o) || PyLong_Check(o) || PyIndex_Check(o) ||
               (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float)) {
        kind = Kind::number;
        value = PyFloat_AsDouble(o);
        if (value == -1.0 && PyErr_Occurred())
            return false;
        read = read_run<element<double, false>>;
        doubles = true;
        base = reinterpret_cast<char*>(&value);
        itemsize = sizeof(double);
        return true;
    } else if (PyUnicode_Check(o) || !(PySequence_Check(o) || Py_TYPE(o)->tp_iter)) {
        PyErr_Format(PyExc_TypeError, "%s must be a number, a buffer or a sequence of numbers, not '%.200s'", name,
                     Py_TYPE(o)->tp_name);
        return false;
    } else {
        converted = as_array(module, o, kind);
        if (!converted)
            return false;
        o = converted.get();
    }
    if (!buffer.take(o, name, false))
        return false;
    const Py_buffer& view = buffer.view();
    Format format;
    if (!parse_format(view.format, format) || format.code == 'Z' || format.code == 'O' ||
        !(read = format.swapped ? reader_for<true>(format.code, view.itemsize)
                                : reader_for<false>(format.code, view.itemsize))) {
        const bool complex = view.format && std::strchr(view.format, 'Z');
        PyErr_Format(PyExc_TypeError, "%s must hold real numbers, not %s (format '%s')", name,
                     complex ? "complex ones" : "elements of this format", view.format ? view.format : "B");
        return false;
    }
    ndim = view.shape || view.ndim == 0 ? view.ndim : 1;
    itemsize = view.itemsize;
    base = static_cast<char*>(view.buf);
    dimensions(view, shape, strides);
    doubles = format.code == 'd' && !format.swapped && all_aligned(base, ndim, strides);
    return true;
}

namespace {

// The memory of `ndim` dimensions of `shape`, `strides` apart from `base`,
// with elements of `itemsize` bytes.
void memory(const char* base, int ndim, const Py_ssize_t* shape, const Py_ssize_t* strides, Py_ssize_t itemsize,
            const char*& low, const char*& high)
{
    low = high = base;
    for (int d = 0; d < ndim; ++d) {
        if (shape[d] == 0) {
            high = low;
            return;
        }
        const Py_ssize_t reach = strides[d] * (shape[d] - 1);
        (reach < 0 ? low : high) += reach;
    }
    high += itemsize;
}

}  // namespace

void Operand::span(const char*& low, const char*& high) const
{
    memory(base, ndim, shape, strides, itemsize, low, high);
}

// ---- the result's shape -------------------------------------------------------------

void shape_text(int ndim, const Py_ssize_t* dims, char* text, std::size_t size)
{
    std::size_t at = std::snprintf(text, size, "(");
    for (int d = 0; d < ndim && at < size; ++d)
        at += std::snprintf(text + at, size - at, d ? ", %zd" : "%zd", dims[d]);
    if (at < size)
        std::snprintf(text + at, size - at, ndim == 1 ? ",)" : ")");
}

Py_ssize_t Shape::size() const
{
    Py_ssize_t n = 1;
    for (int d = 0; d < ndim; ++d)
        n *= dims[d];
    return n;
}

bool broadcast(Operand* const* operands, int count, Shape& shape)
{
    shape.ndim = 0;
    for (int k = 0; k < count; ++k)
        shape.ndim = std::max(shape.ndim, operands[k]->ndim);
    for (int d = 0; d < shape.ndim; ++d)
        shape.dims[d] = 1;
    for (int k = 0; k < count; ++k) {
        const Operand& op = *operands[k];
        for (int d = 0; d < op.ndim; ++d) {
            Py_ssize_t& dim = shape.dims[shape.ndim - op.ndim + d];
            if (op.shape[d] == dim || op.shape[d] == 1)
                continue;
            if (dim != 1) {
                char first[512], second[512];
                shape_text(operands[0]->ndim, operands[0]->shape, first, sizeof first);
                shape_text(operands[1]->ndim, operands[1]->shape, second, sizeof second);
                PyErr_Format(PyExc_ValueError, "%s and %s could not be broadcast together, with shapes %s and %s",
                             operands[0]->name, operands[1]->name, first, second);
                return false;
            }
            dim = op.shape[d];
        }
    }
    return true;
}

Layout laid_out(const Operand& operand, const Shape& shape)
{
    Layout layout;
    layout.base = operand.base;
    const int lead = shape.ndim - operand.ndim;
    for (int d = 0; d < operand.ndim; ++d)
        layout.strides[lead + d] = operand.shape[d] == 1 ? 0 : operand.strides[d];
    return layout;
}

// ---- the result -----------------------------------------------------------------------

// The shape as a tuple of ints, as NumPy and memoryview.cast take it;
// nullptr with the exception.
static Ref dims_of(const Shape& shape)
{
    Ref dims(PyTuple_New(shape.ndim));
    for (int d = 0; dims && d < shape.ndim; ++d) {
        PyObject* dim = PyLong_FromSsize_t(shape.dims[d]);
        if (!dim)
            return Ref();
        PyTuple_SET_ITEM(dims.get(), d, dim);
    }
    return dims;
}

bool Result::make(PyObject* module, Kind kind, const Shape& shape, PyObject* out)
{
    State& state = state_of(module);
    const Py_ssize_t n = shape.size();
    if (out == Py_None) {
        numpy = kind == Kind::numpy;
        if (shape.ndim == 0) {
            // One element, made into a float or a NumPy float64 at the end.
            scalar = true;
            doubles = true;
            layout.base = reinterpret_cast<char*>(&value);
            write = write_run<false>;
            return true;
        }
        if (numpy) {
            PyObject* numpy_module = numpy_of(module);
            if (!numpy_module)
                return false;
            Ref dims = dims_of(shape);
            Ref empty(numpy_module != Py_None ? PyObject_GetAttrString(numpy_module, "empty") : nullptr);
            object = empty && dims ? Ref(PyObject_CallFunction(empty.get(), "Os", dims.get(), "float64")) : Ref();
        } else {
            // Memory that the elements alone write, where array.array's layout
            // lets it be made so.
            Ref made = state.unfilled ? unfilled_doubles(state.array_type, n) : Ref();
            if (!state.unfilled) {
                Ref zero(PyObject_CallFunction(state.array_type, "s(d)", "d", 0.0));
                made = zero ? Ref(PySequence_Repeat(zero.get(), n)) : Ref();
            }
            if (made && shape.ndim > 1) {
                Ref view(PyMemoryView_FromObject(made.get()));
                Ref bytes(view ? PyObject_CallMethod(view.get(), "cast", "s", "B") : nullptr);
                Ref dims = dims_of(shape);
                made = bytes && dims ? Ref(PyObject_CallMethod(bytes.get(), "cast", "sO", "d", dims.get())) : Ref();
            }
            object = std::move(made);
        }
        if (!object)
            return false;
        out = object.get();
    } else {
        object = Ref::borrow(out);
    }
    if (!PyObject_CheckBuffer(out)) {
        PyErr_Format(PyExc_TypeError, "out must be a buffer of doubles, not '%.200s'", Py_TYPE(out)->tp_name);
        return false;
    }
    if (!buffer.take(out, "out", true))
        return false;
    const Py_buffer& view = buffer.view();
    Format format;
    if (!parse_format(view.format, format) || format.code != 'd' || view.itemsize != sizeof(double)) {
        PyErr_Format(PyExc_TypeError, "out must hold doubles (format 'd'), not format '%s'",
                     view.format ? view.format : "B");
        return false;
    }
    const int ndim = view.shape || view.ndim == 0 ? view.ndim : 1;
    Py_ssize_t dims[kMaxDims], strides[kMaxDims];
    dimensions(view, dims, strides);
    bool same = ndim == shape.ndim;
    for (int d = 0; same && d < shape.ndim; ++d)
        same = dims[d] == shape.dims[d];
    if (!same) {
        char expected[512], given[512];
        shape_text(shape.ndim, shape.dims, expected, sizeof expected);
        shape_text(ndim, dims, given, sizeof given);
        PyErr_Format(PyExc_ValueError, "out must have the result's shape, %s, not %s", expected, given);
        return false;
    }
    layout.base = static_cast<char*>(view.buf);
    for (int d = 0; d < shape.ndim; ++d)
        layout.strides[d] = dims[d] == 1 ? 0 : strides[d];
    write = format.swapped ? write_run<true> : write_run<false>;
    doubles = !format.swapped && all_aligned(layout.base, ndim, strides);
    span_low = layout.base;
    memory(layout.base, ndim, dims, strides, view.itemsize, span_low, span_high);
    return true;
}

PyObject* Result::finish(PyObject* module)
{
    if (!scalar)
        return object.release();
    if (!numpy)
        return PyFloat_FromDouble(value);
    PyObject* numpy_module = numpy_of(module);
    Ref float64(numpy_module && numpy_module != Py_None ? PyObject_GetAttrString(numpy_module, "float64") : nullptr);
    return float64 ? PyObject_CallFunction(float64.get(), "d", value) : nullptr;
}

void Result::span(const char*& low, const char*& high) const
{
    low = scalar ? nullptr : span_low;
    high = scalar ? nullptr : span_high;
}

}  // namespace trig::arrays
