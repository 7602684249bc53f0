/*
 * Tests the extension entry points and the particle surface builder's defaults, setters and
 * accessors. getKyExtension gives a separate object on each call for the particle surface kind and
 * null for the other kinds tried. releaseKyExtension returns every heap block a build took, as the
 * counting heap's live block count shows. It ignores null, and for an object of a kind it does not
 * know it only asks that object its kind. The builder tests check that setters store values, with
 * the level count held to at most 10, and leave the last build's outputs as they were.
 */
#include "extension/ParticleSurfaceBuilder.h"
#include "support/CountingHeap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{
// Symmetric, so it reads the same whether the 16 values are taken as rows or as columns.
constexpr float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

TEST(Extension, ParticleSurfaceReportsKindAndVersion)
{
    KyExtension* extension = getKyExtension(KY_EXTENSION_PARTICLE_SURFACE);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->getExtensionType(), KY_EXTENSION_PARTICLE_SURFACE);
    EXPECT_EQ(extension->getVersion(), 100u);
    auto* surface = static_cast<KyExtensionParticleSurface*>(extension);
    EXPECT_EQ(surface->getVertices().size(), 0u);
    EXPECT_EQ(surface->getNormals().size(), 0u);
    EXPECT_EQ(surface->getIndices().size(), 0u);
    releaseKyExtension(extension);
}

TEST(Extension, UnknownKindsGiveNull)
{
    // Takes the extremes of the 32-bit range as well as 1, -1, 2 and 0x7fffffff; none of these
    // kinds gives an object.
    for (const std::int32_t kind : {1, -1, 2, 0x7fffffff, -0x7fffffff - 1})
        EXPECT_EQ(getKyExtension(static_cast<KyExtensionType>(kind)), nullptr) << kind;
}

TEST(Extension, EachCallMakesAnIndependentObject)
{
    KyExtension* a = getKyExtension(KY_EXTENSION_PARTICLE_SURFACE);
    KyExtension* b = getKyExtension(KY_EXTENSION_PARTICLE_SURFACE);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    static_cast<ParticleSurfaceBuilder*>(a)->setParticleRadius(1.0f);
    // Changing a's radius leaves b at the default 0.05, so the two objects share no parameter
    // state.
    EXPECT_EQ(static_cast<ParticleSurfaceBuilder*>(b)->particleRadius, 0.05f);
    releaseKyExtension(a);
    releaseKyExtension(b);
}

TEST(Extension, ReleaseFreesEveryArray)
{
    // Taken before the object exists, so equality after release means every block made by creation
    // and the build was freed.
    const auto before = ky::test::heapCounters().liveBlocks;
    KyExtension* extension = getKyExtension(KY_EXTENSION_PARTICLE_SURFACE);
    auto* surface = static_cast<KyExtensionParticleSurface*>(extension);
    surface->setViewProjection(identity, 64.0f, 48.0f);
    const std::vector<float> particles = {0.0f, 0.0f, 0.5f, 0.1f, 0.0f, 0.5f};
    surface->setParticleRadius(0.2f);
    // A build from two particles on a 64 by 48 viewport yields vertices, so there are blocks for
    // release to free.
    surface->buildMesh(2, particles.data(), 12, 0, 0, 0, 0);
    EXPECT_GT(surface->getVertices().size(), 0u);
    EXPECT_GT(ky::test::heapCounters().liveBlocks, before);
    releaseKyExtension(extension);
    EXPECT_EQ(ky::test::heapCounters().liveBlocks, before);
}

TEST(Extension, ReleaseIgnoresNull)
{
    releaseKyExtension(nullptr);
}

// A host's own extension of a kind the library does not know.
class HostExtension final : public KyExtension
{
public:
    // Counts its calls, so the test can see that release asks the kind exactly once.
    KyExtensionType getExtensionType() const override
    {
        ++kindQueries;
        return static_cast<KyExtensionType>(7);
    }
    std::uint32_t getVersion() const override { return 1; }
    mutable int kindQueries = 0;
    // Stays 12345 only if release neither frees nor writes the object.
    int alive = 12345;
};

