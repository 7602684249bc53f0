// The cut at depth jumps on a small two-layer scene: a near sheet joined to a
// far sheet by the wall triangles that the extraction makes where a near part
// overlaps a far one.

#include "host/DepthJumpCut.h"
#include "host/TriangleRaster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
using kyhost::Matrix;

Matrix camera()
{
    kyhost::LookAt look;
    look.eye = {0, 0, 10};
    look.target = {0, 0, 0};
    look.nearPlane = 1;
    look.farPlane = 50;
    return kyhost::viewProjection(look, 1.0);
}

// A grid of vertices, n x n, on the lines of sight of a 2 x 2 square; the
// left columns at distance nearDistance from the eye, the right ones at
// farDistance, two triangles per cell.
kyformats::SurfaceMesh twoLayers(int n, int nearColumns, double nearDistance, double farDistance)
{
    kyformats::SurfaceMesh mesh;
    for (int row = 0; row < n; ++row)
        for (int column = 0; column < n; ++column)
        {
            const kyhost::Vec3 onScreen{-1.0 + 2.0 * column / (n - 1), -1.0 + 2.0 * row / (n - 1), 0.0};
            const kyhost::Vec3 direction = kyhost::normalized(onScreen - kyhost::Vec3{0, 0, 10});
            const double distance = column < nearColumns ? nearDistance : farDistance;
            const kyhost::Vec3 p = kyhost::Vec3{0, 0, 10} + direction * distance;
            mesh.positions.insert(mesh.positions.end(), {float(p.x), float(p.y), float(p.z)});
            mesh.normals.insert(mesh.normals.end(), {0, 0, 1});
        }
    for (int row = 0; row + 1 < n; ++row)
        for (int column = 0; column + 1 < n; ++column)
        {
            const std::uint32_t a = std::uint32_t(row * n + column), b = a + 1, c = a + std::uint32_t(n), d = c + 1;
            mesh.indices.insert(mesh.indices.end(), {a, b, d, a, d, c});
        }
    return mesh;
}

double distanceFromEye(const kyformats::SurfaceMesh& mesh, std::uint32_t v)
{
    const kyhost::Vec3 p{mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]};
    return std::sqrt(kyhost::dot(p - kyhost::Vec3{0, 0, 10}, p - kyhost::Vec3{0, 0, 10}));
}

// The direction from the eye, which the cut must keep for every vertex.
kyhost::Vec3 sightOf(const kyformats::SurfaceMesh& mesh, std::uint32_t v)
{
    const kyhost::Vec3 p{mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]};
    return kyhost::normalized(p - kyhost::Vec3{0, 0, 10});
}

struct Case
{
    std::string name;
    double nearDistance, farDistance, jump;
    std::size_t wallTriangles; // triangles across the jump
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.name;
}

class DepthJumpCutTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(DepthJumpCutTest, NoTriangleSpansAJumpAndThePictureStays)
{
    const Case& c = GetParam();
    const Matrix view = camera();
    const kyformats::SurfaceMesh original = twoLayers(6, 3, c.nearDistance, c.farDistance);
    kyformats::SurfaceMesh mesh = original;
    const kyhost::DepthJumpCut cut = kyhost::cutDepthJumps(mesh, view, c.jump);

