// Depth-grid smoothing: the edge-preserving binomial filter, checked against
// its window formulas on single lines and against a plain, one-distance-at-
// a-time filter written here on whole grids.

#include "support/CountingHeap.h"
#include "support/GridFixture.h"
#include "surface/SplatKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
using ky::emptyDepth;
using ky::test::CoveredShape;
using ky::test::sameBits;

constexpr float infinity = std::numeric_limits<float>::infinity();

class DepthSmoothing : public ky::test::GridFixture
{
protected:
    // A grid of one row (or one column) holding the given depths.
    void makeLine(const std::vector<float>& values, bool vertical)
    {
        const std::int32_t n = std::int32_t(values.size());
        makeGrid(vertical ? 1 : n, vertical ? n : 1);
        for (std::int32_t k = 0; k < n; ++k)
            builder.depthGrid[k] = values[k];
    }

    void expectDepths(const std::vector<float>& expected)
    {
        ASSERT_EQ(builder.depthGrid.size(), expected.size());
        for (std::uint32_t k = 0; k < expected.size(); ++k)
            EXPECT_TRUE(sameBits(builder.depthGrid[k], expected[k]))
                << "node " << k << ": " << builder.depthGrid[k] << " expected " << expected[k];
    }
};

// The h = 3 averages, with a_d and b_d the neighbours at distance d; the sums
// are exact in double for the depths used here, the quotient rounds once.
float window1(float c, float a1, float b1)
{
    return float((20.0 * c + 15.0 * (double(a1) + b1)) / 50.0);
}

float window2(float c, float a1, float b1, float a2, float b2)
{
    return float((20.0 * c + 15.0 * (double(a1) + b1) + 6.0 * (double(a2) + b2)) / 62.0);
}

float window3(float c, float a1, float b1, float a2, float b2, float a3, float b3)
{
    return float((20.0 * c + 15.0 * (double(a1) + b1) + 6.0 * (double(a2) + b2) + 1.0 * (double(a3) + b3)) /
                 64.0);
}

class DepthSmoothingLine : public DepthSmoothing, public ::testing::WithParamInterface<bool>
{
};

TEST_P(DepthSmoothingLine, WindowShrinksSymmetricallyAtTheEndsOfALine)
{
    // A line of one node across is left alone by the other step, so one pass
    // shows the line filter alone.
    const std::vector<float> v = {0.30f, 0.35f, 0.33f, 0.41f, 0.38f, 0.36f, 0.44f, 0.40f, 0.37f};
    makeLine(v, GetParam());
    builder.setDepthBlurPasses(1);
    ASSERT_TRUE(builder.smoothDepthGrid(3, 0.5f));
    expectDepths({v[0], window1(v[1], v[0], v[2]), window2(v[2], v[1], v[3], v[0], v[4]),
                  window3(v[3], v[2], v[4], v[1], v[5], v[0], v[6]), window3(v[4], v[3], v[5], v[2], v[6], v[1], v[7]),
                  window3(v[5], v[4], v[6], v[3], v[7], v[2], v[8]), window2(v[6], v[5], v[7], v[4], v[8]),
                  window1(v[7], v[6], v[8]), v[8]});
}

TEST_P(DepthSmoothingLine, DepthJumpStopsTheWindowOnBothSides)
{
    // Node 3 lies 0.9 deeper than its neighbours: no window reaches past it,
    // even where the nodes beyond it would be usable again.
    const std::vector<float> v = {0.50f, 0.53f, 0.51f, 1.44f, 0.56f, 0.61f, 0.57f, 0.63f, 0.60f};
    makeLine(v, GetParam());
    builder.setDepthBlurPasses(1);
    ASSERT_TRUE(builder.smoothDepthGrid(3, 0.1f));
    expectDepths({v[0], window1(v[1], v[0], v[2]),
                  v[2], // its high neighbour jumps, though the low side is usable
                  v[3], v[4], window1(v[5], v[4], v[6]), window2(v[6], v[5], v[7], v[4], v[8]),
                  window1(v[7], v[6], v[8]), v[8]});
}

TEST_P(DepthSmoothingLine, EmptyNodesStayEmptyAndAreNeverAveragedIn)
{
    // An infinite depthJump accepts every finite difference; only the
    // emptiness of a node keeps it out.
    const std::vector<float> v = {0.50f, emptyDepth, 0.60f, 0.70f, 0.90f, emptyDepth, 0.95f};
    for (const float jump : {1.0f, infinity})
    {
        makeLine(v, GetParam());
        builder.setDepthBlurPasses(1);
        ASSERT_TRUE(builder.smoothDepthGrid(3, jump));
        expectDepths({v[0], emptyDepth, v[2], window1(v[3], v[2], v[4]), v[4], emptyDepth, v[6]});
    }
}

