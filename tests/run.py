"""Runs the suite against the installed package and ends with the line
`N passed, N failed`.

    run.py [TEST...]               the suite, or the tests named (as for unittest)
    run.py -R WARMUPS:RUNS [TEST...]
                                   a leak hunt, as CPython's own test runner
                                   makes it: each test module run
                                   WARMUPS + RUNS times in this process; a
                                   module whose runs each leave references
                                   or memory blocks behind (sys.gettotalrefcount
                                   and sys.getallocatedblocks, after the
                                   warm-up runs) fails. Needs a debug build
                                   of the interpreter.
"""

import gc
import linecache
import os
import platform
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def _counts():
    """The interpreter's references and memory blocks, once the caches that
    fill as tests run are emptied and the collector has run."""
    re.purge()
    linecache.clearcache()
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def _leaks(deltas):
    # As CPython's runner judges them: a leak grows in every run, noise
    # does not (a run that allocates once, then nothing: [3, 0, 0]).
    return all(delta >= 1 for delta in deltas)


def hunt(loader, names, warmups, runs):
    """Runs each test module warmups + runs times; a TestResult whose
    failures are the modules that failed a run or leaked."""
    result = unittest.TestResult()
    modules = names or sorted(name[:-3] for name in os.listdir(HERE)
                              if name.startswith("test_") and name.endswith(".py"))
    # Every module imported before any runs, as for the whole suite: some
    # note at import what the module's namespace holds.
    for name in modules:
        loader.loadTestsFromName(name)
    for name in modules:
        # Made before the runs, so that what the hunt itself keeps does not
        # count: the deltas are small ints, which the interpreter shares.
        refs, blocks = [0] * runs, [0] * runs
        last_refs = last_blocks = 0
        failed = None
        for run in range(warmups + runs):
            ran = unittest.TestResult()
            loader.loadTestsFromName(name).run(ran)
            if not ran.wasSuccessful():
                failed = (ran.failures + ran.errors)[0][1]
                break
            now_refs, now_blocks = _counts()
            if run >= warmups:
                refs[run - warmups], blocks[run - warmups] = now_refs - last_refs, now_blocks - last_blocks
            last_refs, last_blocks = now_refs, now_blocks
        def hunted():
            pass
        hunted.__name__ = f"leak hunt of {name}"
        case = unittest.FunctionTestCase(hunted)
        result.testsRun += 1
        if failed:
            result.failures.append((case, f"run {run + 1} failed:\n{failed}"))
            print(f"{name}: failed in run {run + 1}", flush=True)
            continue
        print(f"{name}: references {refs}, memory blocks {blocks}", flush=True)
        for what, deltas in (("references", refs), ("memory blocks", blocks)):
            if _leaks(deltas):
                result.failures.append((case, f"{name} leaked {what} in each run: {deltas}"))
                break
    return result


class Progress(unittest.TextTestResult):
    """The usual dots, each test module's on a line of its own that names
    it and the interpreter, so that a long run shows where it is."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._module = None

    def startTest(self, test):
        module = type(test).__module__
        if self.dots and module != self._module:
            self.stream.write(("\n" if self._module else "") + f"CPython {platform.python_version()} {module} ")
            self.stream.flush()
            self._module = module
        super().startTest(test)


def main(argv):
    import geometry.trigonometry as trig

    source_tree = os.path.join(os.path.dirname(HERE), "geometry")
    if os.path.dirname(os.path.abspath(trig.__file__)) == source_tree:
        sys.exit("tests/run.py: geometry.trigonometry was imported from the source tree, not the installed package")
    loader = unittest.defaultTestLoader
    if argv[:1] == ["-R"]:
        if not hasattr(sys, "gettotalrefcount"):
            sys.exit("tests/run.py: a leak hunt needs a debug build of the interpreter")
        warmups, runs = (int(n) for n in argv[1].split(":"))
        result = hunt(loader, argv[2:], warmups, runs)
        for case, text in result.failures:
            print(f"FAIL: {case}\n{text}", file=sys.stderr)
    else:
        if argv:
            suite = loader.loadTestsFromNames(argv)
        else:
            suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
        result = unittest.TextTestRunner(verbosity=1, resultclass=Progress).run(suite)
    # A test counts once, however many of its subtests failed.
    failing = {getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors}
    failing |= {test.id() for test in result.unexpectedSuccesses}
    failed = len(failing)
    skipped = len(result.skipped)
    passed = result.testsRun - failed - skipped
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    sys.stderr.flush()
    print(line, flush=True)
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
