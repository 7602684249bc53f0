// Per-vertex normals of the world-space mesh. Each triangle adds its unit
// face normal to its three corners, weighted by the angle between its two
// edges at its first corner (arcsin of the sine, so obtuse corners weigh as
// their supplement); each sum is then scaled to unit length. The cross
// product's order follows the winding, so both windings give normals on the
// same side of the surface. Degenerate triangles add nothing, and a vertex
// with nothing added keeps a zero normal.
//
// The weight's arc sine is the library's own, correctly rounded, so no C
// runtime decides its last bit. Where SSE2 is available, four triangles are
// weighed side by side (eight on processors with AVX2) and four vertices
// normalised side by side, each lane with the single-triangle or
// single-vertex operations in their order; the weighted face normals are
// still added to the corners one triangle after another, since sums round in
// the order they are made. The sums are kept four floats a vertex, aligned,
// so a corner's x, y and z are added in one vector operation, each in its
// own lane. Those additions, three read-add-writes a triangle, are bound by
// their stores; with AVX2 and AVX-512 they run inside the next block's
// weight loop, which is bound by the arithmetic units instead.

#include "extension/ParticleSurfaceBuilder.h"
#include "surface/ArcSine.h"
#include "surface/Avx2.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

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

// The angle weight of a triangle whose first corner has this sine.
float angleWeight(float sine)
{
    return sine >= 1.0f ? halfPi : ky::arcSine(sine);
}

// The unit face normal of a triangle times its angle weight.
Float3 weightedFaceNormal(const Float3& p0, const Float3& p1, const Float3& p2, bool windingOrder)
{
    const Float3 edge1 = subtract(p1, p0);
    const Float3 edge2 = subtract(p2, p0);
    const Float3 face = windingOrder ? cross(edge2, edge1) : cross(edge1, edge2);
    const float faceLength = length(face);
    const Float3 unitFace = normalise(face, faceLength);
    const float edgeProduct = length(edge1) * length(edge2);
    const float weight = angleWeight(edgeProduct != 0.0f ? faceLength / edgeProduct : faceLength);
    return Float3{weight * unitFace.x, weight * unitFace.y, weight * unitFace.z};
}

// Adds a term to a vertex's sum (x, y, z and an unused float).
void addTo(float* sum, const Float3& term)
{
    sum[0] += term.x;
    sum[1] += term.y;
    sum[2] += term.z;
}

// The first `alignment`-byte boundary at or after `storage`; storage holds
// floats, so at most alignment / 4 - 1 of them are skipped.
float* firstAligned(float* storage, std::uintptr_t alignment = 16)
{
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(storage);
    return storage + ((alignment - address % alignment) % alignment) / sizeof(float);
}

#if KY_HAS_SSE2
struct FourVectors
{
    __m128 x, y, z;
};

FourVectors subtractFour(const FourVectors& a, const FourVectors& b)
{
    return {_mm_sub_ps(a.x, b.x), _mm_sub_ps(a.y, b.y), _mm_sub_ps(a.z, b.z)};
}

FourVectors crossFour(const FourVectors& a, const FourVectors& b)
{
    return {_mm_sub_ps(_mm_mul_ps(a.y, b.z), _mm_mul_ps(a.z, b.y)),
            _mm_sub_ps(_mm_mul_ps(a.z, b.x), _mm_mul_ps(a.x, b.z)),
            _mm_sub_ps(_mm_mul_ps(a.x, b.y), _mm_mul_ps(a.y, b.x))};
}

__m128 lengthFour(const FourVectors& v)
{
    return _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(v.x, v.x), _mm_mul_ps(v.y, v.y)), _mm_mul_ps(v.z, v.z)));
}

