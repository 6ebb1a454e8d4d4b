"""The array module's machine loops on vector lanes and in threads: the
instruction set chosen at import (and narrowed by TRIGONOMETRY_LANES) runs
the path it names, every set gives the scalar functions' bits, a value
that stops its element in one lane alone leaves the other lanes theirs,
and a call in threads gives what the same call in one thread gives, its
errors, its signals and a change of the siblings included."""

import _thread
import math
import os
import platform
import random
import signal
import subprocess
import sys
import threading
import types
import unittest

import geometry.trigonometry as trig
import geometry.trigonometry_arrays as arrays

from support import FUNCTIONS
from support.children import finished, reported, start_python
from support.namespaces import rebound
from support.objects import any_float
from test_arrays import AFTER_SIGNAL, SAMPLE, Agreement, bits, doubles, first_unmade


def processor_flags():
    """The processor's flags, as the kernel reports them ("avx2", "fma", ...)."""
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith(("flags", "Features")):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def instruction_sets():
    """The sets of this architecture, widest first, each with the set that a
    call asking for it gets on this processor."""
    if platform.machine() == "x86_64":
        wide = "avx2" if {"avx2", "fma"} <= processor_flags() else "sse2"
        return {"avx2": wide, "sse2": "sse2", "scalar": "scalar"}
    if platform.machine() == "aarch64":
        return {"neon": "neon", "scalar": "scalar"}
    return {"scalar": "scalar"}


def in_set(test, name, code):
    """Runs `code` in a new interpreter with TRIGONOMETRY_LANES=name (None:
    unset), and gives what it printed last, as JSON."""
    env = dict(os.environ)
    env.pop("TRIGONOMETRY_LANES", None)
    if name is not None:
        env["TRIGONOMETRY_LANES"] = name
    return reported(test, finished(start_python("import json\n" + code, env=env)), f"TRIGONOMETRY_LANES={name}")


PATH_TAKEN = """
import array, geometry.trigonometry_arrays as a
before = a._counts()
a.sin(array.array("d", [30.5] * 1000))
after = a._counts()
print(json.dumps([a.instruction_set, {k: after[k] - before[k] for k in after}]))
"""


class DispatchTest(unittest.TestCase):

    def test_each_set_runs_the_path_it_names(self):
        sets = instruction_sets()
        for asked, gets in [(None, next(iter(sets.values())))] + list(sets.items()):
            with self.subTest(asked=asked):
                name, counts = in_set(self, asked, PATH_TAKEN)
                self.assertEqual(name, gets)
                self.assertEqual(counts, {"loop": 1000, "lanes": 0 if gets == "scalar" else 1000, "calls": 0})

    def test_a_name_of_no_set_is_refused_at_import(self):
        code = ("try:\n    import geometry.trigonometry_arrays\nexcept ImportError as e:\n"
                "    print(json.dumps(str(e)))\n")
        self.assertEqual(in_set(self, "avx512", code),
                         f"TRIGONOMETRY_LANES=avx512 names no instruction set of this module "
                         f"({', '.join(instruction_sets())})")


# Values at the lanes' boundaries: zeros and their signs, NaN, infinities,
# subnormals, the reduction by fmod (|r| at 360, 720 and far beyond),
# cosin's branches, tan's zero divisors, arctan's reduction beyond +-1 and
# squares outside the range whose product the lanes prove pow's.
SPECIALS = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 5e-324, -5e-324, 2.2250738585072014e-308,
            360.0, -360.0, 719.9999999999999, 720.0, -720.0, 1080.5, 1e300, -1e300, 90.0, 270.0, -90.0, 180.0,
            89.99999999999999, 1.0, -1.0, 1.0000000000000002, -1.0000000000000002, 2.0000000000000004,
            2.0 ** -400, 2.0 ** -401, 1e-160, 1e-300, 1e160]
LANES = 8  # at least the widest set's


