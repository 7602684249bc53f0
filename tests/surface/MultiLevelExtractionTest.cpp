// Multi-level extraction: the cell statuses of every level, the merge pass's
// balance rule, the drawing of full cells with side midpoints, and vertex
// sharing across levels. Small grids are checked vertex by vertex; random
// grids against a classification written here, against the single-level
// mesh's area, and for T-junctions.

#include "support/GridFixture.h"
#include "surface/SplatKernels.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
using ky::CELL_DEPTH_JUMP;
using ky::CELL_EMPTY;
using ky::CELL_FULL;
using ky::CELL_MERGED;
using ky::CELL_MIXED;
using ky::emptyDepth;
using ky::test::CoveredShape;
using Statuses = std::vector<std::vector<std::uint8_t>>;

struct Node
{
    std::int32_t i, j;
};

// Twice the signed area of a triangle in the viewport plane: positive when
// it runs counter-clockwise with y drawn upwards.
double signedArea(const Float3& a, const Float3& b, const Float3& c)
{
    return (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
}

std::vector<std::uint32_t> reversedTriangles(std::vector<std::uint32_t> indices)
{
    for (std::size_t t = 0; t + 3 <= indices.size(); t += 3)
        std::swap(indices[t], indices[t + 2]);
    return indices;
}

class MultiLevelExtraction : public ky::test::GridFixture
{
protected:
    void extract(std::uint32_t levels, float depthJump)
    {
        builder.setLevelCount(levels);
        ASSERT_TRUE(builder.extractSurfaceMultiLevel(depthJump));
    }

    // Every node inside, each with its own depth (exact in float, all within
    // one unit of each other).
    void fillInsideWithNodeDepths()
    {
        for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
            setNode(n % builder.gridWidth, n / builder.gridWidth, 1.0f, 0.25f + float(n) / 1024.0f);
    }

    float depthAt(const Node& node) const { return builder.depthGrid[node.j * builder.gridWidth + node.i]; }

    void expectNodeVertices(const std::vector<Node>& nodes)
    {
        ASSERT_EQ(builder.vertices.size(), nodes.size());
        for (std::size_t k = 0; k < nodes.size(); ++k)
        {
            const Float3& v = builder.vertices[std::uint32_t(k)];
            EXPECT_EQ(v.x, float(nodes[k].i)) << "vertex " << k;
            EXPECT_EQ(v.y, float(nodes[k].j)) << "vertex " << k;
            EXPECT_EQ(v.z, depthAt(nodes[k])) << "vertex " << k;
        }
    }

    std::int32_t columns(std::uint32_t level) const { return (builder.gridWidth - 1) >> level; }
    std::int32_t rows(std::uint32_t level) const { return (builder.gridHeight - 1) >> level; }

    Statuses statuses(std::uint32_t levels) const
    {
        Statuses result(levels);
        for (std::uint32_t level = 0; level < levels; ++level)
        {
            // A missing status reads as 255, which no check expects.
            const std::uint32_t used = std::uint32_t(columns(level) * rows(level));
            EXPECT_GE(builder.cellStatus[level].size(), used) << "level " << level;
            result[level].assign(used, 255);
            if (builder.cellStatus[level].size() >= used)
                std::copy(builder.cellStatus[level].first, builder.cellStatus[level].first + used, result[level].begin());
        }
        return result;
    }

    // The statuses by the classification and merge rules, computed here.
    Statuses referenceStatuses(std::uint32_t levels, float depthJump) const
    {
        Statuses result(levels);
        const std::int32_t width = builder.gridWidth;
        const auto inside = [&](std::int32_t i, std::int32_t j) { return builder.weightGrid[j * width + i] > 0.5f; };
        const auto depth = [&](std::int32_t i, std::int32_t j) { return builder.depthGrid[j * width + i]; };
        std::vector<std::uint8_t>& level0 = result[0];
        for (std::int32_t j = 0; j < rows(0); ++j)
            for (std::int32_t i = 0; i < columns(0); ++i)
            {
                const bool corners[4] = {inside(i, j), inside(i + 1, j), inside(i + 1, j + 1), inside(i, j + 1)};
                const int count = corners[0] + corners[1] + corners[2] + corners[3];
                std::uint8_t status = count == 0 ? CELL_EMPTY : count == 4 ? CELL_FULL : CELL_MIXED;
                const float d[4] = {depth(i, j), depth(i + 1, j), depth(i + 1, j + 1), depth(i, j + 1)};
                for (int k = 0; k < 4 && status == CELL_FULL; ++k)
                    if (std::fabs(d[k] - d[(k + 1) % 4]) > depthJump)
                        status = CELL_DEPTH_JUMP;
                level0.push_back(status);
            }
        for (std::uint32_t level = 1; level < levels; ++level)
        {
            std::vector<std::uint8_t>& fine = result[level - 1];
            const std::int32_t fineColumns = columns(level - 1), fineRows = rows(level - 1);
            const auto at = [&](std::int32_t i, std::int32_t j) -> std::uint8_t& { return fine[j * fineColumns + i]; };
            for (std::int32_t J = 0; J < rows(level); ++J)
                for (std::int32_t I = 0; I < columns(level); ++I)
                {
                    std::uint8_t* children[4] = {&at(2 * I, 2 * J), &at(2 * I + 1, 2 * J), &at(2 * I, 2 * J + 1),
                                                 &at(2 * I + 1, 2 * J + 1)};
                    const auto all = [&](std::uint8_t s) {
                        return std::all_of(children, children + 4, [&](std::uint8_t* c) { return *c == s; });
                    };
                    const auto split = [&](std::int32_t i, std::int32_t j) { return at(i, j) == CELL_MIXED; };
                    std::uint8_t status = CELL_MIXED;
                    if (all(CELL_EMPTY))
                        status = CELL_EMPTY;
                    else if (all(CELL_FULL) && (I == 0 || (!split(2 * I - 1, 2 * J) && !split(2 * I - 1, 2 * J + 1))) &&
                             2 * I + 2 < fineColumns && !split(2 * I + 2, 2 * J) && !split(2 * I + 2, 2 * J + 1) &&
                             (J == 0 || (!split(2 * I, 2 * J - 1) && !split(2 * I + 1, 2 * J - 1))) &&
                             2 * J + 2 < fineRows && !split(2 * I, 2 * J + 2) && !split(2 * I + 1, 2 * J + 2))
                    {
                        status = CELL_FULL;
                        for (std::uint8_t* child : children)
                            *child = CELL_MERGED;
                    }
                    result[level].push_back(status);
                }
        }
        return result;
    }

    // Triangles of the full cells drawn by the drawing pass: two per cell plus
    // one per side midpoint. Notes the side masks of the coarse cells drawn.
    std::uint32_t drawnTriangles(const Statuses& s, std::bitset<16>& masksDrawn) const
    {
        std::uint32_t count = 0;
        for (std::uint32_t level = 0; level < s.size(); ++level)
        {
            const std::int32_t cols = columns(level), rowCount = rows(level);
            const auto mixed = [&](std::int32_t I, std::int32_t J) {
                return I >= 0 && J >= 0 && I < cols && J < rowCount && s[level][J * cols + I] == CELL_MIXED;
            };
            for (std::int32_t J = 0; J < rowCount; ++J)
                for (std::int32_t I = 0; I < cols; ++I)
                {
                    const std::uint8_t status = s[level][J * cols + I];
                    if (status != CELL_FULL && status != CELL_DEPTH_JUMP)
                        continue;
                    count += 2;
                    if (level == 0)
                        continue;
                    const std::bitset<4> sides(mixed(I, J - 1) + 2 * mixed(I + 1, J) + 4 * mixed(I, J + 1) +
                                               8 * mixed(I - 1, J));
                    count += std::uint32_t(sides.count());
                    masksDrawn.set(sides.to_ulong());
                }
        }
        return count;
    }

    // The triangles tile their region like a consistently wound mesh: no
    // directed edge is used twice (which an overlap or a flipped triangle
    // would do), and no vertex lies inside an edge, so neighbouring cells of
    // different levels meet at shared vertices. Needs exactly representable
    // positions (nodes and half-way points).
    void expectConformingMesh() const
    {
        const std::vector<Float3> v = vertexList();
        std::set<std::pair<std::uint32_t, std::uint32_t>> directed, edges;
        std::int32_t failures = 0;
        for (std::uint32_t t = 0; t + 3 <= builder.indices.size(); t += 3)
            for (std::uint32_t k = 0; k < 3; ++k)
            {
                const std::uint32_t a = builder.indices[t + k], b = builder.indices[t + (k + 1) % 3];
                if (!directed.insert({a, b}).second && ++failures <= 5)
                    ADD_FAILURE() << "edge (" << v[a].x << ", " << v[a].y << ") - (" << v[b].x << ", " << v[b].y
                                  << ") used twice in one direction";
                edges.insert({std::min(a, b), std::max(a, b)});
            }
        for (const auto& [a, b] : edges)
        {
            const double ex = double(v[b].x) - v[a].x, ey = double(v[b].y) - v[a].y;
            for (std::uint32_t k = 0; k < v.size(); ++k)
            {
                const double px = double(v[k].x) - v[a].x, py = double(v[k].y) - v[a].y;
                const double along = px * ex + py * ey;
                if (k != a && k != b && px * ey - py * ex == 0.0 && along > 0.0 && along < ex * ex + ey * ey &&
                    ++failures <= 5)
                    ADD_FAILURE() << "vertex " << k << " (" << v[k].x << ", " << v[k].y << ") inside edge ("
                                  << v[a].x << ", " << v[a].y << ") - (" << v[b].x << ", " << v[b].y << ")";
            }
        }
    }

    // Every vertex is used and no two share a position.
    void expectSharedVertices() const
    {
        std::vector<bool> used(builder.vertices.size(), false);
        for (const std::uint32_t index : builder.indices)
        {
            ASSERT_LT(index, builder.vertices.size());
            used[index] = true;
        }
        EXPECT_EQ(std::count(used.begin(), used.end(), false), 0);
        std::set<std::pair<float, float>> positions;
        for (const Float3& p : builder.vertices)
            EXPECT_TRUE(positions.insert({p.x, p.y}).second) << "two vertices at (" << p.x << ", " << p.y << ")";
    }

    // Sum of the triangles' areas, each expected with the sign of the winding.
    double orientedArea() const
    {
        const std::vector<Float3> v = vertexList();
        double total = 0.0;
        for (std::uint32_t t = 0; t + 3 <= builder.indices.size(); t += 3)
        {
            const double area =
                signedArea(v[builder.indices[t]], v[builder.indices[t + 1]], v[builder.indices[t + 2]]) * 0.5;
            EXPECT_GT(builder.windingOrder ? area : -area, 0.0) << "triangle " << t / 3;
            total += std::fabs(area);
        }
        return total;
    }
};

TEST_F(MultiLevelExtraction, FourByFourFullCellsMergeOnlyTheFirstBlock)
{
    makeGrid(5, 5);
    fillInsideWithNodeDepths();
    const std::vector<std::uint32_t> expected = {
        0,  1,  3,  1,  2,  3,  1,  4,  5,  1,  5,  2,  3,  2,  6,  3,  6,  7,  2,  5,  6,  5,  8,  6,  // rows 0, 1
        9,  10, 12, 10, 11, 12, 10, 7,  13, 10, 13, 11, 7,  6,  13, 6,  14, 13, 6,  8,  15, 6,  15, 14, // row 2
        12, 11, 16, 12, 16, 17, 11, 13, 16, 13, 18, 16, 13, 14, 19, 13, 19, 18, 14, 15, 19, 15, 20, 19, // row 3
        21, 0,  3,  21, 3,  10, 3,  7,  10, 21, 10, 9}; // the merged cell, midpoints on sides 1 and 2
    for (const bool winding : {true, false})
    {
        SCOPED_TRACE(winding ? "counter-clockwise" : "clockwise");
        builder.setWindingOrder(winding);
        extract(2, 0.5f);
        expectNodeVertices({{2, 0}, {3, 0}, {3, 1}, {2, 1}, {4, 0}, {4, 1}, {3, 2}, {2, 2}, {4, 2}, {0, 2}, {1, 2},
                            {1, 3}, {0, 3}, {2, 3}, {3, 3}, {4, 3}, {1, 4}, {0, 4}, {2, 4}, {3, 4}, {4, 4}, {0, 0}});
        EXPECT_EQ(indexList(), winding ? expected : reversedTriangles(expected));
    }
    const Statuses s = statuses(2);
    const std::uint8_t M = CELL_MERGED, F = CELL_FULL, X = CELL_MIXED;
    EXPECT_EQ(s[0], (std::vector<std::uint8_t>{M, M, F, F, M, M, F, F, F, F, F, F, F, F, F, F}));
    EXPECT_EQ(s[1], (std::vector<std::uint8_t>{F, X, X, X}));
}

TEST_F(MultiLevelExtraction, FiveByFiveFullCellsLeaveTheLastColumnAndRowFine)
{
    makeGrid(6, 6);
    fillInsideWithNodeDepths();
    const std::vector<std::uint32_t> expected = {
        0,  1,  3,  1,  2,  3,  3,  2,  4,  3,  4,  5,  5,  4,  7,  4,  6,  7,  7,  6,  8,  7,  8,  9, // column 4
        10, 11, 13, 11, 12, 13, 11, 14, 15, 11, 15, 12, 14, 16, 15, 16, 17, 15, 16, 9,  18, 16, 18,
        17, 9,  8,  18, 8,  19, 18,                                                                 // row 4
        20, 21, 23, 21, 22, 23, 21, 0,  5,  21, 5,  22, 23, 22, 14, 23, 14, 10, 22, 5,  14, 5,  9,  14}; // level 1
    for (const bool winding : {true, false})
    {
        SCOPED_TRACE(winding ? "counter-clockwise" : "clockwise");
        builder.setWindingOrder(winding);
        extract(2, 0.5f);
        expectNodeVertices({{4, 0}, {5, 0}, {5, 1}, {4, 1}, {5, 2}, {4, 2}, {5, 3}, {4, 3}, {5, 4}, {4, 4}, {0, 4}, {1, 4},
                            {1, 5}, {0, 5}, {2, 4}, {2, 5}, {3, 4}, {3, 5}, {4, 5}, {5, 5}, {0, 0}, {2, 0}, {2, 2}, {0, 2}});
        EXPECT_EQ(indexList(), winding ? expected : reversedTriangles(expected));
    }
    const Statuses s = statuses(2);
    for (std::int32_t j = 0; j < 5; ++j)
        for (std::int32_t i = 0; i < 5; ++i)
            EXPECT_EQ(s[0][j * 5 + i], i < 4 && j < 4 ? CELL_MERGED : CELL_FULL) << i << ", " << j;
    EXPECT_EQ(s[1], (std::vector<std::uint8_t>(4, CELL_FULL)));
}

struct JumpCase
{
    const char* name;
    float nodeDepth; // of node (3, 3); every other node has depth 0.5
    float depthJump;
    bool jumps;
};

std::ostream& operator<<(std::ostream& out, const JumpCase& c)
{
    return out << c.name;
}

class MultiLevelDepthJump : public MultiLevelExtraction, public ::testing::WithParamInterface<JumpCase>
{
};

TEST_P(MultiLevelDepthJump, JumpKeepsItsCellsFineAndGivesNeighboursMidpoints)
{
    // 8 x 8 full cells; the node (3, 3) is a corner of the four level-0 cells
    // of level-1 block (1, 1).
    makeGrid(9, 9);
    fillAll(1.0f, 0.5f);
    setNode(3, 3, 1.0f, GetParam().nodeDepth);
    for (const bool winding : {true, false})
    {
        SCOPED_TRACE(winding ? "counter-clockwise" : "clockwise");
        builder.setWindingOrder(winding);
        extract(2, GetParam().depthJump);
        const Statuses s = statuses(2);
        for (std::int32_t j = 0; j < 8; ++j)
            for (std::int32_t i = 0; i < 8; ++i)
            {
                // Blocks 0 to 2 merge, except (1, 1) when its cells jump.
                const bool aroundNode = (i == 2 || i == 3) && (j == 2 || j == 3);
                const std::uint8_t expected = aroundNode && GetParam().jumps ? CELL_DEPTH_JUMP
                                              : i < 6 && j < 6              ? CELL_MERGED
                                                                            : CELL_FULL;
                EXPECT_EQ(s[0][j * 8 + i], expected) << "level-0 cell " << i << ", " << j;
            }
        for (std::int32_t J = 0; J < 4; ++J)
            for (std::int32_t I = 0; I < 4; ++I)
            {
                // The last column and row of blocks have no fine cells after them.
                const bool merges = I < 3 && J < 3 && !(I == 1 && J == 1 && GetParam().jumps);
                EXPECT_EQ(s[1][J * 4 + I], merges ? CELL_FULL : CELL_MIXED) << "level-1 cell " << I << ", " << J;
            }
        EXPECT_DOUBLE_EQ(orientedArea(), 64.0);
        expectConformingMesh();
        expectSharedVertices();
        if (GetParam().jumps)
        {
            // 32 level-0 cells, 8 blocks with 10 midpoints among them; 22 nodes
            // (block centres, sides between merged blocks or on the border)
            // carry no vertex.
            EXPECT_EQ(builder.indices.size(), 3u * 90u);
            EXPECT_EQ(builder.vertices.size(), 59u);
        }
        for (const Float3& v : builder.vertices)
            EXPECT_EQ(v.z, v.x == 3.0f && v.y == 3.0f ? GetParam().nodeDepth : 0.5f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MultiLevelDepthJump,
                         ::testing::Values(JumpCase{"far_behind", 5.0f, 1.0f, true},
                                           JumpCase{"far_in_front", -4.0f, 1.0f, true},
                                           JumpCase{"exactly_the_jump", 1.5f, 1.0f, false}, // no jump
                                           JumpCase{"just_over_the_jump", 1.5f, std::nextafter(1.0f, 0.0f), true},
                                           JumpCase{"jump_not_a_number", 5.0f, std::numeric_limits<float>::quiet_NaN(),
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MultiLevelExtraction, NothingInsideGivesEmptyOutputsAndEmptyCellsAtEveryLevel)
{
    makeGrid(33, 17);
    fillAll(1.0f, 0.5f);
    extract(10, 0.5f); // leaves non-empty statuses behind
    ASSERT_GT(builder.indices.size(), 0u);

    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
        builder.weightGrid[n] = n % 3 == 0 ? 0.5f : 0.0f; // exactly 0.5 is outside
    extract(10, 0.5f);
    EXPECT_EQ(builder.vertices.size(), 0u);
    EXPECT_EQ(builder.indices.size(), 0u);
    std::uint32_t expectedSize = 32 * 16;
    const Statuses s = statuses(10);
    for (std::uint32_t level = 0; level < 10; ++level, expectedSize >>= 2)
    {
        EXPECT_EQ(builder.cellStatus[level].size(), expectedSize) << "level " << level;
        EXPECT_EQ(std::count(s[level].begin(), s[level].end(), CELL_EMPTY), std::ptrdiff_t(s[level].size()))
            << "level " << level;
    }
}

class MultiLevelWithoutFullCells : public MultiLevelExtraction, public ::testing::WithParamInterface<std::uint32_t>
{
};

TEST_P(MultiLevelWithoutFullCells, GivesTheSingleLevelMeshForEveryLevelCount)
{
    makeGrid(23, 18);
    std::mt19937 random(GetParam());
    const auto unit = [&] { return float(random() >> 8) * (1.0f / 16777216.0f); };
    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
        setNode(n % 23, n / 23, unit() * 1.2f, unit() < 0.2f ? emptyDepth : 0.2f + unit());
    // Break every full cell by taking its last corner outside.
    for (std::int32_t j = 0; j + 1 < 18; ++j)
        for (std::int32_t i = 0; i + 1 < 23; ++i)
        {
            const auto w = [&](std::int32_t a, std::int32_t b) { return builder.weightGrid[b * 23 + a]; };
            if (w(i, j) > 0.5f && w(i + 1, j) > 0.5f && w(i, j + 1) > 0.5f && w(i + 1, j + 1) > 0.5f)
                builder.weightGrid[(j + 1) * 23 + i + 1] = unit() * 0.5f;
        }

    for (const bool winding : {true, false})
    {
        builder.setWindingOrder(winding);
        ASSERT_TRUE(builder.extractSurface());
        const std::vector<Float3> single = vertexList();
        const std::vector<std::uint32_t> singleIndices = indexList();
        ASSERT_GT(singleIndices.size(), 0u);
        for (std::uint32_t levels = 2; levels <= 10; ++levels)
            for (const float jump : {0.0f, 0.05f, std::numeric_limits<float>::quiet_NaN()})
            {
                SCOPED_TRACE(::testing::Message() << "winding " << winding << " levels " << levels << " jump " << jump);
                extract(levels, jump);
                const std::vector<Float3> multi = vertexList();
                ASSERT_EQ(multi.size(), single.size());
                EXPECT_EQ(std::memcmp(multi.data(), single.data(), single.size() * sizeof(Float3)), 0);
                EXPECT_EQ(indexList(), singleIndices);
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MultiLevelWithoutFullCells, ::testing::Values(1u, 2u, 3u));

TEST_F(MultiLevelExtraction, LevelsWithoutCellsAddNothing)
{
    // 16 x 16 cells: level 4 has one cell, levels 5 and up none. 7 x 3 cells:
    // level 2 and up none.
    for (const Node size : {Node{17, 17}, Node{8, 4}})
    {
        makeGrid(size.i, size.j);
        fillInsideWithNodeDepths();
        const std::uint32_t lastLevelWithCells = size.i == 17 ? 4 : 1;
        extract(lastLevelWithCells + 1, 0.5f);
        const std::vector<Float3> reference = vertexList();
        const std::vector<std::uint32_t> referenceIndices = indexList();
        for (std::uint32_t levels = lastLevelWithCells + 2; levels <= 10; ++levels)
        {
            SCOPED_TRACE(::testing::Message() << size.i << " nodes wide, levels " << levels);
            extract(levels, 0.5f);
            const std::vector<Float3> v = vertexList();
            ASSERT_EQ(v.size(), reference.size());
            EXPECT_EQ(std::memcmp(v.data(), reference.data(), v.size() * sizeof(Float3)), 0);
            EXPECT_EQ(indexList(), referenceIndices);
        }
    }
}

TEST_F(MultiLevelExtraction, RandomGridsMergeByTheRulesAndMeetWithoutTJunctions)
{
    // 32 x 32 cells (no level leaves a column or row over), a few covered
    // discs with weights 0 or 1 (edge points half-way), and scattered nodes
    // that jump in depth, sparse in some grids and dense in others.
    std::bitset<16> masksDrawn;
    for (std::uint32_t seed = 1; seed <= 12; ++seed)
    {
        makeGrid(33, 33);
        std::mt19937 random(seed);
        const auto below = [&](std::uint32_t n) { return std::int32_t(random() % n); };
        struct Disc
        {
            std::int32_t x, y, r2;
        };
        std::vector<Disc> discs;
        for (std::int32_t k = 0, count = 1 + below(3); k < count; ++k)
            discs.push_back({below(33), below(33), 20 + below(300)});
        const std::uint32_t jumpOdds = seed % 2 == 0 ? 40 : 12;
        for (std::int32_t j = 0; j < 33; ++j)
            for (std::int32_t i = 0; i < 33; ++i)
            {
                bool covered = false;
                for (const Disc& d : discs)
                    covered = covered || (i - d.x) * (i - d.x) + (j - d.y) * (j - d.y) <= d.r2;
                setNode(i, j, covered ? 1.0f : 0.0f, below(jumpOdds) == 0 ? 3.0f : 0.5f);
            }

        ASSERT_TRUE(builder.extractSurface());
        double singleArea = 0.0;
        for (std::uint32_t t = 0; t + 3 <= builder.indices.size(); t += 3)
            singleArea += std::fabs(signedArea(builder.vertices[builder.indices[t]],
                                               builder.vertices[builder.indices[t + 1]],
                                               builder.vertices[builder.indices[t + 2]])) *
                          0.5;
        const std::uint32_t singleTriangles = builder.indices.size() / 3;

        for (std::uint32_t levels = 2; levels <= 6; ++levels)
            for (const bool winding : {true, false})
                {
                    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", levels " << levels << ", winding " << winding);
                    builder.setWindingOrder(winding);
                    extract(levels, 1.0f);
                    const Statuses expected = referenceStatuses(levels, 1.0f);
                    const Statuses actual = statuses(levels);
                    for (std::uint32_t level = 0; level < levels; ++level)
                        EXPECT_EQ(actual[level], expected[level]) << "statuses of level " << level;

                    const auto fullCells = std::uint32_t(std::count_if(
                        expected[0].begin(), expected[0].end(), [](std::uint8_t s) { return s != CELL_EMPTY && s != CELL_MIXED; }));
                    EXPECT_EQ(builder.indices.size() / 3, singleTriangles - 2 * fullCells + drawnTriangles(expected, masksDrawn));
                    EXPECT_NEAR(orientedArea(), singleArea, 1e-9 * singleArea);
                    expectConformingMesh();
                    expectSharedVertices();
                    if (HasFailure())
                        return;
                }
    }
    // The grids drew coarse cells with every combination of side midpoints,
    // so every row of both triangulation tables took part.
    EXPECT_TRUE(masksDrawn.all()) << masksDrawn;
}

// Wide grids, where the merge pass decides eight blocks at once: many small
// covered discs with holes and depth jumps make full blocks beside split
// ones on every side, and the statuses of every level must follow the rules.
// Cells per row and column are multiples of 16, so no level leaves a column
// or row over and the mesh has no T-junction.
struct WideGrid
{
    const char* name;
    std::int32_t width, height;
};

class MultiLevelWideGrid : public MultiLevelExtraction, public ::testing::WithParamInterface<WideGrid>
{
};

TEST_P(MultiLevelWideGrid, MergesByTheRules)
{
    const WideGrid grid = GetParam();
    makeGrid(grid.width, grid.height);
    std::mt19937 random(std::uint32_t(grid.width * 7 + grid.height));
    const auto below = [&](std::uint32_t n) { return std::int32_t(random() % n); };
    for (std::int32_t j = 0; j < grid.height; ++j)
        for (std::int32_t i = 0; i < grid.width; ++i)
        {
            const std::int32_t dx = i % 24 - 12, dy = j % 20 - 10;
            const bool covered = dx * dx + dy * dy < 90 && below(40) != 0;
            setNode(i, j, covered ? 1.0f : 0.0f, below(30) == 0 ? 3.0f : 0.5f);
        }
    for (std::uint32_t levels = 2; levels <= 4; ++levels)
    {
        SCOPED_TRACE(::testing::Message() << "levels " << levels);
        extract(levels, 1.0f);
        const Statuses expected = referenceStatuses(levels, 1.0f);
        const Statuses actual = statuses(levels);
        for (std::uint32_t level = 0; level < levels; ++level)
            EXPECT_EQ(actual[level], expected[level]) << "statuses of level " << level;
        expectConformingMesh();
        expectSharedVertices();
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, MultiLevelWideGrid,
                         ::testing::Values(WideGrid{"width_97", 97, 33}, WideGrid{"width_129", 129, 17}),
                         [](const auto& info) { return std::string(info.param.name); });

// The covered-region cases: the shape names the nodes of a 150 x 30 grid (a
// row of cells spans three blocks of 64) that a particle reached.
class MultiLevelCoveredRegion : public MultiLevelExtraction, public ::testing::WithParamInterface<CoveredShape>
{
};

// Extraction that works only on the splat's covered region gives the mesh of
// the whole grid, also right after a build that gave every node a vertex.
TEST_P(MultiLevelCoveredRegion, GivesTheWholeGridsMesh)
{
    const CoveredShape shape = GetParam();
    makeGrid(150, 30);
    std::mt19937 random(17);
    const auto unit = [&] { return float(random() >> 8) * (1.0f / 16777216.0f); };
    std::vector<float> weights(builder.gridNodeCount, 0.0f), depths(builder.gridNodeCount, emptyDepth);
    for (std::int32_t n = 0; n < builder.gridNodeCount; ++n)
        if (shape.covers(n % 150, n / 150))
        {
            // Mostly inside, so that coarse cells merge, with holes.
            weights[n] = unit() < 0.85f ? 0.6f + unit() : unit() * 0.5f;
            depths[n] = 0.25f + unit() * 0.01f;
        }
    const auto setGrid = [&] {
        std::copy(weights.begin(), weights.end(), builder.weightGrid.first);
        std::copy(depths.begin(), depths.end(), builder.depthGrid.first);
    };
    for (const std::uint32_t levels : {2u, 4u})
    {
        SCOPED_TRACE(::testing::Message() << levels << " levels");
        setGrid();
        extract(levels, 0.05f);
        const std::vector<Float3> wholeGrid = vertexList();
        const std::vector<std::uint32_t> wholeGridIndices = indexList();

        // A build with every node inside first, then the exact region.
        fillInsideWithNodeDepths();
        extract(levels, 0.05f);
        setGrid();
        setCoveredRegion(shape.covers);
        extract(levels, 0.05f);
        const std::vector<Float3> covered = vertexList();
        ASSERT_EQ(covered.size(), wholeGrid.size());
        if (!wholeGrid.empty())
            EXPECT_EQ(std::memcmp(covered.data(), wholeGrid.data(), wholeGrid.size() * sizeof(Float3)), 0);
        EXPECT_EQ(indexList(), wholeGridIndices);

        // Back to the whole grid for the next level count.
        coverWholeGrid();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MultiLevelCoveredRegion,
    ::testing::Values(
        CoveredShape{"Disc", [](std::int32_t i, std::int32_t j) { return (i - 20) * (i - 20) + (j - 15) * (j - 15) < 120; }},
        CoveredShape{"BandOfRowsTouchingBothSides", [](std::int32_t, std::int32_t j) { return j >= 9 && j < 21; }},
        CoveredShape{"FirstAndLastRows", [](std::int32_t, std::int32_t j) { return j < 5 || j >= 25; }},
        CoveredShape{"TwoIslands", [](std::int32_t i, std::int32_t j) { return j > 3 && j < 22 && (i < 9 || i > 28); }},
        CoveredShape{"OneNode", [](std::int32_t i, std::int32_t j) { return i == 7 && j == 11; }},
        CoveredShape{"DiscAcrossABlockEnd",
                     [](std::int32_t i, std::int32_t j) { return (i - 64) * (i - 64) + (j - 15) * (j - 15) < 90; }},
        CoveredShape{"ColumnsBesideABlockEnd", [](std::int32_t i, std::int32_t j) { return (i == 64 || i == 65) && j > 3; }},
        CoveredShape{"RightEndOfTheLastRows", [](std::int32_t i, std::int32_t j) { return i >= 120 && j >= 12; }},
        CoveredShape{"Nothing", [](std::int32_t, std::int32_t) { return false; }}),
    [](const ::testing::TestParamInfo<CoveredShape>& info) { return std::string(info.param.name); });

// Rows whose worst case fits in the outputs' room are written in place by a
// routine built per cell case; others grow the outputs cell by cell. Both
// must give the same mesh: a build on empty outputs (which grow) against the
// next build on the same grids (which finds room), on grids with covered
// discs, NaN weights and depths, weights at the level, inside nodes without
// a depth and depth jumps, with widths around multiples of 64 cells.
struct RoomCase
{
    const char* name;
    std::int32_t width, height;
};

class MultiLevelRoom : public MultiLevelExtraction, public ::testing::WithParamInterface<RoomCase>
{
};

TEST_P(MultiLevelRoom, GivesTheSameMeshWhetherTheOutputsGrowOrHaveRoom)
{
    const RoomCase c = GetParam();
    makeGrid(c.width, c.height);
    coverWholeGrid();
    std::mt19937 random(std::uint32_t(c.width * 1000 + c.height));
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float specialWeights[] = {0.5f, 0.500005f, std::numeric_limits<float>::quiet_NaN()};
    const float specialDepths[] = {emptyDepth, std::numeric_limits<float>::quiet_NaN(), 3.0f};
    for (std::int32_t j = 0; j < c.height; ++j)
        for (std::int32_t i = 0; i < c.width; ++i)
        {
            const float dx = float(i % 37) - 18.0f, dy = float(j % 29) - 14.0f;
            float weight = dx * dx + dy * dy < 150.0f ? 1.0f : 0.6f * unit(random);
            float depth = weight > 0.0f ? 0.5f : emptyDepth;
            if (unit(random) < 0.03f)
                weight = specialWeights[random() % 3];
            if (unit(random) < 0.03f)
                depth = specialDepths[random() % 3];
            setNode(i, j, weight, depth);
        }
    // The scalar path, and the AVX-512 one where the processor has it (it
    // takes the rows that find room).
    std::vector<bool> avx512Paths{false};
    if (ky::processorHasAvx2() && ky::processorHasAvx512())
        avx512Paths.push_back(true);
    for (const bool avx512 : avx512Paths)
        for (const std::uint32_t levels : {2u, 4u})
            for (const bool winding : {true, false})
            {
                SCOPED_TRACE(::testing::Message() << "AVX-512 " << avx512 << ", levels " << levels << ", winding "
                                                  << winding);
                builder.avx512Available = avx512;
                builder.setWindingOrder(winding);
                ASSERT_TRUE(builder.vertices.resize(0, Float3{}));
                ASSERT_TRUE(builder.indices.resize(0, 0));
                extract(levels, 1.0f);
                const std::vector<Float3> grown = vertexList();
                const std::vector<std::uint32_t> grownIndices = indexList();
                extract(levels, 1.0f);
                const std::vector<Float3> v = vertexList();
                ASSERT_EQ(v.size(), grown.size());
                EXPECT_EQ(std::memcmp(v.data(), grown.data(), v.size() * sizeof(Float3)), 0);
                EXPECT_EQ(indexList(), grownIndices);
            }
}

INSTANTIATE_TEST_SUITE_P(Grids, MultiLevelRoom,
                         ::testing::Values(RoomCase{"width_65", 65, 40}, RoomCase{"width_66", 66, 41},
                                           RoomCase{"width_130", 130, 70}, RoomCase{"width_200", 200, 90}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
