// The spacing estimate against a brute-force search, on lattices whose
// spacing is known and on the degenerate clouds a user can hand the tool, and
// the sampled estimate of large clouds against the exact median.

#include "host/ParticleSpacing.h"
#include "host/SurfaceDefaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace
{
using kyhost::estimateParticleSpacing;

std::vector<float> lattice(int nx, int ny, int nz, double spacing, double offset = 0)
{
    std::vector<float> positions;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k)
                for (double v : {offset + i * spacing, offset + j * spacing, offset + k * spacing})
                    positions.push_back(static_cast<float>(v));
    return positions;
}

// The median, over the particles the estimate samples, of the distance to
// the nearest distinct other particle, searched through every particle.
double bruteForceMedian(const std::vector<float>& p)
{
    const std::size_t n = p.size() / 3;
    std::vector<double> nearest;
    for (const std::size_t a : kyhost::spacingSample(n))
    {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t b = 0; b < n; ++b)
        {
            const double dx = double(p[3 * a]) - p[3 * b], dy = double(p[3 * a + 1]) - p[3 * b + 1],
                         dz = double(p[3 * a + 2]) - p[3 * b + 2];
            const double d = dx * dx + dy * dy + dz * dz;
            if (d > 0)
                best = std::min(best, d);
        }
        nearest.push_back(best);
    }
    std::nth_element(nearest.begin(), nearest.begin() + (nearest.size() - 1) / 2, nearest.end());
    return std::sqrt(nearest[(nearest.size() - 1) / 2]);
}

struct Cloud
{
    std::string name;
    std::vector<float> positions;
};

std::ostream& operator<<(std::ostream& out, const Cloud& cloud)
{
    return out << cloud.name;
}

std::vector<float> randomCloud(std::size_t count, double sx, double sy, double sz, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<float> positions;
    for (std::size_t i = 0; i < count; ++i)
        for (double scale : {sx, sy, sz})
            positions.push_back(static_cast<float>(scale * (random() / 4294967296.0)));
    return positions;
}

class SpacingMatchesBruteForce : public ::testing::TestWithParam<Cloud>
{
};

TEST_P(SpacingMatchesBruteForce, OnEveryCloud)
{
    const auto estimate = estimateParticleSpacing(GetParam().positions);
    ASSERT_TRUE(estimate);
    EXPECT_DOUBLE_EQ(estimate->medianNearestNeighbour, bruteForceMedian(GetParam().positions));
}

std::vector<float> withSpray()
{
    // A dense block and, far away, a few lone droplets: the droplets must
    // neither change the median nor send the search into a loop.
    std::vector<float> positions = lattice(12, 12, 12, 0.05);
    for (int drop = 0; drop < 40; ++drop)
        for (double v : {10.0 + drop * 3.0, -7.0, 4.0 + drop})
            positions.push_back(static_cast<float>(v));
    return positions;
}

INSTANTIATE_TEST_SUITE_P(
    Clouds, SpacingMatchesBruteForce,
    ::testing::Values(Cloud{"uniform_box", randomCloud(3000, 1, 1, 1, 1)},
                      Cloud{"flat_sheet", randomCloud(2000, 4, 2, 0, 2)},
                      Cloud{"thin_slab", randomCloud(2000, 5, 5, 0.01, 3)},
                      Cloud{"long_line", randomCloud(1500, 100, 0.001, 0.001, 4)},
                      Cloud{"tiny_units", randomCloud(2000, 1e-4, 1e-4, 1e-4, 5)},
                      Cloud{"far_from_origin", lattice(10, 10, 10, 0.02, 5000.0)},
                      Cloud{"block_and_spray", withSpray()}),
    [](const auto& info) { return info.param.name; });

TEST(ParticleSpacing, IgnoresDuplicatesAndFindsTheLatticeSpacing)
{
    std::vector<float> positions = lattice(15, 15, 15, 0.1);
    const std::vector<float> copy = positions;
    positions.insert(positions.end(), copy.begin(), copy.end());
    const auto estimate = estimateParticleSpacing(positions);
    ASSERT_TRUE(estimate);
    EXPECT_NEAR(estimate->medianNearestNeighbour, 0.1, 1e-6);
    EXPECT_EQ(estimate->particlesSampled, kyhost::spacingSampleSize(positions.size() / 3));
    EXPECT_EQ(estimate->particlesMeasured, estimate->particlesSampled);
}

