#pragma once

#include "formats/MeshWriters.h"
#include "kysurface/Camera.h"

#include <KyExtensions/KyExtensionParticleSurface.h>

namespace kysurface
{

// Copies the library's last mesh into the form the writers and the preview
// take. This is the one place that decides which way the triangles wind and
// the normals point in the tool's output for the camera it used; every
// output (OBJ, PLY, preview) goes through it.
kyformats::SurfaceMesh takeMesh(const KyExtensionParticleSurface& surface, const Matrix& viewProjection);

} // namespace kysurface
