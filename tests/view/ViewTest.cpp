/*
 * Checks ParticleSurfaceBuilder's grid sizing, ky::invertMatrix, and unprojection from viewport
 * coordinates back to world space. The grid tests call setCellSize and setViewProjection, then
 * read gridWidth, gridHeight, gridNodeCount and the two grid buffers directly. The unprojection
 * tests rely on setViewProjection storing the viewport size and filling inverseViewProjection,
 * which some tests then overwrite by hand. The last test requires unprojectVertices on each forced
 * SIMD path to give, for every vertex, exactly the bits that unproject gives it alone.
 */
#include "extension/ParticleSurfaceBuilder.h"
#include "surface/SplatKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace
{
// A column-major identity: used as the camera, world points equal normalised device coordinates,
// so unprojection results can be read straight off the viewport.
constexpr float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// One viewport with a cell size and the node counts expected along each axis; zero counts mean the
// builder must refuse to make a grid.
struct GridCase
{
    const char* name;
    float width, height, cellSize;
    std::int32_t nodesWide, nodesHigh;
};

std::ostream& operator<<(std::ostream& out, const GridCase& c)
{
    return out << c.name;
}

class GridSizing : public ::testing::TestWithParam<GridCase>
{
};

TEST_P(GridSizing, NodeCountsComeFromTheRoundedReciprocal)
{
    const GridCase& c = GetParam();
    ParticleSurfaceBuilder builder;
    builder.setCellSize(c.cellSize);
    builder.setViewProjection(identity, c.width, c.height);
    // A cell of 4 has an exact reciprocal and gives 640 / 4 + 1 = 161 nodes; with a cell of 5, the
    // expected 130 is one more than 640 / 5 + 1, which is what the test name ties to the rounded
    // reciprocal.
    EXPECT_EQ(builder.gridWidth, c.nodesWide);
    EXPECT_EQ(builder.gridHeight, c.nodesHigh);
    EXPECT_EQ(builder.gridNodeCount, c.nodesWide * c.nodesHigh);
    // The grid buffers must be sized to exactly the node count, including zero for the refused
    // cases.
    EXPECT_EQ(builder.weightGrid.size(), std::uint32_t(c.nodesWide * c.nodesHigh));
    EXPECT_EQ(builder.depthGrid.size(), std::uint32_t(c.nodesWide * c.nodesHigh));
}

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// A 0 by 0 viewport still gives one node; 1e9 by 1e9 at cell 1 would exceed the int32 node count,
// so it must give zero counts, like the NaN, infinite and negative inputs.
INSTANTIATE_TEST_SUITE_P(Viewports, GridSizing,
                         ::testing::Values(GridCase{"vga_cell_5", 640, 480, 5, 130, 98},
                                           GridCase{"vga_cell_4", 640, 480, 4, 161, 121},
                                           GridCase{"hd_cell_5", 1280, 720, 5, 258, 146},
                                           GridCase{"xga_cell_5", 1024, 768, 5, 206, 155},
                                           GridCase{"empty_viewport", 0, 0, 5, 1, 1},
                                           // No meaningful grid: empty, and builds stay empty.
                                           GridCase{"cell_0", 640, 480, 0, 0, 0},
                                           GridCase{"cell_negative", 640, 480, -5, 0, 0},
                                           GridCase{"cell_nan", 640, 480, nan, 0, 0},
                                           GridCase{"cell_infinite", 640, 480, infinity, 0, 0},
                                           GridCase{"width_negative", -640, 480, 5, 0, 0},
                                           GridCase{"width_infinite", infinity, 480, 5, 0, 0},
                                           GridCase{"over_2_31_nodes", 1e9f, 1e9f, 1, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Before any camera the viewport is taken as empty, which matches the single node of the
// empty_viewport case.
TEST(GridSizingState, CellSizeBeforeTheCameraSizesFromAnEmptyViewport)
{
    ParticleSurfaceBuilder builder;
    builder.setCellSize(4.0f);
    EXPECT_EQ(builder.gridNodeCount, 1);
}

TEST(GridSizingState, SameViewportKeepsStorageAndSmallerOneShrinks)
{
    ParticleSurfaceBuilder builder;
    builder.setViewProjection(identity, 640, 480);
    // Remembers the buffer addresses, so a repeated call with the same size can be seen to keep
    // its storage.
    float* const weights = builder.weightGrid.first;
    float* const depths = builder.depthGrid.first;
    builder.setViewProjection(identity, 640, 480);
    EXPECT_EQ(builder.weightGrid.first, weights);
    EXPECT_EQ(builder.depthGrid.first, depths);
    builder.setViewProjection(identity, 320, 240);
    // Shrinking must release capacity down to the new node count, not just lower the size.
    EXPECT_EQ(builder.weightGrid.capacity(), std::uint32_t(builder.gridNodeCount));
    EXPECT_EQ(builder.depthGrid.capacity(), std::uint32_t(builder.gridNodeCount));
}

TEST(MatrixInverse, IdentityAndSingular)
{
    float inverse[16];
    ky::invertMatrix(identity, inverse);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(inverse[k], identity[k]);

    const float zero[16] = {};
    // A singular matrix must give all zeros rather than infinities or NaN.
    ky::invertMatrix(zero, inverse);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(inverse[k], 0.0f);
}

TEST(MatrixInverse, ProductWithTheSourceIsTheIdentity)
{
    const float m[16] = {1.2f, 0.1f, 0.0f, 0.3f, -0.4f, 2.0f, 0.5f, 0.0f, 0.0f, 0.7f, -1.0f, -1.0f, 3.0f, 1.0f, 2.0f, 5.0f};
    float inverse[16];
    ky::invertMatrix(m, inverse);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
        {
            double sum = 0.0;
            // The matrices are column-major, so m[k * 4 + r] is row r, column k, and sum is entry
            // (r, c) of m times its inverse.
            for (int k = 0; k < 4; ++k)
                sum += double(m[k * 4 + r]) * inverse[c * 4 + k];
            EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-5) << r << "," << c;
        }
}

TEST(Unprojection, IdentityCameraMapsTheViewportOntoNormalisedDevice)
{
    ParticleSurfaceBuilder builder;
    builder.setViewProjection(identity, 640, 480);
    Float3 out;
    // x maps as 2 * 320 / 640 - 1 = 0 and y as 2 * 240 / 480 - 1 = 0, while depth passes through
    // unchanged, even the out-of-range -3 below.
    builder.unproject({320, 240, 0.5f}, out);
    EXPECT_EQ(out.x, 0.0f);
    EXPECT_EQ(out.y, 0.0f);
    EXPECT_EQ(out.z, 0.5f);
    builder.unproject({0, 0, 0.25f}, out);
    EXPECT_EQ(out.x, -1.0f);
    EXPECT_EQ(out.y, -1.0f);
    EXPECT_EQ(out.z, 0.25f);
    builder.unproject({640, 480, -3.0f}, out);
    EXPECT_EQ(out.x, 1.0f);
    EXPECT_EQ(out.y, 1.0f);
    EXPECT_EQ(out.z, -3.0f);
}

TEST(Unprojection, ZeroMatrixGivesTheOrigin)
{
    ParticleSurfaceBuilder builder;
    const float zero[16] = {};
    builder.setViewProjection(zero, 640, 480);
    // Starts non-zero, so the zeros expected below must have been written by unproject.
    Float3 out{1, 1, 1};
    builder.unproject({100, 50, 0.5f}, out);
    EXPECT_EQ(out.x, 0.0f);
    EXPECT_EQ(out.y, 0.0f);
    EXPECT_EQ(out.z, 0.0f);
}

// Column-major OpenGL-style perspective looking down -z from the origin.
void perspective(float m[16])
{
    // f is about the square root of 3, the focal factor of a 60 degree vertical field of view.
    const float f = 1.7320508f, nearPlane = 0.1f, farPlane = 50.0f, aspect = 640.0f / 480.0f;
    const float values[16] = {f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (farPlane + nearPlane) / (nearPlane - farPlane), -1,
                              0, 0, 2 * farPlane * nearPlane / (nearPlane - farPlane), 0};
    for (int k = 0; k < 16; ++k)
        m[k] = values[k];
}

TEST(Unprojection, PerspectiveRoundTripReturnsTheWorldPoint)
{
    float m[16];
    perspective(m);
    ParticleSurfaceBuilder builder;
    builder.setViewProjection(m, 640, 480);
    for (const Float3 p : {Float3{0.3f, -0.2f, -2.0f}, Float3{-1.0f, 0.5f, -7.5f}, Float3{2.0f, 1.0f, -20.0f}})
    {
        const float cx = p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12];
        const float cy = p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13];
        const float cz = p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14];
        const float cw = p.x * m[3] + p.y * m[7] + p.z * m[11] + m[15];
        // Depth is handed over as clip z before the divide by w; the identity test, where w is 1,
        // cannot tell the two apart, but this round trip can.
        const Float3 viewport{640.0f * (cx / cw + 1) * 0.5f, 480.0f * (cy / cw + 1) * 0.5f, cz};
        Float3 world;
        builder.unproject(viewport, world);
        // Float error grows with distance from the eye, so the tolerance scales with depth.
        const float tolerance = 1e-4f * std::fabs(p.z);
        EXPECT_NEAR(world.x, p.x, tolerance);
        EXPECT_NEAR(world.y, p.y, tolerance);
        EXPECT_NEAR(world.z, p.z, tolerance);

        Float3 inPlace = viewport;
        // Input and output alias here, and the result must match the separate-buffer call bit for
        // bit.
        builder.unproject(inPlace, inPlace);
        EXPECT_EQ(std::memcmp(&inPlace, &world, sizeof world), 0);
    }
}