def blocks(rng, specials):
    """For each special value and each lane, a block of LANES ordinary
    angles with the value in that lane."""
    column = []
    for value in specials:
        for k in range(LANES):
            block = [rng.uniform(-400, 400) for _ in range(LANES)]
            block[k] = value
            column += block
    return doubles(column)


class BoundaryTest(Agreement):

    def test_a_value_in_one_lane_leaves_the_others_theirs(self):
        rng = random.Random(61)
        plain = blocks(rng, SPECIALS)
        ordinary = doubles(rng.uniform(-400, 400) for _ in plain)
        # pi 4.0 takes folded angles to x = 2.0 and just beyond, where the
        # short series stops.
        for scene, pi in [("pi", trig.constants.pi), ("pi 4.0", 4.0), ("pi 4.000000000000001", 4.000000000000001)]:
            column = plain if scene == "pi" else blocks(rng, [90.0, 89.99999999999999, -90.0, 45.0])
            with rebound(trig, constants=types.SimpleNamespace(pi=pi)):
                before = arrays._counts()["lanes"]
                for name in FUNCTIONS:
                    with self.subTest(scene=scene, name=name):
                        if name == "arctan2":
                            self.assert_agrees(name, [column, ordinary[:len(column)]])
                            self.assert_agrees(name, [ordinary[:len(column)], column])
                        else:
                            self.assert_agrees(name, [column])
                if arrays.instruction_set != "scalar":
                    self.assertGreater(arrays._counts()["lanes"], before, "no element on lanes")


