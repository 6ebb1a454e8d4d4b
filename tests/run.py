"""Runs the suite against the installed package and ends with the line
`N passed, N failed` (`, N skipped` after it when some were skipped).

    run.py [-j N] [-x NAME]... [--whole-modules] [TEST...]
                                   the suite, or the tests named (as for
                                   unittest), in N processes at once: by
                                   default as many as the cores this process
                                   may run on. Each test class of a module is
                                   a unit of work (a module of one class, the
                                   module; a test of a class marked RUN_APART,
                                   the test); each unit's output is printed
                                   whole when it and those before it have
                                   ended, the reasons of the skipped tests
                                   once at the end of their module's output,
                                   and the summary last. -x leaves out the
                                   tests whose names begin with NAME.
                                   --whole-modules makes each module named
                                   (or each test) a unit: where starting an
                                   interpreter costs much, under emulation.
    run.py -R WARMUPS:RUNS [-j N] [TEST...]
                                   a leak hunt, as CPython's own test runner
                                   makes it: each test module run
                                   WARMUPS + RUNS times in a process of its
                                   own; a module whose runs each leave
                                   references or memory blocks behind
                                   (sys.gettotalrefcount and
                                   sys.getallocatedblocks, after the warm-up
                                   runs) fails. Needs a debug build of the
                                   interpreter.

Where TRIGONOMETRY_STATUS names a directory, each process that runs tests
keeps there a file naming the test it is running, so that whoever stops a
run that went on too long can say where it was.
"""

import argparse
import faulthandler
import gc
import json
import linecache
import os
import platform
import re
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The command that starts another of this interpreter: under emulation the
# launcher, which ./dev gives (an aarch64 sys.executable can't be started by
# itself here).
PYTHON = os.environ.get("TRIGONOMETRY_PYTHON") or sys.executable
INTERPRETER = f"CPython {platform.python_version()}"
STATUS = os.environ.get("TRIGONOMETRY_STATUS")


# --- a leak hunt ------------------------------------------------------------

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


def _modules():
    return sorted(name[:-3] for name in os.listdir(HERE) if name.startswith("test_") and name.endswith(".py"))


def hunt(loader, module, names, warmups, runs):
    """Runs the tests named, those of one test module, warmups + runs times;
    a TestResult whose failure is the module's, should a run fail or each
    run leak."""
    result = unittest.TestResult()
    loader.loadTestsFromNames(names)
    # Made before the runs, so that what the hunt itself keeps does not
    # count: the deltas are small ints, which the interpreter shares.
    refs, blocks = [0] * runs, [0] * runs
    last_refs = last_blocks = 0
    failed = None
    for run in range(warmups + runs):
        ran = unittest.TestResult()
        loader.loadTestsFromNames(names).run(ran)
        if not ran.wasSuccessful():
            failed = (ran.failures + ran.errors)[0][1]
            break
        now_refs, now_blocks = _counts()
        if run >= warmups:
            refs[run - warmups], blocks[run - warmups] = now_refs - last_refs, now_blocks - last_blocks
        last_refs, last_blocks = now_refs, now_blocks

    def hunted():
        pass
    hunted.__name__ = f"leak hunt of {module}"
    case = unittest.FunctionTestCase(hunted)
    result.testsRun += 1
    if failed:
        result.failures.append((case, f"run {run + 1} failed:\n{failed}"))
        print(f"{module}: failed in run {run + 1}", flush=True)
        return result
    print(f"{module}: references {refs}, memory blocks {blocks}", flush=True)
    for what, deltas in (("references", refs), ("memory blocks", blocks)):
        if _leaks(deltas):
            result.failures.append((case, f"{module} leaked {what} in each run: {deltas}"))
            break
    return result


# --- one unit of work, in this process ---------------------------------------

class Progress(unittest.TextTestResult):
    """The usual dots, each unit's on a line of its own that names it and the
    interpreter, so that a long run shows where it is; the running test
    named in the status file, if any."""

    label = None   # the unit's, for all its tests
    status = None  # the open status file

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._label = None
        self.started = set()

    def _heading(self, test):
        label = self.label or type(test).__module__
        if self.dots and label != self._label:
            self.stream.write(("\n" if self._label else "") + f"{INTERPRETER} {label} ")
            self.stream.flush()
            self._label = label

    def addSkip(self, test, reason):
        # From 3.12.1 a test skipped by its decorator is not started.
        self._heading(test)
        super().addSkip(test, reason)

    def startTest(self, test):
        self._heading(test)
        self.started.add(test.id())
        if self.status:
            self.status.seek(0)
            self.status.truncate()
            self.status.write(f"{INTERPRETER} {test.id()}\n")
            self.status.flush()
        super().startTest(test)


