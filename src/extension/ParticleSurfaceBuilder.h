#pragma once

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <cstdint>
#include <limits>

namespace ky
{
// The cell statuses of the multi-level extraction, one byte per level cell.
enum CellStatus : std::uint8_t
{
    CELL_EMPTY = 0,      // no corner inside / all four children empty
    CELL_FULL = 1,       // drawn at this level
    CELL_MIXED = 2,      // crossed by the boundary / covered by its children
    CELL_MERGED = 3,     // covered by a full cell of the next level
    CELL_DEPTH_JUMP = 4, // all corners inside, but the depth jumps along a side
};

constexpr std::uint32_t maxLevelCount = 10;

struct ProjectedBatch;
struct SplatRange;
} // namespace ky

// The particle-surface extension: owns the parameters, the camera and grid,
// the three outputs and every scratch buffer of the pipeline. Buffers keep
// their storage from build to build, so a steady scene allocates nothing.
//
// Spaces: world space (the host's particles); clip space through
// viewProjection; viewport space, x in [0, viewportWidth], y in
// [0, viewportHeight], with clip-space z (not divided by w) as the depth.
// Grid node (i, j) sits at viewport point (i * cellSize, j * cellSize) and is
// stored at j * gridWidth + i.
class ParticleSurfaceBuilder final : public KyExtensionParticleSurface
{
public:
    ParticleSurfaceBuilder();
    ~ParticleSurfaceBuilder() = default;

    void setViewProjection(const float* matrix, float width, float height) override;
    void setCellSize(float size) override;
    void setParticleRadius(float radius) override;
    void setDepthBlurPasses(std::uint32_t passes) override;
    void setSmoothingPasses(std::uint32_t passes) override;
    void setLevelCount(std::uint32_t levels) override;
    void setWindingOrder(bool counterClockwise) override;
    void buildMesh(std::uint32_t particleCount, const float* positions, std::uint32_t strideBytes,
                   std::uint32_t reserved0, std::uint32_t reserved1, std::uint32_t reserved2,
                   std::uint32_t reserved3) override;
    const DynamicArray<Float3>& getVertices() const override { return vertices; }
    const DynamicArray<Float3>& getNormals() const override { return normals; }
    const DynamicArray<std::uint32_t>& getIndices() const override { return indices; }

    // Pipeline stages, in build order. Each that can grow a buffer returns
    // false when the heap refuses; the build then ends with empty outputs.
    // splatParticles clears the grids, projects every particle and splats
    // each one in view with splatParticle.
    void splatParticles(std::uint32_t particleCount, const float* positions, std::uint32_t strideBytes);
    void splatParticle(float centerX, float centerY, float depth, float radius, float depthOffset);
    // splatParticle on the kept ones of the first `count` particles of a
    // batch, in their order, widening `reached` by their node ranges instead
    // of the covered region.
    void splatBatch(const ky::ProjectedBatch& particles, std::int32_t count, float depthOffset,
                    ky::SplatRange& reached);
    bool smoothDepthGrid(std::int32_t halfWidth, float depthJump);
    bool extractSurface();
    bool extractSurfaceMultiLevel(float depthJump);
    bool smoothMesh();
    void unproject(const Float3& source, Float3& destination) const;
    // unproject on every vertex, in place.
    void unprojectVertices();
    bool computeNormals();

    // Appends a viewport-space vertex; its index, or -1 when the heap refuses.
    std::int32_t addVertex(const Float3& point);

    // Outputs (world space once buildMesh returns).
    DynamicArray<Float3> vertices;
    DynamicArray<Float3> normals;
    DynamicArray<std::uint32_t> indices;
    // Per-node splat weight and nearest depth (clip-space z); gridNodeCount each.
    DynamicArray<float> weightGrid;
    DynamicArray<float> depthGrid;
    // Where the grids may differ from their cleared values (weight +0, depth
    // ky::emptyDepth): only in rows coveredRowBegin .. coveredRowEnd - 1, and
    // in such a row j only in columns coveredColumnBegin[j] ..
    // coveredColumnEnd[j] - 1 (a row whose begin is not below its end is
    // wholly clear; a build leaves such a row as gridWidth, 0). Resizing or
    // reshaping the grids marks everything covered; buildMesh's clear clears
    // the region and empties it; after splatParticles each covered row runs
    // exactly from its first to its last node that is not clear, and the
    // rows from the first to the last row holding such a node. splatParticle
    // alone widens the region by its disc's node range. No stage after the
    // splat writes a weight or changes an empty depth, so the region holds to
    // the end of a build, and the clear and the stages can skip what no
    // particle reached. gridHeight entries each.
    DynamicArray<std::int32_t> coveredColumnBegin;
    DynamicArray<std::int32_t> coveredColumnEnd;
    std::int32_t coveredRowBegin = 0;
    std::int32_t coveredRowEnd = 0;
    // Extraction's vertex caches along the current grid row (gridWidth each).
    DynamicArray<std::int32_t> edgeVertexRow;
    DynamicArray<std::int32_t> nodeVertexRow;
    // Multi-level extraction: one status byte per cell of each level, and the
    // vertex at each grid node shared by all levels.
    DynamicArray<std::uint8_t> cellStatus[ky::maxLevelCount];
    DynamicArray<std::int32_t> nodeVertexIndex;
    // Depth smoothing's result line (a row or a column); only grows.
    DynamicArray<float> lineBuffer;
    // Depth smoothing's vertical step: the filtered rows that still wait for
    // their write-back (at most 11 rows of gridWidth), or on processors with
    // AVX-512 the ring of rows filtered along themselves (21 rows of whole
    // sixteen-node steps); only grows.
    DynamicArray<float> heldRowBuffer;
    // Mesh smoothing's neighbour-term count per vertex.
    DynamicArray<std::int32_t> neighbourCounts;
    // The normals' per-vertex sums, four floats a vertex (x, y, z and an
    // unused lane) from the first 16-byte boundary on, so each corner's sum
    // is one aligned vector; only grows.
    DynamicArray<float> normalSums;
    // The normals' copy of the vertex positions on AVX-512 processors, laid
    // out as the sums are (four floats a vertex, aligned), so a corner's
    // position is one aligned load; only grows.
    DynamicArray<float> normalPositions;

