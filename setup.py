# SPDX-License-Identifier: BSD-3-Clause
"""Builds the wheel of toeplitz_link through CMake (pyproject.toml holds the metadata).

build_ext configures the project in the build folder with the tests and benchmarks off, installs it
into a staging prefix laid out as the package wants (the package at the top, its link programs in
toeplitz_link/bin, their libraries in toeplitz_link/lib, with RUNPATHs relative to $ORIGIN), and
copies the staged package folder into the wheel: every file that python/CMakeLists.txt installs
there (the compiled modules and the Python files), the programs, and each library once, under its
SONAME, and the console commands' module (python/wheel/_commands.py). Nothing is fetched: CMake, a
compiler, pybind11-dev, and for the interpreter that runs this its headers, setuptools, wheel and
NumPy must be installed; the check below names what this interpreter lacks.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_ext import build_ext
from setuptools.dist import Distribution

ROOT = Path(__file__).resolve().parent


def check_interpreter():
    """Names what this interpreter lacks for the build, before setuptools fails with less to say
    (a missing wheel package shows as "invalid command 'bdist_wheel'")."""
    import importlib.util
    import sysconfig
    needs = {"wheel": "python3-wheel", "numpy": "python3-numpy"}
    missing = [f"{module} (Debian: {package})" for module, package in needs.items()
               if importlib.util.find_spec(module) is None]
    include = sysconfig.get_paths().get("include", "")
    if not os.path.isfile(os.path.join(include, "Python.h")):
        missing.append(f"its C headers, {include}/Python.h (Debian: python3-dev)")
    if missing:
        sys.exit(f"{sys.executable} lacks " + ", ".join(missing) +
                 "; build the wheel with Debian's /usr/bin/python3 (scripts/install-deps.sh base installs these)")


check_interpreter()


def project_version():
    """The version set once in the top CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(toeplitz_link\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if found is None:
        raise RuntimeError("CMakeLists.txt: no project(toeplitz_link VERSION ...)")
    return found.group(1)


class BinaryDistribution(Distribution):
    """The wheel holds compiled code: it is tagged for this interpreter and platform, and the build
    runs build_ext, which CMake does the work of."""

    def has_ext_modules(self):
        return True


class CMakeBuild(build_ext):
    """Builds and stages the package with CMake, then copies it into the build folder."""

    def run(self):
        build_temp = Path(self.get_finalized_command("build").build_temp).resolve()
        cmake_build = build_temp / "cmake"
        stage = build_temp / "stage"
        shutil.rmtree(stage, ignore_errors=True)
        # The job count: CMake's own variable, else the project's TL_JOBS, else up to 6.
        jobs = (os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.environ.get("TL_JOBS")
                or str(min(os.cpu_count() or 1, 6)))
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(cmake_build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTL_BUILD_TESTS=OFF", "-DTL_BUILD_BENCH=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
            f"-DCMAKE_INSTALL_PREFIX={stage}",
            "-DTL_PYTHON_INSTALL_DIR=.",
            "-DCMAKE_INSTALL_BINDIR=toeplitz_link/bin",
            "-DCMAKE_INSTALL_LIBDIR=toeplitz_link/lib",
        ])
        subprocess.check_call(["cmake", "--build", str(cmake_build), "-j", jobs])
        subprocess.check_call(["cmake", "--install", str(cmake_build)], stdout=subprocess.DEVNULL)

        package = stage / "toeplitz_link"
        if not (package / "__init__.py").is_file():
            raise RuntimeError("the CMake build installed no Python package (python3-dev and pybind11-dev?)")
        target = Path(self.build_lib) / "toeplitz_link"
        shutil.rmtree(target, ignore_errors=True)
        # Development files stay out; a library is copied once, under the name that the loader asks
        # for (its SONAME), since a wheel cannot hold symbolic links.
        libraries = package / "lib"
        shutil.copytree(package, target, symlinks=False,
                        ignore=lambda folder, names: names if Path(folder) == libraries else [])
        (target / "lib").mkdir(exist_ok=True)
        for entry in sorted(libraries.iterdir()):
            if re.fullmatch(r"lib[A-Za-z0-9_]+\.so\.[0-9]+", entry.name):
                shutil.copyfile(entry.resolve(), target / "lib" / entry.name)
        shutil.copyfile(ROOT / "LICENSE", target / "LICENSE")
        shutil.copyfile(ROOT / "python" / "wheel" / "_commands.py", target / "_commands.py")


setup(
    version=project_version(),
    distclass=BinaryDistribution,
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
