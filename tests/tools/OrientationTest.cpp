// The orientation of kysurface's meshes, through the real library: for a
// right-handed (OpenGL-style) camera, a left-handed one (Direct3D-style, whose
// picture mirrors the world) and an orthographic one, every normal faces the
// eye and every triangle runs counter-clockwise as seen from the eye, or
// clockwise when asked. And the library's own output for each camera, as the
// README tells a host what to change.

#include "host/Camera.h"
#include "host/Orientation.h"

#include <KyExtensions/KyExtensionParticleSurface.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
using kyhost::Matrix;
using kyhost::Vec3;

constexpr int width = 320, height = 240;
const Vec3 eye{0.8, 0.9, 3.0};
const Vec3 target{0, 0, 0};

// A ball of particles of radius 1 around the origin.
std::vector<float> ball()
{
    std::vector<float> positions;
    for (int i = -10; i <= 10; ++i)
        for (int j = -10; j <= 10; ++j)
            for (int k = -10; k <= 10; ++k)
                if (i * i + j * j + k * k <= 100)
                    for (int v : {i, j, k})
                        positions.push_back(0.1f * v);
    return positions;
}

Matrix fromRows(const double rows[4][4])
{
    Matrix m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[c * 4 + r] = static_cast<float>(rows[r][c]);
    return m;
}

Matrix multiplyRows(const double a[4][4], const double b[4][4])
{
    double p[4][4] = {};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k)
                p[r][c] += a[r][k] * b[k][c];
    return fromRows(p);
}

Matrix rightHanded()
{
    kyhost::LookAt camera;
    camera.eye = eye;
    camera.target = target;
    camera.nearPlane = 1;
    camera.farPlane = 10;
    return kyhost::viewProjection(camera, double(width) / height);
}

// Direct3D's LookAtLH and PerspectiveFovLH: view space x right, y up, z
// forward, depth 0 at the near plane and 1 at the far one.
Matrix leftHanded()
{
    const Vec3 z = kyhost::normalized(target - eye);
    const Vec3 x = kyhost::normalized(kyhost::cross({0, 1, 0}, z));
    const Vec3 y = kyhost::cross(z, x);
    const double view[4][4] = {{x.x, x.y, x.z, -dot(x, eye)},
                               {y.x, y.y, y.z, -dot(y, eye)},
                               {z.x, z.y, z.z, -dot(z, eye)},
                               {0, 0, 0, 1}};
    const double n = 1, f = 10, sy = 1 / std::tan(0.4), sx = sy * height / width;
    const double projection[4][4] = {{sx, 0, 0, 0}, {0, sy, 0, 0}, {0, 0, f / (f - n), -n * f / (f - n)}, {0, 0, 1, 0}};
    return multiplyRows(projection, view);
}

// glOrtho looking from the eye's direction; the viewer is towards the eye.
Matrix orthographic()
{
    const Vec3 f = kyhost::normalized(target - eye);
    const Vec3 s = kyhost::normalized(kyhost::cross(f, {0, 1, 0}));
    const Vec3 u = kyhost::cross(s, f);
    const double view[4][4] = {{s.x, s.y, s.z, -dot(s, eye)},
                               {u.x, u.y, u.z, -dot(u, eye)},
                               {-f.x, -f.y, -f.z, dot(f, eye)},
                               {0, 0, 0, 1}};
    const double halfHeight = 1.5, n = 1, fa = 10;
    const double projection[4][4] = {{double(height) / (halfHeight * width), 0, 0, 0},
                                     {0, 1 / halfHeight, 0, 0},
                                     {0, 0, -2 / (fa - n), -(fa + n) / (fa - n)},
                                     {0, 0, 0, 1}};
    return multiplyRows(projection, view);
}

struct Case
{
    std::string name;
    Matrix (*camera)();
    bool counterClockwise;
    bool mirrors; // the camera's own picture is a mirror image of the world
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.name;
}

class Orientation : public ::testing::TestWithParam<Case>
{
};

TEST_P(Orientation, NormalsFaceTheEyeAndTrianglesWindAsAsked)
{
    const Case& param = GetParam();
    const Matrix camera = param.camera();
    EXPECT_EQ(kyhost::screenCounterClockwiseFacesViewer(camera), !param.mirrors);

    const auto release = [](KyExtension* e) { releaseKyExtension(e); };
    std::unique_ptr<KyExtension, decltype(release)> extension(getKyExtension(KY_EXTENSION_PARTICLE_SURFACE), release);
    auto& surface = *static_cast<KyExtensionParticleSurface*>(extension.get());
    surface.setViewProjection(camera.data(), width, height);
    surface.setCellSize(3);
    surface.setParticleRadius(0.12f);
    const std::vector<float> positions = ball();
    surface.buildMesh(std::uint32_t(positions.size() / 3), positions.data(), 12, 0, 0, 0, 0);
    const kyformats::SurfaceMesh mesh = kyhost::takeMesh(surface, camera, param.counterClockwise);
    ASSERT_GT(mesh.triangleCount(), 1000u);

    const bool orthographic = camera[3] == 0 && camera[7] == 0 && camera[11] == 0;
    const auto toEye = [&](Vec3 p) { return orthographic ? eye - target : eye - p; };
    const auto at = [&](std::size_t v) {
        return Vec3{mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]};
    };

    // Normals: all but a few grazing ones at the silhouette face the eye.
    std::size_t facing = 0;
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
        facing += dot({mesh.normals[3 * v], mesh.normals[3 * v + 1], mesh.normals[3 * v + 2]}, toEye(at(v))) > 0;
    EXPECT_GT(facing, mesh.vertexCount() * 97 / 100) << facing << " of " << mesh.vertexCount();

    // Winding, twice: by the right-hand normal in the world, and on the
    // picture of what a person at the eye sees (x to the right, y up): a
    // right-handed perspective camera there, or the orthographic one itself.
    const Matrix seen = orthographic ? camera : rightHanded();
    const auto onScreen = [&](Vec3 p) {
        const double x = p.x * seen[0] + p.y * seen[4] + p.z * seen[8] + seen[12];
        const double y = p.x * seen[1] + p.y * seen[5] + p.z * seen[9] + seen[13];
        const double w = p.x * seen[3] + p.y * seen[7] + p.z * seen[11] + seen[15];
        return Vec3{x / w, y / w, 0};
    };
    std::size_t asAsked = 0, asAskedOnScreen = 0, counted = 0;
    for (std::size_t t = 0; t < mesh.triangleCount(); ++t)
    {
        const Vec3 a = at(mesh.indices[3 * t]), b = at(mesh.indices[3 * t + 1]), c = at(mesh.indices[3 * t + 2]);
        const double facingEye = dot(kyhost::cross(b - a, c - a), toEye(a));
        const Vec3 sa = onScreen(a), sb = onScreen(b), sc = onScreen(c);
        const double area = (sb.x - sa.x) * (sc.y - sa.y) - (sb.y - sa.y) * (sc.x - sa.x);
        if (facingEye == 0 || area == 0)
            continue;
        ++counted;
        asAsked += (facingEye > 0) == param.counterClockwise;
        asAskedOnScreen += (area > 0) == param.counterClockwise;
    }
    EXPECT_GT(asAsked, counted * 99 / 100) << asAsked << " of " << counted;
    EXPECT_GT(asAskedOnScreen, counted * 99 / 100) << asAskedOnScreen << " of " << counted;
}

