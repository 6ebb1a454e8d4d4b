// The module geometry.trigonometry: its definition, the specs of its six
// functions (the table's rows with their chains), the create and exec
// steps that import the sibling modules and fill the namespace, and the
// shared constants.
#include "degrees.h"
#include "frame.h"
#include "function.h"
#include "inverse.h"
#include "machine.h"
#include "offer.h"

#include <array>
#include <utility>

namespace trig {

Constants numbers;
Names names;
Process process;

namespace {

// Each function's spec: its row of the table and its chain's entry points.
template <Fn F>
concept Chained = requires {
    Chain<F>::leaf;
    Chain<F>::fast;
    Chain<F>::body;
};

template <Fn F>
constexpr FunctionSpec spec_of()
{
    static_assert(Chained<F>, "a function of the table has no chain: its Chain<> in degrees.h or inverse.h, "
                              "with TRIG_CHAIN_ENTRIES, and their definitions");
    return {facts(F), &Chain<F>::fast, &Chain<F>::body, &Chain<F>::leaf};
}

template <std::size_t... F>
constexpr std::array<FunctionSpec, sizeof...(F)> specs_of(std::index_sequence<F...>)
{
    return {spec_of<static_cast<Fn>(F)>()...};
}

// In the order of the table: the order the exec step makes and binds them.
constexpr std::array<FunctionSpec, kFunctions> kSpecs = specs_of(std::make_index_sequence<kFunctions>());

// The module global of `g`, as the namespace names it.
const char* global_name(int g)
{
    if (g == static_cast<int>(Global::constants))
        return "constants";
    if (g == static_cast<int>(Global::algebra))
        return "algebra";
    return kTable[g - static_cast<int>(Global::functions)].name;
}

}  // namespace

const FunctionSpec& spec_for(Fn which) { return kSpecs[index(which)]; }

namespace {

// ---- create and exec steps -------------------------------------------------

// Copies one attribute of the import spec into the module's namespace; a
// spec without it is skipped.
int copy_from_spec(PyObject* spec, const char* from, PyObject* dict, const char* to, bool skip_none)
{
    Ref value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None)
        return 0;
    return PyDict_SetItemString(dict, to, value.get());
}

PyObject* create(PyObject* spec, PyModuleDef*)
{
    const int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (id < 0)
        return nullptr;
    if (process.interpreter_id == -1)
        process.interpreter_id = id;
    else if (process.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (process.recorded_module)
        return Py_NewRef(process.recorded_module);
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name)
        return nullptr;
    Ref module(PyModule_NewObject(name.get()));
    if (!module)
        return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (copy_from_spec(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_from_spec(spec, "origin", dict, "__file__", false) < 0 ||
        copy_from_spec(spec, "parent", dict, "__package__", false) < 0 ||
        copy_from_spec(spec, "submodule_search_locations", dict, "__path__", true) < 0)
        return nullptr;
    return module.release();
}

// The running interpreter's version is read from its version string, not
// from any structure, so that loading the module into another version
// warns before anything depends on this version's layouts.
int check_version()
{
    const char* v = Py_GetVersion();
    int major = 0, minor = 0;
    for (; *v >= '0' && *v <= '9'; ++v)
        major = major * 10 + (*v - '0');
    if (*v == '.')
        for (++v; *v >= '0' && *v <= '9'; ++v)
            minor = minor * 10 + (*v - '0');
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION)
        return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, kFullName, "does not match", major, minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// The text of float division's ZeroDivisionError, which the versions word
// differently: from the division itself.
int make_zero_division_text()
{
    Ref one(PyFloat_FromDouble(1.0));
    if (!one || Ref(PyNumber_TrueDivide(one.get(), numbers.f0)) || !PyErr_ExceptionMatches(PyExc_ZeroDivisionError))
        return -1;
    Ref text;
    {
        PendingError pending;
        text = Ref(PyObject_Str(pending.value()));
        if (!text)
            return -1;
    }
    PyErr_Clear();
    numbers.zero_division = text.release();
    return 0;
}

// Made on the first import; a later import attempt after a failed one
// keeps them.
int make_constants()
{
    if (numbers.tol)
        return 0;
    struct {
        PyObject** slot;
        long value;
    } const ints[] = {
        {&numbers.i0, 0},     {&numbers.im1, -1},     {&numbers.i1, 1},     {&numbers.i2, 2},
        {&numbers.i20, kDefaultSteps}, {&numbers.im90, -90},   {&numbers.i90, 90},   {&numbers.im180, -180},
        {&numbers.i180, 180}, {&numbers.i270, 270},   {&numbers.i360, 360},
    };
    for (const auto& [slot, value] : ints)
        if (!*slot && !(*slot = PyLong_FromLong(value)))
            return -1;
    if (!numbers.f0 && !(numbers.f0 = PyFloat_FromDouble(0.0)))
        return -1;
    if ((!numbers.zero_division && make_zero_division_text() < 0) ||
        (!numbers.unbound_cosine &&
         !(numbers.unbound_cosine = PyUnicode_FromString("local variable 'cosine' referenced before assignment"))))
        return -1;
    for (int g = 0; g < kGlobals; ++g)
        if (!names.global[g] && !(names.global[g] = PyUnicode_InternFromString(global_name(g))))
            return -1;
    if ((!names.pi && !(names.pi = PyUnicode_InternFromString("pi"))) ||
        (!names.sqrt && !(names.sqrt = PyUnicode_InternFromString("sqrt"))))
        return -1;
    for (const FunctionFacts& row : kTable)
        for (int p = 0; p < row.nparams; ++p)
            if (PyObject*& param = process.param_names[index(row.id)][p];
                !param && !(param = PyUnicode_InternFromString(row.params[p])))
                return -1;
    numbers.tol = PyFloat_FromDouble(kTolerance);
    return numbers.tol ? 0 : -1;
}

// `from <package> import <name>`: the package's attribute, else the module
// table's entry for the submodule.
Ref import_from(PyObject* package, const char* name)
{
    Ref key(PyUnicode_InternFromString(name));
    if (!key)
        return {};
    Ref value(PyObject_GetAttr(package, key.get()));
    if (value)
        return value;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref package_name(PyObject_GetAttrString(package, "__name__"));
        if (package_name && PyUnicode_Check(package_name.get())) {
            Ref full(PyUnicode_FromFormat("%U.%U", package_name.get(), key.get()));
            PyObject* found = full ? PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get()) : nullptr;
            if (found)
                return Ref::borrow(found);
        }
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", key.get());
    return {};
}

// A sibling that can't be imported makes the import fail with the import
// system's own ImportError (or ModuleNotFoundError), which says what was
// not found but not what for: a note names the sibling and what the module
// takes from it.
void note_missing(const char* sibling, const char* provides)
{
    if (!PyErr_ExceptionMatches(PyExc_ImportError))
        return;
    char note[300];
    PyOS_snprintf(note, sizeof note, "%s needs the module %s, which provides %s: see \"Sibling modules\" in its README",
                  kFullName, sibling, provides);
    add_note(note);
}

// The same for `constants`, named in the package that the module's
// namespace says it is in.
void note_missing_constants(PyObject* dict)
{
    char name[200];
    {
        const PendingError pending;
        PyObject* package = PyDict_GetItemString(dict, "__package__");
        const char* text = package && PyUnicode_Check(package) ? PyUnicode_AsUTF8(package) : nullptr;
        if (!text)
            PyErr_Clear();
        PyOS_snprintf(name, sizeof name, "%s.constants", text && *text ? text : "geometry");
    }
    note_missing(name, "pi");
}

// Source line 1: `from . import constants`.
int import_constants(PyObject* dict)
{
    Ref empty(PyUnicode_FromString(""));
    Ref fromlist(Py_BuildValue("(s)", "constants"));
    Ref locals(PyDict_New());
    if (!empty || !fromlist || !locals)
        return -1;
    Ref package(PyImport_ImportModuleLevelObject(empty.get(), dict, locals.get(), fromlist.get(), 1));
    if (!package)
        return -1;
    Ref constants = import_from(package.get(), "constants");
    return constants ? PyDict_SetItem(dict, names.global[static_cast<int>(Global::constants)], constants.get()) : -1;
}

// Source line 2: `import brantel.algebra.algebra as algebra`.
int import_algebra(PyObject* dict)
{
    Ref top(PyImport_ImportModuleLevel("brantel.algebra.algebra", dict, nullptr, nullptr, 0));
    if (!top)
        return -1;
    Ref package = import_from(top.get(), "algebra");
    if (!package)
        return -1;
    Ref algebra = import_from(package.get(), "algebra");
    return algebra ? PyDict_SetItem(dict, names.global[static_cast<int>(Global::algebra)], algebra.get()) : -1;
}

// Exec steps 2 to 11; the caller empties the record when they fail.
int fill(PyObject* module)
{
    PyObject* dict = PyModule_GetDict(module);
    process.builtins_module = process.builtins_module ? process.builtins_module : PyImport_ImportModule("builtins");
    if (!process.builtins_module || PyObject_SetAttrString(module, "__builtins__", process.builtins_module) < 0)
        return -1;
    if (check_version() < 0 || make_constants() < 0)
        return -1;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = PyDict_GetItemString(modules, kFullName);
    if (!entry && PyDict_SetItemString(modules, kFullName, module) < 0)
        return init_failed(lines::imports);
    if (!process.defaults_of_arctan && !(process.defaults_of_arctan = PyTuple_Pack(1, numbers.i20)))
        return init_failed(lines::imports);
    if (import_constants(dict) < 0) {
        note_missing_constants(dict);
        return init_failed(lines::imports);
    }
    if (import_algebra(dict) < 0) {
        note_missing("brantel.algebra.algebra", "sqrt");
        return init_failed(lines::import_algebra);
    }
    watch_dicts();
    for (const FunctionFacts& row : kTable) {
        Ref annotations = make_annotations(row);
        Ref function = annotations ? make_function(row.id, dict, annotations.get()) : Ref();
        if (!function || PyDict_SetItemString(dict, row.name, function.get()) < 0)
            return init_failed(row.first_line);
    }
    Ref test(PyDict_New());
    if (!test || PyDict_SetItemString(dict, "__test__", test.get()) < 0)
        return init_failed(lines::imports);
    offer_loops();
    return 0;
}

int exec(PyObject* module)
{
    if (process.recorded_module) {
        if (process.recorded_module == module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'trigonometry' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    process.recorded_module = Py_NewRef(module);
    if (fill(module) < 0) {
        Py_CLEAR(process.recorded_module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "trigonometry", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace trig

PyMODINIT_FUNC PyInit_trigonometry() { return PyModuleDef_Init(&trig::definition); }
