"""Build of the extension modules `geometry.trigonometry` and
`geometry.trigonometry_arrays`: the wheel of the distribution
`geometry-trigonometry`.

The wheel holds only the modules' own files: the extensions
`geometry/trigonometry*.so` and `geometry/trigonometry_arrays*.so`, their
typing stubs `geometry/trigonometry.pyi` and
`geometry/trigonometry_arrays.pyi`, and the marker `geometry/py.typed`. The package `geometry` itself (its
`__init__.py` and `constants.py`) belongs to another project, and so does
`brantel`. None of their files is shipped here, so that installing this
wheel never overwrites them and uninstalling it never deletes them. Without
a `geometry/__init__.py` of its own, the module lands in the real regular
package `geometry` when that is installed in the same site-packages, and
in a namespace package `geometry` otherwise. The source folder geometry/
has no `__init__.py` either, so that Python run from the repository's root
finds the installed module through it. The stand-ins for the two sibling
modules, for development and tests, are a distribution of their own in
stand_ins/.
"""

import os
import sys
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install
from setuptools.command.sdist import sdist

# The sources and flags are the recipe's, which the builds made without
# setuptools read too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools"))
import recipe  # noqa: E402


class BuildExt(build_ext):
    """Links without the interpreter's run-time search path, and compiles an
    extension's sources on every core the build may use.

    An interpreter built with a private libpython (pyenv's) links its
    extensions with `-Wl,-rpath` to its own lib directory, which would
    point every user's copy of the module at the build machine's folders.
    The module needs no library of the interpreter's.
    """

    def build_extensions(self):
        linker = self.compiler.linker_so
        self.compiler.linker_so = [arg for arg in linker if not arg.startswith("-Wl,-rpath")]
        self.compiler.compile = self._compile_at_once
        super().build_extensions()

    def _compile_at_once(self, *args, **kwargs):
        # The compiler's compile() runs _compile once a source, in turn; each
        # is a process of its own, so threads run them side by side, and the
        # first failure is raised once all have ended.
        compiler = self.compiler
        one = compiler._compile
        with ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            started = []
            compiler._compile = lambda *a: started.append(pool.submit(one, *a))
            try:
                objects = type(compiler).compile(compiler, *args, **kwargs)
            finally:
                compiler._compile = one
            for job in started:
                job.result()
        return objects


class Sdist(sdist):
    """Names the source distribution as PEP 625 does: the project's name
    normalised, geometry_trigonometry-0.1.0.tar.gz, its files under a folder
    of that name. setuptools does so from 69.3; Debian's 66, the one there is
    offline, names it after the project's name as written."""

    def make_distribution(self):
        written = self.distribution.get_fullname
        normalised = f"{self.distribution.get_name().replace('-', '_')}-{self.distribution.get_version()}"
        self.distribution.get_fullname = lambda: normalised
        try:
            super().make_distribution()
        finally:
            self.distribution.get_fullname = written


class Install(install):
    """The setuptools command `install` with two options more, unset.

    Debian patches its setuptools (66.1.1 in /usr/share/python-wheels, the
    only one there is offline for the pyenv CPython 3.12 and 3.13, whose
    venvs come without setuptools) for its own install scheme: its
    install_lib and install_egg_info read the options `install_layout` and
    `prefix_option` of the command `install`. The Debian distutils module
    that defines them is gone in 3.12, and building a wheel there fails with
    `AttributeError: install_layout`, then `prefix_option`. Unset (None),
    they mean the plain scheme. Other setuptools never read them.
    """

    def initialize_options(self):
        super().initialize_options()
        self.install_layout = None
        self.prefix_option = None


setup(
    packages=["geometry"],
    package_data={"geometry": ["py.typed", "trigonometry.pyi", "trigonometry_arrays.pyi"]},
    exclude_package_data={"geometry": ["*.cpp", "*.h", "*.py"]},
    ext_modules=[
        Extension(
            module,
            sources=sources,
            depends=recipe.HEADERS,
            language="c++",
            extra_compile_args=recipe.cxxflags(),
            extra_link_args=recipe.ldflags(),
        )
        for module, sources in recipe.EXTENSIONS.items()
    ],
    cmdclass={"build_ext": BuildExt, "install": Install, "sdist": Sdist},
)
