"""The array module as NumPy and Dask users call it, on Debian's own Python
(/usr/bin/python3) with Debian's NumPy, Dask and distributed, where it is
this interpreter's version: the module as installed for this version,
imported there. NumPy arrays of every layout and format, NumPy scalars and
0-d arrays, lists, broadcasting and the arrays refused; Dask arrays whose
blocks a cluster of two worker processes makes, which the test starts and
stops, against the scalar functions element for element."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import unittest

from support.children import HANG, finished

DEBIAN_PYTHON = "/usr/bin/python3"


def on_debians_python(test, code, *modules):
    """What `code` printed last, as JSON, run on Debian's Python with the
    installed module on its path; the test skips where that Python is of
    another version or lacks one of `modules`."""
    if not shutil.which(DEBIAN_PYTHON):
        test.skipTest(f"no {DEBIAN_PYTHON}")
    probe = subprocess.run([DEBIAN_PYTHON, "-c", f"import sys, {', '.join(modules)}; print('%d.%d' % sys.version_info[:2])"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        test.skipTest(f"{DEBIAN_PYTHON} lacks one of {', '.join(modules)} (Debian's python3-numpy, python3-dask, "
                      "python3-distributed)")
    if probe.stdout.strip() != "%d.%d" % sys.version_info[:2]:
        test.skipTest(f"{DEBIAN_PYTHON} is Python {probe.stdout.strip()}, not this one")
    site = sysconfig.get_paths()["purelib"]
    process = subprocess.Popen([DEBIAN_PYTHON, "-X", "faulthandler", "-c", PRELUDE + textwrap.dedent(code)], cwd="/",
                               env={**os.environ, "PYTHONPATH": site}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    done = finished(process, HANG)
    test.assertEqual(done.returncode, 0, done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


PRELUDE = textwrap.dedent("""\
    import json, math, random, struct
    import numpy as np
    import geometry.trigonometry as trig
    import geometry.trigonometry_arrays as arrays

    FUNCTIONS = ("sin", "cosin", "tan", "_tan_rad", "arctan", "arctan2")

    def bits(values):
        return np.asarray(values, dtype=np.float64).tobytes()

    def scalar(name, *columns):
        # The scalar function of each element, NaN where it raised.
        fn = getattr(trig, name)
        out = []
        for args in zip(*(np.ravel(c).tolist() for c in columns)):
            try:
                out.append(fn(*args))
            except (ArithmeticError, ValueError, UnboundLocalError):
                out.append(math.nan)
        return out

    def refused(call):
        try:
            call()
        except Exception as exc:
            return type(exc).__name__ + ": " + str(exc)
        return "not refused"
""")

NUMPY_CHECK = """
    rng = np.random.default_rng(43)
    n = 200_000
    sample = np.where(rng.random(n) < 0.5, rng.uniform(-720, 720, n),
                      rng.integers(0, 2**64, n, dtype=np.uint64).view(np.float64))
    report = {}
    # The float64 path against the scalar functions; every other path
    # against it, on the same float() of each element.
    for name in FUNCTIONS:
        fn = getattr(arrays, name)
        operands = [sample] * (2 if name == "arctan2" else 1)
        made = fn(*operands, errors="nan")
        report[f"{name} float64"] = type(made).__name__, made.shape, made.tobytes() == bits(scalar(name, *operands))
        m = np.tile(sample, 3).reshape(3, -1)
        paths = {
            "Fortran order": np.asfortranarray(m), "transposed": m.T, "every other": sample[::2],
            "backwards": sample[::-1], "rows and columns backwards": m[::-1, ::-2],
            "of the other byte order": sample.astype(">f8"),
        }
        # Every value of each format: its bytes at random.
        for dtype in ("int64", "int32", "int8", "uint16", "uint64", "float32", "float16", ">i4", ">f4", "<f2"):
            paths[dtype] = rng.integers(0, 256, n * np.dtype(dtype).itemsize, dtype=np.uint8).view(dtype)
        paths["bool"] = rng.random(n) < 0.5
        for label, x in paths.items():
            got = fn(*[x] * (2 if name == "arctan2" else 1), errors="nan")
            expected = fn(*[np.ascontiguousarray(x, dtype=np.float64)] * (2 if name == "arctan2" else 1),
                          errors="nan")
            report[f"{name} {label}"] = type(got).__name__, got.shape, got.tobytes() == expected.tobytes()
    col, row = sample[:6].reshape(3, 2)[:, :1], sample[6:10]
    both = arrays.arctan2(col, row)
    report["broadcast"] = both.shape, both.tobytes() == bits(scalar("arctan2", *np.broadcast_arrays(col, row)))
    report["scalar and array"] = arrays.arctan2(1.0, row).tobytes() == bits(scalar("arctan2", np.ones(4), row))
    report["kinds"] = {
        "ndarray (2, 3)": repr(type(arrays.sin(np.arange(6.0).reshape(2, 3)))) + str(arrays.sin(np.arange(6.0).reshape(2, 3)).shape),
        "np.float64": repr(type(arrays.sin(np.float64(30.0)))),
        "np.float32": repr(type(arrays.sin(np.float32(30.0)))),
        "0-d": repr(type(arrays.sin(np.array(30.0)))),
        "list": repr(type(arrays.sin([30, 60]))),
        "float": repr(type(arrays.sin(30.0))),
        "empty": repr(arrays.sin(np.empty((0, 3))).shape),
    }
    report["np.float64 value"] = bool(arrays.sin(np.float64(30.0)) == trig.sin(30.0))
    out = np.empty((4, 3), order="F")
    report["out in Fortran order"] = (arrays.cosin(m := sample[:12].reshape(4, 3), out=out) is out and
                                      out.tobytes() == np.asarray(scalar("cosin", m)).reshape(4, 3).tobytes())
    report["refused"] = [
        refused(lambda: arrays.sin(np.ones(3, complex))),
        refused(lambda: arrays.sin(np.ones(3, object))),
        refused(lambda: arrays.sin(np.ma.array([1.0, 2.0], mask=[0, 1]))),
        refused(lambda: arrays.sin(np.ones((2, 3)), out=np.empty(6))),
        refused(lambda: arrays.arctan2(np.ones((2, 3)), np.ones(2))),
    ]
    print(json.dumps(report))
