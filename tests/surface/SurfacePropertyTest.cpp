// Properties of whole builds over generated particle scenes: several cameras,
// every level count, both windings. Every mesh is well formed; with the
// identity camera and mesh smoothing off, every triangle keeps the
// orientation of its winding and the multi-level mesh covers exactly the
// area of the single-level one.

#include "extension/ParticleSurfaceBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace
{
struct Camera
{
    const char* name;
    float matrix[16]; // column-major, world to clip
    float width, height, cellSize, particleRadius;
    bool identity;
};

// Column-major product a * b.
void multiply(const float a[16], const float b[16], float result[16])
{
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
        {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += a[k * 4 + r] * b[c * 4 + k];
            result[c * 4 + r] = sum;
        }
}

std::vector<Camera> cameras()
{
    std::vector<Camera> list;
    list.push_back({"identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 128, 96, 2, 0.06f, true});
    // Odd node counts leave columns and rows over at the coarser levels.
    list.push_back({"identity, cell 3", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 200, 150, 3, 0.05f, true});

    // Turned about y and x and scaled: a parallel projection.
    Camera turned{"turned", {}, 160, 120, 2, 0.05f, false};
    const float cy = std::cos(0.5f), sy = std::sin(0.5f), cx = std::cos(0.3f), sx = std::sin(0.3f);
    const float aboutY[16] = {cy, 0, -sy, 0, 0, 1, 0, 0, sy, 0, cy, 0, 0, 0, 0, 1};
    const float aboutX[16] = {1, 0, 0, 0, 0, cx, sx, 0, 0, -sx, cx, 0, 0, 0, 0, 1};
    const float scale[16] = {0.8f, 0, 0, 0, 0, 0.8f, 0, 0, 0, 0, 0.8f, 0, 0, 0, 0.5f, 1};
    float rotation[16];
    multiply(aboutY, aboutX, rotation);
    multiply(scale, rotation, turned.matrix);
    list.push_back(turned);

    // A perspective camera four units in front of the scene.
    Camera perspective{"perspective", {}, 160, 90, 2, 0.12f, false};
    const float f = 1.0f / std::tan(25.0f * 3.14159265f / 180.0f), aspect = 160.0f / 90.0f;
    const float nearPlane = 1.0f, farPlane = 10.0f;
    const float projection[16] = {f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (farPlane + nearPlane) / (nearPlane - farPlane),
                                  -1, 0, 0, 2.0f * farPlane * nearPlane / (nearPlane - farPlane), 0};
    const float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -4, 1};
    multiply(projection, view, perspective.matrix);
    list.push_back(perspective);
    return list;
}

// One to four blobs at different depths (so that they overlap with depth
// jumps), some reaching past the viewport's edges, plus a little spray.
std::vector<float> scene(std::uint32_t seed)
{
    std::mt19937 random(seed);
    const auto uniform = [&](float low, float high) {
        return low + (high - low) * float(random() >> 8) * (1.0f / 16777216.0f);
    };
    std::vector<float> particles;
    const int blobs = 1 + int(random() % 4);
    for (int b = 0; b < blobs; ++b)
    {
        const float centre[3] = {uniform(-1.1f, 1.1f), uniform(-1.1f, 1.1f), uniform(0.0f, 0.9f)};
        const float radius = uniform(0.1f, 0.4f);
        const int count = 60 + int(random() % 200);
        for (int k = 0; k < count;)
        {
            const float p[3] = {uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
            if (p[0] * p[0] + p[1] * p[1] + p[2] * p[2] > 1.0f)
                continue;
            for (int a = 0; a < 3; ++a)
                particles.push_back(centre[a] + radius * p[a]);
            ++k;
        }
    }
    for (int k = int(random() % 20); k > 0; --k)
        for (const float value : {uniform(-1.0f, 1.0f), uniform(-1.0f, 1.0f), uniform(0.0f, 0.9f)})
            particles.push_back(value);
    return particles;
}

double signedArea(const Float3& a, const Float3& b, const Float3& c)
{
    return (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
}

double length(const Float3& a, const Float3& b)
{
    return std::hypot(double(b.x) - a.x, double(b.y) - a.y);
}

// Checks the outputs of one build; counts failures so that a broken build
// reports a few triangles, not thousands.
void expectWellFormed(const ParticleSurfaceBuilder& builder)
{
    const std::uint32_t vertexCount = builder.vertices.size();
    ASSERT_EQ(builder.indices.size() % 3, 0u);
    ASSERT_EQ(builder.normals.size(), vertexCount);
    for (const std::uint32_t index : builder.indices)
        ASSERT_LT(index, vertexCount);
    for (const Float3& n : builder.normals)
    {
        const double norm = std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
        const bool zero = n.x == 0.0f && n.y == 0.0f && n.z == 0.0f;
        ASSERT_TRUE(zero || std::fabs(norm - 1.0) <= 1e-5) << "normal (" << n.x << ", " << n.y << ", " << n.z << ")";
    }
}

// Total area in the world xy plane, which the identity camera maps linearly
// onto the viewport; expects no triangle against its winding beyond the
// rounding of its corners.
double coveredArea(const ParticleSurfaceBuilder& builder)
{
    double total = 0.0;
    int reversed = 0;
    const DynamicArray<Float3>& v = builder.vertices;
    for (std::uint32_t t = 0; t + 3 <= builder.indices.size(); t += 3)
    {
        const Float3& a = v[builder.indices[t]];
        const Float3& b = v[builder.indices[t + 1]];
        const Float3& c = v[builder.indices[t + 2]];
        const double area = signedArea(a, b, c);
        const double tolerance = 2e-6 * (length(a, b) + length(b, c) + length(c, a));
        if ((builder.windingOrder ? area : -area) < -tolerance && ++reversed <= 3)
            ADD_FAILURE() << "triangle " << t / 3 << " runs against its winding: twice its area is " << area;
        total += std::fabs(area) * 0.5;
    }
    return total;
}

TEST(SurfaceProperties, GeneratedScenesGiveWellFormedMeshes)
{
    const std::vector<Camera> cameraList = cameras();
    ParticleSurfaceBuilder builder;
    constexpr std::uint32_t frames = 240;
    for (std::uint32_t frame = 0; frame < frames; ++frame)
    {
        const Camera& camera = cameraList[frame % cameraList.size()];
        SCOPED_TRACE(::testing::Message() << "frame " << frame << ", camera " << camera.name);
        builder.setCellSize(camera.cellSize);
        builder.setViewProjection(camera.matrix, camera.width, camera.height);
        builder.setParticleRadius(camera.particleRadius);
        const std::vector<float> particles = scene(frame + 1);
        const auto count = std::uint32_t(particles.size() / 3);

        for (const std::uint32_t smoothing : {2u, 0u})
        {
            if (smoothing == 0 && !camera.identity)
                continue;
            builder.setSmoothingPasses(smoothing);
            for (const bool winding : {true, false})
            {
                builder.setWindingOrder(winding);
                double singleLevelArea = 0.0;
                for (std::uint32_t levels = 0; levels <= 10; ++levels)
                {
                    SCOPED_TRACE(::testing::Message() << "smoothing " << smoothing << ", winding " << winding
                                                      << ", levels " << levels);
                    builder.setLevelCount(levels);
                    builder.buildMesh(count, particles.data(), 12, 0, 0, 0, 0);
                    ASSERT_NO_FATAL_FAILURE(expectWellFormed(builder));
                    if (smoothing != 0)
                        continue;
                    const double area = coveredArea(builder);
                    if (levels == 0)
                        singleLevelArea = area;
                    else
                        EXPECT_NEAR(area, singleLevelArea, 1e-7 * singleLevelArea + 1e-12);
                    if (::testing::Test::HasFailure())
                        return;
                }
            }
        }
    }
}
} // namespace
