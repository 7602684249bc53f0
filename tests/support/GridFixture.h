#pragma once

#include "extension/ParticleSurfaceBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

namespace ky::test
{
constexpr float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A builder whose grid has the given node counts (identity camera, cell size
// 1 so node (i, j) sits at viewport (i, j)), every node empty. Tests write
// weights and depths directly and run one stage.
class GridFixture : public ::testing::Test
{
protected:
    ParticleSurfaceBuilder builder;

    void makeGrid(std::int32_t nodesWide, std::int32_t nodesHigh)
    {
        builder.setCellSize(1.0f);
        builder.setViewProjection(identity, float(nodesWide - 1), float(nodesHigh - 1));
        ASSERT_EQ(builder.gridWidth, nodesWide);
        ASSERT_EQ(builder.gridHeight, nodesHigh);
        for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
        {
            builder.weightGrid[n] = 0.0f;
            builder.depthGrid[n] = emptyDepth;
        }
    }

    void setNode(std::int32_t i, std::int32_t j, float weight, float depth)
    {
        builder.weightGrid[j * builder.gridWidth + i] = weight;
        builder.depthGrid[j * builder.gridWidth + i] = depth;
    }

    void fillAll(float weight, float depth)
    {
        for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
        {
            builder.weightGrid[n] = weight;
            builder.depthGrid[n] = depth;
        }
    }

    // Replaces the builder's mesh, for the stages that work on one.
    void setMesh(const std::vector<Float3>& points, const std::vector<std::uint32_t>& triangles)
    {
        builder.vertices.clear();
        builder.indices.clear();
        for (const Float3& p : points)
            ASSERT_TRUE(builder.vertices.pushBack(p));
        for (const std::uint32_t index : triangles)
            ASSERT_TRUE(builder.indices.pushBack(index));
    }

    // Sets the splat's covered region to exactly the nodes `covered(i, j)`
    // names: each row from its first to its last such node, the rows from the
    // first to the last holding one (a row with none: gridWidth, 0).
    template <class Covered> void setCoveredRegion(Covered covered)
    {
        builder.coveredRowBegin = builder.gridHeight;
        builder.coveredRowEnd = 0;
        for (std::int32_t j = 0; j < builder.gridHeight; ++j)
        {
            builder.coveredColumnBegin[j] = builder.gridWidth;
            builder.coveredColumnEnd[j] = 0;
            for (std::int32_t i = 0; i < builder.gridWidth; ++i)
                if (covered(i, j))
                {
                    builder.coveredColumnBegin[j] = std::min(builder.coveredColumnBegin[j], i);
                    builder.coveredColumnEnd[j] = i + 1;
                    builder.coveredRowBegin = std::min(builder.coveredRowBegin, j);
                    builder.coveredRowEnd = j + 1;
                }
        }
    }

    void coverWholeGrid()
    {
        builder.coveredRowBegin = 0;
        builder.coveredRowEnd = builder.gridHeight;
        for (std::int32_t j = 0; j < builder.gridHeight; ++j)
        {
            builder.coveredColumnBegin[j] = 0;
            builder.coveredColumnEnd[j] = builder.gridWidth;
        }
    }

    std::vector<Float3> vertexList() const { return {builder.vertices.begin(), builder.vertices.end()}; }
    std::vector<float> depths() const { return {builder.depthGrid.begin(), builder.depthGrid.end()}; }
    std::vector<std::uint32_t> indexList() const { return {builder.indices.begin(), builder.indices.end()}; }
};

// A named set of grid nodes, for tables of covered-region cases.
struct CoveredShape
{
    const char* name;
    bool (*covers)(std::int32_t i, std::int32_t j);
};

inline std::ostream& operator<<(std::ostream& out, const CoveredShape& shape)
{
    return out << shape.name;
}

inline bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
} // namespace ky::test
