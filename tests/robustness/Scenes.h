#pragma once

#include <array>
#include <string>
#include <vector>

// Particle clouds and cameras for the robustness tests and the fuzz seeds.
namespace ky::test
{
// Positions x, y, z of one frame, three floats a particle.
using Particles = std::vector<float>;

// The POINTS of a legacy binary VTK file (big-endian float or double); empty
// when the file is missing or not of that kind.
Particles readBigEndianVtkPoints(const std::string& path);

// A generated cloud: a ball of fluid resting on a thin sheet, spaced like a
// simulation at particle radius 0.025 (about 9,000 particles).
Particles generatedPool();

// A frame of the shared particle data when it is there, else the generated
// pool; `source` names what was used.
Particles sceneParticles(std::string& source);

// A column-major world-to-clip matrix of a perspective camera that frames
// every particle, seen from above and to the side, for the given aspect ratio.
std::array<float, 16> framingCamera(const Particles& particles, float aspect);
} // namespace ky::test
