#pragma once

// Scan conversion shared by the preview and the quality benchmark: visits
// every pixel whose centre lies in a screen triangle, with the pixel's index
// and its barycentric weights. Either winding fills; degenerate triangles and
// triangles with non-finite corners are skipped.

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kyhost
{
struct ScreenCorner
{
    double x, y; // pixels, y down
};

template <typename VisitPixel>
void rasteriseTriangle(const ScreenCorner& a, const ScreenCorner& b, const ScreenCorner& c, int width, int height,
                       VisitPixel&& visit)
{
    const double area = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    if (area == 0 || !std::isfinite(area))
        return;
    // Bounds are clamped to the picture before they become integers, so a
    // corner far off screen cannot overflow the conversion.
    const auto column = [width](double v) { return static_cast<int>(std::clamp(v, -1.0, double(width))); };
    const auto row = [height](double v) { return static_cast<int>(std::clamp(v, -1.0, double(height))); };
    const int x0 = std::max(0, column(std::floor(std::min({a.x, b.x, c.x}))));
    const int x1 = std::min(width - 1, column(std::ceil(std::max({a.x, b.x, c.x}))));
    const int y0 = std::max(0, row(std::floor(std::min({a.y, b.y, c.y}))));
    const int y1 = std::min(height - 1, row(std::ceil(std::max({a.y, b.y, c.y}))));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
        {
            const double px = x + 0.5, py = y + 0.5;
            const double wa = ((b.x - px) * (c.y - py) - (b.y - py) * (c.x - px)) / area;
            const double wb = ((c.x - px) * (a.y - py) - (c.y - py) * (a.x - px)) / area;
            const double wc = 1.0 - wa - wb;
            if (wa < 0 || wb < 0 || wc < 0)
                continue;
            visit(static_cast<std::size_t>(y) * width + x, wa, wb, wc);
        }
}
} // namespace kyhost