    float viewProjection[16];
    float inverseViewProjection[16];
    float cellSize = 5.0f;           // viewport units between neighbouring nodes
    float inverseCellSize = 1.0f / 5.0f;
    float viewportWidth = 0.0f;      // viewport units
    float viewportHeight = 0.0f;
    std::int32_t gridWidth = 0;      // nodes per row
    std::int32_t gridHeight = 0;     // node rows
    std::int32_t gridNodeCount = 0;
    float particleRadius = 0.05f;    // world units
    std::uint32_t depthBlurPasses = 2;
    std::uint32_t smoothingPasses = 2;
    std::uint32_t levelCount = 1;    // 0 and 1: single level; at most 10
    bool windingOrder = true;
    // Whether splatting may use the AVX2 kernel; asked once, at construction.
    bool avx2Available = false;
    // Whether unprojection may carry eight vertices at a time with AVX-512,
    // and the normals sixteen triangles; asked once, at construction.
    bool avx512Available = false;

private:
    void resizeGrids();
    // Marks every node covered: the grids' contents are unknown.
    void coverWholeGrid();
    // Sets every covered node to its cleared values and empties the region.
    void clearCoveredNodes();
    // splatParticle without touching the covered region; false when the
    // particle leaves nothing, else `range` holds the nodes it may have reached.
    bool splatReaching(float centerX, float centerY, float depth, float radius, float depthOffset,
                       ky::SplatRange& range);
    // Widens the covered region by a non-empty node range inside the grid.
    void coverNodes(const ky::SplatRange& range);
    // Makes the covered region the exact outline of the nodes that are not
    // clear, given that only nodes in `reached` can be (the region is empty).
    void outlineReachedNodes(const ky::SplatRange& reached);
    // Runs the cell procedure of the single-level scan on cell (i, j) with the
    // eight vertex slots already filled; shared by both extractions.
    // weights: the four corner weights. When recordNodes is set, every corner
    // vertex created is also entered in nodeVertexIndex.
    bool triangulateCell(std::int32_t i, std::int32_t j, std::int32_t cellCase, const float weights[4],
                         std::int32_t slots[8], bool recordNodes);
    // The single-level scan of cell row j through the cell procedure, cell
    // by cell, growing the outputs as needed.
    bool extractRowCarefully(std::int32_t j);
    // The multi-level boundary pass over cell row j: statuses of level 0,
    // the boundary cells triangulated. The careful version grows the outputs
    // as it goes; the other needs room for the row's worst case and j > 0.
    bool classifyRowCarefully(std::int32_t j, float depthJump);
    void classifyRow(std::int32_t j, float depthJump);
    // The multi-level drawing pass over the full cells of grid cell row j,
    // when the outputs have room for four vertices and six indices a cell.
    void drawFullCellsOfRow(std::int32_t j);
    // Bit k set when cell base + k of cell row j, one of those set in
    // `cells`, has a depth jump larger than depthJump along a side.
    std::uint64_t depthJumpCells(std::int32_t j, std::int32_t base, std::uint64_t cells, float depthJump) const;
    // CELL_FULL or CELL_DEPTH_JUMP for the full cell whose corner 0 is node.
    std::uint8_t fullCellStatus(std::int32_t node, float depthJump) const;
    // Appends the triangles of one table row (slot ids ended by a negative
    // value) as vertex indices.
    bool appendTriangles(const std::int32_t* row, const std::int32_t slots[8]);
};

namespace ky
{
// Whether the processor and the system run AVX-512 (foundation) code.
bool processorHasAvx512();

// Inverse of a 4x4 matrix by adjugate and determinant; a zero determinant
// leaves the unscaled adjugate. source and destination must not overlap.
void invertMatrix(const float source[16], float destination[16]);

// The point on segment pa-pb where the linearly interpolated weight equals iso.
Float3 interpolateEdge(const Float3& pa, const Float3& pb, float va, float vb, float iso);

// The depth of a node no particle reached. Clip-space z grows with distance
// for ordinary cameras, so no finite value is safely "far enough".
constexpr float emptyDepth = std::numeric_limits<float>::infinity();
} // namespace ky