__m128 select(__m128 mask, __m128 yes, __m128 no)
{
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// normalise on four vectors: scaled by one reciprocal unless the length is 0.
FourVectors normaliseFour(const FourVectors& v, __m128 vectorLength)
{
    const __m128 zero = _mm_cmpeq_ps(vectorLength, _mm_setzero_ps());
    const __m128 inverseLength = _mm_div_ps(_mm_set1_ps(1.0f), vectorLength);
    return {select(zero, v.x, _mm_mul_ps(v.x, inverseLength)), select(zero, v.y, _mm_mul_ps(v.y, inverseLength)),
            select(zero, v.z, _mm_mul_ps(v.z, inverseLength))};
}

// The positions of four vertices, lane k from points[k].
FourVectors gatherFour(const Float3* points, const std::uint32_t* indices, std::uint32_t stride)
{
    const Float3& a = points[indices[0]];
    const Float3& b = points[indices[stride]];
    const Float3& c = points[indices[2 * stride]];
    const Float3& d = points[indices[3 * stride]];
    return {_mm_setr_ps(a.x, b.x, c.x, d.x), _mm_setr_ps(a.y, b.y, c.y, d.y), _mm_setr_ps(a.z, b.z, c.z, d.z)};
}

// The triangles go in blocks through three short loops, so that the square
// roots, divisions and the arc sine's polynomial of neighbouring fours
// overlap instead of forming one long chain per four.
constexpr std::uint32_t blockLength = 64;

// weightedFaceNormal's operations on four triangles side by side, then each
// one's weighted normal added to its corners' sums (four floats a vertex,
// 16-byte aligned) in triangle order. Triangles [first, count) go in fours;
// returns where it stopped.
std::uint32_t addWeightedNormalsFour(const Float3* positions, const std::uint32_t* corners, std::uint32_t first,
                                     std::uint32_t count, bool windingOrder, float* sums)
{
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    alignas(16) float sine[blockLength], faceX[blockLength], faceY[blockLength], faceZ[blockLength];
    std::uint32_t t = first;
    while (count - t >= 4)
    {
        const std::uint32_t length = std::min(blockLength, (count - t) / 4 * 4);
        const std::uint32_t* const block = corners + 3 * t;
        for (std::uint32_t k = 0; k < length; k += 4)
        {
            const std::uint32_t* four = block + 3 * k;
            const FourVectors p0 = gatherFour(positions, four, 3), p1 = gatherFour(positions, four + 1, 3),
                              p2 = gatherFour(positions, four + 2, 3);
            const FourVectors edge1 = subtractFour(p1, p0);
            const FourVectors edge2 = subtractFour(p2, p0);
            const FourVectors face = windingOrder ? crossFour(edge2, edge1) : crossFour(edge1, edge2);
            const __m128 faceLength = lengthFour(face);
            const FourVectors unitFace = normaliseFour(face, faceLength);
            _mm_store_ps(faceX + k, unitFace.x);
            _mm_store_ps(faceY + k, unitFace.y);
            _mm_store_ps(faceZ + k, unitFace.z);
            const __m128 edgeProduct = _mm_mul_ps(lengthFour(edge1), lengthFour(edge2));
            const __m128 productIsZero = _mm_cmpeq_ps(edgeProduct, zero);
            _mm_store_ps(sine + k, select(productIsZero, faceLength, _mm_div_ps(faceLength, edgeProduct)));
        }
        for (std::uint32_t k = 0; k < length; k += 4)
        {
            const __m128 fourSines = _mm_load_ps(sine + k);
            // The weight replaces the sine.
            _mm_store_ps(sine + k,
                         select(_mm_cmpge_ps(fourSines, one), _mm_set1_ps(halfPi), ky::arcSineFour(fourSines)));
        }
        for (std::uint32_t k = 0; k < length; k += 4)
        {
            const std::uint32_t* four = block + 3 * k;
            const __m128 weight = _mm_load_ps(sine + k);
            const __m128 x = _mm_mul_ps(weight, _mm_load_ps(faceX + k)), y = _mm_mul_ps(weight, _mm_load_ps(faceY + k)),
                         z = _mm_mul_ps(weight, _mm_load_ps(faceZ + k));
            // Each triangle's term as one (x, y, z, 0) vector.
            const __m128 xyLow = _mm_unpacklo_ps(x, y), xyHigh = _mm_unpackhi_ps(x, y);
            const __m128 zLow = _mm_unpacklo_ps(z, zero), zHigh = _mm_unpackhi_ps(z, zero);
            const __m128 term[4] = {_mm_movelh_ps(xyLow, zLow), _mm_movehl_ps(zLow, xyLow),
                                    _mm_movelh_ps(xyHigh, zHigh), _mm_movehl_ps(zHigh, xyHigh)};
            for (std::uint32_t lane = 0; lane < 4; ++lane)
                for (std::uint32_t corner = 0; corner < 3; ++corner)
                {
                    float* sum = sums + 4 * std::size_t(four[3 * lane + corner]);
                    _mm_store_ps(sum, _mm_add_ps(_mm_load_ps(sum), term[lane]));
                }
        }
        t += length;
    }
    return t;
}
#endif

#if KY_HAS_SSE2
// Adds triangles' terms (x, y, z, 0 each, in triangle order) to their
// corners' sums, one triangle after another.
inline void addTerms(const float* terms, const std::uint32_t* triangles, std::uint32_t count, float* sums)
{
    for (std::uint32_t k = 0; k < count; ++k)
    {
        const __m128 term = _mm_load_ps(terms + 4 * k);
        for (std::uint32_t corner = 0; corner < 3; ++corner)
        {
            float* sum = sums + 4 * std::size_t(triangles[3 * k + corner]);
            _mm_store_ps(sum, _mm_add_ps(_mm_load_ps(sum), term));
        }
    }
}
#endif

#if KY_HAS_AVX2_PATHS
struct EightVectors
{
    __m256 x, y, z;
};

__attribute__((target("avx2"), always_inline)) inline EightVectors subtractEight(const EightVectors& a,
                                                                                  const EightVectors& b)
{
    return {_mm256_sub_ps(a.x, b.x), _mm256_sub_ps(a.y, b.y), _mm256_sub_ps(a.z, b.z)};
}

__attribute__((target("avx2"), always_inline)) inline EightVectors crossEight(const EightVectors& a,
                                                                               const EightVectors& b)
{
    return {_mm256_sub_ps(_mm256_mul_ps(a.y, b.z), _mm256_mul_ps(a.z, b.y)),
            _mm256_sub_ps(_mm256_mul_ps(a.z, b.x), _mm256_mul_ps(a.x, b.z)),
            _mm256_sub_ps(_mm256_mul_ps(a.x, b.y), _mm256_mul_ps(a.y, b.x))};
}

__attribute__((target("avx2"), always_inline)) inline __m256 lengthEight(const EightVectors& v)
{
    return _mm256_sqrt_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(v.x, v.x), _mm256_mul_ps(v.y, v.y)), _mm256_mul_ps(v.z, v.z)));
}

