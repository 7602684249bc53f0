// Depth-grid smoothing. Splatting leaves the depth grid a patchwork of
// overlapping particle caps, with creases where caps meet; extracted as it
// is, the mesh would be bumpy. Each pass filters every row, then every
// column, with a binomial kernel of half-width h (1, 6, 15, 20, 15, 6, 1 for
// h = 3), and the filter preserves edges:
// - an empty node (no particle depth) stays empty and never enters a sum;
// - a neighbour more than depthJump away in depth (a nearer sheet of fluid
//   over a farther one) ends the window;
// - the window stays symmetric: it stops at the first distance where either
//   side is unusable, so nodes at a silhouette or the grid border are not
//   pulled towards one side.
// Weights are the unnormalised binomial coefficients; each node divides by
// the weights it used. Sums are double, so a node whose window stops at
// distance 1 gets back exactly its own depth.
//
// Where SSE2 is available, four neighbouring nodes are filtered side by side
// (eight on processors with AVX2, sixteen with AVX-512), each lane with the
// single-node operations in their order. The vertical step
// sweeps the grid row by row rather than column by column, so it reads memory
// in order; results wait in a few held rows until no window reaches back to
// them. With AVX-512 both steps of a pass share one sweep: each row is
// filtered along itself into a ring of 2h + 1 rows, and the row h above it,
// whose column windows the ring then holds, is filtered across the ring
// straight back into the grid, so no line is copied and the vertical step
// reads rows still in the nearest cache.

#include "extension/ParticleSurfaceBuilder.h"
#include "surface/Avx2.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>


