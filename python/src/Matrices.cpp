// Matrix conversions. Values arrive in any numeric dtype (float32 entries
// round-trip exactly through float64) and are rounded once to float32.

#include "Matrices.h"

#include <string>

namespace kypython
{
namespace
{
// Converts any array-like with numpy.asarray to float64, so every numeric dtype is accepted and
// rounded only once, later, to float32. Any Python error raised there becomes a TypeError naming
// the argument and the expected form.
py::array_t<double> asDoubles(py::handle values, const char* name, const char* expected)
{
    try
    {
        return py::array_t<double>(py::module_::import("numpy").attr("asarray")(values, "float64"));
    }
    catch (const py::error_already_set&)
    {
        throw py::type_error(std::string(name) + " must be " + expected + " numbers");
    }
}
} // namespace

kyhost::Matrix matrixFromRows(py::handle matrix, const char* name)
{
    const py::array_t<double> values = asDoubles(matrix, name, "a (4, 4) array of");
    // The shape is checked after conversion, so 16 flat numbers land here, and the message points
    // the caller to column_major=.
    if (values.ndim() != 2 || values.shape(0) != 4 || values.shape(1) != 4)
        throw py::value_error(std::string(name) +
                              " must be a (4, 4) matrix with row r and column c at [r, c]; for 16 numbers in the "
                              "library's column-major order pass column_major=");
    const auto m = values.unchecked<2>();
    kyhost::Matrix result;
    // Row r, column c goes to index c*4 + r; for example m[1, 2] lands at 9.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            result[column * 4 + row] = static_cast<float>(m(row, column));
    return result;
}

kyhost::Matrix matrixFromColumnMajor(py::handle values, const char* name)
{
    const py::array_t<double> flat = asDoubles(values, name, "16");
    // A (4, 4) array is refused here rather than flattened, and the message points to
    // view_projection=.
    if (flat.ndim() != 1 || flat.shape(0) != 16)
        throw py::value_error(std::string(name) + " must be 16 numbers, column-major (element c*4 + r is row r, "
                                                  "column c); for a (4, 4) matrix pass view_projection=");
    const auto m = flat.unchecked<1>();
    kyhost::Matrix result;
    for (int k = 0; k < 16; ++k)
        result[k] = static_cast<float>(m(k));
    return result;
}

kyhost::Matrix chooseMatrix(py::handle rows, py::handle columnMajor)
{
    // Giving both forms is refused before either is converted. Giving neither falls through to the
    // camera-needed error below.
    if (!rows.is_none() && !columnMajor.is_none())
        throw py::type_error("give either view_projection (a (4, 4) matrix) or column_major (16 numbers), not both");
    if (!columnMajor.is_none())
        return matrixFromColumnMajor(columnMajor);
    if (rows.is_none())
        throw py::type_error("a camera is needed: view_projection (a (4, 4) matrix) or column_major (16 numbers)");
    return matrixFromRows(rows);
}

py::array_t<float> rowsOf(const kyhost::Matrix& matrix)
{
    // The inverse of the index mapping in matrixFromRows, so this returns that function's input
    // rounded to float32.
    py::array_t<float> result({4, 4});
    auto m = result.mutable_unchecked<2>();
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            m(row, column) = matrix[column * 4 + row];
    return result;
}

py::array_t<float> columnMajorOf(const kyhost::Matrix& matrix)
{
    py::array_t<float> result(16);
    auto m = result.mutable_unchecked<1>();
    // Storage order is kept as it is: element k of the array is element k of the matrix.
    for (int k = 0; k < 16; ++k)
        m(k) = matrix[k];
    return result;
}

} // namespace kypython
