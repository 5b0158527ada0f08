# SPDX-License-Identifier: BSD-3-Clause
"""cmake --install puts the package into the prefix's Python folder, and from there it imports and
calls the installed programs."""

import glob
import os
import subprocess
import sys

import pytest

from conftest import build_folder

BUILD = build_folder()
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


def test_cmake_install_installs_the_package(tmp_path):
    if not BUILD:
        pytest.fail("no build folder: TL_BUILD_DIR is not set and the package under test is not in a build tree",
                    pytrace=False)
    prefix = tmp_path / "prefix"
    done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", str(prefix)], capture_output=True, text=True,
                          timeout=200)
    assert done.returncode == 0, done.stdout + done.stderr
    found = glob.glob(str(prefix / "lib" / "python3*" / "dist-packages" / "toeplitz_link" / "__init__.py"))
    assert len(found) == 1, "no package under " + str(prefix)
    package = os.path.dirname(found[0])
    names = sorted(os.listdir(package))
    assert "_config.py" in names and "_types.py" in names and any(n.startswith("_session.") for n in names)
    assert "toolkit.py" in names and "py.typed" in names and any(n.startswith("_toolkit.") for n in names)
    if not glob.glob(str(prefix / "lib*" / "**" / "libml32i2.so*"), recursive=True):
        pytest.skip("the link library is not installed by this build (no install rule for it)")
    script = ("import toeplitz_link as tl, sys\n"
              "assert tl.__file__.startswith(sys.argv[1]), tl.__file__\n"
              "print(tl.find_program('toeplitz_inverse'))\n"
              "with tl.launch('toeplitz_inverse') as s:\n"
              "    print(tl.format(tl.inverse([1.0, 0.5], session=s).ravel()))\n"
              "print(tl.solve([2.0, 1.0], [3.0, 3.0]))\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(package))
    run = subprocess.run([sys.executable, "-c", script, str(prefix)], env=env, capture_output=True, text=True,
                         cwd=str(tmp_path), timeout=60)
    assert run.returncode == 0, run.stderr
    program, answer, solved = run.stdout.splitlines()
    assert solved == "[1. 1.]"  # the toolkit in process, from the installed libtoeplitz
    assert program == str(prefix / "bin" / "toeplitz_inverse")
    assert answer == "{1.3333333333333333, -0.6666666666666666, -0.6666666666666666, 1.3333333333333333}"