namespace
{
constexpr std::int32_t maxHalfWidth = 10;

// How many nodes the vector steps take side by side: four with SSE2, eight
// on processors with AVX2, sixteen on those with AVX-512 too.
enum class VectorWidth
{
    four,
    eight,
    sixteen
};

struct Kernel
{
    float weights[2 * maxHalfWidth + 1]; // C(2h, k), exact in single precision
    std::int32_t halfWidth;
    double inverseWholeWeight; // 1 / 4^h, the reciprocal of all weights' sum, exact
};

// Pascal's recurrence in place: after step m, weights[k] = C(m, k).
Kernel binomialKernel(std::int32_t halfWidth)
{
    Kernel kernel{};
    kernel.halfWidth = halfWidth;
    kernel.weights[0] = 1.0f;
    for (std::int32_t m = 1; m <= 2 * halfWidth; ++m)
    {
        for (std::int32_t k = m - 1; k >= 1; --k)
            kernel.weights[k] = kernel.weights[k - 1] + kernel.weights[k];
        kernel.weights[m] = 1.0f;
    }
    kernel.inverseWholeWeight = 1.0;
    for (std::int32_t k = 0; k < halfWidth; ++k)
        kernel.inverseWholeWeight *= 0.25;
    return kernel;
}

// A neighbour takes part when it has a depth within depthJump of the centre.
bool usable(float neighbour, float centre, float depthJump)
{
    return neighbour != ky::emptyDepth && std::fabs(neighbour - centre) <= depthJump;
}

// The line filter at position p of a row or column of `length` nodes,
// `stride` floats apart; `centre` points at node p.
float filterNode(const float* centre, std::int32_t p, std::int32_t length, std::ptrdiff_t stride,
                 const Kernel& kernel, float depthJump)
{
    const float c = *centre;
    if (c == ky::emptyDepth)
        return c;
    const std::int32_t h = kernel.halfWidth;
    const float* weights = kernel.weights;
    // The window can reach no farther than the nearer end of the line.
    const std::int32_t reach = std::min(h, std::min(p, length - 1 - p));
    double sum = double(weights[h]) * c;
    double weightSum = weights[h];

    std::int32_t d = 1;
    // Four distances at a time: all four are checked before any is added,
    // and then added in order, exactly as single steps would.
    for (; d + 3 <= reach; d += 4)
    {
        bool allUsable = true;
        for (std::int32_t k = 0; k < 4 && allUsable; ++k)
            allUsable = usable(centre[-(d + k) * stride], c, depthJump) && usable(centre[(d + k) * stride], c, depthJump);
        if (!allUsable)
            break;
        for (std::int32_t k = 0; k < 4; ++k)
        {
            const double weight = weights[h - (d + k)];
            sum += weight * (double(centre[-(d + k) * stride]) + double(centre[(d + k) * stride]));
            weightSum += 2.0 * weight;
        }
    }
    for (; d <= reach; ++d)
    {
        const float a = centre[-d * stride];
        const float b = centre[d * stride];
        if (!usable(a, c, depthJump) || !usable(b, c, depthJump))
            break;
        const double weight = weights[h - d];
        sum += weight * (double(a) + double(b));
        weightSum += 2.0 * weight;
    }
    return static_cast<float>(sum / weightSum);
}

#if KY_HAS_SSE2
// Selects `yes` in the lanes where `mask` is set, else `no`.
__m128d select(__m128d mask, __m128d yes, __m128d no)
{
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// The line filter on four neighbouring nodes at once, `centre` pointing at the
// first; the lines run across the four (`stride` floats from one window node
// to the next), and every window reaches `reach` nodes at most. Each lane does
// filterNode's operations in its order: a lane whose window has ended keeps
// its sums rather than adding zero, so the bits are the scalar filter's. Every
// distance up to `reach` is checked without branching on where the windows
// end (at a silhouette they end in no pattern); the sums then run to the
// farthest distance any window reaches. When all four windows are whole, the
// weights add up to 4^h, and dividing by a power of two is the exact
// multiplication by its inverse.
[[gnu::always_inline]] inline __m128 filterFour(const float* centre, std::int32_t reach, std::ptrdiff_t stride,
                                                const Kernel& kernel, float depthJump)
{
    const __m128 c = _mm_loadu_ps(centre);
    const __m128 empty = _mm_set1_ps(ky::emptyDepth);
    const __m128 covered = _mm_cmpneq_ps(c, empty);
    if (_mm_movemask_ps(covered) == 0)
        return c;
    const std::int32_t h = kernel.halfWidth;
    const __m128 jump = _mm_set1_ps(depthJump);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    // open[d]: the lanes whose window still reaches distance d; the
    // farthest distance any window reaches.
    __m128 open[maxHalfWidth + 1];
    open[0] = covered;
    std::int32_t lastDistance = 0;
    for (std::int32_t d = 1; d <= reach; ++d)
    {
        const __m128 a = _mm_loadu_ps(centre - d * stride);
        const __m128 b = _mm_loadu_ps(centre + d * stride);
        const __m128 usableA =
            _mm_and_ps(_mm_cmpneq_ps(a, empty), _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(a, c), magnitude), jump));
        const __m128 usableB =
            _mm_and_ps(_mm_cmpneq_ps(b, empty), _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(b, c), magnitude), jump));
        open[d] = _mm_and_ps(open[d - 1], _mm_and_ps(usableA, usableB));
        lastDistance += _mm_movemask_ps(open[d]) != 0 ? 1 : 0;
    }

    const __m128d centreWeight = _mm_set1_pd(kernel.weights[h]);
    __m128d sumLow = _mm_mul_pd(centreWeight, _mm_cvtps_pd(c));
    __m128d sumHigh = _mm_mul_pd(centreWeight, _mm_cvtps_pd(_mm_movehl_ps(c, c)));
    __m128 filtered;
    if (reach == h && _mm_movemask_ps(open[h]) == 0xf)
    {
        // Inside the fluid every window is whole.
        for (std::int32_t d = 1; d <= h; ++d)
        {
            const __m128 a = _mm_loadu_ps(centre - d * stride);
            const __m128 b = _mm_loadu_ps(centre + d * stride);
            const __m128d weight = _mm_set1_pd(kernel.weights[h - d]);
            sumLow = _mm_add_pd(sumLow, _mm_mul_pd(weight, _mm_add_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b))));
            sumHigh = _mm_add_pd(sumHigh, _mm_mul_pd(weight, _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)),
                                                                        _mm_cvtps_pd(_mm_movehl_ps(b, b)))));
        }
        const __m128d inverseWeightSum = _mm_set1_pd(kernel.inverseWholeWeight);
        filtered = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(sumLow, inverseWeightSum)),
                                 _mm_cvtpd_ps(_mm_mul_pd(sumHigh, inverseWeightSum)));
    }
    else
    {
        __m128d weightSumLow = centreWeight, weightSumHigh = centreWeight;
        for (std::int32_t d = 1; d <= lastDistance; ++d)
        {
            const __m128 a = _mm_loadu_ps(centre - d * stride);
            const __m128 b = _mm_loadu_ps(centre + d * stride);
            const double weight = kernel.weights[h - d];
            const __m128d weightPair = _mm_set1_pd(weight);
            const __m128d twiceWeight = _mm_set1_pd(2.0 * weight);
            const __m128d openLow = _mm_castps_pd(_mm_unpacklo_ps(open[d], open[d]));
            const __m128d openHigh = _mm_castps_pd(_mm_unpackhi_ps(open[d], open[d]));
            const __m128d pairLow = _mm_add_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b));
            const __m128d pairHigh = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), _mm_cvtps_pd(_mm_movehl_ps(b, b)));
            sumLow = select(openLow, _mm_add_pd(sumLow, _mm_mul_pd(weightPair, pairLow)), sumLow);
            sumHigh = select(openHigh, _mm_add_pd(sumHigh, _mm_mul_pd(weightPair, pairHigh)), sumHigh);
            weightSumLow = select(openLow, _mm_add_pd(weightSumLow, twiceWeight), weightSumLow);
            weightSumHigh = select(openHigh, _mm_add_pd(weightSumHigh, twiceWeight), weightSumHigh);
        }
        filtered = _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(sumLow, weightSumLow)),
                                 _mm_cvtpd_ps(_mm_div_pd(sumHigh, weightSumHigh)));
    }
    return _mm_or_ps(_mm_and_ps(covered, filtered), _mm_andnot_ps(covered, c));
}
#endif

