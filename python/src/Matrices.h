#pragma once

// The camera matrix between numpy and the library. numpy users write a 4 x 4
// matrix in the ordinary mathematical layout, m[row, column]; the library
// takes 16 floats column-major (element c*4 + r is row r, column c). A (4, 4)
// array is converted; 16 flat numbers are taken as column-major only when the
// caller names them so (column_major=...), never guessed.

#include "host/Camera.h"

#include <pybind11/numpy.h>

namespace kypython
{

namespace py = pybind11;

// From a (4, 4) array-like, row r and column c at [r, c].
kyhost::Matrix matrixFromRows(py::handle matrix, const char* name = "view_projection");

// From 16 numbers already in column-major order.
kyhost::Matrix matrixFromColumnMajor(py::handle values, const char* name = "column_major");

// Exactly one of the two forms; TypeError when neither or both are given.
kyhost::Matrix chooseMatrix(py::handle rows, py::handle columnMajor);

// A new (4, 4) float32 array in the mathematical layout.
py::array_t<float> rowsOf(const kyhost::Matrix& matrix);

// A new flat (16,) float32 array, column-major.
py::array_t<float> columnMajorOf(const kyhost::Matrix& matrix);

} // namespace kypython
