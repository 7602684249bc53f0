#pragma once

// Triangulation tables of the extraction stages: rows of cell-local vertex
// ids, three per triangle, each row ended by the first negative id. Every
// table is written once, for triangles that run counter-clockwise in viewport
// space (positive signed area with y drawn upwards); the clockwise variant is
// derived by reversing every triangle, (a, b, c) becoming (c, b, a), in the
// same order. Index a table by windingOrder: [1] counter-clockwise, [0] not.

#include <cstdint>

namespace ky
{
template <int Rows, int Width>
struct TriangleTable
{
    std::int32_t rows[Rows][Width];
};

template <int Rows, int Width>
constexpr TriangleTable<Rows, Width> reversedTriangles(const TriangleTable<Rows, Width>& table)
{
    TriangleTable<Rows, Width> reversed{};
    for (int row = 0; row < Rows; ++row)
    {
        for (int k = 0; k < Width; ++k)
            reversed.rows[row][k] = table.rows[row][k];
        for (int k = 0; k + 2 < Width && table.rows[row][k] >= 0; k += 3)
        {
            reversed.rows[row][k] = table.rows[row][k + 2];
            reversed.rows[row][k + 2] = table.rows[row][k];
        }
    }
    return reversed;
}

// Marching squares. Cell corners 0 to 3 are nodes (i, j), (i+1, j),
// (i+1, j+1), (i, j+1); edge k joins corner k to corner (k+1) mod 4. A cell's
// case has bit k set when corner k is inside. Ids 0 to 3 are the corners, 4
// to 7 the points on edges 0 to 3.

// Crossed edges per case, bit k for edge k.
constexpr std::uint8_t crossedEdges[16] = {0, 9, 3, 10, 6, 15, 5, 12, 12, 5, 15, 6, 10, 3, 9, 0};

// Up to three triangles per case. Saddles (5, 10) give each inside corner its
// own triangle and leave the middle open. Row 16 cuts a full cell along the
// other diagonal; cells where i + j is odd use it, so diagonals alternate.
constexpr TriangleTable<17, 10> caseTrianglesCounterClockwise = {{
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 7, -1, -1, -1, -1, -1, -1, -1},
    {4, 1, 5, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 5, 5, 7, 0, -1, -1, -1, -1},
    {2, 6, 5, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 7, 2, 6, 5, -1, -1, -1, -1},
    {1, 6, 4, 1, 2, 6, -1, -1, -1, -1},
    {0, 1, 7, 1, 6, 7, 1, 2, 6, -1},
    {3, 7, 6, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 6, 0, 6, 3, -1, -1, -1, -1},
    {1, 5, 4, 3, 7, 6, -1, -1, -1, -1},
    {0, 1, 5, 0, 5, 6, 0, 6, 3, -1},
    {2, 7, 5, 2, 3, 7, -1, -1, -1, -1},
    {0, 4, 3, 3, 4, 5, 2, 3, 5, -1},
    {1, 2, 4, 2, 7, 4, 2, 3, 7, -1},
    {0, 1, 3, 1, 2, 3, -1, -1, -1, -1},
    {0, 1, 2, 2, 3, 0, -1, -1, -1, -1},
}};

constexpr TriangleTable<17, 10> caseTriangles[2] = {reversedTriangles(caseTrianglesCounterClockwise),
                                                    caseTrianglesCounterClockwise};

// A drawn full cell of the multi-level extraction. Row m is for side mask m:
// bit k set when side k carries its midpoint, because the neighbour across it
// is split into finer cells whose vertices must be met. Ids 0 to 3 are the
// corners, 4 to 7 the midpoints of sides 0 to 3. Row 16 is row 0 cut along
// the other diagonal, for cells where I + J is odd.
constexpr TriangleTable<17, 19> quadTrianglesCounterClockwise = {{
    {0, 1, 3, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 3, 4, 2, 3, 4, 1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 5, 0, 5, 3, 5, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 3, 4, 5, 3, 4, 1, 5, 5, 2, 3, -1, -1, -1, -1, -1, -1, -1},
    {0, 6, 3, 0, 1, 6, 1, 2, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 3, 4, 6, 3, 4, 2, 6, 4, 1, 2, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 5, 0, 5, 6, 5, 2, 6, 0, 6, 3, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 3, 4, 6, 3, 4, 1, 5, 4, 5, 6, 5, 2, 6, -1, -1, -1, -1},
    {0, 1, 7, 1, 2, 7, 2, 3, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 7, 4, 2, 7, 4, 1, 2, 7, 2, 3, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 7, 1, 5, 7, 5, 2, 7, 7, 2, 3, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 7, 4, 5, 7, 4, 1, 5, 5, 2, 7, 7, 2, 3, -1, -1, -1, -1},
    {0, 1, 7, 1, 6, 7, 1, 2, 6, 7, 6, 3, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 7, 4, 6, 7, 7, 6, 3, 4, 1, 2, 4, 2, 6, -1, -1, -1, -1},
    {0, 1, 5, 0, 5, 7, 7, 5, 6, 5, 2, 6, 7, 6, 3, -1, -1, -1, -1},
    {0, 4, 7, 4, 6, 7, 7, 6, 3, 4, 1, 5, 4, 5, 6, 5, 2, 6, -1},
    {0, 1, 2, 0, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
}};

constexpr TriangleTable<17, 19> quadTriangles[2] = {reversedTriangles(quadTrianglesCounterClockwise),
                                                    quadTrianglesCounterClockwise};
} // namespace ky
