#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kyhost
{

struct Vec3
{
    double x = 0, y = 0, z = 0;
};

// Defined here so that the per-vertex loops of the mesh steps inline them.
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

inline Vec3 normalized(Vec3 a)
{
    const double length = std::sqrt(dot(a, a));
    return length > 0 ? a * (1.0 / length) : a;
}

struct Bounds
{
    Vec3 min, max;
    bool empty = true;
};

Bounds boundsOf(const std::vector<float>& positions);

struct LookAt
{
    Vec3 eye, target, up{0, 1, 0};
    double fovDegrees = 45;
    double nearPlane = 0.1, farPlane = 100;
};

// World to clip, column-major (element c*4 + r is row r, column c), for a
// right-handed camera looking from eye to target with clip depth from -w at
// the near plane to +w at the far plane.
using Matrix = std::array<float, 16>;

Matrix viewProjection(const LookAt& camera, double aspect);

// Frames the box from the tool's fixed viewing direction (from the front,
// a little right and above), with the given vertical field of view. A box
// whose bounding ball is smaller than particleRadius (world units), such as
// the point of a single particle, is framed as a ball of that radius, so the
// particle fills the picture rather than a point blowing up to a full-screen
// sheet.
LookAt frameBounds(const Bounds& bounds, double aspect, double fovDegrees = 45, double particleRadius = 0);

// Maps a normalised-device point (x, y, z in [-1, 1]) back into world space;
// the preview uses it to find the camera's directions from any matrix.
Vec3 unprojectNdc(const Matrix& viewProjection, Vec3 ndc);

// Homogeneous world point (x, y, z, w) whose image through the matrix is the
// given clip point; all zeros when the matrix is singular.
std::array<double, 4> worldFromClip(const Matrix& viewProjection, const std::array<double, 4>& clip);

// Where a camera looks from, found from its matrix alone. A perspective
// matrix has an eye: the one point where clip x, y and w all vanish. An
// orthographic one (no w term) has only a direction: towards smaller clip
// depth, the near side for the usual depth ranges.
struct Viewer
{
    bool hasEye = true;
    Vec3 eye;       // when hasEye
    Vec3 direction; // unit, towards the viewer, when !hasEye
};

Viewer viewerOf(const Matrix& viewProjection);

// Unit direction from a world point towards the viewer.
inline Vec3 towardViewer(const Viewer& viewer, Vec3 point)
{
    return viewer.hasEye ? normalized(viewer.eye - point) : viewer.direction;
}

} // namespace kyhost
