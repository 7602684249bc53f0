#pragma once

#include "formats/MeshWriters.h"
#include "host/Camera.h"

#include <KyExtensions/KyExtensionParticleSurface.h>

namespace kyhost
{

// True when a triangle wound counter-clockwise on the camera's screen
// (normalised-device x to the right, y up) has its right-hand normal
// (e1 x e2) towards the viewer. That holds for the usual right-handed
// cameras; a left-handed camera's picture is a mirror image of the world, so
// there the right-hand normal of such a triangle points away.
bool screenCounterClockwiseFacesViewer(const Matrix& viewProjection);

// Copies the library's last mesh into the form the writers and the preview
// take, oriented for the camera it was built with: every normal towards the
// viewer, and every triangle counter-clockwise as seen from the viewer (its
// right-hand normal towards the viewer too), or clockwise when asked. The
// library must have built with its default winding (counter-clockwise in
// viewport space). This is the one place that decides the orientation of the
// tool's outputs; the mesh files and the preview all go through it. The
// vertices are moved `nearerBy` world units towards the viewer
// (moveTowardViewer), the tool's depth correction.
kyformats::SurfaceMesh takeMesh(const KyExtensionParticleSurface& surface, const Matrix& viewProjection,
                                bool counterClockwise = true, double nearerBy = 0);

} // namespace kyhost
