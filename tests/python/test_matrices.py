"""The camera convention: a (4, 4) array in the mathematical layout, or 16
numbers explicitly named column-major; nothing in between is guessed."""

import numpy as np
import pytest

import kyextensions as ky

from conftest import VIEWPORT, assert_same_mesh


def test_a_matrix_and_its_column_major_numbers_give_the_same_mesh(camera, hilbert):
    with ky.ParticleSurface(camera, VIEWPORT) as by_rows, ky.ParticleSurface(
        column_major=camera.T.reshape(-1), viewport=VIEWPORT
    ) as by_columns:
        assert np.array_equal(by_rows.column_major, camera.T.reshape(-1))
        assert np.array_equal(by_columns.view_projection, camera)
        assert_same_mesh(by_rows.build(hilbert.positions), by_columns.build(hilbert.positions))


def test_the_matrix_maps_points_as_columns(camera, hilbert):
    """clip = M @ [x, y, z, 1]: the mesh lies where the matrix projects the particles."""
    with ky.ParticleSurface(camera, VIEWPORT, particle_radius=0.04) as surface:
        mesh = surface.build(hilbert.positions)
    clip = camera.astype(np.float64) @ np.c_[mesh.vertices, np.ones(len(mesh.vertices))].T
    ndc = clip[:2] / clip[3]
    assert np.all(np.abs(ndc) <= 1.1)


def test_a_transposed_matrix_is_another_camera(camera, hilbert):
    with ky.ParticleSurface(camera, VIEWPORT) as surface:
        right = surface.build(hilbert.positions)
        surface.view_projection = camera.T
        wrong = surface.build(hilbert.positions)
    assert right.vertices.shape != wrong.vertices.shape or not np.array_equal(right.vertices, wrong.vertices)


def test_settings_read_back_as_given(camera):
    with ky.ParticleSurface(camera.astype(np.float64), (800, 600.5), cell_size=3.5, particle_radius=0.02,
                            depth_blur_passes=0, smoothing_passes=4, levels=3, winding="cw") as surface:
        assert np.array_equal(surface.view_projection, camera)
        assert surface.view_projection.dtype == np.float32
        assert surface.viewport == (800.0, 600.5)
        assert (surface.cell_size, surface.depth_blur_passes, surface.smoothing_passes) == (3.5, 0, 4)
        assert (surface.levels, surface.winding) == (3, "cw")
        assert surface.particle_radius == np.float32(0.02)
        surface.viewport = (320, 240)
        surface.winding = "ccw"
        assert (surface.viewport, surface.winding) == ((320.0, 240.0), "ccw")
        assert "cell_size=3.5" in repr(surface)


BAD_CAMERAS = {
    "flat 16 as a matrix": (dict(view_projection=np.arange(16.0)), ValueError, "column_major="),
    "3 x 3 matrix": (dict(view_projection=np.eye(3)), ValueError, r"\(4, 4\)"),
    "15 column-major numbers": (dict(column_major=np.arange(15.0)), ValueError, "16 numbers"),
    "(4, 4) as column-major": (dict(column_major=np.eye(4)), ValueError, "view_projection="),
    "both forms": (dict(view_projection=np.eye(4), column_major=np.arange(16.0)), TypeError, "not both"),
    "no camera": (dict(), TypeError, "camera is needed"),
    "text matrix": (dict(view_projection=[["a"] * 4] * 4), TypeError, "numbers"),
    "viewport of one number": (dict(view_projection=np.eye(4), viewport=(640,)), ValueError, "viewport"),
    "winding up": (dict(view_projection=np.eye(4), winding="up"), ValueError, "winding"),
    "negative passes": (dict(view_projection=np.eye(4), smoothing_passes=-1), ValueError, "smoothing_passes"),
    "levels above 2^32": (dict(view_projection=np.eye(4), levels=2**32), ValueError, "levels"),
}


@pytest.mark.parametrize("arguments, error, message", BAD_CAMERAS.values(), ids=BAD_CAMERAS.keys())
def test_bad_settings_raise_one_clear_error(arguments, error, message):
    with pytest.raises(error, match=message):
        ky.ParticleSurface(**arguments)


LIBRARY_BEHAVIOUR = {
    "identity camera, 0 x 0 viewport": dict(view_projection=np.eye(4), viewport=(0, 0)),
    "NaN matrix entry": dict(view_projection=np.full((4, 4), np.nan)),
    "all-zero matrix": dict(view_projection=np.zeros((4, 4))),
    "NaN cell size": dict(cell_size=float("nan")),
    "zero cell size": dict(cell_size=0.0),
    "negative viewport": dict(viewport=(-640, 480)),
    "zero radius": dict(particle_radius=0.0),
}


@pytest.mark.parametrize("settings", LIBRARY_BEHAVIOUR.values(), ids=LIBRARY_BEHAVIOUR.keys())
def test_settings_the_library_documents_as_empty_give_an_empty_mesh(camera, hilbert, settings):
    arguments = dict(view_projection=camera, viewport=(640, 480))
    arguments.update(settings)
    with ky.ParticleSurface(**arguments) as surface:
        mesh = surface.build(hilbert.positions)
    assert mesh.vertices.shape == (0, 3) and mesh.normals.shape == (0, 3) and mesh.triangles.shape == (0, 3)
