/*
 * Copies a builder's vertices, normals and indices into plain vectors, so a test can keep one
 * build and compare later builds to it byte for byte.
 */
#pragma once

#include "extension/ParticleSurfaceBuilder.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace ky::test
{
// A copy of a builder's three outputs, compared bit for bit.
struct Mesh
{
    std::vector<Float3> vertices, normals;
    std::vector<std::uint32_t> indices;

    bool empty() const { return vertices.empty() && normals.empty() && indices.empty(); }
    bool operator==(const Mesh& other) const
    {
        // Sizes are compared first, and memcmp is skipped for empty vectors, whose data() may be
        // null. Comparing bytes makes a NaN equal to itself and +0 differ from -0.
        const auto sameBytes = [](const auto& a, const auto& b) {
            return a.size() == b.size() &&
                   (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
        };
        return sameBytes(vertices, other.vertices) && sameBytes(normals, other.normals) &&
               sameBytes(indices, other.indices);
    }
};

inline Mesh meshOf(const ParticleSurfaceBuilder& builder)
{
    return {{builder.vertices.begin(), builder.vertices.end()},
            {builder.normals.begin(), builder.normals.end()},
            {builder.indices.begin(), builder.indices.end()}};
}
} // namespace ky::test
