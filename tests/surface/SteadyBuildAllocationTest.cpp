// A steady scene stops allocating: once the first build has sized every
// output and scratch buffer, rebuilding the same particles with the same
// camera and parameters takes nothing from the heap.

#include "extension/ParticleSurfaceBuilder.h"
#include "support/CountingHeap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace
{
class SteadyBuild : public ::testing::TestWithParam<std::uint32_t>
{
};

TEST_P(SteadyBuild, AllocatesNothingAfterTheFirstBuild)
{
    // A perspective camera four units from a blob of 3000 particles; every
    // stage at its default settings.
    const float f = 1.0f / std::tan(0.4f), aspect = 320.0f / 180.0f;
    const float camera[16] = {f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, -11.0f / 9.0f, -1, 0, 0, 24.0f / 9.0f, 4};
    std::mt19937 random(5);
    std::vector<float> particles;
    while (particles.size() < 3 * 3000)
    {
        float p[3];
        for (float& coordinate : p)
            coordinate = float(random() % 2001) / 1000.0f - 1.0f;
        if (p[0] * p[0] + p[1] * p[1] + p[2] * p[2] <= 1.0f)
            particles.insert(particles.end(), {0.9f * p[0], 0.6f * p[1], 0.5f * p[2]});
    }

    ParticleSurfaceBuilder builder;
    builder.setViewProjection(camera, 320.0f, 180.0f);
    builder.setCellSize(4.0f);
    builder.setParticleRadius(0.06f);
    builder.setLevelCount(GetParam());
    const auto count = std::uint32_t(particles.size() / 3);
    builder.buildMesh(count, particles.data(), 12, 0, 0, 0, 0);
    ASSERT_GT(builder.indices.size(), 0u);
    const std::vector<Float3> firstVertices(builder.vertices.begin(), builder.vertices.end());

    const std::size_t allocationsAfterFirst = ky::test::heapCounters().allocations;
    for (int build = 2; build <= 10; ++build)
        builder.buildMesh(count, particles.data(), 12, 0, 0, 0, 0);
    EXPECT_EQ(ky::test::heapCounters().allocations - allocationsAfterFirst, 0u);
    ASSERT_EQ(builder.vertices.size(), firstVertices.size());
    EXPECT_EQ(std::memcmp(builder.vertices.first, firstVertices.data(), firstVertices.size() * sizeof(Float3)), 0);
}

INSTANTIATE_TEST_SUITE_P(LevelCounts, SteadyBuild, ::testing::Values(1u, 4u, 10u));
} // namespace
