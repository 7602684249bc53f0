// Scenes for the robustness checks. The VTK reader is deliberately tiny: it
// knows exactly the legacy binary files of the shared particle data (a text
// header, then "POINTS n float|double" and n big-endian triples) and nothing
// else. The camera looks at the cloud's bounding box from a fixed oblique
// direction, so silhouettes, depth jumps and interior cells all appear.

#include "Scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace
{
// Folds count bytes in, most significant first: bytes 01 02 with count 2 give 0x0102, or 258. A
// count of up to 8 fits in the 64-bit result.
std::uint64_t bigEndian(const unsigned char* bytes, int count)
{
    std::uint64_t value = 0;
    for (int k = 0; k < count; ++k)
        value = (value << 8) | bytes[k];
    return value;
}

struct Vector
{
    double x, y, z;
};

Vector operator-(const Vector& a, const Vector& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vector cross(const Vector& a, const Vector& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double dot(const Vector& a, const Vector& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// A zero-length vector gives NaN components (0 / 0).
Vector unit(const Vector& v)
{
    const double length = std::sqrt(dot(v, v));
    return {v.x / length, v.y / length, v.z / length};
}
} // namespace

namespace ky::test
{
Particles readBigEndianVtkPoints(const std::string& path)
{
    // A missing file reads as an empty string, which finds no header and returns empty.
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The leading newline requires POINTS to start a line other than the first.
    const std::size_t header = bytes.find("\nPOINTS ");
    if (header == std::string::npos)
        return {};
    const std::size_t lineEnd = bytes.find('\n', header + 1);
    if (lineEnd == std::string::npos)
        return {};
    // header + 8 skips the eight characters of "\nPOINTS ", leaving "n type" for the stream.
    std::istringstream line(bytes.substr(header + 8, lineEnd - header - 8));
    std::size_t count = 0;
    std::string type;
    line >> count >> type;
    const int width = type == "float" ? 4 : type == "double" ? 8 : 0;
    // Dividing instead of multiplying keeps count * 3 * width from overflowing. For example, 100
    // float points need at least 1200 bytes after the header line.
    if (width == 0 || count == 0 || (bytes.size() - lineEnd - 1) / (3 * std::size_t(width)) < count)
        return {};

    Particles particles(3 * count);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + lineEnd + 1;
    for (std::size_t k = 0; k < particles.size(); ++k)
    {
        const std::uint64_t bits = bigEndian(data + k * width, width);
        if (width == 4)
        {
            // A float component keeps the low 32 bits as its bit pattern. A double component is
            // first given its 64 bits, then rounded to float.
            const auto narrow = static_cast<std::uint32_t>(bits);
            std::memcpy(&particles[k], &narrow, 4);
        }
        else
        {
            double wide;
            std::memcpy(&wide, &bits, 8);
            particles[k] = static_cast<float>(wide);
        }
    }
    return particles;
}

Particles generatedPool()
{
    constexpr float spacing = 0.05f; // two radii
    Particles particles;
    for (int i = -12; i <= 12; ++i)
        for (int j = -12; j <= 12; ++j)
            for (int k = -12; k <= 12; ++k)
            {
                const float x = i * spacing, y = j * spacing + 0.9f, z = k * spacing;
                // 0.36 is 0.6 squared, so this keeps grid points within 0.6 of (0, 0.9, 0). Since
                // y - 0.9 equals j * spacing, the test is effectively on the integer offsets.
                if (x * x + (y - 0.9f) * (y - 0.9f) + z * z <= 0.36f)
                    particles.insert(particles.end(), {x, y, z});
            }
    // A 61 × 61 sheet (3721 particles) at y = 0, spanning -1.5 to 1.5 in x and z.
    for (int i = -30; i <= 30; ++i)
        for (int k = -30; k <= 30; ++k)
            particles.insert(particles.end(), {i * spacing, 0.0f, k * spacing});
    return particles;
}

Particles sceneParticles(std::string& source)
{
#ifdef KY_PARTICLE_DATA_DIR
    // The file is used only when the macro is defined and the read gives at least one point;
    // otherwise the generated pool is used.
    const std::string path = std::string(KY_PARTICLE_DATA_DIR) + "/bunny_frame_14_7705_particles.vtk";
    Particles particles = readBigEndianVtkPoints(path);
    if (!particles.empty())
    {
        source = "bunny_frame_14_7705_particles.vtk";
        return particles;
    }
#endif
    source = "generated pool";
    return generatedPool();
}

std::array<float, 16> framingCamera(const Particles& particles, float aspect)
{
    Vector low{HUGE_VAL, HUGE_VAL, HUGE_VAL}, high{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (std::size_t k = 0; k + 2 < particles.size(); k += 3)
    {
        low = {std::min<double>(low.x, particles[k]), std::min<double>(low.y, particles[k + 1]),
               std::min<double>(low.z, particles[k + 2])};
        high = {std::max<double>(high.x, particles[k]), std::max<double>(high.y, particles[k + 1]),
                std::max<double>(high.z, particles[k + 2])};
    }
    const Vector target{(low.x + high.x) / 2, (low.y + high.y) / 2, (low.z + high.z) / 2};
    // Half the box diagonal is the radius of a sphere around the box; 0.05 adds a margin.
    const double extent = std::sqrt(dot(high - low, high - low)) / 2 + 0.05;
    const Vector direction = unit({0.45, 0.55, 1.0});
    // The near plane lands at 0.9 extent and the far plane at 3.9 extent. The sphere, spanning
    // distance ± extent (1.4 to 3.4 extents), fits between them with half an extent to spare on
    // each side.
    const double distance = 2.4 * extent;
    const Vector eye{target.x + distance * direction.x, target.y + distance * direction.y,
                     target.z + distance * direction.z};

    // View: right-handed, looking down -z; projection: 45 degrees vertical,
    // clip z in [-w, w] between the near and far planes.
    const Vector forward = unit(target - eye);
    // The direction has a nonzero z, so forward is never parallel to (0, 1, 0), and this cross
    // product never has zero length.
    const Vector side = unit(cross(forward, {0, 1, 0}));
    const Vector up = cross(side, forward);
    // The rows are the camera axes, with -forward as z, and the last column translates the eye to
    // the origin.
    const double view[4][4] = {{side.x, side.y, side.z, -dot(side, eye)},
                               {up.x, up.y, up.z, -dot(up, eye)},
                               {-forward.x, -forward.y, -forward.z, dot(forward, eye)},
                               {0, 0, 0, 1}};
    const double focal = 1.0 / std::tan(0.3926990817); // 1 / tan(22.5 degrees)
    const double nearPlane = distance - 1.5 * extent, farPlane = distance + 1.5 * extent;
    const double projection[4][4] = {{focal / aspect, 0, 0, 0},
                                     {0, focal, 0, 0},
                                     {0, 0, (farPlane + nearPlane) / (nearPlane - farPlane),
                                      2 * farPlane * nearPlane / (nearPlane - farPlane)},
                                     {0, 0, -1, 0}};
    // Projection times view is summed in double and rounded once per entry. It is stored at c * 4
    // + r, which is column-major.
    std::array<float, 16> matrix{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
        {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += projection[r][k] * view[k][c];
            matrix[c * 4 + r] = static_cast<float>(sum);
        }
    return matrix;
}
} // namespace ky::test
