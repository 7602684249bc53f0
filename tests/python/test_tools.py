"""The tool's conveniences: mesh_points gives kysurface's output bit for bit;
read_particles, the cameras and the defaults are KyHost's."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import kyextensions as ky

from conftest import VIEWPORT, frame_path


def read_ply(path):
    """The binary PLY that kysurface writes: x y z nx ny nz floats, then uchar-counted uint triangles."""
    data = pathlib.Path(path).read_bytes()
    header_end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:header_end].decode().split("\n")
    vertex_count = int(next(line.split()[2] for line in header if line.startswith("element vertex")))
    face_count = int(next(line.split()[2] for line in header if line.startswith("element face")))
    vertices = np.frombuffer(data, dtype="<f4", count=6 * vertex_count, offset=header_end).reshape(-1, 6)
    faces = np.frombuffer(data, dtype=np.dtype([("n", "u1"), ("i", "<u4", 3)]), count=face_count,
                          offset=header_end + 24 * vertex_count)
    assert np.all(faces["n"] == 3)
    return vertices[:, :3], vertices[:, 3:], faces["i"]


def kysurface(*arguments):
    program = os.environ.get("KYSURFACE")
    if not program:
        pytest.skip("KYSURFACE is not set (the ctest run sets it)")
    subprocess.run([program, *arguments], check=True, capture_output=True, text=True)


CASES = {
    "vtk, defaults from the data": ("hilbert2_7954_particles.vtk", [], {}),
    "bgeo, defaults from the data": ("dam_break_frame_9_6859_particles.bgeo", [], {}),
    "vtu, explicit options": (
        "fluid_250_particles.vtu",
        ["--cell-size", "3", "--particle-radius", "0.05", "--levels", "3", "--winding", "cw",
         "--depth-bias", "0.3", "--smoothing-passes", "1", "--depth-blur-passes", "1"],
        dict(cell_size=3, particle_radius=0.05, levels=3, winding="cw", depth_bias=0.3, smoothing_passes=1,
             depth_blur_passes=1),
    ),
}


@pytest.mark.parametrize("name, options, keywords", CASES.values(), ids=CASES.keys())
def test_mesh_points_equals_kysurface_bit_for_bit(tmp_path, name, options, keywords):
    particles = ky.read_particles(frame_path(name))
    camera = ky.look_at((2.5, 1.5, 3.0), (0.4, 0.3, 0.2), fov=40, near=0.5, far=20, aspect=VIEWPORT[0] / VIEWPORT[1])
    column_major = ",".join(repr(float(value)) for value in camera.T.reshape(-1))
    output = tmp_path / "kysurface.ply"
    kysurface("mesh", str(frame_path(name)), "--view-projection", column_major, "--size",
              f"{VIEWPORT[0]}x{VIEWPORT[1]}", "--output", str(output), *options)
    vertices, normals, triangles = read_ply(output)

    mesh = ky.mesh_points(particles, camera, VIEWPORT, **keywords)
    assert len(mesh) > 0
    assert mesh.vertices.tobytes() == vertices.tobytes()
    assert mesh.normals.tobytes() == normals.tobytes()
    assert mesh.triangles.tobytes() == triangles.astype(np.uint32).tobytes()
    header = output.read_bytes().split(b"end_header\n")[0].decode().split("\n")
    comment = next((line[len("comment "):] for line in header if line.startswith("comment camera")), "")
    mesh.write(tmp_path / "python.ply", comment)
    assert (tmp_path / "python.ply").read_bytes() == output.read_bytes()


def test_mesh_points_with_one_choice_for_a_sequence_is_what_kysurface_does(hilbert, camera):
    parameters = ky.suggest_parameters(hilbert, camera, VIEWPORT)
    assert parameters.radius_source == "measured" and parameters.cell_source == "measured"
    assert parameters.depth_blur_passes == 0 and parameters.depth_bias == -0.15
    assert "--particle-radius" in str(parameters)
    fixed = ky.mesh_points(hilbert, camera, VIEWPORT, parameters=parameters)
    explicit = ky.mesh_points(hilbert, camera, VIEWPORT, particle_radius=parameters.particle_radius,
                              cell_size=parameters.cell_size)
    assert fixed.vertices.tobytes() == explicit.vertices.tobytes()
    with pytest.raises(TypeError, match="parameters"):
        ky.mesh_points(hilbert, camera, VIEWPORT, parameters=parameters, cell_size=3)


def test_mesh_points_can_borrow_a_surface_which_keeps_its_settings(hilbert, camera, surface):
    alone = ky.mesh_points(hilbert, camera, VIEWPORT)
    raw = surface.build(hilbert)
    settings = (surface.cell_size, surface.particle_radius, surface.winding, surface.view_projection.tobytes())
    borrowed = ky.mesh_points(hilbert, camera, VIEWPORT, surface=surface)
    assert borrowed.vertices.tobytes() == alone.vertices.tobytes()
    assert borrowed.triangles.tobytes() == alone.triangles.tobytes()
    assert (surface.cell_size, surface.particle_radius, surface.winding,
            surface.view_projection.tobytes()) == settings
    assert surface.build(hilbert).vertices.tobytes() == raw.vertices.tobytes()
    surface.close()
    with pytest.raises(ValueError, match="closed"):
        ky.mesh_points(hilbert, camera, VIEWPORT, surface=surface)


def test_an_array_and_its_particles_mesh_alike_and_nan_rows_are_dropped(hilbert, camera):
    from_particles = ky.mesh_points(hilbert, camera, VIEWPORT)
    spoiled = np.insert(hilbert.positions.astype(np.float64), [10, 20], np.nan, axis=0)
    from_array = ky.mesh_points(spoiled, camera, VIEWPORT)
    assert from_array.vertices.tobytes() == from_particles.vertices.tobytes()
    assert np.array_equal(ky.frame(spoiled, VIEWPORT), ky.frame(hilbert, VIEWPORT))


def test_cameras_are_the_tools(hilbert):
    projection = ky.perspective(45, 2.0, 0.1, 100)
    view_at_origin = ky.look_at((0, 0, 0), (0, 0, -1), aspect=2.0)
    assert np.array_equal(projection, view_at_origin)
    assert projection[3, 2] == -1 and projection[0, 0] * 2 == pytest.approx(projection[1, 1])
    moved = ky.look_at((0, 0, 5), (0, 0, 0), aspect=2.0)
    clip = moved.astype(np.float64) @ np.array([0, 0, 0, 1.0])
    assert clip[:2] == pytest.approx([0, 0]) and clip[3] == pytest.approx(5)
    framed = ky.frame(hilbert, VIEWPORT)
    ndc = framed.astype(np.float64) @ np.c_[hilbert.positions, np.ones(len(hilbert))].T
    assert np.all(np.abs(ndc[:2] / ndc[3]) < 1)
    for bad in (dict(eye=(0, 0, 0), target=(0, 0, 0)), dict(eye=(0, 0, 1), target=(0, 0, 0), up=(0, 0, 1)),
                dict(eye=(0, 0, 1), target=(0, 0, 0), fov=180), dict(eye=(0, 0, 1), target=(0, 0, 0), near=2, far=1)):
        with pytest.raises(ValueError):
            ky.look_at(**bad)


def test_read_particles_reads_every_format_of_the_shared_data():
    for name, count in (("hilbert2_7954_particles.vtk", 7954), ("fluid_250_particles.vtu", 250),
                        ("dam_break_frame_9_6859_particles.bgeo", 6859)):
        particles = ky.read_particles(frame_path(name))
        assert len(particles) == count and particles.positions.shape == (count, 3)
        assert particles.positions.dtype == np.float32 and particles.format


def test_read_particles_from_numpy_and_text_files(tmp_path):
    points = np.random.default_rng(1).random((50, 3))
    np.save(tmp_path / "points.npy", points)
    assert np.array_equal(ky.read_particles(tmp_path / "points.npy").positions, points.astype(np.float32))
    np.savetxt(tmp_path / "points.xyz", points[:5])
    assert ky.read_particles(str(tmp_path / "points.xyz")).positions.shape == (5, 3)
    np.savetxt(tmp_path / "wide.csv", np.c_[np.arange(5), points[:5]], delimiter=",")
    picked = ky.read_particles(tmp_path / "wide.csv", columns=(2, 3, 4)).positions
    assert np.array_equal(picked, points[:5].astype(np.float32))


UNREADABLE = {
    "missing file": ("missing.vtk", None, FileNotFoundError, "missing.vtk"),
    "unknown extension": ("points.txt", "1 2 3\n", ky.ParticleFileError, "points.txt"),
    "broken VTK": ("broken.vtk", "# vtk DataFile Version 3.0\nbroken\nASCII\nDATASET POLYDATA\nPOINTS 5 float\n1 2\n",
                   ky.ParticleFileError, "broken.vtk"),
    "truncated npy": ("short.npy", "\x93NUMPY", ky.ParticleFileError, "short.npy"),
}


@pytest.mark.parametrize("name, content, error, message", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_unreadable_files_raise_the_readers_message(tmp_path, name, content, error, message):
    if content is not None:
        (tmp_path / name).write_text(content)
    with pytest.raises(error, match=message):
        ky.read_particles(tmp_path / name)


def test_mesh_write_picks_the_format_by_extension(tmp_path, hilbert, camera):
    mesh = ky.mesh_points(hilbert, camera, VIEWPORT)
    mesh.write(tmp_path / "mesh.obj")
    text = (tmp_path / "mesh.obj").read_text()
    assert text.count("\nv ") + text.startswith("v ") == len(mesh.vertices)
    with pytest.raises(ValueError, match=r"\.obj or \.ply"):
        mesh.write(tmp_path / "mesh.stl")
    with pytest.raises(OSError, match="no-such-folder"):
        mesh.write(tmp_path / "no-such-folder" / "mesh.ply")


BAD_OPTIONS = {
    "zero cell size": dict(cell_size=0),
    "negative radius": dict(particle_radius=-1),
    "depth bias 11": dict(depth_bias=11),
    "levels 11": dict(levels=11),
    "winding sideways": dict(winding="sideways"),
    "fractional viewport": dict(viewport=(640.5, 480)),
}


@pytest.mark.parametrize("options", BAD_OPTIONS.values(), ids=BAD_OPTIONS.keys())
def test_mesh_points_checks_options_as_kysurface_does(hilbert, camera, options):
    arguments = dict(viewport=VIEWPORT)
    arguments.update(options)
    with pytest.raises(ValueError):
        ky.mesh_points(hilbert, camera, **arguments)