#if KY_HAS_AVX2_PATHS
// The low and high four floats, widened to double.
__attribute__((target("avx2"), always_inline)) inline __m256d low(__m256 v)
{
    return _mm256_cvtps_pd(_mm256_castps256_ps128(v));
}

__attribute__((target("avx2"), always_inline)) inline __m256d high(__m256 v)
{
    return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
}

// filterFour on eight neighbouring nodes, for processors with AVX2: the same
// operations lane by lane (the compares are the SSE2 ones, NaN included), so
// the bits are the scalar filter's.
__attribute__((target("avx2"), always_inline)) inline __m256 filterEight(const float* centre, std::int32_t reach,
                                                                          std::ptrdiff_t stride, const Kernel& kernel,
                                                                          float depthJump)
{
    const __m256 c = _mm256_loadu_ps(centre);
    const __m256 empty = _mm256_set1_ps(ky::emptyDepth);
    const __m256 covered = _mm256_cmp_ps(c, empty, _CMP_NEQ_UQ);
    if (_mm256_movemask_ps(covered) == 0)
        return c;
    const std::int32_t h = kernel.halfWidth;
    const __m256 jump = _mm256_set1_ps(depthJump);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 open[maxHalfWidth + 1];
    open[0] = covered;
    for (std::int32_t d = 1; d <= reach; ++d)
    {
        const __m256 a = _mm256_loadu_ps(centre - d * stride);
        const __m256 b = _mm256_loadu_ps(centre + d * stride);
        const __m256 usableA = _mm256_and_ps(_mm256_cmp_ps(a, empty, _CMP_NEQ_UQ),
                                             _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(a, c), magnitude), jump, _CMP_LE_OS));
        const __m256 usableB = _mm256_and_ps(_mm256_cmp_ps(b, empty, _CMP_NEQ_UQ),
                                             _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(b, c), magnitude), jump, _CMP_LE_OS));
        open[d] = _mm256_and_ps(open[d - 1], _mm256_and_ps(usableA, usableB));
    }

    const __m256d centreWeight = _mm256_set1_pd(kernel.weights[h]);
    __m256d sumLow = _mm256_mul_pd(centreWeight, low(c));
    __m256d sumHigh = _mm256_mul_pd(centreWeight, high(c));
    __m256 filtered;
    if (reach == h && _mm256_movemask_ps(open[h]) == 0xff)
    {
        for (std::int32_t d = 1; d <= h; ++d)
        {
            const __m256 a = _mm256_loadu_ps(centre - d * stride);
            const __m256 b = _mm256_loadu_ps(centre + d * stride);
            const __m256d weight = _mm256_set1_pd(kernel.weights[h - d]);
            sumLow = _mm256_add_pd(sumLow, _mm256_mul_pd(weight, _mm256_add_pd(low(a), low(b))));
            sumHigh = _mm256_add_pd(sumHigh, _mm256_mul_pd(weight, _mm256_add_pd(high(a), high(b))));
        }
        const __m256d inverseWeightSum = _mm256_set1_pd(kernel.inverseWholeWeight);
        filtered = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(sumHigh, inverseWeightSum)),
                                   _mm256_cvtpd_ps(_mm256_mul_pd(sumLow, inverseWeightSum)));
    }
    else
    {
        // Every distance up to the reach, whether a window is open there or
        // not: eight lanes' windows end where they will, and a loop of
        // fixed length costs less than a mispredicted exit.
        __m256d weightSumLow = centreWeight, weightSumHigh = centreWeight;
        for (std::int32_t d = 1; d <= reach; ++d)
        {
            const __m256 a = _mm256_loadu_ps(centre - d * stride);
            const __m256 b = _mm256_loadu_ps(centre + d * stride);
            const double weight = kernel.weights[h - d];
            const __m256d weightPair = _mm256_set1_pd(weight);
            const __m256d twiceWeight = _mm256_set1_pd(2.0 * weight);
            // Each float lane's mask widened to its double lane.
            const __m256d openLow =
                _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(_mm256_castps_si256(open[d]))));
            const __m256d openHigh =
                _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(_mm256_castps_si256(open[d]), 1)));
            sumLow = _mm256_blendv_pd(
                sumLow, _mm256_add_pd(sumLow, _mm256_mul_pd(weightPair, _mm256_add_pd(low(a), low(b)))), openLow);
            sumHigh = _mm256_blendv_pd(
                sumHigh, _mm256_add_pd(sumHigh, _mm256_mul_pd(weightPair, _mm256_add_pd(high(a), high(b)))), openHigh);
            weightSumLow = _mm256_blendv_pd(weightSumLow, _mm256_add_pd(weightSumLow, twiceWeight), openLow);
            weightSumHigh = _mm256_blendv_pd(weightSumHigh, _mm256_add_pd(weightSumHigh, twiceWeight), openHigh);
        }
        filtered = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_div_pd(sumHigh, weightSumHigh)),
                                   _mm256_cvtpd_ps(_mm256_div_pd(sumLow, weightSumLow)));
    }
    return _mm256_blendv_ps(c, filtered, covered);
}

