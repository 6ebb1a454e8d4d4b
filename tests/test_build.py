"""Building the sources: misuse of the owned-reference handle and of a
failing step's result must not compile, and neither may a build whose
compiler options would give other bits than the interpreter's float
operations. Each case compiles a few lines against the module's own headers
(or one of its sources) with the flags of setup.py, beside a control that
differs only in the fault and compiles."""

import glob
import os
import platform
import re
import shutil
import subprocess
import sysconfig
import tempfile
import unittest

import variants
from support.disassembly import disassembled

_HEADER = '#include "frame.h"\n#include "machine.h"\n#include "operations.h"\nusing namespace trig;\n'


def _compiler(name="g++"):
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} is not available")
    return path


def _compile(source, *flags, compiler="g++", output=("-fsyntax-only",), include=None):
    """Compiles `source` (the text of a C++ file) with setup.py's flags and
    `flags`; the finished process, its output as text."""
    with tempfile.TemporaryDirectory(prefix="trig-build-") as root:
        path = os.path.join(root, "case.cpp")
        with open(path, "w") as out:
            out.write(source)
        command = [_compiler(compiler), *variants.CXXFLAGS, *flags, "-I" + variants.SOURCE_DIR,
                   "-I" + (include or sysconfig.get_paths()["include"]), *output, path]
        return subprocess.run(command, capture_output=True, text=True)


class MisuseTest(unittest.TestCase):
    # (what, the faulty lines, the control, a word of the diagnostic)
    CASES = [
        ("a failure returned as an int, which the C API reads as success",
         "int f(const Frame& fr) { return fr.fail(1); }",
         "PyObject* f(const Frame& fr) { return fr.fail(1); }\n"
         "bool g(const Frame& fr) { return fr.fail(1); }\n"
         "Ref h(const Frame& fr) { return fr.fail(1); }",
         "cannot convert"),
        ("a failure dropped, its entry added but its result lost",
         "void f(const Frame& fr) { fr.fail(1); }",
         "void f(const Frame& fr) { static_cast<void>(fr.fail(1)); }",
         "nodiscard"),
        ("a pointer kept into a temporary handle's object",
         "PyObject* f(PyObject* a, PyObject* b) { PyObject* p = add(a, b).get(); return p; }",
         "PyObject* f(PyObject* a, PyObject* b) { Ref r = add(a, b); PyObject* p = r.get(); (void)p; return r.release(); }",
         "deleted"),
        ("a lent pointer kept past the statement that made its temporary handle",
         "PyObject* f(PyObject* a, PyObject* b) { Borrowed p = add(a, b); return add(p, b).release(); }",
         "PyObject* f(PyObject* a, PyObject* b) { Ref r = add(a, b); return add(r, b).release(); }",
         "deleted"),
        ("a reference released behind the back of the handle that owns it",
         "void f(Ref& r) { Py_DECREF(r); }",
         "void f(Ref& r) { Py_DECREF(r.release()); }",
         "invalid cast"),
        ("a released reference dropped, which leaks it",
         "void f(Ref& r) { r.release(); }",
         "void f(Ref& r) { Py_XDECREF(r.release()); }",
         "nodiscard"),
        ("a chain's value taken out while it is still in use",
         "Ref f(Val& v) { return v.object(); }",
         "Ref f(Val v) { return std::move(v).object(); }",
         "discards qualifiers"),
    ]

    def test_misuse_does_not_compile(self):
        for what, faulty, control, word in self.CASES:
            with self.subTest(what):
                built = _compile(_HEADER + control)
                self.assertEqual(built.returncode, 0, built.stderr)
                refused = _compile(_HEADER + faulty)
                self.assertNotEqual(refused.returncode, 0, "compiled")
                self.assertIn(word, refused.stderr)


def _source(name):
    with open(os.path.join(variants.SOURCE_DIR, name)) as source:
        return source.read()


def _with_seventh_function(table):
    """functions.h with a seventh function in its enum and a row for it in
    its table (sin's, renamed), and nothing else."""
    enum = "enum class Fn { sin, cosin, tan, tan_rad, arctan, arctan2, count };"
    row = re.search(r"\n    \{Fn::sin, .*?Work::one\},", table, re.S).group(0)
    assert enum in table and row, "functions.h no longer reads as this test expects"
    seventh = row.replace("Fn::sin,", "Fn::seventh,").replace('"sin"', '"seventh"')
    last = re.search(r"\n    \{Fn::arctan2, .*?Work::default_steps\},", table, re.S).group(0)
    return table.replace(enum, enum.replace("arctan2, count", "arctan2, seventh, count")).replace(last, last + seventh)


class TableTest(unittest.TestCase):

    def test_a_function_of_the_table_without_its_chain_does_not_compile(self):
        # Each module makes its lists from the table: a row without its
        # chain stops both, naming what is missing.
        with tempfile.TemporaryDirectory(prefix="trig-table-") as root:
            shutil.copytree(variants.SOURCE_DIR, os.path.join(root, "geometry"))
            headers = os.path.join(root, "geometry")
            for source, words in (("trigonometry.cpp", "has no chain"), ("kernels.cpp", "has no element"),
                                  ("lanes_sse2.cpp" if platform.machine() == "x86_64" else "lanes_neon.cpp",
                                   "has no lanes")):
                with self.subTest(source):
                    text = _source(source)
                    built = _compile(text, "-I" + headers)
                    self.assertEqual(built.returncode, 0, built.stderr)
                    with open(os.path.join(headers, "functions.h"), "w") as out:
                        out.write(_with_seventh_function(_source("functions.h")))
                    try:
                        refused = _compile(text, "-I" + headers)
                    finally:
                        shutil.copy(os.path.join(variants.SOURCE_DIR, "functions.h"), headers)
                    self.assertNotEqual(refused.returncode, 0, "compiled")
                    self.assertIn(words, refused.stderr)
                    self.assertIn("Fn::seventh", refused.stderr)


