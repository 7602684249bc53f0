#pragma once

#include "host/Camera.h"
#include "host/SurfacePipeline.h"
#include "kysurface/Commands.h"

#include <optional>
#include <string>

namespace kysurface
{

// The camera of a frame or a sequence: its matrix and, for the look-at
// cameras, the values that build it.
struct ChosenCamera
{
    kyhost::Matrix matrix{};
    std::optional<kyhost::LookAt> lookAt; // nothing for --view-projection
};

// The automatic framing of the particles in `bounds` (a box smaller than
// `particleRadius` is framed as a ball of that radius), with any look-at
// option replacing its part, or the explicit matrix. Throws UsageError.
ChosenCamera chooseCamera(const ViewOptions& options, const kyhost::Viewport& viewport, const kyhost::Bounds& bounds,
                          double particleRadius = 0);

// Checks the camera options alone, before any file is read. Throws UsageError.
void checkCameraOptions(const ViewOptions& options, const kyhost::Viewport& viewport);

// True when the options leave the camera to the automatic framing.
bool cameraIsAutomatic(const ViewOptions& options);

// The options that give the same camera again, e.g.
// "--size 1280x720 --eye 1,2,3 --target 0,0,0 --up 0,1,0 --fov 45 --near 0.1 --far 10".
std::string cameraOptions(const ChosenCamera& camera, const kyhost::Viewport& viewport);

// Particles of the frame that the camera does not see (behind it, or outside
// the picture).
std::size_t particlesOutOfView(const std::vector<float>& positions, const kyhost::Matrix& viewProjection);

// "1280x720" -> viewport; throws UsageError.
kyhost::Viewport parseSize(const std::string& text);

} // namespace kysurface
