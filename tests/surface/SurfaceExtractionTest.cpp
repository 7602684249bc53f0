#include "support/GridFixture.h"

#include <cstdint>
#include <vector>

namespace
{
using ky::emptyDepth;

class SurfaceExtraction : public ky::test::GridFixture
{
};

void expectVertex(const Float3& v, float x, float y, float z)
{
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.z, z);
}

TEST_F(SurfaceExtraction, SingleInsideNodeGivesADiamondInBothWindings)
{
    makeGrid(5, 5);
    setNode(2, 2, 1.0f, 0.25f);
    ASSERT_TRUE(builder.extractSurface());
    const std::vector<Float3> v = vertexList();
    ASSERT_EQ(v.size(), 5u);
    expectVertex(v[0], 2.0f, 2.0f, 0.25f);
    expectVertex(v[1], 2.0f, 1.5f, 0.25f);
    expectVertex(v[2], 1.5f, 2.0f, 0.25f);
    expectVertex(v[3], 2.5f, 2.0f, 0.25f);
    expectVertex(v[4], 2.0f, 2.5f, 0.25f);
    EXPECT_EQ(indexList(), (std::vector<std::uint32_t>{0, 2, 1, 0, 1, 3, 2, 0, 4, 0, 3, 4}));

    builder.setWindingOrder(false);
    ASSERT_TRUE(builder.extractSurface());
    EXPECT_EQ(vertexList().size(), 5u);
    EXPECT_EQ(indexList(), (std::vector<std::uint32_t>{1, 2, 0, 3, 1, 0, 4, 0, 2, 4, 3, 0}));
}

TEST_F(SurfaceExtraction, EmptyCornersTakeTheFarthestDepthWithoutAFloor)
{
    // Depths below -1 complete to the farthest present depth, not to -1.
    makeGrid(5, 5);
    setNode(2, 2, 1.0f, -3.0f);
    ASSERT_TRUE(builder.extractSurface());
    for (const Float3& v : vertexList())
        EXPECT_EQ(v.z, -3.0f);
}

TEST_F(SurfaceExtraction, InsideCornerWithoutDepthIsCompletedLikeAnEmptyOne)
{
    makeGrid(3, 3);
    setNode(1, 1, 1.0f, emptyDepth); // inside, yet no particle left a depth
    setNode(1, 0, 0.0f, 0.75f);
    ASSERT_TRUE(builder.extractSurface());
    // Cell (0, 0) creates the vertex of node (1, 1), completed to 0.75.
    EXPECT_EQ(builder.vertices[0].z, 0.75f);

    // A cell with no depth at all falls back to -1.
    makeGrid(3, 3);
    setNode(1, 1, 1.0f, emptyDepth);
    ASSERT_TRUE(builder.extractSurface());
    EXPECT_EQ(builder.vertices[0].z, -1.0f);
}

TEST_F(SurfaceExtraction, FullGridSharesEveryNodeAndAlternatesDiagonals)
{
    makeGrid(3, 3);
    fillAll(1.0f, 0.5f);
    ASSERT_TRUE(builder.extractSurface());
    const std::vector<Float3> v = vertexList();
    ASSERT_EQ(v.size(), 9u);
    // Creation order: cell (0,0) makes four, (1,0) two, (0,1) two, (1,1) one.
    const float expected[9][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1}, {1, 2}, {0, 2}, {2, 2}};
    for (int k = 0; k < 9; ++k)
        expectVertex(v[k], expected[k][0], expected[k][1], 0.5f);
    // (0,0) even: 0-1-3, 1-2-3; (1,0) odd: alternate 0-1-2, 2-3-0.
    EXPECT_EQ(indexList(), (std::vector<std::uint32_t>{0, 1, 3, 1, 2, 3, 1, 4, 5, 5, 2, 1, 3, 2, 6, 6, 7, 3, 2, 5,
                                                        6, 5, 8, 6}));
}

TEST_F(SurfaceExtraction, NothingInsideOrNoCellsGivesNothing)
{
    makeGrid(4, 4);
    fillAll(0.5f, 0.5f); // exactly 0.5 is outside
    ASSERT_TRUE(builder.extractSurface());
    EXPECT_EQ(builder.vertices.size(), 0u);
    EXPECT_EQ(builder.indices.size(), 0u);

    makeGrid(1, 1);
    fillAll(1.0f, 0.5f);
    ASSERT_TRUE(builder.extractSurface());
    EXPECT_EQ(builder.vertices.size(), 0u);
}

TEST_F(SurfaceExtraction, WeightExactlyHalfPutsTheEdgePointOnItsNode)
{
    makeGrid(2, 2);
    setNode(0, 0, 1.0f, 0.5f);
    setNode(1, 0, 0.5f, 0.5f);
    ASSERT_TRUE(builder.extractSurface());
    // Vertex 0 is the inside corner, vertex 1 the point on edge 0.
    ASSERT_GE(builder.vertices.size(), 2u);
    expectVertex(builder.vertices[1], 1.0f, 0.0f, 0.5f);
}

struct EdgeCase
{
    const char* name;
    float va, vb;
    float expectedX; // along the segment (0,0,0) - (1,0,0)
};

std::ostream& operator<<(std::ostream& out, const EdgeCase& c)
{
    return out << c.name;
}

class InterpolateEdge : public ::testing::TestWithParam<EdgeCase>
{
};

TEST_P(InterpolateEdge, FindsTheHalfWeightPoint)
{
    const EdgeCase& c = GetParam();
    const Float3 p = ky::interpolateEdge({0, 0, 0}, {1, 0, 2}, c.va, c.vb, 0.5f);
    EXPECT_EQ(p.x, c.expectedX);
    EXPECT_EQ(p.z, 2.0f * c.expectedX);
}

INSTANTIATE_TEST_SUITE_P(Cases, InterpolateEdge,
                         ::testing::Values(EdgeCase{"middle", 0.0f, 1.0f, 0.5f}, EdgeCase{"quarter", 0.0f, 2.0f, 0.25f},
                                           EdgeCase{"at_pa", 0.5f, 1.0f, 0.0f},
                                           EdgeCase{"snapped_to_pb", 0.0f, 0.500005f, 1.0f},
                                           EdgeCase{"equal_weights_give_pa", 0.7f, 0.700001f, 0.0f},
                                           EdgeCase{"falling", 1.0f, 0.0f, 0.5f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SurfaceExtraction, EdgeSnappedToANodeStillGetsItsOwnVertex)
{
    makeGrid(2, 2);
    setNode(1, 0, 0.500005f, 0.5f);
    ASSERT_TRUE(builder.extractSurface());
    ASSERT_EQ(builder.vertices.size(), 3u);
    expectVertex(builder.vertices[0], 1.0f, 0.0f, 0.5f);
    expectVertex(builder.vertices[1], 1.0f, 0.0f, 0.5f);
}
} // namespace