def _counted(result):
    """(run, ids of the tests that failed, ids of the tests skipped, and
    (module, reason) of each skip, a skipped subtest's too)."""
    # A test counts once, however many of its subtests failed; a test some
    # of whose subtests were skipped ran.
    failing = {getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors}
    failing |= {test.id() for test in result.unexpectedSuccesses}
    skipped = {test.id() for test, _ in result.skipped if not hasattr(test, "test_case")}
    reasons = [(test.id().split(".")[0], reason) for test, reason in result.skipped]
    # From 3.12.1 a test skipped by its decorator is not started, and not
    # counted as run.
    started = getattr(result, "started", set())
    run = result.testsRun + len(skipped - started)
    return run, sorted(failing), sorted(skipped - failing), reasons


def run_unit(loader, names, label, report, hunted=None):
    """Runs the tests named in this process, with their dots and failures on
    stdout (or, with `hunted`, (warmups, runs), hunts leaks in the modules
    named), and writes what was counted to the file `report` as JSON."""
    Progress.label = label
    status_path = os.path.join(STATUS, str(os.getpid())) if STATUS else None
    if status_path:
        # Stopped from outside (the run's time limit), the process adds
        # where each of its threads was to the test's name.
        Progress.status = open(status_path, "w")
        faulthandler.register(signal.SIGTERM, file=Progress.status, all_threads=True, chain=True)
    if hunted:
        result = hunt(loader, label, names, *hunted)
        for case, text in result.failures:
            print(f"FAIL: {case}\n{text}", flush=True)
    else:
        suite = loader.loadTestsFromNames(names)
        # The dots and the failures, without a count of its own: the run's
        # summary counts every unit.
        stream = unittest.runner._WritelnDecorator(sys.stdout)
        result = Progress(stream, True, 1)
        suite(result)
        result.printErrors()
    run, failing, skipped, reasons = _counted(result)
    with open(report, "w") as out:
        json.dump({"run": run, "failing": failing, "skipped": skipped, "reasons": reasons}, out)
    if status_path:
        faulthandler.unregister(signal.SIGTERM)
        Progress.status.close()
        os.remove(status_path)
    return 0


# --- the units, in processes of their own ------------------------------------

def units(loader, names, excluded=()):
    """(label, test names) for each unit of work: each test class of the
    modules named, or of every module, and each test of a class whose tests
    are long enough to be run apart (its `RUN_APART`); a test named below
    its module is a unit of its own. The tests whose names begin with one
    of `excluded` are left out. The units keep their module's order."""
    def kept(test_id):
        return not any(test_id == name or test_id.startswith(name + ".") for name in excluded)

    found = []
    for name in names or _modules():
        classes = {}
        for case in _cases(loader.loadTestsFromName(name)):
            classes.setdefault(type(case), []).append(case.id())
        for cls, ids in classes.items():
            qualified = f"{cls.__module__}.{cls.__qualname__}"
            tests = [test_id for test_id in ids if kept(test_id)]
            if not tests:
                continue
            if getattr(cls, "RUN_APART", False):
                found.extend((test_id, [test_id]) for test_id in tests)
            elif "." in name:
                found.append((name, tests if len(tests) < len(ids) else [name]))
            else:
                whole = len(tests) == len(ids)
                label = name if len(classes) == 1 and whole else qualified
                found.append((label, [qualified] if whole else tests))
    return found


def _kept(loader, name, excluded):
    """The tests that `name` names, but those excluded: [name] itself when
    none is."""
    names = [test for _, tests in units(loader, [name], excluded) for test in tests]
    return [name] if names == [name] or not excluded else names