INSTANTIATE_TEST_SUITE_P(RowAndColumn, DepthSmoothingLine, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Column" : "Row"; });

TEST_F(DepthSmoothing, DifferenceEqualToDepthJumpIsStillUsable)
{
    const std::vector<float> v = {0.25f, 0.5f, 0.5f};
    makeLine(v, false);
    builder.setDepthBlurPasses(1);
    ASSERT_TRUE(builder.smoothDepthGrid(3, 0.25f));
    expectDepths({v[0], window1(v[1], v[0], v[2]), v[2]});

    makeLine(v, false);
    ASSERT_TRUE(builder.smoothDepthGrid(3, std::nextafter(0.25f, 0.0f)));
    expectDepths(v);
}

TEST_F(DepthSmoothing, DifferenceIsTakenInSinglePrecision)
{
    // 1 - (-1e-8) rounds to exactly 1 in single precision, which the jump
    // accepts; the exact difference would exceed it.
    const float tiny = -1e-8f;
    const std::vector<float> v = {tiny, 1.0f, tiny};
    makeLine(v, false);
    builder.setDepthBlurPasses(1);
    ASSERT_TRUE(builder.smoothDepthGrid(3, 1.0f));
    expectDepths({tiny, window1(1.0f, tiny, tiny), tiny});
}

TEST_F(DepthSmoothing, CoveredRegionKeepsItsRangeAndWeightsStayUntouched)
{
    makeGrid(9, 7);
    std::mt19937 random(7);
    float lowest = infinity, highest = -infinity;
    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
    {
        builder.weightGrid[n] = float(random() % 1000) / 500.0f;
        if (random() % 4 == 0)
            continue; // stays empty
        const float depth = 0.4f + float(random() % 1000) / 5000.0f;
        builder.depthGrid[n] = depth;
        lowest = std::min(lowest, depth);
        highest = std::max(highest, depth);
    }
    const std::vector<float> before = depths();
    const std::vector<float> weights(builder.weightGrid.begin(), builder.weightGrid.end());

    ASSERT_TRUE(builder.smoothDepthGrid(3, 1.0f)); // two passes, the default
    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
    {
        if (before[n] == emptyDepth)
            EXPECT_EQ(builder.depthGrid[n], emptyDepth) << n;
        else
        {
            EXPECT_GE(builder.depthGrid[n], lowest) << n;
            EXPECT_LE(builder.depthGrid[n], highest) << n;
        }
        EXPECT_TRUE(sameBits(builder.weightGrid[n], weights[n])) << n;
    }
}

TEST_F(DepthSmoothing, RegionOfEqualDepthsKeepsItsDepth)
{
    makeGrid(12, 10);
    fillAll(1.0f, 0.7f);
    setNode(4, 4, 1.0f, emptyDepth);
    ASSERT_TRUE(builder.smoothDepthGrid(10, 0.01f));
    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
        EXPECT_EQ(builder.depthGrid[n], n == 4 * 12 + 4 ? emptyDepth : 0.7f) << n;
}

struct SkippedCall
{
    const char* name;
    std::uint32_t passes;
    std::int32_t halfWidth;
};

std::ostream& operator<<(std::ostream& out, const SkippedCall& call)
{
    return out << call.name;
}

class DepthSmoothingSkipped : public DepthSmoothing, public ::testing::WithParamInterface<SkippedCall>
{
};

TEST_P(DepthSmoothingSkipped, LeavesGridAndLineBufferAlone)
{
    makeGrid(8, 6);
    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
        builder.depthGrid[n] = 0.5f + 0.01f * float(n % 5);
    const std::vector<float> before = depths();
    builder.setDepthBlurPasses(GetParam().passes);

    const std::size_t allocationsBefore = ky::test::heapCounters().allocations;
    ASSERT_TRUE(builder.smoothDepthGrid(GetParam().halfWidth, 1.0f));
    EXPECT_EQ(ky::test::heapCounters().allocations, allocationsBefore);
    EXPECT_EQ(builder.lineBuffer.first, nullptr);
    EXPECT_EQ(builder.lineBuffer.size(), 0u);
    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
        EXPECT_TRUE(sameBits(builder.depthGrid[n], before[n])) << n;
}

INSTANTIATE_TEST_SUITE_P(Cases, DepthSmoothingSkipped,
                         ::testing::Values(SkippedCall{"no_passes", 0, 3}, SkippedCall{"half_width_0", 2, 0},
                                           SkippedCall{"half_width_negative", 2, -1},
                                           SkippedCall{"half_width_lowest", 1, std::numeric_limits<std::int32_t>::min()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DepthSmoothing, LineBufferGrowsToTheLongerSideAndNeverShrinks)
{
    makeGrid(7, 12);
    fillAll(1.0f, 0.5f);
    ASSERT_TRUE(builder.smoothDepthGrid(3, 1.0f));
    EXPECT_EQ(builder.lineBuffer.size(), 12u);

    makeGrid(15, 4);
    fillAll(1.0f, 0.5f);
    ASSERT_TRUE(builder.smoothDepthGrid(3, 1.0f));
    EXPECT_EQ(builder.lineBuffer.size(), 15u);

    // A smaller grid keeps the buffer, and an unchanged one allocates nothing.
    makeGrid(5, 5);
    fillAll(1.0f, 0.5f);
    const float* storage = builder.lineBuffer.first;
    const std::size_t allocationsBefore = ky::test::heapCounters().allocations;
    ASSERT_TRUE(builder.smoothDepthGrid(3, 1.0f));
    ASSERT_TRUE(builder.smoothDepthGrid(10, 1.0f));
    EXPECT_EQ(ky::test::heapCounters().allocations, allocationsBefore);
    EXPECT_EQ(builder.lineBuffer.size(), 15u);
    EXPECT_EQ(builder.lineBuffer.first, storage);
}

// The filter as plainly as it can be written: kernel C(2h, k), one distance
// at a time, sums in double, each line's results written back when the line
// is complete, rows before columns.
std::vector<float> referenceSmoothing(std::vector<float> grid, std::int32_t width, std::int32_t height,
                                      std::int32_t halfWidth, float depthJump, std::uint32_t passes)
{
    if (passes == 0 || halfWidth < 1)
        return grid;
    const std::int32_t h = std::min(halfWidth, 10);
    double kernel[21];
    kernel[0] = 1.0;
    for (std::int32_t k = 1; k <= 2 * h; ++k)
        kernel[k] = kernel[k - 1] * double(2 * h - k + 1) / double(k);

    const auto filterLine = [&](const std::vector<float>& v, std::int32_t p) {
        const float c = v[p];
        if (c == emptyDepth)
            return c;
        const auto usable = [&](std::int32_t q) {
            if (q < 0 || q >= std::int32_t(v.size()) || v[q] == emptyDepth)
                return false;
            const float difference = v[q] - c;
            return std::fabs(difference) <= depthJump;
        };
        double sum = kernel[h] * double(c);
        double weightSum = kernel[h];
        for (std::int32_t d = 1; d <= h && usable(p - d) && usable(p + d); ++d)
        {
            sum += kernel[h - d] * (double(v[p - d]) + double(v[p + d]));
            weightSum += 2.0 * kernel[h - d];
        }
        return float(sum / weightSum);
    };

    for (std::uint32_t pass = 0; pass < passes; ++pass)
    {
        for (std::int32_t j = 0; j < height; ++j)
        {
            const std::vector<float> line(grid.begin() + j * width, grid.begin() + (j + 1) * width);
            for (std::int32_t i = 0; i < width; ++i)
                grid[j * width + i] = filterLine(line, i);
        }
        for (std::int32_t i = 0; i < width; ++i)
        {
            std::vector<float> line(height);
            for (std::int32_t j = 0; j < height; ++j)
                line[j] = grid[j * width + i];
            for (std::int32_t j = 0; j < height; ++j)
                grid[j * width + i] = filterLine(line, j);
        }
    }
    return grid;
}

class DepthSmoothingScene : public DepthSmoothing
{
protected:
    // A gentle slope with noise, scattered spikes and holes and a raised
    // plateau, so that windows end at every distance from 1 to 10. Depths lie
    // in [0.25, 2): every window sum is then exact in double, whatever the
    // order of its terms.
    void makeScene(std::uint32_t seed)
    {
        makeGrid(37, 29);
        std::mt19937 random(seed);
        const auto unit = [&] { return float(random() >> 8) * (1.0f / 16777216.0f); };
        for (std::int32_t j = 0; j < builder.gridHeight; ++j)
            for (std::int32_t i = 0; i < builder.gridWidth; ++i)
            {
                float depth = 0.4f + 0.003f * float(i) + 0.002f * float(j) + 0.01f * unit();
                if (i >= 20 && i < 30 && j >= 5 && j < 15)
                    depth += 0.45f;
                const float roll = unit();
                if (roll < 0.04f)
                    depth = emptyDepth;
                else if (roll < 0.08f)
                    depth += 0.5f;
                setNode(i, j, 1.0f, depth);
            }
    }
};

// The SSE2 path (four nodes side by side), and where the processor has them
// the AVX2 one (eight) and the AVX-512 one (sixteen, then eight and four for
// what is left of a row).
struct VectorPath
{
    bool avx2, avx512;
};

std::vector<VectorPath> vectorPaths()
{
    std::vector<VectorPath> paths{{false, false}};
    if (ky::processorHasAvx2())
        paths.push_back({true, false});
    if (ky::processorHasAvx2() && ky::processorHasAvx512())
        paths.push_back({true, true});
    return paths;
}

class DepthSmoothingReference : public DepthSmoothingScene, public ::testing::WithParamInterface<std::int32_t>
{
};

TEST_P(DepthSmoothingReference, MatchesThePlainFilterBitForBit)
{
    const std::int32_t halfWidth = GetParam();
    for (const VectorPath path : vectorPaths())
        for (const std::uint32_t seed : {1u, 2u})
            for (const float jump : {0.02f, 0.1f, std::numeric_limits<float>::infinity()})
                for (const std::uint32_t passes : {1u, 2u, 3u})
                {
                    SCOPED_TRACE(::testing::Message() << "AVX2 " << path.avx2 << " AVX-512 " << path.avx512 << " seed "
                                                      << seed << " jump " << jump << " passes " << passes);
                    makeScene(seed);
                    const std::vector<float> expected =
                        referenceSmoothing(depths(), builder.gridWidth, builder.gridHeight, halfWidth, jump, passes);
                    builder.avx2Available = path.avx2;
                    builder.avx512Available = path.avx512;
                    builder.setDepthBlurPasses(passes);
                    ASSERT_TRUE(builder.smoothDepthGrid(halfWidth, jump));
                    std::int32_t mismatches = 0;
                    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
                        if (!sameBits(builder.depthGrid[n], expected[n]) && ++mismatches <= 5)
                            ADD_FAILURE() << "node (" << n % builder.gridWidth << ", " << n / builder.gridWidth
                                          << "): " << builder.depthGrid[n] << " expected " << expected[n];
                    ASSERT_EQ(mismatches, 0);
                }
}

// 1 to 10, then 11 and a huge half-width, which both act exactly as 10.
INSTANTIATE_TEST_SUITE_P(HalfWidths, DepthSmoothingReference,
                         ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1000));

// The covered-region cases: the shape names the nodes of the reference scene
// that keep their depth.
class DepthSmoothingCoveredRegion : public DepthSmoothingScene, public ::testing::WithParamInterface<CoveredShape>
{
};

// Smoothing that passes over the rows and row ends outside the covered region
// gives the bits of the plain filter on the whole grid.
TEST_P(DepthSmoothingCoveredRegion, GivesTheWholeGridsBits)
{
    const CoveredShape shape = GetParam();
    for (const VectorPath path : vectorPaths())
    {
        SCOPED_TRACE(::testing::Message() << "AVX2 " << path.avx2 << " AVX-512 " << path.avx512);
        makeScene(3);
        for (std::int32_t j = 0; j < builder.gridHeight; ++j)
            for (std::int32_t i = 0; i < builder.gridWidth; ++i)
                if (!shape.covers(i, j))
                    setNode(i, j, 0.0f, emptyDepth);
        const std::vector<float> splat = depths();
        const std::vector<float> wholeGrid =
            referenceSmoothing(splat, builder.gridWidth, builder.gridHeight, 3, 0.1f, 2);

        // The exact region: each row's first and last depth, the first and
        // last row holding one.
        builder.avx2Available = path.avx2;
        builder.avx512Available = path.avx512;
        builder.setDepthBlurPasses(2);
        setCoveredRegion([&](std::int32_t i, std::int32_t j) { return splat[j * builder.gridWidth + i] != emptyDepth; });
        ASSERT_TRUE(builder.smoothDepthGrid(3, 0.1f));
        for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
            ASSERT_TRUE(sameBits(builder.depthGrid[n], wholeGrid[n])) << "node " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DepthSmoothingCoveredRegion,
    ::testing::Values(
        CoveredShape{"Disc", [](std::int32_t i, std::int32_t j) { return (i - 18) * (i - 18) + (j - 14) * (j - 14) < 80; }},
        CoveredShape{"BandOfRowsTouchingBothSides", [](std::int32_t, std::int32_t j) { return j >= 9 && j < 17; }},
        CoveredShape{"TopAndBottomRowsOnly", [](std::int32_t, std::int32_t j) { return j < 2 || j >= 27; }},
        CoveredShape{"TwoIslandsInARow", [](std::int32_t i, std::int32_t j) { return j > 4 && j < 20 && (i < 6 || i > 30); }},
        CoveredShape{"SingleNodes", [](std::int32_t i, std::int32_t j) { return (i * 7 + j * 3) % 11 == 0; }},
        CoveredShape{"Nothing", [](std::int32_t, std::int32_t) { return false; }}),
    [](const ::testing::TestParamInfo<CoveredShape>& info) { return std::string(info.param.name); });
} // namespace
