// Mesh smoothing: vertices inside the border band move to the average of
// themselves and their neighbour terms, in viewport x and y only, all from
// the positions the pass began with.

#include "support/CountingHeap.h"
#include "support/GridFixture.h"
#include "surface/SplatKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace
{
using ky::test::sameBits;

// A 10 x 7 viewport with cell size 1: vertices with 1 <= x <= 9 and
// 1 <= y <= 6 move, the others are held.
class MeshSmoothing : public ky::test::GridFixture
{
protected:
    // The 11 x 8 node grid gives the 10 x 7 viewport above, and the band cases' numbers are worked
    // out for this size only. Tests that call makeGrid again replace it.
    void SetUp() override { makeGrid(11, 8); }

    // Smooths the mesh on every update path the processor has, for each
    // count of passes, and compares the vertices with the plain stage's.
    void expectEveryPathMatchesThePlainStage(const std::vector<Float3>& points,
                                             const std::vector<std::uint32_t>& triangles,
                                             std::initializer_list<std::uint32_t> passCounts);
};

// ASSERT_EQ on the sizes returns before the loop, so a length mismatch is reported once instead of
// the loop indexing past the shorter list. Every coordinate, z included, must match bit for bit.
void expectSameVertices(const std::vector<Float3>& actual, const std::vector<Float3>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k)
        EXPECT_TRUE(sameBits(actual[k].x, expected[k].x) && sameBits(actual[k].y, expected[k].y) &&
                    sameBits(actual[k].z, expected[k].z))
            << "vertex " << k << ": (" << actual[k].x << ", " << actual[k].y << ", " << actual[k].z << ") expected ("
            << expected[k].x << ", " << expected[k].y << ", " << expected[k].z << ")";
}

