/*
 * Tests the builder's surface extraction, which turns a grid of weights and depths into a triangle
 * mesh. A node is inside when its weight is above 0.5. Vertices sit on inside corners and at
 * half-weight points of crossed edges, and each cell completes its empty depths. Small hand-built
 * grids pin exact vertices, indices and both windings, and interpolateEdge is checked on its own.
 * plainExtraction restates the cell procedure one cell at a time, and random grids and partly
 * covered grids must match it bit for bit on the scalar path and, where the processor allows, the
 * AVX-512 path.
 */
#include "support/GridFixture.h"
#include "surface/SplatKernels.h"
#include "surface/TriangleTables.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace
{
using ky::emptyDepth;

class SurfaceExtraction : public ky::test::GridFixture
{
};

// Exact equality is intended: every expected coordinate is exactly representable, so any rounding
// difference fails.
void expectVertex(const Float3& v, float x, float y, float z)
{
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.z, z);
}

TEST_F(SurfaceExtraction, SingleInsideNodeGivesADiamondInBothWindings)
{
    makeGrid(5, 5);
    // Worked trace: cell (1,1) is the first cell to reach node (2,2), as its corner 2. It creates
    // v0 at the node, then v1 at (2,1.5) on edge 1 and v2 at (1.5,2) on edge 2. Cell (2,1)
    // inherits v0 and v1 and adds v3 at (2.5,2). Cell (1,2) adds v4 at (2,2.5). Each empty corner
    // is completed to the one depth, 0.25.
    setNode(2, 2, 1.0f, 0.25f);
    ASSERT_TRUE(builder.extractSurface());
    const std::vector<Float3> v = vertexList();
    ASSERT_EQ(v.size(), 5u);
    expectVertex(v[0], 2.0f, 2.0f, 0.25f);
    expectVertex(v[1], 2.0f, 1.5f, 0.25f);
    expectVertex(v[2], 1.5f, 2.0f, 0.25f);
    expectVertex(v[3], 2.5f, 2.0f, 0.25f);
    expectVertex(v[4], 2.0f, 2.5f, 0.25f);
    EXPECT_EQ(indexList(), (std::vector<std::uint32_t>{0, 2, 1, 0, 1, 3, 2, 0, 4, 0, 3, 4}));

    // The other winding lists each triangle in reverse order, over the same vertices.
    builder.setWindingOrder(false);
    ASSERT_TRUE(builder.extractSurface());
    EXPECT_EQ(vertexList().size(), 5u);
    EXPECT_EQ(indexList(), (std::vector<std::uint32_t>{1, 2, 0, 3, 1, 0, 4, 0, 2, 4, 3, 0}));
}

TEST_F(SurfaceExtraction, EmptyCornersTakeTheFarthestDepthWithoutAFloor)
{
    // Depths below -1 complete to the farthest present depth, not to -1.
    makeGrid(5, 5);
    // Here -3 is the only usable depth in every cell, so the fill takes it rather than falling
    // back to -1.
    setNode(2, 2, 1.0f, -3.0f);
    ASSERT_TRUE(builder.extractSurface());
    for (const Float3& v : vertexList())
        EXPECT_EQ(v.z, -3.0f);
}

TEST_F(SurfaceExtraction, InsideCornerWithoutDepthIsCompletedLikeAnEmptyOne)
{
    makeGrid(3, 3);
    // Node (1,0) is outside, yet its depth still counts when cell (0,0) picks its fill depth.
    setNode(1, 1, 1.0f, emptyDepth); // inside, yet no particle left a depth
    setNode(1, 0, 0.0f, 0.75f);
    ASSERT_TRUE(builder.extractSurface());
    // Cell (0, 0) creates the vertex of node (1, 1), completed to 0.75.
    EXPECT_EQ(builder.vertices[0].z, 0.75f);

    // A cell with no depth at all falls back to -1.
    makeGrid(3, 3);
    // makeGrid starts over, so no node in cell (0,0) has a depth left.
    setNode(1, 1, 1.0f, emptyDepth);
    ASSERT_TRUE(builder.extractSurface());
    EXPECT_EQ(builder.vertices[0].z, -1.0f);
}

