"""Finding the library: the copy beside the module by default, else a path
argument or KYEXTENSIONS_LIBRARY; a failure names where it looked."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import kyextensions as ky

BESIDE_MODULE = pathlib.Path(ky.__file__).parent / "libKyExtensions.so"


def test_the_library_beside_the_module_is_the_default(monkeypatch):
    monkeypatch.delenv("KYEXTENSIONS_LIBRARY", raising=False)
    with ky.ParticleSurface(np.eye(4)) as surface:
        assert pathlib.Path(surface.library_path) == BESIDE_MODULE


def test_a_path_argument_and_the_environment_variable_are_used(monkeypatch, tmp_path):
    copy = tmp_path / "libKyExtensions-copy.so"
    copy.write_bytes(BESIDE_MODULE.read_bytes())
    with ky.ParticleSurface(np.eye(4), library=copy) as surface:
        assert surface.library_path == str(copy)
    monkeypatch.setenv("KYEXTENSIONS_LIBRARY", str(copy))
    with ky.ParticleSurface(np.eye(4)) as surface:
        assert surface.library_path == str(copy)


FAILURES = {
    "missing argument": ("library", "missing.so", r"not at .*missing\.so \(the library argument\)"),
    "missing variable": ("environment", "missing.so", r"not at .*missing\.so \(KYEXTENSIONS_LIBRARY\)"),
    "not a library": ("library", "not-a-library.so", r"cannot use the KyExtensions library at .*not-a-library\.so"),
}


@pytest.mark.parametrize("how, name, message", FAILURES.values(), ids=FAILURES.keys())
def test_a_library_that_cannot_be_loaded_raises_library_error(monkeypatch, tmp_path, how, name, message):
    (tmp_path / "not-a-library.so").write_text("not a shared object")
    path = tmp_path / name
    arguments = {}
    if how == "library":
        arguments["library"] = path
    else:
        monkeypatch.setenv("KYEXTENSIONS_LIBRARY", str(path))
    with pytest.raises(ky.LibraryError, match=message) as raised:
        ky.ParticleSurface(np.eye(4), **arguments)
    assert isinstance(raised.value, OSError)
    with pytest.raises(ky.LibraryError, match=message):
        ky.mesh_points(np.zeros((1, 3)), np.eye(4), **arguments)


def test_help_reads_well():
    text = subprocess.run([sys.executable, "-c", "import kyextensions as ky; help(ky.ParticleSurface)"],
                          capture_output=True, text=True, check=True, env=dict(os.environ, PAGER="cat")).stdout
    assert "class ParticleSurface" in text and "build(points) -> Mesh" in text
    assert "column_major" in text and "releases the GIL" in text


def test_cmake_install_puts_a_working_package_under_the_prefix(tmp_path):
    build, cmake, folder = (os.environ.get(name) for name in ("KY_BUILD_DIR", "KY_CMAKE", "KY_PYTHON_INSTALL_DIR"))
    if not (build and cmake and folder):
        pytest.skip("KY_BUILD_DIR, KY_CMAKE and KY_PYTHON_INSTALL_DIR are set by the ctest run")
    subprocess.run([cmake, "--install", build, "--prefix", str(tmp_path)], check=True, capture_output=True)
    site = tmp_path / folder
    program = ("import kyextensions as ky, numpy as np; s = ky.ParticleSurface(np.eye(4)); "
               "print(ky.__file__); print(s.library_path)")
    environment = {key: value for key, value in os.environ.items() if key != "KYEXTENSIONS_LIBRARY"}
    environment["PYTHONPATH"] = str(site)
    printed = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=True,
                             env=environment, cwd=tmp_path).stdout.split("\n")
    assert pathlib.Path(printed[0]).parent == site / "kyextensions"
    assert pathlib.Path(printed[1]) == site / "kyextensions" / "libKyExtensions.so"
