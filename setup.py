"""Build of the extension module `geometry.trigonometry` and, unless
TRIGONOMETRY_STAND_INS=0, of the stand-ins for its two sibling modules."""

import os

from setuptools import Extension, setup
from setuptools.command.build_py import build_py

WITH_STAND_INS = os.environ.get("TRIGONOMETRY_STAND_INS", "1") != "0"

# The results must be the interpreter's own IEEE operations, bit for bit:
# no contraction into fused multiply-adds and no value-changing optimisation.
CXXFLAGS = [
    "-std=c++20",
    "-O3",
    "-Wall",
    "-Wextra",
    "-Werror",
    "-ffp-contract=off",
    "-fno-fast-math",
    "-fno-exceptions",
    "-fno-rtti",
]
CXXFLAGS += os.environ.get("TRIGONOMETRY_CXXFLAGS", "").split()
LDFLAGS = os.environ.get("TRIGONOMETRY_LDFLAGS", "").split()


class BuildPyWithStandIns(build_py):
    """Puts the stand-in `geometry.constants` into the built package.

    The stand-in lives in stand_ins/, apart from the module's own sources,
    so it is copied into the package here instead of living in geometry/.
    """

    def run(self):
        super().run()
        if WITH_STAND_INS:
            self.copy_file(
                os.path.join("stand_ins", "geometry", "constants.py"),
                os.path.join(self.build_lib, "geometry", "constants.py"),
            )


packages = ["geometry"]
package_dir = {"geometry": "geometry"}
if WITH_STAND_INS:
    packages += ["brantel", "brantel.algebra"]
    package_dir["brantel"] = os.path.join("stand_ins", "brantel")

setup(
    packages=packages,
    package_dir=package_dir,
    package_data={"geometry": ["py.typed", "*.pyi"]},
    exclude_package_data={"geometry": ["*.cpp", "*.h"]},
    ext_modules=[
        Extension(
            "geometry.trigonometry",
            sources=[
                "geometry/trigonometry.cpp",
                "geometry/degrees.cpp",
                "geometry/inverse.cpp",
            ],
            depends=["geometry/trig.h"],
            language="c++",
            extra_compile_args=CXXFLAGS,
            extra_link_args=LDFLAGS,
        )
    ],
    cmdclass={"build_py": BuildPyWithStandIns},
)