// filterRow's middle: eight nodes at a time from p on while all eight
// windows may reach h nodes and the range [p, end) is not done; returns where
// it stopped.
__attribute__((target("avx2"))) std::int32_t filterRowEight(const float* row, std::int32_t p, std::int32_t end,
                                                             std::int32_t length, const Kernel& kernel,
                                                             float depthJump, float* filtered)
{
    const std::int32_t h = kernel.halfWidth;
    for (; p < end && p + 7 + h < length; p += 8)
        _mm256_storeu_ps(filtered + p, filterEight(row + p, h, 1, kernel, depthJump));
    return p;
}

// filterAcrossRow's bulk: nodes i to end of row p, eight at a time, while
// eight fit in the row; returns where it stopped.
__attribute__((target("avx2"))) std::int32_t filterAcrossRowEight(const float* row, std::int32_t i, std::int32_t end,
                                                                   std::int32_t width, std::int32_t reach,
                                                                   const Kernel& kernel, float depthJump,
                                                                   float* filtered)
{
    for (; i < end && i + 8 <= width; i += 8)
        _mm256_storeu_ps(filtered + i, filterEight(row + i, reach, width, kernel, depthJump));
    return i;
}
// filterEight on sixteen neighbouring nodes, for processors with AVX-512:
// the windows' ends as bit masks, the sums eight doubles per operation, a
// lane whose window has ended keeping its sums through the masked
// additions. The compares are the SSE2 ones, NaN included, so the bits are
// the scalar filter's.
// GCC's plain forms of a few AVX-512 operations start from an undefined
// register and warn; their masked forms with every lane kept say what each
// lane holds.
// Eight floats from memory, widened to double.
__attribute__((target("avx512f"), always_inline)) inline __m512d doubles(const float* eight)
{
    return _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(eight));
}

// Eight doubles each rounded to float, low then high.
__attribute__((target("avx512f"), always_inline)) inline __m512 sixteenFloats(__m512d low, __m512d high)
{
    const __m512d lowWide =
        _mm512_maskz_insertf64x4(0xff, _mm512_setzero_pd(), _mm256_castps_pd(_mm512_maskz_cvtpd_ps(0xff, low)), 0);
    return _mm512_castpd_ps(
        _mm512_mask_insertf64x4(lowWide, 0xff, lowWide, _mm256_castps_pd(_mm512_maskz_cvtpd_ps(0xff, high)), 1));
}

// The kernel's weights as eight doubles each, made once per line of nodes,
// so that the filter's loop holds them in registers.
struct SixteenWeights
{
    __m512d centre;
    __m512d pair[maxHalfWidth + 1];  // C(2h, h - d) at distance d <= h
    __m512d twice[maxHalfWidth + 1]; // 2 C(2h, h - d)
    __m512d inverseWhole;
    __m512 jump;
    bool checkEmpty; // depthJump is +infinity: see filterSixteen
};

__attribute__((target("avx512f"))) SixteenWeights sixteenWeights(const Kernel& kernel, float depthJump)
{
    SixteenWeights weights;
    const std::int32_t h = kernel.halfWidth;
    weights.centre = _mm512_set1_pd(kernel.weights[h]);
    // Made once per row: only the distances a window can reach.
    for (std::int32_t d = 0; d <= h; ++d)
    {
        const double weight = kernel.weights[h - d];
        weights.pair[d] = _mm512_set1_pd(weight);
        weights.twice[d] = _mm512_set1_pd(2.0 * weight);
    }
    weights.inverseWhole = _mm512_set1_pd(kernel.inverseWholeWeight);
    weights.jump = _mm512_set1_ps(depthJump);
    weights.checkEmpty = depthJump == std::numeric_limits<float>::infinity();
    return weights;
}

// The kernel's half-width the mesh build uses; lines with that half-width
// and a whole reach go through a copy of the filter built for it, with its
// loops unrolled and the windows' masks in registers.
constexpr std::int32_t buildHalfWidth = 3;

// Where a filter of sixteen nodes finds its window: the sixteen nodes at
// distance d on the low and the high side.
// Along a line of the grid, `stride` floats from one window node to the next.
struct AlongLine
{
    const float* centre;
    std::ptrdiff_t stride;