    EXPECT_EQ(cut.trianglesMoved, c.wallTriangles);
    ASSERT_EQ(mesh.triangleCount(), original.triangleCount());
    for (std::size_t t = 0; t < mesh.triangleCount(); ++t)
    {
        EXPECT_LE(kyhost::depthExtent(mesh, view, t), c.jump + 1e-5) << "triangle " << t;
        // Each corner on the line of sight of the corner it replaces, at the
        // near or the far layer's depth, never in between.
        for (int k = 0; k < 3; ++k)
        {
            const std::uint32_t now = mesh.indices[3 * t + k], before = original.indices[3 * t + k];
            // The copies along the cut reach a hair past the corner they
            // replace (a hundredth of the triangle), no further.
            const kyhost::Vec3 a = sightOf(mesh, now), b = sightOf(original, before);
            EXPECT_NEAR(kyhost::dot(a, b), 1.0, 1e-5);
            const double d = distanceFromEye(mesh, now);
            EXPECT_TRUE(std::abs(d - c.nearDistance) < 1e-4 || std::abs(d - c.farDistance) < 1e-4) << d;
        }
    }
    // The near sheet's border keeps the near depth: the vertices of its last
    // column are all still used at the near distance.
    for (int row = 0; row < 6; ++row)
    {
        const std::uint32_t border = std::uint32_t(row * 6 + 2);
        EXPECT_NEAR(distanceFromEye(mesh, border), c.nearDistance, 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwoLayers, DepthJumpCutTest,
    ::testing::Values(Case{"far_behind_near", 8.0, 9.0, 0.3, 10}, Case{"smooth_step_within_the_jump", 8.0, 8.2, 0.3, 0},
                      Case{"just_within_the_jump", 8.0, 8.25, 0.2501, 0}),
    [](const auto& info) { return info.param.name; });

// Pixels whose centres the mesh covers through the camera, on a fine raster
// whose columns run through the vertices' screen positions, where a crack
// along the cut would show.
std::vector<bool> coverage(const kyformats::SurfaceMesh& mesh, const Matrix& view, int size)
{
    std::vector<bool> covered(std::size_t(size) * size);
    const auto project = [&](std::uint32_t v) {
        const float* p = &mesh.positions[3 * v];
        const double x = p[0] * view[0] + p[1] * view[4] + p[2] * view[8] + view[12];
        const double y = p[0] * view[1] + p[1] * view[5] + p[2] * view[9] + view[13];
        const double w = p[0] * view[3] + p[1] * view[7] + p[2] * view[11] + view[15];
        return kyhost::ScreenCorner{size * (x / w + 1) * 0.5, size * (1 - (y / w + 1) * 0.5)};
    };
    for (std::size_t t = 0; t < mesh.triangleCount(); ++t)
        kyhost::rasteriseTriangle(project(mesh.indices[3 * t]), project(mesh.indices[3 * t + 1]),
                                  project(mesh.indices[3 * t + 2]), size, size,
                                  [&](std::size_t pixel, double, double, double) { covered[pixel] = true; });
    return covered;
}

TEST(DepthJumpCut, TheCutOpensNoCrackSeenFromTheCamera)
{
    const Matrix view = camera();
    for (const int columns : {2, 3, 4})
    {
        const kyformats::SurfaceMesh original = twoLayers(7, columns, 8.0, 9.0 + 0.1 * columns);
        kyformats::SurfaceMesh mesh = original;
        ASSERT_GT(kyhost::cutDepthJumps(mesh, view, 0.3).trianglesMoved, 0u);
        for (const int size : {1000, 1001, 1200, 1203})
        {
            const std::vector<bool> before = coverage(original, view, size), after = coverage(mesh, view, size);
            std::size_t lost = 0;
            for (std::size_t p = 0; p < before.size(); ++p)
                lost += before[p] && !after[p];
            EXPECT_EQ(lost, 0u) << columns << " near columns, " << size << " pixels";
        }
    }
}

TEST(DepthJumpCut, ATriangleOnThreeLayersLiesFlatOnTheMiddleOne)
{
    const Matrix view = camera();
    kyformats::SurfaceMesh mesh = twoLayers(2, 1, 8.0, 9.0);
    // Push one far corner of the first triangle further back still.
    const std::uint32_t corner = mesh.indices[2];
    for (int axis = 0; axis < 3; ++axis)
        mesh.positions[3 * corner + axis] = float(10.0 * (axis == 2) + (mesh.positions[3 * corner + axis] - 10.0 * (axis == 2)) * 10.0 / 9.0);
    const std::size_t triangles = mesh.triangleCount();
    const kyhost::DepthJumpCut cut = kyhost::cutDepthJumps(mesh, view, 0.3);
    EXPECT_EQ(mesh.triangleCount(), triangles);
    EXPECT_GE(cut.verticesCopied, 2u);
    for (std::size_t t = 0; t < mesh.triangleCount(); ++t)
        EXPECT_LE(kyhost::depthExtent(mesh, view, t), 0.3 + 1e-5);
    EXPECT_EQ(kyhost::cutDepthJumps(mesh, view, 0.3).trianglesMoved, 0u);
}
} // namespace