TEST(Extension, ReleaseAsksAForeignObjectItsKindAndLeavesItAlone)
{
    HostExtension foreign;
    releaseKyExtension(&foreign);
    EXPECT_EQ(foreign.kindQueries, 1);
    EXPECT_EQ(foreign.alive, 12345);
}

TEST(ParticleSurfaceBuilder, DefaultsAndPlainSetters)
{
    ParticleSurfaceBuilder builder;
    EXPECT_EQ(builder.cellSize, 5.0f);
    // The float reciprocal of the default cell size 5, as setCellSize would store it.
    EXPECT_EQ(builder.inverseCellSize, 0.2f);
    EXPECT_EQ(builder.particleRadius, 0.05f);
    EXPECT_EQ(builder.depthBlurPasses, 2u);
    EXPECT_EQ(builder.smoothingPasses, 2u);
    EXPECT_EQ(builder.levelCount, 1u);
    EXPECT_TRUE(builder.windingOrder);
    // No camera has been set yet, so there is no grid: node count 0 and no weight storage.
    EXPECT_EQ(builder.gridNodeCount, 0);
    EXPECT_EQ(builder.weightGrid.first, nullptr);

    // Setters store their values without checks; a negative radius is kept as it is.
    builder.setParticleRadius(-1.0f);
    EXPECT_EQ(builder.particleRadius, -1.0f);
    builder.setWindingOrder(false);
    EXPECT_FALSE(builder.windingOrder);
    builder.setDepthBlurPasses(0);
    EXPECT_EQ(builder.depthBlurPasses, 0u);
}

class LevelCountClamp : public ::testing::TestWithParam<std::pair<std::uint32_t, std::uint32_t>>
{
};

// Each pair is the value passed and the value stored: 0 stays 0, and anything above 10, up to the
// top 32-bit value, becomes 10.
TEST_P(LevelCountClamp, StoresAtMostTen)
{
    ParticleSurfaceBuilder builder;
    builder.setLevelCount(GetParam().first);
    EXPECT_EQ(builder.levelCount, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Values, LevelCountClamp,
                         ::testing::Values(std::pair<std::uint32_t, std::uint32_t>{0, 0}, std::pair{1u, 1u},
                                           std::pair{10u, 10u}, std::pair{11u, 10u}, std::pair{4294967295u, 10u}));

TEST(ParticleSurfaceBuilder, AccessorsHandOutTheMembersThemselves)
{
    ParticleSurfaceBuilder builder;
    // The accessor hands back a reference to the member, so its address is the same before and
    // after a build fills it.
    const DynamicArray<Float3>* before = &builder.getVertices();
    builder.setViewProjection(identity, 64.0f, 48.0f);
    const float particle[3] = {0.0f, 0.0f, 0.5f};
    builder.buildMesh(1, particle, 12, 0, 0, 0, 0);
    EXPECT_EQ(&builder.getVertices(), before);
    EXPECT_EQ(&builder.getNormals(), &builder.normals);
    EXPECT_EQ(&builder.getIndices(), &builder.indices);
}

TEST(ParticleSurfaceBuilder, SetterBetweenBuildsLeavesTheOutputsAlone)
{
    ParticleSurfaceBuilder builder;
    builder.setViewProjection(identity, 64.0f, 48.0f);
    builder.setParticleRadius(0.2f);
    const float particle[3] = {0.0f, 0.0f, 0.5f};
    builder.buildMesh(1, particle, 12, 0, 0, 0, 0);
    // The indices are copied out first, so the check compares against the build's own result after
    // three setters have run.
    const std::vector<std::uint32_t> indices(builder.indices.begin(), builder.indices.end());
    ASSERT_FALSE(indices.empty());
    builder.setParticleRadius(0.4f);
    builder.setWindingOrder(false);
    builder.setLevelCount(3);
    EXPECT_EQ(std::vector<std::uint32_t>(builder.indices.begin(), builder.indices.end()), indices);
}
} // namespace