// The positions of eight vertices, lane k from the k-th of indices[0],
// indices[3], ... indices[21].
__attribute__((target("avx2"), always_inline)) inline EightVectors gatherEight(const Float3* points,
                                                                                const std::uint32_t* indices)
{
    const Float3* p[8];
    for (int k = 0; k < 8; ++k)
        p[k] = &points[indices[3 * k]];
    return {_mm256_setr_ps(p[0]->x, p[1]->x, p[2]->x, p[3]->x, p[4]->x, p[5]->x, p[6]->x, p[7]->x),
            _mm256_setr_ps(p[0]->y, p[1]->y, p[2]->y, p[3]->y, p[4]->y, p[5]->y, p[6]->y, p[7]->y),
            _mm256_setr_ps(p[0]->z, p[1]->z, p[2]->z, p[3]->z, p[4]->z, p[5]->z, p[6]->z, p[7]->z)};
}

// weightedFaceNormalFour's operations on eight triangles, then each one's
// weighted normal added to its corners' sums (four floats a vertex, 16-byte
// aligned) in triangle order. Triangles [0, count) go in eights; returns how
// many were done.
__attribute__((target("avx2"))) std::uint32_t addWeightedNormalsEight(const Float3* positions,
                                                                       const std::uint32_t* corners,
                                                                       std::uint32_t count, bool windingOrder,
                                                                       float* sums)
{
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    // A block of triangles goes through three short loops: the geometry, the
    // weights, the terms. One loop over eights would chain each eight's
    // square roots, divisions and arc sine polynomial into a path longer than
    // the processor can look ahead over; the short loops' eights are
    // independent, so several are worked on at once.
    alignas(32) float sine[blockLength], faceX[blockLength], faceY[blockLength], faceZ[blockLength];
    // Each triangle's term (x, y, z, 0), in triangle order, for this block
    // and the one before: a block's terms are added to the sums inside the
    // next block's weight loop, where the store-bound additions overlap with
    // the arc sine.
    alignas(32) float terms[2][4 * blockLength];
    const std::uint32_t* previousBlock = corners;
    std::uint32_t previousLength = 0;
    std::uint32_t t = 0, parity = 0;
    for (; count - t >= 8; parity ^= 1)
    {
        const std::uint32_t length = std::min(blockLength, (count - t) / 8 * 8);
        const std::uint32_t* const block = corners + 3 * t;
        const float* const previousTerms = terms[parity ^ 1];
        for (std::uint32_t k = 0; k < length; k += 8)
        {
            const std::uint32_t* eight = block + 3 * k;
            const EightVectors p0 = gatherEight(positions, eight), p1 = gatherEight(positions, eight + 1),
                               p2 = gatherEight(positions, eight + 2);
            const EightVectors edge1 = subtractEight(p1, p0);
            const EightVectors edge2 = subtractEight(p2, p0);
            const EightVectors face = windingOrder ? crossEight(edge2, edge1) : crossEight(edge1, edge2);
            const __m256 faceLength = lengthEight(face);
            const __m256 faceIsZero = _mm256_cmp_ps(faceLength, zero, _CMP_EQ_OQ);
            const __m256 inverseLength = _mm256_div_ps(one, faceLength);
            _mm256_store_ps(faceX + k, _mm256_blendv_ps(_mm256_mul_ps(face.x, inverseLength), face.x, faceIsZero));
            _mm256_store_ps(faceY + k, _mm256_blendv_ps(_mm256_mul_ps(face.y, inverseLength), face.y, faceIsZero));
            _mm256_store_ps(faceZ + k, _mm256_blendv_ps(_mm256_mul_ps(face.z, inverseLength), face.z, faceIsZero));
            const __m256 edgeProduct = _mm256_mul_ps(lengthEight(edge1), lengthEight(edge2));
            const __m256 productIsZero = _mm256_cmp_ps(edgeProduct, zero, _CMP_EQ_OQ);
            _mm256_store_ps(sine + k,
                            _mm256_blendv_ps(_mm256_div_ps(faceLength, edgeProduct), faceLength, productIsZero));
        }
        for (std::uint32_t k = 0; k < length; k += 8)
        {
            if (k < previousLength)
                addTerms(previousTerms + 4 * k, previousBlock + 3 * k, 8, sums);
            const __m256 eightSines = _mm256_load_ps(sine + k);
            // The weight replaces the sine.
            _mm256_store_ps(sine + k, _mm256_blendv_ps(ky::arcSineEight(eightSines), _mm256_set1_ps(halfPi),
                                                       _mm256_cmp_ps(eightSines, one, _CMP_GE_OS)));
        }
        for (std::uint32_t k = 0; k < length; k += 8)
        {
            const __m256 weight = _mm256_load_ps(sine + k);
            // Each triangle's term as one (x, y, z, 0) vector: triangles j
            // and j + 4 come from the two halves of term[j].
            const __m256 x = _mm256_mul_ps(weight, _mm256_load_ps(faceX + k)),
                         y = _mm256_mul_ps(weight, _mm256_load_ps(faceY + k)),
                         z = _mm256_mul_ps(weight, _mm256_load_ps(faceZ + k));
            const __m256 xyLow = _mm256_unpacklo_ps(x, y), xyHigh = _mm256_unpackhi_ps(x, y);
            const __m256 zLow = _mm256_unpacklo_ps(z, zero), zHigh = _mm256_unpackhi_ps(z, zero);
            const __m256 term[4] = {_mm256_shuffle_ps(xyLow, zLow, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(xyLow, zLow, _MM_SHUFFLE(3, 2, 3, 2)),
                                    _mm256_shuffle_ps(xyHigh, zHigh, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(xyHigh, zHigh, _MM_SHUFFLE(3, 2, 3, 2))};
            float* out = terms[parity] + 4 * k;
            _mm256_store_ps(out, _mm256_permute2f128_ps(term[0], term[1], 0x20));
            _mm256_store_ps(out + 8, _mm256_permute2f128_ps(term[2], term[3], 0x20));
            _mm256_store_ps(out + 16, _mm256_permute2f128_ps(term[0], term[1], 0x31));
            _mm256_store_ps(out + 24, _mm256_permute2f128_ps(term[2], term[3], 0x31));
        }
        if (previousLength > length)
            addTerms(previousTerms + 4 * length, previousBlock + 3 * length, previousLength - length, sums);
        previousBlock = block;
        previousLength = length;
        t += length;
    }
    if (previousLength > 0)
        addTerms(terms[parity ^ 1], previousBlock, previousLength, sums);
    return t;
}

// The AVX-512 variant: sixteen triangles side by side, each corner read as
// four floats (from the vertices themselves, or from a copy laid out as the
// sums are), so four corners come in one register with three inserts and an
// in-lane transpose gives their x, y and z lanes. Lane 4L + q then belongs to
// triangle 4q + L of the sixteen; every lane's operations are the
// single-triangle ones, so the order of the lanes matters only where the
// terms leave, and the reverse transpose puts them back in triangle order.
struct SixteenVectors
{
    __m512 x, y, z;
};

// GCC's plain forms of a few AVX-512 operations start from an undefined
// register and warn; their masked forms with every lane kept say what each
// lane holds.
constexpr __mmask16 allLanes = 0xffff;

// Four groups of four floats (x, y, z, unused) in the lanes of four
// registers, turned into x, y and z lanes: lane 4L + q from group L of
// register q.
__attribute__((target("avx512f"), always_inline)) inline SixteenVectors transposeFromGroups(__m512 a, __m512 b,
                                                                                            __m512 c, __m512 d)
{
    const __m512 abLow = _mm512_maskz_unpacklo_ps(allLanes, a, b), abHigh = _mm512_maskz_unpackhi_ps(allLanes, a, b); // x0 x1 y0 y1, z0 z1 . .
    const __m512 cdLow = _mm512_maskz_unpacklo_ps(allLanes, c, d), cdHigh = _mm512_maskz_unpackhi_ps(allLanes, c, d);
    return {_mm512_shuffle_ps(abLow, cdLow, _MM_SHUFFLE(1, 0, 1, 0)),
            _mm512_shuffle_ps(abLow, cdLow, _MM_SHUFFLE(3, 2, 3, 2)),
            _mm512_shuffle_ps(abHigh, cdHigh, _MM_SHUFFLE(1, 0, 1, 0))};
}

// Four positions in the four lanes of one register, each read as four
// floats from `pointFloats` floats a vertex: the padded copy's (x, y, z, 0),
// or the vertices' own x, y, z and whatever follows z (never used).
template <std::uint32_t pointFloats>
__attribute__((target("avx512f"), always_inline)) inline __m512 fourGroups(const float* points,
                                                                           const std::uint32_t* indices)
{
    const auto group = [points](std::uint32_t index) { return points + pointFloats * std::size_t(index); };
    const __m512 first = _mm512_maskz_broadcast_f32x4(allLanes, _mm_loadu_ps(group(indices[0])));
    const __m512 second = _mm512_insertf32x4(first, _mm_loadu_ps(group(indices[3])), 1);
    const __m512 third = _mm512_insertf32x4(second, _mm_loadu_ps(group(indices[6])), 2);
    return _mm512_insertf32x4(third, _mm_loadu_ps(group(indices[9])), 3);
}

// One corner of sixteen triangles (`indices` at that corner of the first):
// lane 4L + q holds triangle 4q + L's corner.
template <std::uint32_t pointFloats>
__attribute__((target("avx512f"), always_inline)) inline SixteenVectors gatherSixteen(const float* points,
                                                                                      const std::uint32_t* indices)
{
    return transposeFromGroups(fourGroups<pointFloats>(points, indices), fourGroups<pointFloats>(points, indices + 12),
                               fourGroups<pointFloats>(points, indices + 24),
                               fourGroups<pointFloats>(points, indices + 36));
}

__attribute__((target("avx512f"), always_inline)) inline SixteenVectors subtractSixteen(const SixteenVectors& a,
                                                                                        const SixteenVectors& b)
{
    return {_mm512_sub_ps(a.x, b.x), _mm512_sub_ps(a.y, b.y), _mm512_sub_ps(a.z, b.z)};
}

__attribute__((target("avx512f"), always_inline)) inline SixteenVectors crossSixteen(const SixteenVectors& a,
                                                                                     const SixteenVectors& b)
{
    return {_mm512_sub_ps(_mm512_mul_ps(a.y, b.z), _mm512_mul_ps(a.z, b.y)),
            _mm512_sub_ps(_mm512_mul_ps(a.z, b.x), _mm512_mul_ps(a.x, b.z)),
            _mm512_sub_ps(_mm512_mul_ps(a.x, b.y), _mm512_mul_ps(a.y, b.x))};
}

__attribute__((target("avx512f"), always_inline)) inline __m512 lengthSixteen(const SixteenVectors& v)
{
    return _mm512_maskz_sqrt_ps(allLanes, 
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(v.x, v.x), _mm512_mul_ps(v.y, v.y)), _mm512_mul_ps(v.z, v.z)));
}

