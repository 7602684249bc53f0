#include "support/GridFixture.h"
#include "surface/SplatKernels.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{
class VertexNormals : public ky::test::GridFixture
{
protected:
    void expectNormal(std::uint32_t v, float x, float y, float z)
    {
        EXPECT_FLOAT_EQ(builder.normals[v].x, x) << v;
        EXPECT_FLOAT_EQ(builder.normals[v].y, y) << v;
        EXPECT_FLOAT_EQ(builder.normals[v].z, z) << v;
    }
};

TEST_F(VertexNormals, RightTriangleFacesAwayFromItsWindingOrientation)
{
    setMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
    ASSERT_TRUE(builder.computeNormals());
    for (std::uint32_t v = 0; v < 3; ++v)
        expectNormal(v, 0, 0, -1);

    builder.setWindingOrder(false);
    ASSERT_TRUE(builder.computeNormals());
    for (std::uint32_t v = 0; v < 3; ++v)
        expectNormal(v, 0, 0, 1);
}

TEST_F(VertexNormals, WeightIsTheAngleAtTheFirstCorner)
{
    // Two triangles with opposite normals meet at vertex 0: one with a
    // 120-degree first corner facing -z, one right-angled facing +z (weight
    // pi/2). The obtuse corner weighs arcsin(sin 120) = pi/3, less than pi/2,
    // so vertex 0 faces +z; weighted by the angle itself (2 pi/3) it would
    // face -z.
    const float c = -0.5f, s = 0.8660254f;
    setMesh({{0, 0, 0}, {1, 0, 0}, {c, s, 0}, {0, 1, 0}}, {0, 1, 2, 0, 3, 1});
    ASSERT_TRUE(builder.computeNormals());
    expectNormal(0, 0, 0, 1);
    expectNormal(2, 0, 0, -1);
    expectNormal(3, 0, 0, 1);
}

TEST_F(VertexNormals, UnusedAndDegenerateVerticesGetZero)
{
    setMesh({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {5, 5, 5}, {0, 0, 0}}, {0, 1, 2, 0, 0, 4});
    ASSERT_TRUE(builder.computeNormals());
    ASSERT_EQ(builder.normals.size(), 5u);
    for (std::uint32_t v = 0; v < 5; ++v)
        expectNormal(v, 0, 0, 0);
}

TEST_F(VertexNormals, EmptyMeshOwnsNoStorage)
{
    setMesh({{0, 0, 0}}, {});
    ASSERT_TRUE(builder.computeNormals());
    setMesh({}, {});
    ASSERT_TRUE(builder.computeNormals());
    EXPECT_EQ(builder.normals.first, nullptr);
}
} // namespace

namespace
{
// The stage as plainly as it can be written, one triangle at a time, with
// the C runtime's arc sine (proven equal to the library's for every float by
// bench/arcsine).
std::vector<Float3> referenceNormals(const std::vector<Float3>& p, const std::vector<std::uint32_t>& index,
                                     bool windingOrder)
{
    const auto sub = [](Float3 a, Float3 b) { return Float3{a.x - b.x, a.y - b.y, a.z - b.z}; };
    const auto cross = [](Float3 a, Float3 b) {
        return Float3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    };
    const auto length = [](Float3 v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); };
    std::vector<Float3> n(p.size(), Float3{0, 0, 0});
    for (std::size_t t = 0; t + 2 < index.size(); t += 3)
    {
        const Float3 e1 = sub(p[index[t + 1]], p[index[t]]), e2 = sub(p[index[t + 2]], p[index[t]]);
        Float3 f = windingOrder ? cross(e2, e1) : cross(e1, e2);
        const float len = length(f);
        if (len != 0.0f)
        {
            const float inverse = 1.0f / len;
            f = Float3{f.x * inverse, f.y * inverse, f.z * inverse};
        }
        const float edges = length(e1) * length(e2);
        const float s = edges != 0.0f ? len / edges : len;
        const float w = s >= 1.0f ? 1.5707964f : static_cast<float>(std::asin(double(s)));
        for (int k = 0; k < 3; ++k)
        {
            Float3& sum = n[index[t + k]];
            sum.x += w * f.x;
            sum.y += w * f.y;
            sum.z += w * f.z;
        }
    }
    for (Float3& v : n)
    {
        const float len = length(v);
        if (len != 0.0f)
        {
            const float inverse = 1.0f / len;
            v = Float3{v.x * inverse, v.y * inverse, v.z * inverse};
        }
    }
    return n;
}

class VertexNormalsReference : public VertexNormals, public ::testing::WithParamInterface<bool>
{
};

// A random mesh of 1,001 triangles over 203 vertices, with shared corners,
// repeated corners, zero-length edges and tiny vectors, against the plain
// stage bit for bit; four, eight or sixteen triangles and four or sixteen
// vertices go side by side in the library, so the counts leave some over.
TEST_P(VertexNormalsReference, MatchesThePlainStageBitForBit)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
    std::vector<Float3> points;
    for (int k = 0; k < 203; ++k)
        points.push_back(k % 50 == 0 ? Float3{1e-25f, -1e-25f, 1e-25f} : Float3{coordinate(random), coordinate(random), coordinate(random)});
    std::vector<std::uint32_t> triangles;
    for (int t = 0; t < 1001; ++t)
    {
        const std::uint32_t a = random() % 203, b = t % 97 == 0 ? a : std::uint32_t(random() % 203);
        triangles.insert(triangles.end(), {a, b, std::uint32_t(random() % 203)});
    }
    triangles.push_back(5); // a leftover index takes no part
    setMesh(points, triangles);
    builder.setWindingOrder(GetParam());
    const std::vector<Float3> expected = referenceNormals(points, triangles, GetParam());
    // The SSE2 path, and where the processor has them the AVX2 one (eight
    // triangles side by side) and the AVX-512 one (sixteen triangles,
    // sixteen vertices in the unit pass); what is left over goes eight,
    // four or one at a time.
    struct Path
    {
        bool avx2, avx512;
    };
    std::vector<Path> paths{{false, false}};
    if (ky::processorHasAvx2())
        paths.push_back({true, false});
    if (ky::processorHasAvx2() && ky::processorHasAvx512())
        paths.push_back({true, true});
    // The AVX-512 path reads the corners straight from the vertices when
    // the array has room after its last vertex, and from a padded copy when
    // it has none: both layouts.
    for (const bool spareRoom : {true, false})
    {
        if (!spareRoom)
            ASSERT_TRUE(builder.vertices.resize(builder.vertices.size(), Float3{}));
        ASSERT_EQ(builder.vertices.capacity() > builder.vertices.size(), spareRoom);
        for (const auto [avx2, avx512] : paths)
        {
            builder.avx2Available = avx2;
            builder.avx512Available = avx512;
            ASSERT_TRUE(builder.computeNormals());
            ASSERT_EQ(builder.normals.size(), expected.size());
            for (std::uint32_t v = 0; v < expected.size(); ++v)
                ASSERT_EQ(std::memcmp(&builder.normals[v], &expected[v], sizeof(Float3)), 0)
                    << v << " AVX2 " << avx2 << " AVX-512 " << avx512 << " spare room " << spareRoom;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Windings, VertexNormalsReference, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "counterClockwise" : "clockwise";
                         });
} // namespace