    const float* middle() const { return centre; }
    const float* low(std::int32_t d) const { return centre - d * stride; }
    const float* high(std::int32_t d) const { return centre + d * stride; }
};

// Down a column of held rows: rows[d] is the row d rows on (negative: before)
// the centre row.
struct AcrossRows
{
    const float* const* rows;
    std::ptrdiff_t column;

    const float* middle() const { return rows[0] + column; }
    const float* low(std::int32_t d) const { return rows[-d] + column; }
    const float* high(std::int32_t d) const { return rows[d] + column; }
};

// filterEight on sixteen neighbouring nodes, for processors with AVX-512:
// the windows' ends as bit masks, the sums eight doubles per operation, a
// lane whose window has ended keeping its sums through the masked
// additions. The compares are the SSE2 ones, NaN included, so the bits are
// the scalar filter's. `h` is the kernel's half-width.
// The empty depth is +infinity, so an empty neighbour of a covered node
// differs from it by +infinity (or NaN), which ends the window by itself
// unless depthJump is +infinity too; only then is each neighbour compared
// with the empty depth (`checkEmpty`).
__attribute__((target("avx512f"), always_inline)) inline __mmask16 usableSixteen(__m512 neighbour, __m512 centre,
                                                                                bool checkEmpty,
                                                                                const SixteenWeights& weights)
{
    const __m512 difference = _mm512_abs_ps(_mm512_sub_ps(neighbour, centre));
    if (!checkEmpty)
        return _mm512_cmp_ps_mask(difference, weights.jump, _CMP_LE_OS);
    const __mmask16 notEmpty = _mm512_cmp_ps_mask(neighbour, _mm512_set1_ps(ky::emptyDepth), _CMP_NEQ_UQ);
    return _mm512_mask_cmp_ps_mask(notEmpty, difference, weights.jump, _CMP_LE_OS);
}

template <typename Window>
__attribute__((target("avx512f"), always_inline)) inline __m512 filterSixteen(const Window& window, std::int32_t reach,
                                                                               std::int32_t h, bool checkEmpty,
                                                                               const SixteenWeights& weights)
{
    const float* centre = window.middle();
    const __m512 c = _mm512_loadu_ps(centre);
    const __m512 empty = _mm512_set1_ps(ky::emptyDepth);
    const __mmask16 covered = _mm512_cmp_ps_mask(c, empty, _CMP_NEQ_UQ);
    if (covered == 0)
        return c;
    __mmask16 open[maxHalfWidth + 1];
    open[0] = covered;
    // Unrolled where the reach is known when the filter is built.
#pragma GCC unroll 10
    for (std::int32_t d = 1; d <= reach; ++d)
        open[d] = __mmask16(open[d - 1] & usableSixteen(_mm512_loadu_ps(window.low(d)), c, checkEmpty, weights) &
                            usableSixteen(_mm512_loadu_ps(window.high(d)), c, checkEmpty, weights));

    __m512d sumLow = _mm512_mul_pd(weights.centre, doubles(centre));
    __m512d sumHigh = _mm512_mul_pd(weights.centre, doubles(centre + 8));
    __m512 filtered;
    if (reach == h && open[h] == 0xffff)
    {
#pragma GCC unroll 10
        for (std::int32_t d = 1; d <= h; ++d)
        {
            const float* before = window.low(d); // the neighbours on the low side
            const float* after = window.high(d);
            sumLow = _mm512_add_pd(sumLow, _mm512_mul_pd(weights.pair[d], _mm512_add_pd(doubles(before), doubles(after))));
            sumHigh = _mm512_add_pd(
                sumHigh, _mm512_mul_pd(weights.pair[d], _mm512_add_pd(doubles(before + 8), doubles(after + 8))));
        }
        filtered = sixteenFloats(_mm512_mul_pd(sumLow, weights.inverseWhole), _mm512_mul_pd(sumHigh, weights.inverseWhole));
    }
    else
    {
        // Every distance up to the reach, as filterEight does.
        __m512d weightSumLow = weights.centre, weightSumHigh = weights.centre;
#pragma GCC unroll 10
        for (std::int32_t d = 1; d <= reach; ++d)
        {
            const float* before = window.low(d);
            const float* after = window.high(d);
            const __mmask8 openLow = __mmask8(open[d]), openHigh = __mmask8(open[d] >> 8);
            sumLow = _mm512_mask_add_pd(sumLow, openLow, sumLow,
                                        _mm512_mul_pd(weights.pair[d], _mm512_add_pd(doubles(before), doubles(after))));
            sumHigh = _mm512_mask_add_pd(
                sumHigh, openHigh, sumHigh,
                _mm512_mul_pd(weights.pair[d], _mm512_add_pd(doubles(before + 8), doubles(after + 8))));
            weightSumLow = _mm512_mask_add_pd(weightSumLow, openLow, weightSumLow, weights.twice[d]);
            weightSumHigh = _mm512_mask_add_pd(weightSumHigh, openHigh, weightSumHigh, weights.twice[d]);
        }
        filtered = sixteenFloats(_mm512_div_pd(sumLow, weightSumLow), _mm512_div_pd(sumHigh, weightSumHigh));
    }
    return _mm512_mask_blend_ps(covered, c, filtered);
}

