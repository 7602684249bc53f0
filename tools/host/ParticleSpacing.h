#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace kyhost
{

struct SpacingEstimate
{
    double medianNearestNeighbour = 0; // world units
    std::size_t particlesMeasured = 0; // particles that found a neighbour
};

// The typical distance between neighbouring particles of a cloud: the median,
// over all particles, of the distance to the nearest other particle. Exact
// duplicates don't count as neighbours. Nothing when fewer than two distinct
// positions exist. positions holds x, y, z per particle.
std::optional<SpacingEstimate> estimateParticleSpacing(const std::vector<float>& positions);

} // namespace kyhost
