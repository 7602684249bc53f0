// Inverse of the view-projection matrix by adjugate and determinant, once per
// camera change. Inversion commutes with transposition, so the routine works
// on the 16 values whether they are read as rows or as columns, and returns
// the inverse in the layout it was given. A singular matrix is not reported:
// its unscaled adjugate stands in for the inverse.

#include "extension/ParticleSurfaceBuilder.h"

namespace
{
// Determinant of the 3x3 minor of m that remains without row skipRow and
// column skipColumn (element m[c*4 + r] is row r, column c), in double.
double minorDeterminant(const float m[16], int skipRow, int skipColumn)
{
    double e[3][3];
    int row = 0;
    for (int r = 0; r < 4; ++r)
    {
        if (r == skipRow)
            continue;
        int column = 0;
        for (int c = 0; c < 4; ++c)
        {
            if (c == skipColumn)
                continue;
            e[row][column] = m[c * 4 + r];
            ++column;
        }
        ++row;
    }
    return e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
           e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
}
} // namespace

namespace ky
{
void invertMatrix(const float source[16], float destination[16])
{
    // Adjugate entry (r, c) is the cofactor of source entry (c, r).
    for (int r = 0; r < 4; ++r)
    {
        for (int c = 0; c < 4; ++c)
        {
            const double sign = ((r + c) & 1) != 0 ? -1.0 : 1.0;
            destination[c * 4 + r] = static_cast<float>(sign * minorDeterminant(source, c, r));
        }
    }

    // First row of the source against the first column of the adjugate.
    float determinant = static_cast<float>(double(source[0]) * destination[0] + double(source[4]) * destination[1] +
                                           double(source[8]) * destination[2] + double(source[12]) * destination[3]);
    if (determinant == 0.0f)
        determinant = 1.0f;
    const float inverseDeterminant = 1.0f / determinant;
    for (int k = 0; k < 16; ++k)
        destination[k] *= inverseDeterminant;
}
} // namespace ky
