#include "surface/SplatKernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

namespace ky
{
// Test output names the kernel rather than dumping its bytes.
void PrintTo(SplatKernel kernel, std::ostream* out)
{
    *out << (kernel == SplatKernel::scalar ? "scalar" : kernel == SplatKernel::sse2 ? "sse2" : "avx2");
}
} // namespace ky

namespace
{
using ky::SplatKernel;

// A small grid with odd sizes, so discs meet both edges and steps must be
// moved back at the end of a row, and a deterministic stream of discs of
// every size from a fraction of a cell to wider than the grid.
struct Grids
{
    static constexpr std::int32_t width = 37, height = 11;
    std::vector<float> weights = std::vector<float>(width * height, 0.0f);
    std::vector<float> depths = std::vector<float>(width * height, std::numeric_limits<float>::infinity());
};

std::uint32_t nextRandom(std::uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

float uniform(std::uint32_t& state, float low, float high)
{
    return low + (high - low) * float(nextRandom(state)) / 16777216.0f;
}

Grids splatStream(SplatKernel kernel)
{
    Grids grids;
    const float cellSize = 1.3f;
    std::uint32_t state = 12345;
    for (int particle = 0; particle < 3000; ++particle)
    {
        const float radius = uniform(state, 0.2f, particle % 100 == 0 ? 60.0f : 6.0f);
        const float centerX = uniform(state, -5.0f, 52.0f), centerY = uniform(state, -5.0f, 18.0f);
        const float radiusSquared = radius * radius;
        const ky::SplatDisc disc{cellSize, centerX, centerY, radiusSquared, 1.0f / radiusSquared,
                                 uniform(state, -1.0f, 1.0f), uniform(state, 0.0f, 0.1f)};
        const auto clip = [](float bound, std::int32_t last) {
            return std::int32_t(std::fmin(std::fmax(bound, 0.0f), float(last)));
        };
        const ky::SplatRange range{clip(std::floor((centerX - radius) / cellSize), Grids::width - 1),
                                   clip(std::ceil((centerX + radius) / cellSize), Grids::width - 1),
                                   clip(std::floor((centerY - radius) / cellSize), Grids::height - 1),
                                   clip(std::ceil((centerY + radius) / cellSize), Grids::height - 1)};
        ky::splatDisc(kernel, disc, range, grids.weights.data(), grids.depths.data(), Grids::width);
    }
    return grids;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class SplatKernels : public ::testing::TestWithParam<SplatKernel>
{
};

// Every wide kernel must give the scalar kernel's bits, node for node.
TEST_P(SplatKernels, GiveTheScalarKernelsBits)
{
    if (!ky::splatKernelAvailable(GetParam(), Grids::width))
        GTEST_SKIP() << "kernel not available on this build or processor";
    const Grids reference = splatStream(SplatKernel::scalar);
    const Grids wide = splatStream(GetParam());
    EXPECT_TRUE(sameBits(wide.weights, reference.weights));
    EXPECT_TRUE(sameBits(wide.depths, reference.depths));
}

INSTANTIATE_TEST_SUITE_P(WideKernels, SplatKernels, ::testing::Values(SplatKernel::sse2, SplatKernel::avx2),
                         [](const ::testing::TestParamInfo<SplatKernel>& info) {
                             return info.param == SplatKernel::sse2 ? "sse2" : "avx2";
                         });

TEST(SplatKernelChoice, NeverPicksAKernelTheGridIsTooNarrowFor)
{
    for (const std::int32_t width : {0, 1, 3, 4, 7, 8, 100})
        EXPECT_TRUE(ky::splatKernelAvailable(ky::fastestSplatKernel(width), width)) << width;
    EXPECT_EQ(ky::fastestSplatKernel(3), SplatKernel::scalar);
}
} // namespace
