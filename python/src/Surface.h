#pragma once

// The objects the module hands to Python: a particle surface that owns one
// library object, and the mesh of one build.

#include "LibraryLoading.h"
#include "PointArrays.h"

#include "formats/MeshWriters.h"
#include "host/Camera.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kypython
{

// Raised to Python as ValueError: the surface was closed.
class ClosedSurfaceError : public std::runtime_error
{
public:
    ClosedSurfaceError() : std::runtime_error("the ParticleSurface is closed") {}
};

// The output buffers of meshes Python has dropped, handed to the surface's
// next build: a loop that drops each mesh before the next allocates nothing
// once steady, instead of asking the heap (and, for large blocks, the kernel)
// for fresh memory every frame.
class MeshBufferPool
{
public:
    // Recycled buffers (emptied, capacity kept), or new ones.
    kyformats::SurfaceMesh take();
    void give(kyformats::SurfaceMesh&& mesh);

private:
    static constexpr std::size_t kept = 2;
    std::mutex mutex;
    std::vector<kyformats::SurfaceMesh> spare;
};

// One build's mesh, in memory the mesh owns; Python sees it through numpy
// views that keep the mesh alive.
struct Mesh
{
    kyformats::SurfaceMesh mesh;
    double buildStartSeconds = 0, buildEndSeconds = 0; // on the clock of Python's time.monotonic()
    std::shared_ptr<MeshBufferPool> pool;              // where the buffers go when the mesh dies, if anywhere

    Mesh() = default;
    Mesh(Mesh&&) = default;
    Mesh& operator=(Mesh&&) = default;
    ~Mesh();
};

// Seconds on the clock of Python's time.monotonic().
double monotonicSeconds();

struct SurfaceSettings
{
    kyhost::Matrix viewProjection{};           // column-major, world to clip
    float viewportWidth = 0, viewportHeight = 0; // viewport units
    float cellSize = 5;                          // viewport units
    float particleRadius = 0.05f;                // world units
    std::uint32_t depthBlurPasses = 2, smoothingPasses = 2, levels = 1;
    bool counterClockwise = true; // in viewport space
};

// A library object and the settings it was given (the interface has no
// getters). The object is used by one thread at a time: every call takes the
// surface's lock, and the Python layer calls it with the GIL released, so
// distinct surfaces build in parallel.
class ParticleSurface
{
public:
    ParticleSurface(std::shared_ptr<const kyhost::SurfaceLibrary> library, const SurfaceSettings& settings);

    Mesh build(const PointArray& points);
    void close();
    bool closed();
    std::string libraryPath();

    SurfaceSettings settings();
    // Applies a change to the settings and hands them to the library.
    template <typename Change>
    void change(Change&& apply)
    {
        std::lock_guard<std::mutex> lock(mutex);
        surface();
        apply(current);
        applySettings();
    }

    // Lends the library object to work that sets its own parameters (the
    // kysurface path), then gives the object this surface's settings back.
    template <typename Work>
    auto lend(Work&& work)
    {
        std::lock_guard<std::mutex> lock(mutex);
        KyExtensionParticleSurface& object = surface();
        auto result = work(object);
        applySettings();
        return result;
    }

private:
    KyExtensionParticleSurface& surface();
    void applySettings();

    std::mutex mutex;
    // Declared first so the object is released before the library.
    std::shared_ptr<const kyhost::SurfaceLibrary> library;
    std::optional<kyhost::ParticleSurface> object;
    SurfaceSettings current;
    std::vector<float> staging; // packed copy of inputs the library can't read in place
    std::shared_ptr<MeshBufferPool> pool = std::make_shared<MeshBufferPool>();
};

} // namespace kypython
