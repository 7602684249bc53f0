// The depth correction of kysurface's meshes: every vertex moves the asked
// distance towards the viewer (or that distance along the surface's normal)
// and stays on its own line of sight, for perspective cameras of either
// handedness and for an orthographic one.

#include "host/Camera.h"
#include "host/SurfaceOffset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

namespace
{
using kyhost::Matrix;
using kyhost::Vec3;

const Vec3 eye{0.5, 1.0, 4.0};

Matrix rightHanded()
{
    kyhost::LookAt camera;
    camera.eye = eye;
    camera.target = {0, 0, 0};
    camera.nearPlane = 0.5;
    camera.farPlane = 20;
    return kyhost::viewProjection(camera, 4.0 / 3.0);
}

// Direct3D-style: looks from the eye along -z with view z forward, depth 0
// at the near plane and 1 at the far one (rows: clip x, y, z, w).
Matrix leftHanded()
{
    const double n = 0.5, f = 20;
    const double rows[4][4] = {{1.2, 0, 0, -1.2 * eye.x},
                               {0, 1.6, 0, -1.6 * eye.y},
                               {0, 0, -f / (f - n), f / (f - n) * eye.z - n * f / (f - n)},
                               {0, 0, -1, eye.z}};
    Matrix m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[c * 4 + r] = static_cast<float>(rows[r][c]);
    return m;
}

// glOrtho looking along -z: the viewer is towards +z.
Matrix orthographic()
{
    Matrix m{};
    m[0] = 0.5f;
    m[5] = 0.5f;
    m[10] = -0.1f;
    m[14] = -1.0f;
    m[15] = 1.0f;
    return m;
}

Vec3 ndc(const Matrix& m, Vec3 p)
{
    const double w = p.x * m[3] + p.y * m[7] + p.z * m[11] + m[15];
    return {(p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12]) / w, (p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13]) / w,
            (p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]) / w};
}

struct Case
{
    std::string name;
    Matrix (*camera)();
    bool perspective;
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.name;
}

class SurfaceOffset : public ::testing::TestWithParam<Case>
{
};

TEST_P(SurfaceOffset, VerticesMoveAlongTheirLinesOfSight)
{
    const Matrix camera = GetParam().camera();
    kyformats::SurfaceMesh mesh;
    mesh.positions = {0, 0, 0, 0.3f, -0.2f, 0.1f, -0.4f, 0.5f, -0.6f};
    mesh.normals = {0, 0, 1, 0, 1, 0, 1, 0, 0};
    mesh.indices = {0, 1, 2};
    const kyformats::SurfaceMesh original = mesh;

    for (double distance : {0.25, -0.25})
    {
        mesh = original;
        kyhost::moveTowardViewer(mesh, camera, distance);
        EXPECT_EQ(mesh.normals, original.normals);
        EXPECT_EQ(mesh.indices, original.indices);
        for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
        {
            const Vec3 before{original.positions[3 * v], original.positions[3 * v + 1], original.positions[3 * v + 2]};
            const Vec3 after{mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]};
            const Vec3 step = after - before;
            EXPECT_NEAR(std::sqrt(dot(step, step)), std::abs(distance), 1e-6);
            const Vec3 a = ndc(camera, before), b = ndc(camera, after);
            EXPECT_NEAR(a.x, b.x, 1e-5);
            EXPECT_NEAR(a.y, b.y, 1e-5);
            // Nearer means smaller clip depth for every one of these cameras.
            EXPECT_EQ(b.z < a.z, distance > 0) << a.z << " -> " << b.z;
            if (GetParam().perspective)
                EXPECT_NEAR(std::sqrt(dot(eye - before, eye - before)) - std::sqrt(dot(eye - after, eye - after)),
                            distance, 1e-5);
        }
    }
}

// Moved along the normals: a vertex facing the viewer moves the distance, one
// turned away moves the distance over the cosine of the turn, bounded by the
// least cosine; all stay on their lines of sight.
TEST_P(SurfaceOffset, SurfaceTurnedAwayMovesFurtherAlongItsLineOfSight)
{
    const Matrix camera = GetParam().camera();
    const kyhost::Viewer viewer = kyhost::viewerOf(camera);
    const Vec3 points[3] = {{0, 0, 0}, {0.3, -0.2, 0.1}, {-0.4, 0.5, -0.6}};
    const double turns[3] = {0.0, 60.0, 80.0}; // degrees between normal and line of sight
    const double radiansPerDegree = 3.14159265358979323846 / 180; // M_PI is POSIX, not in mingw
    kyformats::SurfaceMesh mesh;
    for (int v = 0; v < 3; ++v)
    {
        const Vec3 sight = kyhost::towardViewer(viewer, points[v]);
        // Any direction across the line of sight to turn the normal towards.
        const Vec3 across = kyhost::normalized(kyhost::cross(sight, Vec3{0.3, 1, 0.2}));
        const double turn = turns[v] * radiansPerDegree;
        const Vec3 normal = sight * std::cos(turn) + across * std::sin(turn);
        mesh.positions.insert(mesh.positions.end(), {float(points[v].x), float(points[v].y), float(points[v].z)});
        mesh.normals.insert(mesh.normals.end(), {float(normal.x), float(normal.y), float(normal.z)});
    }
    mesh.indices = {0, 1, 2};
    const double distance = -0.1, leastCosine = 0.4;
    kyhost::moveSurfaceTowardViewer(mesh, camera, distance, leastCosine);
    const double expected[3] = {0.1, 0.2, 0.1 / leastCosine};
    for (int v = 0; v < 3; ++v)
    {
        const Vec3 after{mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]};
        const Vec3 step = after - points[v];
        EXPECT_NEAR(std::sqrt(dot(step, step)), expected[v], 1e-6) << "vertex " << v;
        EXPECT_LT(dot(step, kyhost::towardViewer(viewer, points[v])), 0) << "vertex " << v;
        const Vec3 a = ndc(camera, points[v]), b = ndc(camera, after);
        EXPECT_NEAR(a.x, b.x, 1e-5);
        EXPECT_NEAR(a.y, b.y, 1e-5);
    }
}

TEST(SurfaceOffsetNearTheEye, NoVertexPassesTheEye)
{
    const Vec3 near = eye + kyhost::normalized(Vec3{0, 0, 0} - eye) * 0.2;
    for (Matrix (*camera)() : {rightHanded, leftHanded})
    {
        kyformats::SurfaceMesh mesh;
        mesh.positions = {float(near.x), float(near.y), float(near.z)};
        kyhost::moveTowardViewer(mesh, camera(), 1.0);
        const Vec3 moved{mesh.positions[0], mesh.positions[1], mesh.positions[2]};
        EXPECT_NEAR(std::sqrt(dot(eye - moved, eye - moved)), 0.1, 1e-5);
        EXPECT_GT(dot(moved - eye, near - eye), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, SurfaceOffset,
                         ::testing::Values(Case{"right_handed", rightHanded, true},
                                           Case{"left_handed", leftHanded, true},
                                           Case{"orthographic", orthographic, false}),
                         [](const auto& info) { return info.param.name; });
} // namespace
