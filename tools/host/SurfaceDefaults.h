#pragma once

#include "host/Camera.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kyhost
{

// The least cosine between a vertex's normal and its line of sight that the
// depth bias counts with (moveSurfaceTowardViewer): the step along the line
// of sight is at most 2.5 times the bias.
inline constexpr double defaultDepthBiasLeastCosine = 0.4;

// The library's particle radius and cell size for a frame and a camera,
// derived from the data where the user gave no value.
struct SurfaceChoice
{
    float particleRadius = 0;           // world units
    float cellSize = 0;                 // viewport units
    double cellsPerRadius = 0;          // grid cells per screen radius the measured cell size follows
    std::optional<double> spacing;      // measured particle spacing, world units
    std::size_t medianNeighbours = 0;   // the spacing's neighbour count (SpacingEstimate)
    double spacingMilliseconds = 0;     // the time the spacing measurement took
    std::string spacingSample;          // how the spacing was measured (describeSpacingSample)
    std::optional<double> screenRadius; // median particle radius on screen, viewport units
    unsigned depthBlurPasses = 0;       // the library's depth smoothing passes
    double depthBias = 0;               // particle radii the mesh moves towards the viewer along its normals (< 0: away)
    double depthBiasLeastCosine = defaultDepthBiasLeastCosine; // 1: along the lines of sight alone
    // How each value was found, for --verbose: "measured", "option", ...
    std::string radiusSource, cellSource;
};

// Library radius per measured spacing and grid cells per screen radius; both
// chosen by the quality benchmark (bench/quality) on real frames.
inline constexpr double radiusPerSpacing = 1.0;
inline constexpr double cellsPerScreenRadius = 2.0;
// A packed cloud: `packedNeighbours` or more particles within 1.5 spacings
// (a cubic lattice has 18, solids seeded on a lattice 10 to 14; a settled
// fluid's irregular packing 4 to 9). Its particles nearly touch, so the
// spheres they stand for are about half the spacing across, and every grid
// node gathers weight from several of them: a footprint smaller than the
// spacing still closes the surface, and its lower caps follow the spheres'
// bumps instead of lying on their tips (the mesh of such a frame lay up to
// 0.74 sphere radii in front of the spheres with the fluid's factor).
inline constexpr std::size_t packedNeighbours = 10;
inline constexpr double packedRadiusPerSpacing = 0.85;
// A radius stated by the file (or the demo's scene) is the radius of the
// spheres the particles stand for, and wins over any estimate. A lone
// particle's footprint covers the disc where its weight exceeds one half,
// 1/sqrt(2) of the library's radius, so the library gets sqrt(2) times the
// stated radius for the spheres to be covered.
inline constexpr double radiusPerStatedRadius = 1.4142135623730951;
// The tool's depth defaults, chosen by the quality benchmark: no depth
// smoothing (the mesh smoothing still runs), and the mesh moved 0.15 particle
// radii away from the viewer along its normals (moveSurfaceTowardViewer;
// along the lines of sight that is 0.15 radii where the surface faces the
// camera and up to 0.375 where it is turned away by 66 degrees or more),
// where the spheres' surface lies on average.
inline constexpr unsigned defaultDepthBlurPasses = 0;
inline constexpr double defaultDepthBias = -0.15;
// The library's own defaults for the values the tool leaves to it.
inline constexpr unsigned defaultSmoothingPasses = 2;
inline constexpr unsigned defaultLevelCount = 1;
// Cell sizes are kept within these bounds, viewport units.
inline constexpr double smallestCell = 1.0, largestCell = 8.0;
// The typical radius of a simulation's particles: the radius used when the
// spacing can't be measured and neither the user nor the file gives one, and
// the spheres' radius of a scattered spray (below).
inline constexpr float fallbackRadius = 0.025f;
// A spray: particles scattered far apart (the median spacing more than
// `sprayRadii` typical radii) with few neighbours (fewer than
// `sprayNeighbours` within 1.5 spacings; a packed fluid has four or more).
// Its particles are droplets, not a sampled volume: the spacing says nothing
// of their size, so they are drawn as spheres of the typical radius.
inline constexpr double sprayRadii = 3.0;
inline constexpr std::size_t sprayNeighbours = 4;
// A spray's grid is almost all empty: its time goes into the grid's nodes,
// not its few particles, so its cells are a little larger (each droplet
// still spans three cells across); that keeps it as fast, against the
// world-space peer, as the dense frames.
inline constexpr double sprayCellsPerScreenRadius = 1.5;
// A droplet of a spray spans a few grid cells; the mesh smoothing, which
// straightens the staircase outline of a large surface, draws such a small
// closed outline towards its centre (the spray's mesh covered a third of its
// spheres with it), so a spray's mesh is not smoothed.
inline constexpr unsigned spraySmoothingPasses = 0;

// The mesh smoothing passes for a choice: an explicit value wins, a spray
// gets spraySmoothingPasses, anything else the library's default.
unsigned meshSmoothingPasses(const SurfaceChoice& choice, std::optional<unsigned> explicitPasses);

// The cell size (viewport units) that puts `cellsPerRadius` cells across a
// screen radius (viewport units), kept within the bounds and rounded to two
// decimals, so the printed value reproduces the run exactly.
float cellSizeForScreenRadius(double screenRadius, double cellsPerRadius);

// positions: x, y, z per particle. Explicit values win; a radius stated by
// the file counts as the spheres' radius (radiusPerStatedRadius).
// positionsBounds: the positions' own bounds (boundsOf) when the caller has
// them, for the spacing.
SurfaceChoice chooseSurfaceParameters(const std::vector<float>& positions, const Matrix& viewProjection,
                                      double viewportWidth, std::optional<float> explicitRadius,
                                      std::optional<float> explicitCellSize, std::optional<float> fileRadius,
                                      std::optional<unsigned> explicitDepthBlurPasses = std::nullopt,
                                      std::optional<double> explicitDepthBias = std::nullopt,
                                      const Bounds* positionsBounds = nullptr);

// The median radius on screen, in viewport units, of particles of the given
// world radius, over the particles in front of the camera and inside the
// library's culling bounds; nothing when there is none. Measured as the
// library measures it (the x scale of the matrix over clip w).
std::optional<double> medianScreenRadius(const std::vector<float>& positions, const Matrix& viewProjection,
                                         double viewportWidth, double worldRadius);

// One line on how the values were chosen, with the options that repeat it.
std::string describeChoice(const SurfaceChoice& choice);

} // namespace kyhost
