#pragma once

// What both extractions share to pass over the empty part of the grid and to
// write the mesh quickly: the scan for the next inside node of two node rows,
// and appends that write in place while the output arrays have room (the
// arrays' own growth otherwise, so a build allocates exactly as before).

#include "extension/DynamicArrayStorage.h"
#include "extension/ParticleSurfaceBuilder.h"
#include "surface/Sse2.h"

#include <cstdint>

namespace ky
{
// The weight level that separates inside from outside.
constexpr float isoWeight = 0.5f;

// The first node from `start` on that is inside in either of two node rows,
// or `length` when there is none. With SSE2 four nodes of both rows are
// tested at once; the compare is false for NaN, as a scalar > is.
inline std::int32_t nextInsideNode(const float* lower, const float* upper, std::int32_t start, std::int32_t length)
{
    std::int32_t i = start;
#if KY_HAS_SSE2
    const __m128 level = _mm_set1_ps(isoWeight);
    for (; i + 4 <= length; i += 4)
    {
        const __m128 inside = _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(lower + i), level),
                                        _mm_cmpgt_ps(_mm_loadu_ps(upper + i), level));
        if (_mm_movemask_ps(inside) != 0)
            break;
    }
#endif
    for (; i < length; ++i)
    {
        if (lower[i] > isoWeight || upper[i] > isoWeight)
            return i;
    }
    return length;
}

// addVertex, written in place while the array has room.
inline std::int32_t appendVertex(ParticleSurfaceBuilder& builder, const Float3& point)
{
    DynamicArray<Float3>& vertices = builder.vertices;
    const std::uint32_t index = vertices.size();
    if (vertices.last < vertices.capacityEnd && index < 0x7fffffffu)
    {
        *vertices.last++ = point;
        return static_cast<std::int32_t>(index);
    }
    return builder.addVertex(point);
}
} // namespace ky