TEST_F(SurfaceExtraction, FullGridSharesEveryNodeAndAlternatesDiagonals)
{
    makeGrid(3, 3);
    // Every cell is case 15 and crosses no edge, so only the nine nodes become vertices, each
    // created once and then shared.
    fillAll(1.0f, 0.5f);
    ASSERT_TRUE(builder.extractSurface());
    const std::vector<Float3> v = vertexList();
    ASSERT_EQ(v.size(), 9u);
    // Creation order: cell (0,0) makes four, (1,0) two, (0,1) two, (1,1) one.
    const float expected[9][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {2, 1}, {1, 2}, {0, 2}, {2, 2}};
    for (int k = 0; k < 9; ++k)
        expectVertex(v[k], expected[k][0], expected[k][1], 0.5f);
    // (0,0) even: 0-1-3, 1-2-3; (1,0) odd: alternate 0-1-2, 2-3-0.
    EXPECT_EQ(indexList(), (std::vector<std::uint32_t>{0, 1, 3, 1, 2, 3, 1, 4, 5, 5, 2, 1, 3, 2, 6, 6, 7, 3, 2, 5,
                                                        6, 5, 8, 6}));
}

TEST_F(SurfaceExtraction, NothingInsideOrNoCellsGivesNothing)
{
    makeGrid(4, 4);
    // The test is strictly greater than 0.5, so no cell has an inside corner.
    fillAll(0.5f, 0.5f); // exactly 0.5 is outside
    ASSERT_TRUE(builder.extractSurface());
    EXPECT_EQ(builder.vertices.size(), 0u);
    EXPECT_EQ(builder.indices.size(), 0u);

    makeGrid(1, 1);
    // A single node forms no cell, because extraction needs at least two nodes in each direction.
    fillAll(1.0f, 0.5f);
    ASSERT_TRUE(builder.extractSurface());
    EXPECT_EQ(builder.vertices.size(), 0u);
}

TEST_F(SurfaceExtraction, WeightExactlyHalfPutsTheEdgePointOnItsNode)
{
    makeGrid(2, 2);
    setNode(0, 0, 1.0f, 0.5f);
    // Node (1,0) is outside at exactly 0.5, so the half-weight point of edge 0 falls on it and
    // gets no corner vertex of its own.
    setNode(1, 0, 0.5f, 0.5f);
    ASSERT_TRUE(builder.extractSurface());
    // Vertex 0 is the inside corner, vertex 1 the point on edge 0.
    ASSERT_GE(builder.vertices.size(), 2u);
    expectVertex(builder.vertices[1], 1.0f, 0.0f, 0.5f);
}

struct EdgeCase
{
    const char* name;
    float va, vb;
    // The fraction of the way from the first point, which the z check scales by 2.
    float expectedX; // along the segment (0,0,0) - (1,0,0)
};

std::ostream& operator<<(std::ostream& out, const EdgeCase& c)
{
    return out << c.name;
}

class InterpolateEdge : public ::testing::TestWithParam<EdgeCase>
{
};

TEST_P(InterpolateEdge, FindsTheHalfWeightPoint)
{
    const EdgeCase& c = GetParam();
    // The end points differ in both x and z, so the check on z shows that the same fraction moves
    // every coordinate. Weights just above 0.5, or nearly equal, are expected to land exactly on
    // an end point.
    const Float3 p = ky::interpolateEdge({0, 0, 0}, {1, 0, 2}, c.va, c.vb, 0.5f);
    EXPECT_EQ(p.x, c.expectedX);
    EXPECT_EQ(p.z, 2.0f * c.expectedX);
}