"""

DASK_CHECK = """
    import dask.array as da
    from distributed import Client, LocalCluster

    # Four blocks over two worker processes; each function goes to them by
    # reference (pickled as its module's attribute).
    n = 10**6
    rng = np.random.default_rng(44)
    values = rng.uniform(-720, 720, n)
    values[123_456] = 90.0
    report = {}
    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, \\
            Client(cluster) as client:
        x = da.from_array(values, chunks=n // 4)
        y = da.from_array(values[::-1].copy(), chunks=n // 4)
        report["workers"] = len(client.scheduler_info()["workers"])
        report["sin"] = da.map_blocks(arrays.sin, x).compute().tobytes() == bits(scalar("sin", values))
        report["arctan2"] = (da.map_blocks(arrays.arctan2, y, x).compute().tobytes() ==
                             bits(scalar("arctan2", values[::-1], values)))
        report["tan with errors='nan'"] = (da.map_blocks(arrays.tan, x, errors="nan").compute().tobytes() ==
                                           bits(scalar("tan", values)))
        try:
            da.map_blocks(arrays.tan, x).compute()
        except ZeroDivisionError as exc:
            report["raised"] = type(exc).__name__, getattr(exc, "__notes__", None)
    print(json.dumps(report))
"""


class NumPyTest(unittest.TestCase):

    def test_numpy_arrays_scalars_and_lists(self):
        got = on_debians_python(self, NUMPY_CHECK, "numpy")
        kinds, refusals = got.pop("kinds"), got.pop("refused")
        for key, value in got.items():
            with self.subTest(key):
                if isinstance(value, list) and len(value) == 3:
                    self.assertEqual(value[0], "ndarray")
                    self.assertTrue(value[2], value)
                else:
                    self.assertTrue(value[-1] if isinstance(value, list) else value, value)
        self.assertEqual(got["broadcast"][0], [3, 4])
        self.assertEqual(kinds, {
            "ndarray (2, 3)": "<class 'numpy.ndarray'>(2, 3)", "np.float64": "<class 'numpy.float64'>",
            "np.float32": "<class 'numpy.float64'>", "0-d": "<class 'numpy.float64'>",
            "list": "<class 'numpy.ndarray'>", "float": "<class 'float'>", "empty": "(0, 3)",
        })
        self.assertEqual(refusals, [
            "TypeError: angles must hold real numbers, not complex ones (format 'Zd')",
            "TypeError: angles must hold real numbers, not elements of this format (format 'O')",
            "TypeError: angles must not be a masked array, whose mask the result would not keep: pass "
            "angles.filled() or angles.data",
            "ValueError: out must have the result's shape, (2, 3), not (6,)",
            "ValueError: y and x could not be broadcast together, with shapes (2, 3) and (2,)",
        ])


class DaskTest(unittest.TestCase):

    def test_dask_arrays_over_worker_processes(self):
        got = on_debians_python(self, DASK_CHECK, "numpy", "dask", "distributed")
        self.assertEqual(got, {"workers": 2, "sin": True, "arctan2": True, "tan with errors='nan'": True,
                               "raised": ["ZeroDivisionError", ["at index 123456"]]})


if __name__ == "__main__":
    unittest.main()
