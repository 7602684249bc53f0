// The golden scenes and their hashes (see GoldenScenes.h).
//
// Particle clouds come from a seeded SplitMix64 generator with its own uniform
// mapping, never from the standard library's distributions, whose results
// differ between C++ runtimes. Cameras are built from literal focal lengths
// and normalised directions, so no libm function other than sqrt is involved.

#include "GoldenScenes.h"

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>

namespace golden
{
namespace
{
// Each call advances the 64-bit state by a fixed increment and returns a mixed copy of it, so a
// seed fixes the whole sequence on every platform.
class SplitMix64
{
public:
    explicit SplitMix64(std::uint64_t seed) : state(seed) {}

    std::uint64_t next()
    {
        // The addition wraps modulo 2^64, which unsigned arithmetic defines, and the two
        // xor-shift-multiply rounds that follow spread every state bit over the output.
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    // The top 24 bits make an exact float in [0, 1); the affine map is plain
    // single-precision arithmetic, the same on every platform.
    float uniform(float low, float high)
    {
        // Example: the largest 24-bit value, 16777215, gives 16777215/16777216, just below 1,
        // while 0 gives exactly 0.
        const float unit = static_cast<float>(next() >> 40) * (1.0f / 16777216.0f);
        return low + (high - low) * unit;
    }

private:
    std::uint64_t state;
};

struct Vec3
{
    float x, y, z;
};

Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 scaled(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// Divides by the length, so a zero vector gives non-finite components; the look-at functions need
// an up vector that is not parallel to the view direction.
Vec3 normalised(Vec3 a) { return scaled(a, 1.0f / std::sqrt(dot(a, a))); }

// Column-major: element c*4 + r is row r, column c.
using Matrix = std::array<float, 16>;

// Returns a times b in the column-major layout, so multiply(projection, view) applies view first;
// each sum runs over k in a fixed order, so its rounding is the same on every build.
Matrix multiply(const Matrix& a, const Matrix& b)
{
    Matrix product{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
        {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += a[k * 4 + r] * b[c * 4 + k];
            product[c * 4 + r] = sum;
        }
    return product;
}

// The rotation's rows are side, up and forward, stored across columns because of the column-major
// layout; the last column moves the eye to the origin, so a point at eye maps to (0, 0, 0).
Matrix viewFromAxes(Vec3 side, Vec3 up, Vec3 forward, Vec3 eye)
{
    return {side.x, up.x, forward.x, 0.0f, side.y,          up.y,           forward.y,          0.0f,
            side.z, up.z, forward.z, 0.0f, -dot(side, eye), -dot(up, eye), -dot(forward, eye), 1.0f};
}

// Right-handed view space: the camera looks down -z.
Matrix lookAtRightHanded(Vec3 eye, Vec3 target, Vec3 up)
{
    const Vec3 forward = normalised(target - eye);
    // When up is parallel to forward this cross product is zero and normalisation gives NaN, which
    // is why orthographicTop passes a z axis as up.
    const Vec3 side = normalised(cross(forward, up));
    // cross(side, forward) needs no normalising, since both vectors are unit length and
    // perpendicular; storing -forward as the third row gives the target a negative view z.
    return viewFromAxes(side, cross(side, forward), scaled(forward, -1.0f), eye);
}

// Left-handed view space: the camera looks down +z.
Matrix lookAtLeftHanded(Vec3 eye, Vec3 target, Vec3 up)
{
    const Vec3 forward = normalised(target - eye);
    // Crossing in the opposite order from the right-handed version keeps side pointing right while
    // forward itself becomes the +z row.
    const Vec3 side = normalised(cross(up, forward));
    return viewFromAxes(side, cross(forward, side), forward, eye);
}

// Clip depth from -1 (near) to 1 (far), right-handed.
Matrix perspectiveRightHanded(float focal, float aspect, float nearPlane, float farPlane)
{
    Matrix m{};
    m[0] = focal / aspect;
    m[5] = focal;
    // Check: a point at view z = -near gives clip z = -near*(far+near)/(near-far) +
    // 2*far*near/(near-far) = -near with w = near, so depth -1; at z = -far it gives far over w =
    // far, depth 1.
    m[10] = (farPlane + nearPlane) / (nearPlane - farPlane);
    // Makes clip w equal to -z, the distance in front of a camera that looks down -z.
    m[11] = -1.0f;
    m[14] = 2.0f * farPlane * nearPlane / (nearPlane - farPlane);
    return m;
}

// Clip depth from 0 (near) to 1 (far), left-handed.
Matrix perspectiveLeftHanded(float focal, float aspect, float nearPlane, float farPlane)
{
    Matrix m{};
    m[0] = focal / aspect;
    m[5] = focal;
    // At z = near the depth is (far*near - near*far)/(far-near) = 0, and at z = far it is
    // far*(far-near)/(far-near) over w = far, so 1; m[11] = 1 makes w = z.
    m[10] = farPlane / (farPlane - nearPlane);
    m[11] = 1.0f;
    m[14] = -nearPlane * farPlane / (farPlane - nearPlane);
    return m;
}

Matrix orthographicRightHanded(float halfWidth, float halfHeight, float nearPlane, float farPlane)
{
    Matrix m{};
    m[0] = 1.0f / halfWidth;
    m[5] = 1.0f / halfHeight;
    // Maps z = -near to -1 and z = -far to 1; with near 0.5 and far 8, z = -0.5 gives (1 -
    // 8.5)/7.5 = -1. m[15] keeps w at 1.
    m[10] = -2.0f / (farPlane - nearPlane);
    m[14] = -(farPlane + nearPlane) / (farPlane - nearPlane);
    m[15] = 1.0f;
    return m;
}

// width and height are the viewport size in pixels that goes to setViewProjection together with
// the matrix.
struct Camera
{
    Matrix viewProjection;
    float width;
    float height;
};

Camera orthographicFront()
{
    const Matrix view = lookAtRightHanded({0.0f, 0.0f, 4.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
    // Half-sizes of 1.6*4/3 by 1.6 keep the 4:3 ratio of the 640 by 480 viewport, so pixels stay
    // square.
    return {multiply(orthographicRightHanded(1.6f * 4.0f / 3.0f, 1.6f, 0.5f, 8.0f), view), 640.0f, 480.0f};
}

// The front view seen in a mirror: x flips, so the matrix's determinant is
// negative and viewport-space windings reverse.
Camera mirroredFront()
{
    Camera camera = orthographicFront();
    // Element c*4 is row 0 of column c, so this negates the whole clip x row, which flips the sign
    // of the determinant.
    for (int c = 0; c < 4; ++c)
        camera.viewProjection[c * 4] = -camera.viewProjection[c * 4];
    return camera;
}

Camera perspectiveRight()
{
    const Matrix view = lookAtRightHanded({1.2f, 1.5f, 3.5f}, {0.0f, -0.1f, 0.0f}, {0.0f, 1.0f, 0.0f});
    return {multiply(perspectiveRightHanded(1.7320508f, 1280.0f / 720.0f, 0.1f, 50.0f), view), 1280.0f, 720.0f};
}

Camera perspectiveLeft()
{
    const Matrix view = lookAtLeftHanded({-2.5f, 1.0f, -2.8f}, {0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f});
    return {multiply(perspectiveLeftHanded(1.2f, 800.0f / 600.0f, 0.2f, 30.0f), view), 800.0f, 600.0f};
}

Camera orthographicTop()
{
    // Looking straight down the y axis, a y-up vector would be parallel to the view direction, so
    // -z serves as up.
    const Matrix view = lookAtRightHanded({0.0f, 4.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f});
    return {multiply(orthographicRightHanded(2.2f, 2.2f, 0.5f, 8.0f), view), 500.0f, 500.0f};
}

struct Bounds
{
    Vec3 centre;
    float extent;
};

// Needs at least one point, since it starts from xyz[0..2]. Points with x in [-1, 1], y in [0,
// 0.5] and z in [0, 0.2] give extent 2, the longest side, and centre (0, 0.25, 0.1).
Bounds boundsOf(const std::vector<float>& xyz)
{
    Vec3 low{xyz[0], xyz[1], xyz[2]}, high = low;
    for (std::size_t k = 0; k + 2 < xyz.size(); k += 3)
    {
        low = {std::fmin(low.x, xyz[k]), std::fmin(low.y, xyz[k + 1]), std::fmin(low.z, xyz[k + 2])};
        high = {std::fmax(high.x, xyz[k]), std::fmax(high.y, xyz[k + 1]), std::fmax(high.z, xyz[k + 2])};
    }
    const Vec3 size = high - low;
    return {scaled(low + high, 0.5f), std::fmax(size.x, std::fmax(size.y, size.z))};
}

Camera perspectiveAround(const Bounds& bounds)
{
    const float e = bounds.extent;
    // The eye offset and both planes scale with extent, so a frame in any unit is framed alike;
    // the eye sits about 1.78 extents from the centre, well inside the far plane at 10.
    const Vec3 eye = bounds.centre + Vec3{0.6f * e, 0.5f * e, 1.6f * e};
    const Matrix view = lookAtRightHanded(eye, bounds.centre, {0.0f, 1.0f, 0.0f});
    return {multiply(perspectiveRightHanded(1.5f, 1280.0f / 720.0f, 0.05f * e, 10.0f * e), view), 1280.0f, 720.0f};
}

Camera orthographicAround(const Bounds& bounds)
{
    const float e = bounds.extent;
    // From 2 extents away along -z, every point lies within half an extent of the centre in z, so
    // depths of 1.5 to 2.5 extents fit between the planes at 0.5 and 4; the 4/3 half-width matches
    // 960 by 720.
    const Vec3 eye = bounds.centre + Vec3{0.0f, 0.0f, -2.0f * e};
    const Matrix view = lookAtRightHanded(eye, bounds.centre, {0.0f, 1.0f, 0.0f});
    return {multiply(orthographicRightHanded(0.6f * e * 4.0f / 3.0f, 0.6f * e, 0.5f * e, 4.0f * e), view), 960.0f,
            720.0f};
}

void addBall(std::vector<float>& xyz, std::uint64_t seed, int count, Vec3 centre, float radius)
{
    SplitMix64 random(seed);
    // Rejection sampling: a draw from the cube is kept only inside the unit sphere, so points are
    // uniform in the ball; added counts kept points only, so the number of draws varies with the
    // seed.
    for (int added = 0; added < count;)
    {
        // Braced initialisation evaluates its elements left to right, so x, y and z take
        // successive draws on every compiler, which function-call arguments would not guarantee.
        const Vec3 p{random.uniform(-1.0f, 1.0f), random.uniform(-1.0f, 1.0f), random.uniform(-1.0f, 1.0f)};
        if (dot(p, p) > 1.0f)
            continue;
        const Vec3 q = centre + scaled(p, radius);
        xyz.insert(xyz.end(), {q.x, q.y, q.z});
        ++added;
    }
}

void addBox(std::vector<float>& xyz, std::uint64_t seed, int count, Vec3 low, Vec3 high)
{
    SplitMix64 random(seed);
    // Each particle takes three draws, x then y then z, by the same left-to-right rule of the
    // braced list.
    for (int k = 0; k < count; ++k)
        xyz.insert(xyz.end(), {random.uniform(low.x, high.x), random.uniform(low.y, high.y),
                               random.uniform(low.z, high.z)});
}

std::vector<float> ball()
{
    std::vector<float> xyz;
    addBall(xyz, 1, 3000, {0.0f, 0.0f, 0.0f}, 1.0f);
    return xyz;
}

// A resting pool with a column of fluid still standing at one end.
std::vector<float> damBreak()
{
    std::vector<float> xyz;
    // The pool is 2 by 0.5 by 1.2; the column, 0.45 by 1 by 1.2, stands on the pool's top at y =
    // -0.5 against its x = -1 side.
    addBox(xyz, 2, 3000, {-1.0f, -1.0f, -0.6f}, {1.0f, -0.5f, 0.6f});
    addBox(xyz, 3, 1500, {-1.0f, -0.5f, -0.6f}, {-0.55f, 0.5f, 0.6f});
    return xyz;
}

// A small drop in front of a larger one: the depth jumps along the front
// drop's outline, where depth smoothing must not average across.
std::vector<float> twoDrops()
{
    std::vector<float> xyz;
    addBall(xyz, 4, 1200, {-0.25f, 0.05f, 0.7f}, 0.45f);
    addBall(xyz, 5, 2000, {0.3f, -0.1f, -0.9f}, 0.7f);
    return xyz;
}

// Isolated particles, many of them outside the view.
std::vector<float> sparseCloud()
{
    std::vector<float> xyz;
    addBox(xyz, 6, 500, {-2.0f, -2.0f, -2.0f}, {2.0f, 2.0f, 2.0f});
    return xyz;
}

// A ball mixed with particles that must change nothing (non-finite ones) and
// some that the view culls (far outside, behind the camera).
std::vector<float> ballWithOutliers()
{
    std::vector<float> xyz;
    addBall(xyz, 7, 1500, {0.1f, 0.0f, 0.0f}, 0.8f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Seven triples, 21 floats, so the particle count stays whole: one each with NaN, +inf and
    // -inf, one at 1e30, two far from the ball and one inside it.
    const float outliers[] = {nan,  0.0f, 0.0f, 0.0f, inf,   0.0f,  0.0f, 0.0f, -inf, 1e30f, 0.0f,
                              0.0f, 2.4f, 3.0f, 7.0f, 50.0f, 50.0f, 0.0f, 0.3f, 0.2f, 0.1f};
    xyz.insert(xyz.end(), std::begin(outliers), std::end(outliers));
    return xyz;
}

struct Settings
{
    float cellSize = 5.0f;
    float radius = 0.06f;
    std::uint32_t depthBlurPasses = 2;
    std::uint32_t smoothingPasses = 2;
    std::uint32_t levelCount = 1;
    bool counterClockwise = true;
};

Settings with(std::uint32_t blur, std::uint32_t smoothing, std::uint32_t levels, bool counterClockwise,
              float cellSize = 5.0f, float radius = 0.06f)
{
    // Aggregate initialisation fills Settings in member order, so reordering its fields would
    // silently swap values; with(2, 2, 4, true) gives cell 5, radius 0.06, two blur and two
    // smoothing passes, four levels and counter-clockwise winding.
    return {cellSize, radius, blur, smoothing, levels, counterClockwise};
}

std::uint64_t hashOutputs(const KyExtensionParticleSurface& surface)
{
    const DynamicArray<Float3>& vertices = surface.getVertices();
    const DynamicArray<Float3>& normals = surface.getNormals();
    const DynamicArray<std::uint32_t>& indices = surface.getIndices();
    // One FNV-1a hash chains over vertices, then normals, then indices, so any bit that differs in
    // any output, or a change in their order, changes the result.
    std::uint64_t hash = fnv1a(fnvOffsetBasis, vertices.first, vertices.size() * sizeof(Float3));
    hash = fnv1a(hash, normals.first, normals.size() * sizeof(Float3));
    return fnv1a(hash, indices.first, indices.size() * sizeof(std::uint32_t));
}

// Positions at strideFloats floats per particle; the padding holds a value
// the library must not read.
std::vector<float> withStride(const std::vector<float>& xyz, std::size_t strideFloats)
{
    std::vector<float> padded;
    for (std::size_t k = 0; k + 2 < xyz.size(); k += 3)
    {
        padded.insert(padded.end(), xyz.begin() + k, xyz.begin() + k + 3);
        // strideFloats must be at least 3, or the unsigned subtraction wraps; with 4, each
        // particle takes 16 bytes, one of them a float of padding.
        padded.resize(padded.size() + strideFloats - 3, 12345.0f);
    }
    return padded;
}

class SceneRunner
{
public:
    explicit SceneRunner(const Library& library) : library(library) {}

    // warmUp, when given, is built first on the same object: the scene's hash
    // must then equal that of the same scene built on a fresh object.
    void run(const char* name, const Camera& camera, const Settings& settings, const std::vector<float>& xyz,
             std::size_t strideFloats = 3, const std::vector<float>* warmUp = nullptr)
    {
        // If the library gives no particle-surface extension, this zeroed result is stored as it
        // stands, and it will not match a recorded line.
        SceneResult result{name, false, 0, 0, 0};
        KyExtension* extension = library.getExtension(KY_EXTENSION_PARTICLE_SURFACE);
        if (extension == nullptr || extension->getExtensionType() != KY_EXTENSION_PARTICLE_SURFACE)
        {
            results.push_back(result);
            return;
        }
        auto* surface = static_cast<KyExtensionParticleSurface*>(extension);
        // All settings go in before any build, so the warm-up and the measured build use the same
        // camera and parameters.
        surface->setViewProjection(camera.viewProjection.data(), camera.width, camera.height);
        surface->setCellSize(settings.cellSize);
        surface->setParticleRadius(settings.radius);
        surface->setDepthBlurPasses(settings.depthBlurPasses);
        surface->setSmoothingPasses(settings.smoothingPasses);
        surface->setLevelCount(settings.levelCount);
        surface->setWindingOrder(settings.counterClockwise);
        if (warmUp != nullptr)
            surface->buildMesh(static_cast<std::uint32_t>(warmUp->size() / 3), warmUp->data(), 12, 0, 0, 0, 0);
        const std::vector<float> positions = strideFloats == 3 ? xyz : withStride(xyz, strideFloats);
        // The count comes from the unpadded xyz at three floats per particle, while the byte
        // stride tells the library how far apart particles lie in positions; an empty cloud passes
        // null with count 0.
        surface->buildMesh(static_cast<std::uint32_t>(xyz.size() / 3), positions.empty() ? nullptr : positions.data(),
                           static_cast<std::uint32_t>(strideFloats * sizeof(float)), 0, 0, 0, 0);
        // Counts and hash are read before release, since the arrays belong to the extension.
        result.vertexCount = surface->getVertices().size();
        result.triangleCount = surface->getIndices().size() / 3;
        result.hash = hashOutputs(*surface);
        library.releaseExtension(extension);
        results.push_back(result);
    }

    void skip(const char* name) { results.push_back({name, true, 0, 0, 0}); }

    std::vector<SceneResult> results;

private:
    // Held by reference, so the Library passed in must outlive the runner.
    const Library& library;
};
} // namespace

std::vector<float> readVtkPoints(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::string line;
    std::size_t count = 0;
    // Reads header lines until a POINTS line gives a non-zero count; a POINTS line whose count or
    // type is unreadable, or whose type is not float, ends with an empty result.
    while (count == 0 && std::getline(file, line))
    {
        std::istringstream words(line);
        std::string keyword, type;
        if (words >> keyword && keyword == "POINTS" && !(words >> count >> type && type == "float"))
            return {};
    }
    // The binary points follow the header line directly, 12 bytes each; a count of 0, no POINTS
    // line or a short read all give an empty vector.
    std::vector<unsigned char> bytes(count * 12);
    if (count == 0 || !file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        return {};
    std::vector<float> xyz(count * 3);
    for (std::size_t k = 0; k < xyz.size(); ++k)
    {
        const unsigned char* b = &bytes[k * 4];
        // Builds each big-endian float by shifting, so the result does not depend on the host's
        // byte order; bytes 3F 80 00 00 give 0x3F800000, the float 1.0.
        const std::uint32_t bits = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
        std::memcpy(&xyz[k], &bits, sizeof(float));
    }
    return xyz;
}

std::vector<SceneResult> runScenes(const Library& library, const std::string& particleDirectory)
{
    SceneRunner scenes(library);
    // Each cloud and camera is built once and shared by every scene that uses it.
    const std::vector<float> ballSet = ball(), damSet = damBreak(), dropSet = twoDrops();
    const Camera front = orthographicFront(), right = perspectiveRight(), left = perspectiveLeft();

    // Each stage alone and together, on one ball seen from the front.
    scenes.run("ball-ortho-defaults", front, Settings{}, ballSet);
    // Arguments are blur passes, smoothing passes, levels and winding, so these three runs isolate
    // extraction, depth blur and mesh smoothing.
    scenes.run("ball-ortho-extraction-only", front, with(0, 0, 1, true), ballSet);
    scenes.run("ball-ortho-depth-smoothing-only", front, with(3, 0, 1, true), ballSet);
    scenes.run("ball-ortho-mesh-smoothing-only", front, with(0, 3, 1, true), ballSet);
    scenes.run("ball-ortho-clockwise", front, with(2, 2, 1, false), ballSet);
    scenes.run("ball-ortho-levels-2", front, with(2, 2, 2, true), ballSet);
    scenes.run("ball-mirrored-levels-4", mirroredFront(), with(2, 2, 4, true), ballSet);

    // Perspective, right-handed: multi-level extraction and cell sizes.
    scenes.run("ball-perspective-rh-defaults", right, Settings{}, ballSet);
    scenes.run("ball-perspective-rh-levels-4", right, with(2, 2, 4, true), ballSet);
    scenes.run("ball-perspective-rh-levels-10-clockwise", right, with(2, 2, 10, false), ballSet);
    scenes.run("ball-perspective-rh-levels-4-cell-3", right, with(1, 1, 4, true, 3.0f), ballSet);
    scenes.run("drops-perspective-rh-no-depth-smoothing", right, with(0, 2, 1, true), dropSet);
    scenes.run("drops-perspective-rh-depth-smoothing-4-levels-4", right, with(4, 2, 4, true), dropSet);
    // Four floats per particle give the 16-byte stride in the scene's name, with padding the
    // library must skip.
    scenes.run("outliers-perspective-rh-stride-16-levels-4", right, with(2, 2, 4, true), ballWithOutliers(), 4);
    // The dam cloud is built first on the same object, so this hash must equal
    // ball-perspective-rh-defaults.
    scenes.run("ball-after-dam-perspective-rh", right, Settings{}, ballSet, 3, &damSet);
    // No particles, so the library gets a null pointer and a count of 0.
    scenes.run("empty-perspective-rh", right, Settings{}, {});

    // Perspective, left-handed, clip depth 0 to 1.
    scenes.run("dam-perspective-lh-levels-1", left, with(3, 2, 1, true, 4.0f, 0.05f), damSet);
    scenes.run("dam-perspective-lh-levels-4-clockwise", left, with(2, 2, 4, false, 4.0f, 0.05f), damSet);
    scenes.run("dam-perspective-lh-levels-10", left, with(2, 4, 10, true, 6.5f, 0.05f), damSet);
    scenes.run("sparse-top-levels-10-cell-3", orthographicTop(), with(2, 2, 10, true, 3.0f, 0.08f), sparseCloud());

    // Real simulation frames, particle radius 0.025.
    const struct
    {
        const char* file;
        const char* perspectiveName;
        const char* perspectiveLevelsName;
        const char* orthographicName;
    } frames[] = {
        {"bunny_frame_14_7705_particles.vtk", "bunny-perspective-levels-1", "bunny-perspective-levels-4-clockwise",
         "bunny-ortho-levels-10"},
        {"double_dam_break_frame_26_4732_particles.vtk", "double-dam-perspective-levels-1",
         "double-dam-perspective-levels-4-clockwise", "double-dam-ortho-levels-10"},
    };
    // Each frame yields three scene names whether or not its file can be read, so the list of
    // names is the same on every machine.
    for (const auto& frame : frames)
    {
        const std::vector<float> xyz = readVtkPoints(particleDirectory + "/" + frame.file);
        if (xyz.empty())
        {
            scenes.skip(frame.perspectiveName);
            scenes.skip(frame.perspectiveLevelsName);
            scenes.skip(frame.orthographicName);
            continue;
        }
        // Cameras follow each frame's bounds, so the framing does not depend on the frame's units
        // or position.
        const Bounds bounds = boundsOf(xyz);
        scenes.run(frame.perspectiveName, perspectiveAround(bounds), with(2, 2, 1, true, 4.0f, 0.025f), xyz);
        scenes.run(frame.perspectiveLevelsName, perspectiveAround(bounds), with(2, 2, 4, false, 4.0f, 0.025f), xyz);
        scenes.run(frame.orthographicName, orthographicAround(bounds), with(3, 3, 10, true, 3.0f, 0.025f), xyz);
    }
    return scenes.results;
}

std::string formatResult(const SceneResult& result)
{
    // snprintf truncates a line longer than 255 characters; %016llx pads the hash to 16 hex
    // digits, so recorded and produced lines compare as plain text.
    char line[256];
    if (result.skipped)
        std::snprintf(line, sizeof line, "%s skipped", result.name.c_str());
    else
        std::snprintf(line, sizeof line, "%s %u %u %016llx", result.name.c_str(), result.vertexCount,
                      result.triangleCount, static_cast<unsigned long long>(result.hash));
    return line;
}

int compareWithRecorded(const std::vector<SceneResult>& results, const std::string& recordedPath, std::FILE* report)
{
    std::ifstream file(recordedPath);
    if (!file)
        return -1;
    std::map<std::string, std::string> recorded;
    std::string line;
    while (std::getline(file, line))
    {
        // Strips a trailing carriage return, so recorded files with Windows line endings still
        // match.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // The key is the text before the first space, or the whole line if there is none; a later
        // line with the same name replaces an earlier one, and the full line is kept for the text
        // comparison.
        recorded[line.substr(0, line.find(' '))] = line;
    }
    int differences = 0;
    // A result with no recorded line counts as a difference even when skipped; a skipped result
    // that has a recorded line counts as neither.
    for (const SceneResult& result : results)
    {
        const auto entry = recorded.find(result.name);
        const std::string actual = formatResult(result);
        if (entry == recorded.end())
        {
            std::fprintf(report, "not recorded: %s\n", actual.c_str());
            ++differences;
        }
        else if (!result.skipped && entry->second != actual)
        {
            std::fprintf(report, "differs: %s\n   recorded: %s\n", actual.c_str(), entry->second.c_str());
            ++differences;
        }
        // Matched entries are erased, so what remains after the loop are recorded scenes that this
        // run did not produce.
        if (entry != recorded.end())
            recorded.erase(entry);
    }
    for (const auto& missing : recorded)
    {
        std::fprintf(report, "not produced: %s\n", missing.second.c_str());
        ++differences;
    }
    return differences;
}
} // namespace golden
