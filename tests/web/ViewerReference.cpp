// The web viewer's numbers outside the browser: the same session code
// (web/src/ViewerSession.cpp) for the demo or a particle file at the
// viewer's first camera. The native build loads the shared library, as every
// host does; the WebAssembly build (run under node) has the library linked
// in, as the page has. The browser test compares the page's counts and
// hashes with the native ones, and the wasm-against-native figure compares
// the two builds' buildMesh times.
//
//   ViewerReference <library>|linked <width> <height> demo|<particle-file> [repeats]
//
// Prints one JSON object: particles, vertices, triangles, meshHash,
// particleHash, and buildMilliseconds and fastestBuildMilliseconds (the
// median and the minimum over the repeats, after one build that warms the
// buffers; on a busy machine the minimum is the steadier figure).

#include "ViewerSession.h"

#ifndef __EMSCRIPTEN__
#include "host/SurfaceLibrary.h"
#endif

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
#ifdef __EMSCRIPTEN__
// The library is part of this module; only "linked" names it.
class ReferenceSurface
{
public:
    explicit ReferenceSurface(const std::string& library)
    {
        if (library != "linked")
            throw std::runtime_error("this build has the library linked in: pass \"linked\", not " + library);
    }
    KyExtensionParticleSurface& surface() { return *static_cast<KyExtensionParticleSurface*>(extension.get()); }

private:
    struct Release
    {
        void operator()(KyExtension* made) const { releaseKyExtension(made); }
    };
    std::unique_ptr<KyExtension, Release> extension{getKyExtension(KY_EXTENSION_PARTICLE_SURFACE)};
};
#else
class ReferenceSurface
{
public:
    explicit ReferenceSurface(const std::string& library) : library(library), particleSurface(this->library.createSurface()) {}
    KyExtensionParticleSurface& surface() { return particleSurface.surface(); }

private:
    kyhost::SurfaceLibrary library;
    kyhost::ParticleSurface particleSurface;
};
#endif
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6)
    {
        std::fprintf(stderr, "usage: ViewerReference <library>|linked <width> <height> demo|<particle-file> [repeats]\n");
        return 2;
    }
    try
    {
        ReferenceSurface particleSurface(argv[1]);
        kyweb::ViewerSession session(particleSurface.surface());
        session.setViewport(std::atoi(argv[2]), std::atoi(argv[3]));
        const std::string source = argv[4];
        if (source == "demo")
            session.loadDemo();
        else
            session.loadFile(source);
        const int repeats = argc == 6 ? std::max(1, std::atoi(argv[5])) : 1;
        session.mesh();
        std::vector<double> times;
        for (int k = 0; k < repeats; ++k)
            times.push_back(session.mesh().buildMilliseconds);
        std::sort(times.begin(), times.end());
        const kyformats::SurfaceMesh& mesh = session.lastMesh().mesh;
        std::printf("{\"particles\": %zu, \"vertices\": %zu, \"triangles\": %zu, \"meshHash\": \"%016" PRIx64
                    "\", \"particleHash\": \"%016" PRIx64 "\", \"buildMilliseconds\": %.3f, \"fastestBuildMilliseconds\": %.3f}\n",
                    session.positions().size() / 3, mesh.vertexCount(), mesh.triangleCount(), session.meshHash(),
                    session.particleHash(), times[times.size() / 2], times.front());
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "ViewerReference: %s\n", failure.what());
        return 1;
    }
}