// The positions [0, count) copied to four floats a vertex (x, y, z, 0) at
// `padded`, 64-byte aligned.
__attribute__((target("avx512f"))) void padPositions(const Float3* positions, std::uint32_t count, float* padded)
{
    // Sixteen vertices are 48 floats in three registers; group k of the
    // output takes floats 3k, 3k + 1, 3k + 2 and a zero.
    const __m512i firstGroups = _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
    const __m512i secondGroups = _mm512_setr_epi32(12, 13, 14, 0, 15, 16, 17, 0, 18, 19, 20, 0, 21, 22, 23, 0);
    const __m512i thirdGroups = _mm512_setr_epi32(8, 9, 10, 0, 11, 12, 13, 0, 14, 15, 16, 0, 17, 18, 19, 0);
    const __m512i fourthGroups = _mm512_setr_epi32(4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0);
    const __mmask16 withoutFourth = 0x7777;
    std::uint32_t v = 0;
    for (; v + 16 <= count; v += 16)
    {
        const float* xyz = &positions[v].x;
        const __m512 a = _mm512_loadu_ps(xyz), b = _mm512_loadu_ps(xyz + 16), c = _mm512_loadu_ps(xyz + 32);
        float* out = padded + 4 * std::size_t(v);
        _mm512_store_ps(out, _mm512_maskz_permutexvar_ps(withoutFourth, firstGroups, a));
        _mm512_store_ps(out + 16, _mm512_maskz_permutex2var_ps(withoutFourth, a, secondGroups, b));
        _mm512_store_ps(out + 32, _mm512_maskz_permutex2var_ps(withoutFourth, b, thirdGroups, c));
        _mm512_store_ps(out + 48, _mm512_maskz_permutexvar_ps(withoutFourth, fourthGroups, c));
    }
    for (; v < count; ++v)
        _mm_store_ps(padded + 4 * std::size_t(v), _mm_setr_ps(positions[v].x, positions[v].y, positions[v].z, 0.0f));
}