// Each corner of the lone triangle gets count 2, so each moves to the sum of all three points over
// 3. For x that is (2 + 6 + 4) / 3 = 4, and for y it is (2 + 3 + 4) / 3 = 3. Only x and y change,
// so the depths 0.1, 0.2 and 0.3 stay with their vertices.
TEST_F(MeshSmoothing, SingleTriangleContractsToItsCentroidKeepingDepths)
{
    setMesh({{2, 2, 0.1f}, {6, 3, 0.2f}, {4, 4, 0.3f}}, {0, 1, 2});
    builder.setSmoothingPasses(1);
    ASSERT_TRUE(builder.smoothMesh());
    expectSameVertices(vertexList(), {{4, 3, 0.1f}, {4, 3, 0.2f}, {4, 3, 0.3f}});
    ASSERT_EQ(builder.neighbourCounts.size(), 3u);
    for (std::uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(builder.neighbourCounts[k], 2);
    EXPECT_EQ(builder.normals.size(), 3u);
}

TEST_F(MeshSmoothing, NeighbourAcrossASharedEdgeCountsTwice)
{
    // a in (a, b, c) and (a, c, d): a moves to (a + b + 2c + d) / 5.
    setMesh({{5, 3, 0.5f}, {8, 2, 0.5f}, {6, 5, 0.5f}, {2, 1, 0.5f}}, {0, 1, 2, 0, 2, 3});
    builder.setSmoothingPasses(1);
    ASSERT_TRUE(builder.smoothMesh());
    // Vertex a = (5, 3) plus b (8, 2), c counted twice (12, 10) and d (2, 1) sums to (27, 16). The
    // count of 4 plus the vertex itself gives the divisor 5.
    EXPECT_TRUE(sameBits(builder.vertices[0].x, 27.0f / 5.0f)) << builder.vertices[0].x;
    EXPECT_TRUE(sameBits(builder.vertices[0].y, 16.0f / 5.0f)) << builder.vertices[0].y;
    // Vertices a and c sit in both triangles, so each gets 2 + 2. Vertices b and d are in one
    // triangle each and get 2.
    const std::int32_t counts[4] = {4, 2, 4, 2};
    ASSERT_EQ(builder.neighbourCounts.size(), 4u);
    for (std::uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(builder.neighbourCounts[k], counts[k]) << k;
}

// Vertex 3 belongs to no triangle, so its count stays 0 and it is divided by 1. The loop then
// appends one or two stray indices after the whole triangle. Those indices must change neither the
// vertices nor vertex 3's count, matching the three-index mesh.
TEST_F(MeshSmoothing, IncompleteTriangleAndLooseVertexTakeNoPart)
{
    const std::vector<Float3> points = {{2, 2, 0.1f}, {6, 3, 0.2f}, {4, 4, 0.3f}, {5, 5, 0.4f}};
    setMesh(points, {0, 1, 2});
    builder.setSmoothingPasses(1);
    ASSERT_TRUE(builder.smoothMesh());
    // The results of the clean mesh become the expectation for the index lists with trailing
    // indices below.
    const std::vector<Float3> expected = vertexList();
    EXPECT_TRUE(sameBits(expected[3].x, 5.0f) && sameBits(expected[3].y, 5.0f)); // divided by 1

    for (const std::vector<std::uint32_t>& triangles :
         {std::vector<std::uint32_t>{0, 1, 2, 3}, std::vector<std::uint32_t>{0, 1, 2, 3, 0}})
    {
        setMesh(points, triangles);
        ASSERT_TRUE(builder.smoothMesh());
        expectSameVertices(vertexList(), expected);
        ASSERT_EQ(builder.neighbourCounts.size(), 4u);
        EXPECT_EQ(builder.neighbourCounts[3], 0);
    }
}

// Vertex 0 of the test triangle is placed at (x, y), and moves tells whether that point lies in
// the inclusive band.
struct BandCase
{
    const char* name;
    float x, y;
    bool moves;
};

std::ostream& operator<<(std::ostream& out, const BandCase& c)
{
    return out << c.name;
}

class MeshSmoothingBand : public MeshSmoothing, public ::testing::WithParamInterface<BandCase>
{
};

TEST_P(MeshSmoothingBand, BandIsInclusiveAndHeldVerticesStillPull)
{
    const BandCase& c = GetParam();
    // The other two corners, (5, 3) and (6, 4), are inside the band and always move.
    setMesh({{c.x, c.y, 0.5f}, {5, 3, 0.5f}, {6, 4, 0.5f}}, {0, 1, 2});
    builder.setSmoothingPasses(1);
    ASSERT_TRUE(builder.smoothMesh());
    const Float3 held = builder.vertices[0];
    if (c.moves)
    {
        // The parentheses follow the order the stage adds terms: the two neighbours are summed
        // first, then the vertex's own position is added. This matters because the check compares
        // exact bits. The divisor is count 2 plus 1.
        EXPECT_TRUE(sameBits(held.x, (c.x + (5.0f + 6.0f)) / 3.0f)) << held.x;
        EXPECT_TRUE(sameBits(held.y, (c.y + (3.0f + 4.0f)) / 3.0f)) << held.y;
    }
    else
    {
        EXPECT_TRUE(sameBits(held.x, c.x)) << held.x;
        EXPECT_TRUE(sameBits(held.y, c.y)) << held.y;
    }
    // Its neighbour moves towards where it was, either way.
    EXPECT_TRUE(sameBits(builder.vertices[1].x, (5.0f + (c.x + 6.0f)) / 3.0f)) << builder.vertices[1].x;
    EXPECT_TRUE(sameBits(builder.vertices[1].y, (3.0f + (c.y + 4.0f)) / 3.0f)) << builder.vertices[1].y;
}

// x is bounded by the width (1 to 9), y by the height (1 to 6).
INSTANTIATE_TEST_SUITE_P(
    Cases, MeshSmoothingBand,
    ::testing::Values(BandCase{"left_edge", 1, 3, true}, BandCase{"right_edge", 9, 3, true},
                      BandCase{"bottom_edge", 4, 1, true}, BandCase{"top_edge", 4, 6, true},
                      BandCase{"inside", 8, 3, true}, BandCase{"just_left", std::nextafter(1.0f, 0.0f), 3, false},
                      BandCase{"just_right", std::nextafter(9.0f, 10.0f), 3, false},
                      BandCase{"just_below", 4, std::nextafter(1.0f, 0.0f), false},
                      BandCase{"just_above", 4, std::nextafter(6.0f, 7.0f), false},
                      BandCase{"above", 4, 6.5f, false}, BandCase{"corner_outside", 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With zero passes the stage must return before allocating or resizing anything. The vertices stay
// as set, neighbourCounts stays unallocated, and the normal pushed beforehand survives.
TEST_F(MeshSmoothing, ZeroPassesTouchNothing)
{
    const std::vector<Float3> points = {{2, 2, 0.1f}, {6, 3, 0.2f}, {4, 4, 0.3f}};
    setMesh(points, {0, 1, 2});
    // This marker normal would be lost if the stage resized or rewrote the normals.
    ASSERT_TRUE(builder.normals.pushBack({7, 8, 9}));
    builder.setSmoothingPasses(0);
    // The counter is read after all setup, so only allocations made inside smoothMesh are counted.
    const std::size_t allocationsBefore = ky::test::heapCounters().allocations;
    ASSERT_TRUE(builder.smoothMesh());
    EXPECT_EQ(ky::test::heapCounters().allocations, allocationsBefore);
    expectSameVertices(vertexList(), points);
    EXPECT_EQ(builder.neighbourCounts.size(), 0u);
    EXPECT_EQ(builder.neighbourCounts.first, nullptr);
    ASSERT_EQ(builder.normals.size(), 1u);
    EXPECT_EQ(builder.normals[0].z, 9.0f);
}

// The stage as plainly as it can be written, in single precision.
void referenceSmoothing(std::vector<Float3>& v, const std::vector<std::uint32_t>& indices, float cell, float width,
                        float height, std::uint32_t passes)
{
    const std::size_t n = v.size();
    for (std::uint32_t pass = 0; pass < passes; ++pass)
    {
        // Counts and sums start fresh every pass. Each triangle adds 2 to each corner's count and
        // the other two corners' positions to its sums. A neighbour across a shared edge is
        // therefore counted twice, and a repeated corner adds the vertex's own position.
        std::vector<std::int32_t> count(n, 0);
        std::vector<float> sumX(n, 0.0f), sumY(n, 0.0f);
        // The condition stops before one or two trailing indices that do not make a whole
        // triangle.
        for (std::size_t t = 0; t + 3 <= indices.size(); t += 3)
        {
            const std::uint32_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
            count[a] += 2;
            count[b] += 2;
            count[c] += 2;
            sumX[a] += v[b].x + v[c].x;
            sumY[a] += v[b].y + v[c].y;
            sumX[b] += v[a].x + v[c].x;
            sumY[b] += v[a].y + v[c].y;
            sumX[c] += v[a].x + v[b].x;
            sumY[c] += v[a].y + v[b].y;
        }
        // All sums are gathered before any vertex moves, so every term comes from the positions
        // the pass began with. The band tests are inclusive at both ends.
        for (std::size_t k = 0; k < n; ++k)
            if (cell <= v[k].x && v[k].x <= width - cell && cell <= v[k].y && v[k].y <= height - cell)
            {
                // A vertex with no triangles divides (x + 0) by 1 and keeps its place. Depth z is
                // never touched.
                v[k].x = (v[k].x + sumX[k]) / float(count[k] + 1);
                v[k].y = (v[k].y + sumY[k]) / float(count[k] + 1);
            }
    }
}

// The update's paths this processor can run: SSE2 always, then AVX2 and
// AVX-512 where it has them.
struct UpdatePath
{
    const char* name;
    bool avx2, avx512;
};

std::vector<UpdatePath> updatePaths()
{
    // SSE2 is always listed. The AVX-512 entry needs AVX2 as well, because that path runs with
    // both flags set.
    std::vector<UpdatePath> paths{{"SSE2", false, false}};
    if (ky::processorHasAvx2())
        paths.push_back({"AVX2", true, false});
    if (ky::processorHasAvx2() && ky::processorHasAvx512())
        paths.push_back({"AVX-512", true, true});
    return paths;
}

void MeshSmoothing::expectEveryPathMatchesThePlainStage(const std::vector<Float3>& points,
                                                        const std::vector<std::uint32_t>& triangles,
                                                        std::initializer_list<std::uint32_t> passCounts)
{
    for (const UpdatePath& path : updatePaths())
        for (const std::uint32_t passes : passCounts)
        {
            SCOPED_TRACE(::testing::Message() << passes << " passes, " << path.name);
            // The reference runs on a copy of the inputs, using the builder's own cell size and
            // viewport. The band it applies therefore follows whichever grid the test made.
            std::vector<Float3> expected = points;
            referenceSmoothing(expected, triangles, builder.cellSize, builder.viewportWidth, builder.viewportHeight,
                               passes);
            // The mesh is reset before every case, so each path and pass count starts from the
            // same points rather than from the previous case's smoothed result.
            setMesh(points, triangles);
            // These flags select the path, and only paths the processor reported are set.
            builder.avx2Available = path.avx2;
            builder.avx512Available = path.avx512;
            builder.setSmoothingPasses(passes);
            ASSERT_TRUE(builder.smoothMesh());
            expectSameVertices(vertexList(), expected);
        }
}

// An extracted blob that reaches the grid border, with interpolated edge
// points, so some vertices are held and the rest move.
void extractBlob(ParticleSurfaceBuilder& builder)
{
    // A fixed seed makes the blob identical on every run. Weights range from 0 to 999 / 700, and
    // depths from 0.5 to 0.59375.
    std::mt19937 random(11);
    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
    {
        builder.weightGrid[n] = float(random() % 1000) / 700.0f;
        builder.depthGrid[n] = 0.5f + float(n % 7) / 64.0f;
    }
    ASSERT_TRUE(builder.extractSurface());
}

TEST_F(MeshSmoothing, ExtractedMeshMatchesThePlainStagePassForPass)
{
    makeGrid(21, 16);
    extractBlob(builder);
    // More than 10 triangles, so the comparison covers a real mesh.
    ASSERT_GT(builder.indices.size(), 30u);
    const std::vector<Float3> extracted = vertexList();
    const std::vector<std::uint32_t> triangles = indexList();

    expectEveryPathMatchesThePlainStage(extracted, triangles, {1u, 2u, 3u});

    // Two passes are one pass run twice; the second run allocates nothing.
    builder.setSmoothingPasses(2);
    setMesh(extracted, triangles);
    ASSERT_TRUE(builder.smoothMesh());
    const std::vector<Float3> twoPasses = vertexList();
    builder.setSmoothingPasses(1);
    setMesh(extracted, triangles);
    // One pass from the extracted points, then a second call that continues from the smoothed
    // vertices without setMesh. The second call must reuse the first call's buffers and match the
    // two-pass result.
    ASSERT_TRUE(builder.smoothMesh());
    const std::size_t allocationsBefore = ky::test::heapCounters().allocations;
    ASSERT_TRUE(builder.smoothMesh());
    EXPECT_EQ(ky::test::heapCounters().allocations, allocationsBefore);
    expectSameVertices(vertexList(), twoPasses);
}

// Index orders other than extraction's: the sums must take their terms in
// whatever order the triangles come, on every path.
struct IndexOrderCase
{
    const char* name;
    // Each reorder is a captureless lambda or a plain function, so it fits this function pointer.
    // The random source is passed in so every case is repeatable.
    void (*reorder)(std::vector<std::uint32_t>& triangles, std::mt19937& random);
};

std::ostream& operator<<(std::ostream& out, const IndexOrderCase& c)
{
    return out << c.name;
}

class MeshSmoothingIndexOrder : public MeshSmoothing, public ::testing::WithParamInterface<IndexOrderCase>
{
};

TEST_P(MeshSmoothingIndexOrder, EveryPathMatchesThePlainStage)
{
    makeGrid(23, 17);
    extractBlob(builder);
    std::vector<Float3> points = vertexList();
    std::vector<std::uint32_t> triangles = indexList();
    // Loose vertices, so the count is no multiple of the vector widths.
    points.push_back({3.5f, 4.25f, 0.5f});
    // This vertex's x of 0.5 is below the band, so it is held as well as loose.
    points.push_back({0.5f, 9.0f, 0.5f});
    std::mt19937 random(5);
    GetParam().reorder(triangles, random);

    expectEveryPathMatchesThePlainStage(points, triangles, {1u, 2u});
}

void shuffleTriangles(std::vector<std::uint32_t>& triangles, std::mt19937& random)
{
    // This is a Fisher–Yates shuffle over whole triangles. Triangle t - 1 swaps with a triangle
    // picked from 0 to t - 1, which may be itself, and each triple keeps its corners together.
    for (std::size_t t = triangles.size() / 3; t > 1; --t)
    {
        const std::size_t other = random() % t;
        std::swap_ranges(triangles.begin() + 3 * (t - 1), triangles.begin() + 3 * t, triangles.begin() + 3 * other);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeshSmoothingIndexOrder,
    ::testing::Values(
        IndexOrderCase{"extraction", [](std::vector<std::uint32_t>&, std::mt19937&) {}},
        IndexOrderCase{"triangles_reversed",
                       [](std::vector<std::uint32_t>& triangles, std::mt19937&) {
                           // The loop swaps triangle t with triangle n - 1 - t over the first
                           // half; when the triangle count is odd, the middle triangle stays in
                           // place.
                           for (std::size_t t = 0; t < triangles.size() / 6; ++t)
                               std::swap_ranges(triangles.begin() + 3 * t, triangles.begin() + 3 * t + 3,
                                                triangles.end() - 3 * (t + 1));
                       }},
        IndexOrderCase{"triangles_shuffled", shuffleTriangles},
        IndexOrderCase{"corners_rotated",
                       [](std::vector<std::uint32_t>& triangles, std::mt19937& random) {
                           // Rotating the corners by 0, 1 or 2 places changes the order the terms
                           // arrive in but keeps each triangle's winding.
                           for (std::size_t t = 0; t + 3 <= triangles.size(); t += 3)
                               std::rotate(triangles.begin() + t, triangles.begin() + t + random() % 3,
                                           triangles.begin() + t + 3);
                       }},
        // Triangles whose corners repeat a vertex, and a vertex in many
        // triangles one after the other.
        IndexOrderCase{"repeated_corners",
                       [](std::vector<std::uint32_t>& triangles, std::mt19937& random) {
                           // About one triangle in four has corner 1 or 2 overwritten with corner
                           // 0, giving a repeated corner.
                           for (std::size_t t = 0; t + 3 <= triangles.size(); t += 3)
                               if (random() % 4 == 0)
                                   triangles[t + 1 + random() % 2] = triangles[t];
                           // Appends 40 triangles that all contain vertex 7, some of them twice,
                           // as in (7, 0, 7). This puts many updates to one vertex back to back,
                           // using indices up to 9.
                           for (std::uint32_t k = 0; k < 40; ++k)
                               triangles.insert(triangles.end(), {7, k % 5, 7 + k % 3});
                       }}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
