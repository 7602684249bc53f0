"""Meshes a sequence of particle frames into PLY files, the way
`kysurface mesh 'frame_{:04}.vtk' --frames A-B` does: one camera and one
choice of radius and cell size for the whole sequence, taken from its first
frame, so the surface doesn't flicker, and one library object whose buffers
every frame reuses. Every output is read back with meshio,
so any meshio-based pipeline (ParaView, PyVista, trimesh...) can take it.

    python3 examples/python/mesh_sequence.py OUTPUT_DIR FRAME [FRAME ...]

e.g. with the shared frames of one simulation:

    python3 examples/python/mesh_sequence.py meshes \
        ../shared/data/particles/double_dam_break_frame_*_4732_particles.vtk
"""

import pathlib
import re
import sys
import time

import meshio

import kyextensions as ky

VIEWPORT = (1280, 720)


def frame_order(path):
    """frame_9 before frame_23: numbers in the name compare as numbers."""
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", str(path))]


def main(output_dir, frames):
    output_dir = pathlib.Path(output_dir)
    output_dir.mkdir(parents=True, exist_ok=True)
    first = ky.read_particles(frames[0])
    camera = ky.frame(first, VIEWPORT)
    parameters = ky.suggest_parameters(first, camera, VIEWPORT)
    print(f"camera framed on {frames[0]}; {parameters}")
    surface = ky.ParticleSurface(camera, VIEWPORT)
    for frame in frames:
        start = time.perf_counter()
        particles = ky.read_particles(frame)
        mesh = ky.mesh_points(particles, camera, VIEWPORT, parameters=parameters, surface=surface)
        output = output_dir / (pathlib.Path(frame).stem + ".ply")
        mesh.write(output)
        elapsed = time.perf_counter() - start
        check = meshio.read(output)
        triangles = check.cells_dict["triangle"]
        assert check.points.shape == mesh.vertices.shape and (triangles == mesh.triangles).all()
        print(f"{frame}: {len(particles)} particles -> {len(mesh.vertices)} vertices, {len(mesh)} triangles, "
              f"build {mesh.build_seconds * 1e3:.1f} ms, all {elapsed * 1e3:.0f} ms -> {output} "
              f"(meshio: {len(check.points)} points, {len(triangles)} triangles, "
              f"point data {sorted(check.point_data)})")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sorted(sys.argv[2:], key=frame_order))
