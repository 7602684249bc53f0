#pragma once

// What the web viewer shows, independent of the page: the particles (the
// demo's dam break or a loaded file), the camera, the user's parameters and
// the last mesh, built through kyhost::meshFrame as every host builds it.
// The page drives it through ViewerExports.cpp; the native reference tool
// drives the same class, so both give the same mesh for the same inputs.

#include "host/SurfacePipeline.h"

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kyweb
{

class ViewerSession
{
public:
    explicit ViewerSession(KyExtensionParticleSurface& surface) : surface(surface) {}

    // The demo's scene with its own camera; its particles slosh with time.
    void loadDemo();
    // Any file kysurface reads, framed as kysurface frames it. Throws
    // kyformats::ParticleFormatError naming the reader's complaint; the
    // session keeps its previous particles then.
    void loadFile(const std::string& path);

    void setViewport(int width, int height); // pixels
    void setCamera(const kyhost::LookAt& camera);
    // Moves the demo's particles to their place at this time (seconds); a
    // loaded file stays as it was read.
    void setTime(double seconds);
    void setOptions(const kyhost::SurfaceOptions& options);

    // The data-driven values for the current camera, with no user option:
    // the sliders' starting point.
    kyhost::SurfaceChoice defaults() const;
    // Chooses the parameters (the user's options winning) and builds. The
    // particle radius the data gives is measured once, when the particles
    // are loaded: measuring the spacing of a large frame costs more than
    // meshing it, and neither a camera move nor the demo's slosh changes
    // the spacing much. The cell size is chosen again when the camera, the
    // viewport or an option changed; the slosh keeps it, as kysurface keeps
    // one choice for a whole sequence, so the animation doesn't flicker and
    // its frames don't pay for measuring the particles on screen.
    const kyhost::MeshedFrame& mesh();

    bool isDemo() const { return demo; }
    const std::string& format() const { return particleFormat; }
    const std::vector<float>& positions() const { return current; }
    const kyhost::LookAt& camera() const { return lookAt; }
    const kyhost::Matrix& viewProjection() const { return matrix; }
    const kyhost::MeshedFrame& lastMesh() const { return meshed; }
    // FNV-1a 64 over the drawn mesh (positions, normals, indices) and over
    // the particles it was built from.
    std::uint64_t meshHash() const;
    std::uint64_t particleHash() const;

private:
    void updateMatrix();
    void measureRadius();
    void adoptLoadedRadius(kyhost::SurfaceChoice& choice, const kyhost::SurfaceOptions& options) const;

    KyExtensionParticleSurface& surface;
    std::vector<float> original; // as loaded, x, y, z per particle
    std::vector<float> current;  // as meshed
    std::optional<float> statedRadius;
    kyhost::SurfaceChoice loadedChoice; // the data's radius, measured at load
    std::string particleFormat;
    bool demo = false;
    kyhost::LookAt lookAt;
    kyhost::Viewport viewport;
    kyhost::Matrix matrix{};
    kyhost::SurfaceOptions userOptions;
    std::optional<kyhost::SurfaceChoice> frameChoice; // for the current camera and options
    kyhost::MeshedFrame meshed;
};

} // namespace kyweb
