"""Every layout numpy can hand over gives the mesh of its packed float32 copy;
every input that isn't an (N, 3) float array is refused with one sentence."""

import numpy as np
import pytest

from conftest import assert_same_mesh


def strided_rows(points):
    padded = np.zeros((2 * len(points), 3), dtype=points.dtype)
    padded[::2] = points
    return padded[::2]


def first_three_of_four(points):
    wide = np.ones((len(points), 4), dtype=points.dtype)
    wide[:, :3] = points
    return wide[:, :3]


def unaligned(points):
    raw = np.zeros(points.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(raw.data, dtype=np.float32, count=points.size, offset=1).reshape(points.shape)
    view[...] = points
    return view


def float64_with_extra_bits(points):
    return points.astype(np.float64) * (1 + 3e-9)


LAYOUTS = {
    "float32 C": lambda p: p.copy(),
    "float64 C": float64_with_extra_bits,
    "float32 Fortran": np.asfortranarray,
    "float64 Fortran": lambda p: np.asfortranarray(float64_with_extra_bits(p)),
    "float32 every other row": strided_rows,
    "float64 every other row": lambda p: strided_rows(float64_with_extra_bits(p)),
    "float32 rows reversed": lambda p: p[::-1],
    "float32 columns reversed": lambda p: p[:, ::-1],
    "float32 first three of (N, 4)": first_three_of_four,
    "float64 first three of (N, 4)": lambda p: first_three_of_four(p.astype(np.float64)),
    "float32 unaligned": unaligned,
    "float32 one particle broadcast": lambda p: np.broadcast_to(p[100], p.shape),
    "float32 empty": lambda p: p[:0],
    "float64 empty": lambda p: p[:0].astype(np.float64),
    "list of lists": lambda p: p[:500].tolist(),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_layout_gives_the_mesh_of_the_packed_float32_copy(surface, hilbert, layout):
    points = layout(hilbert.positions)
    expected = surface.build(np.ascontiguousarray(np.asarray(points), dtype=np.float32))
    assert_same_mesh(surface.build(points), expected)


def test_views_of_a_frame_mesh_it_like_the_frame(surface, hilbert):
    mesh = surface.build(hilbert.positions)
    assert len(mesh) > 1000
    assert_same_mesh(surface.build(first_three_of_four(hilbert.positions)), mesh)
    assert_same_mesh(surface.build(hilbert), mesh)


BAD_INPUTS = {
    "1-D array": (lambda p: p.reshape(-1), ValueError, r"\(N, 3\).*shape \(23862,\)"),
    "two columns": (lambda p: p[:, :2], ValueError, r"\(N, 3\)"),
    "3-D array": (lambda p: p[:, :, None], ValueError, r"\(N, 3\)"),
    "a number": (lambda p: 1.5, ValueError, r"\(N, 3\)"),
    "None": (lambda p: None, ValueError, r"\(N, 3\)"),
    "int64": (lambda p: p.astype(np.int64), TypeError, "float32 or float64.*int64"),
    "float16": (lambda p: p.astype(np.float16), TypeError, "float32 or float64"),
    "complex": (lambda p: p.astype(np.complex64), TypeError, "float32 or float64"),
    "big-endian float32": (lambda p: p.astype(">f4"), TypeError, "native byte order"),
    "object array": (lambda p: p.astype(object), TypeError, "float32 or float64"),
    "strings": (lambda p: np.full((3, 3), "x"), TypeError, "float32 or float64"),
}


@pytest.mark.parametrize("make, error, message", BAD_INPUTS.values(), ids=BAD_INPUTS.keys())
def test_bad_points_raise_one_clear_error(surface, hilbert, make, error, message):
    with pytest.raises(error, match=message):
        surface.build(make(hilbert.positions))


def with_rows(points, value, every):
    spoiled = points.copy()
    spoiled[::every] = value
    return spoiled


def test_rows_with_nan_or_infinity_are_skipped(surface, hilbert):
    points = hilbert.positions
    expected = surface.build(points)
    for value in (np.nan, np.inf, -np.inf):
        spoiled = np.insert(points, np.arange(0, len(points), 50), value, axis=0)
        assert_same_mesh(surface.build(spoiled), expected)
    only_nan = np.full((100, 3), np.nan, dtype=np.float32)
    assert len(surface.build(only_nan)) == 0
    half_nan = points.copy()
    half_nan[::3, 1] = np.nan
    assert_same_mesh(surface.build(half_nan), surface.build(np.delete(points, np.s_[::3], axis=0)))
