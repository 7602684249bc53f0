#include "extension/ParticleSurfaceBuilder.h"
#include "surface/SplatKernels.h"
#include "support/MeshSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <utility>
#include <vector>

namespace
{
constexpr float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

using ky::test::Mesh;
using ky::test::meshOf;

// An identity-camera builder over a 64 x 48 viewport with cell size 2: the
// normalised-device square maps onto the viewport, depth is world z.
class BuildMesh : public ::testing::Test
{
protected:
    ParticleSurfaceBuilder builder;

    void SetUp() override
    {
        builder.setCellSize(2.0f);
        builder.setViewProjection(identity, 64.0f, 48.0f);
        builder.setParticleRadius(0.15f);
    }

    Mesh build(const std::vector<float>& particles, std::uint32_t stride = 12, std::uint32_t count = 0)
    {
        if (count == 0)
            count = std::uint32_t(particles.size() * sizeof(float) / (stride < 12 ? 12 : stride));
        builder.buildMesh(count, particles.data(), stride, 0, 0, 0, 0);
        return meshOf(builder);
    }
};

std::vector<float> line(int count)
{
    std::vector<float> particles;
    for (int k = 0; k < count; ++k)
        particles.insert(particles.end(), {-0.3f + 0.1f * k, 0.1f, 0.5f});
    return particles;
}

TEST_F(BuildMesh, NoParticlesGiveEmptyOutputs)
{
    build(line(5));
    ASSERT_GT(builder.vertices.size(), 0u);
    build({}, 12, 0);
    EXPECT_EQ(builder.vertices.size(), 0u);
    EXPECT_EQ(builder.normals.size(), 0u);
    EXPECT_EQ(builder.indices.size(), 0u);
    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
        ASSERT_EQ(builder.weightGrid[n], 0.0f);
}

bool nodeIsClear(const ParticleSurfaceBuilder& builder, std::int32_t i, std::int32_t j)
{
    const std::int32_t n = j * builder.gridWidth + i;
    return builder.weightGrid[n] == 0.0f && !std::signbit(builder.weightGrid[n]) &&
           builder.depthGrid[n] == ky::emptyDepth;
}

// After a build the covered region outlines the nodes that are not clear:
// every node outside it is clear, and each covered row begins and ends with
// one that is not, as do the first and last covered rows.
void expectCoveredRegionOutlinesTheGrid(const ParticleSurfaceBuilder& builder)
{
    for (std::int32_t j = 0; j < builder.gridHeight; ++j)
    {
        const bool rowCovered = j >= builder.coveredRowBegin && j < builder.coveredRowEnd;
        const std::int32_t begin = rowCovered ? builder.coveredColumnBegin[j] : builder.gridWidth;
        const std::int32_t end = rowCovered ? builder.coveredColumnEnd[j] : 0;
        for (std::int32_t i = 0; i < builder.gridWidth; ++i)
            if (i < begin || i >= end)
                ASSERT_TRUE(nodeIsClear(builder, i, j)) << "node " << i << ", " << j;
        if (begin < end)
        {
            EXPECT_FALSE(nodeIsClear(builder, begin, j)) << "row " << j;
            EXPECT_FALSE(nodeIsClear(builder, end - 1, j)) << "row " << j;
        }
        if (j == builder.coveredRowBegin || j == builder.coveredRowEnd - 1)
            EXPECT_LT(begin, end) << "row " << j;
    }
}

// Each build clears only what the one before may have reached; it must give
// the bits of a fresh object, whatever came before: a larger cloud, a
// different grid of the same node count, the same camera set again.
TEST_F(BuildMesh, ClearingOnlyTheCoveredNodesGivesAFreshBuildsBits)
{
    std::vector<float> wide, narrow = line(3);
    for (int k = 0; k < 40; ++k)
        wide.insert(wide.end(), {-0.9f + 0.045f * k, -0.8f + 0.04f * float(k % 9), 0.2f + 0.01f * float(k % 5)});
    const auto fresh = [](float width, float height, const std::vector<float>& particles) {
        ParticleSurfaceBuilder other;
        other.setCellSize(2.0f);
        other.setViewProjection(identity, width, height);
        other.setParticleRadius(0.15f);
        other.buildMesh(std::uint32_t(particles.size() / 3), particles.data(), 12, 0, 0, 0, 0);
        return std::make_pair(meshOf(other), std::vector<float>(other.depthGrid.begin(), other.depthGrid.end()));
    };

    build(wide);
    expectCoveredRegionOutlinesTheGrid(builder);
    EXPECT_LE(builder.coveredRowEnd - builder.coveredRowBegin, builder.gridHeight);
    const Mesh afterWide = build(narrow);
    expectCoveredRegionOutlinesTheGrid(builder);
    EXPECT_EQ(afterWide, fresh(64.0f, 48.0f, narrow).first);
    EXPECT_EQ(std::vector<float>(builder.depthGrid.begin(), builder.depthGrid.end()),
              fresh(64.0f, 48.0f, narrow).second);

    // 33 x 25 nodes become 25 x 33: the same node count, another layout.
    build(wide);
    builder.setViewProjection(identity, 48.0f, 64.0f);
    EXPECT_EQ(build(narrow), fresh(48.0f, 64.0f, narrow).first);
    // Setting the same camera again keeps what the last build covered.
    builder.setViewProjection(identity, 48.0f, 64.0f);
    EXPECT_LT(builder.coveredRowEnd - builder.coveredRowBegin, builder.gridHeight);
    EXPECT_EQ(build(wide), fresh(48.0f, 64.0f, wide).first);
    expectCoveredRegionOutlinesTheGrid(builder);
}

// The clear at the start of a build on each path: every node of the covered
// runs gets its cleared values and no node outside them is written, for runs
// of every length from 0 to 72 nodes in steps of 3 at varied columns
// (whole-vector stores at both ends of a run overlap the middle ones).
struct ClearPath
{
    const char* name;
    bool avx2, avx512;
};

void PrintTo(const ClearPath& path, std::ostream* out)
{
    *out << path.name;
}

class ClearingTheCoveredRegion : public ::testing::TestWithParam<ClearPath>
{
};

TEST_P(ClearingTheCoveredRegion, ClearsEveryCoveredNodeAndNothingElse)
{
    const ClearPath path = GetParam();
    if ((path.avx2 && !ky::processorHasAvx2()) || (path.avx512 && !ky::processorHasAvx512()))
        GTEST_SKIP() << "the processor lacks the path's instructions";
    ParticleSurfaceBuilder builder;
    builder.avx2Available = path.avx2;
    builder.avx512Available = path.avx512;
    builder.setCellSize(2.0f);
    builder.setViewProjection(identity, 240.0f, 48.0f);
    ASSERT_EQ(builder.gridHeight, 25);
    // Marks that no build leaves outside the region: a stray store shows.
    const float markWeight = 5.0f, markDepth = -1.0f;
    std::fill(builder.weightGrid.first, builder.weightGrid.first + builder.gridNodeCount, markWeight);
    std::fill(builder.depthGrid.first, builder.depthGrid.first + builder.gridNodeCount, markDepth);
    const auto runBegin = [](std::int32_t j) { return (7 * j) % 29; };
    const auto runLength = [](std::int32_t j) { return 3 * j; };
    builder.coveredRowBegin = 0;
    builder.coveredRowEnd = builder.gridHeight;
    for (std::int32_t j = 0; j < builder.gridHeight; ++j)
    {
        builder.coveredColumnBegin[j] = j == 0 ? builder.gridWidth : runBegin(j);
        builder.coveredColumnEnd[j] = j == 0 ? 0 : runBegin(j) + runLength(j);
    }

    const float unused[3] = {};
    builder.splatParticles(0, unused, 12);

    for (std::int32_t j = 0; j < builder.gridHeight; ++j)
        for (std::int32_t i = 0; i < builder.gridWidth; ++i)
        {
            const std::int32_t n = j * builder.gridWidth + i;
            if (j > 0 && i >= runBegin(j) && i < runBegin(j) + runLength(j))
                ASSERT_TRUE(nodeIsClear(builder, i, j)) << "node " << i << ", " << j;
            else
                ASSERT_TRUE(builder.weightGrid[n] == markWeight && builder.depthGrid[n] == markDepth)
                    << "node " << i << ", " << j;
        }
    EXPECT_GE(builder.coveredRowBegin, builder.coveredRowEnd);
}

INSTANTIATE_TEST_SUITE_P(Paths, ClearingTheCoveredRegion,
                         ::testing::Values(ClearPath{"sse2", false, false}, ClearPath{"avx2", true, false},
                                           ClearPath{"avx512", true, true}),
                         [](const ::testing::TestParamInfo<ClearPath>& info) { return info.param.name; });

TEST_F(BuildMesh, OutputsAreConsistentAndRepeatable)
{
    const Mesh first = build(line(7));
    ASSERT_GT(first.indices.size(), 0u);
    EXPECT_EQ(first.normals.size(), first.vertices.size());
    for (const std::uint32_t index : first.indices)
        EXPECT_LT(index, first.vertices.size());
    EXPECT_EQ(build(line(7)), first);
}

TEST_F(BuildMesh, StrideIsRoundedDownToWholeFloats)
{
    std::vector<float> padded;
    for (int k = 0; k < 7; ++k)
    {
        const std::vector<float> p = line(7);
        padded.insert(padded.end(), {p[3 * k], p[3 * k + 1], p[3 * k + 2], 99.0f});
    }
    const Mesh reference = build(padded, 16, 7);
    // 16 bytes apart; strides 17 to 19 round down to 16.
    for (const std::uint32_t stride : {17u, 18u, 19u})
        EXPECT_EQ(build(padded, stride, 7), reference) << stride;
    // Stride 3 reads every particle at offset 0, like stride 0.
    EXPECT_EQ(build(padded, 3, 7), build(padded, 0, 7));
}

TEST_F(BuildMesh, StrideZeroSplatsTheFirstParticleRepeatedly)
{
    const float particle[3] = {0.0f, 0.0f, 0.5f};
    builder.setDepthBlurPasses(0);
    builder.buildMesh(3, particle, 0, 0, 0, 0, 0);
    // Node (16, 12) sits at the viewport centre, under the particle.
    EXPECT_EQ(builder.weightGrid[12 * builder.gridWidth + 16], 3.0f);
}

TEST_F(BuildMesh, CullBoundIsInclusive)
{
    builder.setDepthBlurPasses(0);
    const float bound = 1.1f;
    const float beyond = std::nextafter(bound, 2.0f);
    const auto splatsAnything = [&](float x) {
        const float particle[3] = {x, 0.0f, 0.5f};
        builder.setParticleRadius(0.3f);
        builder.buildMesh(1, particle, 12, 0, 0, 0, 0);
        for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
            if (builder.weightGrid[n] != 0.0f)
                return true;
        return false;
    };
    EXPECT_TRUE(splatsAnything(bound));
    EXPECT_TRUE(splatsAnything(-bound));
    EXPECT_FALSE(splatsAnything(beyond));
    EXPECT_FALSE(splatsAnything(-beyond));
}

TEST_F(BuildMesh, ZeroClipWCountsAsOne)
{
    float m[16];
    std::memcpy(m, identity, sizeof m);
    m[15] = 0.0f; // w = 0 for every point on the plane z = 0 ... and x, y not scaled
    builder.setViewProjection(m, 64.0f, 48.0f);
    builder.setDepthBlurPasses(0);
    const float particle[3] = {0.0f, 0.0f, 0.5f};
    builder.buildMesh(1, particle, 12, 0, 0, 0, 0);
    EXPECT_EQ(builder.weightGrid[12 * builder.gridWidth + 16], 1.0f);
}

TEST_F(BuildMesh, LevelCountsZeroAndOneAgree)
{
    builder.setLevelCount(0);
    const Mesh zero = build(line(9));
    builder.setLevelCount(1);
    EXPECT_EQ(build(line(9)), zero);
}

TEST_F(BuildMesh, NonFiniteParticlesChangeNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Mesh reference = build(line(6));
    std::vector<float> hostile = line(6);
    hostile.insert(hostile.end(), {nan, 0.0f, 0.5f, 0.0f, nan, 0.5f, 0.0f, 0.0f, nan, inf, 0.0f, 0.5f, 0.0f, 0.0f,
                                   inf, 0.0f, -inf, 0.5f});
    EXPECT_EQ(build(hostile), reference);
}

TEST_F(BuildMesh, BeforeTheCameraEveryBuildIsEmpty)
{
    ParticleSurfaceBuilder fresh;
    const std::vector<float> particles = line(5);
    fresh.buildMesh(5, particles.data(), 12, 0, 0, 0, 0);
    EXPECT_EQ(fresh.vertices.size(), 0u);
    EXPECT_EQ(fresh.normals.size(), 0u);
    EXPECT_EQ(fresh.indices.size(), 0u);
}

TEST_F(BuildMesh, FlatPatchFacesSmallerDepthInBothWindings)
{
    std::vector<float> sheet;
    for (int j = -4; j <= 4; ++j)
        for (int i = -4; i <= 4; ++i)
            sheet.insert(sheet.end(), {0.05f * i, 0.05f * j, 0.5f});
    builder.setDepthBlurPasses(0);
    for (const bool winding : {true, false})
    {
        builder.setWindingOrder(winding);
        build(sheet);
        ASSERT_GT(builder.vertices.size(), 0u);
        // Vertices well inside the sheet lie on the plane z = 0.5 - depthOffset.
        int flatVertices = 0;
        for (std::uint32_t v = 0; v < builder.vertices.size(); ++v)
        {
            const Float3 p = builder.vertices[v];
            if (std::fabs(p.x) < 0.1f && std::fabs(p.y) < 0.1f)
            {
                ++flatVertices;
                EXPECT_NEAR(builder.normals[v].z, -1.0f, 1e-3f) << v;
            }
        }
        EXPECT_GT(flatVertices, 0);
    }
}

TEST(BuildMeshFarAway, FluidBeyondAThousandDepthUnitsKeepsItsDepth)
{
    // Clip-space z grows with distance: at 2000 units the depth is far above
    // any fixed "empty" value, yet the surface must stay where the fluid is.
    const float aspect = 1.0f, f = 1.0f, nearPlane = 1.0f, farPlane = 10000.0f;
    const float m[16] = {f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (farPlane + nearPlane) / (nearPlane - farPlane), -1,
                         0, 0, 2 * farPlane * nearPlane / (nearPlane - farPlane), 0};
    ParticleSurfaceBuilder builder;
    builder.setViewProjection(m, 256.0f, 256.0f);
    builder.setParticleRadius(40.0f);
    std::vector<float> blob;
    for (int j = -3; j <= 3; ++j)
        for (int i = -3; i <= 3; ++i)
            blob.insert(blob.end(), {30.0f * i, 30.0f * j, -2000.0f});
    builder.buildMesh(std::uint32_t(blob.size() / 3), blob.data(), 12, 0, 0, 0, 0);
    ASSERT_GT(builder.vertices.size(), 0u);
    for (const Float3& v : builder.vertices)
        EXPECT_NEAR(v.z, -2000.0f, 100.0f);
}
} // namespace

