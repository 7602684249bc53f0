// The camera and the screen-space grid. A node stands every cellSize viewport
// units from the origin; the grid gets one node more than the viewport needs
// in each direction (ceil(size / cellSize) + 1), so its last node lies on or
// beyond the viewport's far edge.
//
// The node count is decided by size * inverseCellSize, the single-precision
// reciprocal: 1/5 rounds slightly above 0.2, so a 640-unit viewport with cell
// size 5 gets ceil(128.0000019) + 1 = 130 nodes, not 129. The product is
// formed exactly in double precision before the ceiling.
//
// Values that give no meaningful grid (a cell size that is not finite and
// positive, a viewport size that is not finite or negative, a node count past
// 32 bits) empty the grid instead; builds then give empty outputs.

#include "extension/ParticleSurfaceBuilder.h"

#include <cmath>
#include <cstdint>

namespace
{
constexpr double maxNodeCount = 2147483647.0;

// Nodes along one axis, or -1 when the size gives no usable grid.
double nodesAlong(float size, float inverseCellSize)
{
    if (!std::isfinite(size) || size < 0.0f)
        return -1.0;
    const double nodes = std::ceil(double(size) * double(inverseCellSize)) + 1.0;
    return nodes <= maxNodeCount ? nodes : -1.0;
}
} // namespace

void ParticleSurfaceBuilder::setViewProjection(const float* matrix, float width, float height)
{
    for (int k = 0; k < 16; ++k)
        viewProjection[k] = matrix[k];
    ky::invertMatrix(viewProjection, inverseViewProjection);
    viewportWidth = width;
    viewportHeight = height;
    resizeGrids();
}

void ParticleSurfaceBuilder::setCellSize(float size)
{
    cellSize = size;
    inverseCellSize = 1.0f / size;
    resizeGrids();
}

void ParticleSurfaceBuilder::resizeGrids()
{
    const bool cellUsable = std::isfinite(cellSize) && cellSize > 0.0f && std::isfinite(inverseCellSize);
    const double columns = cellUsable ? nodesAlong(viewportWidth, inverseCellSize) : -1.0;
    const double rows = cellUsable ? nodesAlong(viewportHeight, inverseCellSize) : -1.0;
    const bool usable = columns > 0.0 && rows > 0.0 && columns * rows <= maxNodeCount;

    const std::int32_t previousWidth = gridWidth, previousHeight = gridHeight;
    gridWidth = usable ? static_cast<std::int32_t>(columns) : 0;
    gridHeight = usable ? static_cast<std::int32_t>(rows) : 0;
    gridNodeCount = gridWidth * gridHeight;

    const std::uint32_t nodeCount = static_cast<std::uint32_t>(gridNodeCount);
    const std::uint32_t rowCount = static_cast<std::uint32_t>(gridHeight);
    // The same grid keeps its nodes and what the last build covered, so a
    // host may set its camera every frame without forcing a whole clear.
    bool reshaped = gridWidth != previousWidth || gridHeight != previousHeight;
    bool resized = true;
    if (weightGrid.size() != nodeCount)
    {
        resized = weightGrid.resize(nodeCount, 0.0f);
        reshaped = true;
    }
    if (resized && depthGrid.size() != nodeCount)
        resized = depthGrid.resize(nodeCount, 0.0f);
    if (resized && coveredColumnBegin.size() != rowCount)
        resized = coveredColumnBegin.resize(rowCount, 0);
    if (resized && coveredColumnEnd.size() != rowCount)
        resized = coveredColumnEnd.resize(rowCount, 0);
    if (!resized)
    {
        // Without both grids there is nothing to build on: an empty grid
        // keeps every stage inside its arrays.
        gridWidth = gridHeight = gridNodeCount = 0;
        weightGrid.resize(0);
        depthGrid.resize(0);
        coveredColumnBegin.resize(0);
        coveredColumnEnd.resize(0);
    }
    if (reshaped || !resized)
        coverWholeGrid();
}

void ParticleSurfaceBuilder::coverWholeGrid()
{
    for (std::int32_t j = 0; j < gridHeight; ++j)
    {
        coveredColumnBegin[j] = 0;
        coveredColumnEnd[j] = gridWidth;
    }
    coveredRowBegin = 0;
    coveredRowEnd = gridHeight;
}
