#include "support/GridFixture.h"

#include <cmath>
#include <limits>

namespace
{
using ky::emptyDepth;

class ParticleSplatting : public ky::test::GridFixture
{
protected:
    void SetUp() override { makeGrid(11, 9); }
    float weightAt(int i, int j) const { return builder.weightGrid[j * builder.gridWidth + i]; }
    float depthAt(int i, int j) const { return builder.depthGrid[j * builder.gridWidth + i]; }
};

TEST_F(ParticleSplatting, CentreNodeGetsFullWeightAndTheNearestDepth)
{
    builder.splatParticle(5.0f, 4.0f, 0.5f, 2.0f, 0.1f);
    EXPECT_EQ(weightAt(5, 4), 1.0f);
    EXPECT_EQ(depthAt(5, 4), 0.5f - 0.1f);
    EXPECT_EQ(weightAt(6, 4), 1.0f - 1.0f * (1.0f / 4.0f));
    // On the rim: weight 0, depth level with the centre depth.
    EXPECT_EQ(weightAt(7, 4), 0.0f);
    EXPECT_EQ(depthAt(7, 4), 0.5f);
    // Just outside the disc: untouched.
    EXPECT_EQ(weightAt(7, 5), 0.0f);
    EXPECT_EQ(depthAt(7, 5), emptyDepth);
}

TEST_F(ParticleSplatting, WeightsAddAndDepthKeepsTheSmaller)
{
    builder.splatParticle(5.0f, 4.0f, 0.5f, 2.0f, 0.1f);
    builder.splatParticle(5.0f, 4.0f, 0.3f, 2.0f, 0.1f);
    EXPECT_EQ(weightAt(5, 4), 2.0f);
    EXPECT_EQ(depthAt(5, 4), 0.3f - 0.1f);
    builder.splatParticle(5.0f, 4.0f, 0.9f, 2.0f, 0.1f);
    EXPECT_EQ(depthAt(5, 4), 0.3f - 0.1f);
}

TEST_F(ParticleSplatting, DiscPastTheEdgeChangesOnlyNodesInside)
{
    const std::vector<float> before = depths();
    builder.splatParticle(-0.5f, -0.5f, 0.5f, 2.0f, 0.1f);
    EXPECT_GT(weightAt(0, 0), 0.0f);
    EXPECT_GT(weightAt(1, 0), 0.0f);
    EXPECT_EQ(weightAt(2, 0), 0.0f);
    // Wholly outside, and between nodes: nothing.
    const std::vector<float> afterFirst = depths();
    builder.splatParticle(40.0f, 4.0f, 0.5f, 3.0f, 0.1f);
    builder.splatParticle(4.0f, -40.0f, 0.5f, 3.0f, 0.1f);
    builder.splatParticle(5.5f, 4.5f, 0.5f, 0.6f, 0.1f);
    EXPECT_EQ(depths(), afterFirst);
    EXPECT_NE(afterFirst, before);
}

TEST_F(ParticleSplatting, FourColumnStepsMatchSingleSteps)
{
    // Radii from under one to over four cells put every column count from 1
    // to 10 through the row loop; the result must match the plain formula.
    for (float radius : {0.9f, 1.4f, 2.2f, 3.1f, 3.9f, 4.6f})
        builder.splatParticle(5.3f, 4.1f, 0.7f, radius, 0.05f);
    // Recompute node by node with the plain formula.
    std::vector<float> weights(builder.gridNodeCount, 0.0f), nearest(builder.gridNodeCount, emptyDepth);
    for (float radius : {0.9f, 1.4f, 2.2f, 3.1f, 3.9f, 4.6f})
    {
        const float r2 = radius * radius, inv = 1.0f / r2;
        for (int j = 0; j < builder.gridHeight; ++j)
        {
            const float dy = float(j) * 1.0f - 4.1f, dy2 = dy * dy;
            for (int i = 0; i < builder.gridWidth; ++i)
            {
                const float dx = float(i) * 1.0f - 5.3f, d2 = dx * dx + dy2;
                if (d2 > r2)
                    continue;
                const float w = 1.0f - d2 * inv;
                weights[j * builder.gridWidth + i] += w;
                nearest[j * builder.gridWidth + i] = std::fmin(nearest[j * builder.gridWidth + i], 0.7f - 0.05f * w);
            }
        }
    }
    for (int n = 0; n < builder.gridNodeCount; ++n)
    {
        EXPECT_TRUE(ky::test::sameBits(builder.weightGrid[n], weights[n])) << n;
        EXPECT_TRUE(ky::test::sameBits(builder.depthGrid[n], nearest[n])) << n;
    }
}

TEST_F(ParticleSplatting, NegativeRadiusUsesItsOwnBoundsAndTheAbsoluteDisc)
{
    // Bounds from centre +- (-0.5): floor(5.5)=5 .. ceil(4.5)=5, one column.
    builder.splatParticle(5.0f, 4.0f, 0.5f, -0.5f, 0.1f);
    EXPECT_EQ(weightAt(5, 4), 1.0f);
    // At least a cell wide, the range is empty.
    const std::vector<float> before = depths();
    builder.splatParticle(2.0f, 2.0f, 0.5f, -1.5f, 0.1f);
    EXPECT_EQ(depths(), before);
}

TEST_F(ParticleSplatting, DegenerateParticlesChangeNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> before = depths();
    builder.splatParticle(5.0f, 4.0f, 0.5f, 0.0f, 0.1f);    // zero radius
    builder.splatParticle(5.0f, 4.0f, 0.5f, 1e-30f, 0.1f);  // radius squared underflows
    builder.splatParticle(nan, 4.0f, 0.5f, 2.0f, 0.1f);
    builder.splatParticle(5.0f, inf, 0.5f, 2.0f, 0.1f);
    builder.splatParticle(5.0f, 4.0f, nan, 2.0f, 0.1f);
    builder.splatParticle(5.0f, 4.0f, 0.5f, inf, 0.1f);
    EXPECT_EQ(depths(), before);
    for (int n = 0; n < builder.gridNodeCount; ++n)
        EXPECT_EQ(builder.weightGrid[n], 0.0f);
}

// A splat widens the covered region by at least every node it changed.
TEST_F(ParticleSplatting, CoveredRegionHoldsEveryChangedNode)
{
    builder.coveredRowBegin = builder.gridHeight;
    builder.coveredRowEnd = 0;
    for (std::int32_t j = 0; j < builder.gridHeight; ++j)
    {
        builder.coveredColumnBegin[j] = builder.gridWidth;
        builder.coveredColumnEnd[j] = 0;
    }
    builder.splatParticle(2.2f, 6.7f, 0.5f, 1.6f, 0.1f);
    builder.splatParticle(9.5f, 2.0f, 0.5f, 2.5f, 0.1f);
    builder.splatParticle(40.0f, 4.0f, 0.5f, 3.0f, 0.1f); // outside: covers nothing
    EXPECT_EQ(builder.coveredRowBegin, 0);
    EXPECT_EQ(builder.coveredRowEnd, builder.gridHeight);
    for (std::int32_t j = 0; j < builder.gridHeight; ++j)
        for (std::int32_t i = 0; i < builder.gridWidth; ++i)
            if (weightAt(i, j) != 0.0f || depthAt(i, j) != emptyDepth)
            {
                EXPECT_LE(builder.coveredColumnBegin[j], i) << i << ", " << j;
                EXPECT_GT(builder.coveredColumnEnd[j], i) << i << ", " << j;
            }
}

TEST_F(ParticleSplatting, HugeRadiusCoversTheGridWithoutLeavingIt)
{
    builder.splatParticle(5.0f, 4.0f, 0.5f, 3e9f, 0.1f);
    for (int n = 0; n < builder.gridNodeCount; ++n)
        EXPECT_NEAR(builder.weightGrid[n], 1.0f, 1e-6f);
}
} // namespace