// What the tools print beside the spacing tells a sampled answer from an
// exact one.
TEST(ParticleSpacing, SaysHowLargeItsSampleWas)
{
    kyhost::SpacingEstimate estimate;
    estimate.particles = 812;
    estimate.particlesSampled = 812;
    EXPECT_EQ(kyhost::describeSpacingSample(estimate), "exact, all 812 particles");
    estimate.particles = 1000000;
    estimate.particlesSampled = 1953;
    EXPECT_EQ(kyhost::describeSpacingSample(estimate), "from a sample of 1,953 of 1,000,000 particles");
    estimate.particles = 4000000000u;
    estimate.particlesSampled = 4096;
    EXPECT_EQ(kyhost::describeSpacingSample(estimate), "from a sample of 4,096 of 4,000,000,000 particles");
}

// The exact median nearest-neighbour distance of a large cloud: a sorted
// sweep along x, stopping once the x gap alone exceeds the best distance.
double sweptMedian(const std::vector<float>& p)
{
    const std::size_t n = p.size() / 3;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[3 * a] < p[3 * b]; });
    std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < n; ++i)
    {
        const std::size_t a = order[i];
        double& best = nearest[a];
        for (int direction : {-1, 1})
            for (std::ptrdiff_t j = std::ptrdiff_t(i) + direction; j >= 0 && j < std::ptrdiff_t(n); j += direction)
            {
                const std::size_t b = order[std::size_t(j)];
                const double dx = double(p[3 * a]) - p[3 * b];
                if (dx * dx >= best)
                    break;
                const double dy = double(p[3 * a + 1]) - p[3 * b + 1], dz = double(p[3 * a + 2]) - p[3 * b + 2];
                const double d = dx * dx + dy * dy + dz * dz;
                if (d > 0)
                    best = std::min(best, d);
            }
    }
    std::nth_element(nearest.begin(), nearest.begin() + (n - 1) / 2, nearest.end());
    return std::sqrt(nearest[(n - 1) / 2]);
}

std::vector<float> clusteredCloud(std::size_t count, unsigned seed)
{
    // Sixteen tight balls in a mostly empty box.
    std::mt19937 random(seed);
    std::vector<float> centres = randomCloud(16, 10, 10, 10, seed + 1);
    std::normal_distribution<float> spread(0.0f, 0.05f);
    std::vector<float> positions;
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::size_t c = random() % 16;
        for (int axis = 0; axis < 3; ++axis)
            positions.push_back(centres[3 * c + axis] + spread(random));
    }
    return positions;
}

// Above the sample size the estimate is a sample's median: within a few
// percent of the exact median whatever the cloud's layout, and the same for
// the same cloud.
class SampledSpacingIsStable : public ::testing::TestWithParam<Cloud>
{
};

TEST_P(SampledSpacingIsStable, NearTheExactMedian)
{
    const std::vector<float>& positions = GetParam().positions;
    ASSERT_GT(positions.size() / 3, kyhost::spacingSampleSize(positions.size() / 3));
    const auto estimate = estimateParticleSpacing(positions);
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->particlesSampled, kyhost::spacingSampleSize(positions.size() / 3));
    EXPECT_EQ(estimate->particles, positions.size() / 3);
    const double exact = sweptMedian(positions);
    EXPECT_NEAR(estimate->medianNearestNeighbour, exact, 0.03 * exact);
    EXPECT_EQ(estimateParticleSpacing(positions)->medianNearestNeighbour, estimate->medianNearestNeighbour);
}

INSTANTIATE_TEST_SUITE_P(LargeClouds, SampledSpacingIsStable,
                         ::testing::Values(Cloud{"uniform", randomCloud(60000, 1, 1, 1, 11)},
                                           Cloud{"clustered", clusteredCloud(60000, 12)},
                                           Cloud{"lattice", lattice(40, 40, 40, 0.03)},
                                           Cloud{"sheet", randomCloud(60000, 3, 2, 0.001, 13)},
                                           // Past the clouds that are indexed whole: the streaming search.
                                           Cloud{"clustered_streamed", clusteredCloud(300000, 15)}),
                         [](const auto& info) { return info.param.name; });

