"""Builds the compiled module with the project's own CMake build, which links
the hosts' C++ library (file formats, cameras, defaults) and builds
libKyExtensions beside the module. pip installs from this folder of a full
checkout; everything comes from Debian packages, so build offline with
`pip install --no-build-isolation ./python`."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(
            ["cmake", "-S", str(CHECKOUT), "-B", str(build_dir), *generator,
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DPython3_EXECUTABLE={sys.executable}",
             "-DKYEXTENSIONS_BUILD_PYTHON=ON", "-DKYEXTENSIONS_BUILD_TESTS=OFF",
             "-DKYEXTENSIONS_BUILD_BENCHMARKS=OFF"],
            check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "kyextensions_core", "-j", jobs], check=True)
        built = build_dir / "python" / "kyextensions"
        destination = pathlib.Path(self.get_ext_fullpath(extension.name)).parent
        destination.mkdir(parents=True, exist_ok=True)
        shutil.copy2(next(built.glob("_core*.so")), pathlib.Path(self.get_ext_fullpath(extension.name)))
        shutil.copy2(built / "libKyExtensions.so", destination / "libKyExtensions.so")


setup(ext_modules=[Extension("kyextensions._core", sources=[])], cmdclass={"build_ext": CMakeBuild})