INSTANTIATE_TEST_SUITE_P(Cases, InterpolateEdge,
                         ::testing::Values(EdgeCase{"middle", 0.0f, 1.0f, 0.5f}, EdgeCase{"quarter", 0.0f, 2.0f, 0.25f},
                                           EdgeCase{"at_pa", 0.5f, 1.0f, 0.0f},
                                           EdgeCase{"snapped_to_pb", 0.0f, 0.500005f, 1.0f},
                                           EdgeCase{"equal_weights_give_pa", 0.7f, 0.700001f, 0.0f},
                                           EdgeCase{"falling", 1.0f, 0.0f, 0.5f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SurfaceExtraction, EdgeSnappedToANodeStillGetsItsOwnVertex)
{
    makeGrid(2, 2);
    // Weight 0.500005 makes node (1,0) inside as corner 1 (vertex 0). Edge 0 snaps its half-weight
    // point onto that node, and that point is still created as vertex 1, before the edge-1 point.
    setNode(1, 0, 0.500005f, 0.5f);
    ASSERT_TRUE(builder.extractSurface());
    ASSERT_EQ(builder.vertices.size(), 3u);
    expectVertex(builder.vertices[0], 1.0f, 0.0f, 0.5f);
    expectVertex(builder.vertices[1], 1.0f, 0.0f, 0.5f);
}

// The cell procedure written out plainly, one cell after another with every
// slot rule spelled out, as the reference the scan must match bit for bit.
struct PlainMesh
{
    std::vector<Float3> vertices;
    std::vector<std::uint32_t> indices;
};

// Slots 0 to 3 are the corners, counter-clockwise from node (i,j), and slot 4+k is the edge from
// corner k to corner k+1. A cell inherits three slots from its left neighbour: that cell's corner
// 1, corner 2 and edge 5. It inherits its bottom corners and bottom edge from the row below. It
// always makes corner 2 and edges 5 and 6 itself. A slot of -1 means no vertex exists yet.
PlainMesh plainExtraction(const ParticleSurfaceBuilder& b)
{
    PlainMesh mesh;
    const std::int32_t w = b.gridWidth, h = b.gridHeight;
    if (w < 2 || h < 2)
        return mesh;
    // Carried from one row of cells to the next and indexed by column: nodeRow holds vertices of
    // the row's top nodes, and edgeRow holds top edges.
    std::vector<std::int32_t> nodeRow(std::size_t(w), -1), edgeRow(std::size_t(w), -1);
    const float c = b.cellSize;
    for (std::int32_t j = 0; j + 1 < h; ++j)
    {
        // Reset for each row, so the first cell of a row inherits nothing from its left.
        std::int32_t previous[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        for (std::int32_t i = 0; i + 1 < w; ++i)
        {
            std::int32_t slots[8];
            // Node (i,j) may have been created by the left neighbour or by the cell below. The
            // left neighbour's vertex is used when it exists, and the row below is used otherwise.
            slots[0] = j == 0 ? (i > 0 ? previous[1] : -1) : (i > 0 && previous[1] >= 0 ? previous[1] : nodeRow[i]);
            slots[1] = j == 0 ? -1 : nodeRow[i + 1];
            slots[2] = -1;
            slots[3] = i > 0 ? previous[2] : -1;
            slots[4] = j == 0 ? -1 : edgeRow[i];
            slots[5] = slots[6] = -1;
            slots[7] = i > 0 ? previous[5] : -1;
            const std::int32_t nodes[4] = {j * w + i, j * w + i + 1, (j + 1) * w + i + 1, (j + 1) * w + i};
            float weights[4], depths[4];
            std::int32_t cellCase = 0;
            for (int k = 0; k < 4; ++k)
            {
                weights[k] = b.weightGrid[nodes[k]];
                depths[k] = b.depthGrid[nodes[k]];
                // NaN fails the comparison, so a NaN weight counts as outside.
                cellCase |= weights[k] > 0.5f ? 1 << k : 0;
            }
            if (cellCase != 0)
            {
                // The first usable depth, replaced by each later greater one.
                bool have = false;
                // The fill is the greatest depth that is neither empty nor NaN, or -1 when there
                // is none. Example: depths {empty, 0.3, NaN, 0.7} give 0.7. Only empty corners
                // take the fill, so a NaN depth stays NaN.
                float fill = -1.0f;
                for (const float d : depths)
                    if (d != emptyDepth && !std::isnan(d) && (!have || d > fill))
                    {
                        fill = d;
                        have = true;
                    }
                for (float& d : depths)
                    if (d == emptyDepth)
                        d = fill;
                const float x = float(i) * c, y = float(j) * c;
                const Float3 p[4] = {{x, y, depths[0]}, {x + c, y, depths[1]}, {x + c, y + c, depths[2]},
                                     {x, y + c, depths[3]}};
                // Corners are created first, in corner order, then edge points in edge order. The
                // index lists in the tests above depend on this creation order.
                for (int k = 0; k < 4; ++k)
                    if ((cellCase >> k & 1) != 0 && slots[k] < 0)
                    {
                        slots[k] = std::int32_t(mesh.vertices.size());
                        mesh.vertices.push_back(p[k]);
                    }
                for (int k = 0; k < 4; ++k)
                    if ((ky::crossedEdges[cellCase] >> k & 1) != 0 && slots[4 + k] < 0)
                    {
                        slots[4 + k] = std::int32_t(mesh.vertices.size());
                        mesh.vertices.push_back(
                            ky::interpolateEdge(p[k], p[(k + 1) % 4], weights[k], weights[(k + 1) % 4], 0.5f));
                    }
                // Full cells with odd i+j use table row 16, the other diagonal, so diagonals
                // alternate like a checkerboard.
                const bool alternate = cellCase == 15 && (i + j) % 2 == 1;
                // Each table row lists slot numbers and ends at a negative entry.
                for (const std::int32_t* id = ky::caseTriangles[b.windingOrder ? 1 : 0].rows[alternate ? 16 : cellCase];
                     *id >= 0; ++id)
                    mesh.indices.push_back(std::uint32_t(slots[*id]));
            }
            // This runs for empty cells too, so -1 passes upward. Slot 3 becomes corner 0 of the
            // cell above and corner 1 of the cell above-left. The last column has no cell to its
            // right, so slot 2 fills nodeRow[w-1].
            nodeRow[i] = slots[3];
            if (i == w - 2)
                nodeRow[i + 1] = slots[2];
            // The top edge, slot 6, becomes edge 4 of the cell above.
            edgeRow[i] = slots[6];
            std::memcpy(previous, slots, sizeof slots);
        }
    }
    return mesh;
}

// The builder's mesh equals the plain procedure's, bit for bit.
void expectSameMesh(const std::vector<Float3>& vertices, const std::vector<std::uint32_t>& indices,
                    const PlainMesh& expected)
{
    ASSERT_EQ(vertices.size(), expected.vertices.size());
    // An empty list may have no storage, and memcmp must not see a null pointer.
    if (!vertices.empty())
        EXPECT_EQ(std::memcmp(vertices.data(), expected.vertices.data(), vertices.size() * sizeof(Float3)), 0);
    // Indices are compared by value, so an empty list matches an empty list.
    EXPECT_EQ(indices, expected.indices);
}

// Grids whose inside region has many boundary shapes: discs of inside nodes
// among scattered ones, weights of exactly 0.5 and just above, NaN weights
// and depths, inside nodes without a depth, depths at and below -1 and both
// zeros. Widths around multiples of 64 meet the scan's blocks of cells.
struct ScanCase
{
    const char* name;
    std::int32_t width, height;
    std::uint32_t seed;
};

std::ostream& operator<<(std::ostream& out, const ScanCase& c)
{
    return out << c.name;
}

class ExtractionScan : public ky::test::GridFixture, public ::testing::WithParamInterface<ScanCase>
{
protected:
    // The base weight repeats a bump every 23 columns and 19 rows, plus noise of up to 0.3.
    // Example: node (11,9) gets 1 plus noise. Separately, about 8% of nodes get a special weight
    // and about 8% a special depth.
    void fillGrid(const ScanCase& c)
    {
        makeGrid(c.width, c.height);
        std::mt19937 random(c.seed);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        const float specialDepths[] = {emptyDepth, std::numeric_limits<float>::quiet_NaN(), -1.0f, -2.5f, 0.0f, -0.0f};
        const float specialWeights[] = {0.5f, 0.500005f, std::numeric_limits<float>::quiet_NaN(), 0.499995f};
        for (std::int32_t j = 0; j < c.height; ++j)
            for (std::int32_t i = 0; i < c.width; ++i)
            {
                const float dx = float(i % 23) - 11.0f, dy = float(j % 19) - 9.0f;
                float weight = std::max(0.0f, 1.0f - (dx * dx + dy * dy) / 70.0f) + 0.3f * unit(random);
                float depth = weight > 0.0f ? 0.2f + 0.6f * unit(random) : emptyDepth;
                if (unit(random) < 0.08f)
                    weight = specialWeights[random() % 4];
                if (unit(random) < 0.08f)
                    depth = specialDepths[random() % 6];
                setNode(i, j, weight, depth);
            }
    }
};

TEST_P(ExtractionScan, GivesTheCellProcedureMeshBitForBit)
{
    fillGrid(GetParam());
    // The scalar path, and the AVX-512 one where the processor has it (it
    // takes the rows that find room).
    std::vector<bool> avx512Paths{false};
    // The AVX-512 path is tried only when the processor reports both AVX2 and AVX-512.
    if (ky::processorHasAvx2() && ky::processorHasAvx512())
        avx512Paths.push_back(true);
    for (const bool avx512 : avx512Paths)
        for (const bool winding : {true, false})
        {
            builder.avx512Available = avx512;
            builder.setWindingOrder(winding);
            // The reference reads only the grid and the winding order, so it is computed once for
            // both runs.
            const PlainMesh expected = plainExtraction(builder);
            // The first run grows the outputs as it goes; the second finds room.
            for (int run = 0; run < 2; ++run)
            {
                SCOPED_TRACE(::testing::Message() << "AVX-512 " << avx512 << ", winding " << winding << ", run " << run);
                if (run == 0)
                {
                    // Emptying the outputs makes run 0 grow them during extraction. Run 1 keeps
                    // the storage and checks the path that already has room.
                    ASSERT_TRUE(builder.vertices.resize(0, Float3{}));
                    ASSERT_TRUE(builder.indices.resize(0, 0));
                }
                ASSERT_TRUE(builder.extractSurface());
                expectSameMesh(vertexList(), indexList(), expected);
            }
        }
}

// Widths of 64, 65, 66 and 129 land on and just past multiples of 64. The 2x2 grid has a single
// cell, and the thin grids have one row or one column of cells.
INSTANTIATE_TEST_SUITE_P(Grids, ExtractionScan,
                         ::testing::Values(ScanCase{"two_by_two", 2, 2, 1}, ScanCase{"one_row_of_cells", 40, 2, 2},
                                           ScanCase{"one_column_of_cells", 2, 40, 3},
                                           ScanCase{"width_64", 64, 30, 4}, ScanCase{"width_65", 65, 30, 5},
                                           ScanCase{"width_66", 66, 30, 6}, ScanCase{"width_129", 129, 41, 7},
                                           ScanCase{"width_200", 200, 57, 8}, ScanCase{"width_1000", 1000, 90, 9}),
                         [](const auto& info) { return std::string(info.param.name); });
class ExtractionCoveredRegion : public ky::test::GridFixture, public ::testing::WithParamInterface<ky::test::CoveredShape>
{
};

// Extraction that passes over the rows and cells outside the splat's covered
// region gives the cell procedure's mesh of the whole grid, also right after
// a build whose scratch rows hold a vertex for every node.
TEST_P(ExtractionCoveredRegion, GivesTheWholeGridsMesh)
{
    const ky::test::CoveredShape shape = GetParam();
    std::vector<bool> avx512Paths{false};
    if (ky::processorHasAvx2() && ky::processorHasAvx512())
        avx512Paths.push_back(true);
    for (const bool avx512 : avx512Paths)
    {
        SCOPED_TRACE(::testing::Message() << "AVX-512 " << avx512);
        builder.avx512Available = avx512;
        // The first extraction runs on a full grid with every node inside and the whole grid
        // covered, so the scratch rows hold a vertex for every node before the partly covered run
        // is checked.
        makeGrid(150, 24);
        fillAll(1.0f, 0.5f);
        coverWholeGrid();
        ASSERT_TRUE(builder.extractSurface());

        std::mt19937 random(23);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (std::int32_t j = 0; j < builder.gridHeight; ++j)
            for (std::int32_t i = 0; i < builder.gridWidth; ++i)
            {
                const bool covered = shape.covers(i, j);
                // Mostly inside, with holes and nodes inside without a depth.
                const float weight = unit(random) < 0.8f ? 0.6f + unit(random) : 0.5f * unit(random);
                const float depth = unit(random) < 0.1f ? emptyDepth : 0.2f + 0.6f * unit(random);
                // Nodes outside the shape get zero weight and no depth, so skipping them cannot
                // change the reference mesh of the whole grid.
                setNode(i, j, covered ? weight : 0.0f, covered ? depth : emptyDepth);
            }
        // The same predicate both shapes the grid and sets the covered region, so every node that
        // was set lies inside the region.
        setCoveredRegion(shape.covers);
        const PlainMesh expected = plainExtraction(builder);
        ASSERT_TRUE(builder.extractSurface());
        expectSameMesh(vertexList(), indexList(), expected);
    }
}

// Covered parts include the empty set, the first node, the last column, the column at index 64, a
// diagonal band, and two islands on the same rows.
INSTANTIATE_TEST_SUITE_P(
    Grids, ExtractionCoveredRegion,
    ::testing::Values(
        ky::test::CoveredShape{"Nothing", [](std::int32_t, std::int32_t) { return false; }},
        ky::test::CoveredShape{"FirstNodeOnly", [](std::int32_t i, std::int32_t j) { return i == 0 && j == 0; }},
        ky::test::CoveredShape{"LastRowsRightEnd", [](std::int32_t i, std::int32_t j) { return i >= 140 && j >= 21; }},
        ky::test::CoveredShape{"OneMiddleRow", [](std::int32_t i, std::int32_t j) { return j == 11 && i > 60 && i < 70; }},
        ky::test::CoveredShape{"LastColumn", [](std::int32_t i, std::int32_t) { return i == 149; }},
        ky::test::CoveredShape{"ColumnBesideABlockEnd", [](std::int32_t i, std::int32_t j) { return i == 64 && j > 3; }},
        ky::test::CoveredShape{"DiagonalBand", [](std::int32_t i, std::int32_t j) { return i - 5 * j >= 20 && i - 5 * j < 50; }},
        ky::test::CoveredShape{"TwoIslandsInARow",
                               [](std::int32_t i, std::int32_t j) { return j > 4 && j < 20 && (i < 6 || i > 130); }}),
    [](const ::testing::TestParamInfo<ky::test::CoveredShape>& info) { return std::string(info.param.name); });
} // namespace
