#pragma once

// The inner loop of particle splatting, in the variants this build and the
// processor offer. Every variant gives the same bits; the build picks the
// widest that the grid and the processor allow, and the tests run each one.

#include <cstdint>

namespace ky
{
// What every node of one particle's disc needs. Viewport units; depths are
// clip-space z.
struct SplatDisc
{
    float cellSize, centerX, centerY, radiusSquared, inverseRadiusSquared, depth, depthOffset;
};

// The part of the grid a disc may reach: nodes iLow..iHigh of rows
// jLow..jHigh, all inside the grid (an empty range is allowed).
struct SplatRange
{
    std::int32_t iLow, iHigh, jLow, jHigh;
};

// Four projected particles side by side: viewport centres, clip-space depths
// and viewport radii. Bit k of `kept` is set when particle k is splatted.
struct ProjectedFour
{
    alignas(16) float centerX[4];
    alignas(16) float centerY[4];
    alignas(16) float depth[4];
    alignas(16) float radius[4];
    int kept;
};

// The nodes a run of splats may have reached: the least iLow and jLow and the
// greatest iHigh and jHigh of their ranges, kept per lane of a four-particle
// setup and combined at the end (a lane that reached nothing keeps low bounds
// above its high ones).
struct ReachedNodes
{
    alignas(16) std::int32_t iLow[4];
    alignas(16) std::int32_t iHigh[4];
    alignas(16) std::int32_t jLow[4];
    alignas(16) std::int32_t jHigh[4];
};

// Nothing reached yet.
ReachedNodes nothingReached();

// `reached` widened by a non-empty range, in lane 0.
void widenReached(ReachedNodes& reached, const SplatRange& range);

// The lanes combined: the bounds of every range seen, or an empty range
// (low above high) when there was none.
SplatRange combineReached(const ReachedNodes& reached);

enum class SplatKernel
{
    scalar, // one node at a time
    sse2,   // four columns at a time; rows of at least 4 nodes
    avx2,   // eight columns at a time; rows of at least 8 nodes, processors with AVX2
};

// Whether this build can run AVX2 code and the processor has it. Asks the
// processor on every call: callers keep the answer where it belongs to them.
bool processorHasAvx2();

// Whether this build and this processor can run the kernel on rows of
// gridWidth nodes.
bool splatKernelAvailable(SplatKernel kernel, std::int32_t gridWidth);

// The widest available kernel.
SplatKernel fastestSplatKernel(std::int32_t gridWidth);

// Adds the disc to the grids (gridWidth nodes a row) with the given kernel,
// which must be available.
void splatDisc(SplatKernel kernel, const SplatDisc& disc, const SplatRange& range, float* weightGrid,
               float* depthGrid, std::int32_t gridWidth);
} // namespace ky
