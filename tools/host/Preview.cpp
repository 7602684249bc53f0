// A small software rasterizer for the preview pictures: triangles are
// projected through the same matrix the library used, filled with a depth
// buffer (normalised-device depth, nearer is smaller) and shaded from their
// interpolated normals with a key light, an ambient term and a soft highlight
// over a neutral grey background. Lighting is one-sided: where a normal
// clearly faces away from the viewer the surface is drawn in a dull red, so a
// mesh whose normals are turned the wrong way shows at a glance.

#include "host/Preview.h"

#include "host/TriangleRaster.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kyhost
{
namespace
{
struct Projected
{
    double x, y, depth; // pixels (y down) and normalised-device depth
    bool visible;       // in front of the camera
};

Projected project(const Matrix& m, const float* p, int width, int height)
{
    const double cx = p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12];
    const double cy = p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13];
    const double cz = p[0] * m[2] + p[1] * m[6] + p[2] * m[10] + m[14];
    const double cw = p[0] * m[3] + p[1] * m[7] + p[2] * m[11] + m[15];
    if (!(cw > 0))
        return {0, 0, 0, false};
    return {width * (cx / cw + 1) * 0.5, height * (1 - (cy / cw + 1) * 0.5), cz / cw, true};
}

struct Shading
{
    Vec3 toCamera, light, halfway;
};

Shading shadingFor(const Matrix& m)
{
    // The camera's axes in world space, found from the matrix alone so that
    // --view-projection cameras shade like look-at ones.
    const Vec3 nearCenter = unprojectNdc(m, {0, 0, -1});
    const Vec3 forward = normalized(unprojectNdc(m, {0, 0, 0.5}) - nearCenter);
    const Vec3 up = normalized(unprojectNdc(m, {0, 0.5, -1}) - nearCenter);
    const Vec3 right = normalized(unprojectNdc(m, {0.5, 0, -1}) - nearCenter);
    Shading shading;
    shading.toCamera = forward * -1.0;
    shading.light = normalized(shading.toCamera + up * 0.8 + right * -0.5);
    shading.halfway = normalized(shading.light + shading.toCamera);
    return shading;
}

std::uint8_t toByte(double value)
{
    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 1.0) * 255.0 + 0.5);
}
} // namespace