// The bounds a caller has already (boundsOf) spare the spacing its own pass
// over the particles and change nothing, also where boundsOf keeps the NaN
// of a first particle.
TEST(ParticleSpacing, TheCallersBoundsGiveTheSameEstimate)
{
    std::vector<float> nanFirst = lattice(12, 12, 12, 0.05);
    nanFirst.insert(nanFirst.begin(), {std::numeric_limits<float>::quiet_NaN(), 0.1f, 0.1f});
    for (const std::vector<float>& positions :
         {randomCloud(3000, 1, 1, 1, 31), clusteredCloud(20000, 32), nanFirst, lattice(30, 30, 30, 0.02)})
    {
        const kyhost::Bounds bounds = kyhost::boundsOf(positions);
        const auto own = estimateParticleSpacing(positions);
        const auto given = estimateParticleSpacing(positions, &bounds);
        ASSERT_TRUE(own && given);
        EXPECT_EQ(given->medianNearestNeighbour, own->medianNearestNeighbour);
        EXPECT_EQ(given->lowQuantileNearestNeighbour, own->lowQuantileNearestNeighbour);
        EXPECT_EQ(given->medianNeighbours, own->medianNeighbours);
        EXPECT_EQ(given->particlesMeasured, own->particlesMeasured);
    }
}

// A NaN coordinate is nobody's neighbour, in a small cloud and in a large
// one, and the others' spacing stands.
TEST(ParticleSpacing, NaNCoordinatesAreNoNeighbours)
{
    for (const int side : {10, 70})
    {
        std::vector<float> positions = lattice(side, side, side, 0.1);
        for (int copy = 0; copy < 3; ++copy)
            for (float v : {std::numeric_limits<float>::quiet_NaN(), 0.05f, 0.05f})
                positions.push_back(v);
        const auto estimate = estimateParticleSpacing(positions);
        ASSERT_TRUE(estimate);
        EXPECT_NEAR(estimate->medianNearestNeighbour, 0.1, 1e-6) << side;
        EXPECT_EQ(estimate->medianNeighbours, 18u) << side; // six faces and twelve edges away
    }
}

TEST(ParticleSpacing, NothingWithoutTwoDistinctPositions)
{
    EXPECT_FALSE(estimateParticleSpacing({}));
    EXPECT_FALSE(estimateParticleSpacing({1, 2, 3}));
    EXPECT_FALSE(estimateParticleSpacing({1, 2, 3, 1, 2, 3, 1, 2, 3}));
    EXPECT_TRUE(estimateParticleSpacing({1, 2, 3, 1, 2, 3.5f}));
    // Two particles farther apart than the box is along any axis.
    const auto diagonal = estimateParticleSpacing({0, 0, 0, 1, 1, 1});
    ASSERT_TRUE(diagonal);
    EXPECT_DOUBLE_EQ(diagonal->medianNearestNeighbour, std::sqrt(3.0));
}

TEST(SurfaceDefaults, MeasuredValuesAndOptionsThatWin)
{
    const std::vector<float> positions = lattice(20, 20, 20, 0.05);
    const kyhost::Matrix camera =
        kyhost::viewProjection(kyhost::frameBounds(kyhost::boundsOf(positions), 16.0 / 9.0), 16.0 / 9.0);

    const kyhost::SurfaceChoice measured =
        kyhost::chooseSurfaceParameters(positions, camera, 1280, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(measured.radiusSource, "measured");
    // A cubic lattice is packed: 18 neighbours within 1.5 spacings.
    EXPECT_EQ(measured.medianNeighbours, 18u);
    EXPECT_NEAR(measured.particleRadius, kyhost::packedRadiusPerSpacing * 0.05, 1e-6);
    ASSERT_TRUE(measured.screenRadius);
    EXPECT_NEAR(measured.cellSize,
                std::clamp(*measured.screenRadius / kyhost::cellsPerScreenRadius, kyhost::smallestCell,
                           kyhost::largestCell),
                0.006);
    EXPECT_EQ(measured.depthBlurPasses, kyhost::defaultDepthBlurPasses);
    EXPECT_EQ(measured.depthBias, kyhost::defaultDepthBias);
    // What --verbose prints reproduces the run.
    const std::string description = kyhost::describeChoice(measured);
    for (const char* option : {"--particle-radius", "--cell-size", "--depth-blur-passes", "--depth-bias"})
        EXPECT_NE(description.find(option), std::string::npos) << option << " missing from " << description;

    // A stated radius wins over the spacing, smaller or larger.
    for (const float statedRadius : {0.01f, 0.3f})
    {
        const kyhost::SurfaceChoice stated =
            kyhost::chooseSurfaceParameters(positions, camera, 1280, std::nullopt, std::nullopt, statedRadius);
        EXPECT_EQ(stated.radiusSource, "file");
        EXPECT_FLOAT_EQ(stated.particleRadius, float(kyhost::radiusPerStatedRadius * statedRadius));
    }

    const kyhost::SurfaceChoice given =
        kyhost::chooseSurfaceParameters(positions, camera, 1280, 0.2f, 7.5f, 0.3f, 3u, 0.4);
    EXPECT_EQ(given.particleRadius, 0.2f);
    EXPECT_EQ(given.cellSize, 7.5f);
    EXPECT_EQ(given.depthBlurPasses, 3u);
    EXPECT_EQ(given.depthBias, 0.4);

    // One particle has no spacing: the file's radius, else the fallback.
    const std::vector<float> single{0, 0, 0};
    EXPECT_FLOAT_EQ(
        kyhost::chooseSurfaceParameters(single, camera, 1280, std::nullopt, std::nullopt, 0.3f).particleRadius,
        float(kyhost::radiusPerStatedRadius * 0.3f));
    EXPECT_EQ(
        kyhost::chooseSurfaceParameters(single, camera, 1280, std::nullopt, std::nullopt, std::nullopt).particleRadius,
        kyhost::fallbackRadius);
}
} // namespace

