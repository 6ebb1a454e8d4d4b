"""Code run in an interpreter of its own, from the tests directory, so
that a crash shows as its exit status: with a guard against a hang, at
which the child shows where each of its threads was, and what it printed
last, as JSON; and mypy (Debian's, on Debian's own python3) over lines
checked against the installed typing stubs."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from support import HERE

# The command that starts another of this interpreter: under emulation the
# launcher that runs sys.executable, which ./dev gives in TRIGONOMETRY_PYTHON
# (an aarch64 sys.executable can't be started by itself here).
PYTHON = os.environ.get("TRIGONOMETRY_PYTHON") or sys.executable

# How long a child interpreter may run before it is taken to hang: many
# times what any of them takes, on a loaded machine, a debug build, under
# the sanitizers or emulation. It only guards against a hang.
HANG = 900


def finished(process, timeout=HANG):
    """The CompletedProcess of a process started with its output piped,
    once it has ended. A process that runs past `timeout` is taken to hang:
    it is sent SIGABRT, at which an interpreter started with -X faulthandler
    shows where each of its threads was, and TimeoutExpired is raised with
    that in its stderr."""
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGABRT)
        try:
            out, err = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        raise subprocess.TimeoutExpired(process.args, timeout, out, err) from None
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def start_python(code, **kwargs):
    """Starts a new interpreter running code from the tests directory (so
    that it can import these modules), with its output piped."""
    return subprocess.Popen([PYTHON, "-X", "faulthandler", "-c", code], cwd=HERE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def run_python(code, timeout=HANG, **kwargs):
    """Runs code in a new interpreter (see start_python) to its end."""
    return finished(start_python(code, **kwargs), timeout)


def exit_status(process):
    code = process.returncode
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit status {code}"


def reported(test, process, what):
    """The JSON that the last line of a scenario's output holds; fails the
    test with the scenario's exit status and output when it did not end
    normally."""
    if process.returncode != 0 or not process.stdout.strip():
        test.fail(f"{what}: the interpreter ended with {exit_status(process)}\n"
                  f"--- stdout\n{process.stdout[-3000:]}\n--- stderr\n{process.stderr[-6000:]}")
    return json.loads(process.stdout.strip().splitlines()[-1])


_PROBE = """
def f(x, d=1):
    return f(x)
try:
    f(0)
except RecursionError:
    print("stopped")
"""


def _limit_memory():
    import resource
    # The recursion that is not stopped grows without end (20 GB in 30 s).
    limit = 256 << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def stops_recursion_through_defaults():
    """Whether this interpreter stops an endless recursion through calls
    that fill in a default. 3.13.0 does not: such a recursion runs on
    forever, so a model case that takes that way can't be run there. The
    probe runs with its memory capped, so that a recursion that goes on
    ends when memory does, and without the sanitizers' runtime, which needs
    far more address space than the cap."""
    global _stops
    if _stops is None:
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        try:
            done = run_python(_PROBE, env=env, preexec_fn=_limit_memory)
            _stops = done.stdout.strip() == "stopped"
        except subprocess.TimeoutExpired:
            _stops = False
    return _stops


_stops = None


def in_new_interpreter(test, module, function, *args):
    """Calls function(*args) of the test module `module` in a new
    interpreter, so that a crash shows as its exit status; returns what it
    returned (through JSON), or fails the test with the interpreter's exit
    status and output."""
    code = f"import json, {module} as t\nprint(json.dumps(t.{function}(*{args!r})))\n"
    try:
        process = run_python(code)
    except subprocess.TimeoutExpired as hung:
        test.fail(f"{module}.{function}{args!r}: still running after {hung.timeout} s\n"
                  f"--- stdout\n{hung.stdout}\n--- stderr\n{hung.stderr}")
    return reported(test, process, f"{function}{args!r}")


def type_checked(stubs, head, lines):
    """The indexes of `lines` that mypy flags, checked after the lines
    `head` against `stubs` ({file name in geometry/: its resource}), and
    mypy's output. Skips the test without Debian's python3-mypy."""
    checker = shutil.which("python3", path="/usr/bin")
    if checker is None or subprocess.run([checker, "-c", "import mypy"], capture_output=True).returncode:
        raise unittest.SkipTest("no mypy: Debian's python3-mypy is not installed")
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "geometry"))
        for name, resource in stubs.items():
            with open(os.path.join(root, "geometry", name), "w", encoding="utf-8") as out:
                out.write(resource.read_text(encoding="utf-8"))
        open(os.path.join(root, "geometry", "__init__.pyi"), "w").close()
        with open(os.path.join(root, "calls.py"), "w") as f:
            f.write("\n".join(head + lines) + "\n")
        done = subprocess.run([checker, "-m", "mypy", "--no-error-summary", "--cache-dir", os.path.join(root, "cache"),
                               "calls.py"], cwd=root, env={**os.environ, "MYPYPATH": root},
                              capture_output=True, text=True)
    flagged = {int(m.group(1)) - len(head) - 1 for m in re.finditer(r"^calls\.py:(\d+): error:", done.stdout, re.M)}
    return flagged, done.stdout
