"""arctan's squares against the C library's pow, outside the test suite's
budget: builds bench/squares.cpp against the module's machine.h and this
interpreter's headers, and runs it on N values of t (10**8 by default),
a stream of its own on each core. Every square that plain_square makes
must be pow's; prints the counts.

    python bench/squares.py [N]
"""

import ctypes
import os
import subprocess
import sys
import sysconfig
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import recipe  # noqa: E402


def build(root, compiler="g++"):
    """The library, built with the module's flags; its trig_squares."""
    library = os.path.join(root, "squares.so")
    include = sysconfig.get_paths()["include"]
    # The directory above the headers too: a Debian interpreter's pyconfig.h
    # includes its platform's one from there.
    subprocess.run([compiler, *recipe.CXXFLAGS, "-fPIC", "-shared", "-I" + os.path.join(ROOT, "geometry"),
                    "-I" + include, "-I" + os.path.dirname(include), os.path.join(HERE, "squares.cpp"),
                    "-o", library], check=True)
    squares = ctypes.CDLL(library).trig_squares
    squares.argtypes = (ctypes.c_longlong, ctypes.c_uint64, ctypes.POINTER(ctypes.c_longlong))
    squares.restype = None
    return squares


def counts(squares, n, seed):
    """(tried, made as t * t, whose pow is not t * t, differing)."""
    made = (ctypes.c_longlong * 4)()
    squares(n, seed, made)
    return tuple(made)


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 10 ** 8
    cores = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory(prefix="trig-squares-") as root:
        squares = build(root)
        with ThreadPoolExecutor(cores) as pool:  # ctypes lets go of the lock for each call
            parts = list(pool.map(lambda seed: counts(squares, n // cores, seed), range(cores)))
    tried, products, apart, differ = (sum(column) for column in zip(*parts))
    print(f"{tried:,} t tried, {products:,} made as t * t ({products / tried:.1%}), {apart:,} whose pow is not "
          f"t * t, {differ} differing from pow")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
