/*
 * Builds a particle surface while a test allocator refuses one allocation request at a time, from
 * the first up to one past the number a normal run makes. After each refusal the builder's outputs
 * must stay consistent and be either empty or identical to an unrefused reference mesh. A
 * following full build must reproduce the reference, and releasing the object must return the heap
 * to its baseline. Scenarios vary level count and smoothing, and whether the object already holds
 * data. A second test refuses the object allocation itself and expects a null extension with
 * nothing left allocated.
 */
#include "RefusingObjectAllocator.h"
#include "Scenes.h"
#include "extension/ParticleSurfaceBuilder.h"
#include "support/CountingHeap.h"
#include "support/MeshSnapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace
{
// The 4:3 ratio of these sizes is shared by the framing camera and by every setViewProjection
// call.
constexpr float viewportWidth = 320.0f;
constexpr float viewportHeight = 240.0f;

using ky::test::Mesh;
using ky::test::meshOf;

// What a host may rely on after any build, refused or not.
::testing::AssertionResult consistent(const ParticleSurfaceBuilder& builder)
{
    // Checks one normal per vertex, whole triangles and indices inside the vertex array, the rules
    // that must hold even when a build is refused partway.
    if (builder.normals.size() != builder.vertices.size())
        return ::testing::AssertionFailure()
               << builder.normals.size() << " normals for " << builder.vertices.size() << " vertices";
    if (builder.indices.size() % 3 != 0)
        return ::testing::AssertionFailure() << builder.indices.size() << " indices";
    for (const std::uint32_t index : builder.indices)
        if (index >= builder.vertices.size())
            return ::testing::AssertionFailure() << "index " << index << " of " << builder.vertices.size();
    return ::testing::AssertionSuccess();
}

struct Scenario
{
    const char* name;
    std::uint32_t levelCount;
    std::uint32_t depthBlurPasses;
    std::uint32_t smoothingPasses;
    // false: the refused operations are the camera, the cell size and the first
    // build of a new object; true: a larger build on an object that already
    // built half the scene, so refusals meet buffers that hold data.
    bool warm;
};

void PrintTo(const Scenario& scenario, std::ostream* out)
{
    *out << scenario.name;
}

class AllocationFailure : public ::testing::TestWithParam<Scenario>
{
protected:
    static void SetUpTestSuite()
    {
        // Particles and camera are loaded once for all scenarios; the camera is framed with the
        // viewport's aspect.
        particles = ky::test::sceneParticles(source);
        camera = ky::test::framingCamera(particles, viewportWidth / viewportHeight);
    }

    ParticleSurfaceBuilder* create()
    {
        // Cast to the concrete builder so that the test can read its output arrays directly.
        auto* builder = static_cast<ParticleSurfaceBuilder*>(getKyExtension(KY_EXTENSION_PARTICLE_SURFACE));
        const Scenario& scenario = GetParam();
        builder->setParticleRadius(0.025f);
        builder->setLevelCount(scenario.levelCount);
        builder->setDepthBlurPasses(scenario.depthBlurPasses);
        builder->setSmoothingPasses(scenario.smoothingPasses);
        if (scenario.warm)
        {
            setCamera(*builder);
            // particles.size() / 6 is half the particle count at three floats each, so a warm
            // object already holds a smaller scene than the refused build.
            build(*builder, std::uint32_t(particles.size() / 6));
        }
        return builder;
    }

    static void setCamera(ParticleSurfaceBuilder& builder)
    {
        builder.setViewProjection(camera.data(), viewportWidth, viewportHeight);
        builder.setCellSize(2.0f);
    }

    static void build(ParticleSurfaceBuilder& builder, std::uint32_t count)
    {
        builder.buildMesh(count, particles.data(), 3 * sizeof(float), 0, 0, 0, 0);
    }

    // The operations whose allocations are refused in turn.
    void refusedPart(ParticleSurfaceBuilder& builder)
    {
        // Only a cold object sets the camera and cell size here, so their allocations are among
        // those refused.
        if (!GetParam().warm)
            setCamera(builder);
        build(builder, std::uint32_t(particles.size() / 3));
    }

    static inline ky::test::Particles particles;
    static inline std::array<float, 16> camera;
    static inline std::string source;
};

TEST_P(AllocationFailure, EveryRefusalLeavesAConsistentMeshAndTheNextBuildRecovers)
{
    const std::size_t baseline = ky::test::heapCounters().liveBlocks;

    ParticleSurfaceBuilder* reference = create();
    const std::size_t before = ky::test::heapCounters().allocations;
    refusedPart(*reference);
    // The number of allocation requests the refused part makes when nothing fails; each one is
    // refused in turn below.
    const std::size_t failurePoints = ky::test::heapCounters().allocations - before;
    const Mesh expected = meshOf(*reference);
    ASSERT_FALSE(expected.indices.empty()) << source;
    ASSERT_TRUE(consistent(*reference));
    releaseKyExtension(reference);
    ASSERT_EQ(ky::test::heapCounters().liveBlocks, baseline);
    ASSERT_GT(failurePoints, 0u);

    std::size_t emptied = 0;
    // At k = failurePoints + 1 there is no k-th request, so nothing is refused and the outputs
    // must equal the reference.
    for (std::size_t k = 1; k <= failurePoints + 1; ++k)
    {
        ParticleSurfaceBuilder* builder = create();
        const std::size_t armed = ky::test::heapCounters().allocations;
        ky::test::failAllocation(k);
        refusedPart(*builder);
        ky::test::failAllocation(0);
        // The k-th request was made (a refusal may end the part early, so
        // fewer may follow it than in the reference).
        if (k <= failurePoints)
            ASSERT_GE(ky::test::heapCounters().allocations - armed, k);

        ASSERT_TRUE(consistent(*builder)) << "k = " << k;
        const Mesh refused = meshOf(*builder);
        // A refusal may empty the outputs or leave them equal to the reference, but never leave
        // part of a mesh.
        EXPECT_TRUE(refused.empty() || refused == expected) << "k = " << k << " left a partial mesh";
        emptied += refused.empty() ? 1 : 0;
        if (k == failurePoints + 1)
            EXPECT_EQ(refused, expected);

        // A build with every allocation granted must give the reference mesh, whatever the refusal
        // left behind.
        build(*builder, std::uint32_t(particles.size() / 3));
        EXPECT_EQ(meshOf(*builder), expected) << "the build after refusal " << k << " differs";

        releaseKyExtension(builder);
        // Live blocks back at baseline after release show that no refused path kept memory.
        ASSERT_EQ(ky::test::heapCounters().liveBlocks, baseline) << "k = " << k;
    }
    // Most refusals end the build; a refused trim only keeps a larger block.
    EXPECT_GT(emptied, 0u);
    std::cout << GetParam().name << " on " << source << ": " << failurePoints << " failure points, " << emptied
              << " of them emptied the outputs\n";
    RecordProperty("failurePoints", int(failurePoints));
}

INSTANTIATE_TEST_SUITE_P(Scenes, AllocationFailure,
                         ::testing::Values(Scenario{"SingleLevel", 1, 0, 0, false},
                                           Scenario{"SingleLevelSmoothed", 1, 2, 2, false},
                                           Scenario{"FourLevelsSmoothed", 4, 2, 2, false},
                                           Scenario{"SingleLevelSmoothedWarm", 1, 2, 2, true},
                                           Scenario{"FourLevelsSmoothedWarm", 4, 2, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ObjectAllocation, RefusedObjectGivesNullAndNothingAllocated)
{
    // A tool that brings its own operator new (valgrind does) bypasses the
    // replacement.
    ky::test::refuseObjectAllocations(true);
    // If this probe gets memory while refusal is on, the replacement operator new is not the one
    // in use, so the test cannot run.
    void* probe = ::operator new(1, std::nothrow);
    ky::test::refuseObjectAllocations(false);
    if (probe != nullptr)
    {
        ::operator delete(probe);
        GTEST_SKIP() << "the non-throwing operator new is not this executable's";
    }

    const std::size_t requests = ky::test::objectAllocationRequests();
    const std::size_t liveBlocks = ky::test::heapCounters().liveBlocks;
    ky::test::refuseObjectAllocations(true);
    KyExtension* refused = getKyExtension(KY_EXTENSION_PARTICLE_SURFACE);
    ky::test::refuseObjectAllocations(false);
    EXPECT_EQ(refused, nullptr);
    releaseKyExtension(refused);
    // Exactly one object request was made and no block stayed live, so the refusal produced null
    // without leaving part of an object.
    EXPECT_EQ(ky::test::objectAllocationRequests(), requests + 1);
    EXPECT_EQ(ky::test::heapCounters().liveBlocks, liveBlocks);

    KyExtension* granted = getKyExtension(KY_EXTENSION_PARTICLE_SURFACE);
    ASSERT_NE(granted, nullptr);
    EXPECT_EQ(granted->getExtensionType(), KY_EXTENSION_PARTICLE_SURFACE);
    releaseKyExtension(granted);
}
} // namespace
