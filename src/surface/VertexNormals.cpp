// Per-vertex normals of the world-space mesh. Each triangle adds its unit
// face normal to its three corners, weighted by the angle between its two
// edges at its first corner (arcsin of the sine, so obtuse corners weigh as
// their supplement); each sum is then scaled to unit length. The cross
// product's order follows the winding, so both windings give normals on the
// same side of the surface. Degenerate triangles add nothing, and a vertex
// with nothing added keeps a zero normal.

#include "extension/ParticleSurfaceBuilder.h"

#include <cmath>
#include <initializer_list>

namespace
{
constexpr float halfPi = 1.5707964f;

Float3 subtract(const Float3& a, const Float3& b)
{
    return Float3{a.x - b.x, a.y - b.y, a.z - b.z};
}

Float3 cross(const Float3& a, const Float3& b)
{
    return Float3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float length(const Float3& v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// Scales to unit length through one reciprocal; a zero vector stays zero.
Float3 normalise(const Float3& v, float vectorLength)
{
    if (vectorLength == 0.0f)
        return v;
    const float inverseLength = 1.0f / vectorLength;
    return Float3{v.x * inverseLength, v.y * inverseLength, v.z * inverseLength};
}
} // namespace

bool ParticleSurfaceBuilder::computeNormals()
{
    const std::uint32_t vertexCount = vertices.size();
    if (normals.size() != vertexCount && !normals.resize(vertexCount, Float3{0.0f, 0.0f, 0.0f}))
        return false;
    for (std::uint32_t v = 0; v < vertexCount; ++v)
        normals[v] = Float3{0.0f, 0.0f, 0.0f};

    const std::uint32_t triangleCount = indices.size() / 3;
    for (std::uint32_t t = 0; t < triangleCount; ++t)
    {
        const std::uint32_t i0 = indices[3 * t], i1 = indices[3 * t + 1], i2 = indices[3 * t + 2];
        const Float3 edge1 = subtract(vertices[i1], vertices[i0]);
        const Float3 edge2 = subtract(vertices[i2], vertices[i0]);
        const Float3 face = windingOrder ? cross(edge2, edge1) : cross(edge1, edge2);
        const float faceLength = length(face);
        const Float3 unitFace = normalise(face, faceLength);

        const float edgeProduct = length(edge1) * length(edge2);
        const float sine = edgeProduct != 0.0f ? faceLength / edgeProduct : faceLength;
        // The arc sine is taken in double and rounded once, so that C runtimes
        // whose single-precision asin differs in the last bit agree.
        const float weight = sine >= 1.0f ? halfPi : static_cast<float>(std::asin(double(sine)));

        for (const std::uint32_t corner : {i0, i1, i2})
        {
            normals[corner].x += weight * unitFace.x;
            normals[corner].y += weight * unitFace.y;
            normals[corner].z += weight * unitFace.z;
        }
    }

    for (std::uint32_t v = 0; v < vertexCount; ++v)
        normals[v] = normalise(normals[v], length(normals[v]));
    return true;
}