// filterRowEight with sixteen nodes at a time.
__attribute__((target("avx512f"))) std::int32_t filterRowSixteen(const float* row, std::int32_t p, std::int32_t end,
                                                                 std::int32_t length, const Kernel& kernel,
                                                                 float depthJump, float* filtered)
{
    const std::int32_t h = kernel.halfWidth;
    const SixteenWeights weights = sixteenWeights(kernel, depthJump);
    if (h == buildHalfWidth && !weights.checkEmpty)
        for (; p < end && p + 15 + buildHalfWidth < length; p += 16)
            _mm512_storeu_ps(filtered + p,
                             filterSixteen(AlongLine{row + p, 1}, buildHalfWidth, buildHalfWidth, false, weights));
    for (; p < end && p + 15 + h < length; p += 16)
        _mm512_storeu_ps(filtered + p, filterSixteen(AlongLine{row + p, 1}, h, h, true, weights));
    return p;
}

// The rows the vertical step of a pass reads, filtered along themselves: a
// ring of 2h + 1 rows, row r in slot r mod (2h + 1), each 64-byte aligned
// and a whole number of sixteen-node steps long. Outside the columns a slot
// marks as written, it holds the empty depth, as the grid does outside a
// row's covered span, so every slot reads as a whole grid row.
struct RowRing
{
    float* rows;
    std::ptrdiff_t stride; // floats from one slot to the next
    std::int32_t slots;
    std::int32_t writtenBegin[2 * maxHalfWidth + 1];
    std::int32_t writtenEnd[2 * maxHalfWidth + 1];

    float* slot(std::int32_t row) const { return rows + std::ptrdiff_t(row % slots) * stride; }

    // Empties what the slot of `row` holds outside columns [begin, end),
    // which the caller then fills, and marks that range written.
    void keepOnly(std::int32_t row, std::int32_t begin, std::int32_t end)
    {
        const std::int32_t k = row % slots;
        float* values = rows + std::ptrdiff_t(k) * stride;
        if (begin >= end)
            begin = end = writtenEnd[k];
        if (writtenBegin[k] < begin)
            std::fill(values + writtenBegin[k], values + std::min(begin, writtenEnd[k]), ky::emptyDepth);
        if (writtenEnd[k] > end)
            std::fill(values + std::max(end, writtenBegin[k]), values + writtenEnd[k], ky::emptyDepth);
        writtenBegin[k] = begin;
        writtenEnd[k] = end;
    }
};

// Filters nodes begin..end - 1 of a grid row across the rows around it
// (`rows` points at the centre row's entry), sixteen columns at a time from
// the step holding `begin` on, straight into `out`, which has `width` nodes.
// Columns of a step outside the covered span are empty in every row, so
// they come out empty: the grid's own value there.
__attribute__((target("avx512f"), noinline)) void filterAcrossRowsSixteen(const float* const* rows,
                                                                          std::int32_t reach, std::int32_t begin,
                                                                          std::int32_t end, std::int32_t width,
                                                                          const Kernel& kernel, float depthJump,
                                                                          float* out)
{
    const std::int32_t h = kernel.halfWidth;
    const SixteenWeights weights = sixteenWeights(kernel, depthJump);
    std::int32_t i = begin & ~15;
    // The last step of a row ending inside a step stores only the row's nodes.
    const std::int32_t wholeStepsEnd = std::min(end, width & ~15);
    if (h == buildHalfWidth && reach == buildHalfWidth && !weights.checkEmpty)
        for (; i < wholeStepsEnd; i += 16)
            _mm512_storeu_ps(out + i,
                             filterSixteen(AcrossRows{rows, i}, buildHalfWidth, buildHalfWidth, false, weights));
    for (; i < wholeStepsEnd; i += 16)
        _mm512_storeu_ps(out + i, filterSixteen(AcrossRows{rows, i}, reach, h, true, weights));
    if (i < end)
        _mm512_mask_storeu_ps(out + i, __mmask16((1u << (width - i)) - 1),
                              filterSixteen(AcrossRows{rows, i}, reach, h, true, weights));
}

#endif

