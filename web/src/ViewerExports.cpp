// The functions the page calls. One session lives in the module; it owns a
// particle surface made by the library's own exported function, as any
// host's would be. Failures never escape as exceptions: a call returns false
// and viewerError() says why, so the page can show the reader's message.
// Arrays are handed over as pointers into the module's memory, which the
// page reads in place and uploads to WebGL without copying.

#include "ViewerSession.h"

#include "formats/ParticleFile.h"

#include <emscripten/emscripten.h>

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

namespace
{
struct SurfaceRelease
{
    void operator()(KyExtension* extension) const { releaseKyExtension(extension); }
};

struct Viewer
{
    std::unique_ptr<KyExtension, SurfaceRelease> extension{getKyExtension(KY_EXTENSION_PARTICLE_SURFACE)};
    kyweb::ViewerSession session{*static_cast<KyExtensionParticleSurface*>(extension.get())};
    std::string error;
    std::string text;          // the last string handed to the page
    double numbers[16] = {};   // the last numbers handed to the page
};

Viewer& viewer()
{
    static Viewer instance;
    return instance;
}

template <typename Action>
bool attempt(Action action)
{
    try
    {
        action();
        viewer().error.clear();
        return true;
    }
    catch (const std::exception& failure)
    {
        viewer().error = failure.what();
        return false;
    }
}

std::optional<float> given(double value)
{
    return value >= 0 ? std::optional<float>(static_cast<float>(value)) : std::nullopt;
}

std::optional<unsigned> givenCount(int value)
{
    return value >= 0 ? std::optional<unsigned>(static_cast<unsigned>(value)) : std::nullopt;
}

const char* hex(std::uint64_t value)
{
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016" PRIx64, value);
    viewer().text = buffer;
    return viewer().text.c_str();
}
} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* viewerError() { return viewer().error.c_str(); }

EMSCRIPTEN_KEEPALIVE void viewerSetViewport(int width, int height) { viewer().session.setViewport(width, height); }

EMSCRIPTEN_KEEPALIVE bool viewerLoadDemo()
{
    return attempt([] { viewer().session.loadDemo(); });
}

EMSCRIPTEN_KEEPALIVE bool viewerLoadFile(const char* path)
{
    return attempt([path] { viewer().session.loadFile(path); });
}

EMSCRIPTEN_KEEPALIVE const char* viewerSupportedExtensions() { return kyformats::supportedParticleExtensions(); }

EMSCRIPTEN_KEEPALIVE bool viewerIsDemo() { return viewer().session.isDemo(); }

EMSCRIPTEN_KEEPALIVE const char* viewerFormat() { return viewer().session.format().c_str(); }

// Eye, target (world units), vertical field of view (degrees), near and far
// planes (world units).
EMSCRIPTEN_KEEPALIVE void viewerSetCamera(double eyeX, double eyeY, double eyeZ, double targetX, double targetY,
                                          double targetZ, double fovDegrees, double nearPlane, double farPlane)
{
    kyhost::LookAt camera;
    camera.eye = {eyeX, eyeY, eyeZ};
    camera.target = {targetX, targetY, targetZ};
    camera.fovDegrees = fovDegrees;
    camera.nearPlane = nearPlane;
    camera.farPlane = farPlane;
    viewer().session.setCamera(camera);
}

// The same nine values as viewerSetCamera takes.
EMSCRIPTEN_KEEPALIVE const double* viewerCamera()
{
    const kyhost::LookAt& camera = viewer().session.camera();
    const double values[] = {camera.eye.x,    camera.eye.y,    camera.eye.z,      camera.target.x, camera.target.y,
                             camera.target.z, camera.fovDegrees, camera.nearPlane, camera.farPlane};
    std::copy(std::begin(values), std::end(values), viewer().numbers);
    return viewer().numbers;
}

// World to clip, 16 floats, column-major: the matrix buildMesh was given.
EMSCRIPTEN_KEEPALIVE const float* viewerViewProjection() { return viewer().session.viewProjection().data(); }

EMSCRIPTEN_KEEPALIVE void viewerSetTime(double seconds) { viewer().session.setTime(seconds); }

// A negative value leaves the parameter to the data-driven default (cell
// size, radius, depth blur) or the library's default (smoothing, levels).
EMSCRIPTEN_KEEPALIVE void viewerSetOptions(double cellSize, double particleRadius, int depthBlurPasses,
                                           int smoothingPasses, int levels)
{
    kyhost::SurfaceOptions options;
    options.cellSize = given(cellSize);
    options.particleRadius = given(particleRadius);
    options.depthBlurPasses = givenCount(depthBlurPasses);
    options.smoothingPasses = givenCount(smoothingPasses);
    options.levels = givenCount(levels);
    viewer().session.setOptions(options);
}

// Cell size (viewport units), particle radius (world units) and depth blur
// passes chosen from the data for the current camera.
EMSCRIPTEN_KEEPALIVE const double* viewerDefaults()
{
    const kyhost::SurfaceChoice choice = viewer().session.defaults();
    viewer().numbers[0] = choice.cellSize;
    viewer().numbers[1] = choice.particleRadius;
    viewer().numbers[2] = choice.depthBlurPasses;
    return viewer().numbers;
}

EMSCRIPTEN_KEEPALIVE bool viewerMesh()
{
    return attempt([] { viewer().session.mesh(); });
}

EMSCRIPTEN_KEEPALIVE double viewerBuildMilliseconds() { return viewer().session.lastMesh().buildMilliseconds; }
EMSCRIPTEN_KEEPALIVE const char* viewerChoice() { return (viewer().text = kyhost::describeChoice(viewer().session.lastMesh().choice)).c_str(); }

EMSCRIPTEN_KEEPALIVE std::uint32_t viewerParticleCount()
{
    return static_cast<std::uint32_t>(viewer().session.positions().size() / 3);
}
EMSCRIPTEN_KEEPALIVE const float* viewerParticles() { return viewer().session.positions().data(); }

EMSCRIPTEN_KEEPALIVE std::uint32_t viewerVertexCount()
{
    return static_cast<std::uint32_t>(viewer().session.lastMesh().mesh.vertexCount());
}
EMSCRIPTEN_KEEPALIVE std::uint32_t viewerTriangleCount()
{
    return static_cast<std::uint32_t>(viewer().session.lastMesh().mesh.triangleCount());
}
EMSCRIPTEN_KEEPALIVE const float* viewerVertices() { return viewer().session.lastMesh().mesh.positions.data(); }
EMSCRIPTEN_KEEPALIVE const float* viewerNormals() { return viewer().session.lastMesh().mesh.normals.data(); }
EMSCRIPTEN_KEEPALIVE const std::uint32_t* viewerIndices() { return viewer().session.lastMesh().mesh.indices.data(); }

EMSCRIPTEN_KEEPALIVE const char* viewerMeshHash() { return hex(viewer().session.meshHash()); }
EMSCRIPTEN_KEEPALIVE const char* viewerParticleHash() { return hex(viewer().session.particleHash()); }

} // extern "C"
