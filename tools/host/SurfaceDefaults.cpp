// The tool's choice of the library's two scale parameters. A radius the file
// states wins: it is the spheres' radius the particles were simulated with.
// Otherwise the particle radius follows the particles' own spacing, measured
// from the frame, so that neighbouring footprints overlap enough to close the
// surface between them (a little less than the spacing where the particles
// are packed closely enough for more of them to reach every node); a spray
// of scattered droplets, whose spacing says nothing of their size, gets the
// typical radius instead;
// the cell size follows the radius a particle has on the screen, so that
// every particle's footprint spans several grid nodes and the nodes behind
// the front layer are reached by the front particles. The depth smoothing and
// the shift of the finished mesh along the lines of sight bring the mesh's
// depth to that of the spheres. The factors come from the quality benchmark,
// which compares the meshes with a world-space surface of the same particles.

#include "host/SurfaceDefaults.h"

#include "host/ParticleSpacing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kyhost
{

std::optional<double> medianScreenRadius(const std::vector<float>& positions, const Matrix& m, double viewportWidth,
                                         double worldRadius)
{
    const double xScale = std::sqrt(double(m[0]) * m[0] + double(m[4]) * m[4] + double(m[8]) * m[8]);
    std::vector<double> radii;
    radii.reserve(positions.size() / 3);
    for (std::size_t i = 0; i + 2 < positions.size(); i += 3)
    {
        const double x = positions[i], y = positions[i + 1], z = positions[i + 2];
        const double cx = x * m[0] + y * m[4] + z * m[8] + m[12];
        const double cy = x * m[1] + y * m[5] + z * m[9] + m[13];
        const double cw = x * m[3] + y * m[7] + z * m[11] + m[15];
        if (!(cw > 0) || std::abs(cx / cw) > 1.1 || std::abs(cy / cw) > 1.1)
            continue;
        radii.push_back(0.5 * viewportWidth * worldRadius * xScale / cw);
    }
    if (radii.empty())
        return std::nullopt;
    const auto middle = radii.begin() + (radii.size() - 1) / 2;
    std::nth_element(radii.begin(), middle, radii.end());
    return *middle;
}

SurfaceChoice chooseSurfaceParameters(const std::vector<float>& positions, const Matrix& viewProjection,
                                      double viewportWidth, std::optional<float> explicitRadius,
                                      std::optional<float> explicitCellSize, std::optional<float> fileRadius,
                                      std::optional<unsigned> explicitDepthBlurPasses,
                                      std::optional<double> explicitDepthBias, const Bounds* positionsBounds)
{
    SurfaceChoice choice;
    // The spacing only chooses the radius; measuring it costs more than a
    // mesh, so a host that gives the radius (the web viewer, every frame)
    // doesn't pay for it.
    if (!explicitRadius)
        if (const std::optional<SpacingEstimate> spacing = estimateParticleSpacing(positions, positionsBounds))
        {
            choice.spacing = spacing->medianNearestNeighbour;
            choice.spacingMilliseconds = spacing->milliseconds;
            choice.spacingSample = describeSpacingSample(*spacing);
            choice.medianNeighbours = spacing->medianNeighbours;
        }

    if (explicitRadius)
    {
        choice.particleRadius = *explicitRadius;
        choice.radiusSource = "option";
    }
    else if (fileRadius)
    {
        choice.particleRadius = static_cast<float>(radiusPerStatedRadius * *fileRadius);
        choice.radiusSource = "file";
    }
    else if (choice.spacing && *choice.spacing > sprayRadii * fallbackRadius &&
             choice.medianNeighbours < sprayNeighbours)
    {
        choice.particleRadius = static_cast<float>(radiusPerStatedRadius * fallbackRadius);
        choice.radiusSource = "spray";
    }
    else if (choice.spacing)
    {
        const double factor = choice.medianNeighbours >= packedNeighbours ? packedRadiusPerSpacing : radiusPerSpacing;
        choice.particleRadius = static_cast<float>(factor * *choice.spacing);
        choice.radiusSource = "measured";
    }
    else
    {
        choice.particleRadius = fallbackRadius;
        choice.radiusSource = "fallback";
    }

    choice.screenRadius = medianScreenRadius(positions, viewProjection, viewportWidth, choice.particleRadius);
    if (explicitCellSize)
    {
        choice.cellSize = *explicitCellSize;
        choice.cellSource = "option";
    }
    else if (choice.screenRadius)
    {
        choice.cellsPerRadius = choice.radiusSource == "spray" ? sprayCellsPerScreenRadius : cellsPerScreenRadius;
        choice.cellSize = cellSizeForScreenRadius(*choice.screenRadius, choice.cellsPerRadius);
        choice.cellSource = "measured";
    }
    else
    {
        choice.cellSize = 5.0f;
        choice.cellSource = "fallback";
    }
    choice.depthBlurPasses = explicitDepthBlurPasses.value_or(defaultDepthBlurPasses);
    choice.depthBias = explicitDepthBias.value_or(defaultDepthBias);
    return choice;
}

float cellSizeForScreenRadius(double screenRadius, double cellsPerRadius)
{
    const double cell = std::clamp(screenRadius / cellsPerRadius, smallestCell, largestCell);
    return static_cast<float>(std::round(cell * 100.0) / 100.0);
}

unsigned meshSmoothingPasses(const SurfaceChoice& choice, std::optional<unsigned> explicitPasses)
{
    if (explicitPasses)
        return *explicitPasses;
    return choice.radiusSource == "spray" ? spraySmoothingPasses : defaultSmoothingPasses;
}

std::string describeChoice(const SurfaceChoice& choice)
{
    char text[768];
    std::string radius, cell;
    if (choice.radiusSource == "measured")
    {
        // From the radius itself: a host that chose the radius once and passes
        // it on copies the spacing, not the neighbour count.
        const double factor = choice.particleRadius / *choice.spacing;
        const char* packing = std::abs(factor - packedRadiusPerSpacing) < 1e-3 ? "packed: at least"
                                                                              : "a fluid's packing: fewer than";
        std::snprintf(text, sizeof text,
                      "%.3g x particle spacing %.6g (median nearest-neighbour distance %s, measured in %.2f ms; "
                      "%s %zu neighbours within 1.5 spacings)",
                      factor, *choice.spacing, choice.spacingSample.c_str(), choice.spacingMilliseconds, packing,
                      packedNeighbours);
        radius = text;
    }
    else if (choice.radiusSource == "option")
        radius = "--particle-radius";
    else if (choice.radiusSource == "spray")
    {
        std::snprintf(text, sizeof text,
                      "a spray: spacing %.6g (%s) with %zu neighbours within 1.5 spacings, drawn as spheres of "
                      "the typical radius %g x %.3g, mesh smoothing passes %u",
                      *choice.spacing, choice.spacingSample.c_str(), choice.medianNeighbours, fallbackRadius, radiusPerStatedRadius,
                      spraySmoothingPasses);
        radius = text;
    }
    else if (choice.radiusSource == "file")
    {
        std::snprintf(text, sizeof text, "%.3g x the stated radius %.6g", radiusPerStatedRadius,
                      choice.particleRadius / radiusPerStatedRadius);
        radius = text;
    }
    else
        radius = "fallback: spacing not measurable";
    if (choice.cellSource == "measured")
    {
        std::snprintf(text, sizeof text, "median screen radius %.3g / %.3g, within %g to %g", *choice.screenRadius,
                      choice.cellsPerRadius, smallestCell, largestCell);
        cell = text;
    }
    else if (choice.cellSource == "option")
        cell = "--cell-size";
    else
        cell = "fallback: no particle in view";
    std::snprintf(text, sizeof text,
                  "particle radius %.6g (%s), cell size %.6g (%s), depth blur passes %u, depth bias %g radii "
                  "(%.6g towards the viewer along the normals); same as --particle-radius %.9g --cell-size %.9g "
                  "--depth-blur-passes %u --depth-bias %g",
                  choice.particleRadius, radius.c_str(), choice.cellSize, cell.c_str(), choice.depthBlurPasses,
                  choice.depthBias, choice.depthBias * choice.particleRadius, choice.particleRadius, choice.cellSize,
                  choice.depthBlurPasses, choice.depthBias);
    return text;
}

} // namespace kyhost