TEST(Unprojection, VanishingDenominatorUsesTheUnscaledPoint)
{
    // q[11] = 1 and z = 1 make 1 - z*q[11] zero: d counts as 0, then 1.
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ParticleSurfaceBuilder builder;
    builder.setViewProjection(m, 2, 2);
    // Written after setViewProjection, which fills inverseViewProjection and would otherwise
    // replace this entry.
    builder.inverseViewProjection[11] = 1.0f;
    Float3 out;
    builder.unproject({2, 2, 1.0f}, out);
    EXPECT_EQ(out.x, 1.0f);
    EXPECT_EQ(out.y, 1.0f);
    EXPECT_EQ(out.z, 0.0f);
}
} // namespace

namespace
{
// Every vertex of the mesh, carried back by unprojectVertices, has the bits
// unproject gives it alone: random points, points whose denominator or
// numerator vanishes, an odd count so the last vertex goes alone.
TEST(Unprojection, WholeMeshMatchesOneVertexAtATime)
{
    ParticleSurfaceBuilder builder;
    builder.viewportWidth = 640.0f;
    builder.viewportHeight = 480.0f;
    // A fixed seed keeps the random matrix and points the same on every run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> entry(-2.0f, 2.0f);
    for (float& q : builder.inverseViewProjection)
        q = entry(random);
    builder.inverseViewProjection[11] = 0.5f; // z = 2 makes the denominator 0
    std::vector<Float3> points;
    std::uniform_real_distribution<float> coordinate(-50.0f, 700.0f), depth(-3.0f, 3.0f);
    for (int k = 0; k < 101; ++k)
        points.push_back({coordinate(random), coordinate(random), k % 7 == 0 ? 2.0f : depth(random)});
    points.push_back({320.0f, 240.0f, 0.0f});
    // Negative zero depth checks that the vector paths keep the sign of zero exactly as the
    // single-vertex path does.
    points.push_back({0.0f, 0.0f, -0.0f});
    const auto expectEveryVertexAlone = [&] {
        // The SSE2 path, and the AVX2 and AVX-512 ones where the processor
        // has them; vertices beyond the last eight go four or two at a time.
        struct Path
        {
            bool avx2, avx512;
        };
        std::vector<Path> paths{{false, false}};
        if (ky::processorHasAvx2())
            paths.push_back({true, false});
        // AVX-512 is only tried alongside AVX2, matching the flag pairs the builder is given.
        if (ky::processorHasAvx2() && ky::processorHasAvx512())
            paths.push_back({true, true});
        for (const auto [avx2, avx512] : paths)
        {
            builder.avx2Available = avx2;
            builder.avx512Available = avx512;
            // unprojectVertices rewrites vertices in place, so each path starts again from the
            // original points.
            builder.vertices.clear();
            for (const Float3& p : points)
                ASSERT_TRUE(builder.vertices.pushBack(p));
            builder.unprojectVertices();
            for (std::size_t k = 0; k < points.size(); ++k)
            {
                Float3 expected;
                builder.unproject(points[k], expected);
                // memcmp rather than float equality, so that NaN results and signed zeros must
                // also match exactly.
                EXPECT_EQ(std::memcmp(&builder.vertices[std::uint32_t(k)], &expected, sizeof expected), 0)
                    << "vertex " << k << " AVX2 " << avx2 << " AVX-512 " << avx512;
            }
        }
    };
    expectEveryVertexAlone();

    // The numerator vanishes too: d = 0 becomes 1.
    builder.inverseViewProjection[3] = builder.inverseViewProjection[7] = builder.inverseViewProjection[15] = 0.0f;
    expectEveryVertexAlone();
}
} // namespace
