"""ParticleSurface and Mesh: outputs owned by the mesh, a closed surface
refused, builds in parallel threads, and memory flat over many builds."""

import gc
import threading
import time

import numpy as np
import pytest

import kyextensions as ky

from conftest import VIEWPORT, assert_same_mesh, frame_path, mesh_bytes


def test_mesh_arrays_have_the_documented_types_and_outlive_the_surface(camera, hilbert):
    with ky.ParticleSurface(camera, VIEWPORT, particle_radius=0.04, cell_size=4) as surface:
        mesh = surface.build(hilbert.positions)
        before = mesh_bytes(mesh)
        vertices = mesh.vertices
        surface.build(hilbert.positions[:100])
    assert mesh.vertices.dtype == np.float32 and mesh.normals.dtype == np.float32
    assert mesh.triangles.dtype == np.uint32
    assert mesh.vertices.shape == mesh.normals.shape and mesh.triangles.shape[1] == 3
    assert mesh.triangles.max() < len(mesh.vertices)
    assert np.allclose(np.linalg.norm(mesh.normals, axis=1), 1, atol=1e-5)
    assert mesh_bytes(mesh) == before
    del mesh
    gc.collect()
    assert vertices.base is not None and vertices.sum() == vertices.sum()  # still readable: the view holds the mesh


def test_a_closed_surface_refuses_every_use(camera, hilbert):
    surface = ky.ParticleSurface(camera, VIEWPORT)
    surface.close()
    surface.close()
    assert surface.closed and "closed" in repr(surface)
    for use in (lambda: surface.build(hilbert.positions), lambda: surface.cell_size,
                lambda: setattr(surface, "levels", 2), lambda: surface.library_path):
        with pytest.raises(ValueError, match="closed"):
            use()


def test_build_releases_the_gil_so_two_surfaces_build_at_once(camera):
    points = ky.read_particles(frame_path("hilbert_46843_particles.bgeo")).positions
    viewport = (1920, 1080)
    matrix = ky.frame(points, viewport)
    surfaces = [ky.ParticleSurface(matrix, viewport, particle_radius=0.02, cell_size=2) for _ in range(2)]
    builds = 8
    serial = [mesh_bytes(surfaces[0].build(points)) for _ in range(2)]

    def run(surface, meshes):
        for _ in range(builds):
            meshes.append(surface.build(points))

    overlaps = []
    for attempt in range(3):
        results = [[], []]
        threads = [threading.Thread(target=run, args=(s, r)) for s, r in zip(surfaces, results)]
        start = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        wall = time.monotonic() - start
        for meshes in results:
            assert all(mesh_bytes(mesh) == serial[0] for mesh in meshes)
        # Builds that held the GIL could never overlap in time; on a busy
        # machine the threads may still take turns, so a tenth is enough.
        busy = sum(m.build_seconds for m in results[0])
        overlap = sum(max(0.0, min(a.build_interval[1], b.build_interval[1]) - max(a.build_interval[0], b.build_interval[0]))
                      for a in results[0] for b in results[1])
        overlaps.append(overlap / busy)
        print(f"two threads: {wall * 1e3:.1f} ms for {2 * builds} builds, overlap {overlap / busy:.0%} of one thread's build time")
        if overlap / busy > 0.1:
            break
    for surface in surfaces:
        surface.close()
    assert max(overlaps) > 0.1


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


MEMORY_CASES = {
    "build": lambda surface, points, camera: surface.build(points),
    "mesh_points": lambda surface, points, camera: ky.mesh_points(points, camera, VIEWPORT),
    "create, build and drop": lambda surface, points, camera: ky.ParticleSurface(camera, VIEWPORT).build(points),
}


@pytest.mark.parametrize("step", MEMORY_CASES.values(), ids=MEMORY_CASES.keys())
def test_memory_stays_flat_over_a_thousand_calls(surface, hilbert, camera, step):
    points = hilbert.positions
    for _ in range(50):
        step(surface, points, camera)
    gc.collect()
    before = resident_bytes()
    for _ in range(1000):
        step(surface, points, camera)
    gc.collect()
    growth = resident_bytes() - before
    assert growth < 8 << 20, f"resident memory grew by {growth / 2**20:.1f} MiB over 1,000 calls"
