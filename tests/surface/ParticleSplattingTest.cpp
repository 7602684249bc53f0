#include "support/GridFixture.h"
#include "surface/SplatKernels.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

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

namespace
{
// The driver's particle loop projects particles in batches and splats them
// with the widest path the builder allows; each path must leave the grids
// that projecting and splatting the particles one by one leaves, bit for bit.
struct DriverPath
{
    const char* name;
    bool avx2;
    std::uint32_t strideBytes;
};

// Test output names the path rather than dumping its bytes.
void PrintTo(const DriverPath& path, std::ostream* out)
{
    *out << path.name;
}

class SplattingDriver : public ::testing::TestWithParam<DriverPath>
{
};

TEST_P(SplattingDriver, GivesTheGridsOfOneByOneSplats)
{
    const DriverPath path = GetParam();
    if (path.avx2 && !ky::processorHasAvx2())
        GTEST_SKIP() << "the processor has no AVX2";
    // Clip w is z, so depth sets the disc's size: from a third of a cell to
    // about twelve cells on a grid of odd sizes, centres up to past the
    // culling bound, so discs meet every edge and corner.
    const float camera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    const std::uint32_t count = 2023; // not a whole number of batches or groups
    const std::uint32_t stride = path.strideBytes / sizeof(float);
    std::vector<float> positions(std::size_t(count) * stride, 0.0f);
    std::uint32_t state = 7;
    const auto next = [&state](float low, float high) {
        state = state * 1664525u + 1013904223u;
        return low + (high - low) * float(state >> 8) / 16777216.0f;
    };
    for (std::uint32_t k = 0; k < count; ++k)
    {
        const float z = next(0.05f, 2.0f);
        positions[k * stride] = next(-1.15f, 1.15f) * z;
        positions[k * stride + 1] = next(-1.15f, 1.15f) * z;
        positions[k * stride + 2] = z;
    }
    const auto setUp = [&camera](ParticleSurfaceBuilder& builder) {
        builder.setCellSize(2.0f);
        builder.setViewProjection(camera, 97.0f, 43.0f);
        builder.setParticleRadius(0.01f);
    };

    ParticleSurfaceBuilder reference;
    reference.avx2Available = false;
    setUp(reference);
    std::fill(reference.weightGrid.first, reference.weightGrid.first + reference.gridNodeCount, 0.0f);
    std::fill(reference.depthGrid.first, reference.depthGrid.first + reference.gridNodeCount, emptyDepth);
    // The driver's projection, one particle at a time (clip w is never 0).
    const float width = reference.viewportWidth, height = reference.viewportHeight;
    const float depthOffset = static_cast<float>(0.5 * double(reference.particleRadius) * 1.0);
    for (std::uint32_t k = 0; k < count; ++k)
    {
        const float* p = &positions[k * stride];
        const float inverseW = 1.0f / p[2];
        const float ndcX = inverseW * p[0], ndcY = inverseW * p[1];
        if (ndcX < -1.1f || ndcX > 1.1f || ndcY < -1.1f || ndcY > 1.1f)
            continue;
        reference.splatParticle((ndcX + 1.0f) * 0.5f * width, (ndcY + 1.0f) * 0.5f * height, p[2],
                                0.5f * width * reference.particleRadius * inverseW * 1.0f, depthOffset);
    }

    ParticleSurfaceBuilder builder;
    builder.avx2Available = path.avx2;
    setUp(builder);
    builder.splatParticles(count, positions.data(), path.strideBytes);
    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
    {
        ASSERT_TRUE(ky::test::sameBits(builder.weightGrid[n], reference.weightGrid[n])) << "node " << n;
        ASSERT_TRUE(ky::test::sameBits(builder.depthGrid[n], reference.depthGrid[n])) << "node " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SplattingDriver,
                         ::testing::Values(DriverPath{"sse2_packed", false, 12}, DriverPath{"sse2_stride16", false, 16},
                                           DriverPath{"avx2_packed", true, 12}, DriverPath{"avx2_stride16", true, 16}),
                         [](const ::testing::TestParamInfo<DriverPath>& info) { return info.param.name; });
} // namespace
