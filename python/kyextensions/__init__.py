"""Screen-space particle-fluid surfaces: numpy in, numpy out, the same bits as
the KyExtensions library and the kysurface tool.

    import kyextensions as ky
    particles = ky.read_particles("frame_0042.vtk")
    camera = ky.frame(particles, viewport=(1280, 720))
    mesh = ky.mesh_points(particles, camera, viewport=(1280, 720))
    mesh.write("frame_0042.ply")

ParticleSurface drives the library directly (build() gives its mesh as it
is); mesh_points() gives what `kysurface mesh` writes. Matrices are (4, 4)
numpy arrays in the ordinary mathematical layout (row r, column c at [r, c]);
16 numbers in the library's column-major order are accepted only as
column_major=. build() and mesh_points() release the GIL.
"""

from ._core import (
    LibraryError,
    Mesh,
    ParticleFileError,
    Particles,
    ParticleSurface,
    SuggestedParameters,
    frame,
    look_at,
    mesh_points,
    perspective,
    read_particles,
    suggest_parameters,
)

__all__ = [
    "LibraryError",
    "Mesh",
    "ParticleFileError",
    "ParticleSurface",
    "Particles",
    "SuggestedParameters",
    "frame",
    "look_at",
    "mesh_points",
    "perspective",
    "read_particles",
    "suggest_parameters",
]
__version__ = "1.0.0"
