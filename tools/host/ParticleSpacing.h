#pragma once

#include "host/Camera.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kyhost
{

// Particles measured for the spacing of a cloud of `count` particles: all of
// them up to 1,024, a fixed sample of a 512th of them, from 1,024 to 4,096,
// above.
std::size_t spacingSampleSize(std::size_t count);

// The particles of that sample, in the file's order: one from each of
// spacingSampleSize(count) equal runs of it.
std::vector<std::size_t> spacingSample(std::size_t count);

struct SpacingEstimate
{
    double medianNearestNeighbour = 0;      // world units
    double lowQuantileNearestNeighbour = 0; // the tenth percentile, world units
    // The median, over the sample, of the particles within 1.5 median
    // spacings: six or more where particles pack as a fluid, about two in a
    // spray of scattered droplets.
    std::size_t medianNeighbours = 0;
    std::size_t particles = 0;              // in the cloud
    std::size_t particlesSampled = 0;       // particles whose nearest neighbour was searched
    std::size_t particlesMeasured = 0;      // of those, the ones whose nearest neighbour was found
    double milliseconds = 0;                // the time the measurement took
};

// The typical distance between neighbouring particles of a cloud: the median,
// over the particles (or a fixed sample of them, see spacingSampleSize), of
// the distance to the nearest other particle. Exact duplicates don't count as
// neighbours. Nothing when fewer than two distinct positions exist.
// positions holds x, y, z per particle. bounds: the positions' bounds as
// boundsOf gives them, when the caller has them already, which spares a
// pass over the particles (the same box is taken from the positions
// otherwise).
std::optional<SpacingEstimate> estimateParticleSpacing(const std::vector<float>& positions,
                                                       const Bounds* bounds = nullptr);

// How the spacing was measured, for a user to tell a sampled answer from an
// exact one: "from a sample of 4,096 of 1,000,000 particles" or "exact, all
// 812 particles".
std::string describeSpacingSample(const SpacingEstimate& estimate);

} // namespace kyhost
