"""Type hints for the compiled part of kyextensions."""

import os
from typing import Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

_Points = Union[npt.NDArray[np.float32], npt.NDArray[np.float64], "Particles"]
_Matrix = npt.ArrayLike
_Viewport = Tuple[float, float]
_PathLike = Union[str, os.PathLike]

class LibraryError(OSError):
    """The KyExtensions library could not be found or loaded; the message names where it looked."""

class ParticleFileError(ValueError):
    """A particle file could not be read; the message names the file and the place."""

class Mesh:
    """A triangle mesh with one normal per vertex, in world units.

    Each array property is a writable numpy view of memory the Mesh owns; a
    view keeps the Mesh alive, and later builds never change it."""

    @property
    def vertices(self) -> npt.NDArray[np.float32]:
        """(V, 3) world-space positions."""
    @property
    def normals(self) -> npt.NDArray[np.float32]:
        """(V, 3) unit normals, one per vertex."""
    @property
    def triangles(self) -> npt.NDArray[np.uint32]:
        """(T, 3) vertex indices."""
    @property
    def build_seconds(self) -> float:
        """Seconds the library's build took."""
    @property
    def build_interval(self) -> Tuple[float, float]:
        """(start, end) of the build on the clock of time.monotonic()."""
    def __len__(self) -> int:
        """The number of triangles."""
    def write(self, path: _PathLike, comment: str = "") -> None:
        """Writes OBJ or binary PLY, chosen by the extension, as kysurface writes it."""

class ParticleSurface:
    """A particle-fluid surface built in screen space by the KyExtensions library.

    The camera is view_projection, a (4, 4) world-to-clip matrix in the
    mathematical layout (clip = M @ [x, y, z, 1]), or column_major, 16 numbers
    in the library's order (element c*4 + r is row r, column c). build()
    returns the library's mesh as it is and releases the GIL."""

    def __init__(
        self,
        view_projection: Optional[_Matrix] = None,
        viewport: _Viewport = (1280, 720),
        *,
        column_major: Optional[Sequence[float]] = None,
        cell_size: float = 5.0,
        particle_radius: float = 0.05,
        depth_blur_passes: int = 2,
        smoothing_passes: int = 2,
        levels: int = 1,
        winding: str = "ccw",
        library: Optional[_PathLike] = None,
    ) -> None: ...
    def build(self, points: npt.ArrayLike) -> Mesh:
        """Builds the mesh of an (N, 3) float32 or float64 array of positions."""
    def close(self) -> None:
        """Releases the library object; later calls raise ValueError."""
    def __enter__(self) -> "ParticleSurface": ...
    def __exit__(self, *exc_info: object) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def library_path(self) -> str: ...
    view_projection: npt.NDArray[np.float32]
    """(4, 4) world-to-clip matrix, row r and column c at [r, c]."""
    column_major: npt.NDArray[np.float32]
    """The same matrix as 16 numbers in the library's column-major order."""
    viewport: _Viewport
    cell_size: float
    particle_radius: float
    depth_blur_passes: int
    smoothing_passes: int
    levels: int
    winding: str

class Particles:
    """The particles of one file, from read_particles()."""

    @property
    def positions(self) -> npt.NDArray[np.float32]:
        """(N, 3) positions (a view that keeps this object alive)."""
    @property
    def radius(self) -> Optional[float]:
        """The particles' radius the file states, or None."""
    @property
    def format(self) -> str: ...
    @property
    def attributes(self) -> list[Tuple[str, int, str]]: ...
    @property
    def non_finite_skipped(self) -> int: ...
    def __array__(self, dtype: Optional[npt.DTypeLike] = None) -> npt.NDArray[np.float32]: ...
    def __len__(self) -> int: ...

class SuggestedParameters:
    """The values kysurface would use for a frame and a camera."""

    @property
    def particle_radius(self) -> float: ...
    @property
    def cell_size(self) -> float: ...
    @property
    def depth_blur_passes(self) -> int: ...
    @property
    def depth_bias(self) -> float: ...
    @property
    def spacing(self) -> Optional[float]: ...
    @property
    def screen_radius(self) -> Optional[float]: ...
    @property
    def radius_source(self) -> str: ...
    @property
    def cell_source(self) -> str: ...

def read_particles(
    path: _PathLike, *, raw_stride: int = 12, columns: Optional[Tuple[int, int, int]] = None
) -> Particles:
    """Reads any particle file kysurface reads; FileNotFoundError or ParticleFileError on failure."""

def look_at(
    eye: Sequence[float],
    target: Sequence[float],
    up: Sequence[float] = (0, 1, 0),
    *,
    fov: float = 45.0,
    near: float = 0.1,
    far: float = 100.0,
    aspect: float = 1280 / 720,
) -> npt.NDArray[np.float32]:
    """World-to-clip matrix of a perspective camera, (4, 4), mathematical layout."""

def perspective(fov: float, aspect: float, near: float = 0.1, far: float = 100.0) -> npt.NDArray[np.float32]:
    """The projection alone, (4, 4), mathematical layout."""

def frame(points: _Points, viewport: _Viewport = (1280, 720), *, fov: float = 45.0) -> npt.NDArray[np.float32]:
    """kysurface's automatic camera for these particles."""

def suggest_parameters(
    points: _Points,
    view_projection: Optional[_Matrix] = None,
    viewport: _Viewport = (1280, 720),
    *,
    column_major: Optional[Sequence[float]] = None,
    particle_radius: Optional[float] = None,
    cell_size: Optional[float] = None,
    depth_blur_passes: Optional[int] = None,
    depth_bias: Optional[float] = None,
    stated_radius: Optional[float] = None,
) -> SuggestedParameters:
    """The values kysurface chooses from the data; explicit values win."""

def mesh_points(
    points: _Points,
    view_projection: Optional[_Matrix] = None,
    viewport: _Viewport = (1280, 720),
    *,
    column_major: Optional[Sequence[float]] = None,
    parameters: Optional[SuggestedParameters] = None,
    cell_size: Optional[float] = None,
    particle_radius: Optional[float] = None,
    depth_blur_passes: Optional[int] = None,
    smoothing_passes: Optional[int] = None,
    levels: Optional[int] = None,
    depth_bias: Optional[float] = None,
    winding: str = "ccw",
    stated_radius: Optional[float] = None,
    library: Optional[_PathLike] = None,
    surface: Optional[ParticleSurface] = None,
) -> Mesh:
    """Exactly what `kysurface mesh` writes for these particles and options."""