// Filters nodes [begin, end) of one row of `length` nodes into `filtered`
// (vector steps may write a few nodes past end); the row itself is read
// only, so every node sees the values the row had before this step.
void filterRow(const float* row, std::int32_t begin, std::int32_t end, std::int32_t length, const Kernel& kernel,
               float depthJump, [[maybe_unused]] VectorWidth width, float* filtered)
{
    std::int32_t p = begin;
#if KY_HAS_SSE2
    const std::int32_t h = kernel.halfWidth;
    // Several neighbouring nodes side by side wherever all their windows may
    // reach h nodes; the ends of the row go one node at a time.
    for (; p < std::min(h, end); ++p)
        filtered[p] = filterNode(row + p, p, length, 1, kernel, depthJump);
#if KY_HAS_AVX2_PATHS
    if (width == VectorWidth::sixteen)
        p = filterRowSixteen(row, p, end, length, kernel, depthJump, filtered);
    if (width != VectorWidth::four)
        p = filterRowEight(row, p, end, length, kernel, depthJump, filtered);
#endif
    for (; p < end && p + 3 + h < length; p += 4)
        _mm_storeu_ps(filtered + p, filterFour(row + p, h, 1, kernel, depthJump));
#endif
    for (; p < end; ++p)
        filtered[p] = filterNode(row + p, p, length, 1, kernel, depthJump);
}

// Filters nodes [begin, end) of row p of the grid in the column direction
// into `filtered` (vector steps may write a few nodes past end).
void filterAcrossRow(const float* grid, std::int32_t width, std::int32_t height, std::int32_t p, std::int32_t begin,
                     std::int32_t end, const Kernel& kernel, float depthJump, [[maybe_unused]] VectorWidth vectorWidth,
                     float* filtered)
{
    const float* row = grid + std::ptrdiff_t(p) * width;
    std::int32_t i = begin;
#if KY_HAS_SSE2
    const std::int32_t reach = std::min(kernel.halfWidth, std::min(p, height - 1 - p));
#if KY_HAS_AVX2_PATHS
    if (vectorWidth != VectorWidth::four)
        i = filterAcrossRowEight(row, i, end, width, reach, kernel, depthJump, filtered);
#endif
    for (; i < end && i + 4 <= width; i += 4)
        _mm_storeu_ps(filtered + i, filterFour(row + i, reach, width, kernel, depthJump));
#endif
    for (; i < end; ++i)
        filtered[i] = filterNode(row + i, p, height, width, kernel, depthJump);
}

#if KY_HAS_AVX2_PATHS
// One pass, both steps, on processors with AVX-512, in one sweep down the
// covered rows: row s is filtered along itself into the ring, then row
// s - h, whose column windows the ring now holds whole, is filtered across
// the ring straight back into the grid. The grid's row s - h has been read
// for its own row step by then, and no later step reads it; no line is
// copied, and the vertical step reads rows the cache still holds.
// The sweep itself holds no vector: 64-bit Windows keeps only the low 128
// bits of a vector register across a call, which GCC does not allow for,
// so AVX-512 values live only inside the functions called here.
template <typename SpanBegin, typename SpanEnd>
void smoothPassSixteen(float* grid, std::int32_t width, std::int32_t height, std::int32_t firstRow, std::int32_t endRow,
                       const SpanBegin& spanBegin, const SpanEnd& spanEnd, const Kernel& kernel, float depthJump,
                       RowRing& ring)
{
    const std::int32_t h = kernel.halfWidth;
    for (std::int32_t k = 0; k < ring.slots; ++k)
        ring.keepOnly(k, 0, 0);
    for (std::int32_t s = firstRow; s < endRow + h; ++s)
    {
        if (s < endRow && spanBegin(s) < spanEnd(s))
        {
            const std::int32_t begin = spanBegin(s), end = spanEnd(s);
            ring.keepOnly(s, begin, end);
            // The vector steps may write up to fifteen nodes past the span's
            // end, all empty.
            ring.writtenEnd[s % ring.slots] = std::min(width, end + 15);
            filterRow(grid + std::ptrdiff_t(s) * width, begin, end, width, kernel, depthJump, VectorWidth::sixteen,
                      ring.slot(s));
        }
        else
        {
            ring.keepOnly(s, 0, 0);
        }
        const std::int32_t j = s - h;
        if (j < firstRow || spanBegin(j) >= spanEnd(j))
            continue;
        const std::int32_t reach = std::min(h, std::min(j, height - 1 - j));
        const float* rows[2 * maxHalfWidth + 1];
        for (std::int32_t d = -reach; d <= reach; ++d)
            rows[h + d] = ring.slot(j + d);
        filterAcrossRowsSixteen(rows + h, reach, spanBegin(j), spanEnd(j), width, kernel, depthJump,
                                grid + std::ptrdiff_t(j) * width);
    }
}
#endif
} // namespace

