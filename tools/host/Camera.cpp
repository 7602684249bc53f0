// The tool's cameras: look-at with a perspective projection, the automatic
// framing of a particle cloud, and the inverse mapping the preview needs.
// Matrices are composed in double precision and handed to the library as
// floats.

#include "host/Camera.h"

#include <algorithm>
#include <cmath>

namespace kyhost
{
namespace
{
constexpr double pi = 3.14159265358979323846;

using Matrix4d = std::array<double, 16>;

Matrix4d multiply(const Matrix4d& a, const Matrix4d& b)
{
    Matrix4d m{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                m[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
    return m;
}

// Gauss-Jordan with partial pivoting; a singular matrix gives all zeros.
Matrix4d inverse(const Matrix4d& source)
{
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
        {
            a[r][c] = source[c * 4 + r];
            a[r][c + 4] = r == c ? 1.0 : 0.0;
        }
    for (int c = 0; c < 4; ++c)
    {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::abs(a[r][c]) > std::abs(a[pivot][c]))
                pivot = r;
        if (a[pivot][c] == 0.0)
            return Matrix4d{};
        std::swap(a[c], a[pivot]);
        const double scale = 1.0 / a[c][c];
        for (double& value : a[c])
            value *= scale;
        for (int r = 0; r < 4; ++r)
            if (r != c)
            {
                const double factor = a[r][c];
                for (int k = 0; k < 8; ++k)
                    a[r][k] -= factor * a[c][k];
            }
    }
    Matrix4d m{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m[c * 4 + r] = a[r][c + 4];
    return m;
}
} // namespace

Bounds boundsOf(const std::vector<float>& positions)
{
    Bounds bounds;
    for (std::size_t i = 0; i + 2 < positions.size(); i += 3)
    {
        const Vec3 p{positions[i], positions[i + 1], positions[i + 2]};
        if (bounds.empty)
        {
            bounds.min = bounds.max = p;
            bounds.empty = false;
            continue;
        }
        bounds.min = {std::min(bounds.min.x, p.x), std::min(bounds.min.y, p.y), std::min(bounds.min.z, p.z)};
        bounds.max = {std::max(bounds.max.x, p.x), std::max(bounds.max.y, p.y), std::max(bounds.max.z, p.z)};
    }
    return bounds;
}

Matrix viewProjection(const LookAt& camera, double aspect)
{
    const Vec3 f = normalized(camera.target - camera.eye);
    const Vec3 s = normalized(cross(f, camera.up));
    const Vec3 u = cross(s, f);
    const Vec3 e = camera.eye;
    const Matrix4d view = {s.x, u.x, -f.x, 0, s.y, u.y, -f.y, 0, s.z, u.z, -f.z, 0,
                           -dot(s, e), -dot(u, e), dot(f, e), 1};
    const double t = 1.0 / std::tan(camera.fovDegrees * pi / 360.0);
    const double n = camera.nearPlane, fa = camera.farPlane;
    const Matrix4d projection = {t / aspect, 0, 0, 0, 0, t, 0, 0, 0, 0, (fa + n) / (n - fa), -1,
                                 0, 0, 2 * fa * n / (n - fa), 0};
    const Matrix4d product = multiply(projection, view);
    Matrix m;
    for (int k = 0; k < 16; ++k)
        m[k] = static_cast<float>(product[k]);
    return m;
}

LookAt frameBounds(const Bounds& bounds, double aspect, double fovDegrees, double particleRadius)
{
    LookAt camera;
    camera.fovDegrees = fovDegrees;
    const Vec3 center = bounds.empty ? Vec3{} : (bounds.min + bounds.max) * 0.5;
    const double boxRadius = bounds.empty ? 1.0 : std::sqrt(dot(bounds.max - center, bounds.max - center));
    // Without a particle radius a point still needs some extent to look at.
    const double radius = std::max({boxRadius, particleRadius, 1e-3});
    // The sphere around the box fits the narrower of the two fields of view.
    const double halfVertical = fovDegrees * pi / 360.0;
    const double halfHorizontal = std::atan(std::tan(halfVertical) * aspect);
    const double distance = radius / std::sin(std::min(halfVertical, halfHorizontal));
    const Vec3 direction = normalized({0.45, 0.5, 1.0});
    camera.target = center;
    camera.eye = center + direction * distance;
    camera.up = {0, 1, 0};
    camera.nearPlane = std::max(distance - 1.5 * radius, distance * 0.01);
    camera.farPlane = distance + 1.5 * radius;
    return camera;
}

std::array<double, 4> worldFromClip(const Matrix& viewProjection, const std::array<double, 4>& clip)
{
    Matrix4d m;
    for (int k = 0; k < 16; ++k)
        m[k] = viewProjection[k];
    const Matrix4d q = inverse(m);
    std::array<double, 4> out{0, 0, 0, 0};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[r] += q[c * 4 + r] * clip[c];
    return out;
}

Vec3 unprojectNdc(const Matrix& viewProjection, Vec3 ndc)
{
    const std::array<double, 4> out = worldFromClip(viewProjection, {ndc.x, ndc.y, ndc.z, 1.0});
    const double w = out[3] != 0 ? out[3] : 1.0;
    return {out[0] / w, out[1] / w, out[2] / w};
}

Viewer viewerOf(const Matrix& viewProjection)
{
    // The clip point (0, 0, 1, 0): x, y and w zero. For a perspective matrix
    // its world preimage is the eye (w != 0); otherwise it is the direction
    // in which depth grows while x, y and w stay put.
    const std::array<double, 4> h = worldFromClip(viewProjection, {0, 0, 1, 0});
    const Vec3 xyz{h[0], h[1], h[2]};
    Viewer viewer;
    const double scale = std::sqrt(dot(xyz, xyz));
    if (std::abs(h[3]) > 1e-12 * scale)
        viewer.eye = xyz * (1.0 / h[3]);
    else
    {
        viewer.hasEye = false;
        viewer.direction = normalized(xyz * -1.0);
    }
    return viewer;
}

} // namespace kyhost
