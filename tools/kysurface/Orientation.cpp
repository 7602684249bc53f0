// The tool's outputs keep the library's orientation as it is: triangles in
// the winding requested with --winding and normals as the library computed
// them. A camera-dependent correction, if one is ever needed, belongs here
// and nowhere else, so the mesh files and the preview can't disagree.

#include "kysurface/Orientation.h"

namespace kysurface
{

kyformats::SurfaceMesh takeMesh(const KyExtensionParticleSurface& surface, const Matrix&)
{
    kyformats::SurfaceMesh mesh;
    const DynamicArray<Float3>& vertices = surface.getVertices();
    const DynamicArray<Float3>& normals = surface.getNormals();
    const DynamicArray<std::uint32_t>& indices = surface.getIndices();
    mesh.positions.resize(std::size_t{vertices.size()} * 3);
    mesh.normals.resize(std::size_t{vertices.size()} * 3, 0.0f);
    for (std::uint32_t v = 0; v < vertices.size(); ++v)
    {
        mesh.positions[3 * v] = vertices[v].x;
        mesh.positions[3 * v + 1] = vertices[v].y;
        mesh.positions[3 * v + 2] = vertices[v].z;
        if (v < normals.size())
        {
            mesh.normals[3 * v] = normals[v].x;
            mesh.normals[3 * v + 1] = normals[v].y;
            mesh.normals[3 * v + 2] = normals[v].z;
        }
    }
    mesh.indices.assign(indices.begin(), indices.end());
    return mesh;
}

} // namespace kysurface
