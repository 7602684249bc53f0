"""Meshes a particle frame inside Blender, through the scene's own camera, and
adds the fluid surface to the scene as a smooth-shaded object.

    blender -b [scene.blend] --python examples/python/blender_surface.py -- FRAME [OUTPUT.blend [RENDER.png]]

The surface is built in screen space, so it is made for one camera: the
scene's active camera, turned towards the particles and moved until they fill
the picture (camera_fit_coords). Blender's matrices are in the usual
mathematical layout, so projection @ view goes to kyextensions as it is. The
normals kyextensions computes become the mesh's custom normals. kyextensions
must be importable by Blender's Python: `cmake --install build` puts it in
/usr/local/lib/python3.11/dist-packages, which Debian's Blender searches.
"""

import os
import sys

import bpy
import numpy as np
from mathutils import Vector

import kyextensions as ky


def aim_camera(camera, points):
    """Turns the camera towards the particles' centre, then moves it along its
    view until they fill the picture."""
    centre = Vector(points.mean(axis=0).tolist())
    camera.rotation_euler = (centre - camera.location).to_track_quat("-Z", "Y").to_euler()
    bpy.context.view_layer.update()
    location, _ = camera.camera_fit_coords(bpy.context.evaluated_depsgraph_get(), points.ravel().tolist())
    camera.location = location
    bpy.context.view_layer.update()


def main(frame, blend_path=None, render_path=None):
    scene = bpy.context.scene
    camera = scene.camera
    if render_path:
        # A quick CPU render; the surface is built for the render's size.
        scene.render.engine = "CYCLES"
        scene.cycles.samples = 16
        scene.cycles.use_denoising = False
        scene.render.resolution_percentage = 50
    particles = ky.read_particles(frame)
    points = particles.positions
    aim_camera(camera, points)

    width = scene.render.resolution_x * scene.render.resolution_percentage // 100
    height = scene.render.resolution_y * scene.render.resolution_percentage // 100
    depsgraph = bpy.context.evaluated_depsgraph_get()
    projection = camera.calc_matrix_camera(depsgraph, x=width, y=height)
    view_projection = np.array(projection @ camera.matrix_world.inverted())
    mesh = ky.mesh_points(particles, view_projection, (width, height))
    print(f"kyextensions: {len(points)} particles of {frame} -> {len(mesh.vertices)} vertices, "
          f"{len(mesh)} triangles in {mesh.build_seconds * 1e3:.1f} ms, seen by {camera.name} at {width} x {height}")

    surface = bpy.data.meshes.new("FluidSurface")
    surface.vertices.add(len(mesh.vertices))
    surface.vertices.foreach_set("co", mesh.vertices.ravel())
    surface.loops.add(mesh.triangles.size)
    surface.loops.foreach_set("vertex_index", mesh.triangles.ravel().astype(np.int32))
    surface.polygons.add(len(mesh))
    surface.polygons.foreach_set("loop_start", np.arange(0, mesh.triangles.size, 3, dtype=np.int32))
    surface.polygons.foreach_set("loop_total", np.full(len(mesh), 3, dtype=np.int32))
    surface.polygons.foreach_set("use_smooth", np.ones(len(mesh), dtype=bool))
    surface.update(calc_edges=True)
    surface.use_auto_smooth = True
    surface.normals_split_custom_set_from_vertices(mesh.normals.tolist())
    fluid = bpy.data.objects.new("Fluid", surface)
    scene.collection.objects.link(fluid)
    if "Cube" in bpy.data.objects:
        bpy.data.objects["Cube"].hide_render = True
    print(f"added object {fluid.name}: {len(surface.vertices)} vertices, {len(surface.polygons)} faces")

    if blend_path:
        bpy.ops.wm.save_as_mainfile(filepath=blend_path)
        print(f"saved {blend_path}")
    if render_path:
        scene.render.filepath = render_path
        bpy.ops.render.render(write_still=True)
        print(f"rendered {render_path}")


if __name__ == "__main__":
    arguments = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    if not arguments:
        sys.exit(__doc__)
    # Blender takes output paths as absolute or relative to the .blend file.
    main(arguments[0], *(os.path.abspath(path) for path in arguments[1:]))
