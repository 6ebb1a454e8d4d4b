"""Build of the distribution `trigonometry-stand-ins` (see pyproject.toml)."""

from setuptools import setup
from setuptools.command.install import install


class Install(install):
    """Debian's setuptools, the only one for CPython 3.12 and 3.13 offline,
    reads two options of `install` that exist only in Debian's distutils,
    which 3.12 no longer has: unset, they mean the plain install scheme.
    The same shim as in the module's setup.py, which says more."""

    def initialize_options(self):
        super().initialize_options()
        self.install_layout = None
        self.prefix_option = None


setup(cmdclass={"install": Install})
