// The camera options: checked before any work, turned into the matrix the
// library gets, and written back as options so that other tools (and a later
// run) can take the same view.

#include "kysurface/CameraChoice.h"

#include "kysurface/Reporting.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kysurface
{
using namespace kyhost;

namespace
{
// Returns the three numbers as a vector, or throws a UsageError that names the option when there
// aren't exactly three or any of them is infinite or NaN.
Vec3 vectorOption(const std::vector<double>& values, const char* name)
{
    if (values.size() != 3)
        throw UsageError(std::string(name) + ": expected three numbers X,Y,Z");
    for (double v : values)
        if (!std::isfinite(v))
            throw UsageError(std::string(name) + ": numbers must be finite");
    return {values[0], values[1], values[2]};
}

// The shortest text that reads back as the same double.
std::string exactNumber(double value)
{
    // Without a format or precision, to_chars writes the shortest text that parses back to the
    // same double, e.g. 0.1 as "0.1". The output has no terminator, so the string ends at
    // result.ptr.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string exactVector(Vec3 v)
{
    return exactNumber(v.x) + "," + exactNumber(v.y) + "," + exactNumber(v.z);
}
} // namespace

Viewport parseSize(const std::string& text)
{
    Viewport viewport;
    char extra = 0;
    // The trailing %c makes text after the height count as a third field. "1280x720" reads 2
    // fields and passes, "1280x720p" reads 3, and "1280x" reads 1; both of those are refused.
    if (std::sscanf(text.c_str(), "%dx%d%c", &viewport.width, &viewport.height, &extra) != 2)
        throw UsageError("--size " + text + ": expected WIDTHxHEIGHT, e.g. 1280x720");
    if (viewport.width < 16 || viewport.height < 16 || viewport.width > 16384 || viewport.height > 16384)
        throw UsageError("--size " + text + ": width and height must be from 16 to 16384");
    return viewport;
}

bool cameraIsAutomatic(const ViewOptions& options)
{
    // Only the camera options count here; --size doesn't stop the camera from being automatic.
    return options.viewProjection.empty() && options.eye.empty() && options.target.empty() && options.up.empty() &&
           !options.fov && !options.nearPlane && !options.farPlane;
}

ChosenCamera chooseCamera(const ViewOptions& options, const Viewport& viewport, const Bounds& bounds,
                          double particleRadius)
{
    ChosenCamera chosen;
    // An explicit matrix wins over every look-at option, which are then ignored. lookAt stays
    // empty, so cameraOptions writes the matrix back rather than eye and target.
    if (!options.viewProjection.empty())
    {
        if (options.viewProjection.size() != 16)
            throw UsageError("--view-projection: expected 16 numbers, found " +
                             std::to_string(options.viewProjection.size()));
        for (int k = 0; k < 16; ++k)
        {
            if (!std::isfinite(options.viewProjection[k]))
                throw UsageError("--view-projection: numbers must be finite");
            chosen.matrix[k] = options.viewProjection[k];
        }
        return chosen;
    }
    // For example, 1280x720 gives an aspect of about 1.78.
    const double aspect = static_cast<double>(viewport.width) / viewport.height;
    const double fov = options.fov.value_or(45.0);
    // The test is negated so that a NaN field of view is refused too.
    if (!(fov > 0 && fov < 180))
        throw UsageError("--fov must be between 0 and 180 degrees");
    // The automatic framing comes first, and each given look-at option then replaces only its own
    // part.
    LookAt camera = frameBounds(bounds, aspect, fov, particleRadius);
    const bool moved = !options.eye.empty() || !options.target.empty();
    if (!options.eye.empty())
        camera.eye = vectorOption(options.eye, "--eye");
    if (!options.target.empty())
        camera.target = vectorOption(options.target, "--target");
    if (!options.up.empty())
        camera.up = vectorOption(options.up, "--up");
    const Vec3 forward = camera.target - camera.eye;
    if (dot(forward, forward) == 0)
        throw UsageError("--eye and --target must differ");
    const Vec3 side = cross(normalized(forward), normalized(camera.up));
    if (dot(side, side) < 1e-12)
        throw UsageError("--up must not be parallel to the viewing direction");
    // The framing's near and far planes fit its own eye, so a moved eye or target needs new ones.
    // With the centre 10 from the eye and a radius of 2, far is 13.001 and near is max(7, 0.013) =
    // 7. The floor keeps near above zero when the eye sits inside the ball.
    if (moved)
    {
        // Depth range around the particles as seen from the new eye.
        const Vec3 center = bounds.empty ? camera.target : (bounds.min + bounds.max) * 0.5;
        const double radius = std::max(
            bounds.empty ? 1.0 : std::sqrt(dot(bounds.max - center, bounds.max - center)), particleRadius);
        const double distance = std::sqrt(dot(center - camera.eye, center - camera.eye));
        camera.farPlane = distance + 1.5 * radius + 1e-3;
        camera.nearPlane = std::max(distance - 1.5 * radius, camera.farPlane * 1e-3);
    }
    // Explicit planes override the derived ones and are checked afterwards; the negated
    // comparisons also refuse NaN.
    if (options.nearPlane)
        camera.nearPlane = *options.nearPlane;
    if (options.farPlane)
        camera.farPlane = *options.farPlane;
    if (!(camera.nearPlane > 0) || !(camera.farPlane > camera.nearPlane))
        throw UsageError("--near and --far must satisfy 0 < near < far");
    chosen.matrix = viewProjection(camera, aspect);
    chosen.lookAt = camera;
    return chosen;
}

void checkCameraOptions(const ViewOptions& options, const Viewport& viewport)
{
    // The automatic target isn't known yet, so eye and target are compared
    // only when both are given.
    if (options.eye.empty() || options.target.empty())
    {
        // Given eye and target are dropped so that the empty bounds' own framing stands in for the
        // missing one. They are then checked only for their form: three finite numbers each.
        ViewOptions check = options;
        check.eye.clear();
        check.target.clear();
        chooseCamera(check, viewport, Bounds{});
        for (const auto& [values, name] : {std::pair{&options.eye, "--eye"}, {&options.target, "--target"}})
            if (!values->empty())
                vectorOption(*values, name);
    }
    else
        chooseCamera(options, viewport, Bounds{});
}

std::string cameraOptions(const ChosenCamera& camera, const Viewport& viewport)
{
    std::string text = "--size " + std::to_string(viewport.width) + "x" + std::to_string(viewport.height);
    // No look-at values means the matrix came from --view-projection.
    if (!camera.lookAt)
    {
        text += " --view-projection ";
        for (int k = 0; k < 16; ++k)
            text += (k == 0 ? "" : ",") + exactNumber(camera.matrix[k]);
        return text;
    }
    const LookAt& l = *camera.lookAt;
    return text + " --eye " + exactVector(l.eye) + " --target " + exactVector(l.target) + " --up " +
           exactVector(l.up) + " --fov " + exactNumber(l.fovDegrees) + " --near " + exactNumber(l.nearPlane) +
           " --far " + exactNumber(l.farPlane);
}

std::size_t particlesOutOfView(const std::vector<float>& positions, const Matrix& m)
{
    std::size_t outside = 0;
    // The i + 2 bound skips an incomplete last triple of coordinates.
    for (std::size_t i = 0; i + 2 < positions.size(); i += 3)
    {
        const double x = positions[i], y = positions[i + 1], z = positions[i + 2];
        // The matrix is read column-major: m[12..14] hold the translation and m[3], m[7], m[11],
        // m[15] give w.
        const double cx = x * m[0] + y * m[4] + z * m[8] + m[12];
        const double cy = x * m[1] + y * m[5] + z * m[9] + m[13];
        const double cz = x * m[2] + y * m[6] + z * m[10] + m[14];
        const double cw = x * m[3] + y * m[7] + z * m[11] + m[15];
        // A particle is in view when w > 0 and x, y and z each lie within [-w, w]. With w = 2, a
        // point with x = 2.5 counts as outside. Because the test is negated, NaN coordinates count
        // as outside.
        if (!(cw > 0 && std::abs(cx) <= cw && std::abs(cy) <= cw && std::abs(cz) <= cw))
            ++outside;
    }
    return outside;
}

} // namespace kysurface
