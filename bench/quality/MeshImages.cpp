// The measurements of the quality benchmark. Both meshes are drawn through
// the same camera into coverage and depth images by a plain rasteriser
// (pixel centres, inclusive edges so that neighbouring triangles leave no
// cracks, perspective-correct depth); the images are then compared: overlap
// of the silhouettes, depth differences where both cover a pixel, and holes,
// the uncovered regions that the background can't reach from the border.

#include "MeshImages.h"

#include "host/TriangleRaster.h"

#include <algorithm>
#include <cmath>

namespace kyquality
{
namespace
{
struct ScreenPoint
{
    double x, y, inverseW;
    bool inFront;
};

ScreenPoint project(const kyhost::Matrix& m, const float* p, int width, int height)
{
    const double cx = p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12];
    const double cy = p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13];
    const double cw = p[0] * m[3] + p[1] * m[7] + p[2] * m[11] + m[15];
    if (!(cw > 0))
        return {0, 0, 0, false};
    return {width * (cx / cw + 1) * 0.5, height * (1 - (cy / cw + 1) * 0.5), 1.0 / cw, true};
}

double percentile(std::vector<double>& values, double fraction)
{
    if (values.empty())
        return 0;
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(fraction * (values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}
} // namespace

MeshImage rasterise(const kyformats::SurfaceMesh& mesh, const kyhost::Matrix& viewProjection, int width, int height)
{
    MeshImage image;
    image.width = width;
    image.height = height;
    const std::size_t pixels = std::size_t(width) * height;
    image.covered.assign(pixels, 0);
    std::vector<double> nearest(pixels, 0.0); // largest 1/w so far
    std::vector<ScreenPoint> points(mesh.vertexCount());
    for (std::size_t v = 0; v < points.size(); ++v)
        points[v] = project(viewProjection, &mesh.positions[3 * v], width, height);
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3)
    {
        const ScreenPoint& a = points[mesh.indices[t]];
        const ScreenPoint& b = points[mesh.indices[t + 1]];
        const ScreenPoint& c = points[mesh.indices[t + 2]];
        if (!a.inFront || !b.inFront || !c.inFront)
            continue;
        kyhost::rasteriseTriangle({a.x, a.y}, {b.x, b.y}, {c.x, c.y}, width, height,
            [&](std::size_t index, double wa, double wb, double wc) {
                // 1/w is linear on the screen, w itself is not.
                const double inverseW = wa * a.inverseW + wb * b.inverseW + wc * c.inverseW;
                if (inverseW > nearest[index])
                {
                    nearest[index] = inverseW;
                    image.covered[index] = 1;
                }
            });
    }
    image.depth.assign(pixels, 0.0f);
    for (std::size_t p = 0; p < pixels; ++p)
        if (image.covered[p])
            image.depth[p] = static_cast<float>(1.0 / nearest[p]);
    return image;
}

Comparison compare(const MeshImage& mesh, const MeshImage& reference, double radius)
{
    Comparison result;
    const std::size_t pixels = mesh.covered.size();
    std::size_t both = 0, either = 0;
    std::vector<double> differences, signedDifferences;
    for (std::size_t p = 0; p < pixels; ++p)
    {
        both += mesh.covered[p] && reference.covered[p];
        either += mesh.covered[p] || reference.covered[p];
        if (mesh.covered[p] && reference.covered[p])
        {
            signedDifferences.push_back((double(mesh.depth[p]) - reference.depth[p]) / radius);
            differences.push_back(std::abs(signedDifferences.back()));
        }
    }
    result.intersectionOverUnion = either ? double(both) / either : 1.0;
    result.medianDepth = percentile(differences, 0.5);
    result.depth95 = percentile(differences, 0.95);
    result.medianSignedDepth = percentile(signedDifferences, 0.5);

    // Flood the uncovered pixels from the border (4-neighbours); what stays
    // unreached is enclosed, and each connected part of it is one hole.
    const int w = mesh.width, h = mesh.height;
    std::vector<int> label(pixels, 0); // 0 unvisited, -1 outside, > 0 hole
    std::vector<std::size_t> stack;
    const auto flood = [&](std::size_t start, int mark) {
        std::size_t count = 0, coveredByReference = 0;
        stack.push_back(start);
        label[start] = mark;
        while (!stack.empty())
        {
            const std::size_t p = stack.back();
            stack.pop_back();
            ++count;
            coveredByReference += reference.covered[p];
            const int x = int(p % w), y = int(p / w);
            const std::size_t next[4] = {x > 0 ? p - 1 : p, x + 1 < w ? p + 1 : p, y > 0 ? p - w : p,
                                         y + 1 < h ? p + w : p};
            for (std::size_t n : next)
                if (n != p && !mesh.covered[n] && label[n] == 0)
                {
                    label[n] = mark;
                    stack.push_back(n);
                }
        }
        return Hole{count, double(coveredByReference) / count};
    };
    for (int x = 0; x < w; ++x)
        for (int y : {0, h - 1})
            if (!mesh.covered[std::size_t(y) * w + x] && label[std::size_t(y) * w + x] == 0)
                flood(std::size_t(y) * w + x, -1);
    for (int y = 0; y < h; ++y)
        for (int x : {0, w - 1})
            if (!mesh.covered[std::size_t(y) * w + x] && label[std::size_t(y) * w + x] == 0)
                flood(std::size_t(y) * w + x, -1);
    int next = 1;
    for (std::size_t p = 0; p < pixels; ++p)
        if (!mesh.covered[p] && label[p] == 0)
            result.holes.push_back(flood(p, next++));
    result.enclosed.resize(pixels);
    for (std::size_t p = 0; p < pixels; ++p)
        result.enclosed[p] = label[p] > 0;
    return result;
}

} // namespace kyquality
