// Every hostile value a host or a user can hand the object, each meeting a
// builder that already knows a good scene. Whatever a case gets, the outputs
// stay consistent, a second build gives the same bits, and the good scene
// builds exactly as before once good values return.

#include "Scenes.h"
#include "extension/ParticleSurfaceBuilder.h"
#include "support/CountingHeap.h"
#include "support/MeshSnapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace
{
// The viewport of the good frame; framingCamera also gets width / height (4:3) as its aspect, so
// the camera's picture and the viewport agree.
constexpr float width = 320.0f;
constexpr float height = 240.0f;
// Shared by the case table and by the particle helpers below, which multiply by or substitute
// these values.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

using ky::test::Mesh;
using ky::test::meshOf;

// The inputs of one build; a case changes some of them.
struct Frame
{
    // A column-major world-to-clip matrix, filled by SetUpTestSuite from framingCamera; cases
    // overwrite single entries by index c * 4 + r.
    std::array<float, 16> camera;
    float viewportWidth = width, viewportHeight = height, cellSize = 2.0f, radius = 0.025f;
    std::uint32_t levelCount = 1, depthBlurPasses = 2, smoothingPasses = 2;
    bool windingOrder = true;
    // When false, apply skips setViewProjection entirely, so the builder keeps whatever camera it
    // had before.
    bool setCamera = true;
    // useParticles zero-fills these leading bytes, and apply starts reading just after them.
    std::vector<unsigned char> bytes; // the particle stream, `offset` bytes in
    std::size_t offset = 0;
    // A stride of 12 bytes packs the three floats of each particle with no gap between particles.
    std::uint32_t count = 0, stride = 12;

    void useParticles(const std::vector<float>& particles)
    {
        // The buffer is sized from the current offset, so a case must set offset before calling
        // this. Trailing floats that do not make a whole particle are dropped from count: 27
        // floats give 9 particles, 28 still give 9.
        bytes.assign(offset + particles.size() * sizeof(float), 0);
        std::memcpy(bytes.data() + offset, particles.data(), particles.size() * sizeof(float));
        count = std::uint32_t(particles.size() / 3);
    }

    // Every input is set again before each build. A builder that built the good scene therefore
    // carries no stale value into the hostile build, except the camera when setCamera is false.
    void apply(ParticleSurfaceBuilder& builder) const
    {
        if (setCamera)
            builder.setViewProjection(camera.data(), viewportWidth, viewportHeight);
        builder.setCellSize(cellSize);
        builder.setParticleRadius(radius);
        builder.setLevelCount(levelCount);
        builder.setDepthBlurPasses(depthBlurPasses);
        builder.setSmoothingPasses(smoothingPasses);
        builder.setWindingOrder(windingOrder);
        // With offset 1 this pointer is one byte off a float boundary; the builder is left to read
        // the stream through count and stride.
        builder.buildMesh(count, reinterpret_cast<const float*>(bytes.data() + offset), stride, 0, 0, 0, 0);
    }
};

// What a case demands of its first hostile build, on top of the consistency checks every case
// gets.
enum class Outcome
{
    Empty,    // no vertex, normal or index
    Mesh,     // at least one triangle
    Whatever, // consistent, possibly empty
};

// change edits a copy of the good frame and receives the scene's particles, for the cases that
// rebuild the stream.
struct HostileCase
{
    const char* name;
    std::function<void(Frame&, const std::vector<float>&)> change;
    Outcome outcome;
};

// Lets gtest print a failing parameter by its name instead of as raw bytes.
void PrintTo(const HostileCase& hostileCase, std::ostream* out)
{
    *out << hostileCase.name;
}

class HostileInput : public ::testing::TestWithParam<HostileCase>
{
protected:
    // Runs once for the whole suite. The scene, the good frame and the reference mesh are shared
    // by every case through the static inline members.
    static void SetUpTestSuite()
    {
        std::string source;
        scene = ky::test::sceneParticles(source);
        good.camera = ky::test::framingCamera(scene, width / height);
        good.useParticles(scene);
        ParticleSurfaceBuilder builder;
        good.apply(builder);
        reference = meshOf(builder);
    }

    static inline std::vector<float> scene;
    static inline Frame good;
    static inline Mesh reference;
};

// The builder first builds the good scene, so the hostile values meet a builder that already holds
// state. It then builds the hostile frame, is checked, rebuilds the hostile frame, and must
// finally reproduce the reference.
TEST_P(HostileInput, GetsItsOutcomeAndTheObjectRecovers)
{
    // Without triangles in the reference, the Mesh outcomes and the recovery comparison would
    // prove nothing.
    ASSERT_FALSE(reference.indices.empty());
    ParticleSurfaceBuilder builder;
    good.apply(builder);

    Frame hostile = good;
    GetParam().change(hostile, scene);
    // The warmed-up builder would still hold the good camera, so this case needs a builder that
    // never got one. It returns before the repeat and recovery checks.
    if (!hostile.setCamera)
    {
        ParticleSurfaceBuilder fresh;
        hostile.apply(fresh);
        EXPECT_TRUE(meshOf(fresh).vertices.empty());
        return;
    }
    hostile.apply(builder);
    const Mesh first = meshOf(builder);

    // These three checks hold for every case: one normal per vertex, whole triangles only, and
    // every index naming an existing vertex.
    ASSERT_EQ(first.normals.size(), first.vertices.size());
    ASSERT_EQ(first.indices.size() % 3, 0u);
    for (const std::uint32_t index : first.indices)
        ASSERT_LT(index, first.vertices.size());
    switch (GetParam().outcome)
    {
    case Outcome::Empty:
        EXPECT_TRUE(first.vertices.empty() && first.indices.empty());
        break;
    case Outcome::Mesh:
        EXPECT_FALSE(first.indices.empty());
        break;
    case Outcome::Whatever:
        break;
    }

    // Identical bits on the same builder show that the first hostile build left no state that
    // changes the next build.
    hostile.apply(builder);
    EXPECT_EQ(meshOf(builder), first) << "a repeated build differs";
    // The builder that took hostile input twice must now match the reference from a brand-new
    // builder, bit for bit.
    good.apply(builder);
    EXPECT_EQ(meshOf(builder), reference) << "the good scene builds differently afterwards";
}

void scaleParticles(Frame& frame, const std::vector<float>& scene, float factor)
{
    // With factor infinity, every nonzero coordinate becomes plus or minus infinity, but a zero
    // coordinate becomes NaN, since 0 times infinity is NaN.
    std::vector<float> scaled = scene;
    for (float& value : scaled)
        value *= factor;
    frame.useParticles(scaled);
}

// Every coordinate at least 1e30 from the origin, keeping its sign: the
// particles sit towards vanishing points, at a footprint far below a node.
void hugeParticles(Frame& frame, const std::vector<float>& scene)
{
    std::vector<float> far = scene;
    for (float& value : far)
        value = std::copysign(1e30f, value) * (1.0f + std::fabs(value));
    frame.useParticles(far);
}

void everyOther(Frame& frame, const std::vector<float>& scene, float value)
{
    std::vector<float> spoiled = scene;
    // Stepping by 6 floats moves two particles at a time. Only the x coordinate of particles 0, 2,
    // 4 and so on is spoiled, so the other half of the cloud stays intact and still yields a mesh.
    for (std::size_t k = 0; k < spoiled.size(); k += 6)
        spoiled[k] = value;
    frame.useParticles(spoiled);
}

// Each case names the strongest outcome it can demand. Whatever is used where only the consistency
// and recovery checks apply.
const HostileCase hostileCases[] = {
    {"BuildBeforeTheCamera", [](Frame& f, const auto&) { f.setCamera = false; }, Outcome::Empty},
    {"NaNInTheMatrix", [](Frame& f, const auto&) { f.camera[5] = nan; }, Outcome::Empty},
    {"InfinityInTheMatrix", [](Frame& f, const auto&) { f.camera[0] = infinity; }, Outcome::Empty},
    {"ZeroMatrix", [](Frame& f, const auto&) { f.camera.fill(0.0f); }, Outcome::Empty},
    {"SingularMatrix",
     [](Frame& f, const auto&) {
         // In the column-major layout, index c * 4 + r is row r of column c. This loop zeroes row
         // 2 (clip z); the eye-plane case below zeroes row 3 (clip w).
         for (int c = 0; c < 4; ++c)
             f.camera[c * 4 + 2] = 0.0f; // no depth row: nothing to invert
     },
     Outcome::Whatever},
    {"EveryParticleBehindTheEye",
     [](Frame& f, const auto&) {
         for (float& entry : f.camera)
             entry = -entry; // the same picture with every clip w negative
     },
     Outcome::Whatever},
    {"EveryParticleOnTheEyePlane",
     [](Frame& f, const auto&) {
         for (int c = 0; c < 4; ++c)
             f.camera[c * 4 + 3] = 0.0f; // clip w 0 counts as 1
     },
     Outcome::Whatever},
    {"ZeroViewport", [](Frame& f, const auto&) { f.viewportWidth = f.viewportHeight = 0.0f; }, Outcome::Empty},
    {"NegativeViewport", [](Frame& f, const auto&) { f.viewportWidth = -width; }, Outcome::Empty},
    {"NaNViewport", [](Frame& f, const auto&) { f.viewportHeight = nan; }, Outcome::Empty},
    {"InfiniteViewport", [](Frame& f, const auto&) { f.viewportWidth = infinity; }, Outcome::Empty},
    {"ViewportOfTooManyNodes", [](Frame& f, const auto&) { f.viewportWidth = f.viewportHeight = 1e9f; },
     Outcome::Empty},
    {"ZeroCellSize", [](Frame& f, const auto&) { f.cellSize = 0.0f; }, Outcome::Empty},
    {"NegativeCellSize", [](Frame& f, const auto&) { f.cellSize = -2.0f; }, Outcome::Empty},
    {"NaNCellSize", [](Frame& f, const auto&) { f.cellSize = nan; }, Outcome::Empty},
    {"InfiniteCellSize", [](Frame& f, const auto&) { f.cellSize = infinity; }, Outcome::Empty},
    {"DenormalCellSize", [](Frame& f, const auto&) { f.cellSize = 1e-45f; }, Outcome::Empty},
    {"CellSizeOfTooManyNodes", [](Frame& f, const auto&) { f.cellSize = 1e-4f; }, Outcome::Empty},
    {"CellLargerThanTheViewport", [](Frame& f, const auto&) { f.cellSize = 1e30f; }, Outcome::Whatever},
    {"NoParticles", [](Frame& f, const auto&) { f.count = 0; }, Outcome::Empty},
    {"EveryParticleNaN", [](Frame& f, const auto& s) { scaleParticles(f, s, nan); }, Outcome::Empty},
    {"EveryParticleInfinite", [](Frame& f, const auto& s) { scaleParticles(f, s, infinity); }, Outcome::Empty},
    {"EveryParticleHuge", [](Frame& f, const auto& s) { hugeParticles(f, s); }, Outcome::Empty},
    {"EveryParticleTiny", [](Frame& f, const auto& s) { scaleParticles(f, s, 1e-30f); }, Outcome::Whatever},
    {"EveryOtherParticleNaN", [](Frame& f, const auto& s) { everyOther(f, s, nan); }, Outcome::Mesh},
    {"EveryOtherParticleInfinite", [](Frame& f, const auto& s) { everyOther(f, s, -infinity); }, Outcome::Mesh},
    {"StrideZeroRepeatsTheFirstParticle", [](Frame& f, const auto&) { f.stride = 0; }, Outcome::Whatever},
    {"StrideRoundedDown", [](Frame& f, const auto&) { f.stride = 15; }, Outcome::Mesh},
    {"OverlappingStride",
     [](Frame& f, const auto&) {
         // A stride of 4 bytes is shorter than a particle's 12, so particle k reads floats k, k +
         // 1 and k + 2, overlapping its neighbours.
         f.stride = 4;
         // Two fewer particles than floats keeps the last read inside the buffer: 9 floats give 7
         // particles, and the last one reads floats 6 to 8.
         f.count = std::uint32_t(f.bytes.size() / 4 - 2);
     },
     Outcome::Whatever},
    {"MisalignedPositions",
     [](Frame& f, const auto& s) {
         // The offset must be set before useParticles, which lays the floats out one byte into the
         // buffer.
         f.offset = 1;
         f.useParticles(s);
     },
     Outcome::Mesh},
    {"ZeroRadius", [](Frame& f, const auto&) { f.radius = 0.0f; }, Outcome::Empty},
    {"NegativeRadius", [](Frame& f, const auto&) { f.radius = -0.025f; }, Outcome::Whatever},
    {"NaNRadius", [](Frame& f, const auto&) { f.radius = nan; }, Outcome::Empty},
    {"InfiniteRadius", [](Frame& f, const auto&) { f.radius = infinity; }, Outcome::Empty},
    {"HugeRadius",
     [](Frame& f, const auto&) {
         f.radius = 1e20f; // every particle covers the whole grid: a few suffice
         // Only the first 64 particles of the stream are read.
         f.count = 64;
     },
     Outcome::Mesh},
    {"DenormalRadius", [](Frame& f, const auto&) { f.radius = 1e-42f; }, Outcome::Empty},
    {"LevelCountPastTheLimit", [](Frame& f, const auto&) { f.levelCount = 0xffffffffu; }, Outcome::Mesh},
    {"ManySmoothingPasses",
     [](Frame& f, const auto&) {
         // Both pass counts are raised far above the good frame's 2, and the case still demands
         // triangles.
         f.depthBlurPasses = 64;
         f.smoothingPasses = 64;
     },
     Outcome::Mesh},
    {"ClockwiseWinding", [](Frame& f, const auto&) { f.windingOrder = false; }, Outcome::Mesh},
};

// gtest builds test names from these strings, so every case name must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(hostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A host creates, builds and releases objects for hours; neither the array
// heap nor the process heap may creep.
TEST(MemoryOverCycles, CreateBuildReleaseKeepsMemoryFlat)
{
    // The source name is not used here.
    std::string source;
    const std::vector<float> particles = ky::test::sceneParticles(source);
    const auto camera = ky::test::framingCamera(particles, width / height);
    // liveBlocks counts only the array blocks that go through the counting heap. After every
    // release it must be back at this value.
    const std::size_t baseline = ky::test::heapCounters().liveBlocks;
    // Each cycle goes through the C interface: it creates an object, configures and builds it, and
    // releases it. The level count alternates between 1 and 4, so two allocation patterns are
    // exercised.
    const auto cycle = [&](std::uint32_t levels) {
        KyExtension* extension = getKyExtension(KY_EXTENSION_PARTICLE_SURFACE);
        auto* surface = static_cast<KyExtensionParticleSurface*>(extension);
        surface->setViewProjection(camera.data(), width, height);
        surface->setCellSize(2.0f);
        surface->setParticleRadius(0.025f);
        surface->setLevelCount(levels);
        surface->buildMesh(std::uint32_t(particles.size() / 3), particles.data(), 12, 0, 0, 0, 0);
        EXPECT_GT(surface->getIndices().size(), 0u);
        releaseKyExtension(extension);
        EXPECT_EQ(ky::test::heapCounters().liveBlocks, baseline);
    };
#if defined(__GLIBC__)
    // uordblks is glibc's count of bytes in allocated chunks. Elsewhere this lambda returns 0, and
    // the final check passes trivially.
    const auto bytesInUse = [] { return mallinfo2().uordblks; };
#else
    const auto bytesInUse = [] { return std::size_t(0); };
#endif
    // Eight warm-up cycles let runtime caches settle before the baseline is read.
    for (int k = 0; k < 8; ++k)
        cycle(1 + 3 * (k % 2));
    // The C runtime's caches may keep a few blocks once; a leak of even 21
    // bytes a cycle shows past this allowance.
    const std::size_t settled = bytesInUse();
    for (int k = 0; k < 200; ++k)
        cycle(1 + 3 * (k % 2));
    // A leak of 21 bytes per cycle adds 200 × 21 = 4200 bytes, which exceeds the 4096-byte
    // allowance.
    EXPECT_LE(bytesInUse(), settled + 4096);
}
} // namespace