INSTANTIATE_TEST_SUITE_P(Cameras, Orientation,
                         ::testing::Values(Case{"right_handed", rightHanded, true, false},
                                           Case{"right_handed_clockwise", rightHanded, false, false},
                                           Case{"left_handed", leftHanded, true, true},
                                           Case{"left_handed_clockwise", leftHanded, false, true},
                                           Case{"orthographic", orthographic, true, false}),
                         [](const auto& info) { return info.param.name; });

// What the README promises about the library's output before any host
// correction: with a right-handed camera (OpenGL-style, perspective or
// orthographic) the normals face away from the eye and the triangles already
// run counter-clockwise as seen from it, so a host negates the normals only;
// with a left-handed camera (Direct3D-style) the normals face the eye and the
// triangles run clockwise as seen from it, so a host that wants
// counter-clockwise triangles swaps two indices of each, and keeps the normals.
struct RawCase
{
    std::string name;
    Matrix (*camera)();
    bool normalsFaceEye;
    bool counterClockwiseFromEye;
};

std::ostream& operator<<(std::ostream& out, const RawCase& c)
{
    return out << c.name;
}

class LibraryOrientation : public ::testing::TestWithParam<RawCase>
{
};

TEST_P(LibraryOrientation, IsAsTheReadmeStates)
{
    const RawCase& param = GetParam();
    const Matrix camera = param.camera();
    const auto release = [](KyExtension* e) { releaseKyExtension(e); };
    std::unique_ptr<KyExtension, decltype(release)> extension(getKyExtension(KY_EXTENSION_PARTICLE_SURFACE), release);
    auto& surface = *static_cast<KyExtensionParticleSurface*>(extension.get());
    surface.setViewProjection(camera.data(), width, height);
    surface.setCellSize(3);
    surface.setParticleRadius(0.12f);
    const std::vector<float> positions = ball();
    surface.buildMesh(std::uint32_t(positions.size() / 3), positions.data(), 12, 0, 0, 0, 0);
    const DynamicArray<Float3>& vertices = surface.getVertices();
    const DynamicArray<Float3>& normals = surface.getNormals();
    const DynamicArray<std::uint32_t>& indices = surface.getIndices();
    ASSERT_GT(indices.size(), 3000u);

    const bool orthographic = camera[3] == 0 && camera[7] == 0 && camera[11] == 0;
    const auto at = [&](std::uint32_t v) { return Vec3{vertices[v].x, vertices[v].y, vertices[v].z}; };
    const auto toEye = [&](Vec3 p) { return orthographic ? eye - target : eye - p; };
    std::size_t facing = 0;
    for (std::uint32_t v = 0; v < vertices.size(); ++v)
        facing += dot(Vec3{normals[v].x, normals[v].y, normals[v].z}, toEye(at(v))) > 0;
    const std::size_t asStated = param.normalsFaceEye ? facing : vertices.size() - facing;
    EXPECT_GT(asStated, vertices.size() * 97 / 100) << facing << " of " << vertices.size() << " face the eye";

    std::size_t counterClockwise = 0, counted = 0;
    for (std::uint32_t t = 0; t + 2 < indices.size(); t += 3)
    {
        const Vec3 a = at(indices[t]), b = at(indices[t + 1]), c = at(indices[t + 2]);
        const double seen = dot(kyhost::cross(b - a, c - a), toEye(a));
        if (seen == 0)
            continue;
        ++counted;
        counterClockwise += seen > 0;
    }
    const std::size_t windingAsStated = param.counterClockwiseFromEye ? counterClockwise : counted - counterClockwise;
    EXPECT_GT(windingAsStated, counted * 99 / 100) << counterClockwise << " of " << counted << " counter-clockwise";
}

INSTANTIATE_TEST_SUITE_P(Cameras, LibraryOrientation,
                         ::testing::Values(RawCase{"right_handed", rightHanded, false, true},
                                           RawCase{"right_handed_orthographic", orthographic, false, true},
                                           RawCase{"left_handed", leftHanded, true, false}),
                         [](const auto& info) { return info.param.name; });
} // namespace