class NarrowerSetsTest(unittest.TestCase):

    RUN_APART = True

    def test_each_narrower_set_gives_the_same_bits(self):
        # The boundaries, the worked values and the random sample that the
        # widest set meets in the suite, under each narrower one.
        tests = ["test_lanes.BoundaryTest", "test_arrays.ElementsTest.test_the_worked_calls",
                 "test_arrays.ElementsTest.test_random_floats"]
        for name in list(instruction_sets())[1:]:
            with self.subTest(name):
                env = {**os.environ, "TRIGONOMETRY_LANES": name}
                done = finished(subprocess.Popen([sys.executable, "-m", "unittest", "-q", *tests],
                                                 cwd=os.path.dirname(os.path.abspath(__file__)), env=env,
                                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
                self.assertEqual(done.returncode, 0, done.stderr[-4000:])


def sample(rng, n):
    """Half uniform in [-720, 720], half every bit pattern, with runs of
    NaN long enough that a chunk leaves more elements than its worker
    notes."""
    column = [any_float(rng) if k % 2 else rng.uniform(-720, 720) for k in range(n)]
    column[n // 3:n // 3 + 1000] = [math.nan] * 1000
    return doubles(column)


class ThreadsTest(unittest.TestCase):

    def test_threads_give_one_threads_bits(self):
        rng = random.Random(67)
        for name in FUNCTIONS:
            columns = [sample(rng, SAMPLE) for _ in range(2 if name == "arctan2" else 1)]
            one = getattr(arrays, name)(*columns, errors="nan").tobytes()
            for threads in (2, 4, 0):
                with self.subTest(name=name, threads=threads):
                    made = getattr(arrays, name)(*columns, errors="nan", threads=threads)
                    self.assertEqual(made.tobytes(), one)

    def test_the_first_element_that_raises_by_index_raises(self):
        # tan(90) raises: in the first chunk, and again in the last.
        n = 400_000
        angles = doubles([30.5]) * n
        angles[n - 10] = angles[n // 8] = 90.0
        out = doubles([math.nan]) * n
        with self.assertRaises(ZeroDivisionError) as caught:
            arrays.tan(angles, out=out, threads=4)
        self.assertEqual(caught.exception.__notes__, [f"at index {n // 8}"])
        expected = trig.tan(30.5)
        # Every element the threads made is written, before and after it;
        # the element itself, and no scalar call after it, is not.
        self.assertEqual(out[:n // 8].tobytes(), bits([expected] * (n // 8)))
        self.assertTrue(math.isnan(out[n // 8]))
        self.assertTrue(all(out[i] == expected for i in (n // 8 + 1, n // 2, n - 11, n - 9)))
        self.assertTrue(math.isnan(out[n - 10]))

    def test_arguments_of_threads(self):
        angles = doubles([30.5, 45.0])
        self.assertEqual(arrays.sin(angles, threads=True).tobytes(), arrays.sin(angles).tobytes())
        self.assertEqual(arrays.sin(angles, threads=10 ** 30).tobytes(), arrays.sin(angles).tobytes())
        for threads, kind, text in [(-1, ValueError, "threads must be 0 or more, not -1"),
                                    (-10 ** 30, ValueError, f"threads must be 0 or more, not {-10 ** 30}"),
                                    (2.0, TypeError, "threads must be an int, not float"),
                                    (None, TypeError, "threads must be an int, not NoneType")]:
            with self.subTest(threads=threads):
                with self.assertRaises(kind) as caught:
                    arrays.sin(angles, threads=threads)
                self.assertEqual(str(caught.exception), text)

    def test_a_signal_stops_the_threads_after_their_runs(self):
        # Each chunk is made in order from its start: what a chunk has made
        # is its leading elements that are not NaN.
        n, threads = 4 * 10 ** 6, 2
        angles = doubles([30.5, 45.0, -1e3, 1e-3]) * (n // 4)
        out = doubles([math.nan]) * n
        self.addCleanup(signal_restored())

        view = memoryview(out)

        def made():
            return sum(first_unmade(view[k * n // threads:(k + 1) * n // threads]) for k in range(threads))

        seen = []

        def watcher():
            while made() == 0:
                pass
            seen.append(made())
            _thread.interrupt_main()

        thread = threading.Thread(target=watcher)
        thread.start()
        with self.assertRaises(KeyboardInterrupt):
            arrays.sin(angles, out=out, threads=threads)
        thread.join()
        self.assertLess(made() - seen[0], threads * AFTER_SIGNAL)
        self.assertLess(made(), n)
        view.release()

    def test_siblings_changed_while_the_threads_run(self):
        # Another thread rebinds pi while the workers run (the calling
        # thread lets go of the lock while it waits for them): the result
        # is one that a call in one thread could give, the elements before
        # some index with the old pi and the rest with the new. With pi 5.0
        # the loop leaves the angles whose x lies beyond 2 (80 degrees) to
        # scalar calls, which then read the new pi.
        n = 200_000
        angles = doubles(80.0 if k % 5000 == 17 else 30.5 + k % 7 for k in range(n))
        old_pi, new_pi = 5.0, 4.0
        results = {}
        for pi in (old_pi, new_pi):
            with rebound(trig, constants=types.SimpleNamespace(pi=pi)):
                results[pi] = arrays.sin(angles).tobytes()
        interval = sys.getswitchinterval()
        self.addCleanup(sys.setswitchinterval, interval)
        sys.setswitchinterval(100)  # the other thread runs when the call lets it
        constants = types.SimpleNamespace(pi=old_pi)
        go = threading.Barrier(2)

        def rebinder():
            go.wait()
            constants.pi = new_pi

        with rebound(trig, constants=constants):
            thread = threading.Thread(target=rebinder)
            thread.start()
            go.wait()
            made = arrays.sin(angles, threads=2).tobytes()
            thread.join()
        old, new = results[old_pi], results[new_pi]
        split = next((i for i in range(0, len(made), 8) if made[i:i + 8] != old[i:i + 8]), len(made))
        self.assertEqual(made[split:], new[split:], f"old pi up to element {split // 8}, then neither")


def signal_restored():
    """Python's SIGINT handler for a test's length: a process that a shell
    starts in the background inherits SIGINT ignored."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    return lambda: signal.signal(signal.SIGINT, previous)


if __name__ == "__main__":
    unittest.main()