bool ParticleSurfaceBuilder::smoothDepthGrid(std::int32_t halfWidth, float depthJump)
{
    if (depthBlurPasses == 0 || halfWidth < 1)
        return true;
    const Kernel kernel = binomialKernel(std::min(halfWidth, maxHalfWidth));
    const std::int32_t h = kernel.halfWidth;

    const std::uint32_t columns = static_cast<std::uint32_t>(gridWidth);
    const std::uint32_t rows = static_cast<std::uint32_t>(gridHeight);
    const VectorWidth width = !avx2Available ? VectorWidth::four
                              : avx512Available ? VectorWidth::sixteen
                                                : VectorWidth::eight;
    // The held rows of the vertical step, or with AVX-512 the ring of 2h + 1
    // rows of whole sixteen-node steps, 64-byte aligned; sized for the
    // widest kernel, so that a call on an unchanged grid never allocates.
    const std::size_t ringStride = (std::size_t(columns) + 15) & ~std::size_t(15);
    const std::size_t heldValues = width == VectorWidth::sixteen
                                       ? std::size_t(2 * maxHalfWidth + 1) * ringStride + 16
                                       : std::size_t(std::min(maxHalfWidth + 1, gridHeight)) * columns;
    if ((lineBuffer.size() < columns && !lineBuffer.resize(columns, 0.0f)) ||
        (lineBuffer.size() < rows && !lineBuffer.resize(rows, 0.0f)) ||
        (heldRowBuffer.size() < heldValues && !heldRowBuffer.resize(std::uint32_t(heldValues), 0.0f)))
        return false;

    float* grid = depthGrid.first;
    float* filtered = lineBuffer.first;
    const auto rowOf = [&](std::int32_t j) { return grid + std::ptrdiff_t(j) * gridWidth; };
    const auto heldRow = [&](std::int32_t j) { return heldRowBuffer.first + std::ptrdiff_t(j % (h + 1)) * gridWidth; };

    // Only the covered region can hold a depth: the other rows and the
    // nodes of a row outside its covered span are empty, stay empty and
    // are passed over. The filter never empties a node, so the region holds
    // through every pass.
    const bool spansKnown = coveredColumnBegin.size() >= rows && coveredColumnEnd.size() >= rows;
    const std::int32_t firstRow = spansKnown ? std::max(coveredRowBegin, 0) : 0;
    const std::int32_t endRow = spansKnown ? std::min(coveredRowEnd, gridHeight) : gridHeight;
    const auto spanBegin = [&](std::int32_t j) { return spansKnown ? std::max(coveredColumnBegin[j], 0) : 0; };
    const auto spanEnd = [&](std::int32_t j) { return spansKnown ? std::min(coveredColumnEnd[j], gridWidth) : gridWidth; };
#if KY_HAS_AVX2_PATHS
    if (width == VectorWidth::sixteen)
    {
        RowRing ring;
        ring.rows = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(heldRowBuffer.first) + 63) &
                                             ~std::uintptr_t(63));
        ring.stride = std::ptrdiff_t(ringStride);
        ring.slots = 2 * h + 1;
        // The buffer's contents are unknown: every slot starts empty.
        std::fill(ring.rows, ring.rows + ring.slots * ring.stride, ky::emptyDepth);
        std::fill(ring.writtenBegin, ring.writtenBegin + ring.slots, 0);
        std::fill(ring.writtenEnd, ring.writtenEnd + ring.slots, 0);
        for (std::uint32_t pass = 0; pass < depthBlurPasses; ++pass)
            smoothPassSixteen(grid, gridWidth, gridHeight, firstRow, endRow, spanBegin, spanEnd, kernel, depthJump,
                              ring);
        return true;
    }
#endif
    const auto writeBack = [&](std::int32_t j) {
        const std::int32_t begin = spanBegin(j), end = spanEnd(j);
        if (begin < end)
            std::copy(heldRow(j) + begin, heldRow(j) + end, rowOf(j) + begin);
    };
    for (std::uint32_t pass = 0; pass < depthBlurPasses; ++pass)
    {
        for (std::int32_t j = firstRow; j < endRow; ++j)
        {
            const std::int32_t begin = spanBegin(j), end = spanEnd(j);
            if (begin >= end)
                continue;
            filterRow(rowOf(j), begin, end, gridWidth, kernel, depthJump, width, filtered);
            std::copy(filtered + begin, filtered + end, rowOf(j) + begin);
        }
        // The vertical step sweeps the grid row by row, all columns side by
        // side. A filtered row waits until no later window reaches it (h rows
        // on), so every column is filtered from its values before this step.
        for (std::int32_t j = firstRow; j < endRow; ++j)
        {
            const std::int32_t begin = spanBegin(j), end = spanEnd(j);
            if (begin < end)
                filterAcrossRow(grid, gridWidth, gridHeight, j, begin, end, kernel, depthJump, width, heldRow(j));
            if (j - h >= firstRow)
                writeBack(j - h);
        }
        for (std::int32_t j = std::max(firstRow, endRow - h); j < endRow; ++j)
            writeBack(j);
    }
    return true;
}
