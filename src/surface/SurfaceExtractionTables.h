#pragma once

// Marching-squares tables. Cell corners 0 to 3 are nodes (i, j), (i+1, j),
// (i+1, j+1), (i, j+1); edge k joins corner k to corner (k+1) mod 4. A cell's
// case has bit k set when corner k is inside. Cell-local vertex ids: 0 to 3
// the corners, 4 to 7 the points on edges 0 to 3.

#include <cstdint>

namespace ky
{
// Crossed edges per case, bit k for edge k.
constexpr std::uint8_t crossedEdges[16] = {0, 9, 3, 10, 6, 15, 5, 12, 12, 5, 15, 6, 10, 3, 9, 0};

// Triangles per case, up to three, each row ended by the first negative id.
// Row 16 is the full cell cut along the other diagonal, used where i + j is
// odd so the diagonals alternate. Variant 1 (counter-clockwise in viewport
// space, y up) has positive signed area; variant 0 reverses every triangle.
// Saddles (5, 10) give each inside corner its own triangle.
constexpr std::int32_t caseTriangles[2][17][10] = {
    {
        {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
        {7, 4, 0, -1, -1, -1, -1, -1, -1, -1},
        {5, 1, 4, -1, -1, -1, -1, -1, -1, -1},
        {5, 1, 0, 0, 7, 5, -1, -1, -1, -1},
        {5, 6, 2, -1, -1, -1, -1, -1, -1, -1},
        {7, 4, 0, 5, 6, 2, -1, -1, -1, -1},
        {4, 6, 1, 6, 2, 1, -1, -1, -1, -1},
        {7, 1, 0, 7, 6, 1, 6, 2, 1, -1},
        {6, 7, 3, -1, -1, -1, -1, -1, -1, -1},
        {6, 4, 0, 3, 6, 0, -1, -1, -1, -1},
        {4, 5, 1, 6, 7, 3, -1, -1, -1, -1},
        {5, 1, 0, 6, 5, 0, 3, 6, 0, -1},
        {5, 7, 2, 7, 3, 2, -1, -1, -1, -1},
        {3, 4, 0, 5, 4, 3, 5, 3, 2, -1},
        {4, 2, 1, 4, 7, 2, 7, 3, 2, -1},
        {3, 1, 0, 3, 2, 1, -1, -1, -1, -1},
        {2, 1, 0, 0, 3, 2, -1, -1, -1, -1},
    },
    {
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
    },
};
} // namespace ky