namespace
{
// Dense packs get the radius from their spacing whatever their scale, a
// little less than it where the particles are packed as on a lattice; a
// spray of droplets scattered far apart gets the typical sphere radius and
// no mesh smoothing.
struct RadiusCase
{
    std::string name;
    std::vector<float> positions;
    std::string source;
    double radiusPerSpacing = 0; // for a radius that follows the spacing
};

std::ostream& operator<<(std::ostream& out, const RadiusCase& c)
{
    return out << c.name;
}

class RadiusFromTheData : public ::testing::TestWithParam<RadiusCase>
{
};

TEST_P(RadiusFromTheData, DensePacksAndSprays)
{
    const std::vector<float>& positions = GetParam().positions;
    const kyhost::Matrix camera =
        kyhost::viewProjection(kyhost::frameBounds(kyhost::boundsOf(positions), 16.0 / 9.0), 16.0 / 9.0);
    const kyhost::SurfaceChoice choice =
        kyhost::chooseSurfaceParameters(positions, camera, 1280, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(choice.spacing);
    EXPECT_EQ(choice.radiusSource, GetParam().source);
    // A spray's droplets are too small for the mesh smoothing, which would
    // shrink them, and its nearly empty grid gets larger cells; an explicit
    // value wins either way.
    const unsigned smoothing = kyhost::meshSmoothingPasses(choice, std::nullopt);
    if (GetParam().source == "spray")
    {
        EXPECT_FLOAT_EQ(choice.particleRadius, float(kyhost::radiusPerStatedRadius * kyhost::fallbackRadius));
        EXPECT_EQ(smoothing, 0u);
        EXPECT_EQ(choice.cellsPerRadius, kyhost::sprayCellsPerScreenRadius);
    }
    else
    {
        EXPECT_FLOAT_EQ(choice.particleRadius, float(GetParam().radiusPerSpacing * *choice.spacing));
        EXPECT_EQ(smoothing, kyhost::defaultSmoothingPasses);
        EXPECT_EQ(choice.cellsPerRadius, kyhost::cellsPerScreenRadius);
    }
    EXPECT_EQ(kyhost::meshSmoothingPasses(choice, 3u), 3u);
}

// Droplets along a few strands a unit apart, a third of a unit between
// neighbours on a strand: two neighbours each.
std::vector<float> spray()
{
    std::mt19937 random(21);
    std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
    std::vector<float> positions;
    for (int drop = 0; drop < 200; ++drop)
        for (float v : {0.3f * float(drop % 40) + jitter(random), 1.0f * float(drop / 40) + jitter(random),
                        jitter(random)})
            positions.push_back(v);
    return positions;
}

INSTANTIATE_TEST_SUITE_P(Clouds, RadiusFromTheData,
                         ::testing::Values(RadiusCase{"packed_lattice", lattice(15, 15, 15, 0.04), "measured",
                                                      kyhost::packedRadiusPerSpacing},
                                           RadiusCase{"packed_lattice_in_centimetres", lattice(15, 15, 15, 4.0),
                                                      "measured", kyhost::packedRadiusPerSpacing},
                                           RadiusCase{"random_fluid", randomCloud(4000, 1, 1, 1, 22), "measured",
                                                      kyhost::radiusPerSpacing},
                                           RadiusCase{"spray", spray(), "spray"}),
                         [](const auto& info) { return info.param.name; });
} // namespace
