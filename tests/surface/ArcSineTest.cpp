#include "extension/ParticleSurfaceBuilder.h"
#include "surface/ArcSine.h"
#include "surface/SplatKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

namespace
{
std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Values whose correctly rounded arc sine is known exactly: tiny sines round
// to themselves, and the angles of a few exact sines.
TEST(ArcSine, KnownValues)
{
    EXPECT_EQ(bitsOf(ky::arcSine(0.0f)), 0u);
    EXPECT_EQ(ky::arcSine(1e-30f), 1e-30f);
    EXPECT_EQ(ky::arcSine(0x1p-149f), 0x1p-149f);
    EXPECT_EQ(ky::arcSine(0.5f), 0x1.0c1524p-1f);      // pi/6
    EXPECT_EQ(ky::arcSine(0x1.6a09e6p-1f), 0x1.921fb4p-1f); // sin(pi/4) as a float: just below pi/4
    EXPECT_EQ(ky::arcSine(0x1.fffffep-1f), 0x1.920914p+0f); // the largest float below 1
    EXPECT_TRUE(std::isnan(ky::arcSine(std::nanf(""))));
}

// The vector version gives the scalar bits lane by lane, on both sides of
// 0.5 and at the ends of the range. (bench/arcsine checks every float.)
TEST(ArcSine, FourLanesMatchTheScalarBitForBit)
{
#if KY_HAS_SSE2
    std::mt19937 random(3);
    for (int k = 0; k < 100000; ++k)
    {
        float sines[4];
        for (float& sine : sines)
        {
            std::uint32_t bits = random() % 0x3f800000u; // [0, 1)
            std::memcpy(&sine, &bits, sizeof sine);
        }
        if (k == 0)
        {
            sines[0] = 0.0f;
            sines[1] = 0.5f;
            sines[2] = 0.49999997f;
            sines[3] = 0.99999994f;
        }
        float lanes[4];
        _mm_storeu_ps(lanes, ky::arcSineFour(_mm_loadu_ps(sines)));
        for (int lane = 0; lane < 4; ++lane)
            ASSERT_EQ(bitsOf(lanes[lane]), bitsOf(ky::arcSine(sines[lane]))) << sines[lane];
    }
#else
    GTEST_SKIP() << "no SSE2 in this build";
#endif
}

#if KY_HAS_AVX2_PATHS
__attribute__((target("avx2"))) void arcSineEightLanes(const float sines[8], float lanes[8])
{
    _mm256_storeu_ps(lanes, ky::arcSineEight(_mm256_loadu_ps(sines)));
}
#endif

// The AVX2 version gives the scalar bits lane by lane too, where the
// processor has it.
TEST(ArcSine, EightLanesMatchTheScalarBitForBit)
{
#if KY_HAS_AVX2_PATHS
    if (!ky::processorHasAvx2())
        GTEST_SKIP() << "the processor has no AVX2";
    std::mt19937 random(5);
    for (int k = 0; k < 50000; ++k)
    {
        float sines[8];
        for (float& sine : sines)
        {
            std::uint32_t bits = random() % 0x3f800000u; // [0, 1)
            std::memcpy(&sine, &bits, sizeof sine);
        }
        if (k == 0)
        {
            const float ends[8] = {0.0f, 0.5f, 0.49999997f, 0.99999994f, 0x1p-149f, 0.50000006f, 0.25f, std::nanf("")};
            std::memcpy(sines, ends, sizeof sines);
        }
        float lanes[8];
        arcSineEightLanes(sines, lanes);
        for (int lane = 0; lane < 8; ++lane)
            ASSERT_EQ(bitsOf(lanes[lane]), bitsOf(ky::arcSine(sines[lane]))) << sines[lane];
    }
#else
    GTEST_SKIP() << "no AVX2 variants in this build";
#endif
}
#if KY_HAS_AVX2_PATHS
__attribute__((target("avx512f"))) void arcSineSixteenLanes(const float sines[16], float lanes[16])
{
    _mm512_storeu_ps(lanes, ky::arcSineSixteen(_mm512_loadu_ps(sines)));
}
#endif

// The AVX-512 version gives the scalar bits lane by lane, where the
// processor has it.
TEST(ArcSine, SixteenLanesMatchTheScalarBitForBit)
{
#if KY_HAS_AVX2_PATHS
    if (!ky::processorHasAvx512())
        GTEST_SKIP() << "the processor has no AVX-512";
    std::mt19937 random(7);
    for (int k = 0; k < 25000; ++k)
    {
        float sines[16];
        for (float& sine : sines)
        {
            std::uint32_t bits = random() % 0x3f800000u; // [0, 1)
            std::memcpy(&sine, &bits, sizeof sine);
        }
        if (k == 0)
        {
            const float ends[8] = {0.0f, 0.5f, 0.49999997f, 0.99999994f, 0x1p-149f, 0.50000006f, 0.25f, std::nanf("")};
            std::memcpy(sines, ends, sizeof ends);
            std::memcpy(sines + 8, ends, sizeof ends);
            std::swap(sines[8], sines[15]);
        }
        float lanes[16];
        arcSineSixteenLanes(sines, lanes);
        for (int lane = 0; lane < 16; ++lane)
            ASSERT_EQ(bitsOf(lanes[lane]), bitsOf(ky::arcSine(sines[lane]))) << sines[lane];
    }
#else
    GTEST_SKIP() << "no AVX-512 variants in this build";
#endif
}
} // namespace
