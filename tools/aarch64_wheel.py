"""Cross-builds the module's wheel for aarch64 Linux from its x86-64 wheel of
the same CPython version:

    python tools/aarch64_wheel.py PYTHON X86_64_WHEEL OUT

PYTHON is an aarch64 interpreter of that version (under emulation here: the
launchers that ../shared/pythons/arm64 installs), whose headers lie in the
root beside it (ROOT/usr/include). Each extension's sources are
compiled with aarch64-linux-gnu-g++ and the recipe's flags
(tools/recipe.py), with what that interpreter adds to an extension's build.
The wheel is the x86-64 one with those extensions in place of its own and
the tag linux_aarch64, unpacked and packed again by the `wheel` tool (which
writes its RECORD); it is written into OUT, and its path printed. Every
other file (the typing stub, the marker, the metadata) is the same in both.
auditwheel then labels it, as it does the x86-64 ones.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

import recipe

COMPILER = "aarch64-linux-gnu-g++"


def fail(message):
    print(f"aarch64_wheel: {message}", file=sys.stderr)
    sys.exit(1)


def interpreter_facts(python):
    """(the X.Y version, the extension suffix, the compiler's flags) of the
    aarch64 interpreter."""
    script = ("import sys, sysconfig; print('%d.%d' % sys.version_info[:2]); "
              "print(sysconfig.get_config_var('EXT_SUFFIX')); print(sysconfig.get_config_var('CFLAGS'))")
    done = subprocess.run([python, "-c", script], capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"{python} does not run: {done.stderr.strip()}")
    version, suffix, cflags = done.stdout.split("\n", 2)
    if "aarch64" not in suffix:
        fail(f"{python} is not an aarch64 interpreter (its extensions end in {suffix})")
    return version, suffix, recipe.added_by_interpreter(cflags)


def compile_extension(python, version, added, module, target):
    usr = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(python))), "root", "usr")
    includes = [os.path.join(usr, "include", f"python{version}"), os.path.join(usr, "include")]
    if not os.path.isfile(os.path.join(includes[0], "Python.h")):
        fail(f"no headers of CPython {version} for aarch64 at {includes[0]}")
    cxx = shutil.which(COMPILER)
    if cxx is None:
        fail(f"no cross compiler {COMPILER} (Debian's g++-aarch64-linux-gnu)")
    command = [cxx, *recipe.CXXFLAGS, *added, *("-I" + path for path in includes), "-shared",
               *recipe.sources(module), *recipe.LDFLAGS, "-o", target]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"compiling for aarch64 failed:\n{' '.join(command)}\n{done.stdout}{done.stderr}")


def wheel_tool(*args):
    """Runs the `wheel` tool of this interpreter (its unpack and pack)."""
    done = subprocess.run([sys.executable, "-m", "wheel", *args], capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"wheel {' '.join(args)} failed:\n{done.stdout}{done.stderr}")


def retagged(source, extensions, suffix, work, out):
    """The wheel `source` with `extensions` (module name: path) in place of
    its own, and the tag linux_aarch64, written into `out`; its path."""
    wheel_tool("unpack", "--dest", work, source)
    tree, = glob.glob(os.path.join(work, "*-*"))
    for module, extension in extensions.items():
        stem = os.path.join(tree, *module.split("."))
        modules = glob.glob(stem + ".*.so")
        if len(modules) != 1:
            fail(f"{source} holds not one extension {module} but {modules}")
        os.remove(modules[0])
        shutil.copy(extension, stem + suffix)
    _, _, python, abi, _ = os.path.basename(source)[:-len(".whl")].split("-", 4)
    # The WHEEL file is a block of headers that an empty line ends, as
    # installers read it: its tags go in that block, in place of the
    # x86-64 ones.
    wheel_file, = glob.glob(os.path.join(tree, "*.dist-info", "WHEEL"))
    with open(wheel_file) as f:
        headers = [line for line in f.read().splitlines() if line and not line.startswith("Tag:")]
    with open(wheel_file, "w") as f:
        f.write("\n".join(headers + [f"Tag: {python}-{abi}-linux_aarch64"]) + "\n\n")
    before = set(os.listdir(out))
    wheel_tool("pack", "--dest-dir", out, tree)
    made, = set(os.listdir(out)) - before
    return os.path.join(out, made)


def main():
    if len(sys.argv) != 4:
        fail("usage: python tools/aarch64_wheel.py PYTHON X86_64_WHEEL OUT")
    python, source, out = sys.argv[1:]
    version, suffix, added = interpreter_facts(python)
    if f"-cp{version.replace('.', '')}-" not in os.path.basename(source):
        fail(f"{source} is not a wheel for CPython {version}")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="trig-aarch64-") as work:
        extensions = {module: os.path.join(work, module + suffix) for module in recipe.EXTENSIONS}
        for module, extension in extensions.items():
            compile_extension(python, version, added, module, extension)
        print(retagged(source, extensions, suffix, os.path.join(work, "tree"), out))


if __name__ == "__main__":
    main()