// weightedFaceNormal's operations on sixteen triangles, then each one's
// weighted normal added to its corners' sums in triangle order. `points` are
// the positions, `pointFloats` floats a vertex. Triangles [0, count) go in
// sixteens; returns how many were done. A block's terms are added to the
// sums while the next block's weights are computed: the additions are bound
// by the stores, the arc sine by the arithmetic units, so the processor works
// on both at once; the terms still reach the sums in triangle order.
template <std::uint32_t pointFloats>
__attribute__((target("avx512f"))) std::uint32_t addWeightedNormalsSixteen(const float* points,
                                                                           const std::uint32_t* corners,
                                                                           std::uint32_t count, bool windingOrder,
                                                                           float* sums)
{
    const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f);
    alignas(64) float sine[blockLength], faceX[blockLength], faceY[blockLength], faceZ[blockLength];
    // Each triangle's term (x, y, z, 0), in triangle order, for this block
    // and the one before.
    alignas(64) float terms[2][4 * blockLength];
    const std::uint32_t* previousBlock = corners;
    std::uint32_t previousLength = 0;
    std::uint32_t t = 0, parity = 0;
    for (; count - t >= 16; parity ^= 1)
    {
        const std::uint32_t length = std::min(blockLength, (count - t) / 16 * 16);
        const std::uint32_t* const block = corners + 3 * t;
        const float* const previousTerms = terms[parity ^ 1];
        for (std::uint32_t k = 0; k < length; k += 16)
        {
            const std::uint32_t* sixteen = block + 3 * k;
            const SixteenVectors p0 = gatherSixteen<pointFloats>(points, sixteen),
                                 p1 = gatherSixteen<pointFloats>(points, sixteen + 1),
                                 p2 = gatherSixteen<pointFloats>(points, sixteen + 2);
            const SixteenVectors edge1 = subtractSixteen(p1, p0);
            const SixteenVectors edge2 = subtractSixteen(p2, p0);
            const SixteenVectors face = windingOrder ? crossSixteen(edge2, edge1) : crossSixteen(edge1, edge2);
            const __m512 faceLength = lengthSixteen(face);
            const __mmask16 faceIsZero = _mm512_cmp_ps_mask(faceLength, zero, _CMP_EQ_OQ);
            const __m512 inverseLength = _mm512_div_ps(one, faceLength);
            _mm512_store_ps(faceX + k, _mm512_mask_blend_ps(faceIsZero, _mm512_mul_ps(face.x, inverseLength), face.x));
            _mm512_store_ps(faceY + k, _mm512_mask_blend_ps(faceIsZero, _mm512_mul_ps(face.y, inverseLength), face.y));
            _mm512_store_ps(faceZ + k, _mm512_mask_blend_ps(faceIsZero, _mm512_mul_ps(face.z, inverseLength), face.z));
            const __m512 edgeProduct = _mm512_mul_ps(lengthSixteen(edge1), lengthSixteen(edge2));
            const __mmask16 productIsZero = _mm512_cmp_ps_mask(edgeProduct, zero, _CMP_EQ_OQ);
            _mm512_store_ps(sine + k,
                            _mm512_mask_blend_ps(productIsZero, _mm512_div_ps(faceLength, edgeProduct), faceLength));
        }
        for (std::uint32_t k = 0; k < length; k += 16)
        {
            if (k < previousLength)
                addTerms(previousTerms + 4 * k, previousBlock + 3 * k, 16, sums);
            const __m512 sixteenSines = _mm512_load_ps(sine + k);
            // The weight replaces the sine.
            _mm512_store_ps(sine + k, _mm512_mask_blend_ps(_mm512_cmp_ps_mask(sixteenSines, one, _CMP_GE_OS),
                                                           ky::arcSineSixteen(sixteenSines), _mm512_set1_ps(halfPi)));
        }
        for (std::uint32_t k = 0; k < length; k += 16)
        {
            const __m512 weight = _mm512_load_ps(sine + k);
            const __m512 x = _mm512_mul_ps(weight, _mm512_load_ps(faceX + k)),
                         y = _mm512_mul_ps(weight, _mm512_load_ps(faceY + k)),
                         z = _mm512_mul_ps(weight, _mm512_load_ps(faceZ + k));
            // Register q of the reverse transpose holds triangles 4q to
            // 4q + 3, one (x, y, z, 0) group each.
            const __m512 xyLow = _mm512_maskz_unpacklo_ps(allLanes, x, y), xyHigh = _mm512_maskz_unpackhi_ps(allLanes, x, y);
            const __m512 zLow = _mm512_maskz_unpacklo_ps(allLanes, z, zero), zHigh = _mm512_maskz_unpackhi_ps(allLanes, z, zero);
            float* out = terms[parity] + 4 * k;
            _mm512_store_ps(out, _mm512_shuffle_ps(xyLow, zLow, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm512_store_ps(out + 16, _mm512_shuffle_ps(xyLow, zLow, _MM_SHUFFLE(3, 2, 3, 2)));
            _mm512_store_ps(out + 32, _mm512_shuffle_ps(xyHigh, zHigh, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm512_store_ps(out + 48, _mm512_shuffle_ps(xyHigh, zHigh, _MM_SHUFFLE(3, 2, 3, 2)));
        }
        if (previousLength > length)
            addTerms(previousTerms + 4 * length, previousBlock + 3 * length, previousLength - length, sums);
        previousBlock = block;
        previousLength = length;
        t += length;
    }
    if (previousLength > 0)
        addTerms(terms[parity ^ 1], previousBlock, previousLength, sums);
    return t;
}

// The unit pass on vertices [0, count) sixteen at a time; returns how many
// it did. The sums (four floats a vertex, 64-byte aligned) are transposed
// into x, y and z lanes, and the unit normals go back to twelve floats per
// four vertices.
__attribute__((target("avx512f"))) std::uint32_t normaliseSixteens(const float* sums, std::uint32_t count,
                                                                   Float3* normals)
{
    const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f);
    // Floats 0-15, 16-31 and 32-47 of sixteen Float3, from the groups
    // (x, y, z, 0) of vertices 0-7, 5-10 and 10-15 (indices 16 and up in
    // the second register).
    const __m512i firstOut = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20);
    const __m512i secondOut = _mm512_setr_epi32(5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25);
    const __m512i thirdOut = _mm512_setr_epi32(10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25, 26, 28, 29, 30);
    std::uint32_t v = 0;
    for (; v + 16 <= count; v += 16)
    {
        const float* sum = sums + 4 * std::size_t(v);
        const SixteenVectors n = transposeFromGroups(_mm512_load_ps(sum), _mm512_load_ps(sum + 16),
                                                     _mm512_load_ps(sum + 32), _mm512_load_ps(sum + 48));
        const __m512 vectorLength = lengthSixteen(n);
        const __mmask16 lengthIsZero = _mm512_cmp_ps_mask(vectorLength, zero, _CMP_EQ_OQ);
        const __m512 inverseLength = _mm512_div_ps(one, vectorLength);
        const __m512 x = _mm512_mask_blend_ps(lengthIsZero, _mm512_mul_ps(n.x, inverseLength), n.x);
        const __m512 y = _mm512_mask_blend_ps(lengthIsZero, _mm512_mul_ps(n.y, inverseLength), n.y);
        const __m512 z = _mm512_mask_blend_ps(lengthIsZero, _mm512_mul_ps(n.z, inverseLength), n.z);
        // Back to groups: register q holds vertices 4q to 4q + 3.
        const __m512 xyLow = _mm512_maskz_unpacklo_ps(allLanes, x, y), xyHigh = _mm512_maskz_unpackhi_ps(allLanes, x, y);
        const __m512 zLow = _mm512_maskz_unpacklo_ps(allLanes, z, zero), zHigh = _mm512_maskz_unpackhi_ps(allLanes, z, zero);
        const __m512 group0 = _mm512_shuffle_ps(xyLow, zLow, _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 group1 = _mm512_shuffle_ps(xyLow, zLow, _MM_SHUFFLE(3, 2, 3, 2));
        const __m512 group2 = _mm512_shuffle_ps(xyHigh, zHigh, _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 group3 = _mm512_shuffle_ps(xyHigh, zHigh, _MM_SHUFFLE(3, 2, 3, 2));
        float* out = &normals[v].x;
        _mm512_storeu_ps(out, _mm512_permutex2var_ps(group0, firstOut, group1));
        _mm512_storeu_ps(out + 16, _mm512_permutex2var_ps(group1, secondOut, group2));
        _mm512_storeu_ps(out + 32, _mm512_permutex2var_ps(group2, thirdOut, group3));
    }
    return v;
}
#endif
} // namespace

bool ParticleSurfaceBuilder::computeNormals()
{
    const std::uint32_t vertexCount = vertices.size();
    if (normals.size() != vertexCount && !normals.resize(vertexCount, Float3{0.0f, 0.0f, 0.0f}))
        return false;
    // Four floats a vertex and room to start on a 64-byte boundary.
    if (vertexCount > (std::numeric_limits<std::uint32_t>::max() - 15) / 4)
        return false;
    const std::uint32_t sumFloats = 4 * vertexCount + 15;
    if (normalSums.size() < sumFloats && !normalSums.resize(sumFloats, 0.0f))
        return false;
    if (vertexCount == 0)
        return true;
    float* const sums = firstAligned(normalSums.first, 64);
    std::memset(sums, 0, 4 * std::size_t(vertexCount) * sizeof(float));

    const std::uint32_t triangleCount = indices.size() / 3;
    const std::uint32_t* corners = indices.first;
    const Float3* positions = vertices.first;
    std::uint32_t t = 0;
#if KY_HAS_AVX2_PATHS
    if (avx512Available && avx2Available)
    {
        if (vertices.capacity() > vertexCount)
        {
            // A corner is read as four floats straight from the vertices;
            // the last vertex's fourth float lies in the array's spare room.
            t = addWeightedNormalsSixteen<3>(&positions[0].x, corners, triangleCount, windingOrder, sums);
        }
        else
        {
            // Four floats a vertex and room to start on a 64-byte boundary.
            const std::uint32_t positionFloats = 4 * vertexCount + 15;
            if (normalPositions.size() < positionFloats && !normalPositions.resize(positionFloats, 0.0f))
                return false;
            float* const padded = firstAligned(normalPositions.first, 64);
            padPositions(positions, vertexCount, padded);
            t = addWeightedNormalsSixteen<4>(padded, corners, triangleCount, windingOrder, sums);
        }
    }
    if (avx2Available)
        t += addWeightedNormalsEight(positions, corners + 3 * std::size_t(t), triangleCount - t, windingOrder, sums);
#endif
#if KY_HAS_SSE2
    t = addWeightedNormalsFour(positions, corners, t, triangleCount, windingOrder, sums);
#endif
    for (; t < triangleCount; ++t)
    {
        const std::uint32_t* three = corners + 3 * t;
        const Float3 weighted =
            weightedFaceNormal(positions[three[0]], positions[three[1]], positions[three[2]], windingOrder);
        for (std::uint32_t k = 0; k < 3; ++k)
            addTo(sums + 4 * std::size_t(three[k]), weighted);
    }

    std::uint32_t v = 0;
#if KY_HAS_AVX2_PATHS
    if (avx512Available && avx2Available)
        v = normaliseSixteens(sums, vertexCount, normals.first);
#endif
#if KY_HAS_SSE2
    // Four vertices at a time: their four sums turned into x, y and z lanes,
    // and the unit normals back into twelve floats.
    for (; v + 4 <= vertexCount; v += 4)
    {
        const float* sum = sums + 4 * std::size_t(v);
        const __m128 a = _mm_load_ps(sum), b = _mm_load_ps(sum + 4), c = _mm_load_ps(sum + 8),
                     d = _mm_load_ps(sum + 12);
        const __m128 abLow = _mm_unpacklo_ps(a, b), abHigh = _mm_unpackhi_ps(a, b); // x0 x1 y0 y1, z0 z1 . .
        const __m128 cdLow = _mm_unpacklo_ps(c, d), cdHigh = _mm_unpackhi_ps(c, d);
        FourVectors n;
        n.x = _mm_movelh_ps(abLow, cdLow);
        n.y = _mm_movehl_ps(cdLow, abLow);
        n.z = _mm_movelh_ps(abHigh, cdHigh);
        const FourVectors unit = normaliseFour(n, lengthFour(n));
        // Back to x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
        const __m128 x0y0x1y1 = _mm_unpacklo_ps(unit.x, unit.y);
        const __m128 x2y2x3y3 = _mm_unpackhi_ps(unit.x, unit.y);
        const __m128 z0z0z1z1 = _mm_unpacklo_ps(unit.z, unit.z);
        const __m128 z2z2z3z3 = _mm_unpackhi_ps(unit.z, unit.z);
        const __m128 outA = _mm_shuffle_ps(x0y0x1y1, _mm_shuffle_ps(z0z0z1z1, x0y0x1y1, _MM_SHUFFLE(2, 2, 0, 0)),
                                           _MM_SHUFFLE(2, 0, 1, 0));
        const __m128 outB = _mm_shuffle_ps(_mm_shuffle_ps(x0y0x1y1, z0z0z1z1, _MM_SHUFFLE(2, 2, 3, 3)), x2y2x3y3,
                                           _MM_SHUFFLE(1, 0, 2, 0));
        const __m128 outC = _mm_shuffle_ps(_mm_shuffle_ps(z2z2z3z3, x2y2x3y3, _MM_SHUFFLE(3, 2, 0, 0)),
                                           _mm_shuffle_ps(x2y2x3y3, z2z2z3z3, _MM_SHUFFLE(2, 2, 3, 3)),
                                           _MM_SHUFFLE(2, 0, 2, 0));
        float* out = &normals[v].x;
        _mm_storeu_ps(out, outA);
        _mm_storeu_ps(out + 4, outB);
        _mm_storeu_ps(out + 8, outC);
    }
#endif
    for (; v < vertexCount; ++v)
    {
        const float* sum = sums + 4 * std::size_t(v);
        const Float3 n{sum[0], sum[1], sum[2]};
        normals[v] = normalise(n, length(n));
    }
    return true;
}
