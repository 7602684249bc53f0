#include "support/GridFixture.h"

#include <cmath>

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
