"""The one recipe of the extensions' build, which setup.py and every build
made without setuptools (the tests' generic-only build, the aarch64 cross
build) read: each extension's sources, the headers, the compiler and linker
flags, and what the interpreter's own build of an extension adds to them.

The flags keep the results the interpreter's own IEEE operations, bit for
bit: no contraction into fused multiply-adds and no value-changing
optimisation. TRIGONOMETRY_CXXFLAGS and TRIGONOMETRY_LDFLAGS in the
environment add flags for the one build that asks for them (the
sanitizers', a debug build).
"""

import os
import shlex

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SOURCES = [
    "geometry/trigonometry.cpp",
    "geometry/function.cpp",
    "geometry/frame.cpp",
    "geometry/pacing.cpp",
    "geometry/compat.cpp",
    "geometry/assumptions.cpp",
    "geometry/machine.cpp",
    "geometry/degrees.cpp",
    "geometry/inverse.cpp",
    "geometry/fastway.cpp",
    "geometry/offer.cpp",
]
# The array module: its own sources, the chains it runs as its loops
# (header only), and the turns and interpreter differences it shares with
# the scalar module, of which the linker keeps what it uses.
ARRAY_SOURCES = [
    "geometry/arrays.cpp",
    "geometry/operands.cpp",
    "geometry/elements.cpp",
    "geometry/kernels.cpp",
    "geometry/lanes_sse2.cpp",
    "geometry/lanes_avx2.cpp",
    "geometry/lanes_neon.cpp",
    "geometry/workers.cpp",
    "geometry/pacing.cpp",
    "geometry/compat.cpp",
]
# Each extension of the distribution, by its module's name.
EXTENSIONS = {
    "geometry.trigonometry": SOURCES,
    "geometry.trigonometry_arrays": ARRAY_SOURCES,
}
HEADERS = [
    "geometry/ref.h",
    "geometry/compat.h",
    "geometry/glibc.h",
    "geometry/lines.h",
    "geometry/functions.h",
    "geometry/process.h",
    "geometry/frame.h",
    "geometry/pacing.h",
    "geometry/assumptions.h",
    "geometry/operations.h",
    "geometry/machine.h",
    "geometry/chain.h",
    "geometry/chains.h",
    "geometry/degrees.h",
    "geometry/inverse.h",
    "geometry/function.h",
    "geometry/offer.h",
    "geometry/loops.h",
    "geometry/arrays.h",
    "geometry/operands.h",
    "geometry/elements.h",
    "geometry/kernels.h",
    "geometry/lanes.h",
    "geometry/workers.h",
]
CXXFLAGS = [
    "-std=c++20",
    "-O3",
    "-Wall",
    "-Wextra",
    "-Werror",
    "-ffp-contract=off",
    "-fno-fast-math",
    "-fno-exceptions",
    "-fno-rtti",
    # Only the module's init function is exported: calls and data within
    # the module are then direct, not through its symbol tables, and calls
    # into the interpreter go through the table of resolved addresses
    # without a stub.
    "-fvisibility=hidden",
    "-fno-plt",
    # Each function and object in a section of its own, so that the linker
    # keeps only what an extension uses of the sources it shares with the
    # other (the array module's of compat.cpp: a turn and a note).
    "-ffunction-sections",
    "-fdata-sections",
    # The wheel ships no debug information; TRIGONOMETRY_CXXFLAGS=-g makes
    # a debug build for development.
    "-g0",
    # The lanes pass vectors of doubles only between functions of one
    # source, which inline them: GCC's note that the ABI of passing a vector
    # wider than the baseline's registers changed in GCC 4.6 is not for them.
    "-Wno-psabi",
]
# Only the libraries the module uses (libc and libm), none that the C++
# driver adds by default, and only the sections it uses.
LDFLAGS = ["-Wl,--as-needed", "-Wl,--gc-sections"]

# What the interpreter's build of an extension adds to the compiler's
# flags, of what decides the code: position independence, wrapping signed
# arithmetic, and NDEBUG where the interpreter is no debug build.
# setuptools takes them from the interpreter's configuration; the builds
# without it add them from here.
_SEMANTIC = ("-DNDEBUG", "-fwrapv", "-fno-strict-overflow")


def added_by_interpreter(cflags):
    """The flags of an interpreter's CFLAGS (sysconfig) that decide the
    code, and -fPIC."""
    return [flag for flag in shlex.split(cflags or "") if flag in _SEMANTIC] + ["-fPIC"]


def cxxflags():
    """The compiler's flags, with those the environment asks for."""
    return CXXFLAGS + shlex.split(os.environ.get("TRIGONOMETRY_CXXFLAGS", ""))


def ldflags():
    """The linker's flags, with those the environment asks for."""
    return LDFLAGS + shlex.split(os.environ.get("TRIGONOMETRY_LDFLAGS", ""))


def sources(module="geometry.trigonometry"):
    """The sources of the extension `module`, as paths."""
    return [os.path.join(ROOT, source) for source in EXTENSIONS[module]]
