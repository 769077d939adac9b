"""Builds the extension module with the project's CMake build.

The metadata lives in pyproject.toml.  The one extension is not compiled by
setuptools: build_ext configures the CMake project (Release, with the
interpreter that runs this build), builds the shipped module target and copies
the resulting .abi3.so to where setuptools expects it.  The CMake build
directory is a fresh one under setuptools' build tree, or the one named by the
environment variable NES_CMAKE_BUILD_DIR (an existing build of the project,
e.g. build/, whose shipped module is then only brought up to date).  The module uses only
the limited C API of Python 3.11, so the wheel is tagged cp311-abi3.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
PACKAGE = "env_korvalandnes_vantra_emu"
MODULE = "_env_korvalandnes_vantra_emu"
MODULE_TARGET = "py_module"


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[], py_limited_api=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        given = os.environ.get("NES_CMAKE_BUILD_DIR")
        build_dir = Path(given).resolve() if given else Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build_dir),
             "-DCMAKE_BUILD_TYPE=Release",
             f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True)
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", MODULE_TARGET, "-j", jobs],
            check=True)
        built = build_dir / "python" / PACKAGE / f"{MODULE}.abi3.so"
        if not built.is_file():
            raise RuntimeError(f"the CMake build did not produce {built}")
        dest = Path(self.get_ext_fullpath(ext.name))
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, dest)


setup(
    ext_modules=[CMakeExtension(f"{PACKAGE}.{MODULE}")],
    cmdclass={"build_ext": CMakeBuild},
    options={
        # Keep setuptools' own build tree apart from the CMake build/ directory.
        "build": {"build_base": "build-wheel"},
        "bdist_wheel": {"py_limited_api": "cp311"},
    },
)