def _cases(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from _cases(item)
        else:
            yield item


class Unit:
    """A unit running in a process of its own, its output in a file."""

    def __init__(self, label, names, workdir, hunted=None):
        self.label, self.names = label, names
        base = os.path.join(workdir, re.sub(r"\W", "_", label))
        self.output, self.report = base + ".out", base + ".json"
        hunt = ["--hunt", "%d:%d" % hunted] if hunted else []
        with open(self.output, "w") as out:
            self.process = subprocess.Popen(
                [PYTHON, "-X", "faulthandler", __file__, *hunt, "--unit", label, self.report, *names],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def finish(self):
        """(its output, tests run, failing ids, skipped ids, skip reasons),
        once it has ended."""
        self.process.wait()
        with open(self.output, errors="replace") as out:
            text = out.read()
        try:
            with open(self.report) as report:
                counted = json.load(report)
        except (OSError, ValueError):
            # It ended before it could say: count the unit as one failure.
            code = self.process.returncode
            text += f"\n{self.label}: the process ended with status {code} before its tests had all run\n"
            return text, 1, [self.label], [], []
        return text, counted["run"], counted["failing"], counted["skipped"], counted["reasons"]


def run_parallel(work, jobs, hunted=None):
    """Runs the units of `work` in `jobs` processes at once, and prints each
    unit's output in the units' order as soon as it and those before it
    have ended, each module's skip reasons after its last unit. A (run,
    failed, skipped) triple."""
    last_of = {label.split(".")[0]: i for i, (label, _) in enumerate(work)}
    lock = threading.Condition()
    running, done = [], {}
    queue = list(enumerate(work))
    stop = threading.Event()

    def stopped(signum, frame):
        # Stopped from outside: the units' processes go too.
        stop.set()
        with lock:
            for unit in running:
                unit.process.terminate()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    signal.signal(signal.SIGTERM, stopped)
    with tempfile.TemporaryDirectory(prefix="trig-run-") as workdir:
        # The builds that tests make of the module's sources (variants.py),
        # made once for all the units.
        os.environ["TRIGONOMETRY_BUILDS"] = workdir

        def worker():
            while True:
                with lock:
                    if stop.is_set() or not queue:
                        return
                    index, (label, unit_names) = queue.pop(0)
                    unit = Unit(label, unit_names, workdir, hunted)
                    running.append(unit)
                outcome = unit.finish()
                with lock:
                    running.remove(unit)
                    done[index] = outcome
                    lock.notify()

        threads = [threading.Thread(target=worker, daemon=True) for _ in range(max(1, jobs))]
        for thread in threads:
            thread.start()
        run = failed = skipped = 0
        skips = {}
        for index, (label, _) in enumerate(work):
            with lock:
                while index not in done:
                    lock.wait()
                text, unit_run, failing, unit_skipped, reasons = done.pop(index)
            sys.stdout.write(text if text.endswith("\n") else text + "\n")
            run, failed, skipped = run + unit_run, failed + len(failing), skipped + len(unit_skipped)
            for module, reason in reasons:
                skips.setdefault(module, []).append(reason)
            module = label.split(".")[0]
            if last_of[module] == index and module in skips:
                _show_skips(module, skips.pop(module))
            sys.stdout.flush()
        for thread in threads:
            thread.join()
    return run, failed, skipped


def _show_skips(module, reasons):
    counts = {}
    for reason in reasons:
        counts[reason] = counts.get(reason, 0) + 1
    for reason, n in counts.items():
        times = f" ({n} tests)" if n > 1 else ""
        print(f"{INTERPRETER} {module}: skipped{times}: {reason}")


def summary(run, failed, skipped):
    line = f"{run - failed - skipped} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    sys.stderr.flush()
    print(line, flush=True)
    return 0 if failed == 0 and run > 0 else 1


def main(argv):
    import geometry.trigonometry as trig

    source_tree = os.path.join(os.path.dirname(HERE), "geometry")
    if os.path.dirname(os.path.abspath(trig.__file__)) == source_tree:
        sys.exit("tests/run.py: geometry.trigonometry was imported from the source tree, not the installed package")
    parser = argparse.ArgumentParser(prog="tests/run.py", description="The suite, against the installed package.")
    parser.add_argument("-j", type=int, default=len(os.sched_getaffinity(0)), metavar="N",
                        help="processes at once (default: the cores this process may run on)")
    parser.add_argument("-x", action="append", default=[], metavar="NAME",
                        help="leave out the tests whose names begin with NAME")
    parser.add_argument("--whole-modules", action="store_true",
                        help="each module a unit of work, not each of its classes")
    parser.add_argument("-R", metavar="WARMUPS:RUNS", help="hunt leaks (a debug build of the interpreter)")
    parser.add_argument("--hunt", help=argparse.SUPPRESS)
    parser.add_argument("--unit", nargs=2, metavar=("LABEL", "REPORT"), help=argparse.SUPPRESS)
    parser.add_argument("tests", nargs="*", metavar="TEST")
    options = parser.parse_args(argv)
    loader = unittest.defaultTestLoader
    spec = options.R or options.hunt
    hunted = tuple(int(n) for n in spec.split(":")) if spec else None
    if options.unit:
        return run_unit(loader, options.tests, *options.unit, hunted)
    if hunted:
        if not hasattr(sys, "gettotalrefcount"):
            sys.exit("tests/run.py: a leak hunt needs a debug build of the interpreter")
        # A module to a process: its own runs are what counts.
        work = [(module, _kept(loader, module, options.x)) for module in options.tests or _modules()]
    elif options.whole_modules:
        work = [(name, _kept(loader, name, options.x)) for name in options.tests or _modules()]
    else:
        work = units(loader, options.tests, options.x)
    return summary(*run_parallel(work, options.j, hunted))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
