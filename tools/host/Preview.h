#pragma once

#include "formats/MeshWriters.h"
#include "host/Camera.h"

#include <cstdint>
#include <vector>

namespace kyhost
{

// The mesh as the camera sees it, width x height RGB pixels, rows from the
// top. particles, when given, are drawn over the surface as discs of their
// radius on screen (particleRadius in world units; at least a pixel): solid
// where they are in front of it, faint where the surface hides them.
std::vector<std::uint8_t> renderPreview(const kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, int width,
                                        int height, const std::vector<float>* particles, double particleRadius = 0);

} // namespace kyhost
