// The demo's scene: a dam break caught mid-way. A block of water released at
// the left end of a 3.2 x 1.2 tank has slumped into the shallow-water profile
// of a broken dam and its front has reached the far wall, where it runs up
// the wall and curls back in a breaking crown that throws off droplets. The
// particles sit on a jittered lattice so the surface looks like simulation
// output rather than a grid. Everything comes from one seeded generator and
// closed-form shapes, so the scene is identical on every run.

#include "host/DemoScene.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace kyhost
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double tankLength = 3.2;
constexpr double tankWidth = 1.2;
constexpr double spacing = 0.018; // particle spacing, world units

// Water height of the slumped block at x: the classic broken-dam profile
// h0 (2 - x'/ct)^2 / 9 with the dam at x = 1 and the front at the far wall,
// a thin sheet where that profile runs out, and gentle cross-tank waves.
double bodyHeight(double x, double z)
{
    const double dam = 1.0, h0 = 1.1, ct = 1.1;
    const double s = std::clamp((x - dam) / ct, -1.0, 2.0);
    const double profile = h0 * (2.0 - s) * (2.0 - s) / 9.0;
    const double waves = 1.0 + 0.06 * std::sin(5.0 * z + 2.5 * x) * std::sin(3.0 * x);
    return std::max(profile, 0.05) * waves;
}

// Thickness of the run-up sheet on the far wall, climbing to about 0.8.
bool inRunUp(double x, double y, double z)
{
    const double wallDistance = tankLength - x;
    const double top = 0.8 + 0.08 * std::sin(4.0 * z);
    if (y > top)
        return false;
    const double thickness = 0.04 + 0.16 * (1.0 - y / top) * (1.0 - y / top);
    return wallDistance < thickness;
}

// The crown curling back from the top of the run-up: a tube of water along a
// quarter-and-a-bit circle, thinning as it goes and breaking up along z.
bool inCrown(double x, double y, double z)
{
    const double cx = tankLength - 0.28, cy = 0.8 + 0.08 * std::sin(4.0 * z);
    const double dx = x - cx, dy = y - cy;
    const double r = std::sqrt(dx * dx + dy * dy);
    double angle = std::atan2(dy, dx); // 0 at the wall, growing toward the tank
    if (angle < 0)
        angle += 2 * pi;
    const double reach = 0.55 * pi + 0.25 * pi * (0.5 + 0.5 * std::sin(7.0 * z));
    if (angle > reach)
        return false;
    const double thickness = 0.09 * (1.0 - 0.6 * angle / reach);
    return std::abs(r - 0.28) < thickness;
}
} // namespace

DemoScene makeDemoScene(double aspect)
{
    DemoScene scene;
    scene.particleRadius = 0.02f;
    // mt19937 is specified to the bit; the standard distributions are not,
    // so the conversion to [0, 1) is done here.
    std::mt19937 random(20240601);
    const auto unit = [&random] { return static_cast<double>(random()) / 4294967296.0; };
    const auto jitter = [&unit] { return (unit() - 0.5) * 0.6 * spacing; };
    const auto add = [&](double x, double y, double z) {
        scene.positions.push_back(static_cast<float>(x + jitter()));
        scene.positions.push_back(static_cast<float>(y + jitter()));
        scene.positions.push_back(static_cast<float>(z + jitter()));
    };

    const int columns = static_cast<int>(tankLength / spacing);
    const int rows = static_cast<int>(tankWidth / spacing);
    const int layers = static_cast<int>(1.2 / spacing);
    for (int i = 0; i < columns; ++i)
        for (int k = 0; k < rows; ++k)
        {
            const double x = (i + 0.5) * spacing, z = (k + 0.5) * spacing;
            const double height = bodyHeight(x, z);
            for (int j = 0; j < layers; ++j)
            {
                const double y = (j + 0.5) * spacing;
                if (y < height || inRunUp(x, y, z) || inCrown(x, y, z))
                    add(x, y, z);
            }
        }

    // Spray: small clusters flung off the crown, falling back into the tank.
    for (int drop = 0; drop < 260; ++drop)
    {
        const double along = unit();
        const double cx = tankLength - 0.4 - 1.1 * along * along;
        const double cy = 0.95 + 0.4 * unit() * (1.0 - 0.5 * along);
        const double cz = 0.05 + (tankWidth - 0.1) * unit();
        const double radius = spacing * (0.8 + 1.7 * unit());
        // A droplet: the lattice points of a small ball.
        for (double dx = -radius; dx <= radius; dx += spacing)
            for (double dy = -radius; dy <= radius; dy += spacing)
                for (double dz = -radius; dz <= radius; dz += spacing)
                    if (dx * dx + dy * dy + dz * dz <= radius * radius)
                        add(cx + dx, cy + dy, cz + dz);
    }

    Bounds bounds;
    bounds.empty = false;
    bounds.min = {0, 0, 0};
    bounds.max = {tankLength, 1.0, tankWidth};
    scene.camera = frameBounds(bounds, aspect);
    // A little closer than the framing sphere: the tank's corners are empty.
    scene.camera.eye = scene.camera.target + (scene.camera.eye - scene.camera.target) * 0.8;
    return scene;
}

} // namespace kyhost