std::vector<std::uint8_t> renderPreview(const kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, int width,
                                        int height, const std::vector<float>* particles, double particleRadius)
{
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (int y = 0; y < height; ++y)
    {
        const double t = static_cast<double>(y) / std::max(height - 1, 1);
        const double grey = 0.30 - 0.12 * t;
        for (int x = 0; x < width; ++x)
        {
            std::uint8_t* pixel = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            pixel[0] = toByte(grey);
            pixel[1] = toByte(grey);
            pixel[2] = toByte(grey * 1.04);
        }
    }
    std::vector<float> depth(pixels, std::numeric_limits<float>::infinity());
    const Shading shading = shadingFor(viewProjection);
    const Vec3 base{0.42, 0.62, 0.86};     // water blue
    const Vec3 backSide{0.70, 0.18, 0.14}; // normals facing away
    // Grazing normals at silhouettes may lean a little away from the viewer
    // without being wrong.
    constexpr double backSideBelow = -0.25;
    const Viewer viewer = viewerOf(viewProjection);

    std::vector<Projected> projected(mesh.vertexCount());
    for (std::size_t v = 0; v < projected.size(); ++v)
        projected[v] = project(viewProjection, &mesh.positions[3 * v], width, height);

    for (std::size_t t = 0; t < mesh.triangleCount(); ++t)
    {
        const std::uint32_t* corner = &mesh.indices[3 * t];
        if (corner[0] >= projected.size() || corner[1] >= projected.size() || corner[2] >= projected.size())
            continue;
        const Projected& a = projected[corner[0]];
        const Projected& b = projected[corner[1]];
        const Projected& c = projected[corner[2]];
        if (!a.visible || !b.visible || !c.visible)
            continue;
        const float* pa = &mesh.positions[3 * corner[0]];
        const Vec3 toViewer = towardViewer(viewer, {pa[0], pa[1], pa[2]});
        const float* na = &mesh.normals[3 * corner[0]];
        const float* nb = &mesh.normals[3 * corner[1]];
        const float* nc = &mesh.normals[3 * corner[2]];
        rasteriseTriangle({a.x, a.y}, {b.x, b.y}, {c.x, c.y}, width, height,
            [&](std::size_t index, double wa, double wb, double wc) {
                const float z = static_cast<float>(wa * a.depth + wb * b.depth + wc * c.depth);
                if (!(z < depth[index]) || z < -1.0f)
                    return;
                depth[index] = z;
                Vec3 n = normalized({wa * na[0] + wb * nb[0] + wc * nc[0], wa * na[1] + wb * nb[1] + wc * nc[1],
                                     wa * na[2] + wb * nb[2] + wc * nc[2]});
                const bool facesAway = dot(n, toViewer) < backSideBelow;
                if (facesAway)
                    n = n * -1.0;
                const double diffuse = std::max(dot(n, shading.light), 0.0);
                const double highlight =
                    facesAway ? 0.0 : std::pow(std::max(dot(n, shading.halfway), 0.0), 48.0) * 0.35;
                const double light = 0.22 + 0.78 * diffuse;
                const Vec3& colour = facesAway ? backSide : base;
                std::uint8_t* pixel = &rgb[index * 3];
                pixel[0] = toByte(colour.x * light + highlight);
                pixel[1] = toByte(colour.y * light + highlight);
                pixel[2] = toByte(colour.z * light + highlight);
            });
    }

    if (particles != nullptr)
    {
        // Orange discs of each particle's size on screen; where the surface
        // is nearer than the particle's front, only a faint tint.
        const double dot[3] = {1.0, 0.55, 0.15};
        const double xScale = std::sqrt(double(viewProjection[0]) * viewProjection[0] +
                                        double(viewProjection[4]) * viewProjection[4] +
                                        double(viewProjection[8]) * viewProjection[8]);
        for (std::size_t i = 0; i + 2 < particles->size(); i += 3)
        {
            const float* centre = &(*particles)[i];
            const Projected p = project(viewProjection, centre, width, height);
            if (!p.visible)
                continue;
            const Vec3 toViewer = towardViewer(viewer, {centre[0], centre[1], centre[2]});
            const float front[3] = {static_cast<float>(centre[0] + toViewer.x * particleRadius),
                                    static_cast<float>(centre[1] + toViewer.y * particleRadius),
                                    static_cast<float>(centre[2] + toViewer.z * particleRadius)};
            const Projected f = project(viewProjection, front, width, height);
            const double cw = centre[0] * viewProjection[3] + centre[1] * viewProjection[7] +
                              centre[2] * viewProjection[11] + viewProjection[15];
            const double radius = std::max(0.5 * width * particleRadius * xScale / cw, 0.5); // pixels
            if (p.x + radius < 0 || p.y + radius < 0 || p.x - radius >= width || p.y - radius >= height)
                continue;
            const int x0 = std::max(0, static_cast<int>(std::floor(p.x - radius)));
            const int x1 = std::min(width - 1, static_cast<int>(std::ceil(p.x + radius)));
            const int y0 = std::max(0, static_cast<int>(std::floor(p.y - radius)));
            const int y1 = std::min(height - 1, static_cast<int>(std::ceil(p.y + radius)));
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x)
                {
                    const double dx = x + 0.5 - p.x, dy = y + 0.5 - p.y;
                    if (dx * dx + dy * dy > radius * radius && !(x == static_cast<int>(p.x) && y == static_cast<int>(p.y)))
                        continue;
                    const std::size_t index = static_cast<std::size_t>(y) * width + x;
                    const double weight = (f.visible ? f.depth : p.depth) <= depth[index] + 1e-4 ? 0.9 : 0.3;
                    std::uint8_t* pixel = &rgb[index * 3];
                    for (int k = 0; k < 3; ++k)
                        pixel[k] = toByte(pixel[k] / 255.0 * (1 - weight) + dot[k] * weight);
                }
        }
    }
    return rgb;
}

} // namespace kyhost
