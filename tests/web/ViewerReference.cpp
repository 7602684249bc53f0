// The web viewer's numbers from the native build: the same session code
// (web/src/ViewerSession.cpp) over the shared library, for the demo or a
// particle file at the viewer's first camera. The browser test compares the
// page's counts and hashes with these, and the README's wasm-against-native
// figure comes from its buildMesh time.
//
//   ViewerReference <library> <width> <height> demo|<particle-file> [repeats]
//
// Prints one JSON object: particles, vertices, triangles, meshHash,
// particleHash, and buildMilliseconds (the median over the repeats).

#include "ViewerSession.h"

#include "host/SurfaceLibrary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6)
    {
        std::fprintf(stderr, "usage: ViewerReference <library> <width> <height> demo|<particle-file> [repeats]\n");
        return 2;
    }
    try
    {
        const kyhost::SurfaceLibrary library(argv[1]);
        kyhost::ParticleSurface particleSurface = library.createSurface();
        kyweb::ViewerSession session(particleSurface.surface());
        session.setViewport(std::atoi(argv[2]), std::atoi(argv[3]));
        const std::string source = argv[4];
        if (source == "demo")
            session.loadDemo();
        else
            session.loadFile(source);
        const int repeats = argc == 6 ? std::max(1, std::atoi(argv[5])) : 1;
        std::vector<double> times;
        for (int k = 0; k < repeats; ++k)
            times.push_back(session.mesh().buildMilliseconds);
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        const kyformats::SurfaceMesh& mesh = session.lastMesh().mesh;
        std::printf("{\"particles\": %zu, \"vertices\": %zu, \"triangles\": %zu, \"meshHash\": \"%016" PRIx64
                    "\", \"particleHash\": \"%016" PRIx64 "\", \"buildMilliseconds\": %.3f}\n",
                    session.positions().size() / 3, mesh.vertexCount(), mesh.triangleCount(), session.meshHash(),
                    session.particleHash(), times[times.size() / 2]);
        return 0;
    }
    catch (const std::exception& failure)
    {
        std::fprintf(stderr, "ViewerReference: %s\n", failure.what());
        return 1;
    }
}
