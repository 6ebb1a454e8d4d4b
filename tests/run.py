"""Runs the suite against the installed package and ends with the line
`N passed, N failed`."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def main(argv):
    import geometry.trigonometry as trig

    source_tree = os.path.join(os.path.dirname(HERE), "geometry")
    if os.path.dirname(os.path.abspath(trig.__file__)) == source_tree:
        sys.exit("tests/run.py: geometry.trigonometry was imported from the source tree, not the installed package")
    loader = unittest.defaultTestLoader
    if argv:
        suite = loader.loadTestsFromNames(argv)
    else:
        suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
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