@unittest.skipUnless(platform.machine() == "x86_64", "the wider instruction sets are x86-64's")
class InstructionSetTest(unittest.TestCase):
    """The lanes for AVX2 are compiled for it, in a source of their own: any
    function of it that another source's calls may be bound to (of external
    or weak linkage, as an inline function of a header is) would run AVX2
    on a processor that has none. Every function of that set in its object
    is its own."""

    def shared_functions_of_the_set(self, text):
        with tempfile.TemporaryDirectory(prefix="trig-lanes-") as root:
            obj = os.path.join(root, "lanes.o")
            built = _compile(text, "-fPIC", output=("-c", "-o", obj))
            self.assertEqual(built.returncode, 0, built.stderr)
            functions, bindings = disassembled(obj)
        wide = {name for name, mnemonics in functions.items() if any(m.startswith("v") for m in mnemonics)}
        self.assertTrue(wide, "no function of AVX2")
        return {name for name in wide if bindings.get(name, "l") != "l"}

    def test_the_avx2_source_shares_none_of_its_functions(self):
        text = _source("lanes_avx2.cpp")
        self.assertEqual(self.shared_functions_of_the_set(text), set())
        # The control: an inline function of external linkage made under
        # the source's target is seen.
        shared = text.replace("#pragma GCC pop_options", "inline double twice(double x) { return 2.0 * x; }\n"
                              "double doubled(double x) { return twice(x); }\n#pragma GCC pop_options")
        self.assertTrue(self.shared_functions_of_the_set(shared))


class FloatingPointBuildTest(unittest.TestCase):
    def test_value_changing_options_are_refused(self):
        source = _source("degrees.cpp")
        self.assertEqual(_compile(source).returncode, 0)
        for flag in ["-ffast-math", "-ffinite-math-only", "-fno-math-errno"]:
            with self.subTest(flag):
                refused = _compile(source, flag)
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn("must be built without -ffast-math", refused.stderr)

    # A multiply and an add that a compiler allowed to contract fuses on a
    # machine with the instruction: the control shows the compiler would.
    # GCC contracts by default in its GNU dialects and for aarch64, clang by
    # default everywhere (clang's -ffp-contract=fast disregards the pragma).
    _MULTIPLY_ADD = "double f(double a, double b, double c) { return a * b + c; }\n"
    _TARGETS = [
        # (compiler, options that let it fuse, the instruction's mnemonic)
        ("g++", ["-ffp-contract=fast", "-march=haswell"], "vfmadd"),
        ("clang++", ["-march=haswell"], "vfmadd"),
        ("aarch64-linux-gnu-g++", ["-ffp-contract=fast"], "fmadd"),
    ]

    def test_no_contraction_into_fused_multiply_adds(self):
        for compiler, target, mnemonic in self._TARGETS:
            with self.subTest(compiler):
                if shutil.which(compiler) is None:
                    self.skipTest(f"{compiler} is not available")
                includes = self._includes_for(compiler)
                flags = [f for f in variants.CXXFLAGS if f not in ("-ffp-contract=off", "-Werror")]

                def assembly(source):
                    with tempfile.TemporaryDirectory(prefix="trig-build-") as root:
                        path = os.path.join(root, "case.cpp")
                        with open(path, "w") as out:
                            out.write(source)
                        command = [compiler, *flags, *target, "-I" + variants.SOURCE_DIR,
                                   *includes, "-S", "-o", "-", path]
                        done = subprocess.run(command, capture_output=True, text=True)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    return done.stdout

                self.assertIn(mnemonic, assembly(self._MULTIPLY_ADD))
                self.assertNotIn(mnemonic, assembly('#include "machine.h"\n' + self._MULTIPLY_ADD))
                for name in ["degrees.cpp", "inverse.cpp"]:
                    self.assertNotIn(mnemonic, assembly(_source(name)), name)

    @staticmethod
    def _includes_for(compiler):
        """The options that find the headers of an interpreter built for the
        compiler's target: the running one's, or for the cross compiler
        those of an aarch64 interpreter under pyenv's root."""
        if not compiler.startswith("aarch64"):
            return ["-I" + sysconfig.get_paths()["include"]]
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() \
            if shutil.which("pyenv") else os.path.expanduser("~/.pyenv")
        for python in sorted(glob.glob(os.path.join(root, "arm64", "3.*", "root", "usr", "include", "python3.*"))):
            usr = os.path.dirname(os.path.dirname(python))
            name = os.path.basename(python)
            return ["-I" + python, "-I" + os.path.join(usr, "include", "aarch64-linux-gnu", name),
                    "-I" + os.path.join(usr, "include")]
        raise unittest.SkipTest("no aarch64 interpreter's headers are installed")


if __name__ == "__main__":
    unittest.main()
