"""Shared fixtures: real frames from the shared particle data, a fixed camera,
and comparisons of meshes to the bit."""

import os
import pathlib

import numpy as np
import pytest

import kyextensions as ky

DATA_DIR = pathlib.Path(
    os.environ.get("KY_PARTICLE_DATA_DIR", pathlib.Path(__file__).resolve().parents[3] / "shared" / "data" / "particles")
)
VIEWPORT = (640, 480)


def frame_path(name):
    path = DATA_DIR / name
    if not path.exists():
        pytest.skip(f"shared particle data not found: {path}")
    return path


@pytest.fixture(scope="session")
def hilbert():
    """A real frame of 7,954 particles (VTK, binary)."""
    return ky.read_particles(frame_path("hilbert2_7954_particles.vtk"))


@pytest.fixture(scope="session")
def camera(hilbert):
    """A fixed camera: the automatic framing of the hilbert frame, frozen as numbers."""
    return ky.frame(hilbert, VIEWPORT)


@pytest.fixture
def surface(camera):
    with ky.ParticleSurface(camera, VIEWPORT, particle_radius=0.04, cell_size=4) as surface:
        yield surface


def mesh_bytes(mesh):
    return (mesh.vertices.tobytes(), mesh.normals.tobytes(), mesh.triangles.tobytes())


def assert_same_mesh(actual, expected):
    assert actual.vertices.shape == expected.vertices.shape
    assert actual.triangles.shape == expected.triangles.shape
    assert mesh_bytes(actual) == mesh_bytes(expected)
