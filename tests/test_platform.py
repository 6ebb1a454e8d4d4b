"""What the built extension needs of the platform, and what it must give on
every one: no C library symbol newer than glibc 2.17; no fused
multiply-add outside the squares' residual; the first version of
pow, which it binds, computes what the current one (the interpreter's float
power) does, value and errno; and the six functions give, bit for bit, the
results of the table in platform_results.txt, which x86-64 made (on
aarch64 too).

    python tests/test_platform.py --write    # makes the table anew
"""

import ctypes
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import geometry.trigonometry as trig
import geometry.trigonometry_arrays as arrays
import variants
from support.disassembly import disassembled
from support.objects import worked_calls

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "platform_results.txt")


def needed_versions(path):
    """The symbol versions that the ELF file at `path` needs, as
    {library: {version name}}, read from its .gnu.version_r section."""
    with open(path, "rb") as elf:
        data = elf.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError(f"{path} is no 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    SHT_GNU_VERNEED = 0x6FFFFFFE
    needed = {}
    for _, kind, _, _, offset, _, link, count, _, _ in sections:
        if kind != SHT_GNU_VERNEED:
            continue
        strings = sections[link][4]

        def name(at):
            return data[strings + at:data.index(b"\0", strings + at)].decode()

        entry = offset
        for _ in range(count):
            _, n, library, aux, following = struct.unpack_from("<HHIII", data, entry)
            versions = needed.setdefault(name(library), set())
            at = entry + aux
            for _ in range(n):
                _, _, _, version, after = struct.unpack_from("<IHHII", data, at)
                versions.add(name(version))
                at += after
            entry += following
    return needed


def glibc(version):
    """GLIBC_2.17 as (2, 17)."""
    return tuple(int(part) for part in version.split("_", 1)[1].split("."))


class SymbolVersionTest(unittest.TestCase):
    def test_no_glibc_newer_than_2_17(self):
        for module in (trig, arrays):
            with self.subTest(module.__name__):
                needed = needed_versions(module.__file__)
                self.assertLessEqual(set(needed), {"libc.so.6", "libm.so.6"})
                versions = {v for names in needed.values() for v in names if v.startswith("GLIBC_")}
                self.assertTrue(versions)
                self.assertLessEqual(max(map(glibc, versions)), (2, 17), sorted(versions))


FUSED = {"x86_64": ("vfmadd", "vfmsub", "vfnmadd", "vfnmsub"), "aarch64": ("fmadd", "fmsub", "fnmadd", "fnmsub",
                                                                              "fmla", "fmls")}


class FusedTest(unittest.TestCase):
    """The one fused multiply-add of the module makes the squares' residual,
    t * t - p exactly, in the lanes that have it; no result is ever one."""

    def setUp(self):
        found = disassembled(arrays.__file__)
        if found is None:
            self.skipTest("no disassembler for this architecture")
        self.functions = found[0]

    def test_fused_multiply_adds_only_in_the_squares_residual(self):
        fused = FUSED.get(os.uname().machine, ())
        users = {name for name, mnemonics in self.functions.items() if any(m.startswith(fused) for m in mnemonics)}
        self.assertTrue(all("residual" in name for name in users), sorted(users))
        if os.uname().machine == "aarch64" or arrays.instruction_set == "avx2":
            self.assertTrue(users, "no residual by the fused multiply-add")


# pow's first version beside the current one, each with the errno it left.
_POW_PROBE = r"""
#include <cerrno>
#include <cmath>
extern "C" double first_pow(double, double);
__asm__(".symver first_pow,pow@" FIRST);
extern "C" double probe(int first, double x, double y, int* error)
{
    errno = 0;
    const double r = first ? first_pow(x, y) : std::pow(x, y);
    *error = errno;
    return r;
}
"""
_FIRST_GLIBC = {"x86_64": "GLIBC_2.2.5", "aarch64": "GLIBC_2.17"}

_TINY = 5e-324


def _pow_cases():
    """(x, y): the squares at the edges of pow's quiet range and past them,
    and a few other powers at theirs."""
    edges = [0.0, _TINY, 2 * _TINY, 2.0 ** -1074 * 3, 2.0 ** -1022, 2.0 ** -540, 2.0 ** -537.5,
             2.0 ** -537, 2.0 ** -512, 2.0 ** -511.5, 2.0 ** -500, 1e-200, 1e-154, 1.4916681462400413e-154,
             0.5, 1.0, 1.5, 3.0, 1e154, 1.3407807929942596e154, 1.3407807929942597e154, 2.0 ** 511.5,
             2.0 ** 512, 2.0 ** 1000, sys.float_info.max, math.inf, math.nan]
    cases = [(sign * x, 2.0) for x in edges for sign in (1.0, -1.0)]
    others = [(2.0, 1024.0), (2.0, 1023.999), (2.0, -1075.0), (2.0, -1074.0), (10.0, 308.25),
              (-2.0, 0.5), (0.0, -1.0), (-0.0, -3.0), (math.inf, -2.0), (1.0, math.nan),
              (math.nan, 0.0), (0.999999999, 1e18), (1.000000001, 1e18)]
    return cases + others


def _bits(x):
    return struct.pack("<d", x)


class SquaresTest(unittest.TestCase):

    def test_the_squares_that_are_products_are_pows(self):
        # Where arctan's steps take t * t for t ** 2, pow gives the same: on
        # 10**6 t here (bench/squares.py tries 10**8), among them some whose
        # pow is not t * t, which the proof must leave to pow.
        cxx = variants.compiler()
        if cxx is None:
            self.skipTest("no compiler")
        sys.path.insert(0, os.path.join(os.path.dirname(variants.SOURCE_DIR), "bench"))
        try:
            import squares
        finally:
            sys.path.pop(0)
        with tempfile.TemporaryDirectory(prefix="trig-squares-") as root:
            tried, products, apart, differ = squares.counts(squares.build(root, cxx), 10 ** 6, 7)
        self.assertEqual(differ, 0)
        self.assertGreater(products, tried // 2)
        self.assertGreater(apart, 0)


class PowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        machine = os.uname().machine
        cxx = variants.compiler()
        if cxx is None or machine not in _FIRST_GLIBC:
            raise unittest.SkipTest(f"no compiler, or no glibc symbol versions known on {machine}")
        root = tempfile.mkdtemp(prefix="trig-pow-")
        cls.addClassCleanup(shutil.rmtree, root, True)
        source, library = os.path.join(root, "probe.cpp"), os.path.join(root, "probe.so")
        with open(source, "w") as out:
            out.write(_POW_PROBE)
        done = subprocess.run([cxx, "-O2", "-fPIC", "-shared", f'-DFIRST="{_FIRST_GLIBC[machine]}"',
                               source, "-o", library], capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"building the pow probe failed:\n{done.stderr}")
        cls.probe = ctypes.CDLL(library).probe
        cls.probe.argtypes = (ctypes.c_int, ctypes.c_double, ctypes.c_double, ctypes.POINTER(ctypes.c_int))
        cls.probe.restype = ctypes.c_double

    def pow_of(self, first, x, y):
        error = ctypes.c_int()
        value = self.probe(first, x, y, ctypes.byref(error))
        return _bits(value), error.value

    def test_the_first_pow_is_the_current_one(self):
        for x, y in _pow_cases():
            with self.subTest(x=x, y=y):
                self.assertEqual(self.pow_of(1, x, y), self.pow_of(0, x, y))

    def test_the_current_pow_is_the_interpreters_float_power(self):
        # float ** float calls pow, and raises OverflowError where pow
        # reports a range error with an infinite result.
        for x, y in _pow_cases():
            with self.subTest(x=x, y=y):
                value, error = self.pow_of(0, x, y)
                try:
                    power = x ** y
                except OverflowError:
                    self.assertEqual(error, 34)  # ERANGE
                    self.assertTrue(math.isinf(struct.unpack("<d", value)[0]))
                except ZeroDivisionError:
                    self.assertEqual(x, 0.0)
                else:
                    if isinstance(power, complex):
                        self.assertTrue(math.isnan(struct.unpack("<d", value)[0]))
                    else:
                        self.assertEqual(_bits(power), value)


def _line(name, args):
    try:
        result = getattr(trig, name)(*args)
    except Exception as exc:
        outcome = "raised " + type(exc).__name__
    else:
        outcome = f"{type(result).__name__} {result!r}"
    return f"{name}({', '.join(map(repr, args))}) = {outcome}"


def _lines():
    return [_line(name, args) for name, args in worked_calls()]


class ResultTableTest(unittest.TestCase):
    def test_results_bit_for_bit_as_the_table(self):
        with open(TABLE) as table:
            expected = table.read().splitlines()
        got = _lines()
        self.assertEqual(len(got), len(expected))
        differ = [(e, g) for e, g in zip(expected, got) if e != g]
        self.assertEqual(differ[:10], [], f"{len(differ)} of {len(got)} results differ")


if __name__ == "__main__":
    if sys.argv[1:] == ["--write"]:
        with open(TABLE, "w") as out:
            out.write("\n".join(_lines()) + "\n")
    else:
        unittest.main()
