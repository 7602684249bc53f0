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

// Projected particles side by side, in input order: viewport centres,
// clip-space depths and viewport radii. Bit k of `kept` is set when particle
// k is splatted.
constexpr std::int32_t projectedBatchSize = 64;
struct ProjectedBatch
{
    alignas(32) float centerX[projectedBatchSize];
    alignas(32) float centerY[projectedBatchSize];
    alignas(32) float depth[projectedBatchSize];
    alignas(32) float radius[projectedBatchSize];
    std::uint64_t kept;
};

// The nodes a run of splats may have reached, as one range: the least iLow
// and jLow and the greatest iHigh and jHigh of their ranges. Starts empty
// (low bounds above high ones).
SplatRange nothingReached();

// `reached` widened by a non-empty range.
void widenReached(SplatRange& reached, const SplatRange& range);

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
