// The running call's frame: module-global lookup, and the traceback
// entries that mark where an exception left a module function or the exec
// step.
#include "frame.h"

#include "assumptions.h"
#include "function.h"

#include <frameobject.h>

namespace trig {

CachedLookup lookups[kGlobals];

namespace {

// ---- traceback entries -----------------------------------------------------

// Adds an entry for `code` at `line` to the exception being raised, as the
// interpreter does for a frame that an exception leaves. Should the entry
// itself fail to be made, the original exception goes on without it. Up to
// 3.10 the frame takes the line; from 3.11 frames are opaque and report
// their code object's first line, which must then be `line`.
void add_entry(PyObject* code, PyObject* globals, int line)
{
    PyFrameObject* frame;
    {
        const PendingError pending;
        frame = code ? entry_frame(code, globals, line) : nullptr;
        if (!frame)
            PyErr_Clear();
    }
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// The code object of an entry of `which` at `line`: the function's own
// code where a frame takes the line, else one per line, made once.
// Borrowed; nullptr when it could not be made, or for a line past the
// source, which no body has.
PyObject* entry_code(Fn which, int line)
{
    if (!kCodePerLine)
        return process.codes[index(which)];
    if (line < 1 || line > lines::last)
        return nullptr;
    PyObject*& code = process.entries[index(which)][line];
    if (!code) {
        // Made while an exception is being raised, which must go on as it is.
        const PendingError pending;
        char name[64];
        PyOS_snprintf(name, sizeof name, "%s.%s", kFullName, facts(which).name);
        code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourcePath, name, line));
        if (!code)
            PyErr_Clear();
    }
    return code;
}

}  // namespace

int init_failed(int line)
{
    Ref code, globals;
    {
        const PendingError pending;
        code = Ref(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourcePath, "init geometry.trigonometry", line)));
        globals = Ref(PyDict_New());
        if (!code || !globals)
            PyErr_Clear();
    }
    if (code && globals)
        add_entry(code.get(), globals.get(), line);
    return -1;
}

Ref Frame::global(Global g) const
{
    PyObject* const globals = globals_;
    PyObject* const name = names.global[static_cast<int>(g)];
    CachedLookup& cached = lookups[static_cast<int>(g)];
    if (cached.value && cached.stamp == stamp(globals))
        return Ref::borrow(cached.value);
    const Stamp before = watched(globals);
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found) {
        // With keys of other types, the lookup may have run a key's __eq__,
        // which every later lookup must run again.
        if (has_plain_keys(globals))
            cached = {before, found};
        return Ref::borrow(found);
    }
    if (PyErr_Occurred())
        return {};
    Ref builtin(PyObject_GetAttr(process.builtins_module, name));
    if (builtin || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return builtin;
    PyErr_Clear();
    // As the interpreter's own NameError, it names what is missing, which
    // lets a printed traceback suggest a close name.
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    PendingError pending;
    if (pending.value() && PyObject_SetAttrString(pending.value(), "name", name) < 0)
        PyErr_Clear();
    return {};
}

Failure Frame::fail(int line) const { return fail_in(fn_->which, line); }

Frame Frame::recounted() const
{
    return Frame(fn_, globals_, calls_left());
}

Failure Frame::fail_in(Fn which, int line) const
{
    add_entry(entry_code(which, line), globals_, line);
    return {};
}

}  // namespace trig