namespace
{
// The splat setup and disc loop have an SSE2 and an AVX2 path; whichever the
// processor allows, every build must give the same bits.
TEST(BuildMeshPaths, Sse2AndAvx2BuildsAreBitIdentical)
{
    if (!ky::processorHasAvx2())
        GTEST_SKIP() << "the processor has no AVX2";
    const float f = 1.5f, nearPlane = 0.1f, farPlane = 40.0f;
    const float perspective[16] = {f * 0.5625f, 0, 0, 0, 0, f, 0, 0, 0.1f, 0.05f,
                                   (farPlane + nearPlane) / (nearPlane - farPlane), -1,
                                   0, 0, 2 * farPlane * nearPlane / (nearPlane - farPlane), 0};
    std::vector<float> particles;
    std::uint32_t state = 99;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / 16777216.0f;
    };
    for (int k = 0; k < 20000; ++k)
        particles.insert(particles.end(), {next() * 4 - 2, next() * 3 - 1.5f, -2 - next() * 6});
    // Hostile values mixed in: off-screen, behind the eye, non-finite.
    particles.insert(particles.end(), {0, 0, 1, 0, 0, 0, std::numeric_limits<float>::quiet_NaN(), 0, -3,
                                       1e30f, 0, -3, 0, 0, -std::numeric_limits<float>::infinity()});

    for (const std::uint32_t levels : {1u, 4u})
    {
        Mesh meshes[2];
        for (const bool avx2 : {false, true})
        {
            ParticleSurfaceBuilder builder;
            builder.avx2Available = avx2;
            builder.setCellSize(3.0f);
            builder.setViewProjection(perspective, 640.0f, 360.0f);
            builder.setParticleRadius(0.04f);
            builder.setLevelCount(levels);
            builder.buildMesh(std::uint32_t(particles.size() / 3), particles.data(), 12, 0, 0, 0, 0);
            meshes[avx2] = meshOf(builder);
        }
        ASSERT_GT(meshes[0].indices.size(), 0u);
        EXPECT_EQ(meshes[0], meshes[1]) << "levels " << levels;
    }
}
} // namespace
